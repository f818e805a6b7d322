#pragma once

// The HTTP server: HTTP/1.1 and HTTP/2 on every accepted connection, plain or TLS, with
// the protocol chosen by ALPN on TLS and by the client's first bytes otherwise (the
// 24-byte HTTP/2 connection preface). Every request runs the one handler (usually a
// Router) on the runtime thread that accepted its connection; on HTTP/2 each request is a
// task of its own.

#include "zendrova_io/http/message.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/http/tls.h"
#include "zendrova_io/http/transport.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zendrova_io::http {

// The default response budget: kResponseBudgetPercent of machine_memory_bytes(), within
// kResponseBudgetFloor and kResponseBudgetCeiling. Read once per process.
std::size_t default_response_budget();
// The default connection share: a kConnectionBudgetDivisor-th of the response budget,
// within kConnectionBudgetFloor and kConnectionBudgetCeiling, so that the reads of a large
// object at full speed (two rounds of shard reads of a wide erasure set) fit one share.
std::size_t default_connection_budget();
inline constexpr std::size_t kResponseBudgetPercent = 12;
inline constexpr std::size_t kResponseBudgetFloor = std::size_t{256} << 20;
inline constexpr std::size_t kResponseBudgetCeiling = std::size_t{16} << 30;
inline constexpr std::size_t kConnectionBudgetDivisor = 8;
inline constexpr std::size_t kConnectionBudgetFloor = std::size_t{128} << 20;
inline constexpr std::size_t kConnectionBudgetCeiling = std::size_t{512} << 20;

struct ServerOptions {
    // The TLS handshake of one connection (TlsTcpListener).
    Duration handshake_timeout = std::chrono::seconds(10);
    // From the first byte of a request head to its end (and the first request of a new
    // connection); a slower client is dropped.
    Duration header_timeout = std::chrono::seconds(30);
    // A keep-alive connection with no request in progress (HTTP/1.1), or an HTTP/2
    // connection with no open stream, is closed after this long.
    Duration idle_timeout = std::chrono::seconds(60);
    // The most bytes of an HTTP/1.1 request line and header fields together (431 beyond),
    // and of an HTTP/2 request's header fields (the stream is reset beyond).
    std::size_t max_head_bytes = 64 * 1024;
    // A request body that brings no new byte for this long fails: the handler's body read
    // returns an error, and the connection (HTTP/1.1) or the stream (HTTP/2) ends.
    Duration body_timeout = std::chrono::seconds(30);
    // A response whose client takes fewer than min_send_bytes of it within min_send_window
    // while the response waits for it is ended, releasing what it holds: an HTTP/2 stream
    // is reset, an HTTP/1.1 connection is dropped, and so is an HTTP/2 connection whose
    // socket takes fewer. Only bytes the client took count (an HTTP/2 window update that
    // lets one byte through counts one byte), and only time spent waiting for the client.
    std::size_t min_send_bytes = 64 * 1024;
    Duration min_send_window = std::chrono::seconds(30);
    // While anyone waits for room in response_budget, a response whose client took no byte
    // of it within this long while the response waits for it is ended the same way, so
    // that answers nobody reads give their memory to those that are read. Never longer
    // than min_send_window (the shorter of the two applies).
    Duration min_send_window_contended = std::chrono::seconds(2);
    // How far one streamed response body is read ahead of its socket (HTTP/1.1) or its
    // stream (HTTP/2); twice this while the client takes bytes faster than the body's
    // source reads them, so that a source reading in rounds overlaps its next round with
    // the sending of the current one.
    std::size_t read_ahead_bytes = 8 * 1024 * 1024;
    // The memory held for responses in flight to clients by all connections of the process
    // together: whatever a response's body holds (an object's shard reads and decoded
    // stripes, which the engine charges as it reads them, or the chunks the server reads
    // ahead of the client) and HTTP/2 bodies waiting for their client's window. A response
    // that does not fit waits, without allocating, for bytes to come back; beyond it a
    // response also reads on only once its client took what it holds. Default:
    // default_response_budget().
    std::size_t response_budget = default_response_budget();
    // One connection's share of response_budget: what one client, all its HTTP/2 streams
    // together, can hold. Default: default_connection_budget().
    std::size_t connection_budget = default_connection_budget();
    // The longest one answer's charge waits for room in the budget (BudgetLimits::wait).
    Duration budget_wait = kDefaultBudgetWait;
    // The most open connections (handshaking ones included) of all servers of the process;
    // beyond it new connections wait in the listen queue. Also never more than
    // kConnectionShareOfDescriptors of the process's descriptor budget (see
    // runtime/descriptors.h), in which each connection takes one, so files still open.
    std::size_t max_connections = 16384;
    // How often the buffer pool's idle buffers beyond its idle limit are freed and the
    // heap hands its free pages back to the system (see return_free_memory). One serve
    // loop of the process does it.
    Duration memory_return_interval = std::chrono::seconds(30);
    // The longest a connection lingers after its last answer byte while its client still
    // takes the answer (see the lingering close in the server's internals), so that a
    // client that never closes cannot hold the connection longer. A stop may end the
    // linger sooner (begin_shutdown).
    Duration linger_limit = std::chrono::seconds(30);
    // The streams an HTTP/2 client may have open at once on one connection.
    uint32_t max_streams = 256;
    // The log target of the listener's WARN events ("tcp accept failed, sleeping for
    // 10ms", "tls handshake failed", "open connections at the limit, new ones wait").
    std::string log_target = "zendrovad::s3::listener";
};

