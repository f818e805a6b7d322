#pragma once

// Signature Version 4 authentication of S3 requests (HMAC-SHA256, service "s3").
//
// A request is accepted in exactly two ways: an Authorization header (the header path)
// or a presigned URL whose query carries the signing parameters (the presigned path).
// There is no anonymous access. The checks run in a fixed order and the first failure
// is the answer; every failure is an AuthError.
//
// Time is a parameter everywhere: "now" is nanoseconds since the Unix epoch, so tests
// can put the clock where a fixture was signed. The middleware reads the wall clock.
//
// Nothing here logs. Secrets, signing keys, strings to sign, Authorization values and
// signatures never leave these functions except as the yes/no of a comparison.

#include "zendrova_io/http/message.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrovad/s3/error.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zendrovad::s3 {

// Seconds since the Unix epoch (a request time: whole seconds).
using UnixSeconds = int64_t;
// Nanoseconds since the Unix epoch (the current time).
using UnixNanos = int64_t;

// The accepted distance between the request time and now, either way (inclusive).
inline constexpr int64_t kMaxSkewSeconds = 900;
// The accepted range of a presigned URL's X-Amz-Expires (inclusive).
inline constexpr uint64_t kMaxPresignedExpires = 604800;

using Sha256Digest = std::array<uint8_t, 32>;
// The key of one day, region and service: HMAC-SHA256 chained from "AWS4" + secret through
// the date (YYYYMMDD), the region, the service and "aws4_request".
using SigningKey = std::array<uint8_t, 32>;

// The per-runtime signing state: the server region and the secret key of each access key,
// fixed once built, and each access key's signing key of the day last used. One per runtime
// thread, shared by its tasks through an Rc; not for use from another thread.
class AuthState {
public:
    AuthState(std::string region, std::vector<std::pair<std::string, std::string>> credentials);

    // The secret of `access_key` (exact, case-sensitive match), or nothing. The view lives
    // as long as the state.
    std::optional<std::string_view> secret_for(std::string_view access_key) const;
    std::string_view region() const { return region_; }

    // The signing key of `access_key` for the day `date8` (YYYYMMDD) in this state's region
    // and service "s3", or nothing for an unknown access key. Each access key keeps the key
    // of the day it was last asked for, so the four HMACs that derive it run about once a
    // day rather than for every request.
    std::optional<SigningKey> signing_key(std::string_view access_key,
                                          std::string_view date8) const;

private:
    // Looks keys up by string_view without building a string.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    struct Credential {
        std::string secret;
        // The signing key of `day`; an empty `day` until the first request.
        mutable std::string day;
        mutable SigningKey key{};
    };
    std::string region_;
    std::unordered_map<std::string, Credential, Hash, std::equal_to<>> credentials_;
};

// True when every byte of `value` is TAB or visible ASCII (0x20 to 0x7E).
bool is_visible_ascii(std::string_view value);

// Compares two texts without an early exit: different lengths are unequal at once,
// otherwise the time taken does not depend on where they differ.
bool constant_time_eq(std::string_view a, std::string_view b);

// --- Parsing and the checks before the signature -------------------------------------

// The Authorization header taken apart.
struct ParsedAuth {
    std::string access_key;
    std::string date;  // the scope date as written (expected YYYYMMDD)
    std::string region;
    std::string service;
    std::vector<std::string> signed_headers;  // lower-case, in the order given
    std::string signature;                    // as written
};

// Parses "AWS4-HMAC-SHA256 Credential=…, SignedHeaders=…, Signature=…". Fails with
// MalformedAuthorization and one of its fixed reasons.
zendrova_io::Result<ParsedAuth, AuthError> parse_authorization(std::string_view value);

// Parses the basic ISO 8601 form "YYYYMMDDTHHMMSSZ" (UTC, nothing after it; a sign before
// the year is accepted). Fails with MalformedAmzDate: the quoted value, ": " and a reason,
// or the quoted value and ": pre-epoch" for a time before 1970.
zendrova_io::Result<UnixSeconds, AuthError> parse_amz_date(std::string_view value);

