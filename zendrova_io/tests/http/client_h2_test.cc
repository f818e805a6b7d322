#include "http/client_test_support.h"
#include "support/runtime_support.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zendrova_io::http {
namespace {

using namespace std::chrono_literals;
using testing::H2TestServer;
using testing::Outcome;
using testing::PatternStream;

ClientOptions fast_options() {
    ClientOptions o;
    // Generous: a loaded CI machine moving bulk data under ASan must not look frozen. The
    // tests of the deadlines themselves shorten them.
    o.connect_timeout = 5s;
    o.ping_interval = 1s;
    o.ping_timeout = 30s;
    o.read_timeout = 10s;
    return o;
}

ClientOptions quick_ping_options() {
    ClientOptions o = fast_options();
    o.ping_interval = 100ms;
    o.ping_timeout = 300ms;
    o.ping_timeout_in_flight = 600ms;
    o.reprobe_interval = 100ms;
    return o;
}

ClientRequest get(std::string target) {
    ClientRequest r;
    r.method = "GET";
    r.target = std::move(target);
    return r;
}

Task<Outcome> call(H2Client client, ClientRequest req, uint64_t cap = 64 << 20) {
    co_return co_await testing::send_and_read(std::move(client), std::move(req), cap);
}

// The runtime of the running test: a client and its connection belong to one runtime, so
// every step of a test runs on the same one.
Runtime* g_runtime = nullptr;

class H2ClientTest : public ::testing::Test {
protected:
    void SetUp() override { g_runtime = &rt_; }
    void TearDown() override { g_runtime = nullptr; }
    Runtime rt_ = zendrova_io::testing::make_runtime();
};

// Runs `task` under an outer guard: a client that hangs fails the test instead of the
// suite.
template <class T>
T run(Task<T> task) {
    auto r = g_runtime->block_on(timeout(60s, std::move(task)));
    EXPECT_TRUE(r.has_value()) << "the client did not finish in time";
    if (!r) return T{};
    return std::move(*r);
}

// Turns the test's runtime (so the client's connection tasks run) until `pred()` holds or
// 30 s (generous, for a starved machine) have passed; returns whether it held.
template <class F>
bool settle(F pred) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!pred() && std::chrono::steady_clock::now() < end) g_runtime->block_on(sleep(5ms));
    return pred();
}

H2Client client_for(const H2TestServer& server, ClientOptions o = fast_options()) {
    return H2Client(testing::socket_dialer(server.addr()), "127.0.0.1", "http", o);
}

bool pattern_text(const std::string& s) {
    return testing::is_pattern(Bytes::copy_from(std::string_view(s)));
}

TEST_F(H2ClientTest, RequestAndReplyBodies) {
    H2TestServer server;
    struct Case {
        const char* name;
        std::string method, target;
        std::function<Body()> body;
        std::size_t expect_bytes;
    };
    const std::vector<Case> cases = {
        {"get without body", "GET", "/bytes/0", [] { return Body::empty(); }, 0},
        {"get beyond the stream window", "GET", "/bytes/9000000", [] { return Body::empty(); },
         9000000},
        {"full body", "POST", "/echo",
         [] {
             std::vector<uint8_t> v(300000);
             for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 251;
             return Body::full(Bytes::from_vector(std::move(v)));
         },
         300000},
        {"streamed body with length", "PUT", "/echo",
         [] { return Body::stream(std::make_unique<PatternStream>(80, 65536), 80 * 65536); },
         80 * 65536},
        {"streamed body without length", "PUT", "/echo",
         [] { return Body::stream(std::make_unique<PatternStream>(7, 1000), std::nullopt); }, 7000},
    };
    H2Client client = client_for(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest req;
        req.method = c.method;
        req.target = c.target;
        req.headers.append("x-test", "1");
        req.body = c.body();
        Outcome out = run(call(client, std::move(req)));
        ASSERT_FALSE(out.error) << out.error_text;
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.body.size(), c.expect_bytes);
        EXPECT_TRUE(pattern_text(out.body));
        if (c.target == "/echo") {
            EXPECT_EQ(out.headers.get("x-request-bytes"), std::to_string(c.expect_bytes));
        }
    }
    // A HEAD reply states the length a GET would carry but has no body, whatever the cap.
    ClientRequest head = get("/bytes/5000");
    head.method = "HEAD";
    Outcome headed = run(call(client, std::move(head), 10));
    EXPECT_FALSE(headed.error) << headed.error_text;
    EXPECT_EQ(headed.headers.get("content-length"), "5000");
    EXPECT_TRUE(headed.body.empty());
    EXPECT_EQ(server.connections(), 1) << "calls share one connection";
}

