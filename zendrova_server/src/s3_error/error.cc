/*
 * Turns the server's error values into S3 answers: an HTTP status, an S3 error code and a message,
 * rendered as an XML document. AppError::s3_status picks the mapping by kind, passing
 * authentication and storage errors to their own tables, and into_response logs storage faults
 * before it builds the answer. Failures inside the storage layer that a client cannot act on are
 * answered with a fixed text, while their details go to the log. Messages pass through XML
 * escaping, and values quoted inside them have control characters escaped first.
 */
#include "zendrovad/s3/error.h"

#include "zendrova_io/log.h"
#include "zendrova_io/out_of_descriptors.h"
#include "zendrovad/s3/xml.h"

#include <fmt/format.h>

namespace zendrovad::s3 {

using zendrova_storage::StorageError;
using zendrova_storage::StorageErrorKind;

// Wraps text in double quotes and escapes what would make it ambiguous, so an empty value shows as
// a pair of quotes. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text readable but
// also leaves invalid sequences as they are.
std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        // Where plain char is signed, a byte such as 0xC3 is negative and would count as below
        // 0x20; the unsigned copy keeps it out of the control range.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Builds the text the client sees, since s3_status copies it into the answer. Each std::get must
// name the alternative that belongs to its case; a mismatch throws std::bad_variant_access. A new
// kind needs a case both here and in status_and_code.
std::string AuthError::message() const {
    switch (kind()) {
        case AuthErrorKind::MissingAuthorization:
            return "missing Authorization header";
        case AuthErrorKind::MalformedAuthorization:
            return fmt::format("malformed Authorization header: {}",
                               std::get<MalformedAuthorization>(v_).reason.view());
        case AuthErrorKind::MissingAmzDate:
            return "missing x-amz-date";
        case AuthErrorKind::MalformedAmzDate:
            return fmt::format("malformed x-amz-date: {}", std::get<MalformedAmzDate>(v_).detail);
        case AuthErrorKind::RequestTimeTooSkewed:
            return "request timestamp outside allowed 15-minute skew";
        case AuthErrorKind::MissingContentSha256:
            return "missing x-amz-content-sha256";
        case AuthErrorKind::UnsupportedContentSha256:
            return fmt::format("unsupported x-amz-content-sha256 value: {}",
                               std::get<UnsupportedContentSha256>(v_).value);
        case AuthErrorKind::UnrecognizedAccessKey:
            return fmt::format("access key {} is not recognized",
                               std::get<UnrecognizedAccessKey>(v_).access_key);
        case AuthErrorKind::SignatureMismatch:
            return "signature mismatch";
        case AuthErrorKind::RegionMismatch: {
            const auto& e = std::get<RegionMismatch>(v_);
            // Both regions are quoted so that an empty one, or one with stray spaces, is still
            // visible in the message.
            return fmt::format("scope region {} does not match server region {}",
                               quote_text(e.scope_region), quote_text(e.server_region));
        }
        case AuthErrorKind::ServiceMismatch:
            return fmt::format("scope service {} is not {}",
                               quote_text(std::get<ServiceMismatch>(v_).scope_service),
                               quote_text("s3"));
        case AuthErrorKind::MissingDecodedContentLength:
            return "missing x-amz-decoded-content-length for streaming body";
        case AuthErrorKind::ChunkSignatureMismatch:
            return "chunk signature mismatch";
        case AuthErrorKind::Signer:
            return fmt::format("internal signer error: {}", std::get<Signer>(v_).detail);
        case AuthErrorKind::PresignedAlgorithm:
            return fmt::format("presigned URL X-Amz-Algorithm must be AWS4-HMAC-SHA256, got {}",
                               quote_text(std::get<PresignedAlgorithm>(v_).algorithm));
        case AuthErrorKind::MalformedPresigned:
            return fmt::format("malformed presigned URL: {}",
                               std::get<MalformedPresigned>(v_).reason.view());
        case AuthErrorKind::PresignedExpiresOutOfRange:
            // The range is inclusive and in seconds: 604800 is 7 days of 86400 seconds.
            return fmt::format("presigned URL X-Amz-Expires {} out of range (1..=604800)",
                               std::get<PresignedExpiresOutOfRange>(v_).expires);
        case AuthErrorKind::PresignedExpired:
            return "presigned URL has expired";
        case AuthErrorKind::UnsignedHeaders:
            return "There were headers present in the request which were not signed";
        case AuthErrorKind::UnsupportedSignatureVersion:
            return "Signature Version 2 is not supported: sign requests with AWS4-HMAC-SHA256";
    }
    // Reached only when the kind matches no case above; the empty text then becomes an empty
    // Message element.
    return {};
}

// The returned code views a string literal, so it stays valid after the error is gone. Broadly,
// 400 marks a request that is malformed or incomplete and 403 one that was understood but refused.
std::pair<int, std::string_view> AuthError::status_and_code() const {
    switch (kind()) {
        case AuthErrorKind::MissingAuthorization:
            return {403, "AccessDenied"};
        case AuthErrorKind::MalformedAuthorization:
        case AuthErrorKind::MissingAmzDate:
        case AuthErrorKind::MalformedAmzDate:
            return {400, "AuthorizationHeaderMalformed"};
        case AuthErrorKind::RequestTimeTooSkewed:
            return {403, "RequestTimeTooSkewed"};
        case AuthErrorKind::MissingContentSha256:
            return {400, "MissingContentSHA256"};
        case AuthErrorKind::UnsupportedContentSha256:
            return {400, "InvalidRequest"};
        case AuthErrorKind::UnrecognizedAccessKey:
            return {403, "InvalidAccessKeyId"};
        case AuthErrorKind::SignatureMismatch:
            return {403, "SignatureDoesNotMatch"};
        case AuthErrorKind::RegionMismatch:
        case AuthErrorKind::ServiceMismatch:
            return {400, "AuthorizationHeaderMalformed"};
        case AuthErrorKind::MissingDecodedContentLength:
            return {400, "InvalidRequest"};
        // A bad chunk gets the same code as a bad request signature; only the message tells the
        // two apart.
        case AuthErrorKind::ChunkSignatureMismatch:
            return {403, "SignatureDoesNotMatch"};
        case AuthErrorKind::Signer:
            return {500, "InternalError"};
        case AuthErrorKind::PresignedAlgorithm:
            return {400, "InvalidRequest"};
        case AuthErrorKind::MalformedPresigned:
        case AuthErrorKind::PresignedExpiresOutOfRange:
            return {400, "AuthorizationQueryParametersError"};
        case AuthErrorKind::PresignedExpired:
        case AuthErrorKind::UnsignedHeaders:
            return {403, "AccessDenied"};
        case AuthErrorKind::UnsupportedSignatureVersion:
            return {400, "InvalidRequest"};
    }
    // A kind without a case is reported as a server fault rather than blamed on the client.
    return {500, "InternalError"};
}

namespace {

// What a client is told of a failure inside the server; the details go to the log.
constexpr std::string_view kInternalErrorText =
    "We encountered an internal error. Please try again.";

}  // namespace

// Maps a storage failure to its answer. The same table decides what log_server_fault writes, so
// moving a kind across the 500 boundary also changes whether it is logged.
S3Status map_storage(const StorageError& error) {
    // For failures the client may know about: the storage error's own message is sent out, so a
    // kind whose message holds internal details belongs with `internal` instead.
    const auto with = [&](int status, std::string_view code) {
        return S3Status{status, code, error.message()};
    };
    const auto internal = [] {
        return S3Status{500, "InternalError", std::string(kInternalErrorText)};
    };
    switch (error.kind()) {
        case StorageErrorKind::BucketNotFound:
            return with(404, "NoSuchBucket");
        case StorageErrorKind::BucketExists:
            return with(409, "BucketAlreadyExists");
        case StorageErrorKind::BucketNotEmpty:
            return with(409, "BucketNotEmpty");
        case StorageErrorKind::ObjectNotFound:
            return with(404, "NoSuchKey");
        case StorageErrorKind::VersionNotFound:
            return with(404, "NoSuchVersion");
        case StorageErrorKind::InvalidBucketName:
            return with(400, "InvalidBucketName");
        case StorageErrorKind::InvalidObjectKey:
            return with(400, "InvalidObjectName");
        // Losing or not getting a lock is a passing state, so the answer is a 503 that invites a
        // retry, not a 500.
        case StorageErrorKind::LockTimeout:
        case StorageErrorKind::LockLost:
            return with(503, "SlowDown");
        case StorageErrorKind::InconsistentMetadata:
        case StorageErrorKind::InsufficientOnlineDrives:
            return with(503, "ServiceUnavailable");
        case StorageErrorKind::Io:
            // The client went away: its request ended there, no fault of the server.
            if (error.cancelled()) {
                // This test comes before the descriptor test, so a cancelled request is answered
                // as the client's doing whatever I/O error it carries.
                return S3Status{kClientClosedRequest, "ClientClosedRequest",
                                "The client closed the connection before the answer was ready."};
            }
            // The node out of descriptors is busy, not broken: the client should retry.
            if (zendrova_io::is_out_of_descriptors(*error.io_error())) return with(503, "SlowDown");
            // Other I/O failures reach the client only as the fixed text; error.message() is left
            // to the log.
            return internal();
        case StorageErrorKind::PreconditionFailed:
            return with(412, "PreconditionFailed");
        case StorageErrorKind::NoSuchUpload:
            return with(404, "NoSuchUpload");
        case StorageErrorKind::InvalidPartNumber:
            return with(400, "InvalidArgument");
        case StorageErrorKind::InvalidPart:
            return with(400, "InvalidPart");
        case StorageErrorKind::InvalidPartOrder:
            return with(400, "InvalidPartOrder");
        case StorageErrorKind::EntityTooSmall:
            return with(400, "EntityTooSmall");
        case StorageErrorKind::QuorumLost:
            return with(503, "ServiceUnavailable");
        case StorageErrorKind::BodyFailed:
            return internal();
        // Shares its code with InvalidObjectKey, so a client has to read the message to tell a
        // conflicting key from an invalid one.
        case StorageErrorKind::KeyConflict:
            return with(400, "InvalidObjectName");
        case StorageErrorKind::KeyTooLong:
            return with(400, "KeyTooLongError");
        case StorageErrorKind::EntityTooLarge:
            // Uses a fixed sentence in place of the storage error's own message.
            return S3Status{400, "EntityTooLarge",
                            "Your proposed upload exceeds the maximum allowed object size."};
    }
    // Catches a kind that has no case above, with the same answer as an internal failure.
    return internal();
}

// Starts from map_storage and changes one outcome: an I/O failure that would be a 500 becomes a
// 503 asking for the delete to be retried.
S3Status map_delete_failure(const StorageError& error) {
    S3Status s = map_storage(error);
    // Both tests are needed. The status test leaves alone I/O errors already mapped otherwise,
    // such as a cancelled request or a node out of descriptors; the kind test keeps BodyFailed,
    // also a 500, as it is.
    if (error.kind() == StorageErrorKind::Io && s.status == 500) {
        return S3Status{503, "ServiceUnavailable",
                        "A disk of the object's set could not remove its copy; retry the delete."};
    }
    return s;
}

void log_server_fault(const StorageError& error) {
    const S3Status s = map_storage(error);
    // Answers below 500 are the client's to mend and are not logged, so a missing key leaves no
    // warning.
    if (s.status < 500) return;
    // Logs the error's own message even where the client was given the fixed internal text; this
    // is where that detail is kept.
    ZV_LOG_WARN("zendrovad::s3", "request failed in the server",
                {{"code", s.code}, {"error", error.message()}});
}

// Takes the answer already chosen instead of mapping the error again, so the logged code matches
// what was sent. For a failed delete, that can be ServiceUnavailable where map_storage alone would
// give InternalError.
void log_server_fault(const S3Status& answer, const StorageError& error, std::string_view bucket,
                      std::string_view key) {
    if (answer.status < 500) return;
    // The key is quoted so that a newline in it appears as \n and cannot split the log entry.
    ZV_LOG_WARN("zendrovad::s3", "request failed in the server",
                {{"code", answer.code},
                 {"error", error.message()},
                 {"bucket", bucket},
                 {"key", quote_text(key)}});
}

// Gives the complete answer for any kind without changing the error. Its texts are copied into
// owned strings, so the result can outlive the error it came from.
S3Status AppError::s3_status() const {
    switch (kind()) {
        case AppErrorKind::Auth: {
            const auto& e = std::get<AuthError>(v_);
            // The status and code come from one switch and the message from another, both on the
            // same error's kind.
            const auto [status, code] = e.status_and_code();
            return {status, code, e.message()};
        }
        case AppErrorKind::Storage:
            return map_storage(std::get<StorageError>(v_));
        case AppErrorKind::BadRequest:
            return {400, "BadRequest", std::string(std::get<BadRequest>(v_).text.view())};
        case AppErrorKind::MalformedRequest:
            return {400, "MalformedRequest",
                    std::string(std::get<MalformedRequest>(v_).text.view())};
        case AppErrorKind::NotImplemented:
            return {501, "NotImplemented", std::string(std::get<NotImplemented>(v_).text.view())};
        case AppErrorKind::InvalidDigest:
            return {400, "InvalidDigest", std::string(std::get<InvalidDigest>(v_).text.view())};
        case AppErrorKind::BadDigest:
            return {400, "BadDigest", std::string(std::get<BadDigest>(v_).text.view())};
        case AppErrorKind::InvalidRequest:
            return {400, "InvalidRequest", std::string(std::get<InvalidRequest>(v_).text.view())};
        case AppErrorKind::ContentSha256Mismatch:
            return {400, "XAmzContentSHA256Mismatch",
                    "The provided 'x-amz-content-sha256' header does not match what was "
                    "computed."};
        // S3 reports this timeout as a 400 with its own code, not as HTTP 408, and clients
        // recognise it by the code.
        case AppErrorKind::RequestTimeout:
            return {400, "RequestTimeout",
                    "Your socket connection to the server was not read from or written to "
                    "within the timeout period."};
        case AppErrorKind::IncompleteBody:
            return {400, "IncompleteBody",
                    "The request body ended before the size it declared, or could not be read."};
    }
    return {500, "InternalError", {}};
}

// Builds the error body. Code NoSuchKey with message "a<b" gives, after the declaration,
// <Error><Code>NoSuchKey</Code><Message>a&lt;b</Message><Resource/></Error>.
std::string encode_error_xml(std::string_view code, std::string_view message) {
    std::string out;
    // The fixed tags take 58 bytes, so 64 covers them; escaping can lengthen the text, and the
    // string then grows by itself.
    out.reserve(kXmlDeclaration.size() + 64 + code.size() + message.size());
    out += kXmlDeclaration;
    out += "<Error><Code>";
    append_xml_text(out, code);
    out += "</Code>";
    if (message.empty()) {
        out += "<Message/>";
    } else {
        out += "<Message>";
        append_xml_text(out, message);
        out += "</Message>";
    }
    // Resource is written empty in every answer; the element is there but names no bucket or key.
    out += "<Resource/></Error>";
    return out;
}

zendrova_io::http::Response s3_error_response(int status, std::string_view code,
                                              std::string_view message) {
    return zendrova_io::http::Response::text(status, "application/xml",
                                             encode_error_xml(code, message));
}

// Consumes the error. Logging comes first and applies only when a storage error is held, as `as`
// yields null otherwise; log_server_fault then drops those below 500.
zendrova_io::http::Response AppError::into_response() && {
    if (const auto* e = as<StorageError>()) log_server_fault(*e);
    const S3Status s = s3_status();
    return s3_error_response(s.status, s.code, s.message);
}

}  // namespace zendrovad::s3
