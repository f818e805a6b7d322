#include "zendrova_io/error.h"
#include "zendrova_io/utf8.h"
#include "zendrovad/s3/body_source.h"

#include <openssl/crypto.h>

#include <cstring>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::IoError;
using zendrova_io::OsErrorKind;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

// The SHA-256 of empty input, in lower-case hex.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

constexpr std::string_view kBlank = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

IoError ended(std::string text) {
    return IoError::io_custom(OsErrorKind::UnexpectedEof, std::move(text));
}

}  // namespace

Result<void, AuthError> verify_chunk(const SigningKey& key, std::string_view scope,
                                     std::string_view amz_date, std::string_view data,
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
    sts += kEmptySha256;
    sts += '\n';
    sts += data.empty() ? std::string(kEmptySha256) : sha256_hex(data);
    if (!constant_time_eq(hmac_sha256_hex(key, sts), claimed_signature)) {
        return unexpected(AuthError::ChunkSignatureMismatch{});
    }
    return {};
}

ChunkedBodyStream::ChunkedBodyStream(zendrova_io::ByteStreamPtr inner, std::string seed_signature,
                                     std::string_view secret, std::string region,
                                     UnixSeconds request_time)
    : inner_(std::move(inner)), previous_signature_(std::move(seed_signature)) {
    carry_.reserve(kChunkCarryCapacity);
    amz_date_ = format_amz_date(request_time);
    const std::string date = amz_date_.substr(0, 8);
    key_ = derive_signing_key(secret, date, region, "s3");
    scope_ = date + "/" + region + "/s3/aws4_request";
}

ChunkedBodyStream::~ChunkedBodyStream() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string_view ChunkedBodyStream::carry_view(std::size_t offset, std::size_t len) const {
    return {reinterpret_cast<const char*>(carry_.data() + head_ + offset), len};
}

void ChunkedBodyStream::consume(std::size_t n) {
    head_ += n;
    if (head_ == carry_.size()) {
        carry_.clear();
        head_ = 0;
    }
}

IoError ChunkedBodyStream::fail(IoError e) {
    error_ = e;
    return e;
}

IoError ChunkedBodyStream::fail_bound(FixedText text) {
    failure_ = AppError(AppError::MalformedRequest{text});
    return fail(IoError::decode(std::string(text.view())));
}

