// The clients against this project's own HTTP server (HTTP/1.1, HTTP/2 with prior
// knowledge and over TLS), each on its own runtime thread.

#include "http/client_test_support.h"
#include "http/test_certs.h"
#include "http/test_server.h"
#include "support/runtime_support.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace zendrova_io::http {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;

// A reply body that never ends; it notes when the server drops it.
class EndlessStream final : public ByteStream {
public:
    // The counter isn't owned and has to outlive the stream. The server destroys the stream at a
    // time of its own, so the handler passes a global.
    explicit EndlessStream(std::atomic<int>* dropped) : dropped_(dropped) {}
    // Runs when the server lets go of the reply body, which is the event
    // DroppedReplyEndsTheServersStream waits for.
    ~EndlessStream() override { ++*dropped_; }
    Task<Result<Bytes, IoError>> read() override {
        // An empty chunk would mean the end of the body, so each read yields 16 KiB and the reply
        // can stop only by being dropped or failing to send.
        co_return Bytes::from_vector(std::vector<uint8_t>(16384, 'x'));
    }

private:
    std::atomic<int>* dropped_;
};

// Atomic because the server side counts while the test thread polls. It is never reset, so a test
// compares it with a value taken beforehand.
std::atomic<int> g_endless_dropped{0};

Task<Response> handle(Request req) {
    const std::string path(req.path());
    if (path == "/echo") {
        std::string body;
        for (;;) {
            auto c = co_await req.body->read();
            // An error ends the loop just as the end of the body does, so an upload that broke off
            // is answered with what had arrived. Callers see that from the body size or
            // x-request-bytes.
            if (!c || c->empty()) break;
            body.append(c->as_string_view());
        }
        Response r = Response::text(200, "application/octet-stream", body);
        r.headers.set("x-request-bytes", std::to_string(body.size()));
        co_return r;
    }
    if (path.rfind("/bytes/", 0) == 0) {
        const std::size_t n = std::stoul(path.substr(7));
        Response r;
        // The stream yields n / chunk whole chunks, so n has to be a multiple of 1000 wherever the
        // body is read: 2000 gives 2 chunks of 1000, and 1000000 gives 100 chunks of 10000.
        const std::size_t chunk = n % 10000 == 0 ? 10000 : 1000;
        r.body = Body::stream(std::make_unique<testing::PatternStream>(n / chunk, chunk), n);
        co_return r;
    }
    if (path == "/chunked") {
        Response r;
        // With nullopt no length is declared, so the client has to find the end from the framing.
        // The 50 chunks of 1000 make the 50000 bytes that Http1Client expects.
        r.body = Body::stream(std::make_unique<testing::PatternStream>(50, 1000), std::nullopt);
        co_return r;
    }
    if (path == "/endless") {
        Response r;
        r.body = Body::stream(std::make_unique<EndlessStream>(&g_endless_dropped), std::nullopt);
        co_return r;
    }
    co_return Response::with_status(404);
}

// Takes its arguments by value so that the coroutine owns them: exchanges() stores these tasks and
// awaits them after the expressions that made them are gone.
template <class Client>
Task<Outcome> call(Client client, std::string method, std::string target, Body body) {
    ClientRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    co_return co_await testing::send_and_read(std::move(client), std::move(req));
}

// Makes 16 calls on copies of one client, with uploads at even positions and downloads at odd
// ones. check_exchanges() relies on that order, so change the two together.
Task<std::vector<Outcome>> exchanges(H2Client client) {
    std::vector<Task<Outcome>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(
            call(client, "PUT", "/echo",
                 Body::stream(std::make_unique<testing::PatternStream>(16, 65536), 16 * 65536)));
        calls.push_back(call(client, "GET", "/bytes/1000000", Body::empty()));
    }
    co_return co_await when_all(std::move(calls));
}

// Takes one chunk and returns. Leaving the coroutine destroys `resp` with its body still
// unfinished, and that is what drops the reply.
Task<bool> drop_endless(H2Client client) {
    ClientRequest req;
    req.target = "/endless";
    auto sending = client.send(std::move(req));
    auto resp = co_await std::move(sending);
    if (!resp) co_return false;
    auto chunk = co_await resp->body->read();
    co_return chunk && !chunk->empty();
}

// The connect and read limits are shorter than the 10 to 90 s timeouts around the calls, so a
// client that hits one can report its own error before the outer timeout leaves no result at all.
ClientOptions options() {
    ClientOptions o;
    o.connect_timeout = 2s;
    o.ping_interval = 1s;
    o.ping_timeout = 30s;
    o.read_timeout = 5s;
    return o;
}

