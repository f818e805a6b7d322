#pragma once

// Reading a small request body (an XML document, a cache value) whole into memory, with a
// bound and with the payload checks the request's signature promises.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrovad/s3/auth.h"
#include "zendrovad/s3/error.h"

#include <cstdint>
#include <optional>

namespace zendrovad::s3 {

struct SmallBodyError {
    enum class Kind {
        MissingLength,  // no usable Content-Length: nothing was read
        TooLarge,       // declared (or decoded) length above the cap: nothing was read
        Refused,        // the payload mode cannot be read (`cause` says how to answer)
        Unreadable,     // the body broke off, was longer than declared or failed its check
    };
    Kind kind;
    std::optional<AppError> cause;  // the body source's own answer, when it has one
};

// The request's Content-Length: visible ASCII, an optional "+", decimal digits, no
// overflow; nothing otherwise.
std::optional<uint64_t> parse_content_length(const zendrova_io::http::HeaderMap& headers);

// Whether a body without a usable Content-Length is refused (MissingLength) or read to
// its end, as an HTTP/2 or chunked body arrives.
enum class LengthRule { Required, Optional };

// Reads the whole body of `req` into one chunk of at most `cap` bytes. The body is read
// as "x-amz-content-sha256" says: absent, as sent; otherwise through build_body_source,
// so a hex digest is checked, aws-chunked framing is decoded with its chunk signatures,
// and the trailer modes are refused. Either way the declared Content-MD5 and
// x-amz-checksum-* digests are checked (refused and answered as build_body_source
// does). Without a Content-Length (LengthRule::Optional) the body is first read to its
// end, TooLarge past `cap` bytes, and then checked the same way. The body stream of `req`
// is consumed.
zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, SmallBodyError>> read_small_body(
    const AuthState& auth, zendrova_io::http::Request& req, uint64_t cap,
    LengthRule length_rule = LengthRule::Required);

}  // namespace zendrovad::s3
