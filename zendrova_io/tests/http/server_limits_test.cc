// What a stalling or greedy client can hold of the server: request bodies and responses
// that make no progress, open connections and the read-ahead of responses, with small
// limits set per test.

#include "http/test_server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace zendrova_io::http {
namespace {

using namespace std::chrono_literals;
using testing::CommandResult;
using testing::connect_unread;
using testing::eventually;
using testing::run_command;
using testing::TestServer;

// `total` bytes of 'x' in chunks of 64 KiB.
class SizedStream final : public ByteStream {
public:
    explicit SizedStream(uint64_t total) : left_(total) {}
    Task<Result<Bytes, IoError>> read() override {
        if (left_ == 0) co_return Bytes();
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, kChunk));
        left_ -= n;
        co_return Bytes::copy_from(std::string(n, 'x'));
    }
    static constexpr std::size_t kChunk = 64 * 1024;

private:
    uint64_t left_;
};

// A source that reads in rounds, as an erasure-coded object does: the first read of each
// round waits (a disk read), the round's other chunks follow at once. Each round's first
// read records the response bytes read ahead at that moment in g_round_start_most.
std::atomic<std::size_t> g_round_start_most{0};
class RoundsStream final : public ByteStream {
public:
    explicit RoundsStream(uint64_t total) : left_(total) {}
    Task<Result<Bytes, IoError>> read() override {
        if (left_ == 0) co_return Bytes();
        if (count_++ % kPerRound == 0) {
            const std::size_t now = server_usage().read_ahead_bytes;
            if (now > g_round_start_most) g_round_start_most = now;
            co_await sleep(5ms);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, kChunk));
        left_ -= n;
        co_return Bytes::copy_from(std::string(n, 'r'));
    }
    static constexpr std::size_t kChunk = 64 * 1024;
    static constexpr std::size_t kPerRound = 8;

private:
    uint64_t left_;
    uint64_t count_ = 0;
};

// How the last body read by /hold ended: "" while none ended, else the error text or
// "complete".
std::mutex g_hold_mu;
std::string g_hold_outcome;

std::string hold_outcome() {
    std::lock_guard lock(g_hold_mu);
    return g_hold_outcome;
}

Task<Response> hold(Request req) {
    std::string outcome = "complete";
    for (;;) {
        auto r = co_await req.body->read();
        if (!r) {
            outcome = r.error().message();
            break;
        }
        if (r->empty()) break;
    }
    {
        std::lock_guard lock(g_hold_mu);
        g_hold_outcome = outcome;
    }
    co_return Response::text(500, "text/plain", outcome);
}

Handler limits_router() {
    Router r;
    r.route("/hello", "GET", [](Request) -> Task<Response> {
        co_return Response::text(200, "text/plain", "hello");
    });
    r.route("/hold", "PUT", hold);
    r.route("/rounds/{n}", "GET", [](Request req) -> Task<Response> {
        const uint64_t n = std::stoull(std::string(*req.param("n")));
        Response resp;
        resp.body = Body::stream(std::make_unique<RoundsStream>(n), n);
        co_return resp;
    });
    r.route("/sized/{n}", "GET", [](Request req) -> Task<Response> {
        const uint64_t n = std::stoull(std::string(*req.param("n")));
        Response resp;
        resp.body = Body::stream(std::make_unique<SizedStream>(n), n);
        co_return resp;
    });
    return std::move(r).into_handler();
}

// An HTTP/2 client that opens its stream's flow-control window one byte at a time: it
// announces an initial window of 0, asks for `path`, then sends a WINDOW_UPDATE of one
// byte for the stream every `every`. Returns how long after the request the server reset
// the stream, or nothing when it did not within `limit`; `bytes` counts the body bytes
// that came.
std::optional<std::chrono::milliseconds> trickle_until_reset(uint16_t port, const std::string& path,
                                                             std::chrono::milliseconds every,
                                                             std::chrono::milliseconds limit,
                                                             std::size_t& bytes) {
    struct State {
        bool closed = false;
        uint32_t code = 0;
        std::size_t bytes = 0;
    } st;
    const int fd = testing::connect_blocking(port);
    if (fd < 0) return std::nullopt;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t, uint32_t code, void* user) {
            auto* s = static_cast<State*>(user);
            s->closed = true;
            s->code = code;
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t len, void* user) {
            static_cast<State*>(user)->bytes += len;
            return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new2(&session, cbs, &st, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    const auto nv = [](const std::string& n, const std::string& v) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                          v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string m = ":method", get = "GET", sc = ":scheme", http = "http", p = ":path",
                      a = ":authority";
    const nghttp2_nv head[] = {nv(m, get), nv(sc, http), nv(p, path), nv(a, authority)};
    const int32_t id = nghttp2_submit_request(session, nullptr, head, 4, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    auto next_update = start + every;
    std::optional<std::chrono::milliseconds> reset;
    while (std::chrono::steady_clock::now() - start < limit) {
        const uint8_t* out = nullptr;
        for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;) {
            if (!testing::send_all_retrying(fd, out, static_cast<size_t>(n))) break;
        }
        if (st.closed) {
            if (st.code != NGHTTP2_NO_ERROR) {
                reset = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            }
            break;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            next_update - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (testing::poll_retrying(&pfd, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) >
            0) {
            uint8_t buf[16384];
            const ssize_t got =
                testing::retry_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
            if (got <= 0) break;
            if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(got)) < 0) break;
        }
        if (std::chrono::steady_clock::now() >= next_update) {
            nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, id, 1);
            next_update += every;
        }
    }
    bytes = st.bytes;
    nghttp2_session_del(session);
    ::close(fd);
    return reset;
}

class ServerLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (run_command("command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
        options_.body_timeout = 300ms;
        options_.min_send_window = 300ms;
    }
    ServerOptions options_;
};

TEST_F(ServerLimitsTest, StalledRequestBodyFailsTheHandlersRead) {
    TestServer server(limits_router, options_);
    testing::TempDir dir("zv-http-stall");
    const std::string done = dir.path() + "/done";
    // Each client sends a few body bytes and then nothing, keeping its connection open
    // until the test has seen how the read ended (or for at least 30 s), so that only the
    // body time-out can end the read, however slow the machine.
    const std::string stall =
        "; i=0; while [ ! -e " + done + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done) | ";
    const struct {
        std::string name;
        std::string command;
    } cases[] = {
        {"HTTP/1.1 with a length",
         "(printf 'PUT /hold HTTP/1.1\\r\\nHost: a\\r\\nContent-Length: 100000\\r\\n\\r\\nabc'" +
             stall + "curl -sS --max-time 60 telnet://127.0.0.1:" + std::to_string(server.port())},
        {"HTTP/1.1 chunked",
         "(printf abc" + stall + "curl -sS --max-time 60 --http1.1 -T - " + server.url("/hold")},
        {"HTTP/2", "(printf abc" + stall + "curl -sS --max-time 60 --http2-prior-knowledge -T - " +
                       server.url("/hold")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(g_hold_mu);
            g_hold_outcome.clear();
        }
        std::filesystem::remove(done);
        std::thread client([&] { run_command(c.command); });
        // Well before the client leaves: the read failed at the body time-out.
        EXPECT_TRUE(eventually([] { return !hold_outcome().empty(); }, 25s));
        EXPECT_EQ(hold_outcome(), "io: request body timed out");
        testing::spit(done, "");
        client.join();
    }
}

