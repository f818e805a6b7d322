// GetObject and HeadObject.

#include "s3/handlers/object_get.h"

#include "s3/handlers/object_common.h"
#include "s3/handlers/objects.h"
#include "zendrova_io/stream/memory_budget.h"

#include <string>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::ByteStream;
using zendrova_io::ByteStreamPtr;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;
using zendrova_io::http::HeaderMap;
using zendrova_io::http::Request;
using zendrova_io::http::Response;
using zendrova_storage::ByteRange;
using zendrova_storage::ByteWindow;
using zendrova_storage::ObjectInfo;

Result<std::optional<ByteRange>, AppError> parse_range_header(const HeaderMap& headers) {
    const std::optional<std::string_view> raw = headers.get("range");
    if (!raw) return std::optional<ByteRange>();
    const auto fail = [](AppError::MalformedRequest m) { return unexpected(AppError(m)); };
    if (!is_visible_ascii(*raw)) return fail({"invalid Range header"});
    if (!raw->starts_with("bytes=")) return fail({"Range must start with 'bytes='"});
    const std::string_view rest = raw->substr(6);
    if (rest.find(',') != std::string_view::npos) {
        return fail({"multi-range requests are not supported"});
    }
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return fail({"Range missing '-' separator"});
    const std::string_view start = rest.substr(0, dash);
    const std::string_view end = rest.substr(dash + 1);
    if (start.empty() && end.empty()) {
        return fail({"Range 'bytes=-' has neither start nor suffix"});
    }
    if (start.empty()) {
        const auto n = parse_u64_decimal(end);
        if (!n) return fail({"invalid integer in Range"});
        return std::optional<ByteRange>(ByteRange{ByteRange::Suffix{*n}});
    }
    const auto s = parse_u64_decimal(start);
    if (!s) return fail({"invalid integer in Range"});
    if (end.empty()) return std::optional<ByteRange>(ByteRange{ByteRange::From{*s}});
    const auto e = parse_u64_decimal(end);
    if (!e) return fail({"invalid integer in Range"});
    if (*e < *s) return fail({"Range end is before start"});
    return std::optional<ByteRange>(ByteRange{ByteRange::FromTo{*s, *e}});
}

Response range_not_satisfiable(const ObjectInfo& info) {
    Response r = Response::with_status(416);
    populate_object_headers(r.headers, info);
    r.headers.set("content-range", "bytes */" + std::to_string(info.size));
    r.headers.set("content-length", "0");
    r.headers.set("accept-ranges", "bytes");
    return r;
}

namespace {

// Hands on `first` (what the engine stream already gave), then the engine stream's
// chunks, up to `length` bytes. A read error fails the body (the server then aborts the
// response); an early end ends it short, which the server also treats as an aborted
// response since the length was announced.
class ObjectBodyStream final : public ByteStream {
public:
    ObjectBodyStream(ByteStreamPtr inner, uint64_t length, std::optional<Bytes> first)
        : inner_(std::move(inner)), remaining_(length), first_(std::move(first)) {}

    Task<Result<Bytes, IoError>> read() override {
        if (remaining_ == 0 || inner_ == nullptr) co_return Bytes();
        Result<Bytes, IoError> chunk = Bytes();
        if (first_) {
            chunk = std::move(*first_);
            first_.reset();
        } else {
            Task<Result<Bytes, IoError>> next = inner_->read();
            chunk = co_await std::move(next);
        }
        if (!chunk) {
            inner_.reset();
            co_return unexpected(std::move(chunk).error());
        }
        if (chunk->empty()) {
            inner_.reset();
            co_return Bytes();
        }
        Bytes out = std::move(*chunk);
        if (out.size() > remaining_) out = out.slice(0, remaining_);
        remaining_ -= out.size();
        if (remaining_ == 0) inner_.reset();  // release the shard readers at once
        co_return out;
    }

private:
    ByteStreamPtr inner_;
    uint64_t remaining_;
    std::optional<Bytes> first_;
};

// The answer to a body whose first chunk could not be read. The erasure-coded stream
// reads around failing disks and fails only when a stripe has fewer sound shards than
// data shards (its shard files lost, unreadable or failing their checks): the set lacks
// the disks to serve the object, as when too few answer for its metadata. A read that
// found no room in the response budget within its wait bound finds the node busy: the
// client should retry.
Response first_read_error(const std::string& bucket, const std::string& key, IoError e) {
    if (zendrova_io::is_response_memory_timeout(e)) {
        return s3_error_response(
            503, "SlowDown", "The node has no response memory to spare; reduce your request rate.");
    }
    if (e.kind() == zendrova_io::IoErrorKind::FileNotFound ||
        e.kind() == zendrova_io::IoErrorKind::BitrotCheckFailed) {
        return AppError(zendrova_storage::StorageError::insufficient_online_drives(
                            bucket, key, "too few sound shards to rebuild the requested bytes"))
            .into_response();
    }
    return AppError(std::move(e)).into_response();
}

}  // namespace

