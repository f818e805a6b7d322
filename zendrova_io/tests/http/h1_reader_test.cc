// The HTTP/1.1 request reader and the server's head reading, with request heads arriving
// in pieces.

#include "http/h1_reader.h"

#include "http/scripted_transport.h"
#include "support/runtime_support.h"
#include "zendrova_io/http/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendrova_io::http {
namespace {

using detail::H1RequestReader;

// The head as one string: what a caller sees of it.
std::string describe(detail::H1Head& h) {
    // Two reads compare equal only if method, target, version and the headers in their iteration
    // order all match, so a dropped, doubled or reordered field shows up as a different string.
    std::string s = h.method + " " + h.target + " " + std::to_string(h.version) + "\n";
    for (const auto& [name, value] : h.headers) {
        s += std::string(name) + ": " + std::string(value) + "\n";
    }
    // A declared length of zero prints as "length 0", distinct from a head that declares none.
    s += h.content_length ? "length " + std::to_string(*h.content_length) : "no length";
    if (h.chunked) s += " chunked";
    if (h.expect_continue) s += " continue";
    return s;
}

// Feeds `pieces` one after the other as a connection's buffer would hold them (what the
// reader took is dropped, the rest stays before the next piece). Returns the head read,
// or "refused <status>" / "incomplete".
std::string read_in_pieces(const std::vector<std::string>& pieces, std::size_t limit,
                           std::string* rest = nullptr) {
    // One reader serves all the pieces, since what it took from earlier ones is gone from the
    // buffer and lives on in its own state.
    H1RequestReader reader(limit);
    std::string buffered;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        buffered += pieces[i];
        auto h = reader.read_head(buffered);
        if (!h) return "refused " + std::to_string(h.error().status);
        EXPECT_LE(h->used, buffered.size());
        // The taken bytes go before the next piece is appended, or the reader would be given them
        // twice. Doing it before the completeness check also leaves just the bytes after the head
        // for `rest`.
        buffered.erase(0, h->used);
        if (h->complete) {
            // The current piece is already in the buffer, so the increment skips it. With the head
            // in piece 0 and "BODY" in piece 1, the buffer is empty here and `rest` becomes
            // "BODY".
            for (++i; i < pieces.size(); ++i) buffered += pieces[i];
            if (rest != nullptr) *rest = buffered;
            return describe(reader.head());
        }
    }
    return "incomplete";
}

const std::string kLongValue(5000, 'v');

// Each entry ends with its blank line, so its size is exactly where the head ends. The folded
// field matters for splits: after "a\r\n" the reader cannot tell that the field goes on until it
// sees the next byte.
const std::vector<std::string> kHeads = {
    "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    "PUT /b/k?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Amz-Meta-M: " +
        std::string(300, 'm') + "\r\nExpect: 100-continue\r\n\r\n",
    "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nX-Folded: a\r\n b\r\n\r\n",
    "GET /long HTTP/1.0\r\nX-Long: " + std::string(200, 'v') + "\r\nConnection: keep-alive\r\n\r\n",
};

TEST(H1RequestReaderTest, EverySplitPointReadsAsTheWholeHead) {
    for (const std::string& head : kHeads) {
        SCOPED_TRACE(head.substr(0, 40));
        std::string rest;
        const std::string whole = read_in_pieces({head + "BODY"}, 64 * 1024, &rest);
        ASSERT_EQ(whole.find("refused"), std::string::npos) << whole;
        // This also catches an incomplete read, which leaves `rest` empty.
        ASSERT_EQ(rest, "BODY");
        // Both ends are included: split 0 hands the reader an empty buffer first, and the last
        // split delivers the head alone, with the body in the next piece.
        for (std::size_t split = 0; split <= head.size(); ++split) {
            SCOPED_TRACE(split);
            rest.clear();
            ASSERT_EQ(read_in_pieces({head.substr(0, split), head.substr(split) + "BODY"},
                                     64 * 1024, &rest),
                      whole);
            ASSERT_EQ(rest, "BODY");
        }
        // Three pieces, and one byte at a time.
        for (std::size_t split = 1; split + 7 < head.size(); split += 7) {
            SCOPED_TRACE(split);
            // The middle piece is seven bytes and moves along the head (1 to 8, 8 to 15), while
            // the loop's bound keeps the last piece from being empty.
            ASSERT_EQ(read_in_pieces(
                          {head.substr(0, split), head.substr(split, 7), head.substr(split + 7)},
                          64 * 1024),
                      whole);
        }
        std::vector<std::string> bytes;
        for (const char c : head) bytes.emplace_back(1, c);
        EXPECT_EQ(read_in_pieces(bytes, 64 * 1024), whole);
    }
}

