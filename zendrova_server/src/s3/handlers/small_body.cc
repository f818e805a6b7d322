#include "s3/handlers/small_body.h"

#include "s3/handlers/object_common.h"
#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrovad/s3/body_source.h"

#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::ByteStream;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

std::optional<uint64_t> parse_content_length(const zendrova_io::http::HeaderMap& headers) {
    const std::optional<std::string_view> raw = headers.get("content-length");
    if (!raw || !is_visible_ascii(*raw)) return std::nullopt;
    return parse_u64_decimal(*raw);
}

namespace {

// Every byte of `stream` up to `size` (exactly that many; a longer or shorter stream is
// unreadable).
Task<Result<Bytes, SmallBodyError>> read_exactly(ByteStream& stream, uint64_t size) {
    zendrova_io::PooledBuffer buf = zendrova_io::PooledBuffer::with_capacity(size);
    while (true) {
        Task<Result<Bytes, IoError>> next = stream.read();
        Result<Bytes, IoError> chunk = co_await std::move(next);
        if (!chunk) co_return unexpected(SmallBodyError{SmallBodyError::Kind::Unreadable, {}});
        if (chunk->empty()) break;
        if (chunk->size() > size - buf.size()) {
            co_return unexpected(SmallBodyError{SmallBodyError::Kind::Unreadable, {}});
        }
        buf.extend_from_slice(chunk->span());
        // A body source checks its digests on the read that completes it; stop there.
        if (buf.size() == size) break;
    }
    if (buf.size() != size) {
        co_return unexpected(SmallBodyError{SmallBodyError::Kind::Unreadable, {}});
    }
    co_return std::move(buf).freeze();
}

// Every byte of `stream` to its end, at most `cap` of them (more is TooLarge).
Task<Result<Bytes, SmallBodyError>> read_to_end(ByteStream& stream, uint64_t cap) {
    zendrova_io::PooledBuffer buf = zendrova_io::PooledBuffer::with_capacity(0);
    while (true) {
        Task<Result<Bytes, IoError>> next = stream.read();
        Result<Bytes, IoError> chunk = co_await std::move(next);
        if (!chunk) co_return unexpected(SmallBodyError{SmallBodyError::Kind::Unreadable, {}});
        if (chunk->empty()) break;
        if (chunk->size() > cap - buf.size()) {
            co_return unexpected(SmallBodyError{SmallBodyError::Kind::TooLarge, {}});
        }
        buf.extend_from_slice(chunk->span());
    }
    co_return std::move(buf).freeze();
}

}  // namespace

Task<Result<Bytes, SmallBodyError>> read_small_body(const AuthState& auth,
                                                    zendrova_io::http::Request& req, uint64_t cap,
                                                    LengthRule length_rule) {
    std::optional<uint64_t> length = parse_content_length(req.headers);
    if (!length && length_rule == LengthRule::Optional) {
        // The length is known once the body has ended: read it whole, then hand it to
        // the checks below as if it had been declared.
        Task<Result<Bytes, SmallBodyError>> whole = read_to_end(*req.body, cap);
        Result<Bytes, SmallBodyError> got = co_await std::move(whole);
        if (!got) co_return got;
        length = got->size();
        std::vector<Bytes> chunks;
        if (!got->empty()) chunks.push_back(std::move(got).value());
        req.body = std::make_unique<zendrova_io::RopeByteStream>(std::move(chunks));
    }
    if (!length) co_return unexpected(SmallBodyError{SmallBodyError::Kind::MissingLength, {}});
    if (*length > cap) co_return unexpected(SmallBodyError{SmallBodyError::Kind::TooLarge, {}});

    if (!req.headers.contains("x-amz-content-sha256")) {
        // Read as sent (the signature covers no payload mode), but still held to the
        // digests the request declares.
        Result<DeclaredDigests, AppError> digests = declared_digests(req.headers);
        if (!digests) {
            co_return unexpected(
                SmallBodyError{SmallBodyError::Kind::Refused, std::move(digests).error()});
        }
        BodySource source(BodySource::Kind::Raw, std::move(req.body), *length,
                          std::move(digests).value());
        // An empty body is read too: the read that meets its end checks the digests and
        // that nothing follows.
        Task<Result<Bytes, SmallBodyError>> read = read_exactly(source, *length);
        Result<Bytes, SmallBodyError> got = co_await std::move(read);
        if (!got) got.error().cause = source.failure();
        co_return got;
    }

    Task<Result<BodyChoice, AppError>> select =
        build_body_source(auth, req.headers, req.target, std::move(req.body), *length);
    Result<BodyChoice, AppError> choice = co_await std::move(select);
    if (!choice) {
        // A size of 0 is drained and checked by build_body_source itself: a failure there
        // is the body's, not the mode's.
        const AppErrorKind kind = choice.error().kind();
        const bool body_failed = kind == AppErrorKind::Storage || kind == AppErrorKind::BadDigest ||
                                 kind == AppErrorKind::ContentSha256Mismatch ||
                                 kind == AppErrorKind::RequestTimeout ||
                                 kind == AppErrorKind::IncompleteBody;
        co_return unexpected(SmallBodyError{
            body_failed ? SmallBodyError::Kind::Unreadable : SmallBodyError::Kind::Refused,
            std::move(choice).error()});
    }
    if (choice->size > cap)
        co_return unexpected(SmallBodyError{SmallBodyError::Kind::TooLarge, {}});
    if (choice->size == 0) co_return Bytes();
    Task<Result<Bytes, SmallBodyError>> read = read_exactly(*choice->body, choice->size);
    Result<Bytes, SmallBodyError> got = co_await std::move(read);
    if (!got) got.error().cause = choice->body->failure();
    co_return got;
}

}  // namespace zendrovad::s3