Task<std::vector<Outcome>> many(H2Client client, int n, std::string target) {
    std::vector<Task<Outcome>> calls;
    for (int i = 0; i < n; ++i) calls.push_back(call(client, get(target)));
    co_return co_await when_all(std::move(calls));
}

TEST_F(H2ClientTest, MultiplexesAndQueuesBeyondTheStreamLimit) {
    H2TestServer server({.max_concurrent_streams = 3});
    H2Client client = client_for(server);
    std::vector<Outcome> outs = run(many(client, 12, "/delay/30"));
    ASSERT_EQ(outs.size(), 12u);
    for (const Outcome& o : outs) {
        EXPECT_FALSE(o.error) << o.error_text;
        EXPECT_EQ(o.status, 200);
    }
    EXPECT_LE(server.max_open_streams(), 3);
    EXPECT_GE(server.max_open_streams(), 2) << "calls should run side by side";
    EXPECT_EQ(server.connections(), 1);
}

Task<Outcome> call_with_timeout(H2Client client, std::string target, Duration limit) {
    auto calling = call(client, get(target));
    auto r = co_await timeout(limit, std::move(calling));
    if (!r) co_return Outcome{.error = ClientError::Kind::Cancelled};
    co_return std::move(*r);
}

Task<std::vector<Outcome>> queue_with_a_cancelled_waiter(H2Client client) {
    std::vector<Task<Outcome>> calls;
    calls.push_back(call(client, get("/delay/200")));              // holds the only slot
    calls.push_back(call_with_timeout(client, "/bytes/5", 50ms));  // gives up in the queue
    calls.push_back(call(client, get("/bytes/6")));                // must still get its turn
    co_return co_await when_all(std::move(calls));
}

TEST_F(H2ClientTest, CancelledWaitersDoNotHoldUpTheQueue) {
    H2TestServer server({.max_concurrent_streams = 1});
    H2Client client = client_for(server);
    auto first = run(call(client, get("/bytes/1")));  // connect, learn the limit
    ASSERT_FALSE(first.error) << first.error_text;
    std::vector<Outcome> outs = run(queue_with_a_cancelled_waiter(client));
    ASSERT_EQ(outs.size(), 3u);
    EXPECT_FALSE(outs[0].error) << outs[0].error_text;
    EXPECT_EQ(outs[1].error, ClientError::Kind::Cancelled);
    EXPECT_FALSE(outs[2].error) << outs[2].error_text;
    EXPECT_EQ(outs[2].body.size(), 6u);
    EXPECT_EQ(server.max_open_streams(), 1);
}

Task<Outcome> read_one_chunk_then_drop(H2Client client, std::string target) {
    Outcome out;
    auto sending = client.send(get(target));
    auto resp = co_await std::move(sending);
    if (!resp) {
        out.error = resp.error().kind;
        co_return out;
    }
    out.status = resp->status;
    auto chunk = co_await resp->body->read();
    out.body = chunk ? std::string(chunk->as_string_view()) : "";
    co_return out;  // the body is dropped here, mid-reply
}

Task<std::optional<ClientError::Kind>> send_with_timeout(H2Client client, std::string target) {
    auto sending = client.send(get(target));
    auto r = co_await timeout(150ms, std::move(sending));
    if (!r) co_return std::nullopt;  // timed out, as expected
    co_return r->has_value() ? ClientError::Kind::Transport : r->error().kind;
}

