// The answers of HTTP/1.1 and HTTP/2 to the same handler answers: the same status, the
// same fields in the same order and the same body bytes, as a real client sees them.

#include "http/response_policy.h"

#include "http/test_server.h"
#include "zendrova_io/ascii.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/stream/adapters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_io::http {
namespace {

using testing::run_command;
using testing::TestServer;

struct Case {
    std::string name;
    bool head;  // asked with HEAD
    int status;
    std::vector<std::pair<std::string, std::string>> fields;  // the handler's
    enum class BodyKind { None, Full, Stream } body;
    std::string body_text;
    // What the client must see: the status, the fields but Date, and the body's size.
    std::vector<std::pair<std::string, std::string>> want_fields;
    std::size_t want_size;
};

const std::vector<Case>& cases() {
    using B = Case::BodyKind;
    static const std::vector<Case> all = {
        {"HEAD states the first content-length the handler gave",
         true,
         200,
         {{"content-length", "5"}, {"content-length", "7"}, {"etag", "\"e\""}},
         B::None,
         "",
         {{"etag", "\"e\""}, {"content-length", "5"}},
         0},
        {"HEAD without one states the body's length and sends no body",
         true,
         200,
         {{"content-type", "text/plain"}},
         B::Stream,
         "0123456789",
         {{"content-type", "text/plain"}, {"content-length", "10"}},
         0},
        {"204 with a body sends neither body nor length",
         false,
         204,
         {{"x-a", "1"}},
         B::Full,
         "abc",
         {{"x-a", "1"}},
         0},
        {"304 with a streamed body sends neither body nor length",
         false,
         304,
         {{"etag", "\"e\""}, {"content-length", "3"}},
         B::Stream,
         "abc",
         {{"etag", "\"e\""}},
         0},
        {"hop-by-hop fields and a false length are the server's own",
         false,
         200,
         {{"connection", "close"},
          {"keep-alive", "timeout=5"},
          {"proxy-connection", "keep-alive"},
          {"upgrade", "h2c"},
          {"transfer-encoding", "chunked"},
          {"content-length", "999"},
          {"x-b", "2"}},
         B::Full,
         "hello",
         {{"x-b", "2"}, {"content-length", "5"}},
         5},
        {"duplicate content-lengths of a streamed body give way to its length",
         false,
         200,
         {{"content-length", "1"}, {"content-length", "2"}},
         B::Stream,
         "hello",
         {{"content-length", "5"}},
         5},
        {"a field that could split the head is left out",
         false,
         200,
         {{"x-bad", "a\r\nx-injected: 1"}, {"x-good", "g"}},
         B::Full,
         "ok",
         {{"x-good", "g"}, {"content-length", "2"}},
         2},
        {"the handler's date stays",
         false,
         200,
         {{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}},
         B::None,
         "",
         {{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"content-length", "0"}},
         0},
    };
    return all;
}

Task<Response> answer(Request req) {
    const Case& c = cases()[std::stoul(std::string(*req.param("i")))];
    Response r = Response::with_status(c.status);
    for (const auto& [n, v] : c.fields) r.headers.append(n, v);
    switch (c.body) {
        case Case::BodyKind::None:
            break;
        case Case::BodyKind::Full:
            r.body = Body::full(c.body_text);
            break;
        case Case::BodyKind::Stream: {
            std::deque<Bytes> chunks;
            chunks.push_back(Bytes::copy_from(std::string_view(c.body_text)));
            r.body = Body::stream(std::make_unique<RopeByteStream>(std::move(chunks)),
                                  c.body_text.size());
            break;
        }
    }
    co_return r;
}

Handler answers() {
    Router r;
    r.route("/answer/{i}", "GET", answer);
    r.route("/answer/{i}", "HEAD", answer);
    return std::move(r).into_handler();
}

// The status, the fields but Date when `drop_date` (names lower-case) and the body size
// of curl's output of -D - with -w '%{size_download}'.
struct Seen {
    std::string status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string size;
    bool operator==(const Seen&) const = default;
};

Seen parse(const std::string& out, bool drop_date) {
    Seen s;
    std::size_t at = 0;
    bool first = true;
    for (;;) {
        const std::size_t eol = out.find("\r\n", at);
        if (eol == std::string::npos) break;
        const std::string line = out.substr(at, eol - at);
        at = eol + 2;
        if (line.empty()) break;
        if (first) {
            // "HTTP/1.1 204 No Content" or "HTTP/2 204": the code.
            const std::size_t sp = line.find(' ');
            s.status = line.substr(sp + 1, 3);
            first = false;
            continue;
        }
        const std::size_t colon = line.find(':');
        std::string name = ascii_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (drop_date && name == "date") continue;
        s.fields.emplace_back(std::move(name), std::move(value));
    }
    s.size = out.substr(at);
    return s;
}

TEST(ResponsePolicyTest, BothProtocolsAnswerAlike) {
    if (run_command("command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
    TestServer server(answers);
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE(c.name);
        const bool has_own_date = c.name.find("date") != std::string::npos;
        Seen want{std::to_string(c.status), c.want_fields, std::to_string(c.want_size)};
        for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
            SCOPED_TRACE(proto);
            const std::string cmd = "curl -sS -D - -o /dev/null -w '%{size_download}' " +
                                    std::string(c.head ? "-I " : "") + proto + " " +
                                    server.url("/answer/" + std::to_string(i));
            const std::string out = run_command(cmd).out;
            const Seen seen = parse(out, !has_own_date);
            EXPECT_EQ(seen.status, want.status) << out;
            EXPECT_EQ(seen.fields, want.fields) << out;
            EXPECT_EQ(seen.size, want.size) << out;
            // Every answer carries a date, the server's when the handler gave none.
            EXPECT_NE(out.find(has_own_date ? "Sun, 06 Nov 1994" : "GMT"), std::string::npos);
        }
    }
}

// The progress rule against a client whose bytes are counted in lumps, as a socket's TCP
// acknowledges a slow reader's: a segment or more at a time (on loopback just under
// 64 KiB), seconds apart. A reader taking a steady pace above the floor is never cut,
// however its lumps fall; one that takes nothing is cut after one window, one that stops
// after at most two, and one below the floor in time.
TEST(ResponsePolicyTest, ProgressCountedInLumpsIsJudgedByThePace) {
    using namespace std::chrono_literals;
    ServerOptions o;
    o.min_send_bytes = 64 * 1024;
    o.min_send_window = 5s;
    o.min_send_window_contended = 2s;
    const double floor = 64.0 * 1024 / 5;  // bytes a second
    const struct {
        const char* name;
        uint64_t lump;  // the count's step; the first lump comes at once
        double rate;    // what the client reads, bytes a second
        Duration stop;  // when it stops reading
        std::optional<std::pair<Duration, Duration>> cut;  // not before, and by
    } cases[] = {
        {"1.5 times the floor, lumps just under min_send_bytes", 65483, 1.5 * floor, 60s, {}},
        {"1.5 times the floor, lumps of twice min_send_bytes", 2 * 65536, 1.5 * floor, 60s, {}},
        {"1.05 times the floor, small lumps", 1448, 1.05 * floor, 60s, {}},
        {"nothing", 65483, 0, 0s, {{4500ms, 5500ms}}},
        {"stops after 20 s", 1448, 1.5 * floor, 20s, {{29s, 31s}}},
        {"half the floor", 1448, 0.5 * floor, 60s, {{9s, 11s}}},
        {"a lump just under min_send_bytes once in two windows",
         65483,
         65483.0 / 10,
         60s,
         {{10s, 30s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        detail::SendProgress rule(o);
        const MonoTime start{};
        rule.waiting(start, 0);
        std::optional<Duration> cut;
        // Checked as often as a waiting write is, over a minute.
        for (MonoTime now = start + rule.check_period(); now < start + 60s && !cut;
             now += rule.check_period()) {
            const double secs =
                std::chrono::duration<double>(std::min(now - start, c.stop)).count();
            const auto read = c.rate > 0 ? static_cast<uint64_t>(c.rate * secs) + c.lump : 0;
            if (rule.stalled(now, read / c.lump * c.lump, false)) cut = now - start;
        }
        ASSERT_EQ(cut.has_value(), c.cut.has_value());
        if (cut) {
            EXPECT_GE(*cut, c.cut->first);
            EXPECT_LE(*cut, c.cut->second);
        }
    }
}
}  // namespace
}  // namespace zendrova_io::http
