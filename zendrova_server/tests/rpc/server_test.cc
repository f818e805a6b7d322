/*
 * Checks a node's three RPC routes, unary calls, stream writes and stream reads, by calling their
 * handlers directly with hand-built HTTP requests. RpcServerTest owns one local disk in a
 * temporary directory, a lock server and the state that joins them; make_request pairs a
 * ScriptedBody with a declared length, and drive runs the handler to its response. Tests then
 * compare status, headers and decoded reply with the disk or the lock table, so that a refusal is
 * also shown to have had no effect. Token tests pass their own PeerAuth instead of the fixture's
 * certificate default.
 */
#include "zendrovad/rpc/server.h"

#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrovad/rpc/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zendrovad::rpc_server {
namespace {

namespace http = zendrova_io::http;
namespace rpc = zendrova_io::rpc;
using rpc::Request;
using rpc::Response;
using zendrova_io::Bytes;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::testing::drive;

constexpr char kVolume[] = "vol";

// Encodes as URL-safe base64 without fill, the form the stream request header takes. Three bytes
// become four symbols; a rest of one byte becomes two symbols and a rest of two becomes three. The
// unused low bits stay zero, since the server refuses both fill and non-zero trailing bits.
std::string b64url(const std::vector<uint8_t>& in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    if (in.size() - i == 1) {
        // One byte left, say 0xff: its top six bits give 63, '_', and its low two, shifted up by
        // four, give 48, 'w'.
        out += kAlphabet[in[i] >> 2];
        out += kAlphabet[(in[i] & 3) << 4];
    } else if (in.size() - i == 2) {
        // Two bytes left, say 0x01 0x02: v is 258, so the indexes are 258 >> 10 = 0, (258 >> 4) &
        // 63 = 16 and (258 << 2) & 63 = 8, which is "AQI". The first needs no mask, as v has 16
        // bits.
        const uint32_t v = in[i] << 8 | in[i + 1];
        out += kAlphabet[v >> 10];
        out += kAlphabet[(v >> 4) & 63];
        out += kAlphabet[(v << 2) & 63];
    }
    return out;
}

std::vector<uint8_t> enc(const Request& r) { return *rpc::encode(r); }

// A body that yields its chunks, then either ends, fails, or never yields again.
class ScriptedBody final : public zendrova_io::ByteStream {
public:
    enum class End { Clean, Error, Stall };
    ScriptedBody(std::vector<std::string> chunks, End end)
        : chunks_(std::move(chunks)), end_(end) {}

    Task<Result<Bytes, IoError>> read() override {
        // An empty chunk in the script looks to the reader like a clean end, since empty Bytes is
        // how a stream says it is over.
        if (next_ < chunks_.size()) co_return Bytes::copy_from(std::string_view(chunks_[next_++]));
        switch (end_) {
            case End::Clean:
                co_return Bytes();
            case End::Error:
                co_return zendrova_io::unexpected(
                    IoError::io_custom(zendrova_io::OsErrorKind::ConnectionReset, "peer left"));
            case End::Stall: {
                // An hour is far beyond the fixture's 200 ms option, so the handler has to give up
                // by itself instead of waiting for this read to return.
                Task<void> forever = zendrova_io::sleep(std::chrono::hours(1));
                co_await std::move(forever);
                co_return Bytes();
            }
        }
        co_return Bytes();
    }

private:
    std::vector<std::string> chunks_;
    size_t next_ = 0;
    End end_;
};

// Body and declared length are independent: nullopt declares nothing, and a length that the chunks
// do not match is accepted here, which is how the limit and mismatch cases are made.
http::Request make_request(std::string method, std::string target, std::vector<std::string> body,
                           std::optional<uint64_t> content_length,
                           ScriptedBody::End end = ScriptedBody::End::Clean) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version = http::Version::Http2;
    r.body = std::make_unique<ScriptedBody>(std::move(body), end);
    r.content_length = content_length;
    return r;
}

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The decoded Err text of an error reply, or "" for any other body.
std::string err_text(const http::Response& r) {
    // A streamed body is left unread. For a full one the text is the debug form of the Err, so
    // callers search it for a part.
    if (r.body.kind() != http::Body::Kind::Full) return "";
    auto body = rpc::decode<Response>(r.body.bytes().span());
    if (!body) return "";
    auto* err = std::get_if<Response::Err>(&body->v);
    if (err == nullptr) return "";
    return rpc::debug_text(*err);
}

