#include "zendrova_io/ascii.h"
#include "zendrova_io/civil_date.h"
#include "zendrova_io/percent.h"
#include "zendrova_io/utf8.h"
#include "zendrovad/s3/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>

namespace zendrovad::s3 {

using zendrova_io::ascii_hex_value;
using zendrova_io::ascii_iequals;
using zendrova_io::ascii_lower;
using zendrova_io::civil_from_days;
using zendrova_io::CivilDate;
using zendrova_io::days_from_civil;
using zendrova_io::kAsciiSpaces;
using zendrova_io::Result;
using zendrova_io::trim_space;
using zendrova_io::trim_start;
using zendrova_io::unexpected;
using zendrova_io::http::HeaderMap;
using zendrova_io::http::Request;
using zendrova_io::http::Response;

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr int64_t kNanos = 1'000'000'000;

// Calls f(piece) for each piece of `s` between `sep`s (empty pieces included).
template <class F>
void for_each_piece(std::string_view s, char sep, F&& f) {
    while (true) {
        const auto p = s.find(sep);
        f(s.substr(0, p));
        if (p == std::string_view::npos) return;
        s.remove_prefix(p + 1);
    }
}

// A credential scope "key/date/region/service/aws4_request" in its four parts.
std::optional<std::array<std::string_view, 4>> split_scope(std::string_view credential) {
    std::array<std::string_view, 5> parts;
    std::size_t n = 0;
    bool too_many = false;
    for_each_piece(credential, '/', [&](std::string_view piece) {
        if (n < parts.size()) {
            parts[n++] = piece;
        } else {
            too_many = true;
        }
    });
    if (too_many || n != 5 || parts[4] != "aws4_request") return std::nullopt;
    return std::array<std::string_view, 4>{parts[0], parts[1], parts[2], parts[3]};
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Signed header names: split at ";", empty names dropped, ASCII lower-cased.
std::vector<std::string> split_signed_headers(std::string_view list) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(std::count(list.begin(), list.end(), ';')) + 1);
    for_each_piece(list, ';', [&](std::string_view name) {
        if (name.empty()) return;
        out.push_back(ascii_lower(name));
    });
    return out;
}

// An unsigned decimal number with an optional leading "+", fitting 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The first value of the lower-case `name` (the map stores names lower-cased), without the
// key string HeaderMap::get builds for every lookup.
std::optional<std::string_view> first_header(const HeaderMap& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k == name) return std::string_view(v);
    }
    return std::nullopt;
}

// The signed header names of an Authorization header as it came: its SignedHeaders text,
// names separated by ";" in any letter case, empty names to be dropped. Looked at in place,
// so checking a request builds no list of lower-cased names.
struct RawSignedNames {
    std::string_view text;
};

// Calls f(name) for each signed name: lower-case strings of a parsed list, or the non-empty
// pieces of a raw one as written (compare those without case).
template <class F>
void for_each_signed_name(const std::vector<std::string>& names, F&& f) {
    for (const std::string& name : names) f(std::string_view(name));
}
template <class F>
void for_each_signed_name(RawSignedNames names, F&& f) {
    for_each_piece(names.text, ';', [&](std::string_view name) {
        if (!name.empty()) f(name);
    });
}

// Appends to `pairs`, for each signed name in order, the value of that header as signed:
// its one line, or its lines in arrival order, each without its surrounding blanks, joined
// by "," (a field given on several lines is one list, and each of its lines is covered by
// the signature), when every line is readable; a name without such a header is left out.
// A joined value is kept in `joined`, which must outlive `pairs`' use. Each pair's name is
// the map's own lower-case name, which is the signed name lower-cased.
template <class Names>
void append_signed_header_pairs(const HeaderMap& headers, const Names& names, HeaderPairs& pairs,
                                std::deque<std::string>& joined) {
    for_each_signed_name(names, [&](std::string_view name) {
        bool found = false;
        std::string* all = nullptr;
        for (const auto& [k, v] : headers) {
            if (!ascii_iequals(k, name)) continue;
            if (!is_visible_ascii(v)) {
                if (found) pairs.pop_back();
                return;
            }
            if (!found) {
                found = true;
                pairs.emplace_back(k, v);
                continue;
            }
            if (all == nullptr) {
                all = &joined.emplace_back(zendrova_io::trim_blank(pairs.back().second));
            }
            *all += ',';
            *all += zendrova_io::trim_blank(v);
            pairs.back().second = *all;
        }
    });
}