// The most bytes of one write to a client's socket.
inline constexpr std::size_t kSendSlice = 64 * 1024;

// The share of the process's descriptor budget (descriptor_budget()) that server
// connections may take, in percent; the rest stays for the files of requests.
inline constexpr std::size_t kConnectionShareOfDescriptors = 75;

// What the servers of the process hold at this moment, all threads together.
struct ServerUsage {
    std::size_t connections = 0;       // open connections, handshaking ones included
    std::size_t read_ahead_bytes = 0;  // response bytes read ahead of their sockets
    std::size_t response_bytes = 0;    // bytes charged to the response budget
};
ServerUsage server_usage();

// The handler a server runs, shared by all connection tasks of one serve loop (it lives
// as long as the last of them).
using SharedHandler = Rc<Handler>;

// Serves one connection until it ends: reads the first bytes (or takes the ALPN choice)
// to pick HTTP/1.1 or HTTP/2, then answers its requests. Never fails; errors close the
// connection.
Task<void> serve_connection(TransportPtr transport, SharedHandler handler, ServerOptions options);

// A TCP listener whose connections complete the TLS server handshake before they are
// handed out. Each handshake runs on a task of its own under the handshake time-out, so a
// client that connects and stays silent never holds up the others.
class TlsTcpListener {
public:
    TlsTcpListener(TcpListener listener, TlsAcceptor acceptor, ServerOptions options = {});
    TlsTcpListener(TlsTcpListener&&) noexcept;
    TlsTcpListener& operator=(TlsTcpListener&&) noexcept;
    // Stops accepting; handshakes in progress are abandoned.
    ~TlsTcpListener();

    // The next connection whose handshake succeeded, with its peer address. Accept errors
    // never end it: connection resets, aborts, broken pipes and time-outs are retried at
    // once and silently; other errors are logged at WARN ("tcp accept failed, sleeping for
    // 10ms", field error) and retried after 10 ms. A failed or timed-out handshake is
    // logged at WARN ("tls handshake failed", fields peer and error) and costs only that
    // connection. Nothing only when the caller's scope is cancelled.
    Task<std::optional<std::pair<TransportPtr, sockaddr_storage>>> accept();

    const sockaddr_storage& local_addr() const;

    struct State;  // the accept loop's and the handshakes' shared state (server.cc)

private:
    Rc<State> state_;
};

// The accept loop on a plain listener: accepts connections (with TlsTcpListener's error
// policy) and serves each on a task of its own. Returns only when the caller's scope is
// cancelled (success); accepting itself never ends the loop.
Task<Result<void, std::string>> serve(TcpListener listener, Handler handler,
                                      ServerOptions options = {});

// The same over TLS.
Task<Result<void, std::string>> serve(TlsTcpListener listener, Handler handler,
                                      ServerOptions options = {});

// The process-wide orderly stop (SIGINT, SIGTERM). Every accept loop of the process,
// plain or TLS, stops accepting for good: its listening socket leaves the listening state,
// so new connections are refused, while connections already accepted go on being served.
// A connection that lingers after its last answer (its client still taking it) ends by
// `lingers_end_by` whatever its linger_limit, so that clients slow to take their last
// bytes cannot hold a stop whose grace ends later; a linger already under way takes the
// bound in within its quiet time (two seconds). Lingers are never requests in flight.
// Thread-safe; idempotent, the earliest bound holding.
void begin_shutdown(MonoTime lingers_end_by = MonoTime::max());
bool shutdown_begun();
// Requests of the whole process being answered now, from the handler's call to the end
// of the response body, HTTP/1.1 and HTTP/2 alike. Thread-safe.
size_t requests_in_flight();

}  // namespace zendrova_io::http
