#include "zendrova_io/http/tls.h"

#include "http/sync.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/http/tls_system.h"

#include <climits>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace zendrova_io::http {

// What the session buffers of encrypted data in each direction.
constexpr std::size_t kTlsBioSize = 8 * 1024;

class TlsServerConfig {
public:
    explicit TlsServerConfig(SSL_CTX* ctx, std::string alpn_wire)
        : ctx(ctx), alpn_wire(std::move(alpn_wire)) {}
    ~TlsServerConfig() { SSL_CTX_free(ctx); }
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    SSL_CTX* ctx;
    std::string alpn_wire;  // length-prefixed protocol names, in preference order
};

class TlsClientConfig {
public:
    explicit TlsClientConfig(SSL_CTX* ctx) : ctx(ctx) {}
    ~TlsClientConfig() { SSL_CTX_free(ctx); }
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    SSL_CTX* ctx;
};

namespace {

// The text of the oldest queued library error (the root cause), or `fallback`; empties the
// queue.
std::string take_ssl_error(std::string_view fallback) {
    unsigned long first = ERR_get_error();
    if (first == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(first, buf, sizeof(buf));
    ERR_clear_error();
    return buf;
}

std::string alpn_wire(const std::vector<std::string>& alpn) {
    std::string out;
    for (const std::string& p : alpn) {
        if (p.empty() || p.size() > 255) continue;
        out.push_back(static_cast<char>(p.size()));
        out += p;
    }
    return out;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
    const auto* cfg = static_cast<const TlsServerConfig*>(arg);
    unsigned char* chosen = nullptr;
    unsigned char chosen_len = 0;
    const auto* server = reinterpret_cast<const unsigned char*>(cfg->alpn_wire.data());
    if (SSL_select_next_proto(&chosen, &chosen_len, server,
                              static_cast<unsigned>(cfg->alpn_wire.size()), in,
                              inlen) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    *outlen = chosen_len;
    return SSL_TLSEXT_ERR_OK;
}

SSL_CTX* new_ctx(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Writes may be retried with a moved buffer and return after each record.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // Nothing configured here may ever ask a terminal for a passphrase.
    SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
    return ctx;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> parse_cert(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::unique_ptr<EVP_PKEY, PkeyFree> parse_key(const PrivateKeyDer& key) {
    const unsigned char* p = key.der.data();
    const long len = static_cast<long>(key.der.size());
    EVP_PKEY* k = nullptr;
    switch (key.kind) {
        case PrivateKeyKind::Pkcs1:
            k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
            break;
        case PrivateKeyKind::Sec1:
            k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
            break;
        case PrivateKeyKind::Pkcs8:
            k = d2i_AutoPrivateKey(nullptr, &p, len);
            break;
    }
    return std::unique_ptr<EVP_PKEY, PkeyFree>(k);
}

// Keeps the handshake going whatever the client's certificate chain gives: the library
// still records the first failure as the session's verify result, which
// client_cert_verified() reads, and each route decides what an unverified client may do.
int accept_any_client_chain(int, X509_STORE_CTX*) { return 1; }

// A fresh certificate store holding exactly `roots_der`; null with the error set when the
// library refuses one.
Result<X509_STORE*, TlsConfigError> new_root_store(
    const std::vector<std::vector<uint8_t>>& roots_der) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return unexpected(
            TlsConfigError{TlsConfigError::Kind::Library, take_ssl_error("X509_STORE_new")});
    }
    for (const auto& der : roots_der) {
        auto cert = parse_cert(der);
        if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
            X509_STORE_free(store);
            return unexpected(TlsConfigError{TlsConfigError::Kind::RootCertificate,
                                             take_ssl_error("invalid root certificate")});
        }
    }
    return store;
}

// Installs the chain (end-entity first) and its key on `ctx`.
Result<void, TlsConfigError> use_chain_and_key(SSL_CTX* ctx,
                                               const std::vector<std::vector<uint8_t>>& chain_der,
                                               const PrivateKeyDer& key) {
    using K = TlsConfigError::Kind;
    if (chain_der.empty()) {
        return unexpected(TlsConfigError{K::CertificateAndKey, "no certificate in the chain"});
    }
    for (std::size_t i = 0; i < chain_der.size(); ++i) {
        auto cert = parse_cert(chain_der[i]);
        if (!cert) {
            return unexpected(
                TlsConfigError{K::CertificateAndKey, take_ssl_error("invalid certificate")});
        }
        const int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get())
                              : SSL_CTX_add1_chain_cert(ctx, cert.get());
        if (ok != 1) {
            return unexpected(
                TlsConfigError{K::CertificateAndKey, take_ssl_error("certificate refused")});
        }
    }
    auto pkey = parse_key(key);
    if (!pkey) {
        return unexpected(
            TlsConfigError{K::CertificateAndKey, take_ssl_error("invalid private key")});
    }
    if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return unexpected(TlsConfigError{
            K::CertificateAndKey, take_ssl_error("private key does not match the certificate")});
    }
    return {};
}

