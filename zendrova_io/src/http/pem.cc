/*
 * Reads PEM blocks one at a time, from a file or a string, through an OpenSSL BIO. Both factories
 * hand the reader an Impl that owns the BIO, and each next() call moves it forward, giving a
 * block, an empty optional once no begin line is left, or an error. A block's label then tells
 * which private key format it holds.
 */
#include "zendrova_io/http/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zendrova_io::http {

struct PemReader::Impl {
    BIO* bio = nullptr;
    ~Impl() { BIO_free(bio); }
};

PemReader::PemReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because destroying the unique_ptr needs its destructor.
PemReader::PemReader(PemReader&&) noexcept = default;
PemReader& PemReader::operator=(PemReader&&) noexcept = default;
PemReader::~PemReader() = default;

Result<PemReader, PemError> PemReader::open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return unexpected(PemError{PemError::Kind::Open, SysError{errno}, {}});
    // An 8 KiB stdio buffer under the BIO: PEM lines are read through it.
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    auto impl = std::make_unique<Impl>();
    // With BIO_CLOSE, freeing the BIO also closes `f`; if creation fails, `f` is still ours to
    // close.
    impl->bio = BIO_new_fp(f, BIO_CLOSE);
    if (impl->bio == nullptr) {
        std::fclose(f);
        return unexpected(PemError{PemError::Kind::Open, SysError{ENOMEM}, {}});
    }
    return PemReader(std::move(impl));
}

PemReader PemReader::from_text(std::string text) {
    auto impl = std::make_unique<Impl>();
    // The BIO copies nothing; keep the text alive by making a BIO that owns a copy.
    impl->bio = BIO_new(BIO_s_mem());
    BIO_write(impl->bio, text.data(), static_cast<int>(text.size()));
    return PemReader(std::move(impl));
}

Result<std::optional<PemBlock>, PemError> PemReader::next() {
    // OpenSSL's error queue is per thread, so a stale entry could be mistaken below for this
    // read's outcome.
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(impl_->bio, &name, &header, &data, &len) != 1) {
        const unsigned long e = ERR_peek_last_error();
        ERR_clear_error();
        // No further begin line: the end of the file.
        if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
            return std::optional<PemBlock>();
        }
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        return unexpected(PemError{PemError::Kind::Malformed, {}, e == 0 ? "read error" : buf});
    }
    PemBlock b;
    b.label = name;
    b.der.assign(data, data + len);
    // Legacy encryption is marked in the block's header (Proc-Type: 4,ENCRYPTED), not its label;
    // `der` then holds ciphertext.
    b.encrypted = header != nullptr && std::strstr(header, "ENCRYPTED") != nullptr;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return std::optional<PemBlock>(std::move(b));
}

std::optional<PrivateKeyKind> PemBlock::private_key_kind() const {
    if (encrypted) return std::nullopt;
    if (label == "RSA PRIVATE KEY") return PrivateKeyKind::Pkcs1;
    if (label == "PRIVATE KEY") return PrivateKeyKind::Pkcs8;
    if (label == "EC PRIVATE KEY") return PrivateKeyKind::Sec1;
    // Certificates and "ENCRYPTED PRIVATE KEY" blocks end here too, since labels must match
    // exactly.
    return std::nullopt;
}

}  // namespace zendrova_io::http
