#pragma once

// TCP beneath the HTTP server and clients: socket addresses, the per-runtime listening
// socket, the plain transport over a connected socket and the client connect helper.

#include "zendrova_io/http/transport.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/sys_error.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace zendrova_io::http {

// "1.2.3.4:80" or "[::1]:80" (no host names) into a socket address; nothing when the text
// is not one.
std::optional<sockaddr_storage> parse_socket_addr(std::string_view text);
// The address in the same form ("10.0.0.7:51234", "[::1]:8080").
std::string format_socket_addr(const sockaddr_storage& addr);
// The length of the family's sockaddr (for bind and connect).
socklen_t socket_addr_len(const sockaddr_storage& addr);
// True when `host` is an IPv4 or IPv6 address literal (brackets allowed) rather than a
// name; the TLS client verifies an IP SAN for the one and a DNS name for the other.
bool is_ip_literal(std::string_view host);

// What the binding runtime logs at INFO once the socket listens, e.g. target
// "zendrovad::rpc_server", message "rpc listener bound (SO_REUSEPORT)".
struct BindEvent {
    std::string_view target;
    std::string_view message;
};

// The receive and send buffer size of listening sockets (and so of what they accept).
inline constexpr int kListenerSocketBuffer = 4 * 1024 * 1024;
inline constexpr int kListenBacklog = 1024;

// A listening TCP socket of one runtime. Move-only; closed when destroyed.
class TcpListener {
public:
    TcpListener() = default;
    TcpListener(Fd fd, sockaddr_storage local) : fd_(std::move(fd)), local_(local) {}

    int fd() const { return fd_.get(); }
    // The bound address (with the port the kernel chose for port 0).
    const sockaddr_storage& local_addr() const { return local_; }

    // Accepts one connection: the connected socket (close-on-exec, blocking; io_uring does
    // the waiting) and its peer address. Errors are the accept errno (ECANCELED when the
    // caller's scope was cancelled).
    Task<Result<std::pair<Fd, sockaddr_storage>, SysError>> accept();

private:
    Fd fd_;
    sockaddr_storage local_{};
};

// Binds a listening socket, in this order; the first failing step closes the socket and
// returns its error: a TCP socket of the address's family with close-on-exec;
// SO_REUSEADDR then SO_REUSEPORT; non-blocking; SO_RCVBUF then SO_SNDBUF of 4 MiB;
// TCP_NODELAY; bind; listen with a backlog of 1024. Then logs `event` at INFO with the
// fields addr, recv_buf and send_buf. Every runtime binds its own socket on the shared
// address and the kernel spreads connections over them.
Result<TcpListener, SysError> bind_reuseport(const sockaddr_storage& addr, BindEvent event);

// The accept errors that only mean one connection went away before it was taken:
// connection reset, connection aborted, broken pipe, timed out.
bool is_connection_drop(const SysError& e);

// The plain transport over a connected socket. `alpn()` is empty.
class TcpTransport final : public Transport {
public:
    TcpTransport(Fd fd, sockaddr_storage peer) : fd_(std::move(fd)), peer_(peer) {}

    Task<Result<std::size_t, TransportError>> read(std::span<std::byte> buf) override;
    Task<Result<void, TransportError>> write_all(std::span<const std::byte> buf) override;
    // The slices go to the kernel as they are, in gathered sends (no copy in user space).
    Task<Result<void, TransportError>> write_gathered(
        std::span<const std::span<const std::byte>> slices) override;
    Task<Result<void, TransportError>> shutdown() override;
    std::string alpn() const override { return {}; }
    int fd() const override { return fd_.get(); }
    const sockaddr_storage& peer() const override { return peer_; }
    bool client_cert_verified() const override { return false; }

private:
    Fd fd_;
    sockaddr_storage peer_{};
    // The buffers of the gathered write under way (one write at a time), kept for the next.
    std::vector<iovec> iov_;
};

struct ConnectOptions {
    // The limit on the TCP connect; a connect that takes longer fails with TimedOut.
    Duration connect_timeout = std::chrono::seconds(10);
    // TCP_USER_TIMEOUT: how long sent data may stay unacknowledged before the kernel
    // drops the connection (reads and writes then fail with ETIMEDOUT), so a peer that
    // vanished cannot hold a caller forever. Zero leaves the kernel default.
    Duration user_timeout = std::chrono::seconds(30);
};

// Opens a TCP connection to `addr` with TCP_NODELAY and the options' TCP_USER_TIMEOUT.
// Errors: Sys with the socket or connect errno (ECONNREFUSED, ...), TimedOut when the
// connect time-out passed.
Task<Result<Fd, TransportError>> tcp_connect(sockaddr_storage addr, ConnectOptions options = {});

// tcp_connect, wrapped in a TcpTransport.
Task<Result<TransportPtr, TransportError>> tcp_connect_transport(sockaddr_storage addr,
                                                                 ConnectOptions options = {});

}  // namespace zendrova_io::http
