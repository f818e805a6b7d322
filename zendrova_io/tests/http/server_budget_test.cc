// What clients that take nothing, or leave, hold of the response budget: answers whose
// bodies charge their own memory (as an erasure-coded object's reads do), clients that
// leave while their answer waits, and answers the server ends after their head.

#include "http/test_server.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/stream/memory_budget.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zendrova_io::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::connect_unread;
using testing::eventually;
using testing::run_command;
using testing::TestServer;

// `total` bytes in chunks of `chunk`, each charged to the connection's share before it is
// made (waiting for room as the engine's reads do) and held until the chunk is dropped.
class ChargedStream final : public ByteStream {
public:
    ChargedStream(std::shared_ptr<BudgetShare> share, std::size_t chunk, uint64_t total)
        : share_(std::move(share)), chunk_(chunk), left_(total) {}
    Task<Result<Bytes, IoError>> read() override {
        if (left_ == 0) co_return Bytes();
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, chunk_));
        Result<MemoryCharge, IoError> got = co_await share_->charge(n);
        if (!got) co_return unexpected(std::move(got).error());
        left_ -= n;
        co_return charged(Bytes::copy_from(std::string(n, 'c')), std::move(*got));
    }

private:
    std::shared_ptr<BudgetShare> share_;
    std::size_t chunk_;
    uint64_t left_;
};

// What an erasure-coded object's read does, in small: `total` bytes in chunks of `chunk`,
// each charged to a reader's part of the connection's share; the first chunk is read by
// the handler before the head, and the answer begins (BudgetShare::begin) with it.
class ReaderStream final : public ByteStream {
public:
    ReaderStream(std::shared_ptr<BudgetShare> reader, std::size_t chunk, uint64_t total)
        : reader_(std::move(reader)), chunk_(chunk), left_(total) {}
    ~ReaderStream() override { reader_->end(); }
    Task<Result<Bytes, IoError>> read() override {
        if (first_) {
            Bytes out = std::move(*first_);
            first_.reset();
            co_return out;
        }
        if (left_ == 0) co_return Bytes();
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, chunk_));
        Result<MemoryCharge, IoError> got = co_await reader_->charge(n);
        if (!got) co_return unexpected(std::move(got).error());
        left_ -= n;
        co_return charged(Bytes::copy_from(std::string(n, 'r')), std::move(*got));
    }
    // Reads the first chunk ahead of the head; after it the answer has begun.
    Task<Result<void, IoError>> start() {
        Task<Result<Bytes, IoError>> next = read();
        Result<Bytes, IoError> got = co_await std::move(next);
        if (!got) co_return unexpected(std::move(got).error());
        first_ = std::move(got).value();
        reader_->begin();
        co_return Result<void, IoError>();
    }

private:
    std::shared_ptr<BudgetShare> reader_;
    std::size_t chunk_;
    uint64_t left_;
    std::optional<Bytes> first_;
};

// A body that gives `good` bytes, then fails with `error` (or, when `error` is empty,
// ends there, short of the length its answer announces).
class FailingStream final : public ByteStream {
public:
    FailingStream(std::size_t good, std::string error) : left_(good), error_(std::move(error)) {}
    Task<Result<Bytes, IoError>> read() override {
        if (left_ > 0) {
            const std::size_t n = std::min<std::size_t>(left_, 16 * 1024);
            left_ -= n;
            co_return Bytes::copy_from(std::string(n, 'f'));
        }
        if (error_.empty()) co_return Bytes();
        co_return unexpected(IoError::io_custom(OsErrorKind::Other, error_));
    }

private:
    std::size_t left_;
    std::string error_;
};

// How the last /wait handler or /stuck body ended: the moment, and whether its wait was
// cancelled.
struct Waited {
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> cancelled{false};
    std::atomic<int64_t> ended_at_ms{0};
    void reset() {
        started = ended = cancelled = false;
        ended_at_ms = 0;
    }
};
Waited g_waited;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Waits for as long as nobody cancels it, and records how that ended.
Task<void> wait_forever() {
    g_waited.started = true;
    co_await sleep(1h);
    CancelScope* scope = co_await zendrova_io::detail::CurrentScope{};
    g_waited.cancelled = scope != nullptr && scope->cancelled();
    g_waited.ended_at_ms = now_ms();
    g_waited.ended = true;
}

