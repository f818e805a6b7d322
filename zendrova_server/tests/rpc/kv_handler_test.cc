/*
 * Exercises the /v1/kv handler and the check that decides whether a client runs on this host. The
 * address tests build raw socket addresses and hand them straight to is_local_client. The route
 * tests go through KvRouteTest::post, which wraps a body in an HTTP request with a chosen peer and
 * declared length and runs handle_kv to completion on the fixture's runtime. The server state is
 * built anew for a post, so what carries over between posts is the engine the test passes in.
 */
#include "zendrovad/rpc/kv_handler.h"

#include "support/runtime_support.h"
#include "zendrova_io/rpc/kv_messages.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/kv_engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace zendrovad::rpc_server {
namespace {

namespace http = zendrova_io::http;
namespace rpc = zendrova_io::rpc;
using zendrova_io::Bytes;
using zendrova_io::testing::drive;

// "1.2.3.4" or "::1" as a socket address (port 0).
sockaddr_storage addr(const char* text) {
    // Zeroed storage leaves the port and the other fields at 0. IPv4 is tried first: inet_pton
    // returns 1 there just for a dotted quad, so colon forms, mapped IPv4 ones included, fall
    // through to IPv6.
    sockaddr_storage ss{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return ss;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
    v6->sin6_family = AF_INET6;
    return ss;
}

// Dereferences without a check, so the text has to be an address that IpAddr::of accepts.
IpAddr ip(const char* text) { return *IpAddr::of(addr(text)); }

TEST(KvHandlerTest, OnlyClientsOnThisHostAreLocal) {
    const std::vector<IpAddr> host = {ip("10.0.0.7"), ip("fd00::7"), ip("192.168.1.2")};
    const struct {
        const char* peer;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.1.2.3", true},  // all of 127.0.0.0/8
        {"::1", true},
        {"::ffff:127.0.0.1", true},  // IPv4 loopback on a dual-stack socket
        {"10.0.0.7", true},          // one of the host's addresses
        {"::ffff:10.0.0.7", true},
        {"fd00::7", true},
        {"192.168.1.2", true},
        {"10.0.0.8", false},
        {"128.0.0.1", false},
        {"::2", false},
        {"fd00::8", false},
        {"::ffff:10.0.0.8", false},
        {"::", false},
        {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(is_local_client(addr(c.peer), host), c.local);
    }
    // A family other than IPv4 or IPv6 has no address to compare with the host's and is not local.
    sockaddr_storage unix_peer{};
    unix_peer.ss_family = AF_UNIX;
    EXPECT_FALSE(is_local_client(unix_peer, host));
    // With no host address known only loopback is local.
    EXPECT_TRUE(is_local_client(addr("127.0.0.1"), {}));
    EXPECT_FALSE(is_local_client(addr("10.0.0.7"), {}));
}

TEST(KvHandlerTest, ThisHostsOwnAddressesAreLocal) {
    const std::vector<IpAddr> host = host_addresses();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(host.empty());
    for (const IpAddr& h : host) {
        sockaddr_storage ss{};
        // Rebuilds the socket address from IpAddr's own form: v6 picks the family, and bytes
        // supplies 16 bytes or the first 4. They are copied unswapped, so they have to be in
        // network order already.
        if (h.v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            std::memcpy(a->sin6_addr.s6_addr, h.bytes.data(), 16);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            std::memcpy(&a->sin_addr, h.bytes.data(), 4);
        }
        EXPECT_TRUE(is_local_client(ss, host));
    }
}

// The status and the reply of one request.
struct Reply {
    int status;
    std::vector<uint8_t> body;
};

class KvRouteTest : public ::testing::Test {
protected:
    Reply post(std::shared_ptr<zendrova_storage::KvEngine> engine, std::vector<Bytes> chunks,
               std::optional<uint64_t> declared, const char* peer = "127.0.0.1") {
        RpcAppState state({}, LockServer::make(), std::make_shared<EndpointTable>(),
                          std::move(engine));
        http::Request req;
        req.method = "POST";
        req.target = "/v1/kv";
        req.peer = addr(peer);
        // The declared length is set apart from the chunks, so a test can let the two disagree or,
        // with nullopt, declare none.
        req.content_length = declared;
        req.body = std::make_unique<zendrova_io::RopeByteStream>(std::move(chunks));
        http::Response r = drive(rt_, handle_kv(state, std::move(req)));
        if (r.status == 200) {
            EXPECT_EQ(r.headers.get("content-type"), "application/octet-stream");
        }
        return {r.status, r.body.bytes().to_vector()};
    }
    Reply post(std::shared_ptr<zendrova_storage::KvEngine> engine, const rpc::KvRequest& request,
               const char* peer = "127.0.0.1") {
        auto bytes = rpc::encode(request);
        EXPECT_TRUE(bytes.has_value());
        // Taken before the call, since the vector is moved from within the same argument list and
        // its size could otherwise be read after the move.
        const uint64_t n = bytes->size();
        return post(std::move(engine), {Bytes::from_vector(std::move(*bytes))}, n, peer);
    }

    static rpc::KvResponse kv_reply(const Reply& r) {
        auto d = rpc::decode<rpc::KvResponse>(r.body);
        EXPECT_TRUE(d.has_value()) << d.error().message();
        // After a failed decode a default reply goes on to the caller's comparison instead of an
        // empty result being dereferenced.
        return d ? *d : rpc::KvResponse{};
    }
    // The wire error text of a refusal.
    static std::string refusal(const Reply& r) {
        // Refusals carry the general rpc::Response, not a KvResponse. Anything but an Err holding
        // Other text gives "", which differs from any text a case expects.
        auto d = rpc::decode<rpc::Response>(r.body);
        EXPECT_TRUE(d.has_value());
        const auto* err = d ? d->as<rpc::Response::Err>() : nullptr;
        if (err == nullptr) return "";
        const auto* other = err->value.as<rpc::WireError::Other>();
        return other ? other->text : "";
    }

    zendrova_io::Runtime rt_ = zendrova_io::testing::make_runtime();
};

TEST_F(KvRouteTest, AStorageNodeIsNotAKvNode) {
    const rpc::KvRequest requests[] = {rpc::KvRequest::Attach{0}, rpc::KvRequest::Reserve{1},
                                       rpc::KvRequest::Reset{}};
    for (const auto& request : requests) {
        SCOPED_TRACE(rpc::debug_text(request));
        // A null engine is answered inside the kv protocol: status 200 with an error reply, not an
        // HTTP refusal.
        const Reply r = post(nullptr, request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(kv_reply(r), rpc::KvResponse::error("not a kv node"));
    }
}

TEST_F(KvRouteTest, AKvNodeAnswersThroughItsEngine) {
    // One engine serves both posts: Reserve fails while it has no slab, then Attach creates the
    // slab whose name the reply must carry. With 1024 asked of the engine's 4096, the reply's last
    // number is 4096 / 1024 = 4.
    auto engine = zendrova_storage::KvEngine::new_tcp(4096, 60);
    Reply r = post(engine, rpc::KvRequest::Reserve{1});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(kv_reply(r), rpc::KvResponse::error("no kv slab yet: call attach first for client "
                                                  "discovery/exchange"));
    r = post(engine, rpc::KvRequest::Attach{1024}, "::1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(kv_reply(r), rpc::KvResponse(rpc::KvResponse::Attached{
                               std::string(*engine->slab()->shm_name()), 1024, 4}));
}

TEST_F(KvRouteTest, EnvelopeFailures) {
    auto engine = zendrova_storage::KvEngine::new_tcp(4096, 60);
    const Bytes big = Bytes::from_vector(std::vector<uint8_t>(kKvBodyLimit, 0));
    // The declared 8 MiB + 1 comes with no chunks, so its 413 must follow from the number alone.
    // The growing body declares nothing, so there the bytes have to be counted: the one after the
    // full chunk goes over the limit.
    const struct {
        const char* what;
        std::vector<Bytes> chunks;
        std::optional<uint64_t> declared;
        const char* peer;
        int status;
        std::string text;  // the refusal's wire text
    } cases[] = {
        {"a peer on another host",
         {Bytes::copy_from(std::string_view("\x05"))},
         1,
         "192.0.2.1",
         403,
         "io: kv clients must run on this host"},
        {"a declared body over 8 MiB",
         {},
         kKvBodyLimit + 1,
         "127.0.0.1",
         413,
         "io: length limit exceeded"},
        {"a body that grows over 8 MiB",
         {big, Bytes::copy_from(std::string_view("x"))},
         std::nullopt,
         "127.0.0.1",
         413,
         "io: length limit exceeded"},
        {"variant index 7",
         {Bytes::copy_from(std::string_view("\x07"))},
         1,
         "127.0.0.1",
         400,
         "decode: invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {"an empty body", {}, 0, "127.0.0.1", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = post(engine, c.chunks, c.declared, c.peer);
        EXPECT_EQ(r.status, c.status);
        // An empty text means that just the status is checked.
        if (!c.text.empty()) {
            EXPECT_EQ(refusal(r), c.text);
        }
    }
    // Exactly 8 MiB is taken: zeros read as a discovery attach (bytes after it ignored).
    const Reply at_limit = post(engine, {big}, kKvBodyLimit);
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(kv_reply(at_limit), rpc::KvResponse(rpc::KvResponse::Attached{}));
    // A discovery attach creates no slab, and neither did the refused requests before it on this
    // engine.
    EXPECT_EQ(engine->slab(), nullptr);
}

}  // namespace
}  // namespace zendrovad::rpc_server
