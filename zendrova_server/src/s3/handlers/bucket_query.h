#pragma once

// The query string of the bucket routes, decoded.

#include "s3/handlers/operations.h"
#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"
#include "zendrovad/s3/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zendrovad::s3 {

// The parameters the bucket routes read, each present only when its key occurs in the
// query (a key without "=" or with an empty value is present with the empty text).
// Values are percent-decoded as SigV4 signs them ("+" stays "+", a space is "%20"); other
// keys are ignored.
struct BucketQuery {
    std::optional<std::string> location;
    std::optional<std::string> versioning;
    std::optional<std::string> list_type;
    std::optional<std::string> force;
    std::optional<std::string> prefix;
    std::optional<uint32_t> max_keys;
    std::optional<std::string> continuation_token;
    std::optional<std::string> start_after;
    std::optional<std::string> delimiter;
    std::optional<std::string> marker;
    std::optional<std::string> encoding_type;
    std::optional<std::string> fetch_owner;

    // Decodes the raw query (nothing: no query). Fails with the plain-text 400 the
    // request is answered with before any handler runs: "Failed to deserialize query
    // string: " and the cause, e.g. "duplicate field `prefix`", "max-keys: invalid digit
    // found in string", "invalid encoding".
    static zendrova_io::Result<BucketQuery, zendrova_io::http::Response> decode(
        std::optional<std::string_view> raw_query);
};

// Parses an unsigned 32-bit decimal number with an optional leading "+"; on failure the
// cause: "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
zendrova_io::Result<uint32_t, std::string_view> parse_u32(std::string_view text);

// The refusal of a bucket GET whose raw query asks for something the front end does not
// serve (unserved_query of the bucket's GET), e.g. "GetBucketAcl is not implemented";
// nothing when there is none.
std::optional<S3Refusal> unimplemented_subresource(std::string_view raw_query);

}  // namespace zendrovad::s3
