#pragma once

// A connected byte stream beneath an HTTP connection: a plain TCP socket or a TLS
// session over one. The HTTP/1.1 and HTTP/2 code of both server and client speaks only
// to this interface, so each protocol is written once for plain and TLS connections.

#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/sys_error.h"
#include "zendrova_io/runtime/task.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace zendrova_io::http {

// The error of a transport operation: a socket error, or a TLS failure with its text.
struct TransportError {
    enum class Kind { Sys, Tls, Closed, TimedOut };
    Kind kind = Kind::Sys;
    int code = 0;        // errno for Kind::Sys
    std::string detail;  // the TLS library's text for Kind::Tls

    std::string message() const {
        switch (kind) {
            case Kind::Sys:
                return SysError{code}.message();
            case Kind::Tls:
                return "tls: " + detail;
            case Kind::Closed:
                return "connection closed";
            case Kind::TimedOut:
                return "timed out";
        }
        return {};
    }
    static TransportError sys(SysError e) { return {Kind::Sys, e.code, {}}; }
};

// One connection. Owned by one task at a time; at most one read and one write may be
// pending at once (HTTP/2 reads and writes concurrently). Runtime-thread only.
class Transport {
public:
    virtual ~Transport() = default;

    // Up to `buf.size()` bytes; 0 means the peer ended its side cleanly.
    virtual Task<Result<std::size_t, TransportError>> read(std::span<std::byte> buf) = 0;
    // Writes all of `buf`.
    virtual Task<Result<void, TransportError>> write_all(std::span<const std::byte> buf) = 0;
    // Writes all of `slices`, in order, as if they were one buffer (one write as far as
    // the one-write-pending rule goes). The array and the bytes it points to must stay
    // alive until the task ends. This default joins them into one buffer for write_all; a
    // transport that can hand the kernel several buffers at once sends them without that
    // copy, and a wrapper passes the call on so its inner transport can.
    virtual Task<Result<void, TransportError>> write_gathered(
        std::span<const std::span<const std::byte>> slices) {
        std::vector<std::byte> joined;
        std::size_t total = 0;
        for (const std::span<const std::byte>& s : slices) total += s.size();
        joined.reserve(total);
        for (const std::span<const std::byte>& s : slices) {
            joined.insert(joined.end(), s.begin(), s.end());
        }
        Task<Result<void, TransportError>> write = write_all(joined);
        co_return co_await std::move(write);
    }
    // Ends our sending side cleanly (TLS close_notify, then a TCP half-close).
    virtual Task<Result<void, TransportError>> shutdown() = 0;
    // The protocol chosen by ALPN ("h2", "http/1.1"), empty for plain TCP or none chosen.
    virtual std::string alpn() const = 0;
    // The underlying socket (for socket options and the peer address).
    virtual int fd() const = 0;
    virtual const sockaddr_storage& peer() const = 0;
    // Whether the peer proved itself with a client certificate that verified against the
    // server's client roots. Only a TLS server session can say yes; a wrapper passes its
    // inner transport's answer on (pure, so that no wrapper can forget to).
    virtual bool client_cert_verified() const = 0;
};

using TransportPtr = std::unique_ptr<Transport>;

}  // namespace zendrova_io::http
