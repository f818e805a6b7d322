#pragma once

// What the connection-level targets share: a client's whole byte stream fed to a server
// connection over an in-memory transport, in pieces and with pauses the input chooses,
// and the checks that the server let go of everything once the stream ended.
//
// An input is two control bytes and the client's bytes:
//   byte 0: seeds the sizes of the pieces the bytes arrive in (1 to 64 bytes, each after
//     0 to 3 turns of the event loop, so that request tasks run between reads), or 0
//     for the whole stream in one read;
//   byte 1: bit 0 set: at the end of the bytes the client waits for the server to finish
//     the requests it is answering before it ends its side (see wait_quietly); clear: it
//     ends its side at once. Bit 1: the connection claims a TLS client certificate that
//     verified (the internode server's peer check).
//
// The transport runs on the calling thread's runtime; writes are taken and counted.

#include "check.h"
#include "zendrova_io/alloc/memory_pool.h"
#include "zendrova_io/http/message.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/http/transport.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/stream/byte_stream.h"

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace zv_fuzz {

// Lets every other ready task of the loop run once before the caller goes on.
struct YieldTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { zendrova_io::detail::schedule(h); }
    void await_resume() const noexcept {}
};

// Waits until `done()` holds or `limit` has passed: a few turns of the loop first, then
// in short sleeps, as disk operations take real time.
template <class Pred>
zendrova_io::Task<void> wait_until(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int turn = 0; !done() && std::chrono::steady_clock::now() < deadline; ++turn) {
        if (turn < 64) {
            co_await YieldTurn{};
        } else {
            co_await zendrova_io::sleep(std::chrono::microseconds(200));
        }
    }
}

// The longest a client with a quiet end waits for the server's answers.
inline constexpr std::chrono::milliseconds kQuietWait{2000};
// How long the server has to let go of everything once the connection ended: far below
// every time-out of the server, so a task that only a time-out would end counts as held.
inline constexpr std::chrono::milliseconds kReleaseWait{5000};
inline constexpr uint8_t kQuietEnd = 1;
inline constexpr uint8_t kCertVerified = 2;

// What lives of one connection, so a target can tell that the server let go of all of it.
struct Tally {
    int transports = 0;        // transports not yet destroyed
    int handlers = 0;          // handler calls not yet returned
    int response_streams = 0;  // streamed response bodies not yet destroyed
    uint64_t written = 0;      // bytes the server wrote
};

// One connection's client side: `input` (the client's bytes, after the control bytes)
// handed out in the pieces its seed chooses.
class MemoryTransport final : public zendrova_io::http::Transport {
public:
    MemoryTransport(std::string_view input, uint8_t seed, uint8_t flags, Tally& tally,
                    std::chrono::milliseconds idle)
        : input_(input), state_(seed), flags_(flags), tally_(tally), idle_(idle) {
        ++tally_.transports;
    }
    ~MemoryTransport() override { --tally_.transports; }

    zendrova_io::Task<zendrova_io::Result<std::size_t, zendrova_io::http::TransportError>> read(
        std::span<std::byte> buf) override {
        if (input_.empty()) {
            if ((flags_ & kQuietEnd) != 0) co_await wait_quietly();
            co_return std::size_t{0};
        }
        std::size_t n = input_.size();
        if (state_ != 0) {
            for (uint32_t pause = next() % 4; pause > 0; --pause) co_await YieldTurn{};
            n = 1 + next() % 64;
        }
        n = std::min({n, buf.size(), input_.size()});
        std::memcpy(buf.data(), input_.data(), n);
        input_.remove_prefix(n);
        co_return n;
    }
    zendrova_io::Task<zendrova_io::Result<void, zendrova_io::http::TransportError>> write_all(
        std::span<const std::byte> buf) override {
        tally_.written += buf.size();
        co_return zendrova_io::Result<void, zendrova_io::http::TransportError>();
    }
    zendrova_io::Task<zendrova_io::Result<void, zendrova_io::http::TransportError>> shutdown()
        override {
        co_return zendrova_io::Result<void, zendrova_io::http::TransportError>();
    }
    std::string alpn() const override { return {}; }
    int fd() const override { return -1; }
    const sockaddr_storage& peer() const override { return peer_; }
    bool client_cert_verified() const override { return (flags_ & kCertVerified) != 0; }

private:
    // Waits while handler calls are under way and the server makes progress (writes, or
    // ends a call): a few turns of the loop, then short sleeps up to `idle_` without
    // progress, and kQuietWait in all.
    zendrova_io::Task<void> wait_quietly() {
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        uint64_t written = tally_.written;
        int handlers = tally_.handlers;
        for (int turns = 0; tally_.handlers > 0;) {
            const auto now = std::chrono::steady_clock::now();
            if (tally_.written != written || tally_.handlers != handlers) {
                written = tally_.written;
                handlers = tally_.handlers;
                last = now;
                turns = 0;
            } else if (turns >= 64 && now - last >= idle_) {
                break;
            }
            if (now - start >= kQuietWait) break;
            if (turns++ < 64) {
                co_await YieldTurn{};
            } else {
                co_await zendrova_io::sleep(std::chrono::microseconds(200));
            }
        }
    }

    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    std::string_view input_;
    uint32_t state_;
    uint8_t flags_;
    Tally& tally_;
    std::chrono::milliseconds idle_;
    sockaddr_storage peer_{};
};