// True when every "x-amz-*" header of `headers` is one of the signed `names`.
template <class Names>
bool all_amz_headers_signed(const HeaderMap& headers, const Names& names) {
    for (const auto& field : headers) {
        const std::string_view name = field.first;
        if (!name.starts_with("x-amz-")) continue;
        bool listed = false;
        for_each_signed_name(names, [&](std::string_view signed_name) {
            listed = listed || ascii_iequals(signed_name, name);
        });
        if (!listed) return false;
    }
    return true;
}

Result<void, AuthError> check_scope(std::string_view scope_region, std::string_view scope_service,
                                    std::string_view region) {
    if (scope_region != region) {
        return unexpected(
            AuthError::RegionMismatch{std::string(scope_region), std::string(region)});
    }
    if (scope_service != "s3") {
        return unexpected(AuthError::ServiceMismatch{std::string(scope_service)});
    }
    return {};
}

zendrova_io::Task<Response> ready(Response r) { co_return r; }

}  // namespace

AuthState::AuthState(std::string region,
                     std::vector<std::pair<std::string, std::string>> credentials)
    : region_(std::move(region)) {
    for (auto& [access, secret] : credentials) {
        credentials_.insert_or_assign(std::move(access), Credential{std::move(secret), {}, {}});
    }
}

std::optional<std::string_view> AuthState::secret_for(std::string_view access_key) const {
    const auto it = credentials_.find(access_key);
    if (it == credentials_.end()) return std::nullopt;
    return std::string_view(it->second.secret);
}

std::optional<SigningKey> AuthState::signing_key(std::string_view access_key,
                                                 std::string_view date8) const {
    const auto it = credentials_.find(access_key);
    if (it == credentials_.end()) return std::nullopt;
    const Credential& c = it->second;
    if (c.day != date8) {
        c.key = derive_signing_key(c.secret, date8, region_, "s3");
        c.day = date8;
    }
    return c.key;
}

namespace {

bool visible_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
}

}  // namespace

bool is_visible_ascii(std::string_view value) {
    // Eight bytes at a time: a word with no byte below 0x20 and none above 0x7E passes at
    // once; a flagged word (a TAB, or a real offender) is looked at byte by byte.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, value.data() + i, 8);
        const uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
        const uint64_t above = ((w + kOnes * 0x01) | w) & kHighs;
        if ((below | above) != 0) {
            for (std::size_t k = i; k < i + 8; ++k) {
                if (!visible_byte(value[k])) return false;
            }
        }
    }
    for (; i < value.size(); ++i) {
        if (!visible_byte(value[i])) return false;
    }
    return true;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    uint8_t acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        acc |= static_cast<uint8_t>(a[i] ^ b[i]);
        // An empty asm that "changes" acc: the compiler cannot prove the outcome early and
        // so cannot turn the loop into an early-exit compare.
        __asm__("" : "+r"(acc));
    }
    return acc == 0;
}

namespace {

// The Authorization header's fields as views into its value; the signed names as written.
struct AuthFields {
    std::string_view access_key;
    std::string_view date;
    std::string_view region;
    std::string_view service;
    RawSignedNames signed_headers;
    std::string_view signature;
};

// parse_authorization without copying a field: the same checks, in the same order.
Result<AuthFields, AuthError> parse_authorization_fields(std::string_view value) {
    const auto malformed = [](FixedText reason) {
        return unexpected(AuthError::MalformedAuthorization{reason});
    };
    if (!value.starts_with(kAlgorithm)) return malformed("expected AWS4-HMAC-SHA256 algorithm");
    std::optional<std::string_view> credential, signed_headers, signature;
    std::string_view fields = trim_start(value.substr(kAlgorithm.size()), kAsciiSpaces);
    while (true) {
        const auto comma = fields.find(',');
        std::string_view piece = trim_space(fields.substr(0, comma));
        if (piece.starts_with("Credential=")) {
            credential = piece.substr(11);
        } else if (piece.starts_with("SignedHeaders=")) {
            signed_headers = piece.substr(14);
        } else if (piece.starts_with("Signature=")) {
            signature = piece.substr(10);
        }
        if (comma == std::string_view::npos) break;
        fields.remove_prefix(comma + 1);
    }
    if (!credential) return malformed("Credential field missing");
    if (!signed_headers) return malformed("SignedHeaders field missing");
    if (!signature) return malformed("Signature field missing");
    const auto scope = split_scope(*credential);
    if (!scope) return malformed("Credential scope has wrong shape");
    AuthFields out{(*scope)[0], (*scope)[1],       (*scope)[2],
                   (*scope)[3], {*signed_headers}, *signature};
    bool any_name = false;
    for_each_signed_name(out.signed_headers, [&](std::string_view) { any_name = true; });
    if (!any_name) return malformed("SignedHeaders must list >=1 header");
    return out;
}

}  // namespace

