#pragma once

// The request-body streams of PutObject and UploadPart, and the choice between them.
//
// The client declares in "x-amz-content-sha256" how its body is to be read: as sent
// ("UNSIGNED-PAYLOAD"), as sent with its SHA-256 checked (64 hex digits), or decoded from
// signed aws-chunked framing ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD"), every chunk's
// signature chained from the Authorization signature.
//
// The engine reads exactly the declared size and stops, so a check made only when a
// reader asks past the end would never run. A BodySource therefore finishes the body
// itself: the read that delivers the last declared byte first reads on to the end of
// the body (for aws-chunked, through the final zero-size chunk), checks the digests, the
// chunk chain and that nothing follows, and fails instead of returning that last piece
// when anything is wrong. The write fails before it commits; no byte of a body that
// fails its checks is ever stored.

#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrovad/s3/auth.h"
#include "zendrovad/s3/error.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrovad::s3 {

// Bounds on aws-chunked framing: a chunk is held whole until its signature is checked, so
// its size is what one request may make the server hold.
inline constexpr std::size_t kMaxChunkHeaderLine = 4096;     // bytes before CR LF
inline constexpr uint64_t kMaxChunkSize = 16 * 1024 * 1024;  // data bytes per chunk

// The lengths between which an aws-chunked body carrying `decoded` bytes lies, whatever
// its framing: `shortest` with every byte in one chunk (its size in as few hex digits as
// it takes, nothing around size and signature), `longest` with one byte per chunk and
// every header line padded to kMaxChunkHeaderLine, the longest ChunkedBodyStream takes.
// A body of another length cannot carry them, so a Content-Length outside them is refused
// from the head (build_body_source). One chunk above kMaxChunkSize is not taken either,
// but the decoder refuses it at that chunk's header, naming its size. Either value is
// UINT64_MAX where it would not fit in 64 bits. Never fails.
struct ChunkedLengths {
    uint64_t shortest = 0;
    uint64_t longest = 0;
};
ChunkedLengths aws_chunked_lengths(uint64_t decoded);

// Verifies one aws-chunked chunk signature: HMAC-SHA256 under `key` of
// "AWS4-HMAC-SHA256-PAYLOAD", the request time, the scope, the previous signature, the
// SHA-256 of empty input and the SHA-256 of `data`, joined by LF. The comparison is exact
// and constant-time; a mismatch is ChunkSignatureMismatch.
zendrova_io::Result<void, AuthError> verify_chunk(const SigningKey& key, std::string_view scope,
                                                  std::string_view amz_date, std::string_view data,
                                                  std::string_view previous_signature,
                                                  std::string_view claimed_signature);
// The same check given the data's SHA-256 in lower-case hex.
zendrova_io::Result<void, AuthError> verify_chunk_digest(const SigningKey& key,
                                                         std::string_view scope,
                                                         std::string_view amz_date,
                                                         std::string_view data_sha256_hex,
                                                         std::string_view previous_signature,
                                                         std::string_view claimed_signature);

// Decodes a signed aws-chunked body into the object's bytes. Each chunk's framing and
// signature are checked before any of its bytes is handed on. The data are handed on as
// views of the pieces the body arrived in, without copying: a read returns part or all of
// one verified chunk, never bytes of two. After the zero-size chunk and its CR LF the
// body must end.
//
// Failures are IoErrors whose text begins "aws-chunked: " ("chunk signature mismatch",
// "bad chunk size", "body ended mid-chunk", …), and each of its own leaves the client's
// answer in failure(): 403 "SignatureDoesNotMatch" for a chunk signature, 400
// "IncompleteBody" for a body that ends inside the framing, 400 "MalformedRequest" for
// any other framing fault. Oversized framing is refused before it is buffered: a header
// line over 4 KiB, a chunk over 16 MiB, more than 16 hex digits. A body whose length
// declares bytes after the final chunk fails as soon as that chunk is read, without
// waiting for bytes the client may never send. A failed read of the request body itself
// is passed on as it came, with nothing in failure(). Once failed, every read repeats the
// error.
class ChunkedBodyStream final : public zendrova_io::ByteStream {
public:
    // `seed_signature` is the Authorization signature as written; `request_time` that of
    // x-amz-date; `body_length` the length of `inner` (the request's Content-Length),
    // where the final chunk must end. The signing key is derived here once.
    ChunkedBodyStream(zendrova_io::ByteStreamPtr inner, std::string seed_signature,
                      std::string_view secret, std::string region, UnixSeconds request_time,
                      uint64_t body_length);
    ~ChunkedBodyStream() override;

    zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
        override;

