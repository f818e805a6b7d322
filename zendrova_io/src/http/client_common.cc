// What both clients share: error texts, reading a whole reply body under a cap, URLs,
// name resolution and the socket options of a client connection.

#include "zendrova_io/http/client.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/http/tls.h"
#include "zendrova_io/runtime/runtime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <vector>

namespace zendrova_io::http {

// For BodyTooLarge, detail has to be the limit in digits, because the text puts "bytes" after it.
// The kinds with a fixed text ignore detail.
std::string ClientError::message() const {
    switch (kind) {
        case Kind::InvalidUrl:
            return "invalid url: " + detail;
        case Kind::Resolve:
            return "cannot resolve " + detail;
        case Kind::Connect:
            return "connect failed: " + detail;
        case Kind::ConnectTimedOut:
            return "connect timed out";
        case Kind::Transport:
            return "connection error: " + detail;
        case Kind::Protocol:
            return "http protocol error: " + detail;
        case Kind::GoAway:
            return "connection closed by peer (goaway) before the request was served";
        case Kind::StreamReset:
            return "stream reset by peer: " + detail;
        case Kind::PeerTimedOut:
            return "peer timed out: " + detail;
        case Kind::PeerUnresponsive:
            return "peer not answering: " + detail;
        case Kind::HeadersTooLarge:
            return "reply headers too large";
        case Kind::BodyTooLarge:
            return "reply body larger than " + detail + " bytes";
        case Kind::RequestBody:
            return "request body failed: " + detail;
        case Kind::Cancelled:
            return "request cancelled";
        case Kind::ClientClosed:
            return "client closed";
    }
    return {};
}

// The tests run in order because kind and os_errno can both apply. Cancelled wins over any errno,
// and a refused connection is reported as refused before the timeout kinds are looked at.
OsErrorKind ClientError::os_kind() const {
    if (kind == Kind::Cancelled) return OsErrorKind::Cancelled;
    if (os_errno == ECONNREFUSED) return OsErrorKind::ConnectionRefused;
    if (kind == Kind::ConnectTimedOut || kind == Kind::PeerTimedOut ||
        kind == Kind::PeerUnresponsive || os_errno == ETIMEDOUT) {
        return OsErrorKind::TimedOut;
    }
    // A connection that broke or that the peer ended (going away) reached no one, whether
    // it broke while it was being made (the peer's kernel reset it, the peer closed it
    // before its handshake was done) or afterwards.
    if ((kind == Kind::Transport || kind == Kind::Connect) && os_errno != 0) {
        // Only the four broken-connection kinds are returned from here. A Connect error with
        // EHOSTUNREACH maps to Other and falls through to the last return.
        const OsErrorKind k = os_error_kind_of_errno(os_errno);
        if (k == OsErrorKind::ConnectionReset || k == OsErrorKind::ConnectionAborted ||
            k == OsErrorKind::BrokenPipe || k == OsErrorKind::NotConnected) {
            return k;
        }
    }
    // With no errno, a Transport error counts as an aborted connection, but a Connect error does
    // not and ends as Other.
    if ((kind == Kind::Transport && os_errno == 0) || kind == Kind::GoAway) {
        return OsErrorKind::ConnectionAborted;
    }
    return OsErrorKind::Other;
}

// Records the cause as an errno, which is what os_kind() works from. A system error keeps its own
// code; a timeout and a closed socket have none and are given a matching one.
ClientError ClientError::from_transport(Kind kind, const TransportError& e) {
    ClientError out{kind, e.message()};
    if (e.kind == TransportError::Kind::Sys) out.os_errno = e.code;
    if (e.kind == TransportError::Kind::TimedOut) out.os_errno = ETIMEDOUT;
    // The socket ended under a TLS record or handshake: the peer went away.
    if (e.kind == TransportError::Kind::Closed) out.os_errno = ECONNABORTED;
    return out;
}

Task<Result<Bytes, ClientError>> ClientResponse::read_all(uint64_t max_bytes) {
    const auto too_large = [max_bytes] {
        return ClientError{ClientError::Kind::BodyTooLarge, std::to_string(max_bytes)};
    };
    // Refuses before reading when the announced length is already too large. A reply without a
    // length is held to the limit by the running total below.
    if (content_length && *content_length > max_bytes) co_return unexpected(too_large());
    std::vector<Bytes> chunks;
    uint64_t total = 0;
    for (;;) {
        auto chunk = co_await body->read();
        if (!chunk) {
            // The caller's own cancellation stays its own kind.
            if (chunk.error().cancelled())
                co_return unexpected(ClientError{ClientError::Kind::Cancelled, {}});
            const OsError* os = chunk.error().os_error();
            ClientError e{ClientError::Kind::Transport,
                          os != nullptr ? os->message() : chunk.error().message()};
            // The body stream keeps the two kinds a quorum reads; carry them on.
            if (os != nullptr && os->kind() == OsErrorKind::TimedOut) e.os_errno = ETIMEDOUT;
            if (os != nullptr && os->kind() == OsErrorKind::ConnectionRefused) {
                e.os_errno = ECONNREFUSED;
            }
            co_return unexpected(std::move(e));
        }
        if (chunk->empty()) break;
        total += chunk->size();
        // Tested before the chunk is stored. With max_bytes 10, chunks of 6 and 4 pass, while 6
        // and 5 make 11 and the call fails.
        if (total > max_bytes) co_return unexpected(too_large());
        chunks.push_back(std::move(*chunk));
    }
    // A single chunk is handed over without copying its bytes. A body with no chunks takes the
    // path below and gives an empty result.
    if (chunks.size() == 1) co_return std::move(chunks.front());
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const Bytes& c : chunks) out.insert(out.end(), c.data(), c.data() + c.size());
    co_return Bytes::from_vector(std::move(out));
}

