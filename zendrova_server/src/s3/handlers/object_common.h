#pragma once

// What the object handlers share: the decoded query of the object routes, the version id
// check, the metadata headers of an object version and the engine's answers that are
// the client's fault.

#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"
#include "zendrova_storage/engine.h"
#include "zendrova_storage/error.h"
#include "zendrova_storage/object.h"
#include "zendrovad/s3/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrovad::s3 {

// The query of "/{bucket}/{*key}": each field present when its key occurs ("uploads"
// with any value, an empty one included). Percent-decoded as SigV4 signs them ("+" stays
// "+"); other keys are ignored.
struct ObjectQuery {
    std::optional<std::string> version_id;
    std::optional<uint32_t> part_number;
    std::optional<std::string> upload_id;
    std::optional<std::string> uploads;

    // Fails with the plain-text 400 "Failed to deserialize query string: …" for a key
    // given twice, a malformed escape or a partNumber that is not an unsigned 32-bit
    // decimal.
    static zendrova_io::Result<ObjectQuery, zendrova_io::http::Response> decode(
        std::optional<std::string_view> raw_query);
};

// The requested version: nothing for absent or blank (after trimming Unicode white
// space), "null" for "null", the trimmed text when it holds only "-" and hex digits with
// exactly 32 hex digits; otherwise 400 BadRequest.
zendrova_io::Result<std::optional<std::string>, AppError> parse_version_id(
    std::optional<std::string_view> raw);

// Whether `value` may be sent as a header value: TAB or 0x20..0xFF except 0x7F.
bool is_header_value(std::string_view value);

// Sets "etag" (quoted), "last-modified", "content-type" (when present) and
// "x-amz-version-id" (when not empty), each replacing an earlier value and each left out
// when it is not a valid header value.
void populate_object_headers(zendrova_io::http::HeaderMap& headers,
                             const zendrova_storage::ObjectInfo& info);

// The value of header `name` when present and visible ASCII (TAB, 0x20..0x7E).
std::optional<std::string_view> visible_header(const zendrova_io::http::HeaderMap& headers,
                                               std::string_view name);

// Parses an unsigned 64-bit decimal, one leading "+" allowed before digits.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

// The conditions a request states about a version of an object, from the headers
// `prefix` + "if-match", "if-none-match", "if-modified-since" and "if-unmodified-since"
// (prefix "" for the object written, "x-amz-copy-source-" for a copy's source).
struct VersionConditions {
    // An entity-tag list: "*", or tags (quoted or bare, "W/" marking a weak one).
    struct Tags {
        bool any = false;
        std::vector<std::pair<bool, std::string>> tags;  // (weak, opaque text without quotes)
    };
    std::optional<Tags> if_match;
    std::optional<Tags> if_none_match;
    std::optional<int64_t> if_modified_since;  // seconds since the Unix epoch
    std::optional<int64_t> if_unmodified_since;

    bool empty() const {
        return !if_match && !if_none_match && !if_modified_since && !if_unmodified_since;
    }
    // Whether `current` (nullptr: the key has no version) meets every condition, judged
    // as HTTP orders them: If-Match (strong comparison), else If-Unmodified-Since; then
    // If-None-Match (weak comparison), else If-Modified-Since. A date condition is not
    // met by a key without a version; modification times compare in whole seconds.
    bool hold(const zendrova_storage::ObjectInfo* current) const;
    // The status a read answers instead of `current`'s object, in the same order: 412
    // when If-Match (else If-Unmodified-Since) fails, then 304 when If-None-Match matches
    // (else when the object is not modified since If-Modified-Since); nothing when the
    // object is to be served.
    std::optional<int> read_refusal(const zendrova_storage::ObjectInfo& current) const;

private:
    bool required_hold(const zendrova_storage::ObjectInfo* current) const;
    bool changed_as_asked(const zendrova_storage::ObjectInfo* current) const;
};

// The answer of a GET or HEAD whose conditional headers the object `info` does not meet
// (VersionConditions::read_refusal), or nothing when it is to be served. Malformed
// conditions are refused with 400 InvalidRequest.
std::optional<zendrova_io::http::Response> refused_read(const zendrova_io::http::HeaderMap& headers,
                                                        const zendrova_storage::ObjectInfo& info,
                                                        std::string_view bucket,
                                                        std::string_view key);

// Reads the conditions of `headers` named with `prefix` (see VersionConditions). An
// entity-tag field given on several lines is read as the one list they make. A list
// without any tag, "*" beside another line, a date that is not an IMF-fixdate ("Sun, 06
// Nov 1994 08:49:37 GMT"), or a date field on more than one line, is refused with 400
// InvalidRequest.
zendrova_io::Result<VersionConditions, AppError> parse_version_conditions(
    const zendrova_io::http::HeaderMap& headers, std::string_view prefix);

// The engine condition of a write from its If-Match, If-None-Match and
// If-Unmodified-Since headers (empty when it carries none): judged by
// VersionConditions::hold on the key's newest version under the key's lock. Refused: a
// malformed header (400 InvalidRequest), and If-Modified-Since, which HTTP defines for
// reads only (501 NotImplemented).
zendrova_io::Result<zendrova_storage::Engine::WritePrecondition, AppError> write_precondition(
    const zendrova_io::http::HeaderMap& headers);

}  // namespace zendrovad::s3
