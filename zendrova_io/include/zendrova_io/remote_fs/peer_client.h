#pragma once

// The client side of the internode RPC: one PeerClient per peer node and runtime thread,
// and the unary exchange every remote disk and lock operation is made of.
//
// An exchange is one HTTP/2 request, sent a second time only when the peer refused its
// token for an earlier start of the peer (send_signed); the client sets no deadline of
// its own (callers that need one wrap the call in `timeout`); liveness comes from the
// HTTP/2 client (http::ClientOptions): a peer that stops answering is noticed by its
// unanswered PING or its dial time-out, the calls then in flight on it fail at once, and
// until it answers again every call fails at once too, all with an IoError::Io of kind
// TimedOut (ConnectionRefused when the peer refuses connections), the kinds a read quorum
// leaves out of its error vote. A call its caller cancels (a time-out around it, or the
// request it serves ended because its client went away) resets its stream and fails with
// kind Cancelled (IoError::cancelled): the caller's own outcome, which says nothing of the
// peer or its disks. A call the peer gave up on because this node stalled past the peer's
// time limits (a request body that stopped coming, a token sent after its window) fails
// with kind Stalled, and is logged (WARN, at most once a minute per client) as this node's
// stall. Every failure of the exchange itself (refused, dropped, silent, cancelled) is of
// OsError::of_peer's form, so that it is told apart from the same kinds a disk's own file
// system may fail with. A PeerClient and every exchange on it belong to the runtime thread
// that made it; any number of exchanges may be in flight on it at once.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/tls.h"
#include "zendrova_io/result.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace zendrova_io::remote_fs {

// The routes of a peer's RPC server, as paths below the base URL.
inline constexpr std::string_view kUnaryPath = "v1/rpc";
inline constexpr std::string_view kStreamReadPath = "v1/rpc/stream-read";
inline constexpr std::string_view kStreamWritePath = "v1/rpc/stream-write";
// The header of a stream write that carries its encoded CreateFileStream request.
inline constexpr std::string_view kStreamWriteHeader = "x-zendrova-rpc";

// The largest unary reply body the client reads; a longer one fails the call.
inline constexpr uint64_t kMaxUnaryReply = 64ull * 1024 * 1024;

class PeerClient {
public:
    // The client of the peer whose RPC server listens on `addr`. With `tls` (which offers
    // ALPN "h2" only, and carries this node's own certificate when it has one) the peer's
    // certificate is verified against its roots and the peer's IP address, and `base`
    // begins "https://"; without, HTTP/2 with prior knowledge on plain TCP and "http://".
    // With `auth`, every request carries the token (rpc::kAuthHeader) that this key makes
    // for it, naming `addr` as its audience: how peers reached without TLS know the
    // request comes from a node of the cluster, for them, and only once. `options` are the
    // liveness settings (the defaults notice a silent peer within the time ClientOptions
    // states). Does not connect: the first call does.
    PeerClient(sockaddr_storage addr, http::TlsConnector tls,
               std::optional<rpc::PeerAuthKey> auth = std::nullopt,
               http::ClientOptions options = {});

    // "http://" or "https://", then the peer's address ("10.0.0.2:9000", "[::1]:9000").
    const std::string& base() const { return base_; }
    // `base`, "/", `path`.
    std::string url(std::string_view path) const;
    http::H2Client& client() { return client_; }

    // What a request's token was signed for: the peer's epoch as last learned, and when,
    // in unix milliseconds by this client's clock (0 without a key).
    struct Signing {
        uint64_t epoch = 0;
        int64_t unix_ms = 0;
    };

    // Adds to `req`, whose body is `body` (a unary or stream-read request), what lets the
    // peer accept it: the body's digest (rpc::kDigestHeader) and the token, signed for the
    // peer's epoch as last learned (epoch()). Every "/v1/rpc*" request but a stream write
    // passes through here.
    Signing authorize(http::ClientRequest& req, std::span<const uint8_t> body) const;
    // The same for a stream write whose "x-zendrova-rpc" value is `params` and whose file
    // has `size` bytes. With a key, the body must be the file's bytes followed by the tag
    // of `mac` over them (rpc::kBodyMacSize bytes); without, the file alone.
    struct StreamSigning {
        std::optional<rpc::BodyMac> mac;
        Signing signing;
    };
    StreamSigning authorize_stream(http::ClientRequest& req, std::string_view params,
                                   uint64_t size) const;

    // The peer's epoch (rpc/auth.h) as this client last learned it, 0 before it learned
    // any. Tokens are signed for it. It is learned from every refusal of the peer's token
    // check, which names the current one (rpc::kEpochHeader).
    uint64_t epoch() const { return epoch_; }

    // A signed request and its reply head: what it was signed for, and when.
    struct SignedReply {
        http::ClientResponse head;
        Signing signing;
    };
    // Sends POST `target` with `body` (a unary or stream-read request), signed (authorize).
    // When the peer refuses the token for an epoch other than the one it names (it
    // restarted, or this client never learned its epoch), the request is signed again for
    // that epoch and sent once more: after a peer restarts, its first call costs one more
    // round trip. Errors: map_http of the client's failure. Any reply head is returned,
    // whatever its status. Suspends.
    Task<Result<SignedReply, IoError>> send_signed(std::string target, Bytes body);

