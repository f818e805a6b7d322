#pragma once

// The request and response values that every HTTP server connection (HTTP/1.1 or
// HTTP/2), the router, the middleware layers and the handlers share. A request is
// handled start to end on the runtime thread whose connection received it.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/ascii.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrova_io/stream/memory_budget.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace zendrova_io::http {

// `secs` since the Unix epoch as an HTTP date in IMF-fixdate form ("Sun, 06 Nov 1994
// 08:49:37 GMT"). A time before the epoch or after 9999-12-31 23:59:59, which the form
// cannot carry, is written as the epoch.
std::string http_date(int64_t secs);

// http_date's text held in place, for callers that copy it on (no allocation of its own).
struct HttpDateText {
    std::array<char, 29> text;
    std::string_view view() const { return {text.data(), text.size()}; }
};
HttpDateText http_date_text(int64_t secs);

// Header fields in arrival order. Names are stored lower-case (HTTP/2 sends them so and
// HTTP/1.1 names compare without case); values are kept byte for byte as received.
class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;

    // Adds a field after the others; `name` is lower-cased.
    void append(std::string_view name, std::string_view value) {
        entries_.emplace_back(ascii_lower(name), std::string(value));
    }
    // Replaces every field of `name` with one field holding `value`.
    void set(std::string_view name, std::string_view value) {
        remove(name);
        append(name, value);
    }
    // Removes every field of `name`.
    void remove(std::string_view name) {
        std::erase_if(entries_, [&](const Entry& e) { return is_named(e, name); });
    }
    // The first value of `name`, or nothing. The view lives until the map is modified.
    std::optional<std::string_view> get(std::string_view name) const {
        for (const Entry& e : entries_) {
            if (is_named(e, name)) return std::string_view(e.second);
        }
        return std::nullopt;
    }
    // Every value of `name`, in arrival order.
    std::vector<std::string_view> get_all(std::string_view name) const {
        std::vector<std::string_view> out;
        for (const Entry& e : entries_) {
            if (is_named(e, name)) out.emplace_back(e.second);
        }
        return out;
    }
    // The value of a field that can mean only one thing (a digest, say): its one line, or
    // the first of several lines that all say the same once the blanks around each are
    // dropped; nothing when absent. `conflicting` when its lines differ, for the caller
    // to refuse rather than pick one: a check of the first line alone would pass a
    // request whose other lines declare something else.
    struct SingleValue {
        std::optional<std::string_view> value;
        bool conflicting = false;
    };
    SingleValue single(std::string_view name) const {
        SingleValue out;
        for (const Entry& e : entries_) {
            if (!is_named(e, name)) continue;
            if (!out.value) {
                out.value = std::string_view(e.second);
            } else if (trim_blank(*out.value) != trim_blank(e.second)) {
                return SingleValue{std::nullopt, true};
            }
        }
        return out;
    }
    bool contains(std::string_view name) const { return get(name).has_value(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Room for `n` fields in all, so that a map filled field by field grows once.
    void reserve(std::size_t n) { entries_.reserve(n); }

private:
    // Whether `e` is a field of `name` (any case): stored names are lower-case already, so
    // a lookup needs no lower-cased copy of the name it is given.
    static bool is_named(const Entry& e, std::string_view name) {
        return ascii_iequals(e.first, name);
    }

    std::vector<Entry> entries_;
};

enum class Version { Http11, Http2 };

// One request as the server hands it to the router.
struct Request {
    std::string method;  // as sent, e.g. "GET"
    // The origin-form request target exactly as received: the raw path, then "?" and the
    // raw query when there is one. Nothing is decoded or normalised (signatures cover it).
    std::string target;
    Version version = Version::Http11;
    // HTTP/2 requests carry ":authority" here as "host"; pseudo-headers are not included.
    HeaderMap headers;
    // The request body, never null (an empty stream when there is none). Reads pull from
    // the connection: a handler that does not read holds the client back (flow control).
    // An error means the client broke off or sent a malformed body.
    ByteStreamPtr body;
    // The declared body length (Content-Length, or 0 for a request without a body), when
    // known before the body is read.
    std::optional<uint64_t> content_length;
    // The peer of the connection the request arrived on.
    sockaddr_storage peer{};
    // Whether the connection's client presented a verified TLS client certificate.
    bool client_cert_verified = false;
    // The connection's share of the process's response budget (null outside a server
    // connection), for a response body that reads into memory of its own (an object's
    // shard reads): such a body charges what it holds to it, wherever its chunks go, and
    // waits for room before it reads. See body_charges_its_memory().
    std::shared_ptr<BudgetShare> budget;
    // Where body_charges_its_memory() tells the server; null outside a server connection.
    bool* body_charges_itself = nullptr;
    // Set by the router: the percent-decoded values of the matched pattern's `{name}` and
    // `{*name}` segments, in pattern order.
    std::vector<std::pair<std::string, std::string>> path_params;

    // Tells the server that the answer's body charges its memory to `budget` itself, so
    // that the server charges nothing more for its chunks. Called by a handler that
    // answers with such a body.
    void body_charges_its_memory() const {
        if (body_charges_itself != nullptr) *body_charges_itself = true;
    }

    // The raw path: the target up to its first "?".
    std::string_view path() const {
        std::string_view t = target;
        return t.substr(0, t.find('?'));
    }
    // The raw query after the first "?", or nothing when the target has no "?".
    std::optional<std::string_view> query() const {
        std::string_view t = target;
        const auto q = t.find('?');
        if (q == std::string_view::npos) return std::nullopt;
        return t.substr(q + 1);
    }
    // The decoded value of the path parameter `name`, or nothing.
    std::optional<std::string_view> param(std::string_view name) const {
        for (const auto& [k, v] : path_params) {
            if (k == name) return std::string_view(v);
        }
        return std::nullopt;
    }
};

// A response body: nothing, bytes in memory, or a stream pulled by the connection as the
// peer takes the bytes.
//
// A streamed body is sent with its length as Content-Length when the length is given
// (the stream must then yield exactly that many bytes), otherwise with chunked coding on
// HTTP/1.1 and without a length on HTTP/2. A stream that fails, or that ends short of its
// given length, aborts the response: the HTTP/1.1 connection is closed without a clean
// end and the HTTP/2 stream is reset, so the client never takes a cut body for a whole one.
// The stream is destroyed when the response is done, sent or not (wrappers rely on that to
// observe the end of a response exactly once).
class Body {
public:
    enum class Kind { Empty, Full, Stream };

    Body() = default;
    static Body empty() { return Body(); }
    static Body full(Bytes bytes) {
        Body b;
        b.kind_ = Kind::Full;
        b.bytes_ = std::move(bytes);
        return b;
    }
    static Body full(std::string text) { return full(Bytes::copy_from(std::string_view(text))); }
    static Body stream(ByteStreamPtr s, std::optional<uint64_t> length) {
        Body b;
        b.kind_ = Kind::Stream;
        b.stream_ = std::move(s);
        b.length_ = length;
        return b;
    }

    Kind kind() const { return kind_; }
    // The body's length when known: 0 for Empty, the byte count for Full, the given length
    // for Stream.
    std::optional<uint64_t> length() const {
        switch (kind_) {
            case Kind::Empty:
                return 0;
            case Kind::Full:
                return bytes_.size();
            case Kind::Stream:
                return length_;
        }
        return std::nullopt;
    }
    const Bytes& bytes() const { return bytes_; }
    ByteStreamPtr& stream() { return stream_; }

private:
    Kind kind_ = Kind::Empty;
    Bytes bytes_;
    ByteStreamPtr stream_;
    std::optional<uint64_t> length_;
};

struct Response {
    int status = 200;
    // "content-length" is set by the server from the body; handlers leave it out, except
    // on answers to HEAD, where it states the length a GET would send.
    HeaderMap headers;
    Body body;
    // Called at most once, with the reason, when the server ends a body after its head
    // without sending it whole: its source failed, it did not match its length, or its
    // client broke the progress rule (ServerOptions::min_send_window). Not called when the
    // client went away. Empty by default; the metering layer counts such answers as
    // errors through it.
    std::function<void(std::string_view reason)> on_cut;
    // Called at most once when the client went away (closed or reset its connection, or
    // reset its HTTP/2 stream) before the answer was sent whole: the head, or the body
    // after it, could not be written, or the stream ended. Never for the same answer as
    // on_cut, and nothing is logged for it. Empty by default; the metering layer counts
    // such answers as cancelled through it.
    std::function<void()> on_client_gone;

    static Response with_status(int status) {
        Response r;
        r.status = status;
        return r;
    }
    // A response with a body in memory and its content type.
    static Response text(int status, std::string content_type, std::string body) {
        Response r;
        r.status = status;
        r.headers.set("content-type", content_type);
        r.body = Body::full(std::move(body));
        return r;
    }
};

// A request handler. The function object must outlive every task it returns (the router
// owns its handlers for as long as it serves). Handlers answer every failure with a
// response; a task never throws.
using Handler = std::function<Task<Response>(Request)>;

// A middleware layer: sees the request before `next` and the response after it; it may
// answer without calling `next`. `next` outlives the returned task.
using Middleware = std::function<Task<Response>(Request, const Handler& next)>;

}  // namespace zendrova_io::http