Task<Result<bool, IoError>> ChunkedBodyStream::fill() {
    Task<Result<Bytes, IoError>> next = inner_->read();
    ZV_CO_TRY(Bytes piece, co_await std::move(next));
    if (piece.empty()) co_return false;
    // Move what is left to the front before the buffer would have to grow.
    if (head_ > 0 && carry_.size() + piece.size() > carry_.capacity()) {
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    carry_.insert(carry_.end(), piece.data(), piece.data() + piece.size());
    co_return true;
}

Result<uint64_t, IoError> ChunkedBodyStream::parse_header(std::string_view line,
                                                          std::string& signature) {
    if (!zendrova_io::is_valid_utf8(line))
        return unexpected(fail(IoError::decode("aws-chunked: header not utf-8")));
    const auto semi = line.find(';');
    if (semi == std::string_view::npos) {
        return unexpected(fail(IoError::decode("aws-chunked: header missing ';'")));
    }
    std::string_view size_text = trim(line.substr(0, semi));
    if (!size_text.empty() && size_text[0] == '+') size_text.remove_prefix(1);
    if (size_text.size() > 16) {
        return unexpected(fail_bound("aws-chunked: bad chunk size"));
    }
    if (size_text.empty()) return unexpected(fail(IoError::decode("aws-chunked: bad chunk size")));
    uint64_t size = 0;
    for (char c : size_text) {
        const int d = hex_digit(c);
        if (d < 0) return unexpected(fail(IoError::decode("aws-chunked: bad chunk size")));
        size = size * 16 + static_cast<uint64_t>(d);
    }
    const std::string_view rest = line.substr(semi + 1);
    constexpr std::string_view kPrefix = "chunk-signature=";
    if (!rest.starts_with(kPrefix)) {
        return unexpected(fail(IoError::decode("aws-chunked: missing chunk-signature")));
    }
    signature = std::string(trim(rest.substr(kPrefix.size())));
    if (size > kMaxChunkSize)
        return unexpected(fail_bound("aws-chunked: chunk larger than 16 MiB"));
    return size;
}

Task<Result<ChunkedBodyStream::Fetch, IoError>> ChunkedBodyStream::fetch_chunk() {
    // The header line, never longer than the bound: a peer cannot make us buffer an
    // endless line.
    std::size_t scanned = 0;
    std::size_t line_len = 0;
    while (true) {
        const std::string_view have = carry_view(0, buffered());
        const auto p = have.find("\r\n", scanned > 0 ? scanned - 1 : 0);
        if (p != std::string_view::npos) {
            line_len = p;
            break;
        }
        scanned = have.size();
        if (scanned > kMaxChunkHeaderLine + 1) {
            co_return unexpected(
                fail_bound("aws-chunked: chunk header line longer than 4096 bytes"));
        }
        Task<Result<bool, IoError>> more = fill();
        auto got = co_await std::move(more);
        if (!got) co_return unexpected(fail(std::move(got).error()));
        if (!*got) co_return unexpected(fail(ended("aws-chunked: body ended before chunk header")));
    }
    if (line_len > kMaxChunkHeaderLine) {
        co_return unexpected(fail_bound("aws-chunked: chunk header line longer than 4096 bytes"));
    }
    std::string claimed;
    auto size_or = parse_header(carry_view(0, line_len), claimed);
    if (!size_or) co_return unexpected(std::move(size_or).error());
    const std::size_t size = static_cast<std::size_t>(*size_or);
    consume(line_len + 2);

    // The whole chunk and its CR LF; the bound above keeps this at most 16 MiB + 2.
    if (carry_.capacity() - head_ < size + 2 && head_ > 0) {
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    if (carry_.capacity() < size + 2) carry_.reserve(size + 2);
    while (buffered() < size + 2) {
        Task<Result<bool, IoError>> more = fill();
        auto got = co_await std::move(more);
        if (!got) co_return unexpected(fail(std::move(got).error()));
        if (!*got) co_return unexpected(fail(ended("aws-chunked: body ended mid-chunk")));
    }
    const std::string_view data = carry_view(0, size);
    auto verified = verify_chunk(key_, scope_, amz_date_, data, previous_signature_, claimed);
    if (!verified) {
        co_return unexpected(fail(IoError::decode("aws-chunked: " + verified.error().message())));
    }
    if (carry_view(size, 2) != "\r\n") {
        co_return unexpected(fail(IoError::decode("aws-chunked: chunk not CRLF-terminated")));
    }
    chunk_ = size == 0 ? Bytes() : Bytes::copy_from(std::string_view(data));
    consume(size + 2);
    previous_signature_ = std::move(claimed);
    co_return size == 0 ? Fetch::Final : Fetch::Data;
}

Task<Result<Bytes, IoError>> ChunkedBodyStream::read() {
    if (error_) co_return unexpected(*error_);
    if (done_) co_return Bytes();
    Task<Result<Fetch, IoError>> next = fetch_chunk();
    ZV_CO_TRY(Fetch fetched, co_await std::move(next));
    if (fetched == Fetch::Data) co_return std::exchange(chunk_, Bytes());
    // The final chunk ends the body: nothing may follow it.
    if (buffered() > 0) {
        co_return unexpected(fail(IoError::decode("aws-chunked: bytes after the final chunk")));
    }
    Task<Result<bool, IoError>> more = fill();
    auto got = co_await std::move(more);
    if (!got) co_return unexpected(fail(std::move(got).error()));
    if (*got)
        co_return unexpected(fail(IoError::decode("aws-chunked: bytes after the final chunk")));
    done_ = true;
    co_return Bytes();
}

}  // namespace zendrovad::s3
