#pragma once

// A reader of PEM files, block by block, that never decrypts anything (so nothing ever
// asks for a passphrase).

#include "zendrova_io/http/tls.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/sys_error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_io::http {

struct PemBlock {
    std::string label;  // e.g. "CERTIFICATE", "PRIVATE KEY", "RSA PRIVATE KEY"
    std::vector<uint8_t> der;
    // A legacy encrypted block ("Proc-Type: 4,ENCRYPTED" header); its bytes are ciphertext.
    bool encrypted = false;

    bool is_certificate() const { return label == "CERTIFICATE"; }
    // The private-key kind of an unencrypted PKCS#1 ("RSA PRIVATE KEY"), PKCS#8
    // ("PRIVATE KEY") or SEC1 ("EC PRIVATE KEY") block; nothing for every other block,
    // including "ENCRYPTED PRIVATE KEY" and encrypted legacy blocks.
    std::optional<PrivateKeyKind> private_key_kind() const;
};

struct PemError {
    enum class Kind { Open, Malformed };
    Kind kind = Kind::Malformed;
    SysError os;         // for Open: the operating system's error
    std::string detail;  // for Malformed: the TLS library's text

    std::string message() const { return kind == Kind::Open ? os.message() : detail; }
};

// Reads the blocks of one file in order, through a buffered reader; text outside blocks
// is skipped. The file is closed when the reader goes.
class PemReader {
public:
    // Opens `path`; an open error is the operating system's.
    static Result<PemReader, PemError> open(const std::string& path);
    // Over text in memory.
    static PemReader from_text(std::string text);

    PemReader(PemReader&&) noexcept;
    PemReader& operator=(PemReader&&) noexcept;
    ~PemReader();

    // The next block, nothing at the end of the file, or Malformed for bad base64, a
    // begin line without its end line or a read error.
    Result<std::optional<PemBlock>, PemError> next();

private:
    struct Impl;
    explicit PemReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zendrova_io::http
