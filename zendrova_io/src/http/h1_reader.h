#pragma once

// The HTTP/1.1 request reader: request line, header fields and the body framing
// (Content-Length or chunked) of one request at a time. The only user of the HTTP/1
// parsing library; nothing of it shows here.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_io::http::detail {

// A request head as read.
struct H1Head {
    std::string method;
    std::string target;
    int version = 11;  // 10 or 11
    HeaderMap headers;
    bool keep_alive = true;  // what the request allows (version and Connection)
    bool chunked = false;
    std::optional<uint64_t> content_length;  // with chunked: nothing
    bool expect_continue = false;            // "Expect: 100-continue" on HTTP/1.1
};

// How far read_head got: the bytes of its input it took (the caller drops them before the
// next call, whether or not the head is complete), and whether the head is complete.
struct H1HeadProgress {
    std::size_t used = 0;
    bool complete = false;
};

// A request the server refuses: answered with `status` and the connection closed.
struct H1Error {
    int status = 400;  // 400, or 431 for a head over the limit
    std::string reason;
};

class H1RequestReader {
public:
    // `head_limit`: the most bytes the request line and header fields may take.
    explicit H1RequestReader(std::size_t head_limit);
    ~H1RequestReader();
    H1RequestReader(const H1RequestReader&) = delete;
    H1RequestReader& operator=(const H1RequestReader&) = delete;

    // Starts the next request of the connection.
    void reset();

    // Reads the head from `in`: what the connection has buffered after the bytes earlier
    // calls took. The head may arrive in any number of pieces; each call takes what it
    // could parse (the request line and whole fields), which the caller must drop before
    // calling again with the rest and more. Once complete, `head()` holds it. Refused
    // besides malformed heads: a head over the limit, counted over all its pieces (431),
    // Content-Length together with Transfer-Encoding, Content-Length values that differ, a
    // Transfer-Encoding other than "chunked", and a request target that is not in origin
    // form (authority or absolute form, "*").
    Result<H1HeadProgress, H1Error> read_head(std::string_view in);
    H1Head& head() { return head_; }

    // Decodes body bytes from `in` into `out` (copies; chunk framing removed). Returns the
    // bytes of `in` used; `done()` tells when the body has ended. Errors are malformed
    // framing.
    Result<std::size_t, H1Error> read_body(std::string_view in, std::deque<Bytes>& out);
    bool done() const;

private:
    class Parser;
    // The parser of the current request, made afresh for each one in storage the reader
    // keeps (a parser cannot be reset in place): no allocation per request.
    struct ParserSlot;
    std::size_t head_limit_;
    std::unique_ptr<ParserSlot> slot_;
    Parser* parser_ = nullptr;
    H1Head head_;
    std::size_t head_taken_ = 0;  // bytes of the current head taken by earlier calls
};

}  // namespace zendrova_io::http::detail
