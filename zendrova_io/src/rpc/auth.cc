// The internode request token: HMAC-SHA256 over OpenSSL's one-shot functions. OpenSSL
// stays inside this file.

#include "zendrova_io/rpc/auth.h"

#include "zendrova_io/ascii.h"
#include "zendrova_io/assert.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <chrono>

namespace zendrova_io::rpc {

namespace {

// Changing the label changes every key: nodes of one cluster must agree on it.
constexpr std::string_view kKeyLabel = "zendrova internode rpc auth key v1";

using Digest = std::array<uint8_t, 32>;

Digest hmac(std::span<const uint8_t> key, std::string_view data) {
    Digest out{};
    unsigned int n = 0;
    const uint8_t* r =
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data(), &n);
    ZV_ASSERT(r != nullptr && n == out.size(), "HMAC-SHA256 failed");
    return out;
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return out;
}

Digest signature(const PeerAuthKey& key, std::string_view method, std::string_view target,
                 int64_t unix_seconds, std::span<const uint8_t> params) {
    Digest params_hash{};
    SHA256(params.data(), params.size(), params_hash.data());
    std::string text;
    text.reserve(method.size() + target.size() + 24 + 64 + 3);
    text.append(method).append("\n").append(target).append("\n");
    text.append(std::to_string(unix_seconds)).append("\n").append(hex(params_hash));
    return hmac(key.bytes(), text);
}

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

IoError refused(std::string_view why) {
    return IoError::io_custom(OsErrorKind::PermissionDenied,
                              std::string(kAuthHint) + ": " + std::string(why));
}

}  // namespace

PeerAuthKey PeerAuthKey::derive(std::string_view secret_key) {
    PeerAuthKey k;
    k.key_ = hmac(as_bytes(secret_key), kKeyLabel);
    return k;
}

std::string make_token(const PeerAuthKey& key, std::string_view method, std::string_view target,
                       int64_t unix_seconds, std::span<const uint8_t> params) {
    const Digest sig = signature(key, method, target, unix_seconds, params);
    return std::to_string(unix_seconds) + ":" + hex(sig);
}

std::string make_token(const PeerAuthKey& key, std::string_view method, std::string_view target,
                       int64_t unix_seconds, std::string_view params) {
    return make_token(key, method, target, unix_seconds, as_bytes(params));
}

Result<void, IoError> verify_token(const PeerAuthKey& key, std::string_view token,
                                   std::string_view method, std::string_view target,
                                   int64_t now_unix, std::span<const uint8_t> params) {
    if (token.empty())
        return unexpected(refused("the request carries no x-zendrova-rpc-auth token"));
    const size_t colon = token.find(':');
    if (colon == std::string_view::npos || colon == 0 || token.size() - colon - 1 != 64) {
        return unexpected(refused("malformed x-zendrova-rpc-auth token"));
    }
    const std::string_view ts_text = token.substr(0, colon);
    int64_t ts = 0;
    const auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
    // Only the canonical decimal form make_token writes, so one token has one spelling.
    if (ec != std::errc() || end != ts_text.data() + ts_text.size() ||
        std::to_string(ts) != ts_text) {
        return unexpected(refused("malformed x-zendrova-rpc-auth token"));
    }
    Digest given{};
    const std::string_view sig_text = token.substr(colon + 1);
    for (size_t i = 0; i < given.size(); ++i) {
        const int hi = ascii_hex_value(sig_text[2 * i]);
        const int lo = ascii_hex_value(sig_text[2 * i + 1]);
        if (hi < 0 || lo < 0) return unexpected(refused("malformed x-zendrova-rpc-auth token"));
        given[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // Compared as unsigned distance so that extreme timestamps cannot overflow.
    const uint64_t skew = ts > now_unix
                              ? static_cast<uint64_t>(ts) - static_cast<uint64_t>(now_unix)
                              : static_cast<uint64_t>(now_unix) - static_cast<uint64_t>(ts);
    if (skew > static_cast<uint64_t>(kAuthSkew)) {
        return unexpected(
            refused("the token's timestamp is more than 900 s from this node's clock "
                    "(check the nodes' clocks)"));
    }
    const Digest want = signature(key, method, target, ts, params);
    if (CRYPTO_memcmp(want.data(), given.data(), want.size()) != 0) {
        return unexpected(refused("the token's signature does not match the request"));
    }
    return {};
}

Result<void, IoError> verify_token(const PeerAuthKey& key, std::string_view token,
                                   std::string_view method, std::string_view target,
                                   int64_t now_unix, std::string_view params) {
    return verify_token(key, token, method, target, now_unix, as_bytes(params));
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace zendrova_io::rpc
