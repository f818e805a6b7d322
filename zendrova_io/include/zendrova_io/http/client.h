#pragma once

// HTTP clients over the runtime: an HTTP/2 client of one peer (multiplexed, lazily
// connected, reconnecting) and a plain HTTP/1.1 client for single requests.
//
// Both speak to a `Transport` made by a `Dialer`, so plain TCP and TLS are one code path.
// A client and everything it returns belong to the runtime thread that created them.
//
// No call waits without bound on a silent peer: dialing (with the TLS handshake and, for
// HTTP/2, the peer's first SETTINGS) is bounded by `connect_timeout`; an open HTTP/2
// connection sends a PING every `ping_interval` and fails, with every call on it, when
// within `ping_timeout` of a PING (`ping_timeout_in_flight` while calls are open) no byte
// at all came back; an HTTP/1.1 reply must make
// progress within `read_timeout`; and the kernel drops a connection whose sent bytes stay
// unacknowledged for `tcp_user_timeout`. An HTTP/2 peer found silent (a PING or a dial
// that timed out) is then held unresponsive: its calls fail at once until a background
// dial, every `reprobe_interval`, finds it answering again (see H2Client). Body sizes are
// capped by the caller (`ClientResponse::read_all`).

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/http/message.h"
#include "zendrova_io/http/tls.h"
#include "zendrova_io/http/transport.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/stream/byte_stream.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace zendrova_io::http {

// The failure of a client call. `message()` is the display text that callers pass on
// unchanged (the internode layer wraps it in an I/O error of kind other).
struct ClientError {
    enum class Kind {
        InvalidUrl,  // a URL that does not parse or names an unknown scheme
        Resolve,     // the host name did not resolve
        Connect,     // dialing, the TLS handshake or the HTTP/2 handshake failed
        ConnectTimedOut,
        Transport,     // the connection broke (read or write error, peer closed)
        Protocol,      // the peer broke HTTP framing rules
        GoAway,        // the peer closed the connection before this request was served
        StreamReset,   // the peer reset the stream (RST_STREAM) with `code`
        PeerTimedOut,  // a PING went unanswered, or an HTTP/1.1 reply stalled
        // Not sent: the peer is held unresponsive (HTTP/2) since a PING or a dial timed out;
        // `detail` is that failure's text, `os_errno` its error number.
        PeerUnresponsive,
        HeadersTooLarge,
        BodyTooLarge,  // a reply body above the caller's cap
        RequestBody,   // the request body stream failed
        Cancelled,     // the call was cancelled (time-out of the caller)
        ClientClosed,  // the client was destroyed while the call ran
    };
    Kind kind = Kind::Transport;
    std::string detail;
    uint32_t code = 0;  // the HTTP/2 error code for StreamReset
    // The operating-system error number behind a Connect or Transport failure
    // (ECONNREFUSED, ETIMEDOUT, ...), ECONNABORTED for a connection the peer ended where
    // more was due (its calls open, or its handshake not done); 0 when there is none.
    int os_errno = 0;

    std::string message() const;

    // The I/O error kind callers classify this failure by: ConnectionRefused for
    // ECONNREFUSED, TimedOut for the connect and peer time-outs, an unresponsive peer and
    // ETIMEDOUT, the kind of a connection that broke (reset, broken pipe) or that the peer
    // closed or went away from (ConnectionAborted), while it was being made as much as
    // afterwards, Cancelled for a call its caller cancelled, Other for the rest (a peer
    // that answered: it reset the stream, broke the protocol, or failed its TLS checks). A
    // quorum tells a peer it cannot reach from a peer that answered by the first two; a
    // write by all of them. A cancelled call says nothing of the peer.
    OsErrorKind os_kind() const;

    // A failure of `kind` caused by the transport error `e`: its text as detail, its errno
    // kept (ETIMEDOUT for a transport time-out, ECONNABORTED for a socket that ended).
    static ClientError from_transport(Kind kind, const TransportError& e);
};

