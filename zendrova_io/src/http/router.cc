/*
 * Maps each request to a handler by path and then by method. Patterns made only of literal
 * segments sit in a map searched with the raw path, while patterns with parameters sit in a list
 * that is tested one by one, so a literal route always wins. Registration comes first: route()
 * adds handlers, layer() wraps what is registered at that moment, and into_handler() then moves
 * the router into shared, read-only ownership. handle() matches, decodes the path parameters into
 * the request and calls the handler for the method, the 405 answer or the fallback. The query
 * parser shares its percent decoding with the path parameters.
 */
#include "zendrova_io/http/router.h"

#include "zendrova_io/ascii.h"
#include "zendrova_io/assert.h"
#include "zendrova_io/utf8.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace zendrova_io::http {

namespace {

Task<Response> ready(Response r) { co_return r; }

// The pieces are views into `path`, so its text must outlive them. The result is never empty: ""
// gives {""}.
std::vector<std::string_view> split_path(std::string_view path) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
    std::vector<std::string_view> out;
    // Just one leading slash goes, so "//a" gives {"", "a"}.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(pos));
            break;
        }
        out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

// The middleware receives the inner handler by reference; the closure's shared_ptr keeps that
// handler alive, so the closure must live as long as the middleware may still call it.
Handler wrap(Middleware mw, std::shared_ptr<const Handler> inner) {
    return [mw = std::move(mw), inner = std::move(inner)](Request req) {
        return mw(std::move(req), *inner);
    };
}

// A missing key gives an empty optional, a duplicate one passes on the error of text(), and a
// value that is not entirely a number in T's range is an error.
template <class T>
Result<std::optional<T>, QueryError> parse_number(const Query& q, std::string_view key) {
    auto v = q.text(key);
    if (!v) return unexpected(v.error());
    if (!*v) return std::optional<T>();
    const std::string& s = **v;
    T n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first character it cannot use, so the end pointer must be checked
    // too: "12x" parses as 12 but leaves p before the end. A value too large for T, such as
    // 4294967296 for uint32_t, shows up in ec.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
        return unexpected(QueryError{"Failed to deserialize query string: " + std::string(key) +
                                     ": invalid digit found in string"});
    }
    return std::optional<T>(n);
}

}  // namespace

Response bad_request_text(std::string text) {
    return Response::text(400, "text/plain; charset=utf-8", std::move(text));
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both hex digits must lie inside the string: "%41" passes with i + 2 = 2 and size 3,
            // "%4" fails with size 2.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = ascii_hex_value(s[i + 1]);
            const int lo = ascii_hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, which is "A".
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Checked on the decoded whole, because one character may span several escapes: "%C3%A9" is
    // two bytes that are valid only together.
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

// One undecodable piece fails the whole query. Duplicate keys are kept here and reported only when
// text() looks one up.
Result<Query, QueryError> Query::parse(std::optional<std::string_view> raw, QueryPlus plus) {
    const bool plus_is_space = plus == QueryPlus::Space;
    Query q;
    if (!raw) return q;
    std::string_view rest = *raw;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (piece.empty()) continue;
        // Splitting happens before decoding, so an escaped "&" or "=" stays data. The first "="
        // separates: "a=b=c" is key "a" with value "b=c", and a bare "a" has an empty value.
        const std::size_t eq = piece.find('=');
        auto key = percent_decode(piece.substr(0, eq), plus_is_space);
        auto value =
            percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1),
                           plus_is_space);
        if (!key || !value) {
            return unexpected(QueryError{"Failed to deserialize query string: invalid encoding"});
        }
        q.pairs_.emplace_back(std::move(*key), std::move(*value));
    }
    return q;
}

Result<std::optional<std::string>, QueryError> Query::text(std::string_view key) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : pairs_) {
        if (k != key) continue;
        // The scan goes on after the first hit just to find a second one, even if both values are
        // equal.
        if (found) {
            return unexpected(QueryError{"Failed to deserialize query string: duplicate field `" +
                                         std::string(key) + "`"});
        }
        found = v;
    }
    return found;
}

// Lets a caller read several fields in a row and check `failure` once: the first error stays, and
// later calls leave their fields untouched. Without an error, an absent key resets `field` to
// empty.
void Query::take_text(std::string_view key, std::optional<std::string>& field,
                      std::optional<QueryError>& failure) const {
    if (failure) return;
    auto v = text(key);
    if (!v) {
        failure = std::move(v).error();
        return;
    }
    field = std::move(*v);
}

Result<std::optional<uint32_t>, QueryError> Query::u32(std::string_view key) const {
    return parse_number<uint32_t>(*this, key);
}

Result<std::optional<uint64_t>, QueryError> Query::u64(std::string_view key) const {
    return parse_number<uint64_t>(*this, key);
}