void check_exchanges(const std::vector<Outcome>& outs) {
    // A failing ASSERT leaves this function but not the calling test, so the TLS round still runs
    // after a failed plain one.
    for (std::size_t i = 0; i < outs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(outs[i].error) << outs[i].error_text;
        EXPECT_EQ(outs[i].status, 200);
        // Even positions hold echoes of 16 * 65536 = 1048576 bytes, odd ones the 1000000 generated
        // bytes. Both start the pattern at offset 0, so one check serves both.
        const std::size_t expect = i % 2 == 0 ? 16 * 65536 : 1000000;
        EXPECT_EQ(outs[i].body.size(), expect);
        EXPECT_TRUE(testing::is_pattern(Bytes::copy_from(std::string_view(outs[i].body))));
    }
}

TEST(OwnServerClientTest, Http2PriorKnowledgeAndTls) {
    zendrova_io::testing::TestCerts certs;
    ASSERT_TRUE(certs.ok());
    zendrova_io::testing::TestServer plain([] { return Handler(handle); });
    // The server offers both protocols while the client's connector names only h2, so h2 is the
    // one they can agree on.
    zendrova_io::testing::TestServer tls([] { return Handler(handle); }, {},
                                         certs.acceptor({"h2", "http/1.1"}));
    Runtime rt = zendrova_io::testing::make_runtime();
    {
        // A null connector means no TLS, so the client speaks HTTP/2 from the first byte without
        // negotiating it.
        H2Client c = h2_client_for(testing::loopback(plain.port()), nullptr, options());
        auto outs = rt.block_on(timeout(60s, exchanges(c)));
        ASSERT_TRUE(outs.has_value());
        check_exchanges(*outs);
    }
    {
        H2Client c =
            h2_client_for(testing::loopback(tls.port()), certs.connector({"h2"}), options());
        auto outs = rt.block_on(timeout(60s, exchanges(c)));
        ASSERT_TRUE(outs.has_value());
        check_exchanges(*outs);
    }
}

TEST(OwnServerClientTest, DroppedReplyEndsTheServersStream) {
    zendrova_io::testing::TestServer server([] { return Handler(handle); });
    Runtime rt = zendrova_io::testing::make_runtime();
    H2Client c = h2_client_for(testing::loopback(server.port()), nullptr, options());
    // Taken before the request, since another test in the same process may already have raised the
    // counter.
    const int before = g_endless_dropped;
    auto got = rt.block_on(timeout(10s, drop_endless(c)));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
    // Generous, for a starved machine: the event is what counts.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (g_endless_dropped == before && std::chrono::steady_clock::now() < end) {
        // Waits inside the runtime instead of blocking the thread, which gives the client's
        // connection a chance to do work still pending after the drop.
        rt.block_on(sleep(5ms));
    }
    EXPECT_GT(g_endless_dropped, before) << "the server should see the stream reset";
}

// Hands over the unread body of a 200 reply, or null when the call failed or had another status.
Task<ByteStreamPtr> open_body(H2Client client, std::string target) {
    ClientRequest req;
    req.target = std::move(target);
    auto sending = client.send(std::move(req));
    auto resp = co_await std::move(sending);
    if (!resp || resp->status != 200) co_return nullptr;
    co_return std::move(resp->body);
}

// The next `unit` bytes of `body`, or fewer at its end (or on an error); `carry` holds what
// earlier reads took beyond their units.
Task<std::size_t> read_unit(ByteStream& body, std::size_t& carry, std::size_t unit) {
    // Counts bytes without keeping them. With a unit of 10 and a carry of 4, a chunk of 9 makes
    // 13: the call returns 10 and leaves 3, which the next call uses before it reads again.
    while (carry < unit) {
        auto chunk = co_await body.read();
        if (!chunk || chunk->empty()) break;
        carry += chunk->size();
    }
    const std::size_t took = std::min(carry, unit);
    carry -= took;
    co_return took;
}

// Reads `count` replies of `length` bytes over one connection in step, one unit of each a
// round, as a GET reads its shard streams. The last reply is asked for once the others had
// time to fill their windows (and so the connection's): what they hold beyond the unit each
// round takes must not keep the last one's bytes out. The bytes each reply gave.
Task<std::vector<std::size_t>> read_in_step(H2Client client, std::size_t count,
                                            std::size_t length) {
    const std::string target = "/bytes/" + std::to_string(length);
    std::vector<ByteStreamPtr> bodies;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 == count) co_await sleep(300ms);
        bodies.push_back(co_await open_body(client, target));
        // An empty result can't equal the five expected lengths, so a reply that fails to open
        // fails the test at once and not by timeout.
        if (!bodies.back()) co_return std::vector<std::size_t>();
    }
    std::vector<std::size_t> carry(count), got(count);
    for (;;) {
        std::vector<Task<std::size_t>> reads;
        for (std::size_t i = 0; i < count; ++i) {
            // The tasks hold references into `bodies` and `carry`. Neither vector changes size
            // from here on, and when_all finishes the tasks before the next round.
            reads.push_back(read_unit(*bodies[i], carry[i], 1 << 20));
        }
        const std::vector<std::size_t> took = co_await when_all(std::move(reads));
        std::size_t round = 0;
        for (std::size_t i = 0; i < count; ++i) {
            got[i] += took[i];
            round += took[i];
        }
        // A round gives nothing only when every reply has ended or failed. For 8000000 bytes that
        // is the ninth: seven full units, one of 659968 bytes, then zero.
        if (round == 0) co_return got;
    }
}

