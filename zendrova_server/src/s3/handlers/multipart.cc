// The object POST: CreateMultipartUpload ("?uploads") and CompleteMultipartUpload
// ("?uploadId=").

#include "s3/documents/objects.h"
#include "s3/handlers/object_common.h"
#include "s3/handlers/objects.h"
#include "s3/handlers/small_body.h"
#include "zendrovad/s3/xml.h"

#include <string>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::http::Request;
using zendrova_io::http::Response;

namespace {

// The bound on a CompleteMultipartUpload document (10000 parts fit).
constexpr uint64_t kMaxCompleteBody = 1024 * 1024;

// `headers` is a reference into the caller's request, so that request must outlive this coroutine.
// post_object ensures it by awaiting the call in place.
Task<Response> create_multipart_handler(AppState state, std::string bucket, std::string key,
                                        const zendrova_io::http::HeaderMap& headers) {
    std::optional<std::string> content_type;
    // A content type with characters outside visible ASCII counts as absent: the upload is created
    // without one instead of being refused.
    if (const auto v = visible_header(headers, "content-type")) content_type = std::string(*v);
    auto create = state.engine().create_multipart_upload(bucket, key, std::move(content_type));
    auto upload_id = co_await std::move(create);
    if (!upload_id) co_return AppError(std::move(upload_id).error()).into_response();
    co_return Xml(encode_initiate_multipart_result(bucket, key, *upload_id)).into_response();
}

// The checks run from cheap to costly: headers first, then the body, then its XML, and the engine
// last. A request refused on the way never reaches the engine's complete call.
Task<Response> complete_multipart_handler(AppState state, std::string bucket, std::string key,
                                          std::string upload_id, Request req) {
    const auto mode = req.headers.get("x-amz-content-sha256");
    const bool streaming = mode && mode->starts_with("STREAMING-");
    const std::optional<uint64_t> length = parse_content_length(req.headers);
    // A declared length above the bound is refused before any body is read: 1048576 passes,
    // 1048577 does not. Without a length this test cannot decide, and the bound given to
    // read_small_body applies instead.
    if (streaming || (length && *length > kMaxCompleteBody)) {
        co_return AppError(
            AppError::MalformedRequest{"CompleteMultipartUpload body unreadable or too large"})
            .into_response();
    }
    // Conditional headers are parsed before the body is read, so a malformed one is answered
    // without buffering the document. The result is only a predicate here; it is handed to the
    // engine with the parts below.
    Result<zendrova_storage::Engine::WritePrecondition, AppError> precondition =
        write_precondition(req.headers);
    if (!precondition) co_return std::move(precondition).error().into_response();
    // An HTTP/2 or chunked body may come without a length: it is read up to the bound.
    auto read = read_small_body(state.auth(), req, kMaxCompleteBody, LengthRule::Optional);
    Result<Bytes, SmallBodyError> body = co_await std::move(read);
    if (!body) {
        // A refused mode or a body that missed its declared digest is answered as such;
        // a broken or oversized body as unreadable.
        std::optional<AppError>& cause = body.error().cause;
        // The cause is optional, so its presence is tested before its kind. A missing cause and a
        // storage cause both end in the MalformedRequest answer below.
        if (cause && cause->kind() != AppErrorKind::Storage) {
            co_return std::move(*cause).into_response();
        }
        co_return AppError(
            AppError::MalformedRequest{"CompleteMultipartUpload body unreadable or too large"})
            .into_response();
    }
    auto parts = decode_complete_multipart(body->as_string_view());
    if (!parts) {
        co_return AppError(AppError::MalformedRequest{"invalid <CompleteMultipartUpload> XML"})
            .into_response();
    }
    // Well-formed XML can still list no parts. That case gets its own message, apart from the one
    // for XML that does not decode.
    if (parts->empty()) {
        co_return AppError(
            AppError::MalformedRequest{"CompleteMultipartUpload requires at least one <Part>"})
            .into_response();
    }
    // The part list and the precondition are moved into the call and must not be used after it.
    // Bucket and key are still needed for the result document.
    auto complete = state.engine().complete_multipart_upload(
        bucket, key, upload_id, std::move(*parts), std::move(*precondition));
    auto info = co_await std::move(complete);
    if (!info) co_return AppError(std::move(info).error()).into_response();
    // The engine's ETag is bare text; the quotes are added here for the XML document.
    co_return Xml(encode_complete_multipart_result(bucket, key, "\"" + info->etag + "\""))
        .into_response();
}

}  // namespace

Task<Response> post_object(AppState state, Request req) {
    std::string bucket(req.param("bucket").value_or(""));
    std::string key(req.param("key").value_or(""));
    Result<ObjectQuery, Response> query = ObjectQuery::decode(req.query());
    if (!query) co_return std::move(query).error();
    // Both tests ask whether the parameter was given, not what it holds. This check must come
    // before the two branches, or a request with both parameters would silently create a new
    // upload.
    if (query->uploads && query->upload_id) {
        co_return AppError(
            AppError::MalformedRequest{"?uploads and ?uploadId are mutually exclusive"})
            .into_response();
    }
    if (query->uploads) {
        // Only the headers are passed, by reference. `req` stays in this coroutine's frame and
        // lives until the awaited handler is done.
        co_return co_await create_multipart_handler(std::move(state), std::move(bucket),
                                                    std::move(key), req.headers);
    }
    if (query->upload_id) {
        // The completing handler reads the body, so it takes the whole request by value, along
        // with its own copy of the upload id.
        std::string upload_id = std::move(*query->upload_id);
        co_return co_await complete_multipart_handler(std::move(state), std::move(bucket),
                                                      std::move(key), std::move(upload_id),
                                                      std::move(req));
    }
    co_return AppError(AppError::MalformedRequest{"object POST requires ?uploads or ?uploadId"})
        .into_response();
}

}  // namespace zendrovad::s3