TEST_F(H2ClientTest, DroppedCallsResetTheirStreams) {
    H2TestServer server;
    H2Client client = client_for(server);

    Outcome partial = run(read_one_chunk_then_drop(client, "/bytes/20000000"));
    EXPECT_EQ(partial.status, 200);
    EXPECT_FALSE(partial.body.empty());
    EXPECT_TRUE(settle([&] {
        for (auto [id, code] : server.resets()) {
            if (code == NGHTTP2_CANCEL) return true;
        }
        return false;
    })) << "dropping a body mid-reply must reset its stream";

    const auto before = server.resets().size();
    auto timed_out = run(send_with_timeout(client, "/hang"));
    EXPECT_FALSE(timed_out.has_value()) << "the call should have timed out";
    EXPECT_TRUE(settle([&] {
        auto r = server.resets();
        return r.size() > before && r.back().second == NGHTTP2_CANCEL;
    })) << "a call cancelled before its reply must reset its stream";

    // The connection survives both and serves the next call.
    Outcome next = run(call(client, get("/bytes/10")));
    EXPECT_FALSE(next.error) << next.error_text;
    EXPECT_EQ(next.body.size(), 10u);
    EXPECT_EQ(server.connections(), 1);
}

// What the server had handed out beyond what the caller had read, at its most: checked
// after every chunk read and after two pauses (before the first read and halfway), while
// the peer may fill whatever window the client has opened.
struct HeldReply {
    Outcome out;
    uint64_t sent_while_held = 0;  // by the end of the first pause
    uint64_t most_ahead = 0;
};

Task<HeldReply> hold_reply(H2Client client, H2TestServer* server, uint64_t size) {
    HeldReply h;
    auto sending = client.send(get("/bytes/" + std::to_string(size)));
    auto resp = co_await std::move(sending);
    if (!resp) {
        h.out.error = resp.error().kind;
        co_return h;
    }
    uint64_t read = 0;
    const auto note = [&] { h.most_ahead = std::max(h.most_ahead, server->bytes_out() - read); };
    // The pause begins once the server sent any of the body, and gives it time to send on.
    const MonoTime until = std::chrono::steady_clock::now() + 30s;
    while (server->bytes_out() == 0 && std::chrono::steady_clock::now() < until) {
        co_await sleep(5ms);
    }
    co_await sleep(200ms);
    h.sent_while_held = server->bytes_out();
    note();
    bool paused = false;
    for (;;) {
        auto next = co_await resp->body->read();
        if (!next) {
            h.out.error_text = next.error().message();
            co_return h;
        }
        if (next->empty()) break;
        read += next->size();
        h.out.body += std::string(next->as_string_view());
        note();
        if (!paused && read >= size / 2) {
            paused = true;
            co_await sleep(100ms);
            note();
        }
    }
    co_return h;
}