TransportError tls_error(std::string text) {
    return TransportError{TransportError::Kind::Tls, 0, std::move(text)};
}

// One TLS session over a socket, the TLS library talking to a memory BIO pair whose
// network end this class moves to and from the socket through io_uring.
class TlsTransport final : public Transport {
public:
    TlsTransport(Fd fd, sockaddr_storage peer, SSL* ssl, BIO* net)
        : fd_(std::move(fd)), peer_(peer), ssl_(ssl), net_(net) {}
    ~TlsTransport() override {
        SSL_free(ssl_);  // frees the internal BIO end too
        BIO_free(net_);
    }

    Task<Result<void, TransportError>> handshake();
    Task<Result<std::size_t, TransportError>> read(std::span<std::byte> buf) override;
    Task<Result<void, TransportError>> write_all(std::span<const std::byte> buf) override;
    // The slices are gathered into records of up to kRecord bytes before they are
    // encrypted (the copy a TLS connection makes anyway), so that small ones such as frame
    // headers do not each become a record of their own.
    Task<Result<void, TransportError>> write_gathered(
        std::span<const std::span<const std::byte>> slices) override;
    Task<Result<void, TransportError>> shutdown() override;
    std::string alpn() const override {
        const unsigned char* p = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(ssl_, &p, &len);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), len);
    }
    int fd() const override { return fd_.get(); }
    const sockaddr_storage& peer() const override { return peer_; }
    bool client_cert_verified() const override {
        // Only a server that asked (SSL_VERIFY_PEER) verified what the client sent; the
        // verify result is X509_V_OK also when no certificate came, hence both checks.
        return SSL_is_server(ssl_) == 1 && (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0 &&
               SSL_get0_peer_certificate(ssl_) != nullptr &&
               SSL_get_verify_result(ssl_) == X509_V_OK;
    }
    SSL* ssl() const { return ssl_; }

private:
    // Sends everything the library has queued for the network. Reader and writer may both
    // flush; the mutex keeps their bytes in order on the socket.
    Task<Result<void, TransportError>> flush();
    // Moves one receive's worth of bytes from the socket into the library. Closed at end
    // of stream.
    Task<Result<void, TransportError>> fill();
    std::string failure(int ret, std::string_view what);
    // Encrypts all of `buf` into the library's network buffer, sending what it holds
    // whenever it fills; what stays there is for the caller's flush.
    Task<Result<void, TransportError>> encrypt(std::span<const std::byte> buf);

    // The most plaintext bytes of one record.
    static constexpr std::size_t kRecord = 16384;

    Fd fd_;
    sockaddr_storage peer_{};
    SSL* ssl_;
    BIO* net_;
    detail::AsyncMutex send_mu_;
    std::byte in_buf_[kTlsBioSize];
    std::byte out_buf_[kTlsBioSize];
    std::byte record_[kRecord];  // a record being gathered by write_gathered
};

std::string TlsTransport::failure(int ret, std::string_view what) {
    (void)ret;
    std::string text = take_ssl_error(what);
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
        text += " (certificate verify failed: ";
        text += X509_verify_cert_error_string(verify);
        text += ")";
    }
    return text;
}

Task<Result<void, TransportError>> TlsTransport::flush() {
    co_await send_mu_.lock();
    Result<void, TransportError> out;
    while (BIO_ctrl_pending(net_) > 0) {
        const int n = BIO_read(net_, out_buf_, sizeof(out_buf_));
        if (n <= 0) break;
        auto r = co_await zendrova_io::send_all(
            fd_.get(), std::span<const std::byte>(out_buf_, static_cast<std::size_t>(n)));
        if (!r) {
            out = unexpected(TransportError::sys(r.error()));
            break;
        }
    }
    send_mu_.unlock();
    co_return out;
}

Task<Result<void, TransportError>> TlsTransport::fill() {
    const std::size_t room = std::min(BIO_ctrl_get_write_guarantee(net_), sizeof(in_buf_));
    if (room == 0) co_return Result<void, TransportError>();
    auto r = co_await zendrova_io::recv(fd_.get(), std::span<std::byte>(in_buf_, room));
    if (!r) co_return unexpected(TransportError::sys(r.error()));
    if (*r == 0) co_return unexpected(TransportError{TransportError::Kind::Closed, 0, {}});
    const int put = BIO_write(net_, in_buf_, static_cast<int>(*r));
    if (put != static_cast<int>(*r)) co_return unexpected(tls_error("network buffer refused data"));
    co_return Result<void, TransportError>();
}

