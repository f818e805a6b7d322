// DeleteObject and DeleteObjects.

#include "s3/documents/objects.h"
#include "s3/handlers/object_common.h"
#include "s3/handlers/objects.h"
#include "s3/handlers/small_body.h"
#include "zendrova_io/log.h"
#include "zendrovad/s3/body_source.h"
#include "zendrovad/s3/error.h"
#include "zendrovad/s3/xml.h"

#include <string>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::http::Request;
using zendrova_io::http::Response;
using zendrova_storage::StorageError;
using zendrova_storage::StorageErrorKind;

namespace {

// Whether the request announces a streamed (aws-chunked) payload, which the buffered
// document routes do not take.
bool streaming_payload(const zendrova_io::http::HeaderMap& headers) {
    const auto mode = headers.get("x-amz-content-sha256");
    return mode && mode->starts_with("STREAMING-");
}

}  // namespace

Task<Response> delete_object(AppState state, Request req) {
    const std::string bucket(req.param("bucket").value_or(""));
    const std::string key(req.param("key").value_or(""));
    Result<ObjectQuery, Response> query = ObjectQuery::decode(req.query());
    if (!query) co_return std::move(query).error();
    // An abort of a multipart upload, or a delete of one version, must not remove the
    // whole object: neither is offered, so both are refused and nothing is touched.
    if (query->upload_id) {
        co_return AppError(AppError::NotImplemented{"AbortMultipartUpload is not implemented"})
            .into_response();
    }
    // Only the "null" version (or a blank id) is the whole object; any other id, well-formed
    // or not, asks for the delete of one version, which is refused as not served before
    // its form is judged.
    if (query->version_id) {
        Result<std::optional<std::string>, AppError> version = parse_version_id(query->version_id);
        if (!version || (*version && **version != "null")) {
            co_return AppError(
                AppError::NotImplemented{"DeleteObject with a versionId is not implemented"})
                .into_response();
        }
    }
    auto del = state.engine().delete_(bucket, key);
    Result<void, StorageError> done = co_await std::move(del);
    if (!done) {
        const StorageError& e = done.error();
        // Deleting what is not there succeeds, as clients expect of a delete.
        if (e.kind() == StorageErrorKind::ObjectNotFound) co_return Response::with_status(204);
        const S3Status answer = map_delete_failure(e);
        log_server_fault(answer, e, bucket, key);
        co_return s3_error_response(answer.status, answer.code, answer.message);
    }
    co_return Response::with_status(204);
}

// The bound on a DeleteObjects document (1000 keys of up to 1 KiB each fit).
inline constexpr uint64_t kMaxDeleteBody = 2 * 1024 * 1024;

Task<Response> delete_objects(AppState state, Request req) {
    const std::string bucket(req.param("bucket").value_or(""));
    const auto length_text = visible_header(req.headers, "content-length");
    const std::optional<uint64_t> length =
        length_text ? parse_u64_decimal(*length_text) : std::nullopt;
    if (!length) {
        co_return AppError(AppError::MalformedRequest{"DeleteObjects requires Content-Length"})
            .into_response();
    }
    // The document must carry a digest: Content-MD5, or any x-amz-checksum-* that the body
    // reader verifies (current SDKs send a CRC32 and no Content-MD5). A malformed one is
    // refused as on an upload.
    Result<DeclaredDigests, AppError> digests = declared_digests(req.headers);
    if (!digests) co_return std::move(digests).error().into_response();
    if (!digests->md5 && digests->checksums.empty()) {
        co_return AppError(AppError::MalformedRequest{
                               "DeleteObjects requires Content-MD5 or an x-amz-checksum-* header"})
            .into_response();
    }
    if (streaming_payload(req.headers) || *length > kMaxDeleteBody) {
        co_return AppError(AppError::MalformedRequest{"DeleteObjects body unreadable"})
            .into_response();
    }
    // A bucket that cannot exist, or does not, fails the whole request before its body is
    // read, as it fails DeleteObject. Any other answer leaves the keys to say what they can.
    auto stat = state.engine().stat_bucket(bucket);
    Result<void, StorageError> found = co_await std::move(stat);
    if (!found && (found.error().kind() == StorageErrorKind::InvalidBucketName ||
                   found.error().kind() == StorageErrorKind::BucketNotFound)) {
        co_return AppError(std::move(found).error()).into_response();
    }
    // The body reader checks every declared digest; a body that misses one is answered as
    // an upload's would be.
    auto read = read_small_body(state.auth(), req, kMaxDeleteBody);
    Result<Bytes, SmallBodyError> body = co_await std::move(read);
    if (!body) {
        std::optional<AppError>& cause = body.error().cause;
        if (cause && cause->kind() != AppErrorKind::Storage) {
            co_return std::move(*cause).into_response();
        }
        co_return AppError(AppError::MalformedRequest{"DeleteObjects body unreadable"})
            .into_response();
    }
    const std::string_view text = body->as_string_view();
    std::optional<DeleteRequest> doc = decode_delete_request(text);
    if (!doc) {
        co_return AppError(AppError::MalformedRequest{"invalid <Delete> XML"}).into_response();
    }
    if (doc->objects.empty()) {
        co_return AppError(
            AppError::MalformedRequest{"<Delete> must contain at least one <Object>"})
            .into_response();
    }
    if (doc->objects.size() > 1000) {
        co_return AppError(AppError::MalformedRequest{"<Delete> exceeds the 1000-key limit"})
            .into_response();
    }
    for (const DeleteRequestObject& o : doc->objects) {
        // A delete only if the object is still the one the client saw: not served, and
        // not to be taken for a plain delete of whatever the key holds now.
        if (o.conditional) {
            co_return AppError(
                AppError::NotImplemented{"DeleteObjects with <ETag>, <LastModifiedTime> or <Size> "
                                         "entries is not implemented"})
                .into_response();
        }
        if (o.version_id && !o.version_id->empty() && *o.version_id != "null") {
            co_return AppError(AppError::NotImplemented{
                                   "DeleteObjects with non-null <VersionId> entries is not yet "
                                   "implemented"})
                .into_response();
        }
    }
    std::vector<std::string> keys;
    keys.reserve(doc->objects.size());
    for (const DeleteRequestObject& o : doc->objects) keys.push_back(o.key);
    auto del = state.engine().delete_objects(bucket, std::move(keys));
    std::vector<Result<void, StorageError>> results = co_await std::move(del);
    // A key cut short because the client went away ends the request with its client: the
    // answer is nobody's to read, and no key of it is a failure of the server.
    for (const Result<void, StorageError>& r : results) {
        if (!r && r.error().cancelled()) co_return AppError(r.error()).into_response();
    }
    // Each key answered with a server fault has its cause logged, as a whole answer has.
    size_t faults = 0;
    for (size_t i = 0; i < results.size() && i < doc->objects.size(); ++i) {
        if (results[i]) continue;
        const S3Status answer = map_delete_failure(results[i].error());
        if (answer.status < 500) continue;
        if (++faults <= kMaxKeyFaultsLogged) {
            log_server_fault(answer, results[i].error(), bucket, doc->objects[i].key);
        }
    }
    if (faults > kMaxKeyFaultsLogged) {
        ZV_LOG_WARN("zendrovad::s3", "more keys of the request failed in the server",
                    {{"bucket", bucket}, {"keys", faults - kMaxKeyFaultsLogged}});
    }
    co_return Xml(encode_delete_result(build_delete_result(*doc, results))).into_response();
}

}  // namespace zendrovad::s3