// The request time as "YYYYMMDDTHHMMSSZ". REQUIRES: 0 <= t < year 10000.
std::string format_amz_date(UnixSeconds t);

// Succeeds when `request_time` lies within 900 s of `now` either way (exactly 900 s
// passes, 900 s and a nanosecond fails); else RequestTimeTooSkewed.
zendrova_io::Result<void, AuthError> check_skew(UnixSeconds request_time, UnixNanos now);

// The request target signed by the header path: the raw path and query exactly as
// received, "/" for an empty path.
std::string path_and_query(const zendrova_io::http::Request& request);

// The payload hash that the header path signs, from "x-amz-content-sha256": absent →
// "UNSIGNED-PAYLOAD"; "UNSIGNED-PAYLOAD", the three streaming modes or 64 hex digits of
// either case → the value unchanged; else UnsupportedContentSha256 (with "non-ASCII"
// for a value outside visible ASCII). The view lives as long as `headers`.
zendrova_io::Result<std::string_view, AuthError> signable_body_from_headers(
    const zendrova_io::http::HeaderMap& headers);

// True when `hex` is exactly 64 hexadecimal digits of either case.
bool is_hex_sha256(std::string_view hex);

// --- Signing ---------------------------------------------------------------------------

Sha256Digest sha256(std::string_view data);

// SHA-256 over data given in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view data);
    // The digest of everything given since the last finish(); starts afresh after it.
    Sha256Digest finish();

private:
    void* ctx_;  // the digest context; its type stays out of this header
};
std::string sha256_hex(std::string_view data);
std::string to_hex(const uint8_t* data, std::size_t size);
SigningKey derive_signing_key(std::string_view secret, std::string_view date8,
                              std::string_view region, std::string_view service);
// HMAC-SHA256(key, data), and its lower-case hex.
Sha256Digest hmac_sha256(const SigningKey& key, std::string_view data);
std::string hmac_sha256_hex(const SigningKey& key, std::string_view data);

// "%XX" sequences (two hex digits, either case) decoded to their bytes; every other byte,
// "+" included, kept (zendrova_io::percent_decode_lossy, which the S3 front end's table of
// operations also reads query keys with). The result is raw bytes (not checked for UTF-8).
std::string percent_decode_bytes(std::string_view text);
// As percent_decode_bytes, then read as UTF-8 with invalid sequences as U+FFFD.
std::string percent_decode(std::string_view text);
// The SigV4 URI encoding: A-Z a-z 0-9 "-" "." "_" "~" kept, every other byte "%XX"
// with upper-case hex.
std::string uri_encode(std::string_view bytes);

// The canonical query of a raw query: split at "&" (empty pieces dropped), each piece at
// its first "=", names and values percent-decoded and URI-encoded again, sorted by name
// and then value, joined as "name=value" with "&". `skip`, when given, drops the
// parameter of exactly that raw name.
std::string canonical_query(std::string_view raw_query, std::string_view skip = {});

// Header name and value pairs handed to the signer; names in lower case. The views must
// stay valid for the call they are passed to.
using HeaderPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The canonical request: method, canonical URI (the raw path, "/" when empty), canonical
// query, the headers (names sorted, values trimmed with inner runs of spaces and tabs made
// one space; a later pair of a name replaces an earlier one), the signed header names
// joined by ";", and the payload hash, joined by LF. REQUIRES: lower-case names.
std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view canonical_query_text, HeaderPairs headers,
                              std::string_view payload_hash);

// "AWS4-HMAC-SHA256", the time, the scope "date/region/s3/aws4_request" and the hex
// SHA-256 of the canonical request, joined by LF.
std::string string_to_sign(UnixSeconds request_time, std::string_view region,
                           std::string_view canonical_request_text);

// --- The two paths ---------------------------------------------------------------------

