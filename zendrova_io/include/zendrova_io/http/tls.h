#pragma once

// TLS over the runtime's sockets. Configurations are built once (at start-up, on any
// thread), are immutable and shared by every runtime thread behind atomic reference
// counts; a session belongs to the runtime thread of its connection. Each session
// buffers 8 KiB of encrypted data in each direction between the TLS library and the
// socket, which the runtime's io_uring reads and writes.
//
// Both sides allow TLS 1.2 and TLS 1.3 with the TLS library's default suites and
// groups. The client always verifies the server: its certificate path against the
// configured roots only, and the name it dialled (a DNS name against the certificate's
// DNS names, an IP address against its IP addresses). There is no way to turn that off.
//
// Client certificates are optional on both sides. A server configured with client roots
// asks every client for a certificate but completes the handshake without one, or with
// one that fails verification: the connection's transport then reports
// client_cert_verified() false, and each route decides whether that is enough (the
// internode routes refuse such a connection; other routes on the same port do not need
// one). A client configuration may present a certificate chain and key when asked.

#include "zendrova_io/http/transport.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/task.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace zendrova_io::http {

class TlsServerConfig;  // opaque: the TLS library's server context
class TlsClientConfig;  // opaque: the TLS library's client context

// A shared server configuration (certificate chain, key, ALPN list, optional client
// roots).
using TlsAcceptor = std::shared_ptr<const TlsServerConfig>;
// A shared client configuration (roots, ALPN list, optional client certificate).
using TlsConnector = std::shared_ptr<const TlsClientConfig>;

enum class PrivateKeyKind { Pkcs1, Pkcs8, Sec1 };

// One private key as DER bytes of its PEM block.
struct PrivateKeyDer {
    PrivateKeyKind kind = PrivateKeyKind::Pkcs8;
    std::vector<uint8_t> der;
};

// Why a configuration could not be built.
struct TlsConfigError {
    enum class Kind {
        // The TLS library refused the certificate chain or the key (malformed, a key
        // that does not belong to the certificate, an unsupported key type).
        CertificateAndKey,
        // A root certificate could not be parsed or added to the root store.
        RootCertificate,
        // The TLS library failed otherwise (out of memory, no ALPN room).
        Library,
    };
    Kind kind = Kind::Library;
    std::string detail;  // the TLS library's text

    std::string message() const { return detail; }
};

// A certificate chain (end-entity certificate first) and its private key.
struct CertifiedKey {
    std::vector<std::vector<uint8_t>> chain_der;
    PrivateKeyDer key;
};

// A server configuration: the chain (end-entity certificate first, the rest sent as its
// chain in order) and its key, the ALPN protocols this server speaks in its order of
// preference (a client offering none of them gets no ALPN answer), TLS 1.2 and 1.3.
// With `client_roots_der` non-empty the server requests a client certificate and
// verifies it against exactly those roots (see the top of this file); a root the store
// refuses fails with RootCertificate.
Result<TlsAcceptor, TlsConfigError> build_server_config(
    const std::vector<std::vector<uint8_t>>& chain_der, const PrivateKeyDer& key,
    const std::vector<std::string>& alpn,
    const std::vector<std::vector<uint8_t>>& client_roots_der = {});

// A client configuration trusting exactly `roots_der` (the system roots are not used),
// offering `alpn`, and presenting `identity` to a server that asks for a client
// certificate. Fails with RootCertificate on the first root the store refuses, with
// CertificateAndKey when the identity's chain or key is refused.
Result<TlsConnector, TlsConfigError> build_client_config(
    const std::vector<std::vector<uint8_t>>& roots_der, const std::vector<std::string>& alpn,
    const std::optional<CertifiedKey>& identity = std::nullopt);

// The server handshake on a connected socket. No time limit of its own: callers run it
// under `timeout`. Errors: Tls with the library's text, Closed when the peer hung up, Sys
// for socket errors. The transport's alpn() is the protocol agreed, or empty, and its
// client_cert_verified() whether the client presented a certificate that verified
// against the configured client roots.
Task<Result<TransportPtr, TransportError>> tls_accept(Fd fd, sockaddr_storage peer,
                                                      TlsAcceptor acceptor);

// The client handshake on a connected socket. `server_name` is the host part of the
// address dialled: an IP literal ("10.0.0.7", "::1") is checked against the
// certificate's IP addresses, anything else against its DNS names and sent as SNI. An
// empty name fails (verification is never skipped). A verification failure is a Tls
// error whose text names the reason.
Task<Result<TransportPtr, TransportError>> tls_connect(Fd fd, sockaddr_storage peer,
                                                       TlsConnector connector,
                                                       std::string server_name);

}  // namespace zendrova_io::http