// Reads a response body to its end. It takes the response by value so that the stream lives in the
// coroutine while reads are pending, and it turns a failure into text after the bytes that did
// arrive, so one string comparison covers both.
Task<std::string> drain(http::Response r) {
    std::string out;
    if (r.body.kind() == http::Body::Kind::Full) co_return as_text(r.body.bytes().to_vector());
    if (r.body.kind() == http::Body::Kind::Empty) co_return out;
    for (;;) {
        auto c = co_await r.body.stream()->read();
        if (!c) co_return out + "<error: " + c.error().message() + ">";
        if (c->empty()) co_return out;
        out.append(reinterpret_cast<const char*>(c->span().data()), c->size());
    }
}

class RpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() + "/" + kVolume);
        auto d = zendrova_io::LocalFsBackend::open(root());
        ASSERT_TRUE(d) << d.error().message();
        // One disk, so index 0 is the sole valid one; the out-of-range cases count on that.
        std::vector<DiskRef> disks{std::make_shared<zendrova_io::LocalFsBackend>(std::move(*d))};
        locks_ = LockServer::make();
        state_.emplace(disks, locks_, std::make_shared<EndpointTable>());
    }

    std::string root() const { return tmp_.path() + "/disk0"; }
    std::string file(const std::string& name) const { return root() + "/" + kVolume + "/" + name; }
    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
    // The stream is a temporary, closed at the end of the statement, so the content is written out
    // before a request runs. An existing file is truncated.
    void put_file(const std::string& name, const std::string& content) const {
        std::ofstream(file(name)) << content;
    }

    // Marks the certificate as verified, so with the default auth a request gets past the peer
    // check and a test sees what comes after it. The unary tests of that check call handle_unary
    // themselves.
    http::Response unary(http::Request r, PeerAuth auth = PeerAuth::client_certificate()) {
        r.client_cert_verified = true;
        return drive(rt_, handle_unary(*state_, auth, options_, std::move(r)));
    }
    http::Response write(http::Request r, PeerAuth auth = PeerAuth::client_certificate()) {
        r.client_cert_verified = true;
        return drive(rt_, handle_stream_write(*state_, auth, options_, std::move(r)));
    }
    http::Response read(http::Request r) {
        r.client_cert_verified = true;
        return drive(rt_, handle_stream_read(*state_, PeerAuth::client_certificate(), options_,
                                             std::move(r)));
    }
    // The create request travels in a header and not in the body, so the size it names and the
    // declared content length can be set to disagree.
    http::Request stream_write(const std::string& path, uint64_t size,
                               std::vector<std::string> body,
                               std::optional<uint64_t> content_length,
                               ScriptedBody::End end = ScriptedBody::End::Clean) {
        http::Request r =
            make_request("PUT", "/v1/rpc/stream-write", std::move(body), content_length, end);
        r.headers.set(kStreamRequestHeader,
                      b64url(enc(Request::CreateFileStream{0, kVolume, path, size})));
        return r;
    }

    zendrova_io::Runtime rt_ = zendrova_io::testing::make_runtime();
    zendrova_io::testing::TempDir tmp_{"zv-rpc-server"};
    std::shared_ptr<LockServer> locks_;
    std::optional<RpcAppState> state_;
    RpcServerOptions options_{std::chrono::milliseconds(200)};
};