// Also true for a key that is repeated, where text() would return an error.
bool Query::has(std::string_view key) const {
    for (const auto& [k, v] : pairs_) {
        if (k == key) return true;
    }
    return false;
}

Router::Router()
    : fallback_(std::make_shared<const Handler>(
          [](Request) { return ready(Response::with_status(404)); })) {}

// Finds or creates the entry of a pattern; an existing entry keeps its methods and its wrapped 405
// handler.
Router::Entry& Router::entry_for(std::string_view pattern) {
    ZV_ASSERT(!pattern.empty() && pattern.front() == '/', "a route pattern starts with /");
    std::vector<Segment> segs;
    bool literal = true;
    const auto parts = split_path(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view p = parts[i];
        // A name needs at least one character between the braces, so "{}" is an ordinary literal.
        // "{id}" becomes the parameter "id" and "{*key}" the rest parameter "key".
        if (p.size() >= 3 && p.front() == '{' && p.back() == '}') {
            literal = false;
            if (p[1] == '*') {
                ZV_ASSERT(i + 1 == parts.size(), "a rest parameter ends its pattern");
                segs.push_back({Segment::Kind::Rest, std::string(p.substr(2, p.size() - 3))});
            } else {
                segs.push_back({Segment::Kind::Param, std::string(p.substr(1, p.size() - 2))});
            }
        } else {
            segs.push_back({Segment::Kind::Literal, std::string(p)});
        }
    }
    auto init = [](Entry& e) {
        // An entry that already has this handler keeps it, or the layers wrapped around it would
        // be lost when another method is added.
        if (!e.not_allowed) {
            e.not_allowed = std::make_shared<const Handler>(
                [](Request) { return ready(Response::with_status(405)); });
        }
    };
    if (literal) {
        auto [it, fresh] = literal_.try_emplace(std::string(pattern));
        it->second.segments = std::move(segs);
        init(it->second);
        return it->second;
    }
    // Compared as text, so "/{a}" and "/{b}" are two entries although they match the same paths;
    // match() then picks the one registered first.
    for (auto& [text, e] : patterns_) {
        if (text == pattern) return e;
    }
    patterns_.emplace_back(std::string(pattern), Entry{std::move(segs), {}, nullptr});
    init(patterns_.back().second);
    return patterns_.back().second;
}

Router& Router::route(std::string_view pattern, std::string_view method, Handler handler) {
    Entry& e = entry_for(pattern);
    for (const auto& [m, h] : e.methods) {
        ZV_ASSERT(m != method, "a method registered twice on one route");
    }
    e.methods.emplace_back(std::string(method),
                           std::make_shared<const Handler>(std::move(handler)));
    return *this;
}

// Replaces the handler together with any layers around the old one, so a fallback that needs a
// layer must be set before layer().
Router& Router::fallback(Handler handler) {
    fallback_ = std::make_shared<const Handler>(std::move(handler));
    return *this;
}

// Covers only what is registered so far; a method added later runs without this middleware. The
// last layer added is the outermost: after layer(A) and layer(B), a request passes B, then A, then
// the handler.
Router& Router::layer(Middleware middleware) {
    auto wrap_all = [&](Entry& e) {
        for (auto& [m, h] : e.methods) h = std::make_shared<const Handler>(wrap(middleware, h));
        e.not_allowed = std::make_shared<const Handler>(wrap(middleware, e.not_allowed));
    };
    for (auto& [p, e] : literal_) wrap_all(e);
    for (auto& [p, e] : patterns_) wrap_all(e);
    // Done last because it moves the middleware that the entries above still had to copy.
    fallback_ = std::make_shared<const Handler>(wrap(std::move(middleware), fallback_));
    return *this;
}

namespace {

// Walks `segments` over the raw `path` and calls `on_param(name, raw value)` for each
// parameter segment as it matches; whether the whole path matched. The path's pieces are
// those between its slashes after one leading "/" ("/" is one empty piece, "/a/" is "a"
// and an empty one); a literal matches its piece exactly, a parameter any non-empty piece,
// a rest parameter the non-empty rest of the path from its piece on.
template <class Segments, class OnParam>
bool walk_pattern(const Segments& segments, std::string_view path, OnParam&& on_param) {
    std::string_view p = path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    std::size_t pos = 0;
    bool more = true;  // whether a piece starts at `pos`
    for (const auto& s : segments) {
        if (!more) return false;
        if (s.kind == std::decay_t<decltype(s)>::Kind::Rest) {
            // The rest keeps its inner slashes: "/files/{*p}" on "/files/a/b" gives "a/b".
            const std::string_view rest = p.substr(pos);
            if (rest.empty()) return false;
            on_param(s.text, rest);
            return true;
        }
        const std::size_t slash = p.find('/', pos);
        // Without a further slash the count is huge, and substr cuts it to the end of the path.
        const std::string_view piece = p.substr(pos, slash - pos);
        more = slash != std::string_view::npos;
        if (more) pos = slash + 1;
        if (s.kind == std::decay_t<decltype(s)>::Kind::Literal) {
            if (piece != s.text) return false;
        } else {
            if (piece.empty()) return false;
            on_param(s.text, piece);
        }
    }
    // Pieces left over mean that the path is longer than the pattern, so "/{x}" does not match
    // "/a/".
    return !more;
}

}  // namespace