namespace {

ClientError bad_url(std::string_view text, std::string_view why) {
    return ClientError{ClientError::Kind::InvalidUrl,
                       std::string(text) + " (" + std::string(why) + ")"};
}

}  // namespace

Result<Url, ClientError> Url::parse(std::string_view text) {
    Url url;
    std::string_view rest = text;
    const auto colon = rest.find("://");
    if (colon == std::string_view::npos) return unexpected(bad_url(text, "no scheme"));
    url.scheme = ascii_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 3);
    if (url.scheme == "http") {
        url.port = 80;
    } else if (url.scheme == "https") {
        url.port = 443;
    } else {
        return unexpected(bad_url(text, "unsupported scheme"));
    }
    if (rest.find('#') != std::string_view::npos) return unexpected(bad_url(text, "fragment"));
    // A CR or LF in the host or target could otherwise break up the lines of an HTTP/1 request.
    // The cast lets bytes from 0x80 up through where char is signed.
    for (char c : rest) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return unexpected(bad_url(text, "blank or control character"));
        }
    }
    const auto path_at = rest.find_first_of("/?");
    std::string_view hostport = rest.substr(0, path_at);
    url.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
    if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
    // Looks only at the part before the path, so an @ in the path or query is accepted.
    if (hostport.find('@') != std::string_view::npos) {
        return unexpected(bad_url(text, "userinfo"));
    }
    std::string_view port_text;
    if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) return unexpected(bad_url(text, "unclosed ["));
        // The host is kept without its brackets, the form that inet_pton() takes here and again in
        // resolve(). NUL was refused above, so c_str() does not cut the text short.
        url.host = std::string(hostport.substr(1, close - 1));
        in6_addr probe{};
        if (inet_pton(AF_INET6, url.host.c_str(), &probe) != 1) {
            return unexpected(bad_url(text, "bad IPv6 address"));
        }
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return unexpected(bad_url(text, "junk after ]"));
            port_text = after.substr(1);
        }
    } else {
        const auto c = hostport.rfind(':');
        url.host = std::string(hostport.substr(0, c));
        if (c != std::string_view::npos) port_text = hostport.substr(c + 1);
    }
    if (url.host.empty()) return unexpected(bad_url(text, "no host"));
    if (!port_text.empty()) {
        unsigned port = 0;
        const auto [p, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // port is wider than 16 bits so that 70000 can be read and then refused. The pointer test
        // catches trailing text, as in 80x.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 ||
            port > 65535) {
            return unexpected(bad_url(text, "bad port"));
        }
        url.port = static_cast<uint16_t>(port);
    }
    const bool v6 = url.host.find(':') != std::string::npos;
    url.authority = (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
    return url;
}