// A streamed response body of `size` bytes in chunks of up to 16 KiB, counted in the
// tally while it lives; with `fail`, it fails after its first chunk.
class CountedBody final : public zendrova_io::ByteStream {
public:
    CountedBody(Tally& tally, uint64_t size, bool fail) : tally_(tally), left_(size), fail_(fail) {
        ++tally_.response_streams;
    }
    ~CountedBody() override { --tally_.response_streams; }

    zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
        override {
        if (fail_ && sent_ > 0) {
            co_return zendrova_io::unexpected(
                zendrova_io::IoError::io_custom(zendrova_io::OsErrorKind::Other, "source failed"));
        }
        co_await YieldTurn{};
        const uint64_t n = std::min<uint64_t>(left_, 16 * 1024);
        left_ -= n;
        sent_ += n;
        co_return zendrova_io::Bytes::copy_from(std::string(n, 'r'));
    }

private:
    Tally& tally_;
    uint64_t left_;
    uint64_t sent_ = 0;
    bool fail_;
};

// The small handler of the HTTP connection targets. By the request's path:
//   "/ignore"   answers at once without reading the body;
//   "/partial"  reads one chunk of the body, then answers;
//   "/stream", "/stream-big", "/stream-fail", "/stream-short"  read the whole body, then
//               answer with a streamed body (small; 200 KiB, beyond the flow-control
//               window; failing after its first chunk; announcing more than it holds);
//   anything else reads the whole body and echoes its first KiB.
// A body read to its clean end must hold exactly the declared length when one was
// declared, and never more bytes than the client sent at all (`sent`): a request the
// server did not fully read is never handed over as if it had been.
inline zendrova_io::http::Handler checking_handler(Tally& tally, std::size_t sent) {
    using zendrova_io::http::Body;
    using zendrova_io::http::Request;
    using zendrova_io::http::Response;
    return [&tally, sent](Request req) -> zendrova_io::Task<Response> {
        ++tally.handlers;
        struct Leave {
            Tally& t;
            ~Leave() { --t.handlers; }
        } leave{tally};
        const std::string path(req.path());
        if (path == "/ignore") co_return Response::text(200, "text/plain", "ignored");
        std::string head;
        uint64_t total = 0;
        bool clean = false;
        for (;;) {
            auto r = co_await req.body->read();
            if (!r) break;
            if (r->empty()) {
                clean = true;
                break;
            }
            total += r->size();
            check(total <= sent, "a body longer than all the client sent");
            if (head.size() < 1024) {
                head.append(r->as_string_view().substr(0, 1024 - head.size()));
            }
            if (path == "/partial") co_return Response::text(200, "text/plain", "partial");
        }
        if (clean && req.content_length) {
            check(total == *req.content_length, "a body that ended clean short of its length");
        }
        if (!clean) co_return Response::text(400, "text/plain", "body unreadable");
        if (path.starts_with("/stream")) {
            const uint64_t size = path == "/stream-big" ? 200 * 1024 : 1000;
            Response resp;
            resp.body =
                Body::stream(std::make_unique<CountedBody>(tally, size, path == "/stream-fail"),
                             path == "/stream-short" ? size + 1 : size);
            co_return resp;
        }
        co_return Response::text(200, "application/octet-stream", head);
    };
}

// The runtime the connection targets run on, one per process.
inline zendrova_io::Runtime& runtime() {
    static zendrova_io::Runtime rt = [] {
        auto made = zendrova_io::create_runtime();
        if (!made) std::abort();
        return std::move(made).value();
    }();
    return rt;
}

// Serves one connection of `input` (control bytes first) with `handler` to its end, then
// lets the loop run until the server has let go of the connection, and checks that it
// did: the transport destroyed, no handler call or streamed response body alive, no
// request counted in flight, no response bytes counted as read ahead. `pool_baseline`
// is what the process-wide buffer pool held out before the connection; every pooled
// buffer taken since must be back. `quiet_idle`: how long a client with a quiet end
// waits for a server that shows no progress (some when handlers wait on a disk).
inline void serve_and_check(std::string_view input, zendrova_io::http::SharedHandler handler,
                            Tally& tally, uint64_t pool_baseline,
                            std::chrono::milliseconds quiet_idle = {},
                            zendrova_io::http::ServerOptions options = {}) {
    if (input.size() < 2) return;
    const auto seed = static_cast<uint8_t>(input[0]);
    const auto flags = static_cast<uint8_t>(input[1]);
    auto transport =
        std::make_unique<MemoryTransport>(input.substr(2), seed, flags, tally, quiet_idle);
    zendrova_io::Runtime& rt = runtime();
    rt.block_on(zendrova_io::http::serve_connection(std::move(transport), std::move(handler),
                                                    std::move(options)));
    rt.block_on(wait_until(
        [&tally] {
            return tally.transports == 0 && tally.handlers == 0 && tally.response_streams == 0;
        },
        kReleaseWait));
    if (tally.transports != 0 || tally.handlers != 0 || tally.response_streams != 0) {
        std::fprintf(stderr, "alive: %d transports, %d handler calls, %d response bodies\n",
                     tally.transports, tally.handlers, tally.response_streams);
    }
    check(tally.transports == 0, "the connection was not let go of");
    check(tally.handlers == 0, "a handler call outlived its connection");
    check(tally.response_streams == 0, "a response body outlived its connection");
    check(zendrova_io::http::requests_in_flight() == 0, "a request still counted in flight");
    check(zendrova_io::http::server_usage().read_ahead_bytes == 0,
          "response bytes still counted as read ahead");
    check(zendrova_io::memory_pool().pool_current_size() == pool_baseline,
          "a pooled buffer was not returned");
}

}  // namespace zv_fuzz
