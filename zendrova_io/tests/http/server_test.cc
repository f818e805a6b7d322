// The server against real clients (curl, nghttp, raw sockets) on 127.0.0.1.

#include "zendrova_io/http/server.h"

#include "http/test_certs.h"
#include "http/test_server.h"
#include "support/files.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

namespace zendrova_io::http {
namespace {

using namespace std::chrono_literals;
using testing::CommandResult;
using testing::run_command;
using testing::TestServer;

// A stream of `total` bytes of 'x' in chunks of `chunk`, counting what it produced; with
// `fail_after`, it fails once that many bytes went out.
class CountingStream final : public ByteStream {
public:
    CountingStream(uint64_t total, std::size_t chunk, std::atomic<uint64_t>* produced,
                   std::optional<uint64_t> fail_after = std::nullopt)
        : left_(total), chunk_(chunk), produced_(produced), fail_after_(fail_after) {}
    Task<Result<Bytes, IoError>> read() override {
        if (fail_after_ && sent_ >= *fail_after_) {
            co_return unexpected(IoError::io_custom(OsErrorKind::Other, "disk went away"));
        }
        if (left_ == 0) co_return Bytes();
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, chunk_));
        left_ -= n;
        sent_ += n;
        if (produced_ != nullptr) produced_->fetch_add(n);
        co_return Bytes::copy_from(std::string(n, 'x'));
    }

private:
    uint64_t left_;
    std::size_t chunk_;
    std::atomic<uint64_t>* produced_;
    std::optional<uint64_t> fail_after_;
    uint64_t sent_ = 0;
};

Task<Response> ready(Response r) { co_return r; }

// Set by a test to let TrickleStream give its second chunk.
std::atomic<bool> g_trickle_release{false};

// Two chunks of 1000 bytes, the second once g_trickle_release is set (or a minute passed,
// so that a test that fails first does not hold the server).
class TrickleStream final : public ByteStream {
public:
    Task<Result<Bytes, IoError>> read() override {
        if (given_ == 2) co_return Bytes();
        if (given_++ == 1) {
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (!g_trickle_release && std::chrono::steady_clock::now() < until) {
                co_await sleep(5ms);
            }
        }
        co_return Bytes::copy_from(std::string(1000, given_ == 1 ? 'a' : 'b'));
    }

private:
    int given_ = 0;
};

// Reads the whole body and answers its size.
Task<Response> count_body(Request req) {
    uint64_t n = 0;
    for (;;) {
        auto r = co_await req.body->read();
        if (!r) co_return Response::text(500, "text/plain", r.error().message());
        if (r->empty()) break;
        n += r->size();
    }
    co_return Response::text(200, "text/plain", std::to_string(n));
}

uint64_t number_param(const Request& req) { return std::stoull(std::string(*req.param("n"))); }

std::atomic<uint64_t> g_produced{0};

