#pragma once

// The pieces of GetObject that tests reach directly.

#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/s3/error.h"

#include <optional>

namespace zendrovad::s3 {

// The "range" header (the first one): nothing without one; one range of "bytes=" with a
// start, a suffix or both; otherwise 400 MalformedRequest with the reason.
zendrova_io::Result<std::optional<zendrova_storage::ByteRange>, AppError> parse_range_header(
    const zendrova_io::http::HeaderMap& headers);

// 416 with "content-range: bytes */<size>", "content-length: 0" and the object's headers.
zendrova_io::http::Response range_not_satisfiable(const zendrova_storage::ObjectInfo& info);

// 200 (206 with a window) streaming `first`, when given (a chunk already read from
// `stream`), then `stream`, the window's length (or the size) announced; a read error of
// the stream aborts the response after the bytes already sent.
zendrova_io::http::Response stream_object_response(
    const zendrova_storage::ObjectInfo& info, std::optional<zendrova_storage::ByteWindow> window,
    zendrova_io::ByteStreamPtr stream, std::optional<zendrova_io::Bytes> first = std::nullopt);

}  // namespace zendrovad::s3
