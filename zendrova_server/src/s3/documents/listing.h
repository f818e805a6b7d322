#pragma once

// The result documents of the bucket operations: the object listings (V1 and V2), the
// bucket listing, the bucket location and the versioning state. Each is a plain value;
// encode() writes it with the S3 writer (no white space, S3 2006-03-01 namespace on the
// root, optional elements left out) for the Xml response wrapper.

#include "zendrova_io/types.h"
#include "zendrovad/s3/xml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zendrovad::s3 {

inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

struct Owner {
    std::string id;
    std::string display_name;
};

// One listed object, written as a "Contents" element: Key, LastModified, ETag, Size,
// StorageClass, then Owner (ID, DisplayName) only when present.
struct ListBucketObject {
    std::string key;
    std::string last_modified;  // rfc3339_from_ms text
    std::string etag;           // with its double quotes
    uint64_t size = 0;
    std::string storage_class = "STANDARD";
    std::optional<Owner> owner;
};

// One rolled-up prefix, written as a "CommonPrefixes" element holding "Prefix".
struct CommonPrefix {
    std::string prefix;
};

// Every "Contents" element, in list order; nothing for an empty list.
void write_contents(XmlWriter& w, const std::vector<ListBucketObject>& contents);
// Every "CommonPrefixes" element, in list order; nothing for an empty list.
void write_common_prefixes(XmlWriter& w, const std::vector<CommonPrefix>& prefixes);

// The ListObjectsV2 document "ListBucketResult": Name, Prefix (when not empty), KeyCount,
// MaxKeys, IsTruncated, Delimiter, EncodingType, ContinuationToken, NextContinuationToken
// (each when present), then the Contents and the CommonPrefixes. Texts are written as
// given: a caller that answers encoding-type=url encodes them first.
struct ListBucketResult {
    std::string name;
    std::string prefix;
    uint64_t key_count = 0;
    uint32_t max_keys = 0;
    bool is_truncated = false;
    std::optional<std::string> delimiter;
    std::optional<std::string> encoding_type;
    std::optional<std::string> continuation_token;
    std::optional<std::string> next_continuation_token;
    std::vector<ListBucketObject> contents;
    std::vector<CommonPrefix> common_prefixes;

    XmlWriter encode() const;
};

// The ListObjects (V1) document, also rooted at "ListBucketResult": Name, Prefix (when not
// empty), Marker (when not empty), NextMarker (when present), MaxKeys, Delimiter and
// EncodingType (when present), IsTruncated, then the Contents and the CommonPrefixes.
struct ListBucketResultV1 {
    std::string name;
    std::string prefix;
    std::string marker;
    std::optional<std::string> next_marker;
    uint32_t max_keys = 0;
    std::optional<std::string> delimiter;
    std::optional<std::string> encoding_type;
    bool is_truncated = false;
    std::vector<ListBucketObject> contents;
    std::vector<CommonPrefix> common_prefixes;

    XmlWriter encode() const;
};

// The ListBuckets document "ListAllMyBucketsResult": one "Buckets" element holding a
// "Bucket" (Name, CreationDate) per bucket; no Owner.
struct BucketEntry {
    std::string name;
    std::string creation_date;  // rfc3339_from_ms text
};
struct ListAllMyBucketsResult {
    std::vector<BucketEntry> buckets;

    XmlWriter encode() const;
};

// The GetBucketLocation document: "LocationConstraint" holding the region.
struct LocationConstraint {
    std::string region;

    XmlWriter encode() const;
};

// The GetBucketVersioning document: "VersioningConfiguration" with a "Status" child
// ("Enabled" or "Suspended"), empty for a bucket that was never versioned.
struct VersioningConfiguration {
    std::optional<std::string> status;

    static VersioningConfiguration for_status(zendrova_io::VersioningStatus status);
    XmlWriter encode() const;
};

}  // namespace zendrovad::s3
