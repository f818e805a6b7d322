#pragma once

// The errors of the S3 front end and their answers.
//
// Every failure of an S3 request that a handler, the authentication layer or the router's
// fallback returns is an AppError, and every AppError is answered the same way by
// into_response(): the error's HTTP status, "content-type: application/xml" and the error
// document `<?xml …?><Error><Code>…</Code><Message>…</Message><Resource/></Error>`.
// The codes, statuses and messages below are what clients see and match on; they are
// fixed texts.

#include "zendrova_io/error.h"
#include "zendrova_io/http/message.h"
#include "zendrova_storage/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zendrovad::s3 {

// A text that is a constant of the program (a string literal), never built at run time.
// The consteval constructor makes the compiler refuse anything else.
class FixedText {
public:
    template <std::size_t N>
    consteval FixedText(const char (&text)[N]) : text_(text, N - 1) {}
    std::string_view view() const { return text_; }
    bool operator==(const FixedText& o) const { return text_ == o.text_; }

private:
    std::string_view text_;
};

// `text` as a quoted string: a double quote, the text with '"' and '\' preceded by a
// backslash and control characters written as escapes (\t, \r, \n, \0, \u{1b}), and a
// closing double quote. Echoed client values are shown this way in messages.
std::string quote_text(std::string_view text);

// The variants of AuthError, in declaration order.
enum class AuthErrorKind : uint8_t {
    MissingAuthorization,
    MalformedAuthorization,
    MissingAmzDate,
    MalformedAmzDate,
    RequestTimeTooSkewed,
    MissingContentSha256,
    UnsupportedContentSha256,
    UnrecognizedAccessKey,
    SignatureMismatch,
    RegionMismatch,
    ServiceMismatch,
    MissingDecodedContentLength,
    ChunkSignatureMismatch,
    Signer,
    PresignedAlgorithm,
    MalformedPresigned,
    PresignedExpiresOutOfRange,
    PresignedExpired,
    UnsignedHeaders,
    UnsupportedSignatureVersion,
};

// The error of request authentication (Signature Version 4), of the body-source choice
// and of the aws-chunked chunk verifier. A closed set of 20 variants; message() and
// status_and_code() hold the fixed texts in one switch each.
//
// Messages never carry a secret: the fields are the access key, header values the client
// sent, or fixed reasons.
class AuthError {
public:
    struct MissingAuthorization {};
    struct MalformedAuthorization {
        FixedText reason;  // e.g. "Credential field missing"
    };
    struct MissingAmzDate {};
    struct MalformedAmzDate {
        std::string detail;  // e.g. "\"2024\": a character literal was not valid"
    };
    struct RequestTimeTooSkewed {};
    struct MissingContentSha256 {};
    struct UnsupportedContentSha256 {
        std::string value;
    };
    struct UnrecognizedAccessKey {
        std::string access_key;
    };
    struct SignatureMismatch {};
    struct RegionMismatch {
        std::string scope_region;
        std::string server_region;
    };
    struct ServiceMismatch {
        std::string scope_service;
    };
    struct MissingDecodedContentLength {};
    struct ChunkSignatureMismatch {};
    struct Signer {
        std::string detail;  // "build signable request: …", "sign: …" or "sign_chunk: …"
    };
    struct PresignedAlgorithm {
        std::string algorithm;
    };
    struct MalformedPresigned {
        FixedText reason;  // e.g. "X-Amz-Date missing"
    };
    struct PresignedExpiresOutOfRange {
        uint64_t expires;
    };
    struct PresignedExpired {};
    // An "x-amz-*" header the signature does not cover: a replayed request could carry it.
    struct UnsignedHeaders {};
    // A request signed with Signature Version 2 (in the header or the query).
    struct UnsupportedSignatureVersion {};

    using Variant =
        std::variant<MissingAuthorization, MalformedAuthorization, MissingAmzDate, MalformedAmzDate,
                     RequestTimeTooSkewed, MissingContentSha256, UnsupportedContentSha256,
                     UnrecognizedAccessKey, SignatureMismatch, RegionMismatch, ServiceMismatch,
                     MissingDecodedContentLength, ChunkSignatureMismatch, Signer,
                     PresignedAlgorithm, MalformedPresigned, PresignedExpiresOutOfRange,
                     PresignedExpired, UnsignedHeaders, UnsupportedSignatureVersion>;

    // Any variant converts implicitly: `return AuthError::SignatureMismatch{};`.
    // clang-format off
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    AuthError(V&& v) : v_(std::forward<V>(v)) {}
    // clang-format on

    AuthErrorKind kind() const { return static_cast<AuthErrorKind>(v_.index()); }
    // The display text, e.g. "access key AKIA… is not recognized".
    std::string message() const;
    // The HTTP status and S3 code, e.g. {403, "SignatureDoesNotMatch"}.
    std::pair<int, std::string_view> status_and_code() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&v_);
    }
    const Variant& variant() const { return v_; }
    bool operator==(const AuthError& o) const { return message() == o.message(); }

private:
    Variant v_;
};

// The status of the answer to a request whose client went away before it was ready (its
// handler was cancelled, and an engine call failed so: StorageError::cancelled). Nobody
// reads it; it tells the layers around the handler that the request ended with its
// client: it is no server fault (nothing is logged) and no error (the metering layer
// counts it apart). Outside the statuses HTTP defines, as a hang-up is no answer.
inline constexpr int kClientClosedRequest = 499;