// Verifies the Authorization signature: the scope region must be the server region
// (RegionMismatch), the scope service "s3" (ServiceMismatch); the signer is given, for
// each signed header name in order, the request's header of that name when it is present
// and visible ASCII (a header given on several lines: the lines, trimmed, joined by ","),
// plus "x-amz-date" (from the request time) and
// "x-amz-content-sha256" (the payload hash); a different signature is SignatureMismatch.
zendrova_io::Result<void, AuthError> verify_seed(std::string_view method, std::string_view uri,
                                                 const zendrova_io::http::HeaderMap& headers,
                                                 const ParsedAuth& auth, std::string_view secret,
                                                 std::string_view region, UnixSeconds request_time,
                                                 std::string_view payload_hash);

// True when some key of the raw query (text before the first "=") equals
// "X-Amz-Algorithm" in any letter case.
bool has_presigned_query_params(std::string_view raw_query);

// The signing parameters of a presigned URL.
struct PresignedQuery {
    std::string access_key;
    std::string date;
    std::string region;
    std::string service;
    std::vector<std::string> signed_headers;
    std::string signature;
    UnixSeconds request_time = 0;
    uint64_t expires = 0;
};

// Parses the X-Amz-* parameters of `target`'s query (values percent-decoded, keys exact).
// Fails with MalformedPresigned, PresignedAlgorithm, PresignedExpiresOutOfRange or
// MalformedAmzDate.
zendrova_io::Result<PresignedQuery, AuthError> parse_presigned_query(std::string_view target);

// Verifies a presigned URL at `now`: region and service as the header path; a scope date
// of 8 characters; the request time at most 900 s ahead of now; now not after request
// time + expires (PresignedExpired). The canonical request is the one the client signed:
// the query exactly as sent minus X-Amz-Signature, the headers the client listed in
// X-Amz-SignedHeaders and nothing else, and as payload hash the value of the query's
// X-Amz-Content-Sha256 parameter (its name in any letter case; checked as the header's is,
// UnsupportedContentSha256 otherwise), "UNSIGNED-PAYLOAD" without one.
zendrova_io::Result<void, AuthError> verify_presigned(
    std::string_view method, std::string_view target, const zendrova_io::http::HeaderMap& headers,
    const PresignedQuery& query, std::string_view secret, std::string_view region, UnixNanos now);

// True when every "x-amz-*" header of `headers` is named in `signed_headers` (lower-case
// names, as parsed). x-amz-date and x-amz-content-sha256 are no exception: every client
// lists them.
bool amz_headers_signed(const zendrova_io::http::HeaderMap& headers,
                        const std::vector<std::string>& signed_headers);

// Once a presigned URL is verified, its x-amz-* parameters but the six that carry the
// signature (X-Amz-Algorithm, -Credential, -Date, -Expires, -SignedHeaders, -Signature) are
// what their headers would be: each is moved from the query to a header of its lower-cased
// name with its percent-decoded value, so that every later layer reads the request as the
// same request signed in its headers ("x-amz-checksum-crc32" is verified against the body,
// "x-amz-content-sha256" chooses the payload mode, "x-amz-checksum-mode" asks a read for its
// checksums). Refused with 400 InvalidRequest, the request unchanged: a parameter given as
// a header too (or twice) with a different value, and one no header could carry (a name
// that is not a token, a control character in the value).
std::optional<AppError> hoist_presigned_parameters(zendrova_io::http::Request& request);

// The whole check of one request head at `now`: chooses the path and runs its checks in
// order, and once the signature verifies, refuses with UnsignedHeaders a request carrying
// an "x-amz-*" header its signed-header list does not name. A request signed with
// Signature Version 2 ("AWS key:signature" in the header, or AWSAccessKeyId and Signature
// in the query) is refused with UnsupportedSignatureVersion. Never reads the body.
zendrova_io::Result<void, AuthError> run_check(const AuthState& state,
                                               const zendrova_io::http::Request& request,
                                               UnixNanos now);

// The wall clock as UnixNanos.
UnixNanos wall_clock_now();

// The authentication layer: runs run_check with the clock's time and passes the request
// on (a presigned one after hoist_presigned_parameters), or answers the error document
// without calling `next`.
zendrova_io::http::Middleware sigv4(zendrova_io::Rc<AuthState> state,
                                    std::function<UnixNanos()> clock = wall_clock_now);

}  // namespace zendrovad::s3