Response stream_object_response(const ObjectInfo& info, std::optional<ByteWindow> window,
                                ByteStreamPtr stream, std::optional<Bytes> first) {
    const uint64_t length = window ? window->length : info.size;
    Response r = Response::with_status(window ? 206 : 200);
    populate_object_headers(r.headers, info);
    if (window) {
        r.headers.set("content-range", "bytes " + std::to_string(window->offset) + "-" +
                                           std::to_string(window->offset + window->length - 1) +
                                           "/" + std::to_string(info.size));
    }
    r.headers.set("accept-ranges", "bytes");
    r.body = zendrova_io::http::Body::stream(
        std::make_unique<ObjectBodyStream>(std::move(stream), length, std::move(first)), length);
    return r;
}

Task<Response> get_object(AppState state, Request req) {
    const std::string bucket(req.param("bucket").value_or(""));
    const std::string key(req.param("key").value_or(""));
    Result<ObjectQuery, Response> query = ObjectQuery::decode(req.query());
    if (!query) co_return std::move(query).error();
    Result<std::optional<std::string>, AppError> version = parse_version_id(query->version_id);
    if (!version) co_return std::move(version).error().into_response();
    Result<std::optional<ByteRange>, AppError> range = parse_range_header(req.headers);
    if (!range) co_return std::move(range).error().into_response();

    // The object's shard reads are charged to the connection's share of the response
    // budget and wait for room in it, within the budget's wait bound: before the head a
    // wait that ends without room answers 503 SlowDown, after it the body fails with the
    // budget's error and the server cuts the answer.
    auto get = state.engine().get_opts(bucket, key, *version, *range, req.budget);
    auto got = co_await std::move(get);
    if (!got) co_return AppError(std::move(got).error()).into_response();
    // Conditions are judged before the range, as HTTP orders them.
    if (auto refused = refused_read(req.headers, got->info, bucket, key)) {
        co_return std::move(*refused);
    }
    if (*range && !got->range) co_return range_not_satisfiable(got->info);
    // The first chunk (the stripe the bytes start in) is read and verified before the
    // head goes out, so a read that cannot start is answered with an error status; a
    // failure after that can only cut the connection.
    std::optional<Bytes> first;
    if ((got->range ? got->range->length : got->info.size) > 0) {
        Task<Result<Bytes, IoError>> read = got->stream->read();
        Result<Bytes, IoError> chunk = co_await std::move(read);
        if (!chunk) {
            co_return first_read_error(bucket, key, std::move(chunk).error());
        }
        first = std::move(chunk).value();
    }
    if (got->charges_budget) req.body_charges_its_memory();
    co_return stream_object_response(got->info, got->range, std::move(got->stream),
                                     std::move(first));
}

Task<Response> head_object(AppState state, Request req) {
    const std::string bucket(req.param("bucket").value_or(""));
    const std::string key(req.param("key").value_or(""));
    Result<ObjectQuery, Response> query = ObjectQuery::decode(req.query());
    if (!query) co_return std::move(query).error();
    Result<std::optional<std::string>, AppError> version = parse_version_id(query->version_id);
    if (!version) co_return std::move(version).error().into_response();

    Task<Result<ObjectInfo, zendrova_storage::StorageError>> stat =
        *version ? state.engine().stat_version(bucket, key, **version)
                 : state.engine().stat(bucket, key);
    Result<ObjectInfo, zendrova_storage::StorageError> info = co_await std::move(stat);
    if (!info) co_return AppError(std::move(info).error()).into_response();
    if (info->delete_marker) {
        Response r = Response::with_status(*version ? 405 : 404);
        r.headers.set("x-amz-delete-marker", "true");
        if (!info->version_id.empty() && is_header_value(info->version_id)) {
            r.headers.set("x-amz-version-id", info->version_id);
        }
        co_return r;
    }
    Response r = Response::with_status(200);
    if (auto refused = refused_read(req.headers, *info, bucket, key)) co_return std::move(*refused);
    populate_object_headers(r.headers, *info);
    r.headers.set("content-length", std::to_string(info->size));
    co_return r;
}

}  // namespace zendrovad::s3