    // Before a stream write, whose body cannot be sent twice: when the peer's epoch is not
    // known for the connection the write will take (no call has told it since that
    // connection was dialed, or none is open, as after the peer restarted), learns it with
    // a request the peer refuses from its head alone, without a token (one round trip,
    // nothing kept by the peer). Nothing to do without a key. A failure to learn it is not
    // reported: the write then fails or passes on its own. Suspends.
    Task<void> learn_epoch();

    // The error of a reply outside 2xx to a request signed as `signing` says, whose body
    // is `body` (`what` as for error_status). What says this node could not reach the peer
    // for now, or stalled, is typed so, never as a fault of the disk:
    //  - 408, the peer gave up waiting for the request's body, is IoError::Io of kind
    //    Stalled;
    //  - a refusal of the peer's token check (it names the peer's epoch, which this client
    //    then takes): 503, the peer's record of accepted tokens full of live senders, is
    //    kind ConnectionRefused; 401 for another epoch than the one signed (the peer
    //    restarted while the request was on its way) is kind ConnectionAborted; 401 for a
    //    timestamp outside the token window is kind Stalled when this node sent the token
    //    late (rpc::judge_stale_token, with the peer's clock the refusal names), and kind
    //    PermissionDenied naming both clocks when they differ.
    // Anything else is error_status (a token of another key among them). A Stalled error
    // is logged as this node's stall.
    IoError reply_error(const http::ClientResponse& head, std::span<const uint8_t> body,
                        Signing signing, std::string_view what);

    // Test seam, never set by the daemon: the wall clock (unix milliseconds) this client
    // signs tokens with and judges a token refused as stale by; rpc::unix_now_ms until
    // set. Called on the client's thread only.
    void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

    // Sends `request` with POST "/v1/rpc" and yields the peer's reply. A reply Err in a
    // 2xx answer is returned as a reply: the caller turns it into its error. Errors:
    //  - IoError::Encode when the request cannot be encoded (nothing sent, nothing counted);
    //  - map_http of the client's failure (connect, TLS, send, a reply body broken off or
    //    above kMaxUnaryReply);
    //  - a non-2xx status: the error an encoded Err body carries, else IoError::Io of kind
    //    other "rpc http status: <code> <reason>";
    //  - IoError::Decode for a 2xx body that does not decode.
    // Counts the call in the internode metrics (h2, unary; a cancelled call is no error
    // there). Suspends.
    Task<Result<rpc::Response, IoError>> unary(rpc::Request request);

    // The connections dialed to the peer, as far as learn_epoch needs them.
    struct Dials {
        uint64_t count = 0;  // connections dialed so far; the last is number `count`
        bool open = false;   // the last one dialed has not ended
    };

private:
    // Takes `epoch`, named by a reply that came on the current connection.
    void note_epoch(uint64_t epoch);
    // The error of a 401 for the epoch signed, when the peer's clock (`head`) shows it
    // refused the token as outside the window: Stalled or PermissionDenied as reply_error
    // says. Nothing when it was refused for anything else.
    std::optional<IoError> stale_token_error(const http::ClientResponse& head, Signing signing);
    // `error`, of kind Stalled, logged as this node's stall (held back within a minute of
    // the last line, and counted in the next).
    IoError stalled(IoError error);

    std::string base_;
    Rc<Dials> dials_;  // plain TCP with a key: counted by the client's dialer
    http::H2Client client_;
    std::optional<rpc::PeerAuthKey> auth_;
    std::string audience_;                // the peer's address, as tokens for it name it
    rpc::NonceSource* nonces_ = nullptr;  // with `auth_`: the process's nonces for the peer
    uint64_t epoch_ = 0;                  // the peer's epoch, as last learned
    bool epoch_heard_ = false;            // the peer told epoch_ (else it is a guess)
    uint64_t epoch_dial_ = 0;  // the connection (Dials::count) on which epoch_ was last told
    std::function<int64_t()> clock_ = rpc::unix_now_ms;
    std::optional<std::chrono::steady_clock::time_point> stall_logged_;  // the last line
    size_t stalls_held_back_ = 0;  // stalls not logged since that line
};

// A failure of the HTTP client as an IoError: Io with the client error's text, of its
// kind (http::ClientError::os_kind: TimedOut, ConnectionRefused, Cancelled, ...), marked
// as reported by the client of another node (OsError::of_peer).
IoError map_http(const http::ClientError& error);

// A reply of a variant the operation does not expect: IoError::Decode
// "unexpected response variant: " and the reply's debug text. Consumes the reply.
IoError unexpected(rpc::Response response);

// The reply status as an error text shows it: "503 Service Unavailable"; a code without
// a registered reason phrase gets "<unknown status code>" ("599 <unknown status code>").
std::string status_text(int status);

// An error reply of a peer (status outside 2xx) as an IoError: the error of an encoded
// Err body, else IoError::Io of kind other `what` + status_text(status).
IoError error_status(int status, std::span<const uint8_t> body, std::string_view what);

}  // namespace zendrova_io::remote_fs
