/*
 * Turns the query and header text of object requests into checked values, and object metadata back
 * into response headers. Conditional headers take the longest path: each field's lines are parsed
 * into entity-tags or epoch seconds, gathered in a VersionConditions, and then judged against an
 * object. A read is judged at once and may be answered with 412 or 304, while a write gets a
 * predicate that the engine receives with the operation. Malformed input comes back as an error or
 * an empty optional, never as an exception thrown here.
 */
#include "s3/handlers/object_common.h"

#include "zendrova_io/civil_date.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/utf8.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/s3/auth.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::civil_from_days;
using zendrova_io::days_from_civil;
using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::Result;
using zendrova_io::unexpected;
using zendrova_io::http::HeaderMap;
using zendrova_io::http::Response;
using zendrova_storage::StorageError;
using zendrova_storage::StorageErrorKind;

Result<ObjectQuery, Response> ObjectQuery::decode(std::optional<std::string_view> raw_query) {
    // "+" is read as the signature read it: itself, not a space.
    auto parsed = zendrova_io::http::Query::parse(raw_query, zendrova_io::http::QueryPlus::Literal);
    if (!parsed) return unexpected(std::move(parsed).error().into_response());
    const zendrova_io::http::Query& q = *parsed;
    ObjectQuery out;
    std::optional<zendrova_io::http::QueryError> failure;
    q.take_text("versionId", out.version_id, failure);
    // An earlier failure is kept: partNumber is not even looked at then, so its own error cannot
    // replace the first one.
    if (!failure) {
        auto n = q.u32("partNumber");
        if (!n) {
            failure = std::move(n).error();
        } else {
            out.part_number = *n;
        }
    }
    q.take_text("uploadId", out.upload_id, failure);
    q.take_text("uploads", out.uploads, failure);
    if (failure) return unexpected(failure->into_response());
    return out;
}

namespace {

// Unicode White_Space at the end of `s`: its length in bytes, 0 when none.
size_t white_space_suffix(std::string_view s) {
    // A white space character takes one to three bytes in UTF-8, so the three shortest tails are
    // tried. For U+3000, bytes E3 80 80, the tails "80" and "80 80" do not match, and the full
    // three bytes do. Requiring the match to equal `len` makes sure it reaches the end of `s`.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        if (zendrova_io::white_space_len(tail) == len) return len;
    }
    return 0;
}

}  // namespace

// A success can hold no value: an absent, empty or all-blank id means that no version was named.
// Only text that is neither blank, "null" nor UUID-like is an error.
Result<std::optional<std::string>, AppError> parse_version_id(std::optional<std::string_view> raw) {
    if (!raw) return std::optional<std::string>();
    std::string_view v = *raw;
    while (size_t n = zendrova_io::white_space_len(v)) v.remove_prefix(n);
    while (size_t n = white_space_suffix(v)) v.remove_suffix(n);
    if (v.empty()) return std::optional<std::string>();
    // The comparison is exact, so "NULL" goes on to the digit check and fails there at "N".
    if (v == "null") return std::optional<std::string>("null");
    size_t hex = 0;
    for (const char c : v) {
        // Hyphens are skipped and only digits counted: the 36 characters of a hyphenated UUID less
        // its 4 hyphens leave the 32 required below. The id is returned as it was written, with
        // its hyphens and letter case kept.
        if (c == '-') continue;
        const bool is_hex =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!is_hex) {
            return unexpected(AppError(AppError::BadRequest{
                "invalid versionId: must be empty, the literal \"null\", or a canonical UUID"}));
        }
        ++hex;
    }
    if (hex != 32) {
        return unexpected(AppError(AppError::BadRequest{
            "invalid versionId: must be empty, the literal \"null\", or a canonical UUID"}));
    }
    return std::optional<std::string>(std::string(v));
}

