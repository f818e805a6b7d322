#pragma once

// Path routing for the HTTP server: path patterns with per-path method tables, a fallback,
// and middleware layers, plus the decoding of form-urlencoded query strings into typed
// handler parameters.

#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrova_io::http {

// A plain-text 400 answer (content type "text/plain; charset=utf-8"), the framework's
// answer to a path or query that cannot be decoded into a handler's parameters.
Response bad_request_text(std::string text);

// Percent-decodes `s`; with `plus_is_space` a "+" becomes a space (form encoding).
// Nothing when an escape is malformed or the result is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

// A query string decoding failure; its text goes into the plain-text 400.
struct QueryError {
    std::string text;
    std::string message() const { return text; }
    Response into_response() const { return bad_request_text(text); }
};

// What a "+" in a query stands for: a space in form encoding, itself where the query is
// read as a URI (as SigV4 signs it, where a space is "%20").
enum class QueryPlus { Space, Literal };

// The decoded pairs of a form-urlencoded query ("a=1&b=x+y"): "+" is a space (unless
// decoded with QueryPlus::Literal), escapes are decoded, a pair without "=" has an empty
// value, empty pieces are skipped. Typed getters refuse a key given more than once, so a
// handler never silently picks one of two values.
class Query {
public:
    // Decodes the raw query (nothing: no query). Fails on a malformed escape or a key or
    // value that is not valid UTF-8.
    static Result<Query, QueryError> parse(std::optional<std::string_view> raw,
                                           QueryPlus plus = QueryPlus::Space);

    // The value of `key`, nothing when absent; fails when the key is given twice.
    Result<std::optional<std::string>, QueryError> text(std::string_view key) const;
    // As text, for a decoder that reads several keys in a row and checks once at the end:
    // moves the value into `field`, or the error into `failure`; does nothing once
    // `failure` holds an earlier error, so the first one is the one kept.
    void take_text(std::string_view key, std::optional<std::string>& field,
                   std::optional<QueryError>& failure) const;
    // As text, for an unsigned decimal number that fits 32 (64) bits.
    Result<std::optional<uint32_t>, QueryError> u32(std::string_view key) const;
    Result<std::optional<uint64_t>, QueryError> u64(std::string_view key) const;
    // Whether `key` is present at all (with any value).
    bool has(std::string_view key) const;
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// A router: the handler of a server.
//
// Patterns are paths whose segments are literal text, "{name}" (one non-empty segment) or,
// as the last segment, "{*name}" (the non-empty rest of the path, slashes included). The
// raw request path is matched; parameter values are percent-decoded ("+" stays "+") into
// Request::path_params, and a value with a malformed escape or invalid UTF-8 is answered
// with a plain-text 400 before any handler runs. A literal path wins over every pattern;
// among patterns, the more literal one wins, segment by segment.
//
// A matched path with no handler for the method answers 405 with an empty body and an
// "allow" header listing the path's methods, comma-separated in registration order. HEAD
// on a path without a HEAD handler runs its GET handler (the server sends no body). A
// request that matches no path goes to the fallback (default: 404, empty body). An
// HTTP/1.1 request with more than one Host line is answered with a plain-text 400 before
// any of that, its layers included.
//
// Layers wrap what was registered before them: `layer(m)` puts `m` around every method
// handler, every 405 answer and the fallback registered so far; routes added later are
// outside it. So the build order decides which routes a layer (authentication, metering)
// covers.
//
// Built on one thread, then served there; the router must outlive every request it
// serves (into_handler shares it with the handler it returns).
class Router {
public:
    Router();

    // Adds `handler` for `method` (e.g. "GET") on `pattern`. Registering the same method
    // twice on one pattern is a broken invariant, as is a malformed pattern.
    Router& route(std::string_view pattern, std::string_view method, Handler handler);
    // Replaces the fallback.
    Router& fallback(Handler handler);
    // Wraps everything registered so far (see the class comment).
    Router& layer(Middleware middleware);

    // Routes one request.
    Task<Response> handle(Request req) const;
    // A handler that owns the router.
    Handler into_handler() &&;

private:
    using HandlerPtr = std::shared_ptr<const Handler>;
    struct Segment {
        enum class Kind { Literal, Param, Rest } kind;
        std::string text;  // the literal, or the parameter's name
    };
    struct Entry {
        std::vector<Segment> segments;
        std::vector<std::pair<std::string, HandlerPtr>> methods;
        HandlerPtr not_allowed;
    };
    Entry& entry_for(std::string_view pattern);
    // The entry whose path or pattern `path` matches best, or null.
    const Entry* match(std::string_view path) const;

    std::map<std::string, Entry, std::less<>> literal_;
    std::vector<std::pair<std::string, Entry>> patterns_;
    HandlerPtr fallback_;
};

}  // namespace zendrova_io::http