Result<ParsedAuth, AuthError> parse_authorization(std::string_view value) {
    ZV_TRY(AuthFields fields, parse_authorization_fields(value));
    ParsedAuth out;
    out.access_key = fields.access_key;
    out.date = fields.date;
    out.region = fields.region;
    out.service = fields.service;
    out.signed_headers = split_signed_headers(fields.signed_headers.text);
    out.signature = fields.signature;
    return out;
}

Result<UnixSeconds, AuthError> parse_amz_date(std::string_view value) {
    const auto fail = [&](std::string_view reason) {
        return unexpected(
            AuthError::MalformedAmzDate{quote_text(value) + ": " + std::string(reason)});
    };
    std::size_t pos = 0;
    // Exactly `width` digits at pos, or nothing.
    const auto digits = [&](std::size_t width) -> std::optional<int64_t> {
        if (value.size() < pos + width) return std::nullopt;
        int64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = value[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        pos += width;
        return v;
    };
    const auto component = [&](std::string_view name, std::size_t width, int64_t lo,
                               int64_t hi) -> std::optional<int64_t> {
        auto v = digits(width);
        if (!v || *v < lo || *v > hi) return std::nullopt;
        (void)name;
        return v;
    };
    const auto literal = [&](char c) {
        if (pos < value.size() && value[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };

    int64_t sign = 1;
    if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
        sign = value[0] == '-' ? -1 : 1;
        pos = 1;
    }
    const auto year = component("year", 4, 0, 9999);
    if (!year) return fail("the 'year' component could not be parsed");
    const auto month = component("month", 2, 1, 12);
    if (!month) return fail("the 'month' component could not be parsed");
    const auto day = component("day", 2, 1, 31);
    if (!day) return fail("the 'day' component could not be parsed");
    if (!literal('T')) return fail("a character literal was not valid");
    const auto hour = component("hour", 2, 0, 23);
    if (!hour) return fail("the 'hour' component could not be parsed");
    const auto minute = component("minute", 2, 0, 59);
    if (!minute) return fail("the 'minute' component could not be parsed");
    const auto second = component("second", 2, 0, 59);
    if (!second) return fail("the 'second' component could not be parsed");
    if (!literal('Z')) return fail("a character literal was not valid");
    if (pos != value.size())
        return fail("unexpected trailing characters; the end of input was expected");

    const int64_t y = sign * *year;
    if (static_cast<unsigned>(*day) > days_in_month(y, static_cast<unsigned>(*month))) {
        return fail("day was not in range");
    }
    const int64_t t =
        days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
        *hour * 3600 + *minute * 60 + *second;
    if (t < 0) return unexpected(AuthError::MalformedAmzDate{quote_text(value) + ": pre-epoch"});
    return t;
}

namespace {

// The request time as "YYYYMMDDTHHMMSSZ", held without an allocation. REQUIRES: 0 <= t <
// year 10000.
struct AmzDate {
    explicit AmzDate(UnixSeconds t) {
        const int64_t days = t / 86400;
        const int64_t secs = t % 86400;
        const CivilDate date = civil_from_days(days);
        const auto put = [&](std::size_t at, int64_t v, int width) {
            for (int i = width - 1; i >= 0; --i, v /= 10) {
                text[at + i] = static_cast<char>('0' + v % 10);
            }
        };
        put(0, date.year, 4);
        put(4, date.month, 2);
        put(6, date.day, 2);
        text[8] = 'T';
        put(9, secs / 3600, 2);
        put(11, secs / 60 % 60, 2);
        put(13, secs % 60, 2);
        text[15] = 'Z';
    }
    std::string_view view() const { return {text.data(), text.size()}; }

    std::array<char, 16> text;
};

}  // namespace

std::string format_amz_date(UnixSeconds t) { return std::string(AmzDate(t).view()); }

Result<void, AuthError> check_skew(UnixSeconds request_time, UnixNanos now) {
    const __int128 diff = static_cast<__int128>(now) - static_cast<__int128>(request_time) * kNanos;
    const __int128 limit = static_cast<__int128>(kMaxSkewSeconds) * kNanos;
    if (diff > limit || diff < -limit) return unexpected(AuthError::RequestTimeTooSkewed{});
    return {};
}

std::string path_and_query(const Request& request) {
    if (request.target.empty()) return "/";
    if (request.target[0] == '?') return "/" + request.target;
    return request.target;
}

bool is_hex_sha256(std::string_view hex) {
    return hex.size() == 64 &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return ascii_hex_value(c) >= 0; });
}

