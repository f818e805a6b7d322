#pragma once

#include <cstdint>
#include <span>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zendrova_storage {

// An incremental MD5 digest (OpenSSL EVP), for ETags: the digest of exactly the bytes fed.
// One per write; not shared between threads.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(std::span<const uint8_t> bytes);
    // The digest as 32 lowercase hexadecimal digits. Call once.
    std::string finish_hex();

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace zendrova_storage
