/*
 * Turns "address:port" text into socket addresses and back, opens listening and outgoing TCP
 * sockets, and moves bytes over them as a Transport. Fallible socket work returns its error as a
 * value: SysError on the listening side, TransportError on the connecting and transport side. An
 * address parsed here can go to bind_reuseport, whose TcpListener then yields each connection with
 * its peer, or to tcp_connect, whose socket tcp_connect_transport wraps in a TcpTransport. Reads,
 * writes, accepts and connects are coroutines that suspend in the runtime's socket calls.
 */
#include "zendrova_io/http/tcp.h"

#include "zendrova_io/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace zendrova_io::http {

namespace {

// Accepts decimal digits only, as from_chars takes no sign or space for an unsigned. The
// five-character cap keeps the value at 99999 or less, so it cannot overflow before the range
// check: "65535" passes, "65536" does not. "0" is valid.
std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer check refuses trailing text: "80x" parses as 80 but stops one character
    // early.
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// Returns 0 on success and the errno otherwise, so callers can write `if (int e = ...)` and enter
// the branch only on failure.
int set_int_opt(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : errno;
}

}  // namespace

// Takes "[IPv6]:port" or "IPv4:port", numeric only: no name is looked up, and a missing port
// fails. For "[::1]:8080" the bracket closes at index 4, index 5 must be the colon, the host is
// "::1" and the port text starts at index 6.
std::optional<sockaddr_storage> parse_socket_addr(std::string_view text) {
    sockaddr_storage out{};
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        // inet_pton needs a terminated string, which a view does not promise, hence the copy.
        const std::string host(text.substr(1, close - 1));
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(*port);
        if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
        return out;
    }
    // An IPv6 address without brackets is refused: "::1:80" splits at the last colon into "::1"
    // and "80", and "::1" is no IPv4 address.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(*port);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
    return out;
}

std::string format_socket_addr(const sockaddr_storage& addr) {
    // INET6_ADDRSTRLEN is the larger of the two text sizes, so the buffer fits either family.
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
        std::string out = "[";
        out += buf;
        out += "]:";
        out += std::to_string(ntohs(a->sin6_port));
        return out;
    }
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
        std::string out = buf;
        out += ":";
        out += std::to_string(ntohs(a->sin_port));
        return out;
    }
    return "(unknown address)";
}

socklen_t socket_addr_len(const sockaddr_storage& addr) {
    return addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Brackets are optional, so both "::1" and "[::1]" count; "[]" leaves an empty host, which neither
// family accepts.
bool is_ip_literal(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string h(host);
    // Only the verdict matters; the buffer has the size of an IPv6 address, which also holds the
    // four bytes of an IPv4 one.
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Task<Result<std::pair<Fd, sockaddr_storage>, SysError>> TcpListener::accept() {
    ZV_CO_TRY(Fd conn, co_await zendrova_io::accept(fd_.get()));
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    // A connection that went away between accept and here has no peer: report it as the
    // drop it is.
    if (::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        // ECONNABORTED is among the codes is_connection_drop recognises, while ENOTCONN is not.
        co_return unexpected(SysError{errno == ENOTCONN ? ECONNABORTED : errno});
    }
    co_return std::make_pair(std::move(conn), peer);
}

Result<TcpListener, SysError> bind_reuseport(const sockaddr_storage& addr, BindEvent event) {
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(SysError{errno});
    if (int e = set_int_opt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return unexpected(SysError{e});
    // Must be set before bind, and on each socket that shares the port, or the later bind fails
    // with EADDRINUSE.
    if (int e = set_int_opt(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1)) return unexpected(SysError{e});
    // Reads the flags first so that adding O_NONBLOCK keeps those already set.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return unexpected(SysError{errno});
    }
    // Set before listen because accepted connections inherit the buffer sizes, and TCP settles its
    // window scale during the handshake, before accept returns the socket.
    if (int e = set_int_opt(fd.get(), SOL_SOCKET, SO_RCVBUF, kListenerSocketBuffer)) {
        return unexpected(SysError{e});
    }
    if (int e = set_int_opt(fd.get(), SOL_SOCKET, SO_SNDBUF, kListenerSocketBuffer)) {
        return unexpected(SysError{e});
    }
    if (int e = set_int_opt(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1)) return unexpected(SysError{e});
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), socket_addr_len(addr)) != 0) {
        return unexpected(SysError{errno});
    }
    if (::listen(fd.get(), kListenBacklog) != 0) return unexpected(SysError{errno});
    // Asks the kernel for the bound address: with port 0 in `addr` it picks a free port, and the
    // log and the listener need the real one.
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return unexpected(SysError{errno});
    }
    ZV_LOG_INFO(event.target, event.message,
                {{"addr", format_socket_addr(local)},
                 {"recv_buf", kListenerSocketBuffer},
                 {"send_buf", kListenerSocketBuffer}});
    return TcpListener(std::move(fd), local);
}