TEST_F(H2ClientTest, AReplyHoldsNoMoreUnreadThanItsStreamWindow) {
    struct Case {
        const char* name;
        uint32_t window;   // as configured
        uint64_t applied;  // as the client applies it
        uint64_t body;
    };
    const Case cases[] = {
        {"default", ClientOptions{}.stream_window, 4u << 20, 6u << 20},
        {"one MiB", 1u << 20, 1u << 20, 3u << 20},
        {"below one frame", 1, 16u << 10, 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H2TestServer server;
        ClientOptions o = fast_options();
        o.stream_window = c.window;
        H2Client client = client_for(server, o);
        EXPECT_EQ(client.stream_window(), c.applied);
        HeldReply h = run(hold_reply(client, &server, c.body));
        EXPECT_TRUE(h.out.error_text.empty()) << h.out.error_text;
        EXPECT_EQ(h.out.body.size(), c.body);
        EXPECT_TRUE(pattern_text(h.out.body));
        // While the caller held back, the server was let send up to the window, no more.
        EXPECT_GT(h.sent_while_held, 0u);
        EXPECT_LE(h.most_ahead, c.applied);
    }
}

Task<std::vector<Outcome>> sequential(H2Client client, int n, std::string target) {
    std::vector<Outcome> outs;
    for (int i = 0; i < n; ++i) {
        auto one = call(client, get(target));
        outs.push_back(co_await std::move(one));
    }
    co_return outs;
}

TEST_F(H2ClientTest, ReconnectsAfterGoaway) {
    H2TestServer server({.goaway_after = 2});
    H2Client client = client_for(server);
    for (const Outcome& o : run(sequential(client, 5, "/bytes/100"))) {
        EXPECT_FALSE(o.error) << o.error_text;
        EXPECT_EQ(o.body.size(), 100u);
    }
    EXPECT_EQ(server.connections(), 3);
}

Task<std::vector<Outcome>> goaway_with_followers(H2Client client) {
    // The first call makes the server announce GOAWAY naming its stream as the last; the
    // followers, sent on the same connection, were refused unprocessed and go again.
    auto first = call(client, get("/bytes/1"));
    co_await std::move(first);  // connect first, so all share one connection
    std::vector<Task<Outcome>> calls;
    calls.push_back(call(client, get("/goaway")));
    for (int i = 0; i < 3; ++i) calls.push_back(call(client, get("/delay/20")));
    co_return co_await when_all(std::move(calls));
}

TEST_F(H2ClientTest, RefusedCallsGoAgainOnTheNextConnection) {
    H2TestServer server;
    H2Client client = client_for(server);
    for (const Outcome& o : run(goaway_with_followers(client))) {
        EXPECT_FALSE(o.error) << o.error_text;
        EXPECT_EQ(o.status, 200);
    }
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(H2ClientTest, ConnectionErrorsFailTheirCallsAndTheNextCallReconnects) {
    H2TestServer server;
    H2Client client = client_for(server);
    Outcome died = run(call(client, get("/die")));
    ASSERT_TRUE(died.error);
    EXPECT_EQ(*died.error, ClientError::Kind::Transport) << died.error_text;
    Outcome next = run(call(client, get("/bytes/5")));
    EXPECT_FALSE(next.error) << next.error_text;
    EXPECT_EQ(server.connections(), 2);
}

// Calls until one succeeds (within settle's bound); whether one did.
bool eventually_answers(H2Client client) {
    return settle([&] { return !run(call(client, get("/bytes/5"))).error; });
}

TEST_F(H2ClientTest, FrozenPeerFailsCallsOnThePingDeadline) {
    H2TestServer server;
    H2Client client = client_for(server, quick_ping_options());
    // Three calls wait on the frozen connection; all fail once the PING goes unanswered
    // past the deadline of a connection with calls open.
    std::vector<Outcome> outs = run([](H2Client c) -> Task<std::vector<Outcome>> {
        std::vector<Task<Outcome>> calls;
        calls.push_back(call(c, get("/hang")));
        calls.push_back(call(c, get("/freeze")));
        calls.push_back(call(c, get("/hang")));
        co_return co_await when_all(std::move(calls));
    }(client));
    for (const Outcome& o : outs) {
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, ClientError::Kind::PeerTimedOut) << o.error_text;
    }
    // The server itself still answers: the probe finds it, and calls go through again on
    // a new connection.
    EXPECT_TRUE(eventually_answers(client));
    EXPECT_EQ(server.connections(), 2);
}

// What the calls in flight on a stopped peer end with: one waiting for its head, one
// reading its body, one sending a body nobody takes (whose source must be let go).
struct InFlight {
    Outcome waiting, reading, sending;
    bool held = false;  // the peer held all three streams when it stopped
    MonoTime stopped;   // when it stopped
};

// A request body that yields one chunk and then waits for good; it notes its end.
class EndlessBody final : public ByteStream {
public:
    explicit EndlessBody(bool* released) : released_(released) {}
    ~EndlessBody() override { *released_ = true; }
    Task<Result<Bytes, IoError>> read() override {
        if (!first_sent_) {
            first_sent_ = true;
            co_return Bytes::copy_from(std::string_view("x"));
        }
        co_await sleep(1h);
        co_return unexpected(IoError::io_custom(OsErrorKind::Other, "cancelled"));
    }

private:
    bool* released_;
    bool first_sent_ = false;
};

Task<InFlight> calls_across_a_stop(H2Client client, H2TestServer* server, bool* body_released) {
    InFlight out;
    auto sending = client.send(get("/bytes/30000000"));
    auto head = co_await std::move(sending);
    if (!head) {
        out.reading.error_text = "no reply head: " + head.error().message();
        co_return out;
    }
    ClientRequest put;
    put.method = "PUT";
    put.target = "/echo";
    put.body = Body::stream(std::make_unique<EndlessBody>(body_released), 1000);
    std::vector<Task<Outcome>> calls;
    calls.push_back(call(client, get("/hang")));
    calls.push_back(call(client, std::move(put)));
    auto waiting = when_all(std::move(calls));
    auto both = spawn_joinable(std::move(waiting));
    // The peer stops only once it holds all three streams (the reply it streams and the
    // two new ones), so each call is in flight on the connection, not queued before it.
    const MonoTime end = std::chrono::steady_clock::now() + 30s;
    while (server->max_open_streams() < 3 && std::chrono::steady_clock::now() < end) {
        co_await sleep(5ms);
    }
    out.held = server->max_open_streams() >= 3;
    out.stopped = std::chrono::steady_clock::now();
    server->pause(true);
    auto body = co_await head->read_all(64 << 20);
    if (!body) {
        out.reading.error = body.error().kind;
        out.reading.error_text = body.error().message();
    }
    auto rest = co_await both;
    if (rest) {
        out.waiting = (*rest)[0];
        out.sending = (*rest)[1];
    }
    co_return out;
}

Task<std::pair<Outcome, Duration>> timed_call(H2Client client) {
    const MonoTime start = std::chrono::steady_clock::now();
    auto calling = call(client, get("/bytes/5"));
    Outcome o = co_await std::move(calling);
    co_return std::make_pair(o, std::chrono::steady_clock::now() - start);
}

// A stopped peer (it accepts into the backlog but reads and writes nothing): the calls in
// flight fail on their PING deadline, releasing what they hold; every later call fails at
// once while the probe keeps finding the peer silent; once the peer runs again, calls go
// through.
TEST_F(H2ClientTest, AStoppedPeerIsHeldUnresponsiveUntilItAnswersAgain) {
    H2TestServer server;
    ClientOptions o = quick_ping_options();
    // Deadlines a live peer starved of CPU still meets, so that only the stop trips them.
    o.ping_timeout = 2s;
    o.ping_timeout_in_flight = 2s;
    o.connect_timeout = 500ms;
    H2Client client = client_for(server, o);
    ASSERT_FALSE(run(call(client, get("/bytes/1"))).error);

    bool body_released = false;
    InFlight in_flight = run(calls_across_a_stop(client, &server, &body_released));
    EXPECT_TRUE(in_flight.held) << "the calls never reached the peer before it stopped";
    // A correctness bound (interval + deadline is 2.1 s), not a measure: generous for a
    // starved machine.
    EXPECT_LT(std::chrono::steady_clock::now() - in_flight.stopped, 15s);
    // A body read error reaches read_all as a transport error with the client's text.
    EXPECT_TRUE(in_flight.reading.error);
    EXPECT_NE(in_flight.reading.error_text.find("peer timed out"), std::string::npos)
        << in_flight.reading.error_text;
    EXPECT_EQ(in_flight.waiting.error, ClientError::Kind::PeerTimedOut)
        << in_flight.waiting.error_text;
    EXPECT_EQ(in_flight.sending.error, ClientError::Kind::PeerTimedOut)
        << in_flight.sending.error_text;
    EXPECT_TRUE(settle([&] { return body_released; }))
        << "a failed call must let go of its request body";

    // Held unresponsive, before and after the probe has tried (and timed out) a few times.
    for (Duration wait : {Duration(0), Duration(2s)}) {
        SCOPED_TRACE(wait.count());
        g_runtime->block_on(sleep(wait));
        auto [failed, took] = run(timed_call(client));
        ASSERT_TRUE(failed.error);
        EXPECT_EQ(*failed.error, ClientError::Kind::PeerUnresponsive) << failed.error_text;
        EXPECT_LT(took, o.ping_timeout / 2) << "the call should fail at once";
    }

    server.pause(false);
    EXPECT_TRUE(eventually_answers(client));
    EXPECT_GE(server.connections(), 2);
}

// A peer found silent by the PING of an idle connection, with no call made meanwhile, is
// looked for on the probe's schedule all the same: once it answers again, the first call
// made a while later goes through instead of failing and only then starting the probe.
TEST_F(H2ClientTest, APeerFoundSilentByItsPingIsFoundAgainWithoutACall) {
    H2TestServer server;
    ClientOptions o = quick_ping_options();
    o.connect_timeout = 500ms;
    H2Client client = client_for(server, o);
    ASSERT_FALSE(run(call(client, get("/bytes/1"))).error);
    server.pause(true);
    // Several PING deadlines pass with no call: the pinger holds the peer unresponsive.
    g_runtime->block_on(sleep(1s));
    server.pause(false);
    // The probe reaches the server again (a connection of its own, however late a starved
    // machine lets it come); then a few times the probe's bound (reprobe interval + connect
    // time-out) to finish: a correctness margin on a loaded machine, not a measure.
    EXPECT_TRUE(settle([&] { return server.connections() >= 2; }));
    g_runtime->block_on(sleep(2s));
    Outcome first = run(call(client, get("/bytes/5")));
    EXPECT_FALSE(first.error) << first.error_text;
}

// Any bytes from the peer prove it alive: a reply trickling in for several PING deadlines
// from a server that never acknowledges a PING is read whole. An idle connection to it
// does fail.
TEST_F(H2ClientTest, BytesFromABusyPeerKeepItAlive) {
    H2TestServer server({.ack_pings = false});
    ClientOptions o = quick_ping_options();
    o.ping_timeout = 600ms;
    H2Client client = client_for(server, o);
    Outcome slow = run(call(client, get("/trickle/50/40")));
    EXPECT_FALSE(slow.error) << slow.error_text;
    EXPECT_EQ(slow.body.size(), 40u);
    Outcome idle = run(call(client, get("/hang")));
    EXPECT_EQ(idle.error, ClientError::Kind::PeerTimedOut) << idle.error_text;
}

TEST_F(H2ClientTest, ConnectFailuresAreBounded) {
    testing::Listener silent;  // accepts nothing: the handshake completes, SETTINGS never come
    ClientOptions o = fast_options();
    // Long enough that "at once" (below half of it) holds on a starved machine too.
    o.connect_timeout = 1s;
    o.reprobe_interval = 10s;
    H2Client to_silent(testing::socket_dialer(silent.addr()), "127.0.0.1", "http", o);
    Outcome a = run(call(to_silent, get("/")));
    ASSERT_TRUE(a.error);
    EXPECT_EQ(*a.error, ClientError::Kind::ConnectTimedOut) << a.error_text;
    // The peer that let the dial time out is held unresponsive: the next call fails at
    // once, without a dial of its own.
    auto [again, took] = run(timed_call(to_silent));
    ASSERT_TRUE(again.error);
    EXPECT_EQ(*again.error, ClientError::Kind::PeerUnresponsive) << again.error_text;
    EXPECT_LT(took, o.connect_timeout / 2);

    uint16_t closed_port = 0;
    {
        testing::Listener gone;
        closed_port = gone.port;
    }
    H2Client to_closed(testing::socket_dialer(testing::loopback(closed_port)), "127.0.0.1", "http",
                       o);
    // A refusal is fast by itself: each call dials, and fails as refused.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Outcome b = run(call(to_closed, get("/")));
        ASSERT_TRUE(b.error);
        EXPECT_EQ(*b.error, ClientError::Kind::Connect) << b.error_text;
    }
}

