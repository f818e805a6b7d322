#pragma once

// Blocking system calls for tests, retried when a signal interrupts them. A test process
// may be stopped and continued, or run a signal handler, while it blocks: a socket call
// with a time-out, poll or a sleep then fails with EINTR, which says nothing about the
// code under test, so the test calls again as the code under test does.

#include <cerrno>
#include <chrono>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace zendrovad::testing {

// Calls `call` again while it returns -1 with errno EINTR; its last result otherwise.
template <class F>
auto retry_eintr(F call) {
    for (;;) {
        const auto r = call();
        if (r != -1 || errno != EINTR) return r;
    }
}

// recv(2), send(2), poll(2) and waitpid(2), retried on EINTR. A retried poll waits its
// whole `timeout_ms` again at most: a bound, never shortened by a signal into a false
// "nothing came".
inline ssize_t recv_retry(int fd, void* buf, size_t len, int flags = 0) {
    return retry_eintr([&] { return ::recv(fd, buf, len, flags); });
}
inline ssize_t send_retry(int fd, const void* buf, size_t len, int flags = MSG_NOSIGNAL) {
    return retry_eintr([&] { return ::send(fd, buf, len, flags); });
}
inline int poll_retry(pollfd* fds, nfds_t n, int timeout_ms) {
    return retry_eintr([&] { return ::poll(fds, n, timeout_ms); });
}
inline pid_t waitpid_retry(pid_t pid, int* status, int options) {
    return retry_eintr([&] { return ::waitpid(pid, status, options); });
}

// connect(2) of a blocking socket. A signal does not stop the connection the kernel has
// begun (a second connect would fail with EALREADY): it is waited for, up to
// `limit_ms`, and its outcome returned as connect's (0, or -1 with errno).
inline int connect_retry(int fd, const sockaddr* addr, socklen_t len, int limit_ms = 60000) {
    if (::connect(fd, addr, len) == 0) return 0;
    if (errno != EINTR) return -1;
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll_retry(&p, 1, limit_ms);
    if (ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        return -1;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
template <class Addr>
int connect_retry(int fd, const Addr& addr) {
    return connect_retry(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// Sends all of `len` bytes, retrying EINTR and short sends; false once a send fails.
inline bool send_all(int fd, const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        const ssize_t n = send_retry(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zendrovad::testing
