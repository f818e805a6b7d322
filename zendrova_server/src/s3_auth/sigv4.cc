#include "zendrovad/s3/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace zendrovad::s3 {

using zendrova_io::Result;
using zendrova_io::unexpected;
using zendrova_io::http::HeaderMap;
using zendrova_io::http::Request;
using zendrova_io::http::Response;

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr int64_t kNanos = 1'000'000'000;

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(kWhitespace);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(kWhitespace);
    return s.substr(b, e - b + 1);
}

std::string_view trim_start(std::string_view s) {
    const auto b = s.find_first_not_of(kWhitespace);
    return b == std::string_view::npos ? std::string_view() : s.substr(b);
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

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Signed header names: split at ";", empty names dropped, ASCII lower-cased.
std::vector<std::string> split_signed_headers(std::string_view list) {
    std::vector<std::string> out;
    for (std::string_view name : split(list, ';')) {
        if (!name.empty()) out.push_back(zendrova_io::http::ascii_lower(name));
    }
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

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The pairs handed to the signer for the client's signed header names: the first header
// of each name, when present and readable; a name without such a header is left out.
HeaderPairs signed_header_pairs(const HeaderMap& headers, const std::vector<std::string>& names) {
    HeaderPairs pairs;
    pairs.reserve(names.size() + 2);
    for (const std::string& name : names) {
        const auto value = headers.get(name);
        if (value && is_visible_ascii(*value)) pairs.emplace_back(name, std::string(*value));
    }
    return pairs;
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
        secrets_.insert_or_assign(std::move(access), std::move(secret));
    }
}

std::optional<std::string_view> AuthState::secret_for(std::string_view access_key) const {
    const auto it = secrets_.find(std::string(access_key));
    if (it == secrets_.end()) return std::nullopt;
    return std::string_view(it->second);
}

bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // volatile keeps the compiler from turning the loop into an early-exit compare.
    volatile uint8_t acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        acc = acc | static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return acc == 0;
}

Result<ParsedAuth, AuthError> parse_authorization(std::string_view value) {
    const auto malformed = [](FixedText reason) {
        return unexpected(AuthError::MalformedAuthorization{reason});
    };
    if (!value.starts_with(kAlgorithm)) return malformed("expected AWS4-HMAC-SHA256 algorithm");
    std::optional<std::string_view> credential, signed_headers, signature;
    for (std::string_view piece : split(trim_start(value.substr(kAlgorithm.size())), ',')) {
        piece = trim(piece);
        if (piece.starts_with("Credential=")) {
            credential = piece.substr(11);
        } else if (piece.starts_with("SignedHeaders=")) {
            signed_headers = piece.substr(14);
        } else if (piece.starts_with("Signature=")) {
            signature = piece.substr(10);
        }
    }
    if (!credential) return malformed("Credential field missing");
    if (!signed_headers) return malformed("SignedHeaders field missing");
    if (!signature) return malformed("Signature field missing");
    const auto scope = split(*credential, '/');
    if (scope.size() != 5 || scope[4] != "aws4_request") {
        return malformed("Credential scope has wrong shape");
    }
    ParsedAuth out;
    out.access_key = scope[0];
    out.date = scope[1];
    out.region = scope[2];
    out.service = scope[3];
    out.signed_headers = split_signed_headers(*signed_headers);
    if (out.signed_headers.empty()) return malformed("SignedHeaders must list >=1 header");
    out.signature = *signature;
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

std::string format_amz_date(UnixSeconds t) {
    const int64_t days = t / 86400;
    const int64_t secs = t % 86400;
    // civil_from_days
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, m, d, secs / 3600, secs / 60 % 60,
                       secs % 60);
}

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
           std::all_of(hex.begin(), hex.end(), [](char c) { return hex_value(c) >= 0; });
}

Result<std::string, AuthError> signable_body_from_headers(const HeaderMap& headers) {
    const auto value = headers.get("x-amz-content-sha256");
    if (!value) return std::string(kUnsignedPayload);
    if (!is_visible_ascii(*value)) {
        return unexpected(AuthError::UnsupportedContentSha256{"non-ASCII"});
    }
    if (*value == kUnsignedPayload || *value == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" ||
        *value == "STREAMING-UNSIGNED-PAYLOAD-TRAILER" ||
        *value == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER" || is_hex_sha256(*value)) {
        return std::string(*value);
    }
    return unexpected(AuthError::UnsupportedContentSha256{std::string(*value)});
}

