/*
 * Turns listing values into XML documents. Each encode() opens its root through start_root, writes
 * the children in a fixed order, closes the root and hands the writer back by value. The two
 * object listings share write_contents and write_common_prefixes, so a change to either helper
 * shows in both. Nothing is kept between calls.
 */
#include "s3/documents/listing.h"

namespace zendrovad::s3 {

namespace {

// Leaves the root open, so each encode() that calls this must close it with its own last end().
void start_root(XmlWriter& w, std::string_view name) { w.start(name, {{"xmlns", kS3Namespace}}); }

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

void write_contents(XmlWriter& w, const std::vector<ListBucketObject>& contents) {
    for (const ListBucketObject& o : contents) {
        w.start("Contents");
        w.element("Key", o.key);
        w.element("LastModified", o.last_modified);
        w.element("ETag", o.etag);
        w.element("Size", std::to_string(o.size));
        w.element("StorageClass", o.storage_class);
        // Owner nests inside Contents and needs its own end() before the one that closes the
        // object.
        if (o.owner) {
            w.start("Owner");
            w.element("ID", o.owner->id);
            w.element("DisplayName", o.owner->display_name);
            w.end();
        }
        w.end();
    }
}

void write_common_prefixes(XmlWriter& w, const std::vector<CommonPrefix>& prefixes) {
    for (const CommonPrefix& p : prefixes) {
        w.start("CommonPrefixes");
        w.element("Prefix", p.prefix);
        w.end();
    }
}

XmlWriter ListBucketResult::encode() const {
    XmlWriter w;
    start_root(w, "ListBucketResult");
    w.element("Name", name);
    // An empty prefix leaves the element out, but an optional field such as the delimiter is
    // tested for presence only: one that holds "" still gets its element.
    if (!prefix.empty()) w.element("Prefix", prefix);
    w.element("KeyCount", std::to_string(key_count));
    w.element("MaxKeys", std::to_string(max_keys));
    w.element("IsTruncated", bool_text(is_truncated));
    if (delimiter) w.element("Delimiter", *delimiter);
    if (encoding_type) w.element("EncodingType", *encoding_type);
    if (continuation_token) w.element("ContinuationToken", *continuation_token);
    if (next_continuation_token) w.element("NextContinuationToken", *next_continuation_token);
    write_contents(w, contents);
    write_common_prefixes(w, common_prefixes);
    w.end();
    return w;
}

XmlWriter ListBucketResultV1::encode() const {
    XmlWriter w;
    start_root(w, "ListBucketResult");
    w.element("Name", name);
    if (!prefix.empty()) w.element("Prefix", prefix);
    if (!marker.empty()) w.element("Marker", marker);
    if (next_marker) w.element("NextMarker", *next_marker);
    w.element("MaxKeys", std::to_string(max_keys));
    if (delimiter) w.element("Delimiter", *delimiter);
    if (encoding_type) w.element("EncodingType", *encoding_type);
    w.element("IsTruncated", bool_text(is_truncated));
    write_contents(w, contents);
    write_common_prefixes(w, common_prefixes);
    w.end();
    return w;
}

XmlWriter ListAllMyBucketsResult::encode() const {
    XmlWriter w;
    start_root(w, "ListAllMyBucketsResult");
    // Written even when there are no buckets, so an empty list still yields a Buckets element
    // under the root.
    w.start("Buckets");
    for (const BucketEntry& b : buckets) {
        w.start("Bucket");
        w.element("Name", b.name);
        w.element("CreationDate", b.creation_date);
        w.end();
    }
    // The first end() closes Buckets, the second the root.
    w.end();
    w.end();
    return w;
}

XmlWriter LocationConstraint::encode() const {
    XmlWriter w;
    start_root(w, "LocationConstraint");
    // The region is the root's own text, not a child element.
    w.text(region);
    w.end();
    return w;
}

VersioningConfiguration VersioningConfiguration::for_status(zendrova_io::VersioningStatus status) {
    switch (status) {
        case zendrova_io::VersioningStatus::Unversioned:
            return {std::nullopt};
        case zendrova_io::VersioningStatus::Enabled:
            return {"Enabled"};
        case zendrova_io::VersioningStatus::Suspended:
            return {"Suspended"};
    }
    // Reached only by a value that matches no enumerator, which is then reported like an
    // unversioned bucket.
    return {std::nullopt};
}

XmlWriter VersioningConfiguration::encode() const {
    XmlWriter w;
    start_root(w, "VersioningConfiguration");
    if (status) w.element("Status", *status);
    w.end();
    return w;
}

}  // namespace zendrovad::s3
