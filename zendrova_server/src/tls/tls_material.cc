/*
 * Loads certificates and keys from PEM files and turns them into the TLS acceptors and connector
 * for the S3 and RPC sides. TlsMaterial::load is the entry point: it initialises OpenSSL, then
 * calls the build functions, which read their files through load_cert_chain and load_private_key.
 * Failures travel back as a TlsMaterialError to which the callers add context, so the final text
 * names both the step and the file. The first failure ends the load, and no partly filled
 * TlsMaterial is returned.
 */
#include "zendrovad/tls_material.h"

#include "zendrova_io/http/pem.h"

#include <openssl/ssl.h>

#include <mutex>

namespace zendrovad {

namespace http = zendrova_io::http;
using zendrova_io::Result;
using zendrova_io::unexpected;

namespace {

TlsMaterialError cause(std::string text) { return TlsMaterialError{{std::move(text)}}; }

// The open error as the operating system tells it.
TlsMaterialError open_error(const http::PemError& e) {
    // The path is not included here, so callers have to add it with context.
    return cause(e.os.message() + " (os error " + std::to_string(e.os.code) + ")");
}

}  // namespace

std::string TlsMaterialError::to_string() const {
    std::string out;
    for (const std::string& c : chain) {
        if (!out.empty()) out += ": ";
        out += c;
    }
    return out;
}

// Can be called repeatedly and from several threads: the first call does the work and concurrent
// ones wait until it is done.
void install_default_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

// Used for a server or client chain and for CA bundles alike. Certificates keep their order in the
// file, which matters for a chain, where the leaf comes first.
Result<std::vector<std::vector<uint8_t>>, TlsMaterialError> load_cert_chain(
    const std::string& path) {
    auto reader = http::PemReader::open(path);
    if (!reader) return unexpected(open_error(reader.error()));
    std::vector<std::vector<uint8_t>> certs;
    for (;;) {
        auto block = reader->next();
        if (!block) {
            return unexpected(cause(block.error().message()).context("parsing PEM certificates"));
        }
        // next has three outcomes: an error, an empty value at the end of the file, or a block.
        // The error has to be ruled out before the value is looked at.
        if (!*block) break;
        // Blocks of other types are skipped, so a file that also holds a private key can be used.
        if ((*block)->is_certificate()) certs.push_back(std::move((*block)->der));
    }
    // Success therefore means at least one certificate. TlsMaterial::load depends on this: its
    // client_roots is empty just when no client_ca is configured.
    if (certs.empty()) return unexpected(cause("no PEM certificates found in " + path));
    return certs;
}

// Returns the first private key found and skips blocks before it that are something else, such as
// certificates. Reading stops there, so a later key or a malformed later block goes unnoticed.
Result<http::PrivateKeyDer, TlsMaterialError> load_private_key(const std::string& path) {
    auto reader = http::PemReader::open(path);
    if (!reader) return unexpected(open_error(reader.error()));
    for (;;) {
        auto block = reader->next();
        if (!block) {
            return unexpected(cause(block.error().message()).context("parsing PEM private key"));
        }
        if (!*block) break;
        if (auto kind = (*block)->private_key_kind()) {
            return http::PrivateKeyDer{*kind, std::move((*block)->der)};
        }
    }
    return unexpected(cause("no PEM private key in " + path));
}

// Offers the single protocol named in alpn. client_roots is handed to the server configuration as
// the certificates for verifying clients.
Result<http::TlsAcceptor, TlsMaterialError> build_tls_acceptor(
    const std::string& cert_path, const std::string& key_path, const std::string& alpn,
    const std::vector<std::vector<uint8_t>>& client_roots) {
    auto chain = load_cert_chain(cert_path);
    if (!chain) {
        return unexpected(std::move(chain).error().context("loading cert chain from " + cert_path));
    }
    auto key = load_private_key(key_path);
    if (!key) {
        return unexpected(std::move(key).error().context("loading private key from " + key_path));
    }
    auto cfg = http::build_server_config(*chain, *key, {alpn}, client_roots);
    if (!cfg) {
        // A bad root comes from client_roots rather than from the two files loaded here, so it
        // gets its own context. Other kinds are reported against the chain and key.
        if (cfg.error().kind == http::TlsConfigError::Kind::RootCertificate) {
            return unexpected(cause(cfg.error().message()).context("adding CA cert to root store"));
        }
        return unexpected(cause(cfg.error().message())
                              .context("configuring the single certificate chain and key"));
    }
    return *cfg;
}

// Without an identity, certified stays empty and the client configuration gets no certificate to
// present. With one, both of its files must load or the whole build fails.
Result<http::TlsConnector, TlsMaterialError> build_tls_connector(
    const std::string& ca_path, const std::optional<ClientIdentityPaths>& identity) {
    auto roots = load_cert_chain(ca_path);
    if (!roots) {
        return unexpected(std::move(roots).error().context("loading CA bundle from " + ca_path));
    }
    std::optional<http::CertifiedKey> certified;
    if (identity) {
        auto chain = load_cert_chain(identity->cert_path);
        if (!chain) {
            return unexpected(
                std::move(chain).error().context("loading cert chain from " + identity->cert_path));
        }
        auto key = load_private_key(identity->key_path);
        if (!key) {
            return unexpected(
                std::move(key).error().context("loading private key from " + identity->key_path));
        }
        certified = http::CertifiedKey{std::move(chain).value(), std::move(key).value()};
    }
    // "h2" matches the protocol TlsMaterial::load gives the RPC acceptor, so the two ends of an
    // internode connection can agree on it.
    auto cfg = http::build_client_config(*roots, {"h2"}, certified);
    if (!cfg) {
        switch (cfg.error().kind) {
            case http::TlsConfigError::Kind::RootCertificate:
                return unexpected(
                    cause(cfg.error().message()).context("adding CA cert to root store"));
            case http::TlsConfigError::Kind::CertificateAndKey:
                return unexpected(cause(cfg.error().message())
                                      .context("configuring the client certificate and key"));
            // Library errors concern neither the roots nor the identity, so they leave the switch
            // and are returned below without added context.
            case http::TlsConfigError::Kind::Library:
                break;
        }
        return unexpected(cause(cfg.error().message()));
    }
    return *cfg;
}

// Sections missing from the config are skipped and their members stay as default-constructed, so a
// config with no TLS at all still loads successfully.
Result<TlsMaterial, TlsMaterialError> TlsMaterial::load(const Config& config) {
    install_default_crypto_provider();
    TlsMaterial m;
    if (config.s3_tls) {
        auto a = build_tls_acceptor(config.s3_tls->cert_path.string(),
                                    config.s3_tls->key_path.string(), "http/1.1");
        if (!a) return unexpected(std::move(a).error().context("building S3 TLS acceptor"));
        m.s3_ = *a;
    }
    if (config.rpc_tls) {
        // The node's own certificate serves both ways: peers verify it when they call
        // this node, and it proves this node when it calls them. The client_ca bundle
        // verifies both the peers this node calls and the peers that call it; it is read
        // once, as the connector's bundle.
        std::vector<std::vector<uint8_t>> client_roots;
        // Loaded before the acceptor because the acceptor needs the roots. Without client_ca the
        // vector stays empty, and no connector is built further down.
        if (config.rpc_tls->client_ca) {
            const std::string ca = config.rpc_tls->client_ca->string();
            auto roots = load_cert_chain(ca);
            if (!roots) {
                return unexpected(std::move(roots)
                                      .error()
                                      .context("loading CA bundle from " + ca)
                                      .context("building RPC TLS connector"));
            }
            client_roots = std::move(roots).value();
        }
        auto a = build_tls_acceptor(config.rpc_tls->cert_path.string(),
                                    config.rpc_tls->key_path.string(), "h2", client_roots);
        if (!a) return unexpected(std::move(a).error().context("building RPC TLS acceptor"));
        m.rpc_ = *a;
        // The connector needs a CA bundle to verify peers, so rpc_client_ is set only with
        // client_ca. build_tls_connector takes paths, so it reads the bundle, certificate and key
        // from disk itself.
        if (config.rpc_tls->client_ca) {
            auto c = build_tls_connector(config.rpc_tls->client_ca->string(),
                                         ClientIdentityPaths{config.rpc_tls->cert_path.string(),
                                                             config.rpc_tls->key_path.string()});
            if (!c) return unexpected(std::move(c).error().context("building RPC TLS connector"));
            m.rpc_client_ = *c;
        }
    }
    return m;
}

}  // namespace zendrovad
