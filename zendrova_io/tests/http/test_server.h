#pragma once

// A server on 127.0.0.1 in a thread of its own (with its own runtime), for tests that
// drive it with real clients; and a way to run those clients.

#include "support/retry_eintr.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zendrova_io::testing {

class TestServer {
public:
    // Serves the handler that `make` builds on the server thread; with `acceptor`, TLS.
    TestServer(std::function<http::Handler()> make, http::ServerOptions options = {},
               http::TlsAcceptor acceptor = nullptr) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        stop_.reset();
        stop_ = Fd(sv[0]);
        Fd other(sv[1]);
        std::promise<uint16_t> port;
        auto got = port.get_future();
        thread_ = std::thread([this, make = std::move(make), options = std::move(options),
                               acceptor = std::move(acceptor), other = std::move(other),
                               port = std::move(port)]() mutable {
            auto rt = create_runtime();
            if (!rt) std::abort();
            auto addr = http::parse_socket_addr("127.0.0.1:0");
            auto l = http::bind_reuseport(*addr, {"zendrova_io::http::test", "test server bound"});
            if (!l) std::abort();
            listen_fd_ = l->fd();
            port.set_value(ntohs(reinterpret_cast<const sockaddr_in*>(&l->local_addr())->sin_port));
            rt->block_on(run(std::move(*l), make(), options, acceptor, std::move(other)));
        });
        port_ = got.get();
    }
    ~TestServer() {
        stop_.reset();  // the server thread sees the end of its socket and stops
        thread_.join();
    }

    uint16_t port() const { return port_; }
    // The server thread's listening socket (for tests that break it).
    int listen_fd() const { return listen_fd_; }
    std::string url(const std::string& path, bool tls = false) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    static Task<void> wait_stop(int fd, CancelScope* scope) {
        std::byte b[1];
        for (;;) {
            auto r = co_await recv(fd, b);
            if (r || r.error().code != EINTR) break;
        }
        scope->cancel();
    }
    static Task<void> run(http::TcpListener l, http::Handler h, http::ServerOptions options,
                          http::TlsAcceptor acceptor, Fd stop) {
        CancelScope scope;
        spawn(wait_stop(stop.get(), &scope));
        if (acceptor) {
            Task<Result<void, std::string>> t = http::serve(
                http::TlsTcpListener(std::move(l), acceptor, options), std::move(h), options);
            (void)co_await t.under_scope(&scope);
        } else {
            Task<Result<void, std::string>> t = http::serve(std::move(l), std::move(h), options);
            (void)co_await t.under_scope(&scope);
        }
    }

    Fd stop_;
    std::thread thread_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
};

struct CommandResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // standard output
};

// Runs a shell command; standard error goes to standard output when `merge_stderr`.
inline CommandResult run_command(const std::string& cmd, bool merge_stderr = false) {
    CommandResult r;
    std::FILE* p = ::popen((cmd + (merge_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof(buf), p);
        r.out.append(buf, n);
        if (n > 0) continue;
        // A read a signal cut short is not the end of the output.
        if (std::ferror(p) == 0 || errno != EINTR) break;
        std::clearerr(p);
    }
    const int st = ::pclose(p);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

// Waits up to `limit` for `done`, looking again every few milliseconds. The default is
// generous: a starved machine under the sanitizers must not turn a late event into a
// missing one.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Connects `fd` to 127.0.0.1:port; the socket, or -1 (closed) when it cannot connect.
inline int connect_loopback(int fd, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect_retrying(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client socket that reads nothing: a small receive buffer, so the server's writes stop
// soon.
inline int connect_unread(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    return connect_loopback(fd, port);
}

// A blocking TCP client socket connected to 127.0.0.1:port, with a receive time-out.
inline int connect_blocking(uint16_t port, int recv_timeout_ms = 5000) {
    const int fd = connect_loopback(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port);
    if (fd < 0) return -1;
    timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

inline void send_text(int fd, const std::string& s) { send_all_retrying(fd, s.data(), s.size()); }

// Everything the peer sends until it closes or the receive time-out passes.
inline std::string recv_until_close(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::recv(fd, buf, sizeof(buf), 0); });
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace zendrova_io::testing
