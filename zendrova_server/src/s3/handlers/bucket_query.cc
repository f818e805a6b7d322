/*
 * Decodes the raw query of a bucket request into a BucketQuery, or into the finished response that
 * refuses it. One failure slot is passed through the reads of all parameters and looked at once at
 * the end, so a BucketQuery is handed out only when no read has failed.
 */
#include "s3/handlers/bucket_query.h"

#include "s3/handlers/operations.h"
#include "zendrova_io/http/router.h"

#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Result;
using zendrova_io::unexpected;
using zendrova_io::http::Response;

Result<uint32_t, std::string_view> parse_u32(std::string_view text) {
    // Only one "+" is dropped: "+7" gives 7, a lone "+" is refused as empty and "++7" as an
    // invalid digit.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return unexpected(std::string_view("cannot parse integer from empty string"));
    uint64_t n = 0;
    // The digits are checked before the value is built, so "99999999999x" is reported as an
    // invalid digit and not as too large.
    for (const char c : text) {
        if (c < '0' || c > '9')
            return unexpected(std::string_view("invalid digit found in string"));
    }
    for (const char c : text) {
        // n is at most UINT32_MAX before each step, so the 64-bit sum cannot wrap; 4294967295
        // passes and 4294967296 is refused.
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > UINT32_MAX) {
            return unexpected(std::string_view("number too large to fit in target type"));
        }
    }
    return static_cast<uint32_t>(n);
}

Result<BucketQuery, Response> BucketQuery::decode(std::optional<std::string_view> raw_query) {
    // "+" is read as the signature read it: itself, not a space.
    auto parsed = zendrova_io::http::Query::parse(raw_query, zendrova_io::http::QueryPlus::Literal);
    if (!parsed) return unexpected(std::move(parsed).error().into_response());
    const zendrova_io::http::Query& q = *parsed;
    BucketQuery out;
    std::optional<zendrova_io::http::QueryError> failure;
    q.take_text("location", out.location, failure);
    q.take_text("versioning", out.versioning, failure);
    q.take_text("list-type", out.list_type, failure);
    q.take_text("force", out.force, failure);
    q.take_text("prefix", out.prefix, failure);
    std::optional<std::string> max_keys;
    q.take_text("max-keys", max_keys, failure);
    // The number is parsed only while no failure is recorded, so an earlier cause is not replaced
    // by this one. "max-keys=" is present with empty text and therefore fails, while an absent key
    // leaves out.max_keys empty.
    if (!failure && max_keys) {
        auto n = parse_u32(*max_keys);
        if (!n) {
            failure = zendrova_io::http::QueryError{
                "Failed to deserialize query string: max-keys: " + std::string(n.error())};
        } else {
            out.max_keys = *n;
        }
    }
    q.take_text("continuation-token", out.continuation_token, failure);
    q.take_text("start-after", out.start_after, failure);
    q.take_text("delimiter", out.delimiter, failure);
    q.take_text("marker", out.marker, failure);
    q.take_text("encoding-type", out.encoding_type, failure);
    q.take_text("fetch-owner", out.fetch_owner, failure);
    if (failure) return unexpected(failure->into_response());
    return out;
}

std::optional<S3Refusal> unimplemented_subresource(std::string_view raw_query) {
    return unserved_query(S3Resource::Bucket, "GET", raw_query);
}

}  // namespace zendrovad::s3