TEST_F(RpcServerTest, UnaryBodyLimitAndEnvelope) {
    // Bytes of 0xff do not decode, so 400 shows that the body was taken whole and 413 that the
    // limit stopped it.
    const std::string at_limit(kUnaryBodyLimit, '\xff');
    // With no declared length the limit has to be found by counting: 8 MiB in one chunk passes,
    // one more byte in the next does not. The declared 8 MiB + 1 comes without a body, so the
    // number alone refuses it. The stalled body declares 2 bytes and sends 1.
    const struct {
        const char* what;
        std::vector<std::string> body;
        std::optional<uint64_t> content_length;
        int status;
        std::string err;
        ScriptedBody::End end = ScriptedBody::End::Clean;
    } cases[] = {
        // The limit is inclusive: a body of exactly 8 MiB is read (then fails to decode).
        {"8 MiB", {at_limit}, std::nullopt, 400, "decode"},
        {"8 MiB + 1", {at_limit, "x"}, std::nullopt, 413, "io: length limit exceeded"},
        {"declared 8 MiB + 1", {}, kUnaryBodyLimit + 1, 413, "io: length limit exceeded"},
        {"streaming variant",
         {as_text(enc(Request::ReadFileStream{0, kVolume, "f", 0, 1}))},
         std::nullopt,
         400,
         "invalid argument: streaming variant routed to /v1/rpc"},
        {"empty body", {}, 0, 400, "decode"},
        // Its sender stalled: told so, not that its body was too large.
        {"body stalls", {"\x01"}, 2, 408, "request body stalled", ScriptedBody::End::Stall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Response r = unary(make_request("POST", "/v1/rpc", c.body, c.content_length, c.end));
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(err_text(r).find(c.err), std::string::npos) << err_text(r);
    }
}

TEST_F(RpcServerTest, UnaryRunsTheRequestAndBoundsLockNames) {
    put_file("f", "hello");
    // Both lock bounds are inclusive: a resource of 4096 bytes with a uid of 256 is granted, while
    // 4097 and 257 are refused. The uid bound is tried on a refresh, the resource bound on an
    // acquire.
    const struct {
        const char* what;
        Request request;
        Response want;
    } cases[] = {
        {"check_file", Request::CheckFile{0, kVolume, "f"}, Response::Ok{}},
        {"lock at the bounds",
         Request::LockAcquire{std::string(kMaxLockResource, 'r'), std::string(kMaxLockUid, 'u'),
                              1000},
         Response::LockGranted{}},
        {"lock resource too long",
         Request::LockAcquire{std::string(kMaxLockResource + 1, 'r'), "u", 1000},
         Response::error(IoError::invalid_argument("lock resource of 4097 bytes (at most 4096)"))},
        {"lock uid too long", Request::LockRefresh{"r", std::string(kMaxLockUid + 1, 'u')},
         Response::error(IoError::invalid_argument("lock uid of 257 bytes (at most 256)"))},
        {"traversal", Request::CheckFile{0, kVolume, "../disk0/vol/f"},
         Response::error(IoError::invalid_argument("path \"../disk0/vol/f\""))},
        {"disk out of range", Request::CheckFile{1, kVolume, "f"},
         Response::error(
             IoError::invalid_argument("disk_idx 1 out of range (this node owns 1 disks)"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Response r = unary(make_request("POST", "/v1/rpc", {as_text(enc(c.request))}, {}));
        // A request that decodes and suits this route is answered with 200 even when it fails; the
        // failure is the Err inside the reply.
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.get("content-type"), "application/octet-stream");
        auto got = rpc::decode<Response>(r.body.bytes().span());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want) << rpc::debug_text(*got);
    }
    // The lock taken at the bounds is the one entry; the refused acquire and refresh left nothing.
    EXPECT_EQ(locks_->size(), 1u);
}

constexpr std::string_view kSelf = "127.0.0.2:9100";

// A unary request signed with `key` for `audience` (a fresh nonce each), its body `body`
// while it signs `signed_body`.
http::Request signed_unary(const rpc::PeerAuthKey& key, std::string_view audience,
                           const std::string& body, const std::string& signed_body,
                           int64_t at = rpc::unix_now_ms(), std::string target = "/v1/rpc",
                           uint64_t epoch = 0) {
    // Static, so that the nonce stays unique across calls and tests in the process while the
    // sender, 77, stays the same.
    static uint64_t counter = 0;
    // The digest is that of signed_body, while the token signs the length of the body really sent.
    // A swapped body is therefore caught by its digest and not by its length.
    const std::string digest = rpc::body_digest_hex(
        {reinterpret_cast<const uint8_t*>(signed_body.data()), signed_body.size()});
    http::Request req = make_request("POST", "/v1/rpc", {body}, body.size());
    req.headers.set(rpc::kDigestHeader, digest);
    req.headers.set(rpc::kAuthHeader,
                    rpc::make_token(key, {"POST", target, audience, body.size(), digest, "", epoch},
                                    at, rpc::Nonce{77, ++counter}));
    return req;
}

// Nothing reaches a disk or the lock table before the peer is recognised: not another
// node's token, not a replayed one, not a body other than the signed one.
TEST_F(RpcServerTest, PeersAreAuthenticated) {
    const auto key = rpc::PeerAuthKey::derive("node-secret");
    const auto other = rpc::PeerAuthKey::derive("another-secret");
    auto guard = std::make_shared<rpc::ReplayGuard>(0);
    // The token cases share this guard, so it remembers a nonce from one case to the next. Its
    // epoch of 0 matches signed_unary's default.
    const PeerAuth tokens = PeerAuth::token(key, std::string(kSelf), guard);
    const int64_t now = rpc::unix_now_ms();
    const std::string body = as_text(enc(Request::LockAcquire{"res", "uid", 1000}));
    const std::string other_body = as_text(enc(Request::LockAcquire{"res2", "uid", 1000}));
    http::Request good = signed_unary(key, kSelf, body, body);
    // The replay is a second request with a body of its own that takes over the first one's
    // headers, token and nonce included.
    http::Request replayed = signed_unary(key, kSelf, body, body);
    replayed.headers = good.headers;
    std::string altered(*good.headers.get(rpc::kAuthHeader));
    // Picks a character that differs from the present one: 'a' becomes 'b', anything else becomes
    // 'a'. The token keeps its length.
    altered[altered.size() - 1] = altered.back() == 'a' ? 'b' : 'a';
    http::Request with_altered = signed_unary(key, kSelf, body, body);
    with_altered.headers.set(rpc::kAuthHeader, altered);
    // The token signs the declared length: another one is refused before the body is read.
    http::Request longer = signed_unary(key, kSelf, body, body);
    longer.content_length = body.size() + 1;

    struct Case {
        const char* what;
        PeerAuth auth;
        bool verified_cert;
        http::Request request;
        int status;
    };
    // The valid token has to come before its repeat, which is refused because the guard has seen
    // the nonce by then. In the missing-token case the certificate is verified, which shows that
    // under token auth a certificate does not stand in for a token. The stale token is one second
    // older than the allowed skew.
    Case cases[] = {
        {"no client certificate", PeerAuth::client_certificate(), false,
         make_request("POST", "/v1/rpc", {body}, body.size()), 401},
        {"verified client certificate", PeerAuth::client_certificate(), true,
         make_request("POST", "/v1/rpc", {body}, body.size()), 200},
        // A body that never comes shows the check does not wait for it (else 413).
        {"missing token, 8 MiB declared, never sent", tokens, true,
         make_request("POST", "/v1/rpc", {}, kUnaryBodyLimit, ScriptedBody::End::Stall), 401},
        {"stale token", tokens, false,
         signed_unary(key, kSelf, body, body, now - rpc::kAuthSkewMs - 1000), 401},
        {"token for another node", tokens, false, signed_unary(key, "127.0.0.3:9100", body, body),
         401},
        {"body other than the signed one", tokens, false,
         signed_unary(key, kSelf, other_body, body), 401},
        {"token of another route", tokens, false,
         signed_unary(key, kSelf, body, body, now, "/v1/rpc/stream-read"), 401},
        {"declared length other than the signed one", tokens, false, std::move(longer), 401},
        {"altered token", tokens, false, std::move(with_altered), 401},
        {"token of another credential", tokens, false, signed_unary(other, kSelf, body, body), 401},
        {"valid token", tokens, false, std::move(good), 200},
        {"the same token again", tokens, false, std::move(replayed), 401},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.request.client_cert_verified = c.verified_cert;
        http::Response r =
            drive(rt_, handle_unary(*state_, c.auth, options_, std::move(c.request)));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 401) {
            EXPECT_NE(err_text(r).find("internode authentication failed"), std::string::npos)
                << err_text(r);
            EXPECT_EQ(locks_->size(), 0u);
        } else {
            EXPECT_EQ(locks_->size(), 1u);
            // Frees the lock so that a refusal in a later case can be checked against an empty
            // table.
            locks_->release("res", "uid");
        }
    }
}

// Every refusal of the token check names this start's epoch, so that a peer that signed
// for an earlier start learns the current one, and this node's clock, so that a peer whose
// token was refused as stale learns whether it sent it late: a token of an earlier start,
// a stale one and a missing token are 401, a record full of live senders 503; none reaches
// the lock table.
TEST_F(RpcServerTest, TokenRefusalsNameTheEpoch) {
    const auto key = rpc::PeerAuthKey::derive("node-secret");
    // Non-zero, so that signed_unary's default epoch of 0 plays a peer that has not learned it.
    constexpr uint64_t kEpoch = 0x1234;
    const PeerAuth tokens =
        PeerAuth::token(key, std::string(kSelf), std::make_shared<rpc::ReplayGuard>(kEpoch));
    auto full_guard = std::make_shared<rpc::ReplayGuard>(kEpoch);
    const int64_t now = rpc::unix_now_ms();
    // Offers the guard four times kReplayMaxSenders live senders to fill its record. The results
    // are ignored, since senders past the limit may be refused. Numbering starts at 1000 so that
    // signed_unary's sender 77 is new to this guard.
    for (uint64_t sender = 1000; sender < 1000 + 4 * rpc::kReplayMaxSenders; ++sender) {
        rpc::Token t;
        t.unix_ms = now;
        t.nonce = rpc::Nonce{sender, 1};
        t.epoch = kEpoch;
        (void)full_guard->accept(t, now);
    }
    const PeerAuth full = PeerAuth::token(key, std::string(kSelf), full_guard);
    const std::string body = as_text(enc(Request::LockAcquire{"res", "uid", 1000}));
    struct Case {
        const char* what;
        PeerAuth auth;
        http::Request request;
        int status;
    };
    // The two auths differ in their guard alone, so the 503 comes from the full record. The
    // accepted request stands last: its lock is not released, and a refusal after it would find
    // the table non-empty.
    Case cases[] = {
        {"token for an earlier start", tokens,
         signed_unary(key, kSelf, body, body, now, "/v1/rpc", kEpoch + 1), 401},
        {"token before the epoch was learned", tokens, signed_unary(key, kSelf, body, body), 401},
        {"no token", tokens, make_request("POST", "/v1/rpc", {""}, 0), 401},
        {"a stale token", tokens,
         signed_unary(key, kSelf, body, body, now - rpc::kAuthSkewMs - 1000, "/v1/rpc", kEpoch),
         401},
        {"a new sender while the record is full of live ones", full,
         signed_unary(key, kSelf, body, body, now, "/v1/rpc", kEpoch), 503},
        {"the current start", tokens, signed_unary(key, kSelf, body, body, now, "/v1/rpc", kEpoch),
         200},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read before and after the handler runs, so the clock header has to fall between the two.
        const int64_t before = rpc::unix_now_ms();
        http::Response r =
            drive(rt_, handle_unary(*state_, c.auth, options_, std::move(c.request)));
        const int64_t after = rpc::unix_now_ms();
        EXPECT_EQ(r.status, c.status) << err_text(r);
        if (c.status == 200) {
            EXPECT_EQ(locks_->size(), 1u);
            continue;
        }
        EXPECT_EQ(r.headers.get(rpc::kEpochHeader).value_or(""), rpc::format_epoch(kEpoch));
        // A missing header reads as 0 and so fails the lower bound instead of making stoll throw.
        const std::string clock(r.headers.get(rpc::kClockHeader).value_or("0"));
        EXPECT_GE(std::stoll(clock), before);
        EXPECT_LE(std::stoll(clock), after);
        EXPECT_EQ(locks_->size(), 0u);
    }
}

// `count` chunks of `size` bytes, each of its own letter, so that a chunk stored twice,
// dropped or out of order shows in the file.
std::vector<std::string> lettered(size_t count, size_t size) {
    std::vector<std::string> out;
    // For example, lettered(3, 2) gives "aa", "bb", "cc". Letters start over at chunk 26, but
    // neighbours still differ.
    for (size_t i = 0; i < count; ++i) out.emplace_back(size, static_cast<char>('a' + i % 26));
    return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(RpcServerTest, StreamWriteStoresExactlyTheDeclaredBytes) {
    using End = ScriptedBody::End;
    constexpr size_t kMiB = 1024 * 1024;
    // Frame-sized chunks that straddle the server's 1 MiB disk writes.
    const std::vector<std::string> frames = lettered(150, 16385);
    const size_t frames_size = 150 * 16385;
    // Two cases fail after more than 1 MiB, to show that bytes already written are removed too:
    // 100 chunks are 1638500 bytes, a full write and a part, before the peer leaves. Mismatches
    // without a declared length get past the early comparison, so they have to be found while
    // copying.
    const struct {
        const char* what;
        uint64_t size;
        std::vector<std::string> body;
        std::optional<uint64_t> content_length;
        End end;
        int status;
        std::string err;  // a part of the Err text; empty for success
    } cases[] = {
        {"exact, in pieces", 10, {"01234", "56789"}, 10, End::Clean, 200, ""},
        {"frames across several writes", frames_size, frames, frames_size, End::Clean, 200, ""},
        {"chunks of a whole write and more, between small ones", 2 * kMiB + 10,
         joined(joined({"01234"}, lettered(2, kMiB)), {"56789"}), 2 * kMiB + 10, End::Clean, 200,
         ""},
        {"longer than declared after a full write", frames_size, joined(frames, {"x"}),
         std::nullopt, End::Clean, 400, "longer than the declared"},
        {"peer leaves after a full write", frames_size, lettered(100, 16385), frames_size,
         End::Error, 500, "peer left"},
        {"empty file", 0, {}, 0, End::Clean, 200, ""},
        {"declared length differs",
         10,
         {"0123456789x"},
         11,
         End::Clean,
         400,
         "stream-write body of 11 bytes for a file of 10 bytes"},
        {"longer than declared",
         10,
         {"01234", "56789", "x"},
         std::nullopt,
         End::Clean,
         400,
         "longer than the declared 10 bytes"},
        {"longer in one chunk",
         4,
         {"012345"},
         std::nullopt,
         End::Clean,
         400,
         "longer than the declared 4 bytes"},
        {"shorter than declared",
         4096,
         {std::string(100, 'a')},
         std::nullopt,
         End::Clean,
         400,
         "stream-write body ended at 100/4096"},
        {"empty body for a file",
         5,
         {},
         std::nullopt,
         End::Clean,
         400,
         "stream-write body ended at 0/5"},
        {"peer leaves mid-body", 10, {"01234"}, 10, End::Error, 500, "peer left"},
        // Its sender stalled, not this node's disk.
        {"body stalls", 10, {"01234"}, 10, End::Stall, 408, "request body stalled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier file lets success show that old content is replaced, and lets a failure show
        // its kind: a refusal before the create keeps the file, a failure during the copy loses
        // it.
        put_file("f", "old content");
        http::Response r = write(stream_write("f", c.size, c.body, c.content_length, c.end));
        EXPECT_EQ(r.status, c.status) << err_text(r);
        if (c.err.empty()) {
            auto got = rpc::decode<Response>(r.body.bytes().span());
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, Response(Response::Ok{}));
            std::string all;
            for (const auto& b : c.body) all += b;
            std::ifstream in(file("f"));
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), all);
        } else {
            EXPECT_NE(err_text(r).find(c.err), std::string::npos) << err_text(r);
            // Refused before a file exists, or removed after a failed copy: never a part.
            if (c.status == 400 && c.content_length && *c.content_length != c.size) {
                EXPECT_TRUE(exists("f"));
            } else {
                EXPECT_FALSE(exists("f"));
            }
        }
    }
}