Task<Result<void, TransportError>> TlsTransport::handshake() {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        // Whatever the outcome, the peer must see what the library wrote (flights, alerts).
        auto flushed = co_await flush();
        if (r == 1) {
            if (!flushed) co_return unexpected(flushed.error());
            co_return Result<void, TransportError>();
        }
        const int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ) {
            if (!flushed) co_return unexpected(flushed.error());
            ZV_CO_TRY_VOID(co_await fill());
        } else if (err == SSL_ERROR_WANT_WRITE) {
            if (!flushed) co_return unexpected(flushed.error());
        } else {
            co_return unexpected(tls_error(failure(r, "handshake failed")));
        }
    }
}

Task<Result<std::size_t, TransportError>> TlsTransport::read(std::span<std::byte> buf) {
    if (buf.empty()) co_return std::size_t{0};
    const int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, buf.data(), want);
        if (n > 0) {
            // Post-handshake messages (key updates) may have queued an answer.
            if (BIO_ctrl_pending(net_) > 0) ZV_CO_TRY_VOID(co_await flush());
            co_return static_cast<std::size_t>(n);
        }
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
        if (err == SSL_ERROR_WANT_READ) {
            if (BIO_ctrl_pending(net_) > 0) ZV_CO_TRY_VOID(co_await flush());
            ZV_CO_TRY_VOID(co_await fill());
        } else if (err == SSL_ERROR_WANT_WRITE) {
            ZV_CO_TRY_VOID(co_await flush());
        } else {
            co_return unexpected(tls_error(failure(n, "read failed")));
        }
    }
}

Task<Result<void, TransportError>> TlsTransport::write_all(std::span<const std::byte> buf) {
    ZV_CO_TRY_VOID(co_await encrypt(buf));
    co_return co_await flush();
}

Task<Result<void, TransportError>> TlsTransport::write_gathered(
    std::span<const std::span<const std::byte>> slices) {
    std::size_t used = 0;
    for (std::span<const std::byte> s : slices) {
        while (!s.empty()) {
            const std::size_t k = std::min(s.size(), kRecord - used);
            std::memcpy(record_ + used, s.data(), k);
            used += k;
            s = s.subspan(k);
            if (used == kRecord) {
                ZV_CO_TRY_VOID(co_await encrypt(std::span<const std::byte>(record_, used)));
                used = 0;
            }
        }
    }
    if (used > 0) ZV_CO_TRY_VOID(co_await encrypt(std::span<const std::byte>(record_, used)));
    co_return co_await flush();
}

Task<Result<void, TransportError>> TlsTransport::encrypt(std::span<const std::byte> buf) {
    std::size_t off = 0;
    while (off < buf.size()) {
        ERR_clear_error();
        const int chunk = static_cast<int>(std::min<std::size_t>(buf.size() - off, kRecord));
        const int n = SSL_write(ssl_, buf.data() + off, chunk);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_WRITE) {
            ZV_CO_TRY_VOID(co_await flush());
        } else {
            // A write never needs to read: renegotiation is off and TLS 1.3 has none.
            co_return unexpected(tls_error(failure(n, "write failed")));
        }
    }
    co_return Result<void, TransportError>();
}

Task<Result<void, TransportError>> TlsTransport::shutdown() {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ZV_CO_TRY_VOID(co_await flush());
    auto r = co_await zendrova_io::shutdown(fd_.get(), SHUT_WR);
    if (!r) co_return unexpected(TransportError::sys(r.error()));
    co_return Result<void, TransportError>();
}

// A new session on `ctx` with its BIO pair; null when the library fails.
std::unique_ptr<TlsTransport> new_session(SSL_CTX* ctx, Fd fd, sockaddr_storage peer) {
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) return nullptr;
    BIO* internal = nullptr;
    BIO* net = nullptr;
    if (BIO_new_bio_pair(&internal, kTlsBioSize, &net, kTlsBioSize) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_bio(ssl, internal, internal);
    return std::make_unique<TlsTransport>(std::move(fd), peer, ssl, net);
}

}  // namespace