bool is_connection_drop(const SysError& e) {
    return e.code == ECONNRESET || e.code == ECONNABORTED || e.code == EPIPE || e.code == ETIMEDOUT;
}

// Asks the socket once and passes on the count it got, which may be less than the size of `buf`.
Task<Result<std::size_t, TransportError>> TcpTransport::read(std::span<std::byte> buf) {
    auto r = co_await zendrova_io::recv(fd_.get(), buf);
    if (!r) co_return unexpected(TransportError::sys(r.error()));
    co_return *r;
}

Task<Result<void, TransportError>> TcpTransport::write_all(std::span<const std::byte> buf) {
    auto r = co_await zendrova_io::send_all(fd_.get(), buf);
    if (!r) co_return unexpected(TransportError::sys(r.error()));
    co_return Result<void, TransportError>();
}

Task<Result<void, TransportError>> TcpTransport::write_gathered(
    std::span<const std::span<const std::byte>> slices) {
    // The list is a member, reused from call to call, and stays in use while the send is
    // suspended, so a second write_gathered on this transport must not start before the first
    // ends.
    iov_.clear();
    for (const std::span<const std::byte>& s : slices) {
        // iovec has no const form, hence the cast; sending only reads the bytes. Empty slices are
        // left out.
        if (!s.empty()) iov_.push_back({const_cast<std::byte*>(s.data()), s.size()});
    }
    auto r = co_await zendrova_io::sendv_all(fd_.get(), iov_);
    if (!r) co_return unexpected(TransportError::sys(r.error()));
    co_return Result<void, TransportError>();
}

Task<Result<void, TransportError>> TcpTransport::shutdown() {
    // Closes the writing half only: the peer sees the end of the stream, while reads here can go
    // on.
    auto r = co_await zendrova_io::shutdown(fd_.get(), SHUT_WR);
    if (!r) co_return unexpected(TransportError::sys(r.error()));
    co_return Result<void, TransportError>();
}

namespace {
// Takes `addr` by value so that the pointer given to connect refers to this coroutine's own frame,
// which lives until the connect ends.
Task<Result<void, SysError>> connect_fd(int fd, sockaddr_storage addr) {
    co_return co_await zendrova_io::connect(fd, reinterpret_cast<const sockaddr*>(&addr),
                                            socket_addr_len(addr));
}
}  // namespace

Task<Result<Fd, TransportError>> tcp_connect(sockaddr_storage addr, ConnectOptions options) {
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) co_return unexpected(TransportError::sys(SysError{errno}));
    if (int e = set_int_opt(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1)) {
        co_return unexpected(TransportError::sys(SysError{e}));
    }
    // Without a positive value the kernel's default stays. Otherwise it is given in milliseconds
    // (30 s becomes 30000) and bounds how long sent data may stay unacknowledged before the
    // connection fails with ETIMEDOUT.
    if (options.user_timeout.count() > 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.user_timeout);
        if (int e = set_int_opt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT,
                                static_cast<int>(ms.count()))) {
            co_return unexpected(TransportError::sys(SysError{e}));
        }
    }
    // The result is nested: the outer one fails when the time limit ended the attempt, the inner
    // one carries connect's own error, so the outer must be checked first.
    auto r = co_await timeout(options.connect_timeout, connect_fd(fd.get(), addr));
    if (!r) co_return unexpected(TransportError{TransportError::Kind::TimedOut, 0, {}});
    if (!*r) co_return unexpected(TransportError::sys(r->error()));
    co_return std::move(fd);
}

Task<Result<TransportPtr, TransportError>> tcp_connect_transport(sockaddr_storage addr,
                                                                 ConnectOptions options) {
    ZV_CO_TRY(Fd fd, co_await tcp_connect(addr, options));
    co_return TransportPtr(std::make_unique<TcpTransport>(std::move(fd), addr));
}

}  // namespace zendrova_io::http