    // The answer to the framing or signature fault the stream failed on, when it did.
    const std::optional<AppError>& failure() const { return failure_; }

private:
    enum class Fetch { Data, Final };
    zendrova_io::Task<zendrova_io::Result<Fetch, zendrova_io::IoError>> fetch_chunk();
    // Reads one more piece of the inner body; false at its end.
    zendrova_io::Task<zendrova_io::Result<bool, zendrova_io::IoError>> fill();
    zendrova_io::Result<uint64_t, zendrova_io::IoError> parse_header(std::string_view line,
                                                                     std::string& signature);
    zendrova_io::IoError fail(zendrova_io::IoError e);
    zendrova_io::IoError fail_framing(FixedText text);
    zendrova_io::IoError fail_ended(FixedText text);
    // The offset of the first CR LF among the first `limit` pending bytes, or npos.
    std::size_t find_crlf(std::size_t limit) const;
    // A copy of the first n pending bytes (n <= pending_bytes_).
    std::string copy_front(std::size_t n) const;
    // Removes the first n pending bytes (n <= pending_bytes_), handing each piece of them
    // to `sink` when one is given.
    void take_front(std::size_t n, std::deque<zendrova_io::Bytes>* sink);

    zendrova_io::ByteStreamPtr inner_;
    uint64_t body_length_;
    uint64_t received_ = 0;                   // of the body, so far
    std::deque<zendrova_io::Bytes> pending_;  // received, not yet decoded, in order
    std::size_t pending_bytes_ = 0;
    std::deque<zendrova_io::Bytes> ready_;  // verified data awaiting its reads
    Sha256Stream data_hash_;
    std::string previous_signature_;
    SigningKey key_;
    std::string scope_;     // "YYYYMMDD/region/s3/aws4_request"
    std::string amz_date_;  // "YYYYMMDDTHHMMSSZ"
    bool done_ = false;
    std::optional<zendrova_io::IoError> error_;
    std::optional<AppError> failure_;
};

// The algorithms of the "x-amz-checksum-*" headers that are checked against a body.
enum class ChecksumAlgorithm { Crc32, Crc32c, Sha1, Sha256 };

// The digests a request declares for its body; each one present is checked at its end.
struct DeclaredDigests {
    std::optional<std::string> sha256_hex;       // x-amz-content-sha256, lower case
    std::optional<std::array<uint8_t, 16>> md5;  // Content-MD5
    // x-amz-checksum-crc32, -crc32c, -sha1, -sha256: the decoded digest (CRCs big-endian).
    std::vector<std::pair<ChecksumAlgorithm, std::vector<uint8_t>>> checksums;
};

// The request body as the engine reads it (see the file comment for the end-of-body
// checks). Owned by the handler and lent to the engine.
class BodySource final : public zendrova_io::ByteStream {
public:
    enum class Kind { Raw, Verified, Chunked };

    // `inner` is the request body, or a ChunkedBodyStream over it; `digests` those to check.
    BodySource(Kind kind, zendrova_io::ByteStreamPtr inner, uint64_t declared_size,
               DeclaredDigests digests);
    ~BodySource() override;

    Kind kind() const { return kind_; }
    uint64_t declared_size() const { return declared_; }

    zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
        override;

    // Reads the whole (remaining) body and runs the end-of-body checks; used when the
    // declared size is 0 and the engine will not read at all.
    zendrova_io::Task<zendrova_io::Result<void, zendrova_io::IoError>> drain_and_verify();

    // Why the body itself failed, when it did: 400 "XAmzContentSHA256Mismatch" for an
    // x-amz-content-sha256 mismatch, 400 "BadDigest" for a Content-MD5 or x-amz-checksum-*
    // mismatch, the aws-chunked stream's answer for its framing and signatures, 400
    // "RequestTimeout" when the client stopped sending (the body time-out), 400
    // "MalformedRequest" for bytes past the declared size, and 400 "IncompleteBody" when
    // the body ended early or its connection failed. Every failure of a read has one.
    // Handlers answer the engine's BodyFailed with this: the engine only saw "the body's
    // read failed".
    std::optional<AppError> failure() const { return failure_; }

private:
    struct Digests;
    // Reads on to the end of the body (nothing may follow), then check_digests().
    zendrova_io::Task<zendrova_io::Result<void, zendrova_io::IoError>> finish_body();
    zendrova_io::Result<void, zendrova_io::IoError> check_digests();
    // Records `e` as the stream's error and `why` as the client's answer to it.
    zendrova_io::IoError fail(zendrova_io::IoError e, AppError why);
    // A failed read of the inner stream: the chunked stream's own answer, or the request
    // body's failure (a time-out, else an incomplete body).
    zendrova_io::IoError fail_read(zendrova_io::IoError e);
    zendrova_io::IoError fail_too_long();