namespace {

// The payload hash signed for an "x-amz-content-sha256" value (a header's, or a presigned
// URL's parameter), as signable_body_from_headers describes.
Result<std::string_view, AuthError> signable_body(std::optional<std::string_view> value) {
    if (!value) return kUnsignedPayload;
    if (!is_visible_ascii(*value)) {
        return unexpected(AuthError::UnsupportedContentSha256{"non-ASCII"});
    }
    if (*value == kUnsignedPayload || *value == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" ||
        *value == "STREAMING-UNSIGNED-PAYLOAD-TRAILER" ||
        *value == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER" || is_hex_sha256(*value)) {
        return *value;
    }
    return unexpected(AuthError::UnsupportedContentSha256{std::string(*value)});
}

}  // namespace

Result<std::string_view, AuthError> signable_body_from_headers(const HeaderMap& headers) {
    return signable_body(first_header(headers, "x-amz-content-sha256"));
}

std::string percent_decode_bytes(std::string_view text) {
    return zendrova_io::percent_decode_lossy(text);
}

std::string percent_decode(std::string_view text) {
    return zendrova_io::utf8_lossy(percent_decode_bytes(text));
}

std::string uri_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kDigits[u >> 4];
            out += kDigits[u & 0xF];
        }
    }
    return out;
}

std::string canonical_query(std::string_view raw_query, std::string_view skip) {
    std::vector<std::pair<std::string, std::string>> params;
    for (std::string_view piece : split(raw_query, '&')) {
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        if (!skip.empty() && key == skip) continue;
        const std::string_view val =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        params.emplace_back(uri_encode(percent_decode_bytes(key)),
                            uri_encode(percent_decode_bytes(val)));
    }
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += k;
        out += '=';
        out += v;
    }
    return out;
}

namespace {

// canonical_request written into `out` (cleared first), sorting `headers` in place.
void write_canonical_request(std::string& out, std::string_view method, std::string_view path,
                             std::string_view canonical_query_text, HeaderPairs& headers,
                             std::string_view payload_hash) {
    // A later pair of a name replaces an earlier one: a stable sort (insertion sort: a
    // request signs a handful of headers, and it needs no buffer), then keep the last.
    for (std::size_t i = 1; i < headers.size(); ++i) {
        for (std::size_t j = i; j > 0 && headers[j].first < headers[j - 1].first; --j) {
            std::swap(headers[j], headers[j - 1]);
        }
    }
    std::size_t size =
        method.size() + path.size() + canonical_query_text.size() + payload_hash.size() + 8;
    for (const auto& [name, value] : headers) size += 2 * name.size() + value.size() + 3;
    out.clear();
    out.reserve(size);
    out += method;
    out += '\n';
    out += path.empty() ? std::string_view("/") : path;
    out += '\n';
    out += canonical_query_text;
    out += '\n';
    bool first_name = true;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i + 1 < headers.size() && headers[i + 1].first == headers[i].first) continue;
        const auto& [name, value] = headers[i];
        out += name;
        out += ':';
        // Trimmed, inner runs of blanks made one space: copy the words, one space between.
        // Most values need nothing of that and are copied whole.
        bool plain = value.empty() || (value.front() != ' ' && value.back() != ' ');
        for (std::size_t k = 0; plain && k < value.size(); ++k) {
            plain = value[k] != '\t' &&
                    !(value[k] == ' ' && k + 1 < value.size() && value[k + 1] == ' ');
        }
        if (plain) {
            out += value;
            out += '\n';
            continue;
        }
        std::size_t at = 0;
        bool any = false;
        while (at < value.size()) {
            while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
            std::size_t end = at;
            while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
            if (end > at) {
                if (any) out += ' ';
                out.append(value, at, end - at);
                any = true;
            }
            at = end;
        }
        out += '\n';
    }
    out += '\n';
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i + 1 < headers.size() && headers[i + 1].first == headers[i].first) continue;
        if (!first_name) out += ';';
        first_name = false;
        out += headers[i].first;
    }
    out += '\n';
    out += payload_hash;
}

}  // namespace

std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view canonical_query_text, HeaderPairs headers,
                              std::string_view payload_hash) {
    std::string out;
    write_canonical_request(out, method, path, canonical_query_text, headers, payload_hash);
    return out;
}

