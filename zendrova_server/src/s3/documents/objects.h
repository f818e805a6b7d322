#pragma once

// The documents of the object operations: the DeleteObjects request and its result, the
// CompleteMultipartUpload request, and the results of CopyObject, CreateMultipartUpload
// and CompleteMultipartUpload.
//
// The request readers take the document as the client sent it and refuse anything they
// cannot take apart unambiguously: a document type declaration (no entity is ever
// expanded), a list whose entries do not stand in one run, a field given twice.
// Element names match by their local part (a "prefix:" is disregarded), case-sensitive;
// element text is unescaped and, except for keys, trimmed of space, tab, CR and LF.

#include "zendrova_storage/engine.h"
#include "zendrova_storage/error.h"
#include "zendrovad/s3/xml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrovad::s3 {

// One <Object> of a <Delete> document.
struct DeleteRequestObject {
    std::string key;  // as sent, white space included
    std::optional<std::string> version_id;
    // The entry states a condition on the object it deletes (<ETag>, <LastModifiedTime> or
    // <Size>).
    bool conditional = false;
    bool operator==(const DeleteRequestObject&) const = default;
};

struct DeleteRequest {
    bool quiet = false;
    std::vector<DeleteRequestObject> objects;  // document order
};

// Decodes a <Delete> document (root of any name). Nothing when it is not one: not
// well-formed, a DTD, <Object>s not in one run, <Quiet> twice or not "true", "1",
// "false" or "0", an <Object> without <Key> or with two <Key>s or two <VersionId>s.
std::optional<DeleteRequest> decode_delete_request(std::string_view body);

struct DeletedEntry {
    std::string key;
    std::optional<std::string> version_id;
};
struct DeleteErrorEntry {
    std::string key;
    std::optional<std::string> version_id;
    std::string code;
    std::string message;
};
struct DeleteResult {
    std::vector<DeletedEntry> deleted;
    std::vector<DeleteErrorEntry> errors;
};

// Pairs the request's objects with the engine's per-key results, in request order:
// deleted entries (left out in quiet mode) and error entries, whose <Code> and <Message>
// are those a DeleteObject of the key would answer with (map_delete_failure).
DeleteResult build_delete_result(
    const DeleteRequest& request,
    const std::vector<zendrova_io::Result<void, zendrova_storage::StorageError>>& results);

// <DeleteResult> (no namespace): every <Deleted>, then every <Error>.
XmlWriter encode_delete_result(const DeleteResult& result);

// Decodes a <CompleteMultipartUpload> document (root of any name) into its parts in
// document order. Nothing when it is not one: not well-formed, a DTD, <Part>s not in one
// run, a <Part> without exactly one <PartNumber> and one <ETag>, a part number that is
// not an unsigned 32-bit decimal ("+" allowed).
std::optional<std::vector<zendrova_storage::CompletePart>> decode_complete_multipart(
    std::string_view body);

// <CompleteMultipartUploadResult xmlns=…>: Location "/bucket/key", Bucket, Key, ETag
// (`quoted_etag` already in double quotes).
XmlWriter encode_complete_multipart_result(std::string_view bucket, std::string_view key,
                                           std::string_view quoted_etag);

// <InitiateMultipartUploadResult xmlns=…>: Bucket, Key, UploadId.
XmlWriter encode_initiate_multipart_result(std::string_view bucket, std::string_view key,
                                           std::string_view upload_id);

// <CopyObjectResult xmlns=…>: LastModified, ETag (`quoted_etag` in double quotes).
XmlWriter encode_copy_object_result(std::string_view last_modified, std::string_view quoted_etag);

}  // namespace zendrovad::s3