bool is_header_value(std::string_view value) {
    for (const char ch : value) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the `< 0x20` test.
        // The cast lets them through, so UTF-8 text passes while control characters such as CR and
        // LF do not.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void populate_object_headers(HeaderMap& headers, const zendrova_storage::ObjectInfo& info) {
    const auto put = [&](std::string_view name, std::string_view value) {
        // A value that cannot stand in a header is left out and the other fields are still set, so
        // one odd stored content type does not fail the whole response.
        if (is_header_value(value)) headers.set(name, value);
    };
    // The fields below and the few a response adds to them, in one allocation.
    headers.reserve(headers.size() + 8);
    // The quoted ETag is built in place when it is of the usual size (32 hex digits).
    std::array<char, 66> quoted;
    // Declared outside the branch because `etag` may view it until the header is set. The array
    // holds up to 64 characters plus two quotes; a 65-character ETag needs 67 bytes and takes this
    // string.
    std::string long_etag;
    std::string_view etag;
    if (info.etag.size() + 2 <= quoted.size()) {
        quoted[0] = '"';
        std::copy(info.etag.begin(), info.etag.end(), quoted.begin() + 1);
        quoted[info.etag.size() + 1] = '"';
        etag = std::string_view(quoted.data(), info.etag.size() + 2);
    } else {
        long_etag = '"' + info.etag + '"';
        etag = long_etag;
    }
    put("etag", etag);
    // Milliseconds are cut to whole seconds, the precision of an HTTP date. The condition checks
    // below cut the same way, so a client that sends this date back compares equal.
    put("last-modified",
        zendrova_io::http::http_date_text(static_cast<int64_t>(info.mod_time_ms / 1000)).view());
    if (info.content_type) put("content-type", *info.content_type);
    if (!info.version_id.empty()) put("x-amz-version-id", info.version_id);
}

std::optional<std::string_view> visible_header(const HeaderMap& headers, std::string_view name) {
    const std::optional<std::string_view> v = headers.get(name);
    // An absent header and one with other characters give the same empty result; callers cannot
    // tell them apart.
    if (!v || !is_visible_ascii(*v)) return std::nullopt;
    return v;
}

std::optional<uint64_t> parse_u64_decimal(std::string_view v) {
    // One leading plus sign is accepted. "+" alone is then empty and refused, and "++1" fails at
    // its second sign.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With n = 1844674407370955161, the digit 5 gives a
        // limit equal to n and reaches UINT64_MAX exactly; the digit 6 gives a limit one lower, so
        // the number is refused instead of wrapping.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view v) {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    return v;
}

// "*" or a comma-separated list of entity-tags; empty list elements are skipped.
std::optional<VersionConditions::Tags> parse_tags(std::string_view value) {
    VersionConditions::Tags out;
    value = trim(value);
    if (value == "*") {
        out.any = true;
        return out;
    }
    // Each round takes one element and shortens `value` past its comma, or empties it after the
    // last. The value `"a", W/"b"` becomes (false, a) and (true, b).
    while (!value.empty()) {
        const size_t comma = value.find(',');
        std::string_view item = trim(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (item.empty()) continue;
        // The weakness mark stands outside the quotes, so it must come off before they are looked
        // for. It is kept as a flag because strong comparison needs it later.
        const bool weak = item.starts_with("W/");
        if (weak) item.remove_prefix(2);
        if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
            item = item.substr(1, item.size() - 2);
        }
        // A quote left over here was unpaired or inside the tag. One bad element rejects the whole
        // list, so a condition is never applied in part.
        if (item.empty() || item.find_first_of("\" \t") != std::string_view::npos) {
            return std::nullopt;
        }
        out.tags.emplace_back(weak, std::string(item));
    }
    // A value that is blank or holds only commas names no tag, which is an error and not an absent
    // condition.
    if (out.tags.empty()) return std::nullopt;
    return out;
}

