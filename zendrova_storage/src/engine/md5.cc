/*
 * Computes an MD5 over bytes fed in call order, holding one OpenSSL context from constructor to
 * destructor.
 */
#include "engine/md5.h"

#include "zendrova_io/assert.h"
#include "zendrova_storage/hash.h"

#include <openssl/evp.h>

namespace zendrova_storage {

namespace {

// The MD5 implementation, fetched once per process instead of per digest.
const EVP_MD* md5_algorithm() {
    // Initialised on first use, thread-safely; the fetched object is never freed because later
    // digests keep using it.
    static const EVP_MD* md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        // A null fetch falls back to the built-in MD5 handle.
        return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_md5();
    }();
    return md;
}

}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    ZV_ASSERT(ctx_ != nullptr, "EVP_MD_CTX_new failed");
    ZV_ASSERT(EVP_DigestInit_ex(ctx_, md5_algorithm(), nullptr) == 1, "MD5 init failed");
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::update(std::span<const uint8_t> bytes) {
    // An empty span may carry a null pointer and adds nothing to the digest.
    if (bytes.empty()) return;
    ZV_ASSERT(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1, "MD5 update failed");
}

std::string Md5::finish_hex() {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ZV_ASSERT(EVP_DigestFinal_ex(ctx_, digest, &len) == 1, "MD5 final failed");
    // MD5 sets len to 16, so 16 bytes of the larger buffer are encoded.
    return to_hex(std::span<const uint8_t>(digest, len));
}

}  // namespace zendrova_storage