    Kind kind_;
    zendrova_io::ByteStreamPtr inner_;
    uint64_t declared_;
    uint64_t delivered_ = 0;
    std::unique_ptr<Digests> digests_;
    bool done_ = false;
    std::optional<zendrova_io::IoError> error_;
    std::optional<AppError> failure_;  // the client's answer to error_
};

// The one list of the "x-amz-checksum-*" headers whose value this layer verifies against a
// body: x-amz-checksum-crc32, -crc32c, -sha1 and -sha256 (`name` in lower case). The table
// of operations honours these names and no other checksum value, and declared_digests
// refuses every other one, so no checksum is ever taken without being checked.
bool is_verified_checksum_header(std::string_view name);

// Whether `name` (lower case) is one of the family's names that describe a checksum rather
// than carry one: x-amz-checksum-algorithm, -type and -mode.
bool is_checksum_description_header(std::string_view name);

// The Content-MD5 and x-amz-checksum-* digests `headers` declare, refused as
// build_body_source refuses them (see there).
zendrova_io::Result<DeclaredDigests, AppError> declared_digests(
    const zendrova_io::http::HeaderMap& headers);

// The refusal of an upload whose checksum would follow its body (an aws-chunked trailer):
// 501 NotImplemented when "x-amz-content-sha256" names a trailer mode or "x-amz-trailer"
// is present, nothing otherwise. Decided from the head alone, so that an upload handler
// answers it before it asks for a Content-Length (such uploads may come without one).
std::optional<AppError> refuse_trailer(const zendrova_io::http::HeaderMap& headers);

// Whether build_body_source reads the body of a request with `headers` as aws-chunked:
// its "x-amz-content-sha256" is "STREAMING-AWS4-HMAC-SHA256-PAYLOAD". Only then does
// "x-amz-decoded-content-length" give the object's size; any other body is its
// Content-Length.
bool is_aws_chunked(const zendrova_io::http::HeaderMap& headers);

struct BodyChoice {
    uint64_t size = 0;  // the bytes the engine is to read
    std::unique_ptr<BodySource> body;
};

// Chooses how a PutObject or UploadPart body is read, from "x-amz-content-sha256":
//   absent or not visible ASCII → 400 MissingContentSHA256, except on a presigned request
//     (no Authorization header, X-Amz-Algorithm in the query), which is read as
//     UNSIGNED-PAYLOAD;
//   "UNSIGNED-PAYLOAD" → the body as sent, `content_length` bytes;
//   64 hex digits → the body with its SHA-256 checked, `content_length` bytes;
//   "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" (is_aws_chunked) → aws-chunked,
//     "x-amz-decoded-content-length" bytes (Authorization, x-amz-date and the access key
//     are read again for the chain); a `content_length` below the shortest framing of
//     that many bytes is 400 IncompleteBody (the body would end inside the framing), one
//     above the longest 400 MalformedRequest (bytes would follow the final chunk): each
//     the answer the decoder would give once it had the body, given before any of it is
//     read, as a client may never send what its Content-Length promises;
//   either trailer mode → 501 NotImplemented; anything else → 400 InvalidRequest.
// Once the mode is accepted, the declared digests are read: a "content-md5" header must be
// the base64 text of 16 bytes (else 400 InvalidDigest); an "x-amz-checksum-crc32",
// "-crc32c", "-sha1" or "-sha256" header the base64 text of its algorithm's digest (else
// 400 InvalidRequest). Each is checked against the body as the SHA-256 is (a mismatch is
// 400 BadDigest). A checksum the body source does not verify is refused with 501
// NotImplemented rather than stored unchecked: any other "x-amz-checksum-*" header but
// the descriptions (is_checksum_description_header), e.g. "x-amz-checksum-crc64nvme", an
// "x-amz-sdk-checksum-algorithm" whose value header is absent (the value would follow
// the body) and "x-amz-trailer"; an "x-amz-sdk-checksum-algorithm" naming no known
// algorithm is 400 InvalidRequest.
// Each of these headers (the payload mode too) carries one value: the table of operations
// refuses lines of one that differ before any handler runs (operations.h), and the first
// line is read here.
// When the size is 0 the body is drained and checked here, since the engine will not read
// it. `target` is the request target (for the presigned test). On failure the body is
// dropped unread (except for that drain).
zendrova_io::Task<zendrova_io::Result<BodyChoice, AppError>> build_body_source(
    const AuthState& auth, const zendrova_io::http::HeaderMap& headers, std::string target,
    zendrova_io::ByteStreamPtr body, uint64_t content_length);

}  // namespace zendrovad::s3