Result<TlsAcceptor, TlsConfigError> build_server_config(
    const std::vector<std::vector<uint8_t>>& chain_der, const PrivateKeyDer& key,
    const std::vector<std::string>& alpn,
    const std::vector<std::vector<uint8_t>>& client_roots_der) {
    using K = TlsConfigError::Kind;
    ERR_clear_error();
    SSL_CTX* raw = new_ctx(TLS_server_method());
    if (raw == nullptr)
        return unexpected(TlsConfigError{K::Library, take_ssl_error("SSL_CTX_new")});
    auto cfg = std::make_shared<TlsServerConfig>(raw, alpn_wire(alpn));
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    ZV_TRY_VOID(use_chain_and_key(raw, chain_der, key));
    if (!client_roots_der.empty()) {
        ZV_TRY(X509_STORE * store, new_root_store(client_roots_der));
        SSL_CTX_set_cert_store(raw, store);
        // Tell clients which issuers are accepted, so one holding several picks right.
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        if (names == nullptr) {
            return unexpected(TlsConfigError{K::Library, take_ssl_error("sk_X509_NAME_new")});
        }
        for (const auto& der : client_roots_der) {
            auto cert = parse_cert(der);
            X509_NAME* name = cert ? X509_NAME_dup(X509_get_subject_name(cert.get())) : nullptr;
            if (name == nullptr || sk_X509_NAME_push(names, name) == 0) {
                X509_NAME_free(name);
                sk_X509_NAME_pop_free(names, X509_NAME_free);
                return unexpected(TlsConfigError{K::Library, take_ssl_error("client CA list")});
            }
        }
        SSL_CTX_set_client_CA_list(raw, names);
        // Asked for, never required: see accept_any_client_chain.
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, accept_any_client_chain);
        // Sessions are not resumed, so a resumed session can never stand in for a
        // certificate that was verified on another connection.
        SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(raw, 0);
    }
    SSL_CTX_set_alpn_select_cb(raw, select_alpn, cfg.get());
    return TlsAcceptor(std::move(cfg));
}

namespace {

// A client configuration whose roots `trust` puts into its context: the server is always
// verified, `identity` is presented when asked, `alpn` offered.
template <class Trust>
Result<TlsConnector, TlsConfigError> client_config(Trust trust,
                                                   const std::vector<std::string>& alpn,
                                                   const std::optional<CertifiedKey>& identity) {
    using K = TlsConfigError::Kind;
    ERR_clear_error();
    SSL_CTX* raw = new_ctx(TLS_client_method());
    if (raw == nullptr)
        return unexpected(TlsConfigError{K::Library, take_ssl_error("SSL_CTX_new")});
    auto cfg = std::make_shared<TlsClientConfig>(raw);
    ZV_TRY_VOID(trust(raw));
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (identity) ZV_TRY_VOID(use_chain_and_key(raw, identity->chain_der, identity->key));
    const std::string wire = alpn_wire(alpn);
    if (!wire.empty() &&
        SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
        return unexpected(TlsConfigError{K::Library, take_ssl_error("SSL_CTX_set_alpn_protos")});
    }
    return TlsConnector(std::move(cfg));
}

}  // namespace

Result<TlsConnector, TlsConfigError> build_client_config(
    const std::vector<std::vector<uint8_t>>& roots_der, const std::vector<std::string>& alpn,
    const std::optional<CertifiedKey>& identity) {
    return client_config(
        [&](SSL_CTX* ctx) -> Result<void, TlsConfigError> {
            // A fresh store: only the configured roots are trusted.
            ZV_TRY(X509_STORE * store, new_root_store(roots_der));
            SSL_CTX_set_cert_store(ctx, store);
            return {};
        },
        alpn, identity);
}

Result<TlsConnector, TlsConfigError> build_system_client_config(
    const std::vector<std::string>& alpn) {
    return client_config(
        [](SSL_CTX* ctx) -> Result<void, TlsConfigError> {
            if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
                return unexpected(TlsConfigError{TlsConfigError::Kind::RootCertificate,
                                                 take_ssl_error("the system's trusted roots")});
            }
            return {};
        },
        alpn, std::nullopt);
}

Task<Result<TransportPtr, TransportError>> tls_accept(Fd fd, sockaddr_storage peer,
                                                      TlsAcceptor acceptor) {
    ERR_clear_error();
    auto t = new_session(acceptor->ctx, std::move(fd), peer);
    if (!t) co_return unexpected(tls_error(take_ssl_error("SSL_new")));
    SSL_set_accept_state(t->ssl());
    ZV_CO_TRY_VOID(co_await t->handshake());
    co_return TransportPtr(std::move(t));
}

Task<Result<TransportPtr, TransportError>> tls_connect(Fd fd, sockaddr_storage peer,
                                                       TlsConnector connector,
                                                       std::string server_name) {
    if (server_name.size() >= 2 && server_name.front() == '[' && server_name.back() == ']') {
        server_name = server_name.substr(1, server_name.size() - 2);
    }
    if (server_name.empty()) co_return unexpected(tls_error("no server name to verify"));
    ERR_clear_error();
    auto t = new_session(connector->ctx, std::move(fd), peer);
    if (!t) co_return unexpected(tls_error(take_ssl_error("SSL_new")));
    SSL* ssl = t->ssl();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_literal(server_name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
            co_return unexpected(tls_error("invalid server address " + server_name));
        }
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0) != 1 ||
            SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
            co_return unexpected(tls_error("invalid server name " + server_name));
        }
    }
    SSL_set_connect_state(ssl);
    ZV_CO_TRY_VOID(co_await t->handshake());
    co_return TransportPtr(std::move(t));
}

}  // namespace zendrova_io::http
