#include "s3/handlers/bucket_query.h"

#include "zendrova_io/http/router.h"

#include <array>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Result;
using zendrova_io::unexpected;
using zendrova_io::http::Response;

Result<uint32_t, std::string_view> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return unexpected(std::string_view("cannot parse integer from empty string"));
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return unexpected(std::string_view("invalid digit found in string"));
    }
    for (const char c : text) {
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > UINT32_MAX) {
            return unexpected(std::string_view("number too large to fit in target type"));
        }
    }
    return static_cast<uint32_t>(n);
}

Result<BucketQuery, Response> BucketQuery::decode(std::optional<std::string_view> raw_query) {
    auto parsed = zendrova_io::http::Query::parse(raw_query);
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
    if (failure) return unexpected(failure->into_response());
    return out;
}

namespace {

struct Subresource {
    std::string_view key;
    FixedText message;
};

constexpr std::array<Subresource, 22> kUnimplemented = {{
    {"acl", "GetBucketAcl is not implemented"},
    {"cors", "GetBucketCors is not implemented"},
    {"policy", "GetBucketPolicy is not implemented"},
    {"policyStatus", "GetBucketPolicyStatus is not implemented"},
    {"lifecycle", "GetBucketLifecycleConfiguration is not implemented"},
    {"encryption", "GetBucketEncryption is not implemented"},
    {"tagging", "GetBucketTagging is not implemented"},
    {"logging", "GetBucketLogging is not implemented"},
    {"notification", "GetBucketNotificationConfiguration is not implemented"},
    {"replication", "GetBucketReplication is not implemented"},
    {"website", "GetBucketWebsite is not implemented"},
    {"object-lock", "GetObjectLockConfiguration is not implemented"},
    {"accelerate", "GetBucketAccelerateConfiguration is not implemented"},
    {"analytics", "ListBucketAnalyticsConfigurations is not implemented"},
    {"inventory", "ListBucketInventoryConfigurations is not implemented"},
    {"metrics", "ListBucketMetricsConfigurations is not implemented"},
    {"ownershipControls", "GetBucketOwnershipControls is not implemented"},
    {"publicAccessBlock", "GetPublicAccessBlock is not implemented"},
    {"intelligent-tiering", "ListBucketIntelligentTieringConfigurations is not implemented"},
    {"requestPayment", "GetBucketRequestPayment is not implemented"},
    {"versions", "ListObjectVersions is not implemented"},
    {"uploads", "ListMultipartUploads is not implemented"},
}};

}  // namespace

std::optional<FixedText> unimplemented_subresource(std::string_view raw_query) {
    while (true) {
        const size_t amp = raw_query.find('&');
        const std::string_view piece = raw_query.substr(0, amp);
        const std::string_view key = piece.substr(0, piece.find('='));
        for (const Subresource& s : kUnimplemented) {
            if (s.key == key) return s.message;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        raw_query.remove_prefix(amp + 1);
    }
}

}  // namespace zendrovad::s3