TEST(H1RequestReaderTest, HeadLimitCountsEveryPiece) {
    // The taken request line and fields count towards the limit as much as what is still
    // buffered.
    const std::size_t limit = 1024;
    std::string fields;
    // Fields are 28 bytes up to X-F9 and 29 after, so the loop stops at 71 fields and 2049 bytes.
    for (int i = 0; fields.size() < 2 * limit; ++i) {
        fields += "X-F" + std::to_string(i) + ": " + std::string(20, 'f') + "\r\n";
    }
    const std::string over = "GET / HTTP/1.1\r\n" + fields + "\r\n";
    // Cutting where a field starts keeps the head well formed. The last start at or before 900 is
    // 889, which gives 16 + 889 + 2 = 907 bytes, below the limit.
    const std::string under =
        "GET / HTTP/1.1\r\n" + fields.substr(0, fields.rfind("X-F", 900)) + "\r\n";
    const struct {
        std::string name;
        std::string head;
        std::size_t piece;
        bool refused;
    } cases[] = {
        {"over, whole", over, over.size(), true},
        {"over, 100-byte pieces", over, 100, true},
        {"over, byte by byte", over, 1, true},
        {"under, byte by byte", under, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pieces;
        // The last piece may be shorter: 2067 bytes make twenty pieces of 100 and one of 67.
        for (std::size_t i = 0; i < c.head.size(); i += c.piece) {
            pieces.push_back(c.head.substr(i, c.piece));
        }
        const std::string got = read_in_pieces(pieces, limit);
        if (c.refused) {
            EXPECT_EQ(got, "refused 431");
        } else {
            EXPECT_EQ(got.find("refused"), std::string::npos) << got;
            EXPECT_NE(got, "incomplete");
        }
    }
}

Task<Response> answer_head(Request req) {
    std::string text = req.method + " " + req.target;
    // Answering with the value's length keeps the response short, yet a byte lost or doubled at a
    // split changes the number.
    if (auto v = req.headers.get("x-long")) text += " " + std::to_string(v->size());
    co_return Response::text(200, "text/plain", text);
}

TEST(H1ServerHeadTest, HeadSplitAtAnyPointIsServed) {
    Runtime rt = testing::make_runtime();
    const std::string head =
        "GET /split?q=1 HTTP/1.1\r\nHost: a\r\nX-Long: " + kLongValue + "\r\nAccept: */*\r\n\r\n";
    // Split points around the request line, inside and around the long field and near the
    // end; each piece arrives in a read of its own.
    std::vector<std::size_t> splits;
    // The value of X-Long starts at offset 42, so these splits cover all that precedes it and its
    // first bytes.
    for (std::size_t i = 1; i < 80; ++i) splits.push_back(i);
    for (std::size_t i = 80; i < head.size(); i += 97) splits.push_back(i);
    // The head is 5059 bytes, so these run from 5039, inside the value's last three bytes, to
    // 5058, between the final CR and LF. Neither piece is empty at any split.
    for (std::size_t i = head.size() - 20; i < head.size(); ++i) splits.push_back(i);
    for (const std::size_t split : splits) {
        SCOPED_TRACE(split);
        // The transport is given a pointer to this string, so it is declared first and outlives
        // the connection.
        std::string out;
        auto t = std::make_unique<testing::ScriptedTransport>(
            std::vector<std::string>{head.substr(0, split), head.substr(split)}, &out);
        SharedHandler handler = make_rc<Handler>(answer_head);
        testing::drive(rt, serve_connection(std::move(t), handler, ServerOptions{}));
        ASSERT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << out.substr(0, 200);
        EXPECT_NE(out.find("GET /split?q=1 5000"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace zendrova_io::http
