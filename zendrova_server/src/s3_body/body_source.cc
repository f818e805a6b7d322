#include "zendrovad/s3/body_source.h"

#include "zendrova_io/ascii.h"

#include <isa-l.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

namespace zendrovad::s3 {

using zendrova_io::Bytes;
using zendrova_io::IoError;
using zendrova_io::OsErrorKind;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

constexpr std::string_view kSha256Mismatch = "sha256 mismatch";
constexpr std::string_view kMd5Mismatch = "content-md5 mismatch";
constexpr std::string_view kChecksumMismatch = "x-amz-checksum mismatch";

// Streaming hash over OpenSSL's EVP interface.
class Hasher {
public:
    explicit Hasher(const char* name) : ctx_(EVP_MD_CTX_new()) {
        md_ = EVP_MD_fetch(nullptr, name, nullptr);
        ZV_ASSERT(ctx_ != nullptr && md_ != nullptr, "digest unavailable");
        ZV_ASSERT(EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1, "digest init failed");
    }
    ~Hasher() {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_free(md_);
    }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(const uint8_t* data, std::size_t size) {
        ZV_ASSERT(EVP_DigestUpdate(ctx_, data, size) == 1, "digest update failed");
    }
    std::vector<uint8_t> finish() {
        std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        ZV_ASSERT(EVP_DigestFinal_ex(ctx_, out.data(), &n) == 1, "digest final failed");
        out.resize(n);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
    EVP_MD* md_;
};

// Standard base64 with "=" padding; nothing else accepted.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
    if (!is_visible_ascii(s)) return std::nullopt;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The payload mode of a signed aws-chunked body.
constexpr std::string_view kAwsChunkedMode = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";

bool is_presigned(const zendrova_io::http::HeaderMap& headers, std::string_view target) {
    if (headers.contains("authorization")) return false;
    const auto q = target.find('?');
    return q != std::string_view::npos && has_presigned_query_params(target.substr(q + 1));
}

}  // namespace

namespace {

// The running value of one x-amz-checksum-* algorithm over the body.
class Checksummer {
public:
    explicit Checksummer(ChecksumAlgorithm algorithm) : algorithm_(algorithm) {
        switch (algorithm) {
            case ChecksumAlgorithm::Crc32:
                crc_ = 0;  // crc32_gzip_refl inverts seed and result itself
                break;
            case ChecksumAlgorithm::Crc32c:
                crc_ = 0xffffffffu;  // crc32_iscsi inverts neither: done here
                break;
            case ChecksumAlgorithm::Sha1:
                hasher_.emplace("SHA1");
                break;
            case ChecksumAlgorithm::Sha256:
                hasher_.emplace("SHA256");
                break;
        }
    }
    void update(const uint8_t* data, std::size_t size) {
        // crc32_iscsi takes an int length: feed it at most 1 GiB at a time.
        constexpr std::size_t kStep = std::size_t{1} << 30;
        switch (algorithm_) {
            case ChecksumAlgorithm::Crc32:
                crc_ = crc32_gzip_refl(crc_, data, size);
                break;
            case ChecksumAlgorithm::Crc32c:
                for (std::size_t at = 0; at < size; at += kStep) {
                    crc_ = crc32_iscsi(const_cast<uint8_t*>(data + at),
                                       static_cast<int>(std::min(kStep, size - at)), crc_);
                }
                break;
            case ChecksumAlgorithm::Sha1:
            case ChecksumAlgorithm::Sha256:
                hasher_->update(data, size);
                break;
        }
    }
    // The digest as the header carries it decoded: CRCs as 4 big-endian bytes.
    std::vector<uint8_t> finish() {
        if (hasher_) return hasher_->finish();
        const uint32_t v = algorithm_ == ChecksumAlgorithm::Crc32c ? ~crc_ : crc_;
        return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }

private:
    ChecksumAlgorithm algorithm_;
    uint32_t crc_ = 0;
    std::optional<Hasher> hasher_;
};

// The answer to a body that misses its declared checksum.
AppError checksum_mismatch(ChecksumAlgorithm algorithm) {
    switch (algorithm) {
        case ChecksumAlgorithm::Crc32:
            return AppError::BadDigest{
                "The CRC32 you specified did not match the calculated checksum."};
        case ChecksumAlgorithm::Crc32c:
            return AppError::BadDigest{
                "The CRC32C you specified did not match the calculated checksum."};
        case ChecksumAlgorithm::Sha1:
            return AppError::BadDigest{
                "The SHA1 you specified did not match the calculated checksum."};
        case ChecksumAlgorithm::Sha256:
            return AppError::BadDigest{
                "The SHA256 you specified did not match the calculated checksum."};
    }
    return AppError::BadDigest{"The checksum you specified did not match the body."};
}

}  // namespace

struct BodySource::Digests {
    DeclaredDigests declared;
    std::optional<Hasher> sha256;
    std::optional<Hasher> md5;
    std::deque<Checksummer> checksums;  // one per declared checksum, in its order