// Status, S3 code and message of an engine error.
struct S3Status {
    int status;
    std::string_view code;
    std::string message;
};
// The one mapping of engine errors to S3 answers. The client's faults the engine detects
// carry their own codes (NoSuchUpload, InvalidPart, KeyTooLongError, …) and the engine's
// text (EntityTooLarge with S3's own text). A disk or internal failure (Io, and a copy
// source's failed read, BodyFailed) is 500 "InternalError" with a fixed message written
// for the client: the engine's text, which names disks, paths and platform errors, is
// for the server's log (log_server_fault), not for the client. A cancelled call (the
// client went away) is kClientClosedRequest "ClientClosedRequest".
S3Status map_storage(const zendrova_storage::StorageError& error);

// The answer to a delete of one object that failed with `error`, the same for
// DeleteObject's whole answer and for each key of DeleteObjects: map_storage's, except
// that a disk failure it answers 500 (Io) is 503 "ServiceUnavailable" with a fixed text
// asking for a retry. A disk that could not remove its copy leaves the object readable,
// and the delete may be repeated. A cancelled call stays kClientClosedRequest.
S3Status map_delete_failure(const zendrova_storage::StorageError& error);

// Logs, in a WARN "request failed in the server", the engine's own text of an error
// answered with a 5xx status (by map_storage), with the S3 code the client was given, so
// the server's log keeps what the client's message leaves out. Other errors, a cancelled
// call among them, are not logged.
void log_server_fault(const zendrova_storage::StorageError& error);
// The same for `error` answered with `answer` about the object `bucket`/`key` (a delete's
// answer, whole or for one key of DeleteObjects): the line names the bucket and the key.
void log_server_fault(const S3Status& answer, const zendrova_storage::StorageError& error,
                      std::string_view bucket, std::string_view key);

// The variants of AppError, in declaration order.
enum class AppErrorKind : uint8_t {
    Auth,
    Storage,
    BadRequest,
    MalformedRequest,
    NotImplemented,
    InvalidDigest,
    BadDigest,
    InvalidRequest,
    ContentSha256Mismatch,
    RequestTimeout,
    IncompleteBody,
};

// The error of an S3 handler. Every AuthError, StorageError and IoError converts into it
// (an IoError as StorageError::Io), so layers hand theirs on unchanged.
class AppError {
public:
    // 400 "BadRequest" with a fixed text.
    struct BadRequest {
        FixedText text;
    };
    // 400 "MalformedRequest" with a fixed text.
    struct MalformedRequest {
        FixedText text;
    };
    // 501 "NotImplemented" with a fixed text.
    struct NotImplemented {
        FixedText text;
    };
    // 400 "InvalidDigest": a Content-MD5 header that is not the base64 text of 16 bytes.
    struct InvalidDigest {
        FixedText text;
    };
    // 400 "BadDigest": the body differs from a digest it declared (Content-MD5, an
    // x-amz-checksum-* header).
    struct BadDigest {
        FixedText text;
    };
    // 400 "InvalidRequest" with a fixed text (e.g. a checksum header that is not the
    // base64 text of its algorithm's digest).
    struct InvalidRequest {
        FixedText text;
    };
    // 400 "XAmzContentSHA256Mismatch": the body's SHA-256 differs from the one the
    // request declared and signed in x-amz-content-sha256.
    struct ContentSha256Mismatch {};
    // 400 "RequestTimeout": the client stopped sending its body (the body time-out).
    struct RequestTimeout {};
    // 400 "IncompleteBody": the body ended before its declared size, or its connection
    // failed while it was read.
    struct IncompleteBody {};

    using Variant =
        std::variant<AuthError, zendrova_storage::StorageError, BadRequest, MalformedRequest,
                     NotImplemented, InvalidDigest, BadDigest, InvalidRequest,
                     ContentSha256Mismatch, RequestTimeout, IncompleteBody>;

    AppError(AuthError e) : v_(std::move(e)) {}
    AppError(zendrova_storage::StorageError e) : v_(std::move(e)) {}
    AppError(zendrova_io::IoError e) : v_(zendrova_storage::StorageError(std::move(e))) {}
    AppError(BadRequest e) : v_(e) {}
    AppError(MalformedRequest e) : v_(e) {}
    AppError(NotImplemented e) : v_(e) {}
    AppError(InvalidDigest e) : v_(e) {}
    AppError(BadDigest e) : v_(e) {}
    AppError(InvalidRequest e) : v_(e) {}
    AppError(ContentSha256Mismatch e) : v_(e) {}
    AppError(RequestTimeout e) : v_(e) {}
    AppError(IncompleteBody e) : v_(e) {}
    // Any AuthError variant: `return AppError(AuthError::MissingContentSha256{});` or
    // directly `AuthError::MissingContentSha256{}` where an AppError is expected.
    // clang-format off
    template <class V>
        requires std::is_constructible_v<AuthError::Variant, V&&>
    AppError(V&& v) : v_(AuthError(std::forward<V>(v))) {}
    // clang-format on

    AppErrorKind kind() const { return static_cast<AppErrorKind>(v_.index()); }
    // Status, S3 code and message, as the error document shows them.
    S3Status s3_status() const;
    std::string message() const { return s3_status().message; }

    // The complete HTTP answer: status, "content-type: application/xml" and the error
    // document (encode_error_xml). An engine error answered with a 5xx status is logged
    // with its own text (log_server_fault). Never fails.
    zendrova_io::http::Response into_response() &&;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&v_);
    }
    const Variant& variant() const { return v_; }

private:
    Variant v_;
};

// The error document of `code` and `message`: the declaration, then
// `<Error><Code>…</Code><Message>…</Message><Resource/></Error>`.
std::string encode_error_xml(std::string_view code, std::string_view message);

// An answer of `status` carrying the error document of `code` and `message`.
zendrova_io::http::Response s3_error_response(int status, std::string_view code,
                                              std::string_view message);

}  // namespace zendrovad::s3