TEST_F(ServerLimitsTest, StalledReadersAreDropped) {
    TestServer server(limits_router, options_);
    const std::size_t before = server_usage().connections;
    // HTTP/1.1: a client that reads nothing of a large answer loses its connection.
    const int fd = connect_unread(server.port());
    ASSERT_GE(fd, 0);
    testing::send_text(fd, "GET /sized/268435456 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return server_usage().connections > before; }));
    EXPECT_TRUE(eventually([&] { return server_usage().connections == before; }))
        << server_usage().connections;
    ::close(fd);

    // HTTP/2: a stream whose flow-control window stays at zero is reset.
    if (run_command("command -v nghttp").status != 0) GTEST_SKIP() << "nghttp is not installed";
    // Reset at its window (300 ms), well before the client's own time-out ends the stream.
    const auto start = std::chrono::steady_clock::now();
    CommandResult r = run_command("nghttp -v -w 0 -t 30 " + server.url("/sized/1000000"), true);
    EXPECT_NE(r.out.find("RST_STREAM"), std::string::npos) << r.out.substr(0, 3000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(eventually([] { return server_usage().read_ahead_bytes == 0; }));
}

TEST_F(ServerLimitsTest, ConnectionsBeyondTheCapWait) {
    options_.max_connections = 2;
    options_.header_timeout = 20s;
    TestServer server(limits_router, options_);
    const std::size_t before = server_usage().connections;
    ::testing::internal::CaptureStdout();
    const int a = testing::connect_blocking(server.port());
    const int b = testing::connect_blocking(server.port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(eventually([&] { return server_usage().connections == before + 2; }));
    // The third connects (the listen queue takes it) but is not served.
    EXPECT_NE(run_command("curl -sS --max-time 1 " + server.url("/hello")).out, "hello");
    EXPECT_EQ(server_usage().connections, before + 2);
    // Once a place frees, the next is served.
    ::close(a);
    EXPECT_EQ(run_command("curl -sS --max-time 20 " + server.url("/hello")).out, "hello");
    ::close(b);
    const std::string log = ::testing::internal::GetCapturedStdout();
    std::size_t warnings = 0;
    for (auto p = log.find("open connections at the limit"); p != std::string::npos;
         p = log.find("open connections at the limit", p + 1)) {
        ++warnings;
    }
    // The wait lasted many accept rounds but is told at most once a minute.
    EXPECT_LE(warnings, 1u) << log;
}

// The process-wide stop reaches a listener that is not waiting in accept at that instant
// (here: sleeping at the connection cap) all the same: it stops listening, so a new client
// is refused instead of waiting unserved in the listen queue until the process exits. In a
// process of its own, since the stop cannot be undone.
TEST(ServerStopDeathTest, AListenerAtTheConnectionCapStopsListening) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ServerOptions options;
            options.max_connections = 1;
            options.header_timeout = 60s;
            TestServer server(limits_router, options);
            const int held = testing::connect_blocking(server.port());
            if (held < 0 || !eventually([] { return server_usage().connections == 1; })) {
                std::_Exit(2);
            }
            begin_shutdown();
            const bool refused = eventually([&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // A full listen queue drops the handshake: bound each try.
                const timeval one_second{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof(one_second));
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(server.port());
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const int r = testing::connect_retrying(fd, a);
                const int err = errno;
                ::close(fd);
                return r != 0 && err == ECONNREFUSED;
            });
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ServerLimitsTest, SlowReadersTogetherStayWithinTheReadAheadBudget) {
    options_.min_send_window = 60s;
    options_.response_budget = 1024 * 1024;
    TestServer server(limits_router, options_);
    constexpr int kReaders = 16;
    std::vector<int> fds;
    for (int i = 0; i < kReaders; ++i) {
        const int fd = connect_unread(server.port());
        ASSERT_GE(fd, 0);
        testing::send_text(fd, "GET /sized/268435456 HTTP/1.1\r\nHost: a\r\n\r\n");
        fds.push_back(fd);
    }
    // Each response would read 8 MiB ahead on its own; together they stay within the
    // budget and one chunk each. Sampled for a while once they began to read ahead.
    EXPECT_TRUE(eventually([] { return server_usage().read_ahead_bytes > 0; }));
    std::size_t most = 0;
    for (int i = 0; i < 50; ++i) {
        most = std::max(most, server_usage().read_ahead_bytes);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, options_.response_budget + kReaders * SizedStream::kChunk);
    for (const int fd : fds) ::close(fd);
    // What they held is given back when they go.
    EXPECT_TRUE(eventually([] { return server_usage().read_ahead_bytes == 0; }));
}

TEST_F(ServerLimitsTest, Http2ResponsesReadAheadWithinTheirLimits) {
    if (run_command("command -v nghttp").status != 0) GTEST_SKIP() << "nghttp is not installed";
    constexpr std::size_t kLimit = 1024 * 1024;
    constexpr uint64_t kBig = 64 * 1024 * 1024;
    constexpr std::size_t kSlack = 2 * SizedStream::kChunk;
    // Each case stalls its reader for a while; what the server holds meanwhile is sampled.
    // `most` bounds it: a stream reads ahead only while its client can take more than it
    // holds (the socket has room and the windows are open), so a client that takes
    // nothing holds about a chunk; `least` shows the body was read at all. `out` is the
    // client's output. "@" in the command stands for the URL of a body of `body` bytes.
    const struct {
        std::string name;
        std::size_t read_ahead_bytes;
        std::size_t budget;
        std::chrono::milliseconds min_send_window;
        uint64_t body;
        std::string command;
        std::size_t least, most;
        std::string out;
    } cases[] = {
        // A reader that takes nothing for a while, then the whole body.
        {"slow reader", kLimit, 512 * kLimit, 60s, kBig, "nghttp -w 24 -W 24 @ | (sleep 2; wc -c)",
         SizedStream::kChunk, kLimit + kSlack, std::to_string(kBig) + "\n"},
        // A flow-control window of zero: nothing is read beyond the first chunk, and the
        // stream is reset when its window passes without its bytes.
        {"window of zero", kLimit, 512 * kLimit, 1500ms, kBig, "nghttp -w 0 -t 10 @ | wc -c",
         SizedStream::kChunk, kSlack, "0\n"},
        // A client that goes away halfway: the connection ends with the stream.
        {"client gone", kLimit, 512 * kLimit, 60s, kBig,
         "nghttp @ | (sleep 2; head -c 1000) | wc -c", SizedStream::kChunk, kLimit + kSlack,
         "1000\n"},
        // Eight streams of one connection over a small budget: one chunk each beyond it.
        {"budget", 8 * kLimit, kLimit, 60s, 8 * kLimit,
         "nghttp -w 24 -W 24 -m 8 @ | (sleep 2; wc -c)", SizedStream::kChunk, kLimit + 8 * kSlack,
         std::to_string(8 * 8 * kLimit) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options_.read_ahead_bytes = c.read_ahead_bytes;
        options_.response_budget = c.budget;
        options_.min_send_window = c.min_send_window;
        // The pauses here are the clients' own, not memory others wait for: the budget is
        // small, and nobody waits for it.
        options_.min_send_window_contended = c.min_send_window;
        TestServer server(limits_router, options_);
        std::string command = c.command;
        command.replace(command.find('@'), 1, server.url("/sized/" + std::to_string(c.body)));
        std::atomic<bool> done{false};
        CommandResult r;
        std::thread client([&] {
            r = run_command(command);
            done = true;
        });
        // Sampled while the client stalls, and on (within a bound) until the server read
        // any of the body: a starved machine may start the client late.
        std::size_t most = 0;
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (int i = 0;
             !done && std::chrono::steady_clock::now() < until && (i < 60 || most < c.least); ++i) {
            most = std::max(most, server_usage().read_ahead_bytes);
            std::this_thread::sleep_for(20ms);
        }
        client.join();
        EXPECT_GE(most, c.least);
        EXPECT_LE(most, c.most);
        EXPECT_EQ(r.out, c.out);
        // What the responses held is given back once they ended, whichever way.
        EXPECT_TRUE(eventually([] { return server_usage().read_ahead_bytes == 0; }))
            << server_usage().read_ahead_bytes;
    }
}

TEST_F(ServerLimitsTest, ReadAheadTakesAWholeRoundWhileTheClientKeepsUp) {
    // Half a round fits the read-ahead. A client that keeps up has taken everything by the
    // time the next round arrives; the round is then queued whole and the source's next
    // round starts while it is written, with more than read_ahead_bytes queued (which the
    // read-ahead never holds when it must wait for the client).
    options_.min_send_window = 60s;
    options_.read_ahead_bytes = RoundsStream::kPerRound * RoundsStream::kChunk / 2;
    TestServer server(limits_router, options_);
    constexpr uint64_t kBody = 16 * RoundsStream::kPerRound * RoundsStream::kChunk;
    for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(proto);
        g_round_start_most = 0;
        const CommandResult r = run_command("curl -sS -o /dev/null -w '%{size_download}' " + proto +
                                            " " + server.url("/rounds/" + std::to_string(kBody)));
        EXPECT_EQ(r.out, std::to_string(kBody));
        EXPECT_GT(g_round_start_most.load(), options_.read_ahead_bytes);
        EXPECT_TRUE(eventually([] { return server_usage().read_ahead_bytes == 0; }));
    }
}

}  // namespace
}  // namespace zendrova_io::http

namespace zendrova_io::http {
namespace {

TEST_F(ServerLimitsTest, TrickleReadersAreResetWithinTwoWindows) {
    // Each window update lets one byte through: bytes do come, but far fewer than the
    // progress rule asks for, so the stream is reset when its first window passes.
    options_.min_send_window = 1s;
    options_.min_send_bytes = 64 * 1024;
    TestServer server(limits_router, options_);
    std::size_t bytes = 0;
    const std::optional<std::chrono::milliseconds> reset =
        trickle_until_reset(server.port(), "/sized/67108864", 100ms, 10s, bytes);
    ASSERT_TRUE(reset.has_value()) << "no reset; bytes " << bytes;
    EXPECT_GE(*reset, 900ms);
    // Two windows, and a margin for the scheduling of a starved machine: far below the
    // resets a rule blind to the trickle would give (never, or once the body is sent).
    EXPECT_LE(*reset, 2s + 3s);
    EXPECT_GT(bytes, 0u);  // the trickle did bring bytes
    EXPECT_TRUE(eventually([] { return server_usage().read_ahead_bytes == 0; }));
    EXPECT_TRUE(eventually([] { return server_usage().response_bytes == 0; }));
}

}  // namespace
}  // namespace zendrova_io::http