// Five replies longer than a stream's window, four of which fill the connection's window
// before the fifth starts: every reply ends whole.
TEST(OwnServerClientTest, RepliesReadInStepDoNotWaitOnEachOther) {
    zendrova_io::testing::TestServer server([] { return Handler(handle); });
    Runtime rt = zendrova_io::testing::make_runtime();
    H2Client c = h2_client_for(testing::loopback(server.port()), nullptr, options());
    constexpr std::size_t kLength = 8'000'000;
    // A stall never ends; 40 MB under the sanitizers on a starved machine does, if slowly.
    auto got = rt.block_on(timeout(90s, read_in_step(c, 5, kLength)));
    ASSERT_TRUE(got.has_value()) << "the replies stalled";
    EXPECT_EQ(*got, std::vector<std::size_t>(5, kLength));
}

TEST(OwnServerClientTest, Http1Client) {
    zendrova_io::testing::TestServer server([] { return Handler(handle); });
    Runtime rt = zendrova_io::testing::make_runtime();
    H1Client c(tcp_dialer(testing::loopback(server.port()), options()), "127.0.0.1", options());
    struct Case {
        const char* target;
        std::size_t size;
    };
    // One reply declares its length and the other doesn't, so both ways of finding the end of an
    // HTTP/1.1 body are read.
    for (const Case& k : {Case{"/bytes/200000", 200000}, Case{"/chunked", 50000}}) {
        SCOPED_TRACE(k.target);
        auto out = rt.block_on(timeout(10s, call(c, "GET", k.target, Body::empty())));
        ASSERT_TRUE(out.has_value());
        ASSERT_FALSE(out->error) << out->error_text;
        EXPECT_EQ(out->body.size(), k.size);
        EXPECT_TRUE(testing::is_pattern(Bytes::copy_from(std::string_view(out->body))));
    }
    // The upload declares no length, and 20 chunks of 999 bytes make the 19980 that the handler
    // counts and returns in the header.
    auto echo = rt.block_on(timeout(
        10s, call(c, "POST", "/echo",
                  Body::stream(std::make_unique<testing::PatternStream>(20, 999), std::nullopt))));
    ASSERT_TRUE(echo.has_value());
    ASSERT_FALSE(echo->error) << echo->error_text;
    EXPECT_EQ(echo->headers.get("x-request-bytes"), "19980");
}

}  // namespace
}  // namespace zendrova_io::http

namespace zendrova_io::http {
namespace {

// Fills an Outcome from http_get(), but sets `error` only when no reply head came. A failure while
// reading the body leaves `body` empty, so callers check its size too.
Task<Outcome> get_url(std::string url, TlsConnector connector) {
    Outcome out;
    auto getting = http_get(std::move(url), std::move(connector), options());
    auto resp = co_await std::move(getting);
    if (!resp) {
        out.error = resp.error().kind;
        out.error_text = resp.error().message();
        co_return out;
    }
    out.status = resp->status;
    auto all = co_await resp->read_all(1 << 20);
    if (all) out.body = std::string(all->as_string_view());
    co_return out;
}

TEST(OwnServerClientTest, TlsAlpnAndHttpsUrls) {
    zendrova_io::testing::TestCerts certs;
    ASSERT_TRUE(certs.ok());
    zendrova_io::testing::TestServer h1_only([] { return Handler(handle); }, {},
                                             certs.acceptor({"http/1.1"}));
    Runtime rt = zendrova_io::testing::make_runtime();

    // HTTP/2 over TLS needs the server to agree on "h2".
    H2Client h2 =
        h2_client_for(testing::loopback(h1_only.port()), certs.connector({"h2"}), options());
    auto refused = rt.block_on(timeout(10s, call(h2, "GET", "/bytes/10", Body::empty())));
    ASSERT_TRUE(refused.has_value());
    // The outer optional says the call ended within 10 s, the inner one that it ended in an error.
    // Both are checked before the kind is read.
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(*refused->error, ClientError::Kind::Connect) << refused->error_text;

    const std::string base = "https://127.0.0.1:" + std::to_string(h1_only.port());
    auto fetched =
        rt.block_on(timeout(10s, get_url(base + "/bytes/2000", certs.connector({"http/1.1"}))));
    ASSERT_TRUE(fetched.has_value());
    EXPECT_FALSE(fetched->error) << fetched->error_text;
    EXPECT_EQ(fetched->body.size(), 2000u);

    auto no_tls = rt.block_on(timeout(10s, get_url(base + "/bytes/1", nullptr)));
    ASSERT_TRUE(no_tls.has_value());
    EXPECT_EQ(no_tls->error, ClientError::Kind::Connect) << "https without a TLS configuration";
}

}  // namespace
}  // namespace zendrova_io::http