std::string percent_decode_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    const std::string bytes = percent_decode_bytes(text);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = [&](std::size_t k) { return static_cast<uint8_t>(bytes[k]); };
        const uint8_t lead = b(i);
        std::size_t len = 0;
        uint32_t cp = 0, min = 0;
        if (lead < 0x80) {
            out += bytes[i++];
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            len = 2, cp = lead & 0x1F, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            len = 3, cp = lead & 0x0F, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            len = 4, cp = lead & 0x07, min = 0x10000;
        }
        // The longest prefix that could still begin a valid sequence is replaced by one
        // U+FFFD, as the standard's "maximal subpart" rule does.
        std::size_t k = 1;
        bool ok = len != 0;
        if (ok) {
            for (; k < len; ++k) {
                if (i + k >= bytes.size() || (b(i + k) & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (b(i + k) & 0x3F);
                if (k == 1) {
                    // Reject overlongs and surrogates at the second byte already.
                    const uint32_t partial = cp << (6 * (len - 2));
                    if (partial < (min & ~0x3Fu) ||
                        (len == 3 && partial >= 0xD800 && partial <= 0xDFFF) ||
                        partial > 0x10FFFF) {
                        ok = false;
                        break;
                    }
                }
            }
        }
        if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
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

std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view canonical_query_text, HeaderPairs headers,
                              std::string_view payload_hash) {
    // A later pair of a name replaces an earlier one: stable sort, then keep the last.
    for (auto& [name, value] : headers) name = zendrova_io::http::ascii_lower(name);
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    out.reserve(256);
    out += method;
    out += '\n';
    out += path.empty() ? std::string_view("/") : path;
    out += '\n';
    out += canonical_query_text;
    out += '\n';
    std::string names;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i + 1 < headers.size() && headers[i + 1].first == headers[i].first) continue;
        const auto& [name, value] = headers[i];
        out += name;
        out += ':';
        // Trimmed, inner runs of blanks made one space.
        bool blank = false;
        bool any = false;
        for (char c : value) {
            if (c == ' ' || c == '\t') {
                blank = true;
                continue;
            }
            if (blank && any) out += ' ';
            blank = false;
            any = true;
            out += c;
        }
        out += '\n';
        if (!names.empty()) names += ';';
        names += name;
    }
    out += '\n';
    out += names;
    out += '\n';
    out += payload_hash;
    return out;
}

std::string string_to_sign(UnixSeconds request_time, std::string_view region,
                           std::string_view canonical_request_text) {
    const std::string date = format_amz_date(request_time);
    std::string out;
    out.reserve(160);
    out += kAlgorithm;
    out += '\n';
    out += date;
    out += '\n';
    out.append(date, 0, 8);
    out += '/';
    out += region;
    out += "/s3/aws4_request\n";
    out += sha256_hex(canonical_request_text);
    return out;
}

namespace {

std::string compute_signature(std::string_view secret, std::string_view region,
                              UnixSeconds request_time, std::string_view canonical) {
    const std::string sts = string_to_sign(request_time, region, canonical);
    const std::string date = format_amz_date(request_time).substr(0, 8);
    const SigningKey key = derive_signing_key(secret, date, region, "s3");
    return hmac_sha256_hex(key, sts);
}

}  // namespace

