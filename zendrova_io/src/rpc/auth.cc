// The internode request token: HMAC-SHA256 and SHA-256 over OpenSSL's EVP interface.
// OpenSSL stays inside this file.

#include "zendrova_io/rpc/auth.h"

#include "zendrova_io/ascii.h"
#include "zendrova_io/assert.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <charconv>
#include <chrono>
#include <cstring>

namespace zendrova_io::rpc {

namespace {

// Changing the label changes every key: nodes of one cluster must agree on it.
constexpr std::string_view kKeyLabel = "zendrova internode rpc auth key v1";

using Digest = std::array<uint8_t, 32>;

// The algorithms are fetched once for the process: the one-shot HMAC() and SHA256() look
// theirs up by name on every call, which costs more than hashing a token's few bytes.
// Fetched objects are immutable and may be shared by every thread.
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ZV_ASSERT(md != nullptr, "OpenSSL has no SHA256");
    return md;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ZV_ASSERT(mac != nullptr, "OpenSSL has no HMAC");
    return mac;
}

// One digest context and one HMAC-SHA256 context per thread, each reset for every use:
// a context serves one computation at a time, and making one per call allocates. The
// HMAC context is told its digest once. Setting a key costs as much as the token's whole
// HMAC, so the context keeps the last key it was given and `mac_key` records it: a
// thread signing and checking with one cluster key sets it once.
struct ThreadContexts {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_MAC_CTX* mac = new_hmac_ctx();
    std::array<uint8_t, 32> mac_key{};
    bool mac_keyed = false;  // `mac` holds the key `mac_key`

    ThreadContexts() {
        ZV_ASSERT(md != nullptr && mac != nullptr, "OpenSSL context allocation failed");
    }
    ~ThreadContexts() {
        EVP_MD_CTX_free(md);
        EVP_MAC_CTX_free(mac);
        OPENSSL_cleanse(mac_key.data(), mac_key.size());
    }
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;

    static EVP_MAC_CTX* new_hmac_ctx() {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_mac());
        if (ctx == nullptr) return nullptr;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        ZV_ASSERT(EVP_MAC_CTX_set_params(ctx, params) == 1, "HMAC-SHA256 setup failed");
        return ctx;
    }
};

ThreadContexts& thread_contexts() {
    thread_local ThreadContexts contexts;
    return contexts;
}

Digest sha256(std::span<const uint8_t> data) {
    EVP_MD_CTX* ctx = thread_contexts().md;
    Digest out{};
    unsigned int n = 0;
    const bool ok = EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == out.size();
    ZV_ASSERT(ok, "SHA-256 failed");
    return out;
}

Digest hmac(std::span<const uint8_t> key, std::string_view data) {
    ThreadContexts& t = thread_contexts();
    EVP_MAC_CTX* ctx = t.mac;
    bool ok = true;
    if (t.mac_keyed && key.size() == t.mac_key.size() &&
        std::memcmp(key.data(), t.mac_key.data(), key.size()) == 0) {
        // A null key restarts the context under the key it holds.
        ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
    } else {
        // An empty key is passed as an empty run at a real address, since a null one
        // would mean the held key.
        static constexpr uint8_t kNoKey = 0;
        const uint8_t* key_data = key.empty() ? &kNoKey : key.data();
        ok = EVP_MAC_init(ctx, key_data, key.size(), nullptr) == 1;
        t.mac_keyed = ok && key.size() == t.mac_key.size();
        if (t.mac_keyed) std::memcpy(t.mac_key.data(), key.data(), key.size());
    }
    Digest out{};
    size_t n = 0;
    ok = ok &&
         EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size()) == 1 &&
         EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1 && n == out.size();
    ZV_ASSERT(ok, "HMAC-SHA256 failed");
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
    const Digest params_hash = sha256(params);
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
