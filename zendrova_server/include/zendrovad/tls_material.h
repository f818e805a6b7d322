#pragma once

// The node's TLS material: built once on the main thread from the PEM files that the
// configuration names, before any runtime thread exists, and only read afterwards. The
// three configurations are shared by every thread behind atomic reference counts; copying
// the material copies three references.

#include "zendrova_io/http/tls.h"
#include "zendrova_io/result.h"
#include "zendrovad/config.h"

#include <optional>
#include <string>
#include <vector>

namespace zendrovad {

// A failure with its chain of context texts, outermost first; the last is the cause.
struct TlsMaterialError {
    std::vector<std::string> chain;

    // Adds an outer context.
    TlsMaterialError&& context(std::string text) && {
        chain.insert(chain.begin(), std::move(text));
        return std::move(*this);
    }
    // The chain joined with ": ".
    std::string to_string() const;
};

class TlsMaterial {
public:
    // In this order, the first failure ending it: the default crypto provider; the S3
    // acceptor when `s3_tls` is set ("building S3 TLS acceptor"; ALPN "http/1.1"); the RPC
    // acceptor when `rpc_tls` is set ("building RPC TLS acceptor"; ALPN "h2"; with
    // `rpc_tls.client_ca` it asks callers for a client certificate and verifies it against
    // that bundle); the RPC connector when `rpc_tls.client_ca` is set ("building RPC TLS
    // connector"; ALPN "h2", trusting only that bundle, presenting the `rpc_tls`
    // certificate and key). `s3_tls.client_ca` is not read.
    static zendrova_io::Result<TlsMaterial, TlsMaterialError> load(const Config& config);

    // A new reference to the S3 server configuration; null without `s3_tls`.
    zendrova_io::http::TlsAcceptor s3_acceptor() const { return s3_; }
    // A new reference to the RPC server configuration (also the telemetry listener's);
    // null without `rpc_tls`.
    zendrova_io::http::TlsAcceptor rpc_acceptor() const { return rpc_; }
    // A new reference to the RPC client configuration; null without `rpc_tls.client_ca`
    // (peers are then reached over plain HTTP/2).
    zendrova_io::http::TlsConnector rpc_connector() const { return rpc_client_; }

private:
    zendrova_io::http::TlsAcceptor s3_;
    zendrova_io::http::TlsAcceptor rpc_;
    zendrova_io::http::TlsConnector rpc_client_;
};

// Makes the TLS library ready for use; the body runs once per process, later calls do
// nothing.
void install_default_crypto_provider();

// The certificates of a PEM file, DER, in file order; other blocks are skipped. Errors: the
// operating system's open error; "parsing PEM certificates" over the reader's error for a
// malformed block; "no PEM certificates found in <path>".
zendrova_io::Result<std::vector<std::vector<uint8_t>>, TlsMaterialError> load_cert_chain(
    const std::string& path);

// The first unencrypted PKCS#1, PKCS#8 or SEC1 key of a PEM file; blocks before it of any
// other kind (encrypted keys included) are skipped and nothing after it is read. Errors:
// the open error; "parsing PEM private key" over the reader's error for a malformed block
// before the key; "no PEM private key in <path>".
zendrova_io::Result<zendrova_io::http::PrivateKeyDer, TlsMaterialError> load_private_key(
    const std::string& path);

// A server configuration from a chain file and a key file with one ALPN protocol; with
// `client_roots` (DER) it asks for client certificates and verifies them against those
// roots (never requiring one: the routes decide). Errors carry "loading cert chain from
// <path>", "loading private key from <path>", "adding CA cert to root store" or, when
// the TLS library refuses the pair, "configuring the single certificate chain and key".
zendrova_io::Result<zendrova_io::http::TlsAcceptor, TlsMaterialError> build_tls_acceptor(
    const std::string& cert_path, const std::string& key_path, const std::string& alpn,
    const std::vector<std::vector<uint8_t>>& client_roots = {});

// The files of the certificate a client presents.
struct ClientIdentityPaths {
    std::string cert_path;
    std::string key_path;
};

// A client configuration trusting exactly the certificates of a CA bundle, ALPN "h2",
// presenting `identity` when the server asks for a certificate; errors carry "loading CA
// bundle from <path>", "adding CA cert to root store", "loading cert chain from <path>",
// "loading private key from <path>" or "configuring the client certificate and key".
zendrova_io::Result<zendrova_io::http::TlsConnector, TlsMaterialError> build_tls_connector(
    const std::string& ca_path, const std::optional<ClientIdentityPaths>& identity = std::nullopt);

}  // namespace zendrovad