// The liveness settings of a client. With the defaults, an HTTP/2 peer that stops
// answering is noticed within 3 s (`ping_interval` + `ping_timeout` on an open connection,
// `connect_timeout` on a new one), within 5 s while calls are open on the connection
// (`ping_interval` + `ping_timeout_in_flight`); from then on its calls fail at once, and it
// is used again within `reprobe_interval` + its answer once it answers.
struct ClientOptions {
    // Dialing, the TLS handshake and, for HTTP/2, the peer's first SETTINGS frame.
    Duration connect_timeout = std::chrono::seconds(3);
    // HTTP/2: a PING goes out this often while the connection is open ...
    Duration ping_interval = std::chrono::seconds(1);
    // ... and some bytes (its acknowledgement, or any other frame) must come back within
    // this long of the oldest PING sent since bytes last came in, or the connection fails
    // with every call on it and the peer is held unresponsive. A peer busy sending or
    // receiving a large body still answers PINGs between its frames, so a long call alone
    // never trips it.
    Duration ping_timeout = std::chrono::seconds(2);
    // HTTP/2: the same while calls are open on the connection. A live peer busy with
    // them that got no CPU for a few seconds (a loaded machine) answers within it, and its
    // calls go on; meanwhile new calls wait on the connection like any other. Taken as at
    // least `ping_timeout`.
    Duration ping_timeout_in_flight = std::chrono::seconds(4);
    // HTTP/2: while the peer is held unresponsive, a background dial tries it this often;
    // the first that gets the peer's SETTINGS ends the state.
    Duration reprobe_interval = std::chrono::seconds(1);
    // HTTP/1.1: the longest wait for the next bytes of a reply (head or body).
    Duration read_timeout = std::chrono::seconds(30);
    // TCP_USER_TIMEOUT on the socket: sent data unacknowledged this long drops the
    // connection in the kernel. Zero leaves the system default.
    Duration tcp_user_timeout = std::chrono::seconds(30);
    // The most bytes of a reply head (status line or pseudo-headers and header fields).
    uint32_t max_header_bytes = 64 * 1024;
    // HTTP/2: the most bytes of one reply body the client holds that its caller has not
    // read (each stream's receive window, announced in the first SETTINGS): the peer sends
    // no more until the caller reads. A caller that charges the memory it holds counts
    // this much per reply body it keeps open. Taken as at least one DATA frame.
    uint32_t stream_window = 4 * 1024 * 1024;
};

// Makes a connected transport to the client's peer: a TCP connection, or a TLS session
// over one whose handshake (with certificate verification) is done. Called once per
// connection, under the client's connect time-out.
using Dialer = std::function<Task<Result<TransportPtr, TransportError>>()>;

// One request. `target` is the origin-form path and query ("/v1/rpc"). Header names are
// sent lower-case; the framing and connection fields (content-length, connection,
// keep-alive, transfer-encoding, te, upgrade, host) are the client's own: they are dropped
// from `headers` and set from the body and the client's authority.
// The body: Body::empty(), Body::full(bytes) or Body::stream(stream, length). A streamed
// body is pulled as the connection can send it: one chunk at a time as the peer's flow
// control window opens (HTTP/2) or as the socket takes it (HTTP/1.1). With a length the
// request carries content-length and the stream must yield exactly that many bytes.
struct ClientRequest {
    std::string method = "GET";
    std::string target = "/";
    HeaderMap headers;
    Body body;
};

// A reply: its head, and its body as a stream read by the caller. On HTTP/2 the stream
// window is returned to the peer only as the caller reads, so a slow reader holds the
// peer back and the client holds at most ClientOptions::stream_window of the body unread.
// Dropping the body before its end abandons the transfer (HTTP/2: the stream is reset with
// CANCEL; HTTP/1.1: the connection is closed). Body read errors are IoError::Io with the
// client error's text; on HTTP/2 of its kind (ClientError::os_kind), so a read its caller
// cancelled is of kind Cancelled.
struct ClientResponse {
    int status = 0;
    HeaderMap headers;  // names lower-case
    // The declared body length (content-length), when the peer gave one.
    std::optional<uint64_t> content_length;
    ByteStreamPtr body;  // never null; empty for a reply without a body

    // Reads the whole body into one chunk. Fails with BodyTooLarge, without reading
    // further, as soon as the body is known to exceed `max_bytes`.
    Task<Result<Bytes, ClientError>> read_all(uint64_t max_bytes);
};

