// PutObject, CopyObject and UploadPart: the PUT on "/{bucket}/{*key}".

#include "s3/handlers/object_put.h"

#include "s3/documents/objects.h"
#include "s3/documents/time.h"
#include "s3/handlers/object_common.h"
#include "s3/handlers/objects.h"
#include "zendrova_io/ascii.h"
#include "zendrova_io/utf8.h"
#include "zendrovad/s3/auth.h"
#include "zendrovad/s3/body_source.h"
#include "zendrovad/s3/xml.h"

#include <string>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::ascii_iequals;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;
using zendrova_io::http::HeaderMap;
using zendrova_io::http::Request;
using zendrova_io::http::Response;
using zendrova_storage::Engine;
using zendrova_storage::ObjectInfo;
using zendrova_storage::StorageError;

namespace {

// The content type a request gives its object: the visible-ASCII value of "content-type".
std::optional<std::string> request_content_type(const HeaderMap& headers) {
    const auto v = visible_header(headers, "content-type");
    if (!v) return std::nullopt;
    return std::string(*v);
}

// The answer to an engine failure of a write that read `body`: when the engine says the
// body failed, the body's own account of why (a digest mismatch, a stalled or cut-short
// body, bad framing); else the engine's error.
Response write_failure(const BodySource& body, StorageError error) {
    if (error.kind() == zendrova_storage::StorageErrorKind::BodyFailed) {
        if (std::optional<AppError> f = body.failure()) return std::move(*f).into_response();
    }
    return AppError(std::move(error)).into_response();
}

// The refusal of an upload decided from its head before its length is looked at.
std::optional<Response> refused_upload(const HeaderMap& headers) {
    std::optional<AppError> refused = refuse_trailer(headers);
    if (!refused) return std::nullopt;
    return std::move(*refused).into_response();
}

// The refusal of an upload whose declared object size the engine could never store,
// decided from the head before any body byte is read or any lock taken: 400
// EntityTooLarge (see zendrova_storage::validate_object_size, the one home of the limit).
// The object's size is the one the body reader reads: an aws-chunked body's
// x-amz-decoded-content-length (its Content-Length counts the framing too, and is judged
// against it by build_body_source), any other body's Content-Length, beside which an
// x-amz-decoded-content-length means nothing. A decoded length that does not parse is
// left to build_body_source to refuse.
std::optional<Response> refused_size(const HeaderMap& headers, uint64_t content_length) {
    std::optional<uint64_t> size = content_length;
    if (is_aws_chunked(headers)) {
        const auto decoded = visible_header(headers, "x-amz-decoded-content-length");
        size = decoded ? parse_u64_decimal(*decoded) : std::nullopt;
    }
    if (!size) return std::nullopt;
    auto valid = zendrova_storage::validate_object_size(*size);
    if (!valid) return AppError(std::move(valid).error()).into_response();
    return std::nullopt;
}

}  // namespace

Result<CopySource, AppError> parse_copy_source(std::string_view value) {
    if (!is_visible_ascii(value)) {
        return unexpected(AppError(AppError::MalformedRequest{"x-amz-copy-source must be ASCII"}));
    }
    while (value.starts_with('/')) value.remove_prefix(1);
    const std::string decoded = percent_decode_bytes(value);
    if (!zendrova_io::is_valid_utf8(decoded)) {
        return unexpected(
            AppError(AppError::MalformedRequest{"x-amz-copy-source must be valid UTF-8"}));
    }
    if (decoded.find("?versionId=") != std::string::npos) {
        return unexpected(
            AppError(AppError::NotImplemented{"CopyObject with versionId is not supported"}));
    }
    const size_t slash = decoded.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == decoded.size()) {
        return unexpected(
            AppError(AppError::MalformedRequest{"x-amz-copy-source must be /bucket/key"}));
    }
    CopySource out{decoded.substr(0, slash), decoded.substr(slash + 1)};
    // The source names an object like any request path does, so it passes the same checks
    // before it reaches a disk.
    auto valid = zendrova_storage::validate_bucket_and_key(out.bucket, out.key);
    if (!valid) return unexpected(AppError(std::move(valid).error()));
    return out;
}

