/*
 * Decodes the XML requests for deleting objects and completing multipart uploads, and writes the
 * result documents. Both decoders load the body, then let walk_run pass each child of the root to
 * a lambda that fills a local value. That value is returned only if the whole walk succeeds, so a
 * caller never sees a partly decoded request. For deletes, build_delete_result joins the decoded
 * request with the outcome of each key, and encode_delete_result writes the outcome as XML.
 */
#include "s3/documents/objects.h"

#include "s3/documents/listing.h"
#include "s3/documents/xml_read.h"
#include "zendrova_io/ascii.h"
#include "zendrovad/s3/error.h"
#include "zendrovad/s3/xml.h"

#include <pugixml.hpp>

namespace zendrovad::s3 {

using zendrova_storage::StorageError;

namespace {

// Returns an owned copy, so the result does not depend on the lifetime of `s`.
std::string trimmed(std::string_view s) { return std::string(zendrova_io::trim(s, kXmlSpaces)); }

// Walks the element children of `root`, checking that those named `entry` form one run.
// `visit` is called for each element child; false from it rejects the document.
template <class Visit>
bool walk_run(const pugi::xml_node& root, std::string_view entry, Visit visit) {
    // `seen` is set by the first entry and `ended` by the first other element after it. With entry
    // "Object", the children Quiet, Object, Object pass, while Object, Quiet, Object fails at the
    // second Object.
    bool seen = false;
    bool ended = false;
    for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
        // Text and comments between elements are skipped, so they do not break a run.
        if (c.type() != pugi::node_element) continue;
        if (xml_local_name(c) == entry) {
            if (ended) return false;
            seen = true;
        } else if (seen) {
            ended = true;
        }
        // Visited after the run check, so an entry that comes too late never reaches the visitor.
        if (!visit(c)) return false;
    }
    return true;
}

// Accepts one leading plus and then digits only: "+7" and "007" both give 7, while "", "+" and
// "-1" give nothing. Zero is accepted.
std::optional<uint32_t> parse_part_number(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so n fits in 32 bits before the next multiplication and the
        // 64-bit sum cannot wrap. "4294967295" passes; "4294967296" fails on its last digit.
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

}  // namespace

std::optional<DeleteRequest> decode_delete_request(std::string_view body) {
    // The nodes are handles into `doc`, so it must stay alive for the whole walk.
    pugi::xml_document doc;
    const std::optional<pugi::xml_node> root = load_xml_root(doc, body);
    if (!root) return std::nullopt;
    DeleteRequest out;
    bool quiet_seen = false;
    const bool ok = walk_run(*root, "Object", [&](const pugi::xml_node& c) {
        const std::string_view name = xml_local_name(c);
        if (name == "Quiet") {
            // A separate flag is needed because out.quiet is false both when the element is absent
            // and when it says "false".
            if (quiet_seen) return false;
            quiet_seen = true;
            const std::string t = trimmed(xml_text(c));
            if (t == "true" || t == "1") {
                out.quiet = true;
            } else if (t == "false" || t == "0") {
                out.quiet = false;
            } else {
                return false;
            }
            return true;
        }
        // Unknown elements are ignored rather than refused, and a document with no Object at all
        // decodes to an empty list.
        if (name != "Object") return true;
        DeleteRequestObject obj;
        bool key_seen = false;
        for (pugi::xml_node f = c.first_child(); f; f = f.next_sibling()) {
            if (f.type() != pugi::node_element) continue;
            const std::string_view field = xml_local_name(f);
            if (field == "Key") {
                // The key is a plain string, so this flag tells a missing Key from an empty one,
                // which is accepted.
                if (key_seen) return false;
                key_seen = true;
                // Keys are taken exactly as sent: white space is part of a key.
                obj.key = xml_text(f);
            } else if (field == "VersionId") {
                // The optional doubles as the seen flag: an empty VersionId still sets it, so a
                // second one is refused.
                if (obj.version_id) return false;
                obj.version_id = trimmed(xml_text(f));
            } else if (field == "ETag" || field == "LastModifiedTime" || field == "Size") {
                // Only the presence of a condition is recorded; its text is not read, and repeats
                // are allowed.
                obj.conditional = true;
            }
        }
        if (!key_seen) return false;
        out.objects.push_back(std::move(obj));
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

DeleteResult build_delete_result(
    const DeleteRequest& request,
    const std::vector<zendrova_io::Result<void, StorageError>>& results) {
    DeleteResult out;
    // Pairing is by index alone, so `results` must follow the order of request.objects.
    for (size_t i = 0; i < request.objects.size() && i < results.size(); ++i) {
        const DeleteRequestObject& o = request.objects[i];
        if (results[i]) {
            // Quiet mode drops successes only; failures are reported either way.
            if (!request.quiet) out.deleted.push_back({o.key, o.version_id});
        } else {
            S3Status answer = map_delete_failure(results[i].error());
            out.errors.push_back(
                {o.key, o.version_id, std::string(answer.code), std::move(answer.message)});
        }
    }
    return out;
}

XmlWriter encode_delete_result(const DeleteResult& result) {
    XmlWriter w;
    w.start("DeleteResult");
    for (const DeletedEntry& d : result.deleted) {
        w.start("Deleted");
        w.element("Key", d.key);
        if (d.version_id) w.element("VersionId", *d.version_id);
        w.end();
    }
    for (const DeleteErrorEntry& e : result.errors) {
        w.start("Error");
        w.element("Key", e.key);
        if (e.version_id) w.element("VersionId", *e.version_id);
        w.element("Code", e.code);
        w.element("Message", e.message);
        w.end();
    }
    w.end();
    return w;
}

// Part numbers are not compared with each other: parts sent as 3, 1, 1 come back as 3, 1, 1.
std::optional<std::vector<zendrova_storage::CompletePart>> decode_complete_multipart(
    std::string_view body) {
    pugi::xml_document doc;
    const std::optional<pugi::xml_node> root = load_xml_root(doc, body);
    if (!root) return std::nullopt;
    std::vector<zendrova_storage::CompletePart> parts;
    const bool ok = walk_run(*root, "Part", [&](const pugi::xml_node& c) {
        if (xml_local_name(c) != "Part") return true;
        std::optional<uint32_t> number;
        std::optional<std::string> etag;
        bool number_seen = false;
        for (pugi::xml_node f = c.first_child(); f; f = f.next_sibling()) {
            if (f.type() != pugi::node_element) continue;
            const std::string_view field = xml_local_name(f);
            if (field == "PartNumber") {
                if (number_seen) return false;
                number_seen = true;
                number = parse_part_number(trimmed(xml_text(f)));
                if (!number) return false;
            } else if (field == "ETag") {
                if (etag) return false;
                // Trimming removes outer white space only, so quotes sent around the value stay in
                // it.
                etag = trimmed(xml_text(f));
            }
        }
        // Both fields must be present, but an ETag with empty text counts as present.
        if (!number || !etag) return false;
        parts.push_back({*number, std::move(*etag)});
        return true;
    });
    if (!ok) return std::nullopt;
    return parts;
}

XmlWriter encode_complete_multipart_result(std::string_view bucket, std::string_view key,
                                           std::string_view quoted_etag) {
    XmlWriter w;
    w.start("CompleteMultipartUploadResult", {{"xmlns", kS3Namespace}});
    // Built from the raw names with no percent-encoding: bucket "photos" and key "a/b.txt" give
    // "/photos/a/b.txt".
    std::string location = "/";
    location += bucket;
    location += "/";
    location += key;
    w.element("Location", location);
    w.element("Bucket", bucket);
    w.element("Key", key);
    w.element("ETag", quoted_etag);
    w.end();
    return w;
}

XmlWriter encode_initiate_multipart_result(std::string_view bucket, std::string_view key,
                                           std::string_view upload_id) {
    XmlWriter w;
    w.start("InitiateMultipartUploadResult", {{"xmlns", kS3Namespace}});
    w.element("Bucket", bucket);
    w.element("Key", key);
    w.element("UploadId", upload_id);
    w.end();
    return w;
}

XmlWriter encode_copy_object_result(std::string_view last_modified, std::string_view quoted_etag) {
    XmlWriter w;
    w.start("CopyObjectResult", {{"xmlns", kS3Namespace}});
    // Written as given, so the caller must already have formatted the time as text.
    w.element("LastModified", last_modified);
    w.element("ETag", quoted_etag);
    w.end();
    return w;
}

}  // namespace zendrovad::s3