namespace {

// The string to sign written into `out` (cleared first).
void write_string_to_sign(std::string& out, std::string_view date, std::string_view region,
                          std::string_view canonical_request_text) {
    out.clear();
    out.reserve(160);
    out += kAlgorithm;
    out += '\n';
    out += date;
    out += '\n';
    out.append(date, 0, 8);
    out += '/';
    out += region;
    out += "/s3/aws4_request\n";
    const Sha256Digest d = sha256(canonical_request_text);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (uint8_t b : d) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
}

// The texts a signature check builds, kept by each thread for its next check (which runs
// start to end without suspending), so that checking a request allocates none of them once
// the buffers have grown to a request's size.
struct SignatureScratch {
    HeaderPairs pairs;
    std::deque<std::string> joined;  // values of signed headers given on several lines
    std::string canonical;
    std::string string_to_sign;
};

SignatureScratch& signature_scratch() {
    thread_local SignatureScratch scratch;
    return scratch;
}

// Whether `claimed` is the lower-case hex signature of the canonical request by `key`.
// `date` is the request time as "YYYYMMDDTHHMMSSZ".
bool signature_matches(const SigningKey& key, std::string_view region, std::string_view date,
                       std::string_view canonical, std::string_view claimed) {
    std::string& sts = signature_scratch().string_to_sign;
    write_string_to_sign(sts, date, region, canonical);
    const Sha256Digest d = hmac_sha256(key, sts);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 64> hex;
    for (std::size_t i = 0; i < d.size(); ++i) {
        hex[2 * i] = kDigits[d[i] >> 4];
        hex[2 * i + 1] = kDigits[d[i] & 0xF];
    }
    return constant_time_eq(std::string_view(hex.data(), hex.size()), claimed);
}

}  // namespace

std::string string_to_sign(UnixSeconds request_time, std::string_view region,
                           std::string_view canonical_request_text) {
    std::string out;
    write_string_to_sign(out, format_amz_date(request_time), region, canonical_request_text);
    return out;
}

namespace {

// verify_seed with the signing key of the request's day from `key_for(date8)`, asked for
// only once the scope and the time have passed.
// `Auth` is ParsedAuth or AuthFields.
template <class Auth, class KeyFor>
Result<void, AuthError> verify_seed_by(std::string_view method, std::string_view uri,
                                       const HeaderMap& headers, const Auth& auth, KeyFor&& key_for,
                                       std::string_view region, UnixSeconds request_time,
                                       std::string_view payload_hash) {
    ZV_TRY_VOID(check_scope(auth.region, auth.service, region));
    if (request_time < 0 || request_time > 253402300799) {
        return unexpected(AuthError::Signer{"sign: request time out of range"});
    }
    const AmzDate date(request_time);
    SignatureScratch& scratch = signature_scratch();
    HeaderPairs& pairs = scratch.pairs;
    pairs.clear();
    scratch.joined.clear();
    append_signed_header_pairs(headers, auth.signed_headers, pairs, scratch.joined);
    pairs.emplace_back("x-amz-date", date.view());
    pairs.emplace_back("x-amz-content-sha256", payload_hash);
    const auto q = uri.find('?');
    const std::string_view path = uri.substr(0, q);
    const std::string query =
        q == std::string_view::npos ? std::string() : canonical_query(uri.substr(q + 1));
    std::string& canonical = scratch.canonical;
    write_canonical_request(canonical, method, path, query, pairs, payload_hash);
    const SigningKey key = key_for(date.view().substr(0, 8));
    if (!signature_matches(key, region, date.view(), canonical, auth.signature)) {
        return unexpected(AuthError::SignatureMismatch{});
    }
    return {};
}

}  // namespace

Result<void, AuthError> verify_seed(std::string_view method, std::string_view uri,
                                    const HeaderMap& headers, const ParsedAuth& auth,
                                    std::string_view secret, std::string_view region,
                                    UnixSeconds request_time, std::string_view payload_hash) {
    return verify_seed_by(
        method, uri, headers, auth,
        [&](std::string_view date8) { return derive_signing_key(secret, date8, region, "s3"); },
        region, request_time, payload_hash);
}

bool has_presigned_query_params(std::string_view raw_query) {
    for (std::string_view piece : split(raw_query, '&')) {
        if (ascii_iequals(piece.substr(0, piece.find('=')), "X-Amz-Algorithm")) return true;
    }
    return false;
}