const Router::Entry* Router::match(std::string_view path) const {
    if (auto it = literal_.find(path); it != literal_.end()) return &it->second;
    // Among the patterns that match, the more literal one wins, segment by segment
    // (literal before parameter before rest), and the first registered among equals.
    const auto more_literal = [](const Entry& a, const Entry& b) {
        // Relies on the numeric order of Kind. For "/a/b", the pattern "/a/{x}" beats "/{y}/b", as
        // the first segment already decides.
        return std::lexicographical_compare(
            a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(),
            [](const Segment& x, const Segment& y) { return x.kind < y.kind; });
    };
    const Entry* best = nullptr;
    for (const auto& [text, e] : patterns_) {
        if (!walk_pattern(e.segments, path, [](std::string_view, std::string_view) {})) continue;
        if (best == nullptr || more_literal(e, *best)) best = &e;
    }
    return best;
}

namespace {

// Whether an HTTP/1.1 request carries more than one Host line, which that protocol
// answers with 400 (identical lines too). An HTTP/2 request's host comes from its
// :authority or one field and is taken as it is.
bool repeated_host(const Request& req) {
    if (req.version != Version::Http11) return false;
    int lines = 0;
    for (const auto& [name, value] : req.headers) {
        if (name == "host" && ++lines > 1) return true;
    }
    return false;
}

}  // namespace

Task<Response> Router::handle(Request req) const {
    // Before any route or layer (the signature check among them): which host was asked
    // for is not known.
    if (repeated_host(req)) return ready(bad_request_text("more than one Host field"));
    const Entry* e = match(req.path());
    if (e == nullptr) return (*fallback_)(std::move(req));
    req.path_params.clear();
    req.path_params.reserve(e->segments.size());
    // Views a name held by the entry, not by the request, so it is still valid for the message
    // after the walk.
    std::optional<std::string_view> undecodable;
    walk_pattern(e->segments, req.path(), [&](std::string_view name, std::string_view value) {
        // The walk cannot be stopped from here, so later parameters are skipped and the first bad
        // one is reported.
        if (undecodable) return;
        auto decoded = percent_decode(value, false);
        if (!decoded) {
            undecodable = name;
            return;
        }
        req.path_params.emplace_back(std::string(name), std::move(*decoded));
    });
    if (undecodable) {
        // Answered directly, so no layer sees this response.
        return ready(bad_request_text("Invalid URL: path parameter `" + std::string(*undecodable) +
                                      "` is not valid percent-encoded UTF-8"));
    }
    const HandlerPtr* get = nullptr;
    for (const auto& [m, h] : e->methods) {
        if (m == req.method) return (*h)(std::move(req));
        if (m == "GET") get = &h;
    }
    // Reached only after the loop found no handler registered for HEAD itself; the GET handler
    // still sees the method as HEAD.
    if (req.method == "HEAD" && get != nullptr) return (**get)(std::move(req));
    std::string allow;
    bool has_head = false;
    // Needs its own pass, since HEAD may be registered after GET and must not be listed twice. GET
    // and PUT alone give "GET,HEAD,PUT".
    for (const auto& [m, h] : e->methods) has_head = has_head || m == "HEAD";
    for (const auto& [m, h] : e->methods) {
        if (!allow.empty()) allow += ",";
        allow += m;
        if (m == "GET" && !has_head) allow += ",HEAD";
    }
    // A coroutine lambda without captures: its parameters live in the coroutine's frame, whereas
    // captures would vanish with the temporary closure before the task finishes.
    return [](HandlerPtr h, std::string allow, Request req) -> Task<Response> {
        Response r = co_await (*h)(std::move(req));
        // A layer may have answered with another status, which then gets no allow header.
        if (r.status == 405) r.headers.set("allow", allow);
        co_return r;
    }(e->not_allowed, std::move(allow), std::move(req));
}

// Consumes the router, so no route can be added afterwards. Copies of the returned handler share
// one router, which handle() needs alive for its entries.
Handler Router::into_handler() && {
    auto shared = std::make_shared<const Router>(std::move(*this));
    return [shared](Request req) { return shared->handle(std::move(req)); };
}

}  // namespace zendrova_io::http