Handler test_router() {
    Router r;
    r.route("/hello", "GET",
            [](Request) { return ready(Response::text(200, "text/plain", "hello")); });
    r.route("/count", "POST", count_body);
    r.route("/count", "PUT", count_body);
    r.route("/stall", "PUT", [](Request req) -> Task<Response> {
        // Holds the request without reading its body for a while, then reads one chunk.
        co_await sleep(2s);
        auto first = co_await req.body->read();
        co_return Response::text(200, "text/plain", first ? "read" : "failed");
    });
    r.route("/inject", "GET", [](Request) {
        // Header values that would split the response are left out.
        Response resp = Response::text(200, "text/plain", "safe");
        resp.headers.append("x-split", "a\r\nx-injected: 1");
        resp.headers.append("x-nul", std::string("a\0b", 3));
        resp.headers.append("bad name", "v");
        resp.headers.append("x-fine", "ok");
        return ready(std::move(resp));
    });
    r.route("/echo", "PUT", [](Request req) {
        Response resp;
        resp.body = Body::stream(std::move(req.body), req.content_length);
        return ready(std::move(resp));
    });
    r.route("/chunked/{n}", "GET", [](Request req) {
        Response resp;
        resp.body = Body::stream(
            std::make_unique<CountingStream>(number_param(req), 10000, nullptr), std::nullopt);
        return ready(std::move(resp));
    });
    r.route("/sized/{n}", "GET", [](Request req) {
        const uint64_t n = number_param(req);
        Response resp;
        resp.body = Body::stream(std::make_unique<CountingStream>(n, 65536, &g_produced), n);
        return ready(std::move(resp));
    });
    r.route("/abort/{n}", "GET", [](Request req) {
        // Promises twice what it sends, then fails: the client must see a broken transfer.
        const uint64_t n = number_param(req);
        Response resp;
        resp.body = Body::stream(std::make_unique<CountingStream>(2 * n, 4096, nullptr, n),
                                 req.query() ? std::optional<uint64_t>(2 * n) : std::nullopt);
        return ready(std::move(resp));
    });
    r.route("/overrun/{n}", "GET", [](Request req) {
        // Gives the announced n bytes in one chunk, then n more, or (with a query) fails.
        const uint64_t n = number_param(req);
        Response resp;
        resp.body = Body::stream(
            std::make_unique<CountingStream>(
                2 * n, n, nullptr, req.query() ? std::optional<uint64_t>(n) : std::nullopt),
            n);
        return ready(std::move(resp));
    });
    r.route("/trickle", "GET", [](Request req) {
        Response resp;
        resp.body = Body::stream(std::make_unique<TrickleStream>(),
                                 req.query() ? std::optional<uint64_t>(2000) : std::nullopt);
        return ready(std::move(resp));
    });
    r.route("/param/{name}/{*rest}", "GET", [](Request req) {
        return ready(Response::text(200, "text/plain",
                                    std::string(*req.param("name")) + "|" +
                                        std::string(*req.param("rest")) + "|" +
                                        std::string(req.headers.get("host").value_or(""))));
    });
    return std::move(r).into_handler();
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (run_command("command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
    }
};

TEST_F(ServerTest, CurlHttp11AndH2cPriorKnowledge) {
    TestServer server(test_router);
    const struct {
        std::string args;
        std::string path;
        std::string body;
    } cases[] = {
        {"--http1.1", "/hello", "hello"},
        {"--http2-prior-knowledge", "/hello", "hello"},
        {"--http1.1", "/param/a%20b/c/d%2Fe",
         "a b|c/d/e|127.0.0.1:" + std::to_string(server.port())},
        {"--http2-prior-knowledge", "/param/a%20b/c/d%2Fe",
         "a b|c/d/e|127.0.0.1:" + std::to_string(server.port())},
        {"--http1.1", "/chunked/123457", std::string(123457, 'x')},
        {"--http2-prior-knowledge", "/chunked/123457", std::string(123457, 'x')},
        {"--http1.1", "/sized/70000", std::string(70000, 'x')},
        {"--http2-prior-knowledge", "/sized/70000", std::string(70000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + " " + c.path);
        CommandResult r =
            run_command("curl -sS --fail " + c.args + " '" + server.url(c.path) + "'");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.body);
    }
}

TEST_F(ServerTest, HeadsLargerThanOneReadAreServed) {
    TestServer server(test_router);
    const std::string big = " -H 'X-Big: " + std::string(5000, 'b') + "' ";
    for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(proto);
        CommandResult r = run_command("curl -sS --fail " + proto + big + server.url("/hello"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "hello");
    }
}

TEST(HttpDate, ImfFixdateWithinTheFormsRange) {
    const struct {
        int64_t secs;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1, "Thu, 01 Jan 1970 00:00:01 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 is no leap year
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800, "Thu, 01 Jan 1970 00:00:00 GMT"},  // past what four digits of year hold
        {-1, "Thu, 01 Jan 1970 00:00:00 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(http_date(c.secs), c.text);
    }
}

TEST_F(ServerTest, EveryAnswerCarriesTheDate) {
    TestServer server(test_router);
    const auto date_of = [](const std::string& answer) -> std::optional<std::time_t> {
        const std::regex field("\r\ndate: ([^\r]*)\r\n", std::regex::icase);
        std::smatch m;
        if (!std::regex_search(answer, m, field)) return std::nullopt;
        std::tm tm{};
        const std::string text = m[1].str();
        const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        if (end == nullptr || *end != '\0' || text.size() != 29) return std::nullopt;
        return ::timegm(&tm);
    };
    const struct {
        std::string name;
        std::string request;
    } cases[] = {
        {"h1 answer", "curl -sS -i --http1.1 " + server.url("/hello")},
        {"h2 answer", "curl -sS -i --http2-prior-knowledge " + server.url("/hello")},
        {"h1 streamed", "curl -sS -i --http1.1 " + server.url("/chunked/10")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::time_t before = std::time(nullptr);
        const CommandResult r = run_command(c.request);
        const std::optional<std::time_t> date = date_of(r.out);
        ASSERT_TRUE(date) << r.out;
        EXPECT_GE(*date, before);
        EXPECT_LE(*date, std::time(nullptr));
    }
    // A request the server refuses before any handler runs.
    const std::time_t before = std::time(nullptr);
    int fd = testing::connect_blocking(server.port());
    ASSERT_GE(fd, 0);
    testing::send_text(fd, "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string refusal = testing::recv_until_close(fd);
    ::close(fd);
    EXPECT_EQ(refusal.substr(0, 12), "HTTP/1.1 400");
    const std::optional<std::time_t> date = date_of(refusal);
    ASSERT_TRUE(date) << refusal;
    EXPECT_GE(*date, before);
}

TEST_F(ServerTest, HeaderValuesNeverSplitTheResponse) {
    TestServer server(test_router);
    for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(proto);
        CommandResult r = run_command("curl -sS -i " + proto + " " + server.url("/inject"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("x-injected"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("x-split"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("x-nul"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("x-fine: ok"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 4), "safe");
    }
}

TEST_F(ServerTest, HeadAnswersTheLengthWithoutABody) {
    TestServer server(test_router);
    for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(proto);
        CommandResult r = run_command("curl -sS -I " + proto + " " + server.url("/sized/5000"));
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("content-length: 5000"), std::string::npos) << r.out;
        r = run_command("curl -sS -I " + proto + " " + server.url("/hello"));
        EXPECT_NE(r.out.find("content-length: 5"), std::string::npos) << r.out;
    }
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequests) {
    TestServer server(test_router);
    // curl reuses the connection for the second URL.
    const std::string two = server.url("/hello") + " " + server.url("/hello");
    EXPECT_EQ(run_command("curl -sS --http1.1 " + two).out, "hellohello");
    CommandResult r = run_command("curl -sS -v --http1.1 " + two, true);
    EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;

    // Three requests in one write, one with a body: answered in order on one connection.
    int fd = testing::connect_blocking(server.port());
    ASSERT_GE(fd, 0);
    testing::send_text(fd,
                       "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"
                       "PUT /count HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                       "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string got = testing::recv_until_close(fd);
    ::close(fd);
    const auto first = got.find("hello");
    const auto second = got.find("\r\n\r\n3", first);
    const auto third = got.find("hello", second);
    EXPECT_NE(first, std::string::npos) << got;
    EXPECT_NE(second, std::string::npos) << got;
    EXPECT_NE(third, std::string::npos) << got;

    // HTTP/1.0 keeps the connection only when asked to, and is told so.
    fd = testing::connect_blocking(server.port());
    testing::send_text(fd,
                       "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                       "GET /hello HTTP/1.0\r\n\r\n");
    const std::string old = testing::recv_until_close(fd);
    ::close(fd);
    EXPECT_NE(old.find("connection: keep-alive"), std::string::npos) << old;
    EXPECT_NE(old.find("hello", old.find("hello") + 5), std::string::npos) << old;
}

TEST_F(ServerTest, AcceptFailuresAreRetriedEvery10ms) {
    log::configure(*log::Filter::parse("warn"), false);
    TestServer server(test_router);
    const auto warnings_in = [](const std::string& log) {
        std::size_t n = 0;
        for (auto p = log.find("tcp accept failed, sleeping for 10ms"); p != std::string::npos;
             p = log.find("tcp accept failed, sleeping for 10ms", p + 1)) {
            ++n;
        }
        return n;
    };
    // A listening socket that is shut down refuses every accept (EINVAL); the loop warns
    // and tries again every 10 ms for as long as that lasts.
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::shutdown(server.listen_fd(), SHUT_RDWR), 0);
    // The capture is a file that standard output points to meanwhile: read as it grows.
    EXPECT_TRUE(
        testing::eventually([&] { return warnings_in(testing::slurp("/proc/self/fd/1")) >= 3; }));
    const std::string log = ::testing::internal::GetCapturedStdout();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::size_t warnings = warnings_in(log);
    // Tried again and again, but never more often than every 10 ms (a sleep is never
    // shorter than asked, however busy the machine), with a little slack.
    EXPECT_GE(warnings, 3u) << log;
    EXPECT_LE(warnings, static_cast<std::size_t>(elapsed / 10ms) + 5)
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms: " << log;
}

TEST_F(ServerTest, UploadsChunkedWithContinueAndOverH2) {
    TestServer server(test_router);
    testing::TempDir dir("zv-http-upload");
    const std::string file = dir.path() + "/body";
    {
        std::ofstream f(file, std::ios::binary);
        f << std::string(9 * 1024 * 1024 + 3, 'u');  // beyond the HTTP/2 stream window
    }
    const std::string expect = std::to_string(9 * 1024 * 1024 + 3);
    const struct {
        std::string args;
        std::string path;
    } cases[] = {
        {"--http1.1 -H 'Transfer-Encoding: chunked'", "/count"},
        {"--http1.1 -H 'Expect: 100-continue'", "/count"},
        {"--http1.1", "/count"},
        {"--http2-prior-knowledge", "/count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CommandResult r = run_command(
            "curl -sS -v --fail " + c.args + " --data-binary @" + file + " " + server.url(c.path),
            true);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("\n" + expect), std::string::npos) << r.out.substr(0, 2000);
        if (c.args.find("100-continue") != std::string::npos) {
            EXPECT_NE(r.out.find("HTTP/1.1 100 Continue"), std::string::npos);
        }
    }
    // The body comes back through a streamed response of the same length.
    for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(proto);
        CommandResult r = run_command("curl -sS --fail " + proto + " -T " + file + " " +
                                      server.url("/echo") + " | wc -c");
        EXPECT_EQ(r.out, expect + "\n");
    }
}

// "Expect: 100-continue" is answered with the interim 100 once the handler reads the body,
// whatever its length (an empty one included); a handler that answers from the head alone
// sends its answer instead. Either way the next request on the connection is answered.
TEST_F(ServerTest, ContinueIsSentForEveryBodyTheHandlerReads) {
    TestServer server(test_router);
    const struct {
        std::string head;  // with Expect, before the blank line
        std::string body;
        bool interim;
        std::string answer;  // the final status line's start and the body it ends with
        std::string ends;
    } cases[] = {
        {"PUT /count HTTP/1.1\r\nHost: a\r\nContent-Length: 0", "", true, "HTTP/1.1 200", "\n0"},
        {"PUT /count HTTP/1.1\r\nHost: a\r\nContent-Length: 5", "abcde", true, "HTTP/1.1 200",
         "\n5"},
        {"POST /count HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked", "0\r\n\r\n", true,
         "HTTP/1.1 200", "\n0"},
        {"PUT /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 0", "", false, "HTTP/1.1 405", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        int fd = testing::connect_blocking(server.port());
        ASSERT_GE(fd, 0);
        testing::send_text(fd, c.head + "\r\nExpect: 100-continue\r\n\r\n");
        // The client waits for the 100 (or the answer) before it sends the body.
        char buf[256];
        const ssize_t n = testing::retry_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
        ASSERT_GT(n, 0);
        const std::string first(buf, static_cast<std::size_t>(n));
        if (c.interim) {
            EXPECT_TRUE(first.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << first;
            testing::send_text(fd, c.body);
        } else {
            EXPECT_TRUE(first.starts_with(c.answer)) << first;
        }
        testing::send_text(fd, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        const std::string got = first + testing::recv_until_close(fd);
        ::close(fd);
        const std::size_t final_at = got.find(c.answer);
        ASSERT_NE(final_at, std::string::npos) << got;
        EXPECT_EQ(got.find("100 Continue", final_at), std::string::npos) << got;
        const std::size_t next_at = got.find("HTTP/1.1 200", final_at + 1);
        ASSERT_NE(next_at, std::string::npos) << got;
        EXPECT_TRUE(got.substr(0, next_at).ends_with(c.ends)) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
    }
}

TEST_F(ServerTest, BodyFailingMidwayIsAnErrorForTheClient) {
    TestServer server(test_router);
    const struct {
        std::string args;
        std::string path;
    } cases[] = {
        {"--http1.1", "/abort/100000"},        // chunked: no final chunk
        {"--http1.1", "/abort/100000?sized"},  // content-length: short
        {"--http2-prior-knowledge", "/abort/100000"},
        {"--http2-prior-knowledge", "/abort/100000?sized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + " " + c.path);
        CommandResult r = run_command("curl -sS " + c.args + " '" + server.url(c.path) + "'");
        EXPECT_NE(r.status, 0);
        EXPECT_LT(r.out.size(), 200000u);
    }
    // The server goes on serving.
    EXPECT_EQ(run_command("curl -sS " + server.url("/hello")).out, "hello");
}

TEST_F(ServerTest, ShortBodyGivenWholeStillEndsCleanlyOrClosesTheConnection) {
    // A short body that comes in one chunk goes out at once; what its source says after
    // that still decides whether the connection may serve the next request.
    TestServer server(test_router);
    const struct {
        std::string path;
        bool kept;
    } cases[] = {
        {"/sized/1000", true},
        {"/overrun/1000", false},       // more bytes than announced
        {"/overrun/1000?fail", false},  // the source fails at its end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int fd = testing::connect_blocking(server.port());
        ASSERT_GE(fd, 0);
        testing::send_text(fd, "GET " + c.path +
                                   " HTTP/1.1\r\nHost: a\r\n\r\n"
                                   "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        const std::string got = testing::recv_until_close(fd);
        ::close(fd);
        EXPECT_NE(got.find("content-length: 1000\r\n"), std::string::npos) << got;
        EXPECT_NE(got.find(std::string(1000, 'x')), std::string::npos);
        EXPECT_EQ(got.find("hello") != std::string::npos, c.kept) << got;
    }
}

TEST_F(ServerTest, BodyChunksGoOutAsTheSourceGivesThem) {
    // The body is read ahead of the socket, but nothing the source gave waits for more.
    TestServer server(test_router);
    for (const std::string path : {"/trickle", "/trickle?sized"}) {
        SCOPED_TRACE(path);
        g_trickle_release = false;
        int fd = testing::connect_blocking(server.port(), 30000);
        ASSERT_GE(fd, 0);
        testing::send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        // The first chunk arrives while the source holds its second back.
        const std::string first(1000, 'a');
        std::string early;
        char buf[4096];
        while (early.find(first) == std::string::npos) {
            const ssize_t n = testing::retry_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
            if (n <= 0) break;
            early.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_NE(early.find(first), std::string::npos) << early;
        EXPECT_EQ(early.find('b', early.find("\r\n\r\n")), std::string::npos) << early;
        g_trickle_release = true;
        const std::string rest = testing::recv_until_close(fd);
        ::close(fd);
        EXPECT_NE(rest.find(std::string(1000, 'b')), std::string::npos);
    }
}

TEST_F(ServerTest, SlowReaderThrottlesTheServer) {
    TestServer server(test_router);
    const uint64_t total = 256ull * 1024 * 1024;
    g_produced = 0;
    int fd = testing::connect_blocking(server.port());
    ASSERT_GE(fd, 0);
    int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    testing::send_text(fd, "GET /sized/" + std::to_string(total) +
                               " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(1500ms);
    // Only what fits in the socket buffers has been produced, not the whole body.
    EXPECT_LT(g_produced.load(), 32ull * 1024 * 1024);
    uint64_t got = 0;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = testing::retry_eintr([&] { return ::recv(fd, buf, sizeof(buf), 0); });
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    ::close(fd);
    EXPECT_GT(got, total);
    EXPECT_EQ(g_produced.load(), total);
}

TEST_F(ServerTest, SlowClientsHoldBackTheServerOnBothProtocols) {
    TestServer server(test_router);
    testing::TempDir dir("zv-http-stall");
    const std::string file = dir.path() + "/big";
    { std::ofstream f(file); }
    ASSERT_EQ(::truncate(file.c_str(), 256ll * 1024 * 1024), 0);
    for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(proto);
        // A response read at 1 MB/s: the server produces little more than what the
        // socket buffers and the stream window hold.
        g_produced = 0;
        run_command("curl -sS -o /dev/null --max-time 2 --limit-rate 1M " + proto + " " +
                    server.url("/sized/268435456"));
        EXPECT_LT(g_produced.load(), 40ull * 1024 * 1024);
        // A request body the handler does not read: the client cannot push much more than
        // the socket buffers and the stream window take.
        CommandResult r = run_command("curl -sS -o /dev/null --max-time 1.5 -w '%{size_upload}' " +
                                      proto + " -T " + file + " " + server.url("/stall"));
        EXPECT_LT(std::stoull(r.out.empty() ? "0" : r.out), 40ull * 1024 * 1024) << r.out;
    }
}

TEST_F(ServerTest, SmugglingAndLimitMends) {
    ServerOptions options;
    options.max_head_bytes = 8 * 1024;
    TestServer server(test_router, options);
    const struct {
        std::string name;
        std::string request;
        std::string status;
    } cases[] = {
        {"length and chunked",
         "POST /count HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         "400"},
        {"chunked and length",
         "POST /count HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "3\r\n\r\n0\r\n\r\n",
         "400"},
        {"conflicting lengths",
         "POST /count HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "400"},
        {"other coding", "POST /count HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         "400"},
        {"absolute form", "GET http://a/hello HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
        {"authority form", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
        {"garbage", "HELLO\r\n\r\n", "400"},
        {"head over the limit",
         "GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(10000, 'b') + "\r\n\r\n", "431"},
        {"line over the limit", "GET /" + std::string(10000, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n",
         "431"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = testing::connect_blocking(server.port());
        ASSERT_GE(fd, 0);
        testing::send_text(fd, c.request);
        const std::string got = testing::recv_until_close(fd);
        ::close(fd);
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << got;
        EXPECT_NE(got.find("connection: close"), std::string::npos);
    }
    // A refused request whose body the client sends at once still gets its answer, not a
    // reset, although the server reads none of the body.
    for (const std::string& head :
         {std::string("POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n\r\n"),
          std::string("POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n")}) {
        SCOPED_TRACE(head);
        int fd = testing::connect_blocking(server.port());
        testing::send_text(fd, head + std::string(2097152, 'b'));
        const std::string got = testing::recv_until_close(fd);
        ::close(fd);
        EXPECT_EQ(got.substr(0, 9), "HTTP/1.1 ") << got.substr(0, 100);
        EXPECT_NE(got.find("connection: close"), std::string::npos);
    }
    // A chunk-size line that never ends is refused, not buffered without bound.
    {
        int fd = testing::connect_blocking(server.port());
        testing::send_text(fd,
                           "POST /count HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5;" +
                               std::string(4 * 1024 * 1024, 'e'));
        const std::string got = testing::recv_until_close(fd);
        ::close(fd);
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 500") << got.substr(0, 200);
    }
    // Identical repeated lengths are one length.
    int fd = testing::connect_blocking(server.port());
    testing::send_text(fd,
                       "POST /count HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: "
                       "3\r\nConnection: close\r\n\r\nabc");
    EXPECT_NE(testing::recv_until_close(fd).find("\r\n\r\n3"), std::string::npos);
    ::close(fd);
}

TEST_F(ServerTest, SilentClientsAreDroppedAfterTheirTimeOuts) {
    ServerOptions options;
    options.header_timeout = 300ms;
    options.idle_timeout = 300ms;
    TestServer server(test_router, options);
    const struct {
        std::string name;
        std::string send;
    } cases[] = {
        {"nothing sent", ""},
        {"half a head", "GET /hello HTTP/1.1\r\nHost:"},
        {"idle after a request", "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"},
        // The HTTP/2 preface and an empty SETTINGS frame, then nothing.
        {"idle HTTP/2 connection",
         std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A receive time-out beyond the bound below: a connection the server kept open
        // shows as too late, not as closed.
        int fd = testing::connect_blocking(server.port(), 20000);
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        testing::send_text(fd, c.send);
        testing::recv_until_close(fd);
        // Dropped at its time-out (300 ms), with a margin for a starved machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        ::close(fd);
    }
}

class TlsServerTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(certs_.ok());
    }
    testing::TestCerts certs_;
};

TEST_F(TlsServerTest, CurlOverTlsWithAlpn) {
    ServerOptions options;
    TestServer server(test_router, options, certs_.acceptor({"h2", "http/1.1"}));
    const std::string ca = " --cacert " + certs_.path("ca.pem") + " ";
    const struct {
        std::string args;
        std::string version;
    } cases[] = {{"--http2", "HTTP/2 200"}, {"--http1.1", "HTTP/1.1 200"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CommandResult r = run_command("curl -sS -i " + c.args + ca + server.url("/hello", true));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, c.version.size()), c.version) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 5), "hello");
        r = run_command("curl -sS --fail " + c.args + ca + server.url("/sized/3000000", true) +
                        " | wc -c");
        EXPECT_EQ(r.out, "3000000\n");
    }
}

TEST_F(TlsServerTest, SilentClientDoesNotHoldUpOthers) {
    ServerOptions options;
    options.handshake_timeout = 500ms;
    TestServer server(test_router, options, certs_.acceptor({"h2", "http/1.1"}));
    int silent = testing::connect_blocking(server.port(), 20000);
    ASSERT_GE(silent, 0);
    const std::string ca = " --cacert " + certs_.path("ca.pem") + " ";
    // Served while the silent connection waits in its handshake.
    EXPECT_EQ(run_command("curl -sS --max-time 20" + ca + server.url("/hello", true)).out, "hello");
    // A plain-HTTP client fails its handshake; the next client is served.
    EXPECT_NE(run_command("curl -sS --max-time 5 " + server.url("/hello")).out, "hello");
    EXPECT_EQ(run_command("curl -sS --max-time 20" + ca + server.url("/hello", true)).out, "hello");
    // The silent one is dropped at its handshake time-out (500 ms), with a margin for a
    // starved machine (the receive time-out is longer still).
    const auto start = std::chrono::steady_clock::now();
    testing::recv_until_close(silent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ::close(silent);
}

TEST_F(ServerTest, NghttpClientAndAbortedStream) {
    if (run_command("command -v nghttp").status != 0) GTEST_SKIP() << "nghttp is not installed";
    TestServer server(test_router);
    CommandResult r = run_command("nghttp -n -s " + server.url("/sized/1000000") + " " +
                                  server.url("/hello") + " " + server.url("/chunked/5000"));
    EXPECT_EQ(r.status, 0) << r.out;
    r = run_command("nghttp -v " + server.url("/abort/100000"), true);
    EXPECT_NE(r.out.find("RST_STREAM"), std::string::npos) << r.out.substr(0, 3000);
    // Header fields beyond the limit reset the stream; the connection serves on.
    ServerOptions small;
    small.max_head_bytes = 8 * 1024;
    TestServer strict(test_router, small);
    r = run_command("nghttp -v -H 'x-big: " + std::string(20000, 'b') + "' " + strict.url("/hello"),
                    true);
    EXPECT_NE(r.out.find("RST_STREAM"), std::string::npos) << r.out.substr(0, 3000);
    EXPECT_EQ(run_command("nghttp " + strict.url("/hello")).out, "hello");
}

}  // namespace
}  // namespace zendrova_io::http
