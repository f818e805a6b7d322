#include "s3/handlers/operations.h"

#include "s3/handlers/buckets.h"
#include "s3/handlers/objects.h"
#include "zendrova_io/ascii.h"
#include "zendrova_io/percent.h"
#include "zendrovad/s3/body_source.h"
#include "zendrovad/s3/error.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zendrovad::s3 {

namespace {

// ---- Request headers ----
//
// The groups of request headers that change what an operation does. An operation honours
// the groups its row lists; a header of a group it does not list is refused.
enum HeaderGroup : uint16_t {
    // Read by the layers every request goes through, or known to change nothing: honoured
    // by every operation.
    kEvery = 0,
    // If-Match, If-None-Match, If-Unmodified-Since.
    kConditions = 1 << 0,
    kIfModifiedSince = 1 << 1,
    kRange = 1 << 2,
    // "x-amz-checksum-mode: ENABLED" asks a read for the checksums stored with the object.
    // None is ever stored (checksums are verified on the way in, never kept), so the
    // answer carries none, which is what such a read answers for an object stored
    // without one.
    kChecksumMode = 1 << 3,
    kCopySource = 1 << 4,
    kCopySourceConditions = 1 << 5,
    kCopyDirectives = 1 << 6,
    kAcl = 1 << 7,
    kStorageClass = 1 << 8,
    kBucketCreation = 1 << 9,
    // The checksums of the request body that the body layer verifies (its one list:
    // is_verified_checksum_header) and "x-amz-sdk-checksum-algorithm", which names the one
    // sent: honoured where the body layer reads the body. A completion's checksum is one of
    // the whole object, never of its document: it is not honoured there, since the object's
    // bytes are not read again to check it.
    kBodyChecksums = 1 << 10,
    // "x-amz-checksum-algorithm" and "x-amz-checksum-type": the kind of checksum an object
    // or its parts would keep. None is kept, so they ask for nothing where an object is
    // written.
    kChecksumKinds = 1 << 11,
    // Honoured by no operation.
    kNever = 1 << 15,
};

// One request header (in kPrefixRules: every header whose name starts so). `accepted`
// lists the values (ASCII case ignored, blanks around them trimmed) that ask for nothing
// beyond what every object and bucket already is; empty: any value. `text` is the
// refusal's whole message, or empty for "<Operation> with <header> is not implemented".
// `one_value`, for a header that carries one value, is the S3 code of the 400 that
// answers its lines when they differ (HeaderMap::single): acting on one of them would
// pass a request whose other lines ask for something else. Identical lines count as one.
// Empty: a list, or lines that are each judged alone.
struct HeaderRule {
    std::string_view name;  // lower case
    HeaderGroup group;
    std::array<std::string_view, 3> accepted = {};
    FixedText text = "";
    std::string_view one_value = {};
};

// Exact names, sorted (looked up by binary search). Standard headers outside "x-amz-*"
// that no rule names pass; an "x-amz-*" header that neither these nor kPrefixRules name
// is refused.
constexpr HeaderRule kHeaderRules[] = {
    // The SDKs' retry bookkeeping: an id per call and the attempt's number.
    {"amz-sdk-invocation-id", kEvery},
    {"amz-sdk-request", kEvery},
    // Metadata other than Content-Type is not kept (the README's list of what the front
    // end does not do says so); on a request that stores nothing they mean nothing.
    {"cache-control", kEvery},
    {"content-disposition", kEvery},
    // "aws-chunked" is read by the body layer; any other coding is metadata, not kept.
    {"content-encoding", kEvery},
    {"content-language", kEvery},
    // Content-Length, Content-MD5, Expect and Transfer-Encoding are the body layer's: it
    // frames the body, verifies the digest and answers the interim 100.
    {"content-length", kEvery},
    {"content-md5", kEvery, {}, "", "InvalidDigest"},
    // Kept with an object by PutObject, CopyObject (REPLACE) and CreateMultipartUpload.
    {"content-type", kEvery},
    {"expect", kEvery},
    {"expires", kEvery},
    {"if-match", kConditions},
    {"if-modified-since", kIfModifiedSince},
    {"if-none-match", kConditions},
    {"if-unmodified-since", kConditions},
    {"range", kRange, {}, "", "InvalidArgument"},
    {"transfer-encoding", kEvery},
    // Only the owner's own grants: with one owner per node these grant nobody anything.
    {"x-amz-acl",
     kAcl,
     {"private", "bucket-owner-full-control", "bucket-owner-read"},
     "Access control lists are not implemented"},
    {"x-amz-bucket-object-lock-enabled",
     kBucketCreation,
     {"false"},
     "Object Lock is not supported"},
    {"x-amz-bypass-governance-retention", kNever, {}, "Object Lock is not supported"},
    // The algorithm of the checksum a body carries (or, on CreateMultipartUpload, its
    // parts carry): the body layer verifies the checksum itself.
    {"x-amz-checksum-algorithm", kChecksumKinds},
    {"x-amz-checksum-mode", kChecksumMode, {"ENABLED"}},
    // The kind of checksum an upload's object would keep; none is kept.
    {"x-amz-checksum-type", kChecksumKinds},
    // The signature check reads it, and the body layer the payload mode it names.
    {"x-amz-content-sha256", kEvery, {}, "", "InvalidRequest"},
    {"x-amz-copy-source", kCopySource, {}, "", "InvalidRequest"},
    {"x-amz-copy-source-if-match", kCopySourceConditions},
    {"x-amz-copy-source-if-modified-since", kCopySourceConditions},
    {"x-amz-copy-source-if-none-match", kCopySourceConditions},
    {"x-amz-copy-source-if-unmodified-since", kCopySourceConditions},
    {"x-amz-copy-source-range", kNever, {}, "UploadPartCopy is not implemented"},
    // The signature check reads it.
    {"x-amz-date", kEvery},
    // The body layer reads it (the length of an aws-chunked body once decoded).
    {"x-amz-decoded-content-length", kEvery},
    // Buckets have no owner account to compare with.
    {"x-amz-expected-bucket-owner", kNever},
    {"x-amz-if-match-initiated-time", kNever},
    {"x-amz-if-match-last-modified-time", kNever},
    {"x-amz-if-match-size", kNever},
    // A copy keeps its source's Content-Type (COPY) or takes the request's (REPLACE); no
    // other metadata is kept either way.
    {"x-amz-metadata-directive", kCopyDirectives, {"COPY", "REPLACE"}, "", "InvalidArgument"},
    {"x-amz-mfa", kNever},
    // Objects are the bucket owner's and ACLs are off, whatever else is asked.
    {"x-amz-object-ownership", kBucketCreation, {"BucketOwnerEnforced"}},
    // An acknowledgement that the requester pays: no bucket here charges a requester
    // (PutBucketRequestPayment is not served), and for such a bucket it changes nothing.
    {"x-amz-request-payer", kEvery},
    // The body layer reads it (which x-amz-checksum-* header carries the body's checksum).
    {"x-amz-sdk-checksum-algorithm", kBodyChecksums, {}, "", "InvalidRequest"},
    {"x-amz-source-expected-bucket-owner", kNever},
    {"x-amz-storage-class",
     kStorageClass,
     {"STANDARD"},
     "Storage classes other than STANDARD are not implemented"},
    {"x-amz-tagging", kNever, {}, "Object tagging is not implemented"},
    // Objects have no tags, so a copy's tags are its source's (none).
    {"x-amz-tagging-directive", kCopyDirectives, {"COPY"}},
    // The body layer reads it (checksums sent after the body).
    {"x-amz-trailer", kEvery},
    // Names the client, as User-Agent does.
    {"x-amz-user-agent", kEvery},
    {"x-amz-website-redirect-location", kNever, {}, "Website redirects are not implemented"},
    {"x-amz-write-offset-bytes", kNever},
};

constexpr bool header_rules_sorted() {
    for (size_t i = 1; i < std::size(kHeaderRules); ++i) {
        if (!(kHeaderRules[i - 1].name < kHeaderRules[i].name)) return false;
    }
    return true;
}
static_assert(header_rules_sorted(), "kHeaderRules must be sorted by name");

// The x-amz-checksum-* headers that the body layer verifies (is_verified_checksum_header);
// every other name of that family but those kHeaderRules names is refused.
constexpr HeaderRule kVerifiedChecksumRule = {
    "x-amz-checksum-", kBodyChecksums, {}, "", "InvalidRequest"};

// Families of headers, by the start of their names; the first that matches decides.
constexpr HeaderRule kPrefixRules[] = {
    {"x-amz-copy-source-server-side-encryption",
     kNever,
     {},
     "Server-side encryption is not implemented"},
    {"x-amz-grant-", kNever, {}, "Access control lists are not implemented"},
    // User metadata is not kept (the README says so); refusing it would refuse the many
    // clients that send it by default.
    {"x-amz-meta-", kEvery},
    {"x-amz-object-lock-", kNever, {}, "Object Lock is not supported"},
    {"x-amz-server-side-encryption", kNever, {}, "Server-side encryption is not implemented"},
};

const HeaderRule* header_rule(std::string_view name) {
    const auto* end = std::end(kHeaderRules);
    const auto* it =
        std::lower_bound(std::begin(kHeaderRules), end, name,
                         [](const HeaderRule& r, std::string_view n) { return r.name < n; });
    if (it != end && it->name == name) return it;
    if (is_verified_checksum_header(name)) return &kVerifiedChecksumRule;
    for (const HeaderRule& r : kPrefixRules) {
        if (name.starts_with(r.name)) return &r;
    }
    return nullptr;
}

// ---- Operations ----

// Whether a row applies with or without an "x-amz-copy-source" header.
enum class CopySource : uint8_t { Any, Without, With };

// Query keys a row names: at most a few, so a fixed array (unused slots empty).
using Keys = std::array<std::string_view, 7>;

// One operation of a resource and method. `selected_by`: the query keys that select it
// (any one of them does); none: it is what the method does when no key selects anything.
// `reads`: the other query parameters its handler reads. `handler`: the route entry that
// serves it, nullptr for an operation that is not served (named so that its refusal says
// what was asked for).
struct Operation {
    S3Resource resource;
    std::string_view method;
    std::string_view name;
    Keys selected_by = {};
    Keys reads = {};
    uint16_t headers = 0;
    CopySource copy = CopySource::Any;
    S3Handler handler = nullptr;
};

constexpr S3Resource kService = S3Resource::Service;
constexpr S3Resource kBucket = S3Resource::Bucket;
constexpr S3Resource kObject = S3Resource::Object;

constexpr uint16_t kObjectWrite = kConditions | kAcl | kStorageClass;

// The table. Served operations are the rows with a handler; rows without one name what a
// client asks for with that key and method so that the refusal can say it. Within a
// resource the methods come in the order the router registers them.
// clang-format off
const Operation kOperations[] = {
    // "/".
    {kService, "GET", "ListBuckets", {}, {}, 0, CopySource::Any, route_list_buckets},

    // "/{bucket}" and "/{bucket}/".
    {kBucket, "PUT", "CreateBucket", {}, {},
     kAcl | kBucketCreation, CopySource::Any, route_put_bucket},
    {kBucket, "PUT", "PutBucketVersioning", {"versioning"}, {},
     kBodyChecksums, CopySource::Any, route_put_bucket},
    {kBucket, "PUT", "PutBucketAbac", {"abac"}},
    {kBucket, "PUT", "PutBucketAccelerateConfiguration", {"accelerate"}},
    {kBucket, "PUT", "PutBucketAcl", {"acl"}},
    {kBucket, "PUT", "PutBucketAnalyticsConfiguration", {"analytics"}},
    {kBucket, "PUT", "PutBucketCors", {"cors"}},
    {kBucket, "PUT", "PutBucketEncryption", {"encryption"}},
    {kBucket, "PUT", "PutBucketIntelligentTieringConfiguration", {"intelligent-tiering"}},
    {kBucket, "PUT", "PutBucketInventoryConfiguration", {"inventory"}},
    {kBucket, "PUT", "PutBucketLifecycleConfiguration", {"lifecycle"}},
    {kBucket, "PUT", "PutBucketLogging", {"logging"}},
    {kBucket, "PUT", "UpdateBucketMetadataInventoryTableConfiguration", {"metadataInventoryTable"}},
    {kBucket, "PUT", "UpdateBucketMetadataJournalTableConfiguration", {"metadataJournalTable"}},
    {kBucket, "PUT", "PutBucketMetricsConfiguration", {"metrics"}},
    {kBucket, "PUT", "PutBucketNotificationConfiguration", {"notification"}},
    {kBucket, "PUT", "PutObjectLockConfiguration", {"object-lock"}},
    {kBucket, "PUT", "PutBucketOwnershipControls", {"ownershipControls"}},
    {kBucket, "PUT", "PutBucketPolicy", {"policy"}},
    {kBucket, "PUT", "PutPublicAccessBlock", {"publicAccessBlock"}},
    {kBucket, "PUT", "PutBucketReplication", {"replication"}},
    {kBucket, "PUT", "PutBucketRequestPayment", {"requestPayment"}},
    {kBucket, "PUT", "PutBucketTagging", {"tagging"}},
    {kBucket, "PUT", "PutBucketWebsite", {"website"}},

    // "force" removes the bucket with what it holds.
    {kBucket, "DELETE", "DeleteBucket", {}, {"force"}, 0, CopySource::Any, route_delete_bucket},
    {kBucket, "DELETE", "DeleteBucketAnalyticsConfiguration", {"analytics"}},
    {kBucket, "DELETE", "DeleteBucketCors", {"cors"}},
    {kBucket, "DELETE", "DeleteBucketEncryption", {"encryption"}},
    {kBucket, "DELETE", "DeleteBucketIntelligentTieringConfiguration", {"intelligent-tiering"}},
    {kBucket, "DELETE", "DeleteBucketInventoryConfiguration", {"inventory"}},
    {kBucket, "DELETE", "DeleteBucketLifecycle", {"lifecycle"}},
    {kBucket, "DELETE", "DeleteBucketMetadataConfiguration", {"metadataConfiguration"}},
    {kBucket, "DELETE", "DeleteBucketMetadataTableConfiguration", {"metadataTable"}},
    {kBucket, "DELETE", "DeleteBucketMetricsConfiguration", {"metrics"}},
    {kBucket, "DELETE", "DeleteBucketOwnershipControls", {"ownershipControls"}},
    {kBucket, "DELETE", "DeleteBucketPolicy", {"policy"}},
    {kBucket, "DELETE", "DeletePublicAccessBlock", {"publicAccessBlock"}},
    {kBucket, "DELETE", "DeleteBucketReplication", {"replication"}},
    {kBucket, "DELETE", "DeleteBucketTagging", {"tagging"}},
    {kBucket, "DELETE", "DeleteBucketWebsite", {"website"}},

    {kBucket, "HEAD", "HeadBucket", {}, {}, 0, CopySource::Any, route_head_bucket},

    {kBucket, "GET", "ListObjects", {},
     {"prefix", "delimiter", "max-keys", "marker", "encoding-type"},
     0, CopySource::Any, route_get_bucket},
    {kBucket, "GET", "ListObjectsV2", {"list-type"},
     {"prefix", "delimiter", "max-keys", "continuation-token", "start-after", "encoding-type",
      "fetch-owner"},
     0, CopySource::Any, route_get_bucket},
    {kBucket, "GET", "GetBucketLocation", {"location"}, {}, 0, CopySource::Any, route_get_bucket},
    {kBucket, "GET", "GetBucketVersioning", {"versioning"}, {},
     0, CopySource::Any, route_get_bucket},
    {kBucket, "GET", "GetBucketAbac", {"abac"}},
    {kBucket, "GET", "GetBucketAccelerateConfiguration", {"accelerate"}},
    {kBucket, "GET", "GetBucketAcl", {"acl"}},
    {kBucket, "GET", "ListBucketAnalyticsConfigurations", {"analytics"}},
    {kBucket, "GET", "GetBucketCors", {"cors"}},
    {kBucket, "GET", "GetBucketEncryption", {"encryption"}},
    {kBucket, "GET", "ListBucketIntelligentTieringConfigurations", {"intelligent-tiering"}},
    {kBucket, "GET", "ListBucketInventoryConfigurations", {"inventory"}},
    {kBucket, "GET", "GetBucketLifecycleConfiguration", {"lifecycle"}},
    {kBucket, "GET", "GetBucketLogging", {"logging"}},
    {kBucket, "GET", "GetBucketMetadataConfiguration", {"metadataConfiguration"}},
    {kBucket, "GET", "GetBucketMetadataTableConfiguration", {"metadataTable"}},
    {kBucket, "GET", "ListBucketMetricsConfigurations", {"metrics"}},
    {kBucket, "GET", "GetBucketNotificationConfiguration", {"notification"}},
    {kBucket, "GET", "GetObjectLockConfiguration", {"object-lock"}},
    {kBucket, "GET", "GetBucketOwnershipControls", {"ownershipControls"}},
    {kBucket, "GET", "GetBucketPolicy", {"policy"}},
    {kBucket, "GET", "GetBucketPolicyStatus", {"policyStatus"}},
    {kBucket, "GET", "GetPublicAccessBlock", {"publicAccessBlock"}},
    {kBucket, "GET", "GetBucketReplication", {"replication"}},
    {kBucket, "GET", "GetBucketRequestPayment", {"requestPayment"}},
    {kBucket, "GET", "CreateSession", {"session"}},
    {kBucket, "GET", "GetBucketTagging", {"tagging"}},
    {kBucket, "GET", "ListMultipartUploads", {"uploads"}},
    {kBucket, "GET", "ListObjectVersions", {"versions"}},
    {kBucket, "GET", "GetBucketWebsite", {"website"}},

    // The bucket's POST is DeleteObjects, with its "delete" key or without it.
    {kBucket, "POST", "DeleteObjects", {}, {"delete"},
     kBodyChecksums, CopySource::Any, delete_objects},
    {kBucket, "POST", "CreateBucketMetadataConfiguration", {"metadataConfiguration"}},
    {kBucket, "POST", "CreateBucketMetadataTableConfiguration", {"metadataTable"}},

    // "/{bucket}/{*key}".
    {kObject, "GET", "GetObject", {}, {"versionId"},
     kConditions | kIfModifiedSince | kRange | kChecksumMode, CopySource::Any, get_object},
    {kObject, "GET", "GetObjectAcl", {"acl"}},
    {kObject, "GET", "GetObjectAttributes", {"attributes"}},
    {kObject, "GET", "GetObjectLegalHold", {"legal-hold"}},
    {kObject, "GET", "GetObjectRetention", {"retention"}},
    {kObject, "GET", "GetObjectTagging", {"tagging"}},
    {kObject, "GET", "GetObjectTorrent", {"torrent"}},
    {kObject, "GET", "ListParts", {"uploadId"}},

    // A Range is ignored, as HTTP has a server ignore it on any method but GET: the
    // answer's headers are those of the whole object.
    {kObject, "HEAD", "HeadObject", {}, {"versionId"},
     kConditions | kIfModifiedSince | kRange | kChecksumMode, CopySource::Any, head_object},

    // Only the "null" version id: the handler refuses any other, well-formed or not, 501.
    {kObject, "DELETE", "DeleteObject", {}, {"versionId"}, 0, CopySource::Any, delete_object},
    {kObject, "DELETE", "AbortMultipartUpload", {"uploadId"}},
    {kObject, "DELETE", "DeleteObjectTagging", {"tagging"}},

    {kObject, "PUT", "PutObject", {}, {},
     kObjectWrite | kBodyChecksums | kChecksumKinds, CopySource::Without, put_object},
    {kObject, "PUT", "CopyObject", {}, {},
     kObjectWrite | kCopySource | kCopySourceConditions | kCopyDirectives | kChecksumKinds,
     CopySource::With, put_object},
    // Either key selects it; the handler refuses one without the other.
    {kObject, "PUT", "UploadPart", {"uploadId", "partNumber"}, {},
     kBodyChecksums | kChecksumKinds, CopySource::Without, put_object},
    {kObject, "PUT", "UploadPartCopy", {"uploadId", "partNumber"}, {}, 0, CopySource::With},
    {kObject, "PUT", "PutObjectAcl", {"acl"}},
    {kObject, "PUT", "PutObjectLegalHold", {"legal-hold"}},
    {kObject, "PUT", "RenameObject", {"renameObject"}},
    {kObject, "PUT", "PutObjectRetention", {"retention"}},
    {kObject, "PUT", "PutObjectTagging", {"tagging"}},

    {kObject, "POST", "CreateMultipartUpload", {"uploads"}, {},
     kAcl | kStorageClass | kChecksumKinds, CopySource::Any, post_object},
    // Its checksum headers are the whole object's (kBodyChecksums says why not honoured).
    {kObject, "POST", "CompleteMultipartUpload", {"uploadId"}, {},
     kConditions | kChecksumKinds, CopySource::Any, post_object},
    // Answered 400: an object's POST must name its multipart step.
    {kObject, "POST", "POST of an object without uploads or uploadId", {}, {},
     0, CopySource::Any, post_object},
    {kObject, "POST", "RestoreObject", {"restore"}},
    {kObject, "POST", "SelectObjectContent", {"select"}},
};
// clang-format on

// Query keys that ask for nothing on any operation. "x-id" names the operation an SDK
// meant (it is chosen here by the other keys and the method); the "X-Amz-*" parameters of a
// presigned URL are the signature the check before the router has verified.
constexpr std::string_view kHarmlessKeys[] = {
    "x-id",          "X-Amz-Algorithm",     "X-Amz-Credential", "X-Amz-Date",
    "X-Amz-Expires", "X-Amz-SignedHeaders", "X-Amz-Signature",
};

bool contains(const Keys& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end() && !key.empty();
}

bool applies(const Operation& op, S3Resource resource, std::string_view method, bool copy) {
    return op.resource == resource && op.method == method &&
           (op.copy == CopySource::Any || (op.copy == CopySource::With) == copy);
}

// The row of `resource` and `method` that `key` selects, or nullptr.
const Operation* selected(S3Resource resource, std::string_view method, bool copy,
                          std::string_view key) {
    for (const Operation& op : kOperations) {
        if (applies(op, resource, method, copy) && contains(op.selected_by, key)) return &op;
    }
    return nullptr;
}

// The row that `resource` and `method` serve when no key selects one, or nullptr.
const Operation* keyless(S3Resource resource, std::string_view method, bool copy) {
    for (const Operation& op : kOperations) {
        if (applies(op, resource, method, copy) && op.selected_by[0].empty()) return &op;
    }
    return nullptr;
}

// The longest query key any row or kHarmlessKeys names is far shorter: a raw key longer
// than this (three bytes per decoded one at most) decodes to none of them.
constexpr size_t kMaxKeyBytes = 96;

// One key of the query: as it stands (for messages) and as the signature reads it.
struct QueryKey {
    std::string_view raw;
    std::string_view decoded;
};

// Calls `visit` with every key of the raw query, in order, skipping empty pieces, until
// it returns true. `decoded` lives until `visit` returns; a key too long to be any known
// one is handed on as its raw text.
template <class Visit>
bool any_key(std::string_view raw_query, Visit visit) {
    char buf[kMaxKeyBytes];
    while (!raw_query.empty()) {
        const size_t amp = raw_query.find('&');
        const std::string_view piece = raw_query.substr(0, amp);
        raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::string_view raw = piece.substr(0, piece.find('='));
        const std::string_view decoded =
            raw.size() <= kMaxKeyBytes
                ? std::string_view(buf, zendrova_io::percent_decode_lossy(raw, buf))
                : raw;
        if (visit(QueryKey{raw, decoded})) return true;
    }
    return false;
}

bool harmless_key(std::string_view key) {
    return std::find(std::begin(kHarmlessKeys), std::end(kHarmlessKeys), key) !=
           std::end(kHarmlessKeys);
}

// A key as a refusal names it.
std::string_view shown_key(std::string_view raw) {
    return raw.empty() ? std::string_view("an empty query key") : raw;
}

S3Refusal not_implemented(std::string_view subject, std::string_view detail = {},
                          std::string_view value = {}) {
    return S3Refusal{false, {}, subject, detail, value};
}

// The operation the query selects, or the refusal.
const Operation* choose(S3Resource resource, std::string_view method, bool copy,
                        std::string_view raw_query, std::optional<S3Refusal>& refusal) {
    const Operation* chosen = nullptr;
    // A key that selects an operation that is not served, or a second one, refuses.
    any_key(raw_query, [&](const QueryKey& k) {
        const Operation* op = selected(resource, method, copy, k.decoded);
        if (op == nullptr) return false;
        if (op->handler == nullptr) {
            refusal = not_implemented(op->name);
            return true;
        }
        if (chosen != nullptr && chosen != op) {
            refusal = S3Refusal{true, {}, chosen->name, op->name, {}};
            return true;
        }
        chosen = op;
        return false;
    });
    if (refusal) return nullptr;
    if (chosen == nullptr) chosen = keyless(resource, method, copy);
    if (chosen == nullptr) {
        // No route of the router leads here; a caller outside it is refused all the same.
        refusal = not_implemented(method, "no operation");
        return nullptr;
    }
    if (chosen->handler == nullptr) {
        refusal = not_implemented(chosen->name);
        return nullptr;
    }
    // Every other key is a parameter the operation reads, or changes nothing.
    any_key(raw_query, [&](const QueryKey& k) {
        if (contains(chosen->selected_by, k.decoded) || contains(chosen->reads, k.decoded) ||
            harmless_key(k.decoded)) {
            return false;
        }
        refusal = not_implemented(chosen->name, shown_key(k.raw));
        return true;
    });
    return refusal ? nullptr : chosen;
}

bool value_accepted(const HeaderRule& rule, std::string_view value) {
    if (rule.accepted[0].empty()) return true;
    const std::string_view asked = zendrova_io::trim_blank(value);
    return std::any_of(rule.accepted.begin(), rule.accepted.end(), [asked](std::string_view a) {
        return !a.empty() && zendrova_io::ascii_iequals(asked, a);
    });
}

// Whether the header of the line `at` carries one value (`rule`) and its lines differ.
// Judged at its first line, so each header is read once whatever number of lines it has.
bool lines_differ(const zendrova_io::http::HeaderMap& headers,
                  zendrova_io::http::HeaderMap::const_iterator at, const HeaderRule& rule) {
    if (rule.one_value.empty()) return false;
    for (auto earlier = at; earlier != headers.begin();) {
        if ((--earlier)->first == at->first) return false;
    }
    return headers.single(at->first).conflicting;
}

// The refusal of the first header `op` does not honour, or nothing.
std::optional<S3Refusal> unhonoured_header(const Operation& op,
                                           const zendrova_io::http::HeaderMap& headers) {
    for (const auto& [name, value] : headers) {
        const HeaderRule* rule = header_rule(name);
        if (rule == nullptr) {
            if (name.starts_with("x-amz-")) return not_implemented(op.name, name);
            continue;
        }
        const bool honoured = rule->group == kEvery || (op.headers & rule->group) != 0;
        if (honoured && value_accepted(*rule, value)) continue;
        if (!rule->text.view().empty()) return S3Refusal{false, rule->text.view(), {}, {}, {}};
        return honoured ? not_implemented(op.name, name, value) : not_implemented(op.name, name);
    }
    return std::nullopt;
}

// ASCII-visible bytes of `text` (others as "?"), at most 64 of them.
void append_shown(std::string& out, std::string_view text) {
    for (const char c : text.substr(0, 64)) {
        out += c >= 0x20 && c < 0x7F ? c : '?';
    }
}

}  // namespace

