// The HTTP/2 server on client frames written by hand and delivered as the test chooses.

#include "http/scripted_transport.h"
#include "support/runtime_support.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_io::http {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + payload;
}

// A HEADERS block of literal fields without indexing (names and values under 127 bytes).
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string b;
    for (const auto& [name, value] : fields) {
        b += '\0';
        b += static_cast<char>(name.size());
        b += name;
        b += static_cast<char>(value.size());
        b += value;
    }
    return b;
}

struct Seen {
    std::optional<uint64_t> content_length;
    std::string body;
    bool body_clean = false;
    bool done = false;
};

Task<Response> record(Seen* seen, Request req) {
    seen->content_length = req.content_length;
    for (;;) {
        auto r = co_await req.body->read();
        if (!r) break;
        if (r->empty()) {
            seen->body_clean = true;
            break;
        }
        seen->body.append(r->as_string_view());
    }
    seen->done = true;
    co_return Response::with_status(204);
}

// Request tasks run on their own: gives them time to end after their connection did.
Task<void> until_done(const Seen* seen) {
    for (int i = 0; i < 2000 && !seen->done; ++i) co_await sleep(std::chrono::milliseconds(1));
}

TEST(H2ServerTest, DeclaredLengthDoesNotDependOnHowTheFramesArrive) {
    Runtime rt = testing::make_runtime();
    const std::vector<std::pair<std::string, std::string>> put = {
        {":method", "PUT"}, {":scheme", "http"}, {":path", "/k"}, {":authority", "a"}};
    auto with_length = put;
    with_length.emplace_back("content-length", "5");
    const std::string settings = frame(0x4, 0, 0, "");
    const std::string headers = frame(0x1, kEndHeaders, 1, header_block(with_length));
    const std::string data = frame(0x0, kEndStream, 1, "hello");
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::optional<uint64_t> content_length;
        std::string body;
    } cases[] = {
        // The body's end arriving with the headers must not make the request bodiless.
        {"headers and body in one read",
         {std::string(kPreface) + settings + headers + data},
         5,
         "hello"},
        {"body in a later read", {std::string(kPreface) + settings + headers, data}, 5, "hello"},
        {"no content-length, body in one read",
         {std::string(kPreface) + settings + frame(0x1, kEndHeaders, 1, header_block(put)) + data},
         std::nullopt,
         "hello"},
        {"headers end the stream",
         {std::string(kPreface) + settings +
          frame(0x1, kEndHeaders | kEndStream, 1, header_block(put))},
         0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        std::string out;
        auto t = std::make_unique<testing::ScriptedTransport>(c.pieces, &out);
        SharedHandler handler =
            make_rc<Handler>([&seen](Request req) { return record(&seen, std::move(req)); });
        testing::drive(rt, serve_connection(std::move(t), handler, ServerOptions{}));
        testing::drive(rt, until_done(&seen));
        ASSERT_TRUE(seen.done);
        EXPECT_TRUE(seen.body_clean);
        EXPECT_EQ(seen.content_length, c.content_length);
        EXPECT_EQ(seen.body, c.body);
    }
}

}  // namespace
}  // namespace zendrova_io::http