// Numeric addresses are settled at once, and only names go to the blocking worker. The host is
// taken by value because the coroutine may still be suspended when the caller's string is gone.
Task<Result<sockaddr_storage, ClientError>> resolve(std::string host, uint16_t port) {
    sockaddr_storage out{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        co_return out;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        co_return out;
    }
    // getaddrinfo blocks: it runs on the runtime's blocking worker.
    struct Lookup {
        int rc = 0;
        sockaddr_storage addr{};
    };
    // g++ 12: temporaries inside a co_await expression are not safe; name the task.
    auto lookup = run_blocking([host, port] {
        Lookup l;
        addrinfo hints{};
        // Without a socket type, getaddrinfo() may list the same address once per type. The family
        // stays unspecified, so both IPv4 and IPv6 results can come back.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        l.rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
        if (l.rc == 0) {
            // Uses the first address of the list; the others are not tried. The size test keeps
            // the copy inside addr.
            if (res != nullptr && res->ai_addrlen <= sizeof(l.addr)) {
                std::memcpy(&l.addr, res->ai_addr, res->ai_addrlen);
            } else {
                l.rc = EAI_NONAME;
            }
            ::freeaddrinfo(res);
        }
        return l;
    });
    Lookup found = co_await std::move(lookup);
    if (found.rc != 0) {
        co_return unexpected(
            ClientError{ClientError::Kind::Resolve, host + ": " + ::gai_strerror(found.rc)});
    }
    co_return found.addr;
}

namespace {

ConnectOptions connect_options(const ClientOptions& o) {
    ConnectOptions c;
    c.connect_timeout = o.connect_timeout;
    c.user_timeout = o.tcp_user_timeout;
    return c;
}

// Connects first and passes the descriptor on to tls_connect(). If the connect fails, its error is
// returned and no handshake starts.
Task<Result<TransportPtr, TransportError>> dial_tls(sockaddr_storage addr, TlsConnector connector,
                                                    std::string server_name,
                                                    ConnectOptions options) {
    auto fd = co_await tcp_connect(addr, options);
    if (!fd) co_return unexpected(std::move(fd).error());
    auto handshake =
        tls_connect(std::move(*fd), addr, std::move(connector), std::move(server_name));
    co_return co_await std::move(handshake);
}

std::string host_of(const sockaddr_storage& addr) {
    const std::string text = format_socket_addr(addr);
    const auto colon = text.rfind(':');
    std::string host = text.substr(0, colon);
    // Strips the brackets of an IPv6 address: [::1]:443 loses its port above and becomes ::1 here.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// Connects nothing yet: each call of the returned function starts a connection. It captures
// copies, so it does not depend on the arguments staying alive.
Dialer tcp_dialer(sockaddr_storage addr, ClientOptions options) {
    const ConnectOptions c = connect_options(options);
    return [addr, c] { return tcp_connect_transport(addr, c); };
}

Dialer tls_dialer(sockaddr_storage addr, TlsConnector connector, std::string server_name,
                  ClientOptions options) {
    const ConnectOptions c = connect_options(options);
    // The lambda is not mutable, so connector and name are const inside it and each dial gets its
    // own copies. Moving them out would leave nothing for a second dial.
    return [addr, connector = std::move(connector), name = std::move(server_name), c] {
        return dial_tls(addr, connector, name, c);
    };
}

// The connector chooses between https and http. The peer is known by address alone, so the name
// given to TLS is the address text without the port, while authority keeps the port.
H2Client h2_client_for(sockaddr_storage addr, TlsConnector connector, ClientOptions options) {
    const std::string authority = format_socket_addr(addr);
    if (connector) {
        return H2Client(tls_dialer(addr, std::move(connector), host_of(addr), options), authority,
                        "https", options);
    }
    return H2Client(tcp_dialer(addr, options), authority, "http", options);
}

Task<Result<ClientResponse, ClientError>> http_get(std::string url, TlsConnector connector,
                                                   ClientOptions options) {
    ZV_CO_TRY(Url u, Url::parse(url));
    // Resolving comes before the connector test below, so a host that cannot be resolved is
    // reported as such even when no TLS connector was given.
    auto resolving = resolve(u.host, u.port);
    ZV_CO_TRY(sockaddr_storage addr, co_await std::move(resolving));
    Dialer dialer;
    if (u.scheme == "https") {
        if (!connector) {
            co_return unexpected(
                ClientError{ClientError::Kind::Connect, "no TLS configuration for " + url});
        }
        // The name comes from the URL and not from the resolved address, so TLS is given the host
        // that the caller asked for.
        dialer = tls_dialer(addr, std::move(connector), u.host, options);
    } else {
        // Url::parse() lets through http and https alone, so this branch means http, and a
        // connector passed in goes unused.
        dialer = tcp_dialer(addr, options);
    }
    // The client belongs to this one call. It is a local of the coroutine, so it stays alive while
    // the send below is awaited.
    H1Client client(std::move(dialer), u.authority, options);
    ClientRequest req;
    req.method = "GET";
    req.target = u.target;
    auto sending = client.send(std::move(req));
    co_return co_await std::move(sending);
}

}  // namespace zendrova_io::http