namespace {

// A Signature Version 2 request: "AWS <access key>:<signature>" in the header, or a query
// with the AWSAccessKeyId and Signature parameters (keys exact, as that scheme writes them).
bool signature_v2_header(std::string_view authorization) {
    return authorization.starts_with("AWS ");
}
bool signature_v2_query(std::string_view raw_query) {
    bool key = false;
    bool signature = false;
    for_each_piece(raw_query, '&', [&](std::string_view piece) {
        const std::string_view name = piece.substr(0, piece.find('='));
        key = key || name == "AWSAccessKeyId";
        signature = signature || name == "Signature";
    });
    return key && signature;
}

}  // namespace

Result<PresignedQuery, AuthError> parse_presigned_query(std::string_view target) {
    const auto malformed = [](FixedText reason) {
        return unexpected(AuthError::MalformedPresigned{reason});
    };
    const auto q = target.find('?');
    if (q == std::string_view::npos) return malformed("missing query string");
    std::optional<std::string> algorithm, credential, date, expires, signed_headers, signature;
    for (std::string_view piece : split(target.substr(q + 1), '&')) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, eq);
        std::optional<std::string>* slot = key == "X-Amz-Algorithm"       ? &algorithm
                                           : key == "X-Amz-Credential"    ? &credential
                                           : key == "X-Amz-Date"          ? &date
                                           : key == "X-Amz-Expires"       ? &expires
                                           : key == "X-Amz-SignedHeaders" ? &signed_headers
                                           : key == "X-Amz-Signature"     ? &signature
                                                                          : nullptr;
        if (slot != nullptr) *slot = percent_decode(piece.substr(eq + 1));
    }
    if (!algorithm) return malformed("X-Amz-Algorithm missing");
    if (!credential) return malformed("X-Amz-Credential missing");
    if (!date) return malformed("X-Amz-Date missing");
    if (!expires) return malformed("X-Amz-Expires missing");
    if (!signed_headers) return malformed("X-Amz-SignedHeaders missing");
    if (!signature) return malformed("X-Amz-Signature missing");
    if (*algorithm != kAlgorithm) {
        return unexpected(AuthError::PresignedAlgorithm{std::move(*algorithm)});
    }
    const auto seconds = parse_u64(*expires);
    if (!seconds) return malformed("X-Amz-Expires not an integer");
    if (*seconds < 1 || *seconds > kMaxPresignedExpires) {
        return unexpected(AuthError::PresignedExpiresOutOfRange{*seconds});
    }
    const auto scope = split_scope(*credential);
    if (!scope) return malformed("X-Amz-Credential scope has wrong shape");
    PresignedQuery out;
    out.access_key = (*scope)[0];
    out.date = (*scope)[1];
    out.region = (*scope)[2];
    out.service = (*scope)[3];
    out.signed_headers = split_signed_headers(*signed_headers);
    if (out.signed_headers.empty()) return malformed("X-Amz-SignedHeaders must list >=1 header");
    out.signature = std::move(*signature);
    out.expires = *seconds;
    ZV_TRY(out.request_time, parse_amz_date(*date));
    return out;
}

namespace {

// The first value (percent-decoded) of the query parameter that stands for the
// "x-amz-content-sha256" header: its name in any letter case, as the signers that put it
// there write it "X-Amz-Content-Sha256".
std::optional<std::string> presigned_content_sha256(std::string_view raw_query) {
    std::optional<std::string> out;
    for_each_piece(raw_query, '&', [&](std::string_view piece) {
        const auto eq = piece.find('=');
        if (out ||
            !ascii_iequals(percent_decode_bytes(piece.substr(0, eq)), "x-amz-content-sha256")) {
            return;
        }
        out = percent_decode_bytes(eq == std::string_view::npos ? std::string_view()
                                                                : piece.substr(eq + 1));
    });
    return out;
}

// The parameters of a presigned URL that carry its signature, which stay in its query.
bool signature_parameter(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "X-Amz-Algorithm", "X-Amz-Credential",    "X-Amz-Date",
        "X-Amz-Expires",   "X-Amz-SignedHeaders", "X-Amz-Signature",
    };
    return std::any_of(std::begin(kNames), std::end(kNames),
                       [name](std::string_view n) { return ascii_iequals(n, name); });
}

// Whether `name` could be a header field's name (an HTTP token).
bool is_token(std::string_view name) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kMarks.find(c) != std::string_view::npos;
    });
}

// Whether `value` could be a header field's value: no control character but TAB.
bool is_field_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

}  // namespace