// The client of one HTTP/2 peer: a handle sharing one connection (copies are cheap and
// share it). The connection is made on the first call ("lazy"): HTTP/2 with prior
// knowledge on plain TCP, or on whatever the dialer negotiated with ALPN, which must be
// "h2" for a TLS dialer. Calls are multiplexed; calls beyond the peer's
// SETTINGS_MAX_CONCURRENT_STREAMS wait for a stream to end. After a GOAWAY or a
// connection failure the next call dials again; calls the peer refused unprocessed
// (above a GOAWAY's last stream id, or REFUSED_STREAM) are sent again on the next
// connection when their body can be replayed (not yet pulled from a stream).
//
// Liveness: when a PING goes unanswered (ClientOptions::ping_timeout, or
// ping_timeout_in_flight while calls are open) the connection fails with PeerTimedOut:
// every call on it, waiting for its head or reading its body, fails at once and its request
// body is released. A dial that times out fails its calls with ConnectTimedOut. Either way
// the peer is then held unresponsive: new calls fail at once with PeerUnresponsive (both
// kinds classify as TimedOut, or ConnectionRefused when the last dial was refused), and a
// background dial every `reprobe_interval` looks for the peer from the moment it is found
// silent, whether or not calls come meanwhile; once one completes, calls go through on that
// connection. A refused dial alone does not hold the peer: it fails just as fast by itself.
class H2Client {
public:
    // `authority` is the ":authority" of every request ("10.0.0.2:9000"), `scheme`
    // "http" or "https".
    H2Client(Dialer dialer, std::string authority, std::string scheme, ClientOptions options = {});
    ~H2Client();
    H2Client(const H2Client&);
    H2Client& operator=(const H2Client&);
    H2Client(H2Client&&) noexcept;
    H2Client& operator=(H2Client&&) noexcept;

    // Sends `req` and waits for the reply head (1xx heads are skipped). A streamed
    // request body may still be flowing when this returns. Cancelling the call (a
    // time-out around it) resets its stream with CANCEL.
    Task<Result<ClientResponse, ClientError>> send(ClientRequest req);

    // Closes the current connection (GOAWAY, then the socket); calls on it fail with
    // ClientClosed. The next call dials again.
    void close();

    // The most bytes of one reply body this client holds unread (ClientOptions::
    // stream_window as it is applied).
    uint32_t stream_window() const;

    struct Impl;

private:
    Rc<Impl> impl_;
};

// A plain HTTP/1.1 client: every call dials a new connection, sends one request with
// "connection: close" and reads one reply whose body is framed by content-length, by
// chunked transfer coding, or by the end of the connection.
class H1Client {
public:
    H1Client(Dialer dialer, std::string authority, ClientOptions options = {});

    Task<Result<ClientResponse, ClientError>> send(ClientRequest req);

private:
    Dialer dialer_;
    std::string authority_;
    ClientOptions options_;
};

// An absolute "http://" or "https://" URL split for a client call.
struct Url {
    std::string scheme;     // "http" or "https"
    std::string host;       // a name, an IPv4 address, or an IPv6 address without brackets
    uint16_t port = 0;      // the default of the scheme when the URL gives none
    std::string authority;  // host and port as the request's host / :authority
    std::string target;     // path and query, "/" when the URL has no path

    // Parses `text`. Userinfo and fragments are refused.
    static Result<Url, ClientError> parse(std::string_view text);
};

// The address of `host` (an IP literal, or a name looked up on the blocking worker) and
// `port`; the first address the resolver gives.
Task<Result<sockaddr_storage, ClientError>> resolve(std::string host, uint16_t port);

// A dialer of plain TCP connections to `addr` (TCP_NODELAY, the options'
// TCP_USER_TIMEOUT and connect time-out).
Dialer tcp_dialer(sockaddr_storage addr, ClientOptions options = {});

// A dialer of TLS connections to `addr`: TCP as above, then the client handshake with
// `connector`, which verifies the server certificate against its roots and against
// `server_name` (an IP literal is matched with the certificate's IP addresses).
Dialer tls_dialer(sockaddr_storage addr, TlsConnector connector, std::string server_name,
                  ClientOptions options = {});

// The HTTP/2 client of a peer at `addr`: over TLS with `connector` (which must offer ALPN
// "h2") and the address as the verified name, or with prior knowledge on plain TCP when
// `connector` is null. The authority is the address's "ip:port" text.
H2Client h2_client_for(sockaddr_storage addr, TlsConnector connector, ClientOptions options = {});

// One HTTP/1.1 GET of an absolute URL (parsed here, host names resolved on the blocking
// worker). An "https" URL needs `connector` (ClientError::Connect without one).
Task<Result<ClientResponse, ClientError>> http_get(std::string url, TlsConnector connector,
                                                   ClientOptions options = {});

}  // namespace zendrova_io::http