TEST_F(H2ClientTest, BodyCapsAndFailingRequestBodies) {
    H2TestServer server;
    H2Client client = client_for(server);
    Outcome capped = run(call(client, get("/bytes/5000"), 1000));
    ASSERT_TRUE(capped.error);
    EXPECT_EQ(*capped.error, ClientError::Kind::BodyTooLarge);

    ClientRequest req;
    req.method = "PUT";
    req.target = "/echo";
    req.body = Body::stream(std::make_unique<PatternStream>(10, 1000, 3), 10000);
    Outcome broken = run(call(client, std::move(req)));
    ASSERT_TRUE(broken.error);
    EXPECT_EQ(*broken.error, ClientError::Kind::RequestBody) << broken.error_text;
    EXPECT_TRUE(settle([&] { return !server.resets().empty(); }))
        << "a failed request body must reset its stream";

    ClientRequest short_req;
    short_req.method = "PUT";
    short_req.target = "/echo";
    short_req.body = Body::stream(std::make_unique<PatternStream>(2, 1000), 5000);
    Outcome short_body = run(call(client, std::move(short_req)));
    ASSERT_TRUE(short_body.error);
    EXPECT_EQ(*short_body.error, ClientError::Kind::RequestBody) << short_body.error_text;
}

}  // namespace
}  // namespace zendrova_io::http
