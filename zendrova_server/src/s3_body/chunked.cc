/*
 * Decodes a signed aws-chunked request body into plain data, handing out a chunk's bytes only
 * after the whole chunk has passed its signature check. read() drives the work: fetch_chunk
 * gathers raw pieces in pending_ through fill, parses the header line, verifies the data and moves
 * it to ready_, from which read() returns it piece by piece. The signatures form a chain that
 * starts at the request's own, so chunks must be taken in order. Once error_ is set, every later
 * read returns it, while failure_ carries the client's answer for faults the decoder itself finds.
 * aws_chunked_lengths stands apart and bounds the raw length for a given decoded one.
 */
#include "zendrova_io/ascii.h"
#include "zendrova_io/error.h"
#include "zendrova_io/utf8.h"
#include "zendrovad/s3/body_source.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::IoError;
using zendrova_io::OsErrorKind;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::trim_space;
using zendrova_io::unexpected;

namespace {

// The SHA-256 of empty input, in lower-case hex.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Takes both letter cases; -1 marks any other character, so callers must test the sign before
// using the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The framing of a chunk besides its size digits and data: ";chunk-signature=", the 64
// hex digits a signature that verifies has, CR LF after the header line, CR LF after the
// data.
constexpr uint64_t kChunkFraming = 17 + 64 + 2 + 2;
// The final chunk at its shortest: "0" and the framing.
constexpr uint64_t kShortestFinal = 1 + kChunkFraming;

// Zero still takes one digit, as the loop never runs: 15 gives 1, 16 gives 2 and 65536 (hex 10000)
// gives 5.
uint64_t hex_digits(uint64_t n) {
    uint64_t digits = 1;
    while (n >= 16) {
        n /= 16;
        ++digits;
    }
    return digits;
}

// The test subtracts instead of adding, because UINT64_MAX - b cannot wrap while a + b can.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Bounds the raw body length that can carry this many decoded bytes. For 0 the shortest is the
// final chunk alone, 86 bytes. For 1 it is 173: the data byte, 85 of framing, one size digit and
// the 86 of the final chunk.
ChunkedLengths aws_chunked_lengths(uint64_t decoded) {
    ChunkedLengths out;
    // Longest: a chunk per byte (a chunk of none is the final one), each header line as
    // long as the decoder takes, padded with blanks around size and signature.
    constexpr uint64_t kLongestChunk = kMaxChunkHeaderLine + 2 + 1 + 2;
    constexpr uint64_t kLongestFinal = kMaxChunkHeaderLine + 2 + 2;
    // Dividing the limit keeps the product below from wrapping. When it would, UINT64_MAX stands
    // for no upper bound, since no length exceeds it.
    out.longest = decoded > (UINT64_MAX - kLongestFinal) / kLongestChunk
                      ? UINT64_MAX
                      : decoded * kLongestChunk + kLongestFinal;
    // Shortest: every byte in one chunk, then the final one. Past kMaxChunkSize no body
    // that short is taken, but its one chunk is the decoder's to refuse, as too large,
    // which tells the client what to change; the head could only call the body short.
    const uint64_t framing =
        kShortestFinal + (decoded > 0 ? kChunkFraming + hex_digits(decoded) : 0);
    // The decoded length comes from a client header and may be near UINT64_MAX; a wrapped sum
    // would turn into a tiny lower bound and let an impossible length through.
    out.shortest = saturating_add(decoded, framing);
    return out;
}

// Rebuilds the string to sign from the date, scope, previous signature and data hash, then
// compares its HMAC with the claimed signature. Including the previous signature ties a chunk to
// its place, so reordered or dropped chunks no longer match.
Result<void, AuthError> verify_chunk_digest(const SigningKey& key, std::string_view scope,
                                            std::string_view amz_date,
                                            std::string_view data_sha256_hex,
                                            std::string_view previous_signature,
                                            std::string_view claimed_signature) {
    std::string sts;
    sts.reserve(64 + amz_date.size() + scope.size() + previous_signature.size() + 128);
    sts += "AWS4-HMAC-SHA256-PAYLOAD\n";
    sts += amz_date;
    sts += '\n';
    sts += scope;
    sts += '\n';
    sts += previous_signature;
    sts += '\n';
    // This field is the hash of an empty string for every chunk, whether or not the chunk has
    // data.
    sts += kEmptySha256;
    sts += '\n';
    sts += data_sha256_hex;
    if (!constant_time_eq(hmac_sha256_hex(key, sts), claimed_signature)) {
        return unexpected(AuthError::ChunkSignatureMismatch{});
    }
    return {};
}

// For data held in one contiguous view. The stream calls verify_chunk_digest instead, because its
// chunk lies in several pieces that it hashes one after another.
Result<void, AuthError> verify_chunk(const SigningKey& key, std::string_view scope,
                                     std::string_view amz_date, std::string_view data,
                                     std::string_view previous_signature,
                                     std::string_view claimed_signature) {
    return verify_chunk_digest(key, scope, amz_date,
                               data.empty() ? std::string(kEmptySha256) : sha256_hex(data),
                               previous_signature, claimed_signature);
}

// The request's own signature seeds the chain as the predecessor of the first chunk. The key and
// the scope must be built from the same date and region, or no chunk would verify.
ChunkedBodyStream::ChunkedBodyStream(zendrova_io::ByteStreamPtr inner, std::string seed_signature,
                                     std::string_view secret, std::string region,
                                     UnixSeconds request_time, uint64_t body_length)
    : inner_(std::move(inner)),
      body_length_(body_length),
      previous_signature_(std::move(seed_signature)) {
    amz_date_ = format_amz_date(request_time);
    // The first eight characters of the timestamp are its YYYYMMDD day.
    const std::string date = amz_date_.substr(0, 8);
    key_ = derive_signing_key(secret, date, region, "s3");
    scope_ = date + "/" + region + "/s3/aws4_request";
}

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised away,
// leaving the key in memory.
ChunkedBodyStream::~ChunkedBodyStream() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Makes the error permanent but leaves failure_ alone. For an error from the inner stream failure_
// thus stays unset, and BodySource::fail_read picks the answer from the error's kind.
IoError ChunkedBodyStream::fail(IoError e) {
    error_ = e;
    return e;
}

IoError ChunkedBodyStream::fail_framing(FixedText text) {
    failure_ = AppError(AppError::MalformedRequest{text});
    return fail(IoError::decode(std::string(text.view())));
}

IoError ChunkedBodyStream::fail_ended(FixedText text) {
    failure_ = AppError(AppError::IncompleteBody{});
    return fail(IoError::io_custom(OsErrorKind::UnexpectedEof, std::string(text.view())));
}

// Yields false at the end of the inner stream. Empty pieces never enter pending_, which matters
// because an empty result from read() means the end of the body. Errors pass through unrecorded,
// so callers must hand them to fail().
Task<Result<bool, IoError>> ChunkedBodyStream::fill() {
    Task<Result<Bytes, IoError>> next = inner_->read();
    ZV_CO_TRY(Bytes piece, co_await std::move(next));
    if (piece.empty()) co_return false;
    received_ += piece.size();
    pending_bytes_ += piece.size();
    pending_.push_back(std::move(piece));
    co_return true;
}

// Returns the offset of the CR, which is also the line's length, looking at no more than limit
// bytes. after_cr survives the step to the next piece, so a pair split between two reads is found:
// "5;x\r" followed by "\n" gives 3.
std::size_t ChunkedBodyStream::find_crlf(std::size_t limit) const {
    std::size_t offset = 0;
    bool after_cr = false;
    for (const Bytes& piece : pending_) {
        const std::string_view text = piece.as_string_view();
        for (std::size_t i = 0; i < text.size() && offset < limit; ++i, ++offset) {
            if (after_cr && text[i] == '\n') return offset - 1;
            after_cr = text[i] == '\r';
        }
        if (offset >= limit) break;
    }
    return std::string_view::npos;
}

// Leaves pending_ untouched, and returns fewer than n bytes if fewer are held, so callers first
// make sure enough have arrived.
std::string ChunkedBodyStream::copy_front(std::size_t n) const {
    std::string out;
    out.reserve(n);
    for (const Bytes& piece : pending_) {
        if (out.size() == n) break;
        out.append(piece.as_string_view().substr(0, n - out.size()));
    }
    return out;
}

// Removes n bytes, moving them to sink or dropping them when it is null. n must not exceed
// pending_bytes_, or the counter wraps and front() is called on an empty deque. With pieces of 10
// and 6 bytes and n = 12, the first moves whole and the second splits into 2 taken and 4 kept.
void ChunkedBodyStream::take_front(std::size_t n, std::deque<Bytes>* sink) {
    pending_bytes_ -= n;
    while (n > 0) {
        Bytes& front = pending_.front();
        if (front.size() <= n) {
            n -= front.size();
            if (sink != nullptr) sink->push_back(std::move(front));
            pending_.pop_front();
        } else {
            if (sink != nullptr) sink->push_back(front.slice(0, n));
            front = front.slice(n, front.size() - n);
            n = 0;
        }
    }
}

Result<uint64_t, IoError> ChunkedBodyStream::parse_header(std::string_view line,
                                                          std::string& signature) {
    if (!zendrova_io::is_valid_utf8(line)) {
        return unexpected(fail_framing("aws-chunked: header not utf-8"));
    }
    const auto semi = line.find(';');
    if (semi == std::string_view::npos) {
        return unexpected(fail_framing("aws-chunked: header missing ';'"));
    }
    std::string_view size_text = trim_space(line.substr(0, semi));
    if (!size_text.empty() && size_text[0] == '+') size_text.remove_prefix(1);
    // Sixteen hex digits fill exactly 64 bits, so this limit keeps the loop below from
    // overflowing. "400" becomes 4, 64, then 1024.
    if (size_text.size() > 16) return unexpected(fail_framing("aws-chunked: bad chunk size"));
    if (size_text.empty()) return unexpected(fail_framing("aws-chunked: bad chunk size"));
    uint64_t size = 0;
    for (char c : size_text) {
        const int d = hex_digit(c);
        if (d < 0) return unexpected(fail_framing("aws-chunked: bad chunk size"));
        size = size * 16 + static_cast<uint64_t>(d);
    }
    const std::string_view rest = line.substr(semi + 1);
    constexpr std::string_view kPrefix = "chunk-signature=";
    if (!rest.starts_with(kPrefix)) {
        return unexpected(fail_framing("aws-chunked: missing chunk-signature"));
    }
    signature = std::string(trim_space(rest.substr(kPrefix.size())));
    // Must hold before the caller computes size + 2 and starts buffering that many bytes.
    if (size > kMaxChunkSize) {
        return unexpected(fail_framing("aws-chunked: chunk larger than 16 MiB"));
    }
    return size;
}

Task<Result<ChunkedBodyStream::Fetch, IoError>> ChunkedBodyStream::fetch_chunk() {
    // The header line, never longer than the bound: a peer cannot make us hold an endless
    // line.
    constexpr std::size_t kScan = kMaxChunkHeaderLine + 2;
    std::size_t line_len;
    while (true) {
        line_len = find_crlf(kScan);
        if (line_len != std::string_view::npos) break;
        // The scan covers the longest allowed line plus its CR LF, so once that many bytes are
        // held without a match, more input cannot help.
        if (pending_bytes_ >= kScan) {
            co_return unexpected(
                fail_framing("aws-chunked: chunk header line longer than 4096 bytes"));
        }
        Task<Result<bool, IoError>> more = fill();
        auto got = co_await std::move(more);
        if (!got) co_return unexpected(fail(std::move(got).error()));
        if (!*got) co_return unexpected(fail_ended("aws-chunked: body ended before chunk header"));
    }
    if (line_len > kMaxChunkHeaderLine) {
        co_return unexpected(fail_framing("aws-chunked: chunk header line longer than 4096 bytes"));
    }
    std::string claimed;
    const std::string line = copy_front(line_len);
    auto size_or = parse_header(line, claimed);
    if (!size_or) co_return unexpected(std::move(size_or).error());
    const std::size_t size = static_cast<std::size_t>(*size_or);
    // The extra 2 drops the line's CR LF, leaving the chunk's data at the front.
    take_front(line_len + 2, nullptr);

    // The whole chunk and its CR LF; the bound above keeps this at most 16 MiB + 2.
    while (pending_bytes_ < size + 2) {
        Task<Result<bool, IoError>> more = fill();
        auto got = co_await std::move(more);
        if (!got) co_return unexpected(fail(std::move(got).error()));
        if (!*got) co_return unexpected(fail_ended("aws-chunked: body ended mid-chunk"));
    }
    std::deque<Bytes> data;
    take_front(size, &data);
    // Hashing piece by piece avoids joining the chunk into one buffer.
    for (const Bytes& piece : data) data_hash_.update(piece.as_string_view());
    const Sha256Digest digest = data_hash_.finish();
    auto verified =
        verify_chunk_digest(key_, scope_, amz_date_, to_hex(digest.data(), digest.size()),
                            previous_signature_, claimed);
    if (!verified) {
        failure_ = AppError(verified.error());
        co_return unexpected(fail(IoError::decode("aws-chunked: " + verified.error().message())));
    }
    // The loop above waited for these two bytes as well, so a short copy cannot occur here. They
    // may lie in different pieces, hence the copy.
    if (copy_front(2) != "\r\n") {
        co_return unexpected(fail_framing("aws-chunked: chunk not CRLF-terminated"));
    }
    take_front(2, nullptr);
    // The chain advances only after the chunk has passed both its signature and its terminator
    // check.
    previous_signature_ = std::move(claimed);
    ready_ = std::move(data);
    // A chunk of size zero is signed and checked like the others, but leaves ready_ empty; Data
    // promises at least one piece, which read() relies on.
    co_return size == 0 ? Fetch::Final : Fetch::Data;
}

Task<Result<Bytes, IoError>> ChunkedBodyStream::read() {
    if (error_) co_return unexpected(*error_);
    // Pieces of a verified chunk go out before the next one is fetched, so fetch_chunk never
    // overwrites undelivered data.
    if (!ready_.empty()) {
        Bytes out = std::move(ready_.front());
        ready_.pop_front();
        co_return out;
    }
    if (done_) co_return Bytes();
    Task<Result<Fetch, IoError>> next = fetch_chunk();
    ZV_CO_TRY(Fetch fetched, co_await std::move(next));
    if (fetched == Fetch::Data) {
        Bytes out = std::move(ready_.front());
        ready_.pop_front();
        co_return out;
    }
    // The final chunk ends the body: nothing may follow it. A body whose length says more
    // follows fails now: a client that sent all it had would otherwise wait for the body
    // time-out.
    if (pending_bytes_ > 0 || received_ < body_length_) {
        co_return unexpected(fail_framing("aws-chunked: bytes after the final chunk"));
    }
    // Even with the expected length received, the inner stream must report its end; any further
    // piece, or an error, fails the body.
    Task<Result<bool, IoError>> more = fill();
    auto got = co_await std::move(more);
    if (!got) co_return unexpected(fail(std::move(got).error()));
    if (*got) co_return unexpected(fail_framing("aws-chunked: bytes after the final chunk"));
    done_ = true;
    co_return Bytes();
}

}  // namespace zendrovad::s3
