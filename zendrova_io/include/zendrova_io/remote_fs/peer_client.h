#pragma once

// The client side of the internode RPC: one PeerClient per peer node and runtime thread,
// and the unary exchange every remote disk and lock operation is made of.
//
// An exchange is one HTTP/2 request: the client never retries and sets no deadline of
// its own (callers that need one wrap the call in `timeout`); liveness comes from the
// HTTP/2 client (http::ClientOptions): a peer that stops answering is noticed by its
// unanswered PING or its dial time-out, the calls then in flight on it fail at once, and
// until it answers again every call fails at once too, all with an IoError::Io of kind
// TimedOut (ConnectionRefused when the peer refuses connections), the kinds a read quorum
// leaves out of its error vote. A PeerClient and every exchange on it belong to the
// runtime thread that made it; any number of exchanges may be in flight on it at once.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/tls.h"
#include "zendrova_io/result.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/runtime/task.h"

#include <cstdint>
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

    // Adds to `req`, whose body is `body` (a unary or stream-read request), what lets the
    // peer accept it: the body's digest (rpc::kDigestHeader) and the token. Every
    // "/v1/rpc*" request but a stream write passes through here.
    void authorize(http::ClientRequest& req, std::span<const uint8_t> body) const;
    // The same for a stream write whose "x-zendrova-rpc" value is `params` and whose file
    // has `size` bytes. With a key, the body must be the file's bytes followed by the tag
    // of the returned MAC over them (rpc::kBodyMacSize bytes); without, the file alone.
    std::optional<rpc::BodyMac> authorize_stream(http::ClientRequest& req, std::string_view params,
                                                 uint64_t size) const;

    // Sends `request` with POST "/v1/rpc" and yields the peer's reply. A reply Err in a
    // 2xx answer is returned as a reply: the caller turns it into its error. Errors:
    //  - IoError::Encode when the request cannot be encoded (nothing sent, nothing counted);
    //  - map_http of the client's failure (connect, TLS, send, a reply body broken off or
    //    above kMaxUnaryReply);
    //  - a non-2xx status: the error an encoded Err body carries, else IoError::Io of kind
    //    other "rpc http status: <code> <reason>";
    //  - IoError::Decode for a 2xx body that does not decode.
    // Counts the call in the internode metrics (h2, unary). Suspends.
    Task<Result<rpc::Response, IoError>> unary(rpc::Request request);

private:
    std::string base_;
    http::H2Client client_;
    std::optional<rpc::PeerAuthKey> auth_;
    std::string audience_;                // the peer's address, as tokens for it name it
    rpc::NonceSource* nonces_ = nullptr;  // with `auth_`: the process's nonces for the peer
};

// A failure of the HTTP client as an IoError: Io with the client error's text, of kind
// TimedOut or ConnectionRefused when the client failed so, else of kind other.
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
