// A node's RPC port seen from outside, over HTTP/1.1 and HTTP/2, plain and TLS: only
// peers get in, and what they send is taken exactly as declared or not at all.

#include "cluster/cluster_fixture.h"
#include "support/retry_eintr.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/rpc/messages.h"

#include <chrono>
#include <fstream>
#include <poll.h>
#include <thread>

using zendrova_io::testing::connect_retrying;
using zendrova_io::testing::recv_retrying;
using zendrova_io::testing::send_all_retrying;

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;
namespace rpc = zendrova_io::rpc;
using zendrova_io::testing::slurp;
using zendrova_io::testing::spit;

std::string encoded(const rpc::Request& r) {
    auto v = rpc::encode(r);
    return std::string(v->begin(), v->end());
}

std::string b64url(const std::string& in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

// The text of the encoded Err in a refusal's body, or "" when the body is none.
std::string err_text(const std::string& body) {
    auto r = rpc::decode<rpc::Response>(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!r || !std::holds_alternative<rpc::Response::Err>(r->v)) return "";
    return rpc::debug_text(*r);
}

// Sends a raw HTTP/1.1 request head and part of a body, then hangs up.
void send_and_hang_up(const std::string& ip, uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ASSERT_EQ(connect_retrying(fd, a), 0);
    ASSERT_TRUE(send_all_retrying(fd, bytes.data(), bytes.size()));
    std::this_thread::sleep_for(200ms);
    ::close(fd);
}

class RpcPortTest : public ClusterFixture {
protected:
    void start_one(const ClusterCerts* certs = nullptr) {
        make_cluster(1, 2, 1, certs);
        start(0);
        ASSERT_TRUE(wait_all("cluster bootstrap complete", 60s));
        key_ = rpc::PeerAuthKey::derive(secret_key_);
        if (certs == nullptr) {
            // Tokens are for this start of the node: its refusal of a request without one
            // names the epoch.
            const std::string head = dir() + "/epoch-head";
            EXPECT_EQ(
                curl(dir(), {nodes_[0].rpc_url("/v1/rpc"), "--data-binary", "", "-D", head}).status,
                401);
            const std::string text = slurp(head);
            const std::string name = std::string(rpc::kEpochHeader) + ": ";
            const size_t at = text.find(name);
            ASSERT_NE(at, std::string::npos) << text;
            const auto epoch = rpc::parse_epoch(text.substr(at + name.size(), 16));
            ASSERT_TRUE(epoch.has_value()) << text;
            epoch_ = *epoch;
        }
    }
    std::string self() const { return nodes_[0].ip + ":" + std::to_string(nodes_[0].rpc_port); }
    // curl's header arguments that sign a POST of `body` to `target`: its digest and a
    // token (made `skew_ms` from now, for `audience`, with `key`; by default for this node
    // now with the cluster's key).
    std::vector<std::string> signed_post(const std::string& target, const std::string& body,
                                         int64_t skew_ms = 0,
                                         std::optional<std::string> audience = std::nullopt,
                                         std::optional<rpc::PeerAuthKey> key = std::nullopt) {
        const std::string digest =
            rpc::body_digest_hex({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
        const std::string who = audience.value_or(self());
        const std::string token = rpc::make_token(
            key.value_or(key_), {"POST", target, who, body.size(), digest, "", epoch_},
            rpc::unix_now_ms() + skew_ms, nonces_.next());
        return {"-H", std::string(rpc::kDigestHeader) + ": " + digest, "-H",
                std::string(rpc::kAuthHeader) + ": " + token};
    }
    // A stream write's token for `header` and a file of `size` bytes, and the body: the
    // file's bytes `content` followed by the tag of `signed_content`.
    std::pair<std::string, std::string> signed_put(const std::string& header, uint64_t size,
                                                   const std::string& content,
                                                   const std::string& signed_content) {
        const std::string token = rpc::make_token(
            key_,
            {"PUT", "/v1/rpc/stream-write", self(), size + rpc::kBodyMacSize, "", header, epoch_},
            rpc::unix_now_ms(), nonces_.next());
        rpc::BodyMac mac(key_, *rpc::parse_token(token));
        mac.update(
            {reinterpret_cast<const uint8_t*>(signed_content.data()), signed_content.size()});
        const auto tag = mac.finish();
        return {token, content + std::string(tag.begin(), tag.end())};
    }
    // A file holding `content`, for curl's --data-binary.
    std::string body_file(const std::string& content) {
        const std::string path = dir() + "/body" + std::to_string(bodies_++);
        spit(path, content);
        return path;
    }
    std::string disk0() const { return nodes_[0].disks[0]; }

    rpc::PeerAuthKey key_ = rpc::PeerAuthKey::derive("");
    uint64_t epoch_ = 0;  // the node's, as its refusals name it
    rpc::NonceSource nonces_{0x7e57};
    int bodies_ = 0;
};

TEST_F(RpcPortTest, PlainPortTakesOnlySignedRequests) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    const std::string url = nodes_[0].rpc_url("/v1/rpc");
    const std::string make = encoded(rpc::Request::MakeVol{0, "intruder"});
    const std::string other = encoded(rpc::Request::MakeVol{0, "other"});
    std::vector<std::string> altered = signed_post("/v1/rpc", make);
    altered.back().back() = altered.back().back() == '0' ? '1' : '0';
    std::vector<std::string> other_digest = signed_post("/v1/rpc", make);
    other_digest[1] = signed_post("/v1/rpc", other)[1];
    const std::vector<std::string> good = signed_post("/v1/rpc", make);
    const struct {
        const char* what;
        std::vector<std::string> headers;
        bool h2;
        int status;
    } cases[] = {
        {"no token", {}, true, 401},
        {"stale token", signed_post("/v1/rpc", make, -70'000), true, 401},
        {"token from the future", signed_post("/v1/rpc", make, 70'000), false, 401},
        {"token of other parameters", signed_post("/v1/rpc", other), true, 401},
        {"digest of other parameters", other_digest, true, 401},
        {"token of another route", signed_post("/v1/rpc/stream-read", make), false, 401},
        {"token for another node", signed_post("/v1/rpc", make, 0, "127.0.0.3:9100"), true, 401},
        {"altered token", altered, true, 401},
        {"signed by another secret",
         signed_post("/v1/rpc", make, 0, std::nullopt, rpc::PeerAuthKey::derive("guess")), false,
         401},
    };
    const std::string body = body_file(make);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{url, "--data-binary", "@" + body};
        if (c.h2) args.push_back("--http2-prior-knowledge");
        args.insert(args.end(), c.headers.begin(), c.headers.end());
        CurlReply r = curl(dir(), args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(err_text(r.body).find("every node must list the same first credential"),
                  std::string::npos)
            << err_text(r.body);
        EXPECT_FALSE(std::filesystem::exists(disk0() + "/intruder"));
    }
    // The same request, signed, is served, once: sent again, it is refused.
    std::vector<std::string> args{url, "--http2-prior-knowledge", "--data-binary", "@" + body};
    args.insert(args.end(), good.begin(), good.end());
    EXPECT_EQ(curl(dir(), args).status, 200);
    EXPECT_TRUE(std::filesystem::is_directory(disk0() + "/intruder"));
    std::filesystem::remove(disk0() + "/intruder");
    const CurlReply again = curl(dir(), args);
    EXPECT_EQ(again.status, 401);
    EXPECT_NE(err_text(again.body).find("used before"), std::string::npos) << err_text(again.body);
    EXPECT_FALSE(std::filesystem::exists(disk0() + "/intruder"));

    // The body limit holds before the body is read: a signed 8 MiB + 1 is refused unread.
    const std::string big_body(8 * 1024 * 1024 + 1, '\xff');
    const std::string big = body_file(big_body);
    for (bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "h2" : "h1");
        std::vector<std::string> args{url, "--data-binary", "@" + big};
        if (h2) args.push_back("--http2-prior-knowledge");
        for (std::string& a : signed_post("/v1/rpc", big_body)) args.push_back(std::move(a));
        CurlReply r = curl(dir(), args);
        EXPECT_EQ(r.status, 413);
        EXPECT_NE(err_text(r.body).find("length limit exceeded"), std::string::npos);
    }
    // The other paths and methods of the port.
    EXPECT_EQ(curl(dir(), {url}).status, 405);
    EXPECT_EQ(curl(dir(), {nodes_[0].rpc_url("/v1/other"), "-d", "x"}).status, 404);
    const CurlReply kv = curl(dir(), {nodes_[0].rpc_url("/v1/kv"), "--data-binary", "@" + body});
    EXPECT_EQ(kv.status, 200);
    EXPECT_NE(kv.body.find("not a kv node"), std::string::npos);
}

TEST_F(RpcPortTest, StreamWriteStoresExactlyTheDeclaredBytesOrNothing) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    const std::string volume = ".zendrova.staging";
    const std::string url = nodes_[0].rpc_url("/v1/rpc/stream-write");
    auto header = [&](const std::string& path, uint64_t size) {
        return b64url(encoded(rpc::Request::CreateFileStream{0, volume, path, size}));
    };
    const struct {
        const char* what;
        uint64_t size;
        std::string body;
        std::string signed_body;  // what the MAC covers
        bool chunked;             // no content-length: no signed length
        bool h2;
        int status;
    } cases[] = {
        {"exact", 5000, std::string(5000, 'a'), std::string(5000, 'a'), false, true, 200},
        {"exact, over HTTP/1.1", 5000, std::string(5000, 'b'), std::string(5000, 'b'), false, false,
         200},
        {"empty", 0, "", "", false, true, 200},
        {"altered in flight", 5000, std::string(4999, 'a') + "b", std::string(5000, 'a'), false,
         true, 401},
        {"cut to the signed file's length", 10, std::string(10, 'c'), std::string(11, 'c'), false,
         true, 401},
        {"chunked", 5000, std::string(5000, 'b'), std::string(5000, 'b'), true, false, 401},
        {"declared length other than the signed one", 10, std::string(11, 'c'),
         std::string(11, 'c'), false, true, 401},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "sw/" + std::to_string(n++);
        const std::string h = header(path, c.size);
        auto [token, body] = signed_put(h, c.size, c.body, c.signed_body);
        std::vector<std::string> args{url,
                                      "-X",
                                      "PUT",
                                      "--data-binary",
                                      "@" + body_file(body),
                                      "-H",
                                      std::string("x-zendrova-rpc: ") + h,
                                      "-H",
                                      std::string(rpc::kAuthHeader) + ": " + token};
        if (c.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
        if (c.h2) args.push_back("--http2-prior-knowledge");
        CurlReply r = curl(dir(), args);
        EXPECT_EQ(r.status, c.status) << err_text(r.body);
        const std::string file = disk0() + "/" + volume + "/" + path;
        if (c.status == 200) {
            EXPECT_EQ(slurp(file), c.body);
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }

    // A peer that hangs up mid-body leaves no file.
    const std::string h = header("sw/left", 1000);
    send_and_hang_up(nodes_[0].ip, nodes_[0].rpc_port,
                     "PUT /v1/rpc/stream-write HTTP/1.1\r\nhost: x\r\ncontent-length: 1016\r\n"
                     "x-zendrova-rpc: " +
                         h + "\r\n" + std::string(rpc::kAuthHeader) + ": " +
                         signed_put(h, 1000, "", "").first + "\r\n\r\n" + std::string(300, 'f'));
    const std::string left = disk0() + "/" + volume + "/sw/left";
    for (int i = 0; i < 1200 && std::filesystem::exists(left); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(left));
}

TEST_F(RpcPortTest, TlsPortTakesOnlyVerifiedClientCertificates) {
    ClusterCerts certs(dir(), 1);
    ASSERT_TRUE(certs.ok());
    ASSERT_NO_FATAL_FAILURE(start_one(&certs));
    const std::string url = nodes_[0].rpc_url("/v1/rpc", true);
    const std::string body = body_file(encoded(rpc::Request::MakeVol{0, "intruder"}));
    const struct {
        const char* what;
        std::string cert;  // empty: none presented
        int status;
    } cases[] = {
        {"no client certificate", "", 401},
        {"certificate of another CA", "rogue", 401},
        {"certificate of a peer", "node0", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{url, "--cacert", certs.pem("ca"), "--data-binary",
                                      "@" + body};
        if (!c.cert.empty()) {
            args.insert(args.end(), {"--cert", certs.pem(c.cert), "--key", certs.key(c.cert)});
        }
        CurlReply r = curl(dir(), args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(std::filesystem::exists(disk0() + "/intruder"), c.status == 200);
        if (c.status == 401) {
            EXPECT_NE(err_text(r.body).find("rpc_tls.client_ca"), std::string::npos)
                << err_text(r.body);
        }
    }
    // A token does not stand in for a certificate.
    std::vector<std::string> args{url, "--cacert", certs.pem("ca"), "--data-binary", "@" + body};
    for (std::string& a : signed_post("/v1/rpc", slurp(body))) args.push_back(std::move(a));
    EXPECT_EQ(curl(dir(), args).status, 401);
}

// Sends `head` on `fd`, then a body of `body_size` bytes for as long as the peer takes
// them, until an answer arrives; the start of the answer, "" when none came within `wait`.
std::string head_and_body(int fd, const std::string& head, size_t body_size,
                          std::chrono::milliseconds wait) {
    if (!send_all_retrying(fd, head.data(), head.size())) return "";
    const std::string chunk(256 * 1024, 'x');
    const auto deadline = std::chrono::steady_clock::now() + wait;
    size_t sent = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < body_size ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;  // nothing yet, or a signal: look again
        if (p.revents & POLLIN) {
            char buf[256];
            const ssize_t n = recv_retrying(fd, buf, sizeof buf);
            return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        }
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), body_size - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLERR | POLLHUP)) return "";
    }
    return "";
}

// Clients without a token that declare 8 MiB bodies and send them get 401 at once, and the
// node holds no memory for their bodies (it never reads or reserves them): its resident
// memory stays within a margin far below what the bodies would take.
TEST_F(RpcPortTest, TokenlessBodiesAreRefusedUnread) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    const pid_t pid = nodes_[0].process->pid();
    const long before = rss_kib(pid);
    ASSERT_GT(before, 0);
    constexpr int kConnections = 50;
    constexpr size_t kBody = 8 * 1024 * 1024;
    const std::string head =
        "POST /v1/rpc HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(kBody) + "\r\n\r\n";
    std::vector<int> fds;
    int refused = 0;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(nodes_[0].rpc_port);
        ::inet_pton(AF_INET, nodes_[0].ip.c_str(), &a.sin_addr);
        ASSERT_EQ(connect_retrying(fd, a), 0);
        fds.push_back(fd);
        const std::string reply = head_and_body(fd, head, kBody, 30s);
        refused += reply.rfind("HTTP/1.1 401", 0) == 0;
    }
    EXPECT_EQ(refused, kConnections);
    // The same over HTTP/2, through curl, each with its whole body.
    const std::string big = body_file(std::string(kBody, '\xff'));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(curl(dir(), {nodes_[0].rpc_url("/v1/rpc"), "--http2-prior-knowledge",
                               "--data-binary", "@" + big})
                      .status,
                  401);
    }
    const long after = rss_kib(pid);
    for (int fd : fds) ::close(fd);
    // 50 bodies of 8 MiB held would be 400 MiB; the margin covers the connections, their
    // socket buffers' worth read and dropped, and the allocator.
    EXPECT_LT(after - before, 64 * 1024) << "RSS " << before << " KiB -> " << after << " KiB";
}

}  // namespace
}  // namespace zendrovad::testing
