// SHA-256 and HMAC-SHA256 over OpenSSL's EVP interface, and the SigV4 key chain.
// OpenSSL stays inside this file.

#include "zendrova_io/assert.h"
#include "zendrovad/s3/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace zendrovad::s3 {

namespace {

// SHA-256's block size in bytes. HMAC pads or hashes its key to fit one such block, so the key and
// pad buffers below all have this length.
constexpr std::size_t kBlock = 64;

const EVP_MD* sha256_md() {
    // Fetched once: an implicit fetch on every digest costs more than a short digest.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ZV_ASSERT(md != nullptr, "OpenSSL has no SHA256");
    return md;
}

// One digest context per thread, reset for every use.
EVP_MD_CTX* thread_ctx() {
    struct Holder {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Holder() { EVP_MD_CTX_free(ctx); }
    };
    // Built on a thread's first digest and freed when that thread ends, so digests on different
    // threads share no state and need no lock.
    thread_local Holder holder;
    ZV_ASSERT(holder.ctx != nullptr, "EVP_MD_CTX_new failed");
    return holder.ctx;
}

// Hashes the parts in order as if they were one string, which lets hmac put a pad before its data
// without copying either. `out` must have room for 32 bytes.
void digest_parts(std::initializer_list<std::pair<const void*, std::size_t>> parts, uint8_t* out) {
    EVP_MD_CTX* ctx = thread_ctx();
    ZV_ASSERT(EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1, "SHA256 init failed");
    for (const auto& [data, size] : parts) {
        ZV_ASSERT(EVP_DigestUpdate(ctx, data, size) == 1, "SHA256 update failed");
    }
    unsigned int n = 0;
    ZV_ASSERT(EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 32, "SHA256 final failed");
}

// HMAC-SHA256 (RFC 2104) with a key of at most one block, which every SigV4 key is except
// a secret longer than 59 bytes; longer keys are hashed first as the RFC says.
Sha256Digest hmac(std::string_view key, std::string_view data) {
    // The zero fill is the padding HMAC asks for: a 20-byte key leaves 44 zero bytes after it, a
    // hashed key 32.
    uint8_t k[kBlock] = {};
    if (key.size() > kBlock) {
        digest_parts({{key.data(), key.size()}}, k);
    } else {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t ipad[kBlock];
    uint8_t opad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5c;
    }
    uint8_t inner[32];
    digest_parts({{ipad, kBlock}, {data.data(), data.size()}}, inner);
    Sha256Digest out;
    digest_parts({{opad, kBlock}, {inner, sizeof inner}}, out.data());
    // OPENSSL_cleanse is used because a compiler may drop a plain memset of buffers that are not
    // read again.
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
    return out;
}

// The raw 32 bytes, not hex, as a view that is valid only while `d` lives.
std::string_view as_text(const Sha256Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

// Two lower-case digits per byte, high half first: 0x3A becomes "3a".
std::string to_hex(const uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0xF];
    }
    return out;
}

Sha256Digest sha256(std::string_view data) {
    Sha256Digest out;
    digest_parts({{data.data(), data.size()}}, out.data());
    return out;
}

// The stream has its own context because it stays open between updates, while every digest_parts
// call on the thread resets the shared one.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ZV_ASSERT(ctx_ != nullptr, "EVP_MD_CTX_new failed");
    ZV_ASSERT(EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) == 1,
              "SHA256 init failed");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view data) {
    ZV_ASSERT(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1,
              "SHA256 update failed");
}

Sha256Digest Sha256Stream::finish() {
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    Sha256Digest out;
    unsigned int n = 0;
    ZV_ASSERT(EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == 32, "SHA256 final failed");
    // Finalizing ends the context's digest, so it is started again here and the next update begins
    // a new message.
    ZV_ASSERT(EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1, "SHA256 init failed");
    return out;
}

std::string sha256_hex(std::string_view data) {
    const Sha256Digest d = sha256(data);
    return to_hex(d.data(), d.size());
}

// Each step's digest is the key of the next, so the result holds for one date, region and service.
// AuthState::signing_key relies on this to reuse a key until the day changes.
SigningKey derive_signing_key(std::string_view secret, std::string_view date8,
                              std::string_view region, std::string_view service) {
    std::string seed = "AWS4";
    seed += secret;
    Sha256Digest k = hmac(seed, date8);
    OPENSSL_cleanse(seed.data(), seed.size());
    // The view of `k` is read in full before the returned digest is assigned over it.
    k = hmac(as_text(k), region);
    k = hmac(as_text(k), service);
    return hmac(as_text(k), "aws4_request");
}

Sha256Digest hmac_sha256(const SigningKey& key, std::string_view data) {
    return hmac(as_text(key), data);
}

std::string hmac_sha256_hex(const SigningKey& key, std::string_view data) {
    const Sha256Digest d = hmac(as_text(key), data);
    return to_hex(d.data(), d.size());
}

}  // namespace zendrovad::s3