std::optional<AppError> hoist_presigned_parameters(Request& request) {
    const auto q = request.target.find('?');
    if (q == std::string::npos) return std::nullopt;
    const std::string_view raw_query = std::string_view(request.target).substr(q + 1);
    std::string kept;
    std::vector<std::pair<std::string, std::string>> hoisted;
    for_each_piece(raw_query, '&', [&](std::string_view piece) {
        const auto eq = piece.find('=');
        std::string name = percent_decode_bytes(piece.substr(0, eq));
        if (!ascii_iequals(std::string_view(name).substr(0, 6), "x-amz-") ||
            signature_parameter(name)) {
            if (!kept.empty()) kept += '&';
            kept += piece;
            return;
        }
        hoisted.emplace_back(ascii_lower(name), percent_decode_bytes(eq == std::string_view::npos
                                                                         ? std::string_view()
                                                                         : piece.substr(eq + 1)));
    });
    if (hoisted.empty()) return std::nullopt;
    for (std::size_t i = 0; i < hoisted.size(); ++i) {
        const auto& [name, value] = hoisted[i];
        if (!is_token(name) || !is_field_value(value)) {
            return AppError::InvalidRequest{
                "a presigned URL parameter cannot stand for a request header"};
        }
        // One meaning per name: a header and a parameter (or two parameters) that disagree
        // are refused rather than one of them chosen.
        for (const std::string_view given : request.headers.get_all(name)) {
            if (zendrova_io::trim_blank(given) != zendrova_io::trim_blank(value)) {
                return AppError::InvalidRequest{
                    "a presigned URL parameter and a request header of the same name differ"};
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (hoisted[j].first == name && hoisted[j].second != value) {
                return AppError::InvalidRequest{
                    "a presigned URL parameter is given twice with different values"};
            }
        }
    }
    for (const auto& [name, value] : hoisted) {
        if (!request.headers.contains(name)) request.headers.append(name, value);
    }
    request.target.resize(kept.empty() ? q : q + 1);
    request.target += kept;
    return std::nullopt;
}

namespace {

// verify_presigned with the signing key of the request's day from `key_for(date8)`, asked
// for only once the scope and the times have passed.
template <class KeyFor>
Result<void, AuthError> verify_presigned_by(std::string_view method, std::string_view target,
                                            const HeaderMap& headers, const PresignedQuery& query,
                                            KeyFor&& key_for, std::string_view region,
                                            UnixNanos now) {
    ZV_TRY_VOID(check_scope(query.region, query.service, region));
    if (query.date.size() != 8) {
        return unexpected(AuthError::MalformedPresigned{"X-Amz-Credential date must be YYYYMMDD"});
    }
    const __int128 t = static_cast<__int128>(query.request_time) * kNanos;
    if (t - now > static_cast<__int128>(kMaxSkewSeconds) * kNanos) {
        return unexpected(AuthError::RequestTimeTooSkewed{});
    }
    if (now > t + static_cast<__int128>(query.expires) * kNanos) {
        return unexpected(AuthError::PresignedExpired{});
    }
    if (query.request_time > 253402300799) {
        return unexpected(AuthError::Signer{"sign: request time out of range"});
    }
    // The client signed its own query (every parameter but the signature, the X-Amz-*
    // ones included) and exactly the headers it named; nothing is added to either.
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view raw_query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // The payload hash is the one the URL names, as a header would name it.
    const std::optional<std::string> named_payload = presigned_content_sha256(raw_query);
    ZV_TRY(const std::string_view payload_hash, signable_body(named_payload));
    const std::string canonical_q = canonical_query(raw_query, "X-Amz-Signature");
    SignatureScratch& scratch = signature_scratch();
    scratch.pairs.clear();
    scratch.joined.clear();
    append_signed_header_pairs(headers, query.signed_headers, scratch.pairs, scratch.joined);
    std::string& canonical = scratch.canonical;
    write_canonical_request(canonical, method, path, canonical_q, scratch.pairs, payload_hash);
    const AmzDate date(query.request_time);
    const SigningKey key = key_for(date.view().substr(0, 8));
    if (!signature_matches(key, region, date.view(), canonical, query.signature)) {
        return unexpected(AuthError::SignatureMismatch{});
    }
    return {};
}

}  // namespace

Result<void, AuthError> verify_presigned(std::string_view method, std::string_view target,
                                         const HeaderMap& headers, const PresignedQuery& query,
                                         std::string_view secret, std::string_view region,
                                         UnixNanos now) {
    return verify_presigned_by(
        method, target, headers, query,
        [&](std::string_view date8) { return derive_signing_key(secret, date8, region, "s3"); },
        region, now);
}

bool amz_headers_signed(const HeaderMap& headers, const std::vector<std::string>& signed_headers) {
    return all_amz_headers_signed(headers, signed_headers);
}

namespace {

// The header path of run_check, on the Authorization value's own bytes.
Result<void, AuthError> check_authorization(const AuthState& state, const Request& request,
                                            std::string_view authorization, UnixNanos now) {
    if (!is_visible_ascii(authorization)) {
        return unexpected(AuthError::MalformedAuthorization{"Authorization not ASCII"});
    }
    if (signature_v2_header(authorization)) {
        return unexpected(AuthError::UnsupportedSignatureVersion{});
    }
    ZV_TRY(AuthFields auth, parse_authorization_fields(authorization));
    const auto amz_date = first_header(request.headers, "x-amz-date");
    if (!amz_date) return unexpected(AuthError::MissingAmzDate{});
    if (!is_visible_ascii(*amz_date)) return unexpected(AuthError::MalformedAmzDate{"non-ASCII"});
    ZV_TRY(UnixSeconds request_time, parse_amz_date(*amz_date));
    ZV_TRY_VOID(check_skew(request_time, now));
    if (amz_date->size() < 8 || auth.date != amz_date->substr(0, 8)) {
        return unexpected(
            AuthError::MalformedAuthorization{"scope date does not match x-amz-date"});
    }
    if (!state.secret_for(auth.access_key)) {
        return unexpected(AuthError::UnrecognizedAccessKey{std::string(auth.access_key)});
    }
    ZV_TRY(std::string_view payload_hash, signable_body_from_headers(request.headers));
    // The target as received is the signed URI, unless it lacks its leading "/".
    const bool as_is = !request.target.empty() && request.target[0] == '/';
    ZV_TRY_VOID(verify_seed_by(
        request.method, as_is ? std::string_view(request.target) : path_and_query(request),
        request.headers, auth,
        [&](std::string_view date8) { return *state.signing_key(auth.access_key, date8); },
        state.region(), request_time, payload_hash));
    // A header the signature does not cover could have been added to a captured request;
    // an x-amz-* header changes what a request does, so each must be signed.
    if (!all_amz_headers_signed(request.headers, auth.signed_headers)) {
        return unexpected(AuthError::UnsignedHeaders{});
    }
    return {};
}

}  // namespace

Result<void, AuthError> run_check(const AuthState& state, const Request& request, UnixNanos now) {
    if (const auto authorization = first_header(request.headers, "authorization")) {
        return check_authorization(state, request, *authorization, now);
    }
    const auto query = request.query();
    if (!query) return unexpected(AuthError::MissingAuthorization{});
    if (!has_presigned_query_params(*query)) {
        if (signature_v2_query(*query)) return unexpected(AuthError::UnsupportedSignatureVersion{});
        return unexpected(AuthError::MissingAuthorization{});
    }
    ZV_TRY(PresignedQuery presigned, parse_presigned_query(request.target));
    if (!state.secret_for(presigned.access_key)) {
        return unexpected(AuthError::UnrecognizedAccessKey{presigned.access_key});
    }
    ZV_TRY_VOID(verify_presigned_by(
        request.method, request.target, request.headers, presigned,
        [&](std::string_view date8) { return *state.signing_key(presigned.access_key, date8); },
        state.region(), now));
    // The query's X-Amz-* parameters are signed with the query; headers only when listed.
    if (!amz_headers_signed(request.headers, presigned.signed_headers)) {
        return unexpected(AuthError::UnsignedHeaders{});
    }
    return {};
}

UnixNanos wall_clock_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

zendrova_io::http::Middleware sigv4(zendrova_io::Rc<AuthState> state,
                                    std::function<UnixNanos()> clock) {
    return [state = std::move(state), clock = std::move(clock)](
               Request request, const zendrova_io::http::Handler& next) {
        auto checked = run_check(*state, request, clock());
        if (!checked) return ready(AppError(std::move(checked).error()).into_response());
        // Verified without an Authorization header: a presigned URL, whose x-amz-*
        // parameters are read from here on as the headers they stand for.
        if (!first_header(request.headers, "authorization")) {
            if (std::optional<AppError> refused = hoist_presigned_parameters(request)) {
                return ready(std::move(*refused).into_response());
            }
        }
        return next(std::move(request));
    };
}

}  // namespace zendrovad::s3