// An IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", as seconds since the Unix epoch.
std::optional<int64_t> parse_imf_fixdate(std::string_view v) {
    static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    v = trim(v);
    // Every field has a fixed place, so the length and separators are checked first. After that
    // the reads below at offsets 5, 8, 12, 17, 20 and 23 stay inside the 29 characters.
    if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
        v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT") {
        return std::nullopt;
    }
    if (std::find(std::begin(kDays), std::end(kDays), v.substr(0, 3)) == std::end(kDays)) {
        return std::nullopt;
    }
    // Accepts digits only, so a sign or a blank inside a field fails. With at most four digits,
    // the sum cannot overflow.
    const auto number = [&](size_t at, size_t len) -> std::optional<int64_t> {
        int64_t n = 0;
        for (const char c : v.substr(at, len)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    const auto month_at = std::find(std::begin(kMonths), std::end(kMonths), v.substr(8, 3));
    const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2),
               minute = number(20, 2), second = number(23, 2);
    if (month_at == std::end(kMonths) || !day || !year || !hour || !minute || !second) {
        return std::nullopt;
    }
    const auto month = static_cast<unsigned>(month_at - std::begin(kMonths) + 1);
    const int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
    // Converting the day count back catches days the month does not have: 31 April does not come
    // back as day 31. Second 60 is allowed for a leap second and equals second 0 of the next
    // minute.
    if (*day < 1 || static_cast<int64_t>(civil_from_days(days).day) != *day || *hour > 23 ||
        *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    // For 6 November 1994, 08:49:37, this is 9075 * 86400 + 28800 + 2940 + 37 = 784111777.
    return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// Tags are compared without quotes, as parse_tags stored them and as the object keeps its ETag.
// With `strong`, a tag marked weak cannot match even when its text is equal.
bool tag_matches(const VersionConditions::Tags& list, const zendrova_storage::ObjectInfo& info,
                 bool strong) {
    for (const auto& [weak, tag] : list.tags) {
        if (strong && weak) continue;
        if (tag == info.etag) return true;
    }
    return false;
}

}  // namespace

// A null `current` means there is no object, which fails either condition, even `If-Match: *`.
// If-Match takes precedence: when it is given, If-Unmodified-Since is not consulted.
bool VersionConditions::required_hold(const zendrova_storage::ObjectInfo* current) const {
    if (if_match) {
        return current != nullptr && (if_match->any || tag_matches(*if_match, *current, true));
    }
    if (if_unmodified_since) {
        // An object changed at 1500 ms counts as second 1, so it still holds against a date of
        // second 1. Comparing milliseconds would make it look newer than its own Last-Modified.
        return current != nullptr &&
               static_cast<int64_t>(current->mod_time_ms / 1000) <= *if_unmodified_since;
    }
    return true;
}

// If-None-Match takes precedence over If-Modified-Since. With no object it holds, so
// `If-None-Match: *` on a write means "create only". Weak tags count here, unlike in If-Match.
bool VersionConditions::changed_as_asked(const zendrova_storage::ObjectInfo* current) const {
    if (if_none_match) {
        return current == nullptr ||
               (!if_none_match->any && !tag_matches(*if_none_match, *current, false));
    }
    if (if_modified_since) {
        // The bound is strict: an object changed in the very second named counts as unmodified.
        // With no object the condition fails.
        return current != nullptr &&
               static_cast<int64_t>(current->mod_time_ms / 1000) > *if_modified_since;
    }
    return true;
}

bool VersionConditions::hold(const zendrova_storage::ObjectInfo* current) const {
    return required_hold(current) && changed_as_asked(current);
}

std::optional<int> VersionConditions::read_refusal(
    const zendrova_storage::ObjectInfo& current) const {
    // The order decides the answer when both groups fail: a failed If-Match or If-Unmodified-Since
    // gives 412 before a 304 is considered.
    if (!required_hold(&current)) return 412;
    if (!changed_as_asked(&current)) return 304;
    return std::nullopt;
}

// `prefix` is put before each field name, so the same rules can read a differently named set of
// headers; an empty one reads the standard fields. Absent fields stay empty, while one that cannot
// be read fails the whole call instead of being ignored.
Result<VersionConditions, AppError> parse_version_conditions(const HeaderMap& headers,
                                                             std::string_view prefix) {
    VersionConditions out;
    // Every line of the field `prefix` + `suffix`, in arrival order.
    const auto field_of = [&](std::string_view suffix) {
        std::string name(prefix);
        name += suffix;
        return headers.get_all(name);
    };
    // An entity-tag list given on several lines is the one list they make together, as
    // HTTP reads a list field; "*" stands only alone.
    const auto tags = [&](std::string_view suffix,
                          std::optional<VersionConditions::Tags>& field) -> bool {
        const std::vector<std::string_view> lines = field_of(suffix);
        for (const std::string_view line : lines) {
            std::optional<VersionConditions::Tags> part = parse_tags(line);
            // Returning here can leave `field` partly filled. That does no harm, since a false
            // result makes the whole parse return an error and `out` is dropped.
            if (!part || (part->any && lines.size() > 1)) return false;
            if (!field) {
                field = std::move(part);
            } else {
                for (auto& tag : part->tags) field->tags.push_back(std::move(tag));
            }
        }
        return true;
    };
    // A date is one value: on more than one line it cannot be read.
    const auto date = [&](std::string_view suffix, std::optional<int64_t>& field) -> bool {
        const std::vector<std::string_view> lines = field_of(suffix);
        // No line at all is a success that leaves the field empty; the parse result below can only
        // be empty for a date that was present and unreadable.
        if (lines.empty()) return true;
        if (lines.size() > 1) return false;
        field = parse_imf_fixdate(lines.front());
        return field.has_value();
    };
    if (!tags("if-match", out.if_match) || !tags("if-none-match", out.if_none_match)) {
        return unexpected(AppError(
            AppError::InvalidRequest{"a conditional header holds no valid entity-tag list"}));
    }
    if (!date("if-modified-since", out.if_modified_since) ||
        !date("if-unmodified-since", out.if_unmodified_since)) {
        return unexpected(AppError(
            AppError::InvalidRequest{"a conditional header holds no single valid HTTP date"}));
    }
    return out;
}

// An empty result means the read may go on; otherwise the response is complete and is to be sent
// in place of the object. Malformed conditions are answered here too.
std::optional<Response> refused_read(const HeaderMap& headers,
                                     const zendrova_storage::ObjectInfo& info,
                                     std::string_view bucket, std::string_view key) {
    Result<VersionConditions, AppError> conditions = parse_version_conditions(headers, "");
    if (!conditions) return std::move(conditions).error().into_response();
    const std::optional<int> status = conditions->read_refusal(info);
    if (!status) return std::nullopt;
    if (*status == 412) {
        return AppError(zendrova_storage::StorageError::precondition_failed(std::string(bucket),
                                                                            std::string(key)))
            .into_response();
    }
    // Not Modified carries the validators a cache needs and no body.
    Response r;
    r.status = 304;
    populate_object_headers(r.headers, info);
    // populate_object_headers may have set a content type, which describes a body this response
    // does not have. The removal must therefore follow that call.
    r.headers.remove("content-type");
    return r;
}

Result<zendrova_storage::Engine::WritePrecondition, AppError> write_precondition(
    const HeaderMap& headers) {
    ZV_TRY(VersionConditions conditions, parse_version_conditions(headers, ""));
    // This follows the parse, so an unreadable date is reported as an invalid request and only a
    // readable one as unsupported.
    if (conditions.if_modified_since) {
        return unexpected(
            AppError(AppError::NotImplemented{"If-Modified-Since on a write is not supported"}));
    }
    // Without conditions the engine gets a default-constructed precondition instead of a predicate
    // that would agree to everything.
    if (conditions.empty()) return zendrova_storage::Engine::WritePrecondition();
    // The predicate owns the parsed conditions, whose tags are copies of the header text, so it
    // stays valid after the request's headers are gone. It accepts null for a key that has no
    // current object.
    return zendrova_storage::Engine::WritePrecondition(
        [conditions = std::move(conditions)](const zendrova_storage::ObjectInfo* current) {
            return conditions.hold(current);
        });
}

}  // namespace zendrovad::s3