// A body whose first chunk comes at once and whose next read waits forever.
class StuckStream final : public ByteStream {
public:
    Task<Result<Bytes, IoError>> read() override {
        if (first_) {
            first_ = false;
            co_return Bytes::copy_from(std::string(1000, 's'));
        }
        co_await wait_forever();
        co_return unexpected(IoError::io_custom(OsErrorKind::Other, "stuck"));
    }

private:
    bool first_ = true;
};

// The reasons the server gave through on_cut, in order.
std::mutex g_cuts_mu;
std::vector<std::string> g_cuts;
std::vector<std::string> cuts() {
    std::lock_guard lock(g_cuts_mu);
    return g_cuts;
}
void note_cut(std::string_view reason) {
    std::lock_guard lock(g_cuts_mu);
    g_cuts.emplace_back(reason);
}

Handler budget_router() {
    Router r;
    r.route("/charged/{chunk}/{total}", "GET", [](Request req) -> Task<Response> {
        const std::size_t chunk = std::stoull(std::string(*req.param("chunk")));
        const uint64_t total = std::stoull(std::string(*req.param("total")));
        req.body_charges_its_memory();
        Response resp;
        resp.body = Body::stream(std::make_unique<ChargedStream>(req.budget, chunk, total), total);
        co_return resp;
    });
    // As a GET of an object: 503 SlowDown when its first chunk finds no room in time.
    r.route("/read/{chunk}/{total}", "GET", [](Request req) -> Task<Response> {
        const std::size_t chunk = std::stoull(std::string(*req.param("chunk")));
        const uint64_t total = std::stoull(std::string(*req.param("total")));
        auto body = std::make_unique<ReaderStream>(req.budget->reader(), chunk, total);
        Task<Result<void, IoError>> start = body->start();
        Result<void, IoError> started = co_await std::move(start);
        if (!started) co_return Response::text(503, "text/plain", "SlowDown");
        req.body_charges_its_memory();
        Response resp;
        resp.body = Body::stream(std::move(body), total);
        resp.on_cut = note_cut;
        co_return resp;
    });
    r.route("/wait", "GET", [](Request) -> Task<Response> {
        co_await wait_forever();
        co_return Response::text(200, "text/plain", "late");
    });
    r.route("/stuck", "GET", [](Request) -> Task<Response> {
        Response resp;
        resp.body = Body::stream(std::make_unique<StuckStream>(), 1'000'000);
        co_return resp;
    });
    // A body that fails after its head; "/fail/0" one that ends short of its length.
    r.route("/fail/{error}", "GET", [](Request req) -> Task<Response> {
        std::string error(*req.param("error"));
        if (error == "0") error.clear();
        Response resp;
        resp.body = Body::stream(std::make_unique<FailingStream>(100'000, error), 1'000'000);
        resp.on_cut = note_cut;
        co_return resp;
    });
    r.route("/sized/{n}", "GET", [](Request req) -> Task<Response> {
        const uint64_t n = std::stoull(std::string(*req.param("n")));
        Response resp;
        resp.body = Body::stream(std::make_unique<FailingStream>(n, ""), n);
        resp.on_cut = note_cut;
        co_return resp;
    });
    return std::move(r).into_handler();
}

// An HTTP/2 client connection driven by hand over a blocking socket: it announces
// `initial_window` for its streams, and reads only when asked to.
class RawH2 {
public:
    RawH2(uint16_t port, uint32_t initial_window) : port_(port) {
        fd_ = testing::connect_blocking(port, 200);
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
                static_cast<RawH2*>(user)->closed_.emplace_back(id, code);
                return 0;
            });
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        nghttp2_option_set_no_auto_window_update(opt, 1);
        nghttp2_session_client_new2(&session_, cbs, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    }
    ~RawH2() {
        nghttp2_session_del(session_);
        close();
    }
    RawH2(const RawH2&) = delete;
    RawH2& operator=(const RawH2&) = delete;

    int32_t get(const std::string& path) {
        const std::string authority = "127.0.0.1:" + std::to_string(port_);
        const auto nv = [](const std::string& n, const std::string& v) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                              v.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const std::string m = ":method", g = "GET", sc = ":scheme", h = "http", p = ":path",
                          a = ":authority";
        const nghttp2_nv head[] = {nv(m, g), nv(sc, h), nv(p, path), nv(a, authority)};
        const int32_t id = nghttp2_submit_request(session_, nullptr, head, 4, nullptr, nullptr);
        flush();
        return id;
    }
    void reset(int32_t id) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        flush();
    }
    // Takes in what the server sent, for up to `limit`.
    void pump(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end && fd_ >= 0) {
            uint8_t buf[16384];
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got == 0) break;
            if (got > 0) nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(got));
            flush();
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The streams the server closed, with their error codes.
    const std::vector<std::pair<int32_t, uint32_t>>& closed() const { return closed_; }

