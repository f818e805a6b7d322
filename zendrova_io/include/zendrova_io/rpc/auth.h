#pragma once

// Peer authentication of the internode RPC routes when they run without TLS client
// certificates. Every node signs each "/v1/rpc*" request with a key that every node of
// the cluster derives from the same secret (the secret key of the first configured
// credential), and the receiving node checks the signature before it touches a disk or
// the lock table.
//
// The header "x-zendrova-rpc-auth" carries `<unix seconds>:<64 lower-case hex digits>`,
// the digits being HMAC-SHA256 under the derived key of
//
//     method "\n" target "\n" unix seconds "\n" hex(SHA-256(parameters))
//
// where the parameters are what decides what the request does:
//     POST "/v1/rpc"               the request body (the encoded Request)
//     POST "/v1/rpc/stream-read"   the request body (the encoded ReadFileStream)
//     PUT  "/v1/rpc/stream-write"  the value of the header "x-zendrova-rpc" as sent
// and the target is the request's path (with its query, if any) as sent. A token thus
// authorises only that one request, and only within kAuthSkew of its timestamp; a copy
// replayed with other parameters, another route or later fails.
//
// Use (both sides):
//     PeerAuthKey key = PeerAuthKey::derive(first_credential.secret_key);
//     headers.add(kAuthHeader, make_token(key, "POST", "/v1/rpc", unix_now(), body));
//     ZV_TRY(verify_token(key, header_value, "POST", "/v1/rpc", unix_now(), body));
//
// Every function here is pure (the caller passes the clock) and may run on any thread.

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zendrova_io::rpc {

// The request header that carries the token.
inline constexpr std::string_view kAuthHeader = "x-zendrova-rpc-auth";

// How far a token's timestamp may lie from the receiver's clock, either way, in seconds.
inline constexpr int64_t kAuthSkew = 900;

// The text every refusal carries, so that an operator sees what to fix.
inline constexpr std::string_view kAuthHint =
    "internode authentication failed: every node must list the same first credential "
    "(its secret key signs internode requests)";

// The signing key. Derived with HMAC-SHA256 over a fixed label, so the secret key itself
// never signs anything and a token reveals nothing usable against the S3 API.
class PeerAuthKey {
public:
    static PeerAuthKey derive(std::string_view secret_key);

    const std::array<uint8_t, 32>& bytes() const { return key_; }

private:
    std::array<uint8_t, 32> key_{};
};

// The token for one request signed at `unix_seconds`.
std::string make_token(const PeerAuthKey& key, std::string_view method, std::string_view target,
                       int64_t unix_seconds, std::span<const uint8_t> params);
std::string make_token(const PeerAuthKey& key, std::string_view method, std::string_view target,
                       int64_t unix_seconds, std::string_view params);

// Checks `token` (the header's value; empty when the header is missing) against the
// request. Errors, all IoError::Io of kind PermissionDenied whose text begins with
// kAuthHint and then says what was wrong: a missing or malformed token, a timestamp
// further than kAuthSkew from `now_unix`, a signature that does not match. The
// signature is compared in constant time.
Result<void, IoError> verify_token(const PeerAuthKey& key, std::string_view token,
                                   std::string_view method, std::string_view target,
                                   int64_t now_unix, std::span<const uint8_t> params);
Result<void, IoError> verify_token(const PeerAuthKey& key, std::string_view token,
                                   std::string_view method, std::string_view target,
                                   int64_t now_unix, std::string_view params);

// Seconds since the Unix epoch from the system clock.
int64_t unix_now();

}  // namespace zendrova_io::rpc
