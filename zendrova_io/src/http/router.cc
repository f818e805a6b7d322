#include "zendrova_io/http/router.h"

#include "zendrova_io/ascii.h"
#include "zendrova_io/assert.h"
#include "zendrova_io/utf8.h"

#include <charconv>

namespace zendrova_io::http {

namespace {

Task<Response> ready(Response r) { co_return r; }

std::vector<std::string_view> split_path(std::string_view path) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
    std::vector<std::string_view> out;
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

Handler wrap(Middleware mw, std::shared_ptr<const Handler> inner) {
    return [mw = std::move(mw), inner = std::move(inner)](Request req) {
        return mw(std::move(req), *inner);
    };
}

template <class T>
Result<std::optional<T>, QueryError> parse_number(const Query& q, std::string_view key) {
    auto v = q.text(key);
    if (!v) return unexpected(v.error());
    if (!*v) return std::optional<T>();
    const std::string& s = **v;
    T n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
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
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = ascii_hex_value(s[i + 1]);
            const int lo = ascii_hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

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
        if (found) {
            return unexpected(QueryError{"Failed to deserialize query string: duplicate field `" +
                                         std::string(key) + "`"});
        }
        found = v;
    }
    return found;
}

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

bool Query::has(std::string_view key) const {
    for (const auto& [k, v] : pairs_) {
        if (k == key) return true;
    }
    return false;
}

Router::Router()
    : fallback_(std::make_shared<const Handler>(
          [](Request) { return ready(Response::with_status(404)); })) {}

Router::Entry& Router::entry_for(std::string_view pattern) {
    ZV_ASSERT(!pattern.empty() && pattern.front() == '/', "a route pattern starts with /");
    std::vector<Segment> segs;
    bool literal = true;
    const auto parts = split_path(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view p = parts[i];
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

Router& Router::fallback(Handler handler) {
    fallback_ = std::make_shared<const Handler>(std::move(handler));
    return *this;
}

Router& Router::layer(Middleware middleware) {
    auto wrap_all = [&](Entry& e) {
        for (auto& [m, h] : e.methods) h = std::make_shared<const Handler>(wrap(middleware, h));
        e.not_allowed = std::make_shared<const Handler>(wrap(middleware, e.not_allowed));
    };
    for (auto& [p, e] : literal_) wrap_all(e);
    for (auto& [p, e] : patterns_) wrap_all(e);
    fallback_ = std::make_shared<const Handler>(wrap(std::move(middleware), fallback_));
    return *this;
}

const Router::Entry* Router::match(
    std::string_view path, std::vector<std::pair<std::string, std::string>>& raw_params) const {
    if (auto it = literal_.find(path); it != literal_.end()) return &it->second;
    const auto parts = split_path(path);
    const Entry* best = nullptr;
    std::vector<int> best_rank;
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& [text, e] : patterns_) {
        params.clear();
        std::vector<int> rank;
        bool ok = true;
        std::size_t i = 0;
        for (; i < e.segments.size() && ok; ++i) {
            const Segment& s = e.segments[i];
            if (s.kind == Segment::Kind::Rest) {
                if (i >= parts.size()) {
                    ok = false;
                    break;
                }
                // The rest of the raw path from this segment on.
                const std::size_t from = static_cast<std::size_t>(parts[i].data() - path.data());
                const std::string_view rest = path.substr(from);
                if (rest.empty()) {
                    ok = false;
                    break;
                }
                params.emplace_back(s.text, std::string(rest));
                rank.push_back(2);
                i = parts.size();
                break;
            }
            if (i >= parts.size()) {
                ok = false;
                break;
            }
            if (s.kind == Segment::Kind::Literal) {
                ok = parts[i] == s.text;
                rank.push_back(0);
            } else {
                ok = !parts[i].empty();
                params.emplace_back(s.text, std::string(parts[i]));
                rank.push_back(1);
            }
        }
        if (!ok || i != parts.size()) continue;
        if (best == nullptr || rank < best_rank) {
            best = &e;
            best_rank = std::move(rank);
            raw_params = params;
        }
    }
    return best;
}

Task<Response> Router::handle(Request req) const {
    std::vector<std::pair<std::string, std::string>> raw;
    const Entry* e = match(req.path(), raw);
    if (e == nullptr) return (*fallback_)(std::move(req));
    req.path_params.clear();
    for (auto& [name, value] : raw) {
        auto decoded = percent_decode(value, false);
        if (!decoded) {
            return ready(bad_request_text("Invalid URL: path parameter `" + name +
                                          "` is not valid percent-encoded UTF-8"));
        }
        req.path_params.emplace_back(name, std::move(*decoded));
    }
    const HandlerPtr* get = nullptr;
    for (const auto& [m, h] : e->methods) {
        if (m == req.method) return (*h)(std::move(req));
        if (m == "GET") get = &h;
    }
    if (req.method == "HEAD" && get != nullptr) return (**get)(std::move(req));
    std::string allow;
    bool has_head = false;
    for (const auto& [m, h] : e->methods) has_head = has_head || m == "HEAD";
    for (const auto& [m, h] : e->methods) {
        if (!allow.empty()) allow += ",";
        allow += m;
        if (m == "GET" && !has_head) allow += ",HEAD";
    }
    return [](HandlerPtr h, std::string allow, Request req) -> Task<Response> {
        Response r = co_await (*h)(std::move(req));
        if (r.status == 405) r.headers.set("allow", allow);
        co_return r;
    }(e->not_allowed, std::move(allow), std::move(req));
}

Handler Router::into_handler() && {
    auto shared = std::make_shared<const Router>(std::move(*this));
    return [shared](Request req) { return shared->handle(std::move(req)); };
}

}  // namespace zendrova_io::http
