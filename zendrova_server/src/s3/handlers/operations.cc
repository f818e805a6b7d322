#include "s3/handlers/operations.h"

#include "zendrova_io/ascii.h"

#include <algorithm>
#include <array>
#include <span>

namespace zendrovad::s3 {

namespace {

// A key either selects an operation (a sub-resource: "?acl", "?uploads") or changes what
// an operation does (a parameter: "?partNumber", "?versionId").
enum class Kind { Selects, Changes };

// A cell of the tables: kServed, or the message of the refusal.
constexpr FixedText kServed = "";

// One key of a resource and what each method makes of it. HEAD is judged as GET.
struct Rule {
    std::string_view key;
    Kind kind;
    FixedText get;
    FixedText put;
    FixedText post;
    FixedText del;
};

// GET "/" is ListBuckets, served without parameters; it is the only method of the path.
constexpr Rule kService[] = {
    {"bucket-region", Kind::Changes, "ListBuckets with bucket-region is not implemented",
     "ListBuckets with bucket-region is not implemented",
     "ListBuckets with bucket-region is not implemented",
     "ListBuckets with bucket-region is not implemented"},
    {"continuation-token", Kind::Changes, "ListBuckets with continuation-token is not implemented",
     "ListBuckets with continuation-token is not implemented",
     "ListBuckets with continuation-token is not implemented",
     "ListBuckets with continuation-token is not implemented"},
    {"max-buckets", Kind::Changes, "ListBuckets with max-buckets is not implemented",
     "ListBuckets with max-buckets is not implemented",
     "ListBuckets with max-buckets is not implemented",
     "ListBuckets with max-buckets is not implemented"},
    {"prefix", Kind::Changes, "ListBuckets with prefix is not implemented",
     "ListBuckets with prefix is not implemented", "ListBuckets with prefix is not implemented",
     "ListBuckets with prefix is not implemented"},
};

// "/{bucket}". Served without a sub-resource: PUT CreateBucket, HEAD HeadBucket, DELETE
// DeleteBucket (the parameter "force" read), GET ListObjects V1 or V2 (the parameters
// "list-type", "prefix", "delimiter", "max-keys", "marker", "continuation-token",
// "start-after", "encoding-type" and "fetch-owner" read by the listing, which refuses
// the values it does not serve), POST DeleteObjects.
constexpr Rule kBucket[] = {
    {"accelerate", Kind::Selects, "GetBucketAccelerateConfiguration is not implemented",
     "PutBucketAccelerateConfiguration is not implemented", "POST ?accelerate is not implemented",
     "DELETE ?accelerate is not implemented"},
    {"acl", Kind::Selects, "GetBucketAcl is not implemented", "PutBucketAcl is not implemented",
     "POST ?acl is not implemented", "DELETE ?acl is not implemented"},
    {"analytics", Kind::Selects, "ListBucketAnalyticsConfigurations is not implemented",
     "PutBucketAnalyticsConfiguration is not implemented", "POST ?analytics is not implemented",
     "DeleteBucketAnalyticsConfiguration is not implemented"},
    {"cors", Kind::Selects, "GetBucketCors is not implemented", "PutBucketCors is not implemented",
     "POST ?cors is not implemented", "DeleteBucketCors is not implemented"},
    {"delete", Kind::Selects, "GET ?delete is not implemented", "PUT ?delete is not implemented",
     kServed, "DELETE ?delete is not implemented"},
    {"encryption", Kind::Selects, "GetBucketEncryption is not implemented",
     "PutBucketEncryption is not implemented", "POST ?encryption is not implemented",
     "DeleteBucketEncryption is not implemented"},
    {"intelligent-tiering", Kind::Selects,
     "ListBucketIntelligentTieringConfigurations is not implemented",
     "PutBucketIntelligentTieringConfiguration is not implemented",
     "POST ?intelligent-tiering is not implemented",
     "DeleteBucketIntelligentTieringConfiguration is not implemented"},
    {"inventory", Kind::Selects, "ListBucketInventoryConfigurations is not implemented",
     "PutBucketInventoryConfiguration is not implemented", "POST ?inventory is not implemented",
     "DeleteBucketInventoryConfiguration is not implemented"},
    {"lifecycle", Kind::Selects, "GetBucketLifecycleConfiguration is not implemented",
     "PutBucketLifecycleConfiguration is not implemented", "POST ?lifecycle is not implemented",
     "DeleteBucketLifecycle is not implemented"},
    {"location", Kind::Selects, kServed, "PUT ?location is not implemented",
     "POST ?location is not implemented", "DELETE ?location is not implemented"},
    {"logging", Kind::Selects, "GetBucketLogging is not implemented",
     "PutBucketLogging is not implemented", "POST ?logging is not implemented",
     "DELETE ?logging is not implemented"},
    {"metadataTable", Kind::Selects, "GetBucketMetadataTableConfiguration is not implemented",
     "PUT ?metadataTable is not implemented",
     "CreateBucketMetadataTableConfiguration is not implemented",
     "DeleteBucketMetadataTableConfiguration is not implemented"},
    {"metrics", Kind::Selects, "ListBucketMetricsConfigurations is not implemented",
     "PutBucketMetricsConfiguration is not implemented", "POST ?metrics is not implemented",
     "DeleteBucketMetricsConfiguration is not implemented"},
    {"notification", Kind::Selects, "GetBucketNotificationConfiguration is not implemented",
     "PutBucketNotificationConfiguration is not implemented",
     "POST ?notification is not implemented", "DELETE ?notification is not implemented"},
    {"object-lock", Kind::Selects, "GetObjectLockConfiguration is not implemented",
     "PutObjectLockConfiguration is not implemented", "POST ?object-lock is not implemented",
     "DELETE ?object-lock is not implemented"},
    {"ownershipControls", Kind::Selects, "GetBucketOwnershipControls is not implemented",
     "PutBucketOwnershipControls is not implemented", "POST ?ownershipControls is not implemented",
     "DeleteBucketOwnershipControls is not implemented"},
    {"policy", Kind::Selects, "GetBucketPolicy is not implemented",
     "PutBucketPolicy is not implemented", "POST ?policy is not implemented",
     "DeleteBucketPolicy is not implemented"},
    {"policyStatus", Kind::Selects, "GetBucketPolicyStatus is not implemented",
     "PUT ?policyStatus is not implemented", "POST ?policyStatus is not implemented",
     "DELETE ?policyStatus is not implemented"},
    {"publicAccessBlock", Kind::Selects, "GetPublicAccessBlock is not implemented",
     "PutPublicAccessBlock is not implemented", "POST ?publicAccessBlock is not implemented",
     "DeletePublicAccessBlock is not implemented"},
    {"replication", Kind::Selects, "GetBucketReplication is not implemented",
     "PutBucketReplication is not implemented", "POST ?replication is not implemented",
     "DeleteBucketReplication is not implemented"},
    {"requestPayment", Kind::Selects, "GetBucketRequestPayment is not implemented",
     "PutBucketRequestPayment is not implemented", "POST ?requestPayment is not implemented",
     "DELETE ?requestPayment is not implemented"},
    {"session", Kind::Selects, "CreateSession is not implemented",
     "PUT ?session is not implemented", "POST ?session is not implemented",
     "DELETE ?session is not implemented"},
    {"tagging", Kind::Selects, "GetBucketTagging is not implemented",
     "PutBucketTagging is not implemented", "POST ?tagging is not implemented",
     "DeleteBucketTagging is not implemented"},
    {"uploads", Kind::Selects, "ListMultipartUploads is not implemented",
     "PUT ?uploads is not implemented", "POST ?uploads is not implemented",
     "DELETE ?uploads is not implemented"},
    {"versioning", Kind::Selects, kServed, kServed, "POST ?versioning is not implemented",
     "DELETE ?versioning is not implemented"},
    {"versions", Kind::Selects, "ListObjectVersions is not implemented",
     "PUT ?versions is not implemented", "POST ?versions is not implemented",
     "DELETE ?versions is not implemented"},
    {"website", Kind::Selects, "GetBucketWebsite is not implemented",
     "PutBucketWebsite is not implemented", "POST ?website is not implemented",
     "DeleteBucketWebsite is not implemented"},
};

// "/{bucket}/{*key}". Served without a sub-resource: GET GetObject (with "versionId" and
// a Range), HEAD HeadObject, PUT PutObject or, with "x-amz-copy-source", CopyObject,
// DELETE DeleteObject ("versionId" only "null"); and the multipart steps below.
constexpr Rule kObject[] = {
    {"acl", Kind::Selects, "GetObjectAcl is not implemented", "PutObjectAcl is not implemented",
     "POST ?acl is not implemented", "DELETE ?acl is not implemented"},
    {"attributes", Kind::Selects, "GetObjectAttributes is not implemented",
     "PUT ?attributes is not implemented", "POST ?attributes is not implemented",
     "DELETE ?attributes is not implemented"},
    {"legal-hold", Kind::Selects, "GetObjectLegalHold is not implemented",
     "PutObjectLegalHold is not implemented", "POST ?legal-hold is not implemented",
     "DELETE ?legal-hold is not implemented"},
    {"renameObject", Kind::Selects, "GET ?renameObject is not implemented",
     "RenameObject is not implemented", "POST ?renameObject is not implemented",
     "DELETE ?renameObject is not implemented"},
    {"restore", Kind::Selects, "GET ?restore is not implemented", "PUT ?restore is not implemented",
     "RestoreObject is not implemented", "DELETE ?restore is not implemented"},
    {"retention", Kind::Selects, "GetObjectRetention is not implemented",
     "PutObjectRetention is not implemented", "POST ?retention is not implemented",
     "DELETE ?retention is not implemented"},
    {"select", Kind::Selects, "GET ?select is not implemented", "PUT ?select is not implemented",
     "SelectObjectContent is not implemented", "DELETE ?select is not implemented"},
    {"tagging", Kind::Selects, "GetObjectTagging is not implemented",
     "PutObjectTagging is not implemented", "POST ?tagging is not implemented",
     "DeleteObjectTagging is not implemented"},
    {"torrent", Kind::Selects, "GetObjectTorrent is not implemented",
     "PUT ?torrent is not implemented", "POST ?torrent is not implemented",
     "DELETE ?torrent is not implemented"},
    // CreateMultipartUpload; UploadPart and CompleteMultipartUpload.
    {"uploads", Kind::Selects, "GET ?uploads is not implemented", "PUT ?uploads is not implemented",
     kServed, "DELETE ?uploads is not implemented"},
    {"uploadId", Kind::Selects, "ListParts is not implemented", kServed, kServed,
     "AbortMultipartUpload is not implemented"},
    {"partNumber", Kind::Changes, "GetObject with partNumber is not implemented", kServed,
     "POST ?partNumber is not implemented", "DELETE ?partNumber is not implemented"},
    {"versionId", Kind::Changes, kServed, "PutObject with versionId is not implemented",
     "POST ?versionId is not implemented", kServed},
    {"response-cache-control", Kind::Changes,
     "GetObject with response header overrides is not implemented",
     "PUT ?response-cache-control is not implemented",
     "POST ?response-cache-control is not implemented",
     "DELETE ?response-cache-control is not implemented"},
    {"response-content-disposition", Kind::Changes,
     "GetObject with response header overrides is not implemented",
     "PUT ?response-content-disposition is not implemented",
     "POST ?response-content-disposition is not implemented",
     "DELETE ?response-content-disposition is not implemented"},
    {"response-content-encoding", Kind::Changes,
     "GetObject with response header overrides is not implemented",
     "PUT ?response-content-encoding is not implemented",
     "POST ?response-content-encoding is not implemented",
     "DELETE ?response-content-encoding is not implemented"},
    {"response-content-language", Kind::Changes,
     "GetObject with response header overrides is not implemented",
     "PUT ?response-content-language is not implemented",
     "POST ?response-content-language is not implemented",
     "DELETE ?response-content-language is not implemented"},
    {"response-content-type", Kind::Changes,
     "GetObject with response header overrides is not implemented",
     "PUT ?response-content-type is not implemented",
     "POST ?response-content-type is not implemented",
     "DELETE ?response-content-type is not implemented"},
    {"response-expires", Kind::Changes,
     "GetObject with response header overrides is not implemented",
     "PUT ?response-expires is not implemented", "POST ?response-expires is not implemented",
     "DELETE ?response-expires is not implemented"},
};

std::span<const Rule> rules_of(S3Resource resource) {
    switch (resource) {
        case S3Resource::Service:
            return kService;
        case S3Resource::Bucket:
            return kBucket;
        case S3Resource::Object:
            return kObject;
    }
    return {};
}

// The cell of `method`; nothing for a method the tables do not know (the router answers
// those 405 before any handler).
std::optional<FixedText> cell(const Rule& rule, std::string_view method) {
    if (method == "GET" || method == "HEAD") return rule.get;
    if (method == "PUT") return rule.put;
    if (method == "POST") return rule.post;
    if (method == "DELETE") return rule.del;
    return std::nullopt;
}

// Calls `visit` with the raw key of every "&"-separated piece of the query, in order,
// until it returns true.
template <class Visit>
bool any_key(std::string_view raw_query, Visit visit) {
    while (true) {
        const size_t amp = raw_query.find('&');
        const std::string_view piece = raw_query.substr(0, amp);
        if (visit(piece.substr(0, piece.find('=')))) return true;
        if (amp == std::string_view::npos) return false;
        raw_query.remove_prefix(amp + 1);
    }
}

const Rule* rule_for(std::span<const Rule> rules, std::string_view key) {
    for (const Rule& r : rules) {
        if (r.key == key) return &r;
    }
    return nullptr;
}

}  // namespace

std::optional<FixedText> unserved_query(S3Resource resource, std::string_view method,
                                        std::string_view raw_query) {
    const std::span<const Rule> rules = rules_of(resource);
    const bool selects_served = any_key(raw_query, [&](std::string_view key) {
        const Rule* r = rule_for(rules, key);
        if (r == nullptr || r->kind != Kind::Selects) return false;
        const std::optional<FixedText> c = cell(*r, method);
        return c && c->view().empty();
    });
    if (selects_served) return std::nullopt;
    std::optional<FixedText> refusal;
    any_key(raw_query, [&](std::string_view key) {
        const Rule* r = rule_for(rules, key);
        if (r == nullptr) return false;
        const std::optional<FixedText> c = cell(*r, method);
        if (!c || c->view().empty()) return false;
        refusal = *c;
        return true;
    });
    return refusal;
}

namespace {

// Request headers that ask for a feature of the stored object or bucket that the front
// end does not have: encryption, access grants, tags, retention, storage classes, website
// redirects. Carrying out the write without it would report success for something not
// done, so the request is refused. `accepted` lists the values (ASCII case ignored) that
// ask for nothing beyond what every object already is: with one owner per node "private"
// and the bucket-owner ACLs grant nobody else anything, and "STANDARD" is the only class.
struct HeaderRule {
    std::string_view name;  // lower case; with `prefix`, every header starting so
    bool prefix;
    std::array<std::string_view, 3> accepted;
    bool on_reads;   // also refused on GET and HEAD of an object
    bool on_bucket;  // also refused on PUT of a bucket (CreateBucket)
    FixedText message;
};

constexpr HeaderRule kHeaderRules[] = {
    {"x-amz-server-side-encryption",
     true,
     {},
     true,
     false,
     "Server-side encryption is not implemented"},
    {"x-amz-copy-source-server-side-encryption",
     true,
     {},
     true,
     false,
     "Server-side encryption is not implemented"},
    {"x-amz-acl",
     false,
     {"private", "bucket-owner-full-control", "bucket-owner-read"},
     false,
     true,
     "Access control lists are not implemented"},
    {"x-amz-grant-", true, {}, false, true, "Access control lists are not implemented"},
    {"x-amz-tagging", false, {}, false, false, "Object tagging is not implemented"},
    {"x-amz-object-lock-", true, {}, false, false, "Object Lock is not supported"},
    {"x-amz-storage-class",
     false,
     {"STANDARD"},
     false,
     false,
     "Storage classes other than STANDARD are not implemented"},
    {"x-amz-website-redirect-location",
     false,
     {},
     false,
     false,
     "Website redirects are not implemented"},
};

std::optional<FixedText> unserved_header(S3Resource resource, std::string_view method,
                                         const zendrova_io::http::HeaderMap& headers) {
    const bool object_write =
        resource == S3Resource::Object && (method == "PUT" || method == "POST");
    const bool object_read =
        resource == S3Resource::Object && (method == "GET" || method == "HEAD");
    const bool bucket_put = resource == S3Resource::Bucket && method == "PUT";
    if (!object_write && !object_read && !bucket_put) return std::nullopt;
    for (const auto& [name, value] : headers) {
        for (const HeaderRule& rule : kHeaderRules) {
            if (rule.prefix ? !name.starts_with(rule.name) : name != rule.name) continue;
            if ((object_read && !rule.on_reads) || (bucket_put && !rule.on_bucket)) continue;
            const std::string_view asked = zendrova_io::trim_blank(value);
            const bool accepted = std::any_of(
                rule.accepted.begin(), rule.accepted.end(), [asked](std::string_view a) {
                    return !a.empty() && zendrova_io::ascii_iequals(asked, a);
                });
            if (!accepted) return rule.message;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<FixedText> unserved_operation(S3Resource resource, std::string_view method,
                                            std::string_view raw_query,
                                            const zendrova_io::http::HeaderMap& headers) {
    if (resource == S3Resource::Object) {
        // A copy into a part would otherwise be taken for a CopyObject onto the key, or
        // for an UploadPart of the (empty) request body.
        const bool to_part = any_key(raw_query, [](std::string_view key) {
            return key == "partNumber" || key == "uploadId";
        });
        if (headers.contains("x-amz-copy-source-range") ||
            (to_part && headers.contains("x-amz-copy-source"))) {
            return FixedText("UploadPartCopy is not implemented");
        }
    }
    if (auto refused = unserved_query(resource, method, raw_query)) return refused;
    return unserved_header(resource, method, headers);
}

}  // namespace zendrovad::s3