    void update(const uint8_t* data, std::size_t size) {
        if (sha256) sha256->update(data, size);
        if (md5) md5->update(data, size);
        for (Checksummer& c : checksums) c.update(data, size);
    }
};

BodySource::BodySource(Kind kind, zendrova_io::ByteStreamPtr inner, uint64_t declared_size,
                       DeclaredDigests digests)
    : kind_(kind),
      inner_(std::move(inner)),
      declared_(declared_size),
      digests_(std::make_unique<Digests>()) {
    digests_->declared = std::move(digests);
    if (digests_->declared.sha256_hex) digests_->sha256.emplace("SHA256");
    if (digests_->declared.md5) digests_->md5.emplace("MD5");
    for (const auto& [algorithm, expected] : digests_->declared.checksums) {
        digests_->checksums.emplace_back(algorithm);
    }
}

BodySource::~BodySource() = default;

IoError BodySource::fail(IoError e, AppError why) {
    error_ = e;
    failure_ = std::move(why);
    return e;
}

IoError BodySource::fail_too_long() {
    return fail(IoError::decode("request body longer than its declared size"),
                AppError::MalformedRequest{"request body longer than its declared size"});
}

IoError BodySource::fail_read(IoError e) {
    if (kind_ == Kind::Chunked) {
        const auto& chunked = static_cast<const ChunkedBodyStream&>(*inner_);
        if (chunked.failure()) return fail(std::move(e), *chunked.failure());
    }
    // The HTTP server ends a body that stops arriving with a time-out error; any other
    // failure of the request body (a broken connection, a body cut short) leaves it
    // incomplete. Either way the client's, never the server's.
    const zendrova_io::OsError* os = e.os_error();
    if (os != nullptr && os->kind() == OsErrorKind::TimedOut) {
        return fail(std::move(e), AppError::RequestTimeout{});
    }
    return fail(std::move(e), AppError::IncompleteBody{});
}

// Reads on to the end of the body: nothing may follow the declared bytes. Then the digests.
Task<Result<void, IoError>> BodySource::finish_body() {
    while (true) {
        Task<Result<Bytes, IoError>> next = inner_->read();
        auto piece = co_await std::move(next);
        if (!piece) co_return unexpected(fail_read(std::move(piece).error()));
        if (piece->empty()) break;
        co_return unexpected(fail_too_long());
    }
    co_return check_digests();
}

Result<void, IoError> BodySource::check_digests() {
    const DeclaredDigests& declared = digests_->declared;
    if (digests_->sha256) {
        const auto d = digests_->sha256->finish();
        if (!constant_time_eq(to_hex(d.data(), d.size()), *declared.sha256_hex)) {
            return unexpected(fail(IoError::decode(std::string(kSha256Mismatch)),
                                   AppError::ContentSha256Mismatch{}));
        }
    }
    const auto same = [](const std::vector<uint8_t>& got, const uint8_t* want, std::size_t n) {
        return constant_time_eq(
            std::string_view(reinterpret_cast<const char*>(got.data()), got.size()),
            std::string_view(reinterpret_cast<const char*>(want), n));
    };
    if (digests_->md5) {
        if (!same(digests_->md5->finish(), declared.md5->data(), declared.md5->size())) {
            return unexpected(
                fail(IoError::decode(std::string(kMd5Mismatch)),
                     AppError::BadDigest{"Content-MD5 does not match the request body"}));
        }
    }
    for (std::size_t i = 0; i < digests_->checksums.size(); ++i) {
        const auto& [algorithm, want] = declared.checksums[i];
        if (!same(digests_->checksums[i].finish(), want.data(), want.size())) {
            return unexpected(fail(IoError::decode(std::string(kChecksumMismatch)),
                                   checksum_mismatch(algorithm)));
        }
    }
    done_ = true;
    return {};
}

Task<Result<Bytes, IoError>> BodySource::read() {
    if (error_) co_return unexpected(*error_);
    if (done_) co_return Bytes();
    Task<Result<Bytes, IoError>> next = inner_->read();
    auto piece = co_await std::move(next);
    if (!piece) co_return unexpected(fail_read(std::move(piece).error()));
    Bytes chunk = std::move(piece).value();
    if (chunk.empty()) {
        // An empty declared body ends here and is checked like any other. A body cut
        // short is left to the reader, which learns it from the empty chunk.
        if (delivered_ == declared_) {
            ZV_CO_TRY_VOID(check_digests());
        } else {
            failure_ = AppError(AppError::IncompleteBody{});
        }
        done_ = true;
        co_return Bytes();
    }
    if (chunk.size() > declared_ - delivered_) {
        co_return unexpected(fail_too_long());
    }
    digests_->update(chunk.data(), chunk.size());
    delivered_ += chunk.size();
    if (delivered_ == declared_) {
        // The last declared byte: check everything before handing it on.
        Task<Result<void, IoError>> end = finish_body();
        ZV_CO_TRY_VOID(co_await std::move(end));
    }
    co_return chunk;
}

Task<Result<void, IoError>> BodySource::drain_and_verify() {
    while (!done_) {
        Task<Result<Bytes, IoError>> next = read();
        ZV_CO_TRY(Bytes chunk, co_await std::move(next));
        if (chunk.empty()) break;
    }
    if (delivered_ < declared_) {
        co_return unexpected(fail(IoError::io_custom(OsErrorKind::UnexpectedEof,
                                                     "request body shorter than its declared size"),
                                  AppError::IncompleteBody{}));
    }
    co_return Result<void, IoError>();
}

namespace {

// One checked x-amz-checksum-* header: its name, algorithm, digest length and the answer
// to a value that is not the base64 text of such a digest.
struct ChecksumHeader {
    std::string_view name;
    ChecksumAlgorithm algorithm;
    std::size_t digest_size;
    AppError::InvalidRequest malformed;
};

constexpr std::string_view kSdkAlgorithmNames[] = {"CRC32", "CRC32C", "SHA1", "SHA256"};

const ChecksumHeader kChecksumHeaders[] = {
    {"x-amz-checksum-crc32",
     ChecksumAlgorithm::Crc32,
     4,
     {"Value for x-amz-checksum-crc32 header is invalid."}},
    {"x-amz-checksum-crc32c",
     ChecksumAlgorithm::Crc32c,
     4,
     {"Value for x-amz-checksum-crc32c header is invalid."}},
    {"x-amz-checksum-sha1",
     ChecksumAlgorithm::Sha1,
     20,
     {"Value for x-amz-checksum-sha1 header is invalid."}},
    {"x-amz-checksum-sha256",
     ChecksumAlgorithm::Sha256,
     32,
     {"Value for x-amz-checksum-sha256 header is invalid."}},
};

constexpr std::string_view kChecksumFamily = "x-amz-checksum-";

}  // namespace

bool is_verified_checksum_header(std::string_view name) {
    return std::any_of(std::begin(kChecksumHeaders), std::end(kChecksumHeaders),
                       [name](const ChecksumHeader& c) { return c.name == name; });
}

bool is_checksum_description_header(std::string_view name) {
    return name == "x-amz-checksum-algorithm" || name == "x-amz-checksum-type" ||
           name == "x-amz-checksum-mode";
}

Result<DeclaredDigests, AppError> declared_digests(const zendrova_io::http::HeaderMap& headers) {
    // Lines of a digest that differ were refused before (differing_lines, on every route
    // that reads a body), since checking one of them would store a body that the others
    // declare wrong: the first line is the value.
    DeclaredDigests out;
    if (const auto header = headers.get("content-md5")) {
        const auto bytes = is_visible_ascii(*header) ? base64_decode(*header) : std::nullopt;
        if (!bytes || bytes->size() != 16) {
            return unexpected(
                AppError::InvalidDigest{"Content-MD5 is not the base64 text of a 16-byte digest"});
        }
        out.md5.emplace();
        std::copy(bytes->begin(), bytes->end(), out.md5->begin());
    }
    if (std::optional<AppError> refused = refuse_trailer(headers)) {
        return unexpected(std::move(*refused));
    }
    if (headers.contains("x-amz-checksum-crc64nvme")) {
        return unexpected(AppError::NotImplemented{"x-amz-checksum-crc64nvme is not supported"});
    }
    // A checksum this layer cannot verify is refused, never passed over: the body would be
    // stored as if it had been checked.
    for (const auto& [name, value] : headers) {
        if (name.starts_with(kChecksumFamily) && !is_verified_checksum_header(name) &&
            !is_checksum_description_header(name)) {
            return unexpected(AppError::NotImplemented{
                "a checksum other than CRC32, CRC32C, SHA1 or SHA256 is not supported"});
        }
    }
    for (const ChecksumHeader& c : kChecksumHeaders) {
        const auto value = headers.get(c.name);
        if (!value) continue;
        const auto bytes = is_visible_ascii(*value) ? base64_decode(*value) : std::nullopt;
        if (!bytes || bytes->size() != c.digest_size) return unexpected(c.malformed);
        out.checksums.emplace_back(c.algorithm, std::move(*bytes));
    }
    if (const auto named = headers.get("x-amz-sdk-checksum-algorithm")) {
        // The algorithm the client computed; its value comes in its own header or, in
        // the trailer forms, after the body, which is not read here.
        if (zendrova_io::ascii_iequals(*named, "CRC64NVME")) {
            return unexpected(
                AppError::NotImplemented{"x-amz-checksum-crc64nvme is not supported"});
        }
        std::optional<std::size_t> known;
        for (std::size_t i = 0; i < std::size(kSdkAlgorithmNames); ++i) {
            if (zendrova_io::ascii_iequals(*named, kSdkAlgorithmNames[i])) known = i;
        }
        if (!known) {
            return unexpected(AppError::InvalidRequest{
                "Value for x-amz-sdk-checksum-algorithm header is invalid."});
        }
        if (!headers.contains(kChecksumHeaders[*known].name)) {
            return unexpected(AppError::NotImplemented{
                "x-amz-sdk-checksum-algorithm without its x-amz-checksum-* header is not "
                "supported"});
        }
    }
    return out;
}

namespace {

Result<BodyChoice, AppError> select_body_source(const AuthState& auth,
                                                const zendrova_io::http::HeaderMap& headers,
                                                std::string_view target,
                                                zendrova_io::ByteStreamPtr& body,
                                                uint64_t content_length) {
    if (std::optional<AppError> refused = refuse_trailer(headers)) {
        return unexpected(std::move(*refused));
    }
    // The body's SHA-256 or its payload mode: one value, like every declared digest.
    auto mode = headers.get("x-amz-content-sha256");
    if (mode && !is_visible_ascii(*mode)) mode.reset();
    if (!mode) {
        // A presigned URL cannot sign a payload mode; its body is read as sent.
        if (!is_presigned(headers, target)) return unexpected(AuthError::MissingContentSha256{});
        mode = "UNSIGNED-PAYLOAD";
    }
    std::optional<uint64_t> decoded_length;
    if (const auto v = headers.get("x-amz-decoded-content-length"))
        decoded_length = parse_decimal(*v);

    using Kind = BodySource::Kind;
    if (*mode == "UNSIGNED-PAYLOAD") {
        ZV_TRY(DeclaredDigests digests, declared_digests(headers));
        return BodyChoice{content_length,
                          std::make_unique<BodySource>(Kind::Raw, std::move(body), content_length,
                                                       std::move(digests))};
    }
    if (is_hex_sha256(*mode)) {
        ZV_TRY(DeclaredDigests digests, declared_digests(headers));
        digests.sha256_hex = zendrova_io::ascii_lower(*mode);
        return BodyChoice{content_length,
                          std::make_unique<BodySource>(Kind::Verified, std::move(body),
                                                       content_length, std::move(digests))};
    }
    if (*mode == kAwsChunkedMode) {
        const auto authorization = headers.get("authorization");
        if (!authorization) return unexpected(AuthError::MissingAuthorization{});
        if (!is_visible_ascii(*authorization)) {
            return unexpected(AuthError::MalformedAuthorization{"Authorization not ASCII"});
        }
        ZV_TRY(ParsedAuth parsed, parse_authorization(*authorization));
        const auto amz_date = headers.get("x-amz-date");
        if (!amz_date) return unexpected(AuthError::MissingAmzDate{});
        if (!is_visible_ascii(*amz_date))
            return unexpected(AuthError::MalformedAmzDate{"non-ASCII"});
        ZV_TRY(UnixSeconds request_time, parse_amz_date(*amz_date));
        const auto secret = auth.secret_for(parsed.access_key);
        if (!secret) return unexpected(AuthError::UnrecognizedAccessKey{parsed.access_key});
        if (!decoded_length) return unexpected(AuthError::MissingDecodedContentLength{});
        // No digest covers either length. A body too short for any framing of the decoded
        // length can never carry it, and nothing is sized by it; one too long for any can
        // only end in bytes after the final chunk, or in a wait for bytes that never come.
        // Framings with a chunk above the largest count here: the decoder refuses that
        // chunk at its header, naming its size, which the head could not tell.
        const ChunkedLengths framed = aws_chunked_lengths(*decoded_length);
        if (content_length < framed.shortest) return unexpected(AppError::IncompleteBody{});
        if (content_length > framed.longest) {
            return unexpected(AppError::MalformedRequest{
                "aws-chunked: Content-Length is longer than any framing of "
                "x-amz-decoded-content-length"});
        }
        ZV_TRY(DeclaredDigests digests, declared_digests(headers));
        auto chunked = std::make_unique<ChunkedBodyStream>(std::move(body), parsed.signature,
                                                           *secret, std::string(auth.region()),
                                                           request_time, content_length);
        return BodyChoice{*decoded_length,
                          std::make_unique<BodySource>(Kind::Chunked, std::move(chunked),
                                                       *decoded_length, std::move(digests))};
    }
    return unexpected(AuthError::UnsupportedContentSha256{std::string(*mode)});
}

}  // namespace

bool is_aws_chunked(const zendrova_io::http::HeaderMap& headers) {
    // The first line, as select_body_source reads the mode.
    return headers.get("x-amz-content-sha256") == kAwsChunkedMode;
}

std::optional<AppError> refuse_trailer(const zendrova_io::http::HeaderMap& headers) {
    if (const auto mode = headers.get("x-amz-content-sha256")) {
        if (*mode == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") {
            return AppError::NotImplemented{
                "STREAMING-UNSIGNED-PAYLOAD-TRAILER: chunked unsigned + trailer-header checksum "
                "mode pending implementation"};
        }
        if (*mode == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER") {
            return AppError::NotImplemented{
                "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER: chunked + trailer-header checksum "
                "mode pending implementation"};
        }
    }
    if (headers.contains("x-amz-trailer")) {
        return AppError::NotImplemented{
            "x-amz-trailer: checksums sent after the body are not supported"};
    }
    return std::nullopt;
}

Task<Result<BodyChoice, AppError>> build_body_source(const AuthState& auth,
                                                     const zendrova_io::http::HeaderMap& headers,
                                                     std::string target,
                                                     zendrova_io::ByteStreamPtr body,
                                                     uint64_t content_length) {
    auto choice = select_body_source(auth, headers, target, body, content_length);
    if (!choice) co_return unexpected(std::move(choice).error());
    if (choice->size == 0) {
        // The engine reads nothing for an empty object; the checks must still run first.
        Task<Result<void, IoError>> drained = choice->body->drain_and_verify();
        auto ok = co_await std::move(drained);
        if (!ok) {
            std::optional<AppError> why = choice->body->failure();
            co_return unexpected(why ? std::move(*why) : AppError(AppError::IncompleteBody{}));
        }
    }
    co_return std::move(choice).value();
}

}  // namespace zendrovad::s3