TEST_F(RpcServerTest, StreamWriteHeaderIsChecked) {
    const std::string create = b64url(enc(Request::CreateFileStream{0, kVolume, "f", 1}));
    // Why the malformed ones fail: '+' belongs to plain base64 and not to the URL-safe alphabet;
    // five symbols leave one over after a group of four, and its six bits make no byte; "AB" is 12
    // bits, a byte and four spare bits 0001 where an encoder leaves zeros. A header with a control
    // byte is reported as missing.
    const struct {
        const char* what;
        std::optional<std::string> header;
        std::string err;
    } cases[] = {
        {"missing", std::nullopt, "invalid argument: missing x-zendrova-rpc header"},
        {"control byte", create + "\x01", "invalid argument: missing x-zendrova-rpc header"},
        {"fill", create + "==", "fill at offset"},
        {"outside the alphabet", "ab+/", "decode x-zendrova-rpc: invalid symbol at offset 2"},
        {"impossible length", "abcde", "decode x-zendrova-rpc: invalid length 5"},
        {"non-zero trailing bits", "AB", "decode x-zendrova-rpc: non-zero trailing bits"},
        {"not a create", b64url(enc(Request::CheckFile{0, kVolume, "f"})),
         "invalid argument: expected CreateFileStream envelope"},
        {"traversal", b64url(enc(Request::CreateFileStream{0, kVolume, "../f", 1})),
         "invalid argument: path"},
        {"disk out of range", b64url(enc(Request::CreateFileStream{3, kVolume, "f", 1})),
         "disk_idx 3 out of range (this node owns 1 disks)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Request req = make_request("PUT", "/v1/rpc/stream-write", {"x"}, 1);
        if (c.header) req.headers.set(kStreamRequestHeader, *c.header);
        http::Response r = write(std::move(req));
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(err_text(r).find(c.err), std::string::npos) << err_text(r);
        // No case puts a file there beforehand, so its absence shows that nothing was created.
        EXPECT_FALSE(exists("f"));
    }
}

// A stream write's token covers its header, and the MAC at the end of its body covers
// the file's bytes: a body the peer never sent is refused and leaves no file.
TEST_F(RpcServerTest, StreamWriteTokenCoversTheHeaderAndTheBody) {
    const auto key = rpc::PeerAuthKey::derive("node-secret");
    const PeerAuth tokens =
        PeerAuth::token(key, std::string(kSelf), std::make_shared<rpc::ReplayGuard>(0));
    uint64_t counter = 0;
    // A write of `content` to `path` whose token signs `signed_header` and whose tag is
    // that of `signed_content`.
    auto request = [&](const std::string& path, const std::string& content,
                       const std::string& signed_content, std::optional<std::string> signed_header,
                       std::vector<std::string> split = {}) {
        // Built just to learn the header that the real request will carry: the same path and size
        // give the same envelope.
        http::Request probe = stream_write(path, content.size(), {}, 0);
        const std::string header(*probe.headers.get(kStreamRequestHeader));
        // The tag counts towards the declared and signed length but not towards the size in the
        // header. For "ab" the header says 2 and the length is 2 plus the tag.
        const uint64_t length = content.size() + rpc::kBodyMacSize;
        const std::string token = rpc::make_token(
            key, {"PUT", "/v1/rpc/stream-write", kSelf, length, "", signed_header.value_or(header)},
            rpc::unix_now_ms(), rpc::Nonce{78, ++counter});
        // The MAC takes the parsed token as well as the key, so the token has to be made first and
        // the tag belongs to it.
        rpc::BodyMac mac(key, *rpc::parse_token(token));
        mac.update(
            {reinterpret_cast<const uint8_t*>(signed_content.data()), signed_content.size()});
        const auto tag = mac.finish();
        if (split.empty()) split = {content};
        // The tag follows the file's bytes in the last chunk: with {"ab", "cd"} the second chunk
        // is "cd" and then the tag, and the server has to part them.
        split.back() += std::string(tag.begin(), tag.end());
        http::Request req = stream_write(path, content.size(), split, length);
        req.headers.set(rpc::kAuthHeader, token);
        return req;
    };
    const std::string other_header = b64url(enc(Request::CreateFileStream{0, kVolume, "g", 2}));
    struct Case {
        const char* what;
        http::Request request;
        int status;
    };
    // The altered body has the same length as the signed one, so the tag alone gives it away. The
    // accepted write stands last because the checks below need its file.
    Case cases[] = {
        {"token of another header", request("f", "ab", "ab", other_header), 401},
        {"body altered in flight", request("f", "ab", "ax", std::nullopt), 401},
        {"tag split from the file's last bytes",
         request("f", "abcd", "abcd", std::nullopt, {"ab", "cd"}), 200},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what an earlier case may have left, so that the existence check speaks for this
        // write alone.
        std::filesystem::remove(file("f"));
        http::Response r = write(std::move(c.request), tokens);
        EXPECT_EQ(r.status, c.status) << err_text(r);
        EXPECT_EQ(exists("f"), c.status == 200);
        // The first case signs a header that names "g" while the request names "f"; neither file
        // may appear.
        EXPECT_FALSE(exists("g"));
    }
    std::string stored;
    std::getline(std::ifstream(file("f")), stored);
    EXPECT_EQ(stored, "abcd");

    // A file size that the tag carries past the largest length (the sum wraps to the
    // body's 0 bytes, as the sender's would) is refused before the file is touched.
    const uint64_t beyond = std::numeric_limits<uint64_t>::max() - rpc::kBodyMacSize + 1;
    http::Request wrapped = stream_write("f", beyond, {}, 0);
    const std::string header(*wrapped.headers.get(kStreamRequestHeader));
    // The token is valid for a length of 0, so the request gets past the token check and is
    // refused with 400, not 401.
    wrapped.headers.set(rpc::kAuthHeader,
                        rpc::make_token(key, {"PUT", "/v1/rpc/stream-write", kSelf, 0, "", header},
                                        rpc::unix_now_ms(), rpc::Nonce{78, ++counter}));
    http::Response r = write(std::move(wrapped), tokens);
    EXPECT_EQ(r.status, 400) << err_text(r);
    EXPECT_NE(err_text(r).find("for a file of 18446744073709551600 bytes and its MAC"),
              std::string::npos)
        << err_text(r);
    // Cleared because getline leaves the string as it was when the file cannot be opened, and the
    // old value would then pass.
    stored.clear();
    std::getline(std::ifstream(file("f")), stored);
    EXPECT_EQ(stored, "abcd");
}

TEST_F(RpcServerTest, StreamReadAnswersTheRequestedLength) {
    // The local disk reads with O_DIRECT: block-aligned ranges.
    std::string content(8192, '\0');
    // The period of 26 does not divide 4096, so the second block starts with 'o' (4096 % 26 = 14)
    // and a read from the wrong offset shows.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    put_file("f", content);
    // Faults found before the head become a status: 400 for the request, 500 for the missing file,
    // even with zero bytes asked. After the head the status stays 200: 12288 bytes asked of the
    // 8192-byte file keep the promised 12288 but yield 8192, and the unaligned 1000 ends in the
    // disk's error.
    const struct {
        const char* what;
        Request request;
        int status;
        std::string length_header;
        std::string body;
    } cases[] = {
        {"whole", Request::ReadFileStream{0, kVolume, "f", 0, 8192}, 200, "8192", content},
        {"window", Request::ReadFileStream{0, kVolume, "f", 4096, 4096}, 200, "4096",
         content.substr(4096)},
        {"zero length", Request::ReadFileStream{0, kVolume, "f", 0, 0}, 200, "0", ""},
        // The file ends early: the promised length stays, the body is cut.
        {"longer than the file", Request::ReadFileStream{0, kVolume, "f", 0, 12288}, 200, "12288",
         content},
        // The disk fails after the head: the body ends with the error.
        {"disk fails mid-body", Request::ReadFileStream{0, kVolume, "f", 0, 1000}, 200, "1000",
         "<error: io: Invalid argument (os error 22)>"},
        {"missing file", Request::ReadFileStream{0, kVolume, "nope", 0, 0}, 500, "", ""},
        {"not a read", Request::CheckFile{0, kVolume, "f"}, 400, "", ""},
        {"disk out of range", Request::ReadFileStream{1, kVolume, "f", 0, 1}, 400, "", ""},
        {"traversal", Request::ReadFileStream{0, kVolume, "../disk0/vol/f", 0, 4096}, 400, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Response r =
            read(make_request("POST", "/v1/rpc/stream-read", {as_text(enc(c.request))}, {}));
        EXPECT_EQ(r.status, c.status) << err_text(r);
        if (c.status != 200) continue;
        EXPECT_EQ(r.headers.get(kStreamLengthHeader).value_or(""), c.length_header);
        EXPECT_FALSE(r.headers.contains("content-type"));
        EXPECT_EQ(r.body.length(), std::stoull(c.length_header));
        // Comes last because drain takes the response over, headers included.
        EXPECT_EQ(drive(rt_, drain(std::move(r))), c.body);
    }
    // This route has a limit constant of its own, inclusive as well: the full body of 0xff is read
    // and fails to decode, and one byte more is refused for its size.
    const std::string at_limit(kStreamReadBodyLimit, '\xff');
    EXPECT_EQ(read(make_request("POST", "/v1/rpc/stream-read", {at_limit}, {})).status, 400);
    EXPECT_EQ(read(make_request("POST", "/v1/rpc/stream-read", {at_limit, "x"}, {})).status, 413);
}

}  // namespace
}  // namespace zendrovad::rpc_server
