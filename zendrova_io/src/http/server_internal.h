#pragma once

// What the protocol halves of the server share.

#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/stream/memory_budget.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zendrova_io::http::detail {

// The 24 bytes an HTTP/2 client opens with.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves HTTP/1.1 on `t`; `initial` holds bytes already read from it.
Task<void> serve_h1(TransportPtr t, std::string initial, SharedHandler handler,
                    ServerOptions options);

// Serves HTTP/2 on `t`; `initial` holds bytes already read from it (the preface, when
// the protocol was recognised by it).
Task<void> serve_h2(TransportPtr t, std::string initial, SharedHandler handler,
                    ServerOptions options);

class SocketProgress;

// Runs `write`, a write to the client of `progress`'s connection, which `sent` bytes
// went into before it, while the client keeps to the progress rule: judged before it
// and, while it waits, whenever a judgement is due (SocketProgress). With `contended`,
// the rule's contended window applies too (judged against `contended`'s budget).
// TimedOut, the write then cut short and the connection unusable, once the client
// broke it.
Task<Result<void, TransportError>> write_judged(Task<Result<void, TransportError>> write,
                                                SocketProgress& progress, uint64_t sent,
                                                const BudgetShare* contended);

// Writes all of `buf` in slices of at most kSendSlice bytes under the progress rule
// (write_judged, without the contended window). `sent` counts the bytes the socket
// accepted, across calls.
Task<Result<void, TransportError>> write_within(Transport& t, std::span<const std::byte> buf,
                                                SocketProgress& progress, uint64_t& sent);

// A response's body was ended after its head without being sent whole (see
// Response::on_cut): logs one WARN ("response body cut", target "zendrova_io::http", with
// the method, the path without its query, the status, the body bytes sent and `reason`)
// and calls `on_cut` when it is set.
void report_cut(const std::function<void(std::string_view)>& on_cut, std::string_view method,
                std::string_view path, int status, uint64_t body_sent, std::string_view reason);

// The client of an answer went away before it was sent whole (see
// Response::on_client_gone): calls `on_client_gone` when it is set. Logs nothing.
void report_gone(const std::function<void()>& on_client_gone);

// The most bytes the peer's TCP acknowledged on socket `fd` so far (what its client took,
// whether or not a write of ours is still under way); nothing when the socket cannot say.
std::optional<uint64_t> socket_bytes_acked(int fd);

// Ends a connection whose every answer byte was written, without losing any of them:
// closes its writing half (the client sees the end after the last byte), then reads and
// drops what the client still sends until it closes its side. A socket closed with unread
// bytes in it, or while more arrive, is reset instead, and the client's kernel drops what
// it received but its application has not read yet: the end of an answer. So the linger
// lasts while the client is still taking the answer, however slowly: each byte it sends
// (an HTTP/2 client returns window as it reads) or each byte of ours its TCP acknowledges
// keeps it going for kLingerTime more. It ends once the client was quiet that long, or
// kLingerBytes came, or `limit` after it began, or at the bound of a stop (begin_shutdown,
// stop_lingers_end_by), so that a client that never closes cannot hold the connection,
// nor a graceful stop, which waits for it, longer. A linger is no request in flight.
Task<void> close_lingering(Transport& t, Duration limit);
inline constexpr Duration kLingerTime = std::chrono::seconds(2);
inline constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// The time by which lingering connections end for the process-wide stop
// (begin_shutdown); MonoTime::max() while no stop began. Thread-safe.
MonoTime stop_lingers_end_by();

// Whether the socket `fd` has room for more bytes now (a write would not wait).
bool socket_writable(int fd);

// The process-wide count of response bytes read ahead of their sockets (ServerUsage): a
// chunk counts from its read until its client took it or the response was dropped.
void charge_read_ahead(std::size_t n);
void release_read_ahead(std::size_t n);
std::size_t read_ahead_in_use();

// Counts one request in requests_in_flight() for its lifetime.
class RequestInFlight {
public:
    RequestInFlight();
    ~RequestInFlight();
    RequestInFlight(const RequestInFlight&) = delete;
    RequestInFlight& operator=(const RequestInFlight&) = delete;
};

// A wait of a connection with no request in progress (for the first bytes of its next
// one), which the process-wide stop ends: linked on its runtime thread while it lasts,
// so that end_waits_for_stop() on that thread cancels its scope; one made after the stop
// began is cancelled at once. Runtime thread only.
class StopWait {
public:
    explicit StopWait(CancelScope* parent);
    ~StopWait();
    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;
    CancelScope* scope() { return &scope_; }

private:
    friend void end_waits_for_stop();
    CancelScope scope_;
    StopWait* prev_ = nullptr;
    StopWait* next_ = nullptr;
};

// Cancels every StopWait of the calling runtime thread. The accept loops call it once
// they see the stop, as they stop accepting.
void end_waits_for_stop();

// Runs `task`, a wait for a connection's next request, unless the stop ends it first:
// empty when the stop (or the caller's scope) cut it short or came before it, otherwise
// its own value, so bytes it read are never thrown away.
template <class T>
Task<std::optional<T>> unless_stopped(Task<T> task) {
    CancelScope* parent = co_await zendrova_io::detail::CurrentScope{};
    StopWait wait(parent);
    Task<T> inner = std::move(task);
    T value = co_await inner.under_scope(wait.scope());
    if (wait.scope()->cancelled() && wait.scope()->cut_short()) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
}

// The reason phrase of a status ("OK", "Not Found"), "Unknown" for others.
std::string_view reason_phrase(int status);

// The current time as an HTTP date in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"),
// the `Date` every answer carries. Formatted at most once a second per thread; the view
// stays valid until the thread's next call.
std::string_view http_date_now();

// Whether a response with this status carries no body (1xx, 204, 304).
inline bool status_has_no_body(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Whether a response header field may go on the wire: a non-empty name of token
// characters and a value without CR, LF or NUL. Fields that are not are left out, so a
// value taken from a request can never split a response or add fields to it.
inline bool sendable_field(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':' || c == '"' || c == '(' || c == ')' || c == ',' ||
            c == '/' || c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' ||
            c == '[' || c == '\\' || c == ']' || c == '{' || c == '}') {
            return false;
        }
    }
    for (const char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

}  // namespace zendrova_io::http::detail