Result<void, AuthError> verify_seed(std::string_view method, std::string_view uri,
                                    const HeaderMap& headers, const ParsedAuth& auth,
                                    std::string_view secret, std::string_view region,
                                    UnixSeconds request_time, std::string_view payload_hash) {
    ZV_TRY_VOID(check_scope(auth.region, auth.service, region));
    if (request_time < 0 || request_time > 253402300799) {
        return unexpected(AuthError::Signer{"sign: request time out of range"});
    }
    HeaderPairs pairs = signed_header_pairs(headers, auth.signed_headers);
    pairs.emplace_back("x-amz-date", format_amz_date(request_time));
    pairs.emplace_back("x-amz-content-sha256", std::string(payload_hash));
    const auto q = uri.find('?');
    const std::string_view path = uri.substr(0, q);
    const std::string query =
        q == std::string_view::npos ? std::string() : canonical_query(uri.substr(q + 1));
    const std::string canonical =
        canonical_request(method, path, query, std::move(pairs), payload_hash);
    const std::string expected = compute_signature(secret, region, request_time, canonical);
    if (!constant_time_eq(expected, auth.signature)) {
        return unexpected(AuthError::SignatureMismatch{});
    }
    return {};
}

bool has_presigned_query_params(std::string_view raw_query) {
    for (std::string_view piece : split(raw_query, '&')) {
        if (iequals(piece.substr(0, piece.find('=')), "X-Amz-Algorithm")) return true;
    }
    return false;
}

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
    const auto scope = split(*credential, '/');
    if (scope.size() != 5 || scope[4] != "aws4_request") {
        return malformed("X-Amz-Credential scope has wrong shape");
    }
    PresignedQuery out;
    out.access_key = scope[0];
    out.date = scope[1];
    out.region = scope[2];
    out.service = scope[3];
    out.signed_headers = split_signed_headers(*signed_headers);
    if (out.signed_headers.empty()) return malformed("X-Amz-SignedHeaders must list >=1 header");
    out.signature = std::move(*signature);
    out.expires = *seconds;
    ZV_TRY(out.request_time, parse_amz_date(*date));
    return out;
}

Result<void, AuthError> verify_presigned(std::string_view method, std::string_view target,
                                         const HeaderMap& headers, const PresignedQuery& query,
                                         std::string_view secret, std::string_view region,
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
    const std::string canonical_q = canonical_query(target.substr(q + 1), "X-Amz-Signature");
    const std::string canonical =
        canonical_request(method, path, canonical_q,
                          signed_header_pairs(headers, query.signed_headers), kUnsignedPayload);
    const std::string expected = compute_signature(secret, region, query.request_time, canonical);
    if (!constant_time_eq(expected, query.signature)) {
        return unexpected(AuthError::SignatureMismatch{});
    }
    return {};
}

Result<void, AuthError> run_check(const AuthState& state, const Request& request, UnixNanos now) {
    if (const auto authorization = request.headers.get("authorization")) {
        if (!is_visible_ascii(*authorization)) {
            return unexpected(AuthError::MalformedAuthorization{"Authorization not ASCII"});
        }
        ZV_TRY(ParsedAuth auth, parse_authorization(*authorization));
        const auto amz_date = request.headers.get("x-amz-date");
        if (!amz_date) return unexpected(AuthError::MissingAmzDate{});
        if (!is_visible_ascii(*amz_date))
            return unexpected(AuthError::MalformedAmzDate{"non-ASCII"});
        ZV_TRY(UnixSeconds request_time, parse_amz_date(*amz_date));
        ZV_TRY_VOID(check_skew(request_time, now));
        if (amz_date->size() < 8 || auth.date != amz_date->substr(0, 8)) {
            return unexpected(
                AuthError::MalformedAuthorization{"scope date does not match x-amz-date"});
        }
        const auto secret = state.secret_for(auth.access_key);
        if (!secret) return unexpected(AuthError::UnrecognizedAccessKey{auth.access_key});
        ZV_TRY(std::string payload_hash, signable_body_from_headers(request.headers));
        return verify_seed(request.method, path_and_query(request), request.headers, auth, *secret,
                           state.region(), request_time, payload_hash);
    }
    const auto query = request.query();
    if (!query || !has_presigned_query_params(*query)) {
        return unexpected(AuthError::MissingAuthorization{});
    }
    ZV_TRY(PresignedQuery presigned, parse_presigned_query(request.target));
    const auto secret = state.secret_for(presigned.access_key);
    if (!secret) return unexpected(AuthError::UnrecognizedAccessKey{presigned.access_key});
    return verify_presigned(request.method, request.target, request.headers, presigned, *secret,
                            state.region(), now);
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
        return next(std::move(request));
    };
}

}  // namespace zendrovad::s3
