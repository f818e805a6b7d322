#pragma once

// Blocking system calls for tests and their helpers that go on when a signal interrupts
// them, as the code under test does: a test that gives up on EINTR fails on a machine
// where a signal happened to land (a stopped and continued process, a profiler, a
// sanitizer's own signals), not on a fault.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace zendrova_io::testing {

// Calls `call` again for as long as it fails with EINTR; its last result. For calls that
// report a failure as -1 with errno (read, write, recv, send, accept, waitpid...). Not for
// close(), which must not be repeated, nor for connect() (see connect_retrying) or a
// poll() with a time-out (see poll_retrying), whose second call would not mean the same.
template <class F>
auto retry_eintr(F&& call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (!(r == -1 && errno == EINTR)) return r;
    }
}

// poll() for up to `timeout_ms` (negative: without limit) in all, however often a signal
// cuts it short: each retry waits only for what is left. 0 once the time is up.
inline int poll_retrying(pollfd* fds, nfds_t n, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            const auto rest =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            left = static_cast<int>(std::max<long long>(rest, 0));
        }
        const int r = ::poll(fds, n, left);
        if (!(r == -1 && errno == EINTR)) return r;
    }
}

// A blocking connect() that a signal does not fail: an interrupted connect goes on in the
// kernel, so it is waited for (the socket becomes writable, within a minute) and its
// outcome read rather than asked for again. 0, or -1 with errno set.
inline int connect_retrying(int fd, const sockaddr* addr, socklen_t len) {
    if (::connect(fd, addr, len) == 0) return 0;
    if (errno != EINTR) return -1;
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll_retrying(&p, 1, 60'000);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    int err = 0;
    socklen_t err_len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Sends all of `len` bytes on a blocking socket, across short sends and interruptions;
// false when the socket fails first.
inline bool send_all_retrying(int fd, const void* data, std::size_t len, int flags = MSG_NOSIGNAL) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = retry_eintr([&] { return ::send(fd, p, len, flags); });
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// recv(2), send(2) and waitpid(2), retried on EINTR.
inline ssize_t recv_retrying(int fd, void* buf, std::size_t len, int flags = 0) {
    return retry_eintr([&] { return ::recv(fd, buf, len, flags); });
}
inline ssize_t send_retrying(int fd, const void* buf, std::size_t len, int flags = MSG_NOSIGNAL) {
    return retry_eintr([&] { return ::send(fd, buf, len, flags); });
}
inline pid_t waitpid_retrying(pid_t pid, int* status, int options) {
    return retry_eintr([&] { return ::waitpid(pid, status, options); });
}

// connect_retrying to a socket address structure (sockaddr_in, sockaddr_un...).
template <class Addr>
int connect_retrying(int fd, const Addr& addr) {
    return connect_retrying(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

}  // namespace zendrova_io::testing