namespace {

Task<Response> copy_object(AppState state, std::string bucket, std::string key,
                           std::string source_header, HeaderMap headers) {
    Result<CopySource, AppError> source = parse_copy_source(source_header);
    if (!source) co_return std::move(source).error().into_response();
    const auto directive = visible_header(headers, "x-amz-metadata-directive");
    const bool replace = directive && ascii_iequals(*directive, "REPLACE");
    if (const auto tagging = visible_header(headers, "x-amz-tagging-directive")) {
        if (!ascii_iequals(*tagging, "COPY")) {
            co_return AppError(
                AppError::NotImplemented{"CopyObject tagging replacement is not supported"})
                .into_response();
        }
    }
    Result<Engine::WritePrecondition, AppError> destination = write_precondition(headers);
    if (!destination) co_return std::move(destination).error().into_response();
    Result<VersionConditions, AppError> source_conditions =
        parse_version_conditions(headers, "x-amz-copy-source-");
    if (!source_conditions) co_return std::move(source_conditions).error().into_response();
    auto get = state.engine().get(source->bucket, source->key);
    auto got = co_await std::move(get);
    if (!got) co_return AppError(std::move(got).error()).into_response();
    // Judged on the very version whose bytes are copied.
    if (!source_conditions->hold(&got->info)) {
        co_return AppError(StorageError::precondition_failed(source->bucket, source->key))
            .into_response();
    }
    std::optional<std::string> content_type =
        replace ? request_content_type(headers) : got->info.content_type;
    auto put = state.engine().put(bucket, key, got->info.size, *got->stream,
                                  std::move(content_type), std::move(*destination));
    Result<ObjectInfo, StorageError> stored = co_await std::move(put);
    if (!stored) co_return AppError(std::move(stored).error()).into_response();
    co_return Xml(
        encode_copy_object_result(rfc3339_from_ms(stored->mod_time_ms), "\"" + stored->etag + "\""))
        .into_response();
}

Task<Response> upload_part_handler(AppState state, std::string bucket, std::string key,
                                   uint32_t part_number, std::string upload_id, Request req) {
    if (std::optional<Response> refused = refused_upload(req.headers))
        co_return std::move(*refused);
    const auto length_text = visible_header(req.headers, "content-length");
    const std::optional<uint64_t> length =
        length_text ? parse_u64_decimal(*length_text) : std::nullopt;
    if (!length) {
        co_return AppError(AppError::MalformedRequest{"UploadPart requires Content-Length"})
            .into_response();
    }
    if (std::optional<Response> refused = refused_size(req.headers, *length))
        co_return std::move(*refused);
    auto select =
        build_body_source(state.auth(), req.headers, req.target, std::move(req.body), *length);
    Result<BodyChoice, AppError> choice = co_await std::move(select);
    if (!choice) co_return std::move(choice).error().into_response();
    auto upload = state.engine().upload_part(bucket, key, upload_id, part_number, choice->size,
                                             *choice->body);
    auto part = co_await std::move(upload);
    if (!part) co_return write_failure(*choice->body, std::move(part).error());
    Response r = Response::with_status(200);
    const std::string etag = "\"" + part->etag + "\"";
    if (is_header_value(etag)) r.headers.set("etag", etag);
    co_return r;
}

}  // namespace

Task<Response> put_object(AppState state, Request req) {
    std::string bucket(req.param("bucket").value_or(""));
    std::string key(req.param("key").value_or(""));
    Result<ObjectQuery, Response> query = ObjectQuery::decode(req.query());
    if (!query) co_return std::move(query).error();

    if (const auto source = req.headers.get("x-amz-copy-source")) {
        co_return co_await copy_object(std::move(state), std::move(bucket), std::move(key),
                                       std::string(*source), req.headers);
    }
    if (query->part_number.has_value() != query->upload_id.has_value()) {
        co_return AppError(AppError::MalformedRequest{
                               "partNumber and uploadId must both be present or both absent"})
            .into_response();
    }
    if (query->part_number) {
        co_return co_await upload_part_handler(std::move(state), std::move(bucket), std::move(key),
                                               *query->part_number, std::move(*query->upload_id),
                                               std::move(req));
    }

    if (std::optional<Response> refused = refused_upload(req.headers))
        co_return std::move(*refused);
    const auto length_text = visible_header(req.headers, "content-length");
    const std::optional<uint64_t> length =
        length_text ? parse_u64_decimal(*length_text) : std::nullopt;
    if (!length) {
        co_return AppError(AppError::MalformedRequest{"missing or invalid Content-Length"})
            .into_response();
    }
    if (std::optional<Response> refused = refused_size(req.headers, *length))
        co_return std::move(*refused);
    Result<Engine::WritePrecondition, AppError> precondition = write_precondition(req.headers);
    if (!precondition) co_return std::move(precondition).error().into_response();
    auto select =
        build_body_source(state.auth(), req.headers, req.target, std::move(req.body), *length);
    Result<BodyChoice, AppError> choice = co_await std::move(select);
    if (!choice) co_return std::move(choice).error().into_response();
    auto put = state.engine().put(bucket, key, choice->size, *choice->body,
                                  request_content_type(req.headers), std::move(*precondition));
    Result<ObjectInfo, StorageError> stored = co_await std::move(put);
    if (!stored) co_return write_failure(*choice->body, std::move(stored).error());
    Response r = Response::with_status(200);
    const std::string etag = "\"" + stored->etag + "\"";
    if (is_header_value(etag)) r.headers.set("etag", etag);
    if (!stored->version_id.empty() && is_header_value(stored->version_id)) {
        r.headers.set("x-amz-version-id", stored->version_id);
    }
    co_return r;
}

}  // namespace zendrovad::s3