private:
    void flush() {
        const uint8_t* out = nullptr;
        for (ssize_t n; fd_ >= 0 && (n = nghttp2_session_mem_send(session_, &out)) > 0;) {
            if (!testing::send_all_retrying(fd_, out, static_cast<size_t>(n))) break;
        }
    }

    uint16_t port_;
    int fd_ = -1;
    nghttp2_session* session_ = nullptr;
    std::vector<std::pair<int32_t, uint32_t>> closed_;
};

class ServerBudgetTest : public ::testing::Test {
protected:
    ServerOptions options_;
};

TEST_F(ServerBudgetTest, ReadersStartWhileStalledClientsHoldTheBudget) {
    // Clients that take nothing of answers that charge their own memory: HTTP/2 streams
    // whose window stays shut, on several connections each within its share, and HTTP/1.1
    // GETs whose client reads nothing. Together they hold most of the budget, so that a
    // reading client's first chunk does not fit; its GET must still start within a couple
    // of seconds, long before their progress window ends (or the reader's wait for room).
    constexpr std::size_t kChunk = 256 * 1024;
    constexpr std::size_t kReaderChunk = 2 * 1024 * 1024;
    options_.response_budget = 8 * 1024 * 1024;
    options_.connection_budget = 2 * 1024 * 1024;
    options_.min_send_window = 30s;
    options_.budget_wait = 60s;
    TestServer server(budget_router, options_);
    const std::string held = "/charged/" + std::to_string(kChunk) + "/268435456";

    std::vector<int> h1;
    for (int i = 0; i < 3; ++i) {
        h1.push_back(connect_unread(server.port()));
        ASSERT_GE(h1.back(), 0);
        testing::send_text(h1.back(), "GET " + held + " HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    std::vector<std::unique_ptr<RawH2>> h2;
    for (int c = 0; c < 4; ++c) {
        h2.push_back(std::make_unique<RawH2>(server.port(), 0));
        for (int s = 0; s < 6; ++s) h2.back()->get(held);
    }
    // Every stalled answer holds what it read before its client stopped it.
    std::size_t holding = 0;
    EXPECT_TRUE(eventually([&] {
        holding = server_usage().response_bytes;
        return holding + kReaderChunk > options_.response_budget;
    })) << holding;
    std::this_thread::sleep_for(200ms);

    const int fd = testing::connect_blocking(server.port(), 25000);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    testing::send_text(fd, "GET /charged/" + std::to_string(kReaderChunk) + "/" +
                               std::to_string(2 * kReaderChunk) +
                               " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    char b;
    const ssize_t got = testing::retry_eintr([&] { return ::recv(fd, &b, 1, 0); });
    const auto first_byte = Clock::now() - start;
    EXPECT_EQ(got, 1);
    // The stalled answers give way after min_send_window_contended (2 s); a margin for a
    // starved machine, still half the 30 s that waiting for anything else would take.
    EXPECT_LT(first_byte, 15s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(first_byte).count()
        << " ms to the first byte; held " << holding;
    const std::string rest = testing::recv_until_close(fd);
    ::close(fd);

    for (const int f : h1) ::close(f);
    for (auto& c : h2) c->close();
    // What they held is given back once they are gone.
    EXPECT_TRUE(eventually([] { return server_usage().response_bytes == 0; }))
        << server_usage().response_bytes;
}

TEST_F(ServerBudgetTest, AClientThatLeavesReleasesItsAnswerAtOnce) {
    // A GET whose handler (or whose body's read) waits on something that never comes, as a
    // read waiting for room in the response budget does; its client leaves.
    options_.min_send_window = 60s;
    TestServer server(budget_router, options_);
    const struct {
        std::string name;
        std::string path;
        int how;  // 0: the HTTP/1.1 socket closed; 1: the HTTP/2 stream reset; 2: the HTTP/2
                  // connection closed
    } cases[] = {
        {"handler, HTTP/1.1 socket closed", "/wait", 0},
        {"handler, HTTP/2 stream reset", "/wait", 1},
        {"handler, HTTP/2 connection closed", "/wait", 2},
        {"body read, HTTP/1.1 socket closed", "/stuck", 0},
        {"body read, HTTP/2 stream reset", "/stuck", 1},
        {"body read, HTTP/2 connection closed", "/stuck", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_waited.reset();
        const std::size_t in_flight = requests_in_flight();
        int fd = -1;
        std::unique_ptr<RawH2> conn;
        int32_t id = 0;
        if (c.how == 0) {
            fd = testing::connect_blocking(server.port());
            ASSERT_GE(fd, 0);
            testing::send_text(fd, "GET " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n");
        } else {
            conn = std::make_unique<RawH2>(server.port(), 65535);
            id = conn->get(c.path);
        }
        ASSERT_TRUE(eventually([] { return g_waited.started.load(); }));
        std::this_thread::sleep_for(50ms);
        const int64_t left_at = now_ms();
        if (c.how == 0) {
            ::close(fd);
        } else if (c.how == 1) {
            conn->reset(id);
        } else {
            conn->close();
        }
        ASSERT_TRUE(eventually([] { return g_waited.ended.load(); }));
        EXPECT_TRUE(g_waited.cancelled.load());
        // Released by the client's leaving, not by a time-out (the shortest here is 30 s):
        // a margin for a starved machine.
        EXPECT_LT(g_waited.ended_at_ms - left_at, 10000);
        EXPECT_TRUE(eventually([&] { return requests_in_flight() == in_flight; }));
    }
}

TEST_F(ServerBudgetTest, BodiesCutAfterTheirHeadAreLoggedAndTold) {
    options_.min_send_window = 300ms;
    options_.min_send_bytes = 64 * 1024;
    TestServer server(budget_router, options_);
    const std::string stalled = "client took fewer than min_send_bytes within min_send_window";
    const struct {
        std::string name;
        std::string path;
        int client;  // 0: curl over HTTP/1.1; 1: curl over HTTP/2; 2: a socket that reads
                     // nothing; 3: an HTTP/2 stream whose window stays shut
        std::string reason;
    } cases[] = {
        {"source failed, HTTP/1.1", "/fail/disk-on-fire", 0, "disk-on-fire"},
        {"source failed, HTTP/2", "/fail/disk-on-fire", 1, "disk-on-fire"},
        {"short, HTTP/1.1", "/fail/0", 0, "body ended before its announced length"},
        {"short, HTTP/2", "/fail/0", 1, "body ended before its announced length"},
        {"stalled, HTTP/1.1", "/sized/268435456", 2, stalled},
        {"stalled, HTTP/2", "/sized/268435456", 3, stalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(g_cuts_mu);
            g_cuts.clear();
        }
        ::testing::internal::CaptureStdout();
        if (c.client <= 1) {
            const std::string proto = c.client == 0 ? "--http1.1" : "--http2-prior-knowledge";
            run_command("curl -sS --max-time 20 -o /dev/null " + proto + " " + server.url(c.path));
        } else if (c.client == 2) {
            const int fd = connect_unread(server.port());
            ASSERT_GE(fd, 0);
            testing::send_text(fd, "GET " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n");
            EXPECT_TRUE(eventually([] { return !cuts().empty(); }));
            ::close(fd);
        } else {
            RawH2 conn(server.port(), 0);
            conn.get(c.path);
            EXPECT_TRUE(eventually([] { return !cuts().empty(); }));
        }
        EXPECT_TRUE(eventually([] { return !cuts().empty(); }));
        const std::string log = ::testing::internal::GetCapturedStdout();
        // Told once, with the reason (a source's error keeps its own message).
        const std::vector<std::string> told = cuts();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find(c.reason), std::string::npos) << told[0];
        // Logged once, with what went wrong where.
        const std::size_t at = log.find("response body cut");
        ASSERT_NE(at, std::string::npos) << log;
        const std::size_t from = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at);
        const std::string line = log.substr(from, log.find('\n', at) - from);
        for (const std::string& part : {std::string("WARN"), std::string("zendrova_io::http:"),
                                        std::string("GET"), c.path, std::string("200"), c.reason}) {
            EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
        }
        EXPECT_EQ(log.find("response body cut", at + 1), std::string::npos) << log;
    }
}

// HTTP/2 clients that open streams with a shut window and open new ones as soon as the
// server resets them (only request heads sent) hold memory and keep asking for more; a
// client that reads must still get every answer it began whole, and each GET either
// whole or refused before its head.
TEST_F(ServerBudgetTest, ReopenedZeroWindowStreamsDoNotCutAReadersAnswer) {
    constexpr std::size_t kChunk = 256 * 1024;
    options_.response_budget = 8 * 1024 * 1024;
    options_.connection_budget = 2 * 1024 * 1024;
    options_.budget_wait = 2s;
    options_.min_send_window = 30s;
    options_.min_send_window_contended = 1s;
    TestServer server(budget_router, options_);
    {
        std::lock_guard lock(g_cuts_mu);
        g_cuts.clear();
    }
    const std::string held = "/read/" + std::to_string(kChunk) + "/268435456";
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    // Six connections of eight streams each, every reset stream opened again at once.
    std::thread churn([&] {
        std::vector<std::unique_ptr<RawH2>> conns;
        std::vector<std::size_t> seen;
        for (int c = 0; c < 6; ++c) {
            conns.push_back(std::make_unique<RawH2>(server.port(), 0));
            for (int s = 0; s < 8; ++s) conns.back()->get(held);
            seen.push_back(0);
        }
        while (!stop) {
            for (std::size_t c = 0; c < conns.size(); ++c) {
                conns[c]->pump(10ms);
                for (; seen[c] < conns[c]->closed().size(); ++seen[c]) {
                    conns[c]->get(held);
                    ++reopened;
                }
            }
        }
        for (auto& c : conns) c->close();
    });
    // Once they hold the budget, a client that reads asks for half of it, twice.
    EXPECT_TRUE(eventually(
        [&] { return server_usage().response_bytes + kChunk > options_.response_budget; }));
    constexpr std::size_t kTotal = 4 * 1024 * 1024;
    int whole = 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("probe " + std::to_string(i));
        const int fd = testing::connect_blocking(server.port(), 30000);
        ASSERT_GE(fd, 0);
        testing::send_text(fd, "GET /read/1048576/" + std::to_string(kTotal) +
                                   " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        const std::string all = testing::recv_until_close(fd);
        ::close(fd);
        const std::size_t end = all.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << all.substr(0, 200);
        if (all.starts_with("HTTP/1.1 503")) continue;  // refused before its head
        ASSERT_TRUE(all.starts_with("HTTP/1.1 200")) << all.substr(0, end);
        EXPECT_EQ(all.size() - end - 4, kTotal);
        ++whole;
    }
    EXPECT_GT(whole, 0);
    // The server ends stalled streams, within the contended window while others wait for
    // the budget and the full one at the latest (fast probes may be done before the first
    // of them is due).
    EXPECT_TRUE(eventually([&] { return reopened.load() > 0; }, 60s));
    stop = true;
    churn.join();
    // Only stalled streams were cut: never an answer whose client read.
    for (const std::string& why : cuts()) {
        EXPECT_NE(why.find("min_send_bytes"), std::string::npos) << why;
    }
    EXPECT_TRUE(eventually([] { return server_usage().response_bytes == 0; }))
        << server_usage().response_bytes;
}

}  // namespace
}  // namespace zendrova_io::http