std::optional<S3Refusal> differing_lines(const zendrova_io::http::HeaderMap& headers) {
    for (auto line = headers.begin(); line != headers.end(); ++line) {
        const HeaderRule* rule = header_rule(line->first);
        if (rule != nullptr && lines_differ(headers, line, *rule)) {
            return S3Refusal{false, {}, line->first, {}, {}, rule->one_value};
        }
    }
    return std::nullopt;
}

std::string S3Refusal::message() const {
    if (!text.empty()) return std::string(text);
    std::string out(subject);
    if (!several_lines_code.empty()) {
        out += " is given on several lines that differ";
        return out;
    }
    if (conflict) {
        out += " and ";
        out += detail;
        out += " cannot be asked for in one request";
        return out;
    }
    if (!detail.empty()) {
        out += " with ";
        append_shown(out, detail);
        if (!value.empty()) {
            out += ": ";
            append_shown(out, value);
        }
    }
    out += " is not implemented";
    return out;
}

zendrova_io::http::Response S3Refusal::into_response() const {
    if (conflict) return s3_error_response(400, "MalformedRequest", message());
    if (!several_lines_code.empty()) return s3_error_response(400, several_lines_code, message());
    return s3_error_response(501, "NotImplemented", message());
}

S3Decision decide_operation(S3Resource resource, std::string_view method,
                            std::string_view raw_query,
                            const zendrova_io::http::HeaderMap& headers) {
    if (resource == S3Resource::Service && method == "HEAD") method = "GET";
    S3Decision out;
    const bool copy = resource == S3Resource::Object && headers.contains("x-amz-copy-source");
    const Operation* op = choose(resource, method, copy, raw_query, out.refusal);
    if (op == nullptr) return out;
    out.refusal = unhonoured_header(*op, headers);
    if (!out.refusal) out.refusal = differing_lines(headers);
    if (out.refusal) return out;
    out.operation = op->name;
    out.handler = op->handler;
    return out;
}

std::optional<S3Refusal> unserved_query(S3Resource resource, std::string_view method,
                                        std::string_view raw_query) {
    if (resource == S3Resource::Service && method == "HEAD") method = "GET";
    std::optional<S3Refusal> refusal;
    choose(resource, method, false, raw_query, refusal);
    return refusal;
}

std::vector<S3Route> served_routes() {
    std::vector<S3Route> out;
    for (const Operation& op : kOperations) {
        if (op.handler == nullptr) continue;
        const bool known = std::any_of(out.begin(), out.end(), [&](const S3Route& r) {
            return r.resource == op.resource && r.method == op.method;
        });
        if (!known) out.push_back(S3Route{op.resource, op.method});
    }
    return out;
}

}  // namespace zendrovad::s3
