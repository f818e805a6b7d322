#pragma once

// The RPC server of one runtime: what a node offers its peers (the disks of its data_dirs
// and its lock table) and, on a kv node, its KV service, over HTTP/1.1 and HTTP/2 on
// rpc_addr.
//
// Routes, in registration order:
//   POST "/v1/rpc"               one encoded Request (at most 8 MiB) -> one encoded Response
//   POST "/v1/kv"                the KV protocol (handle_kv, kv_handler.h)
//   PUT  "/v1/rpc/stream-write"  header "x-zendrova-rpc" = base64url (no fill) of an encoded
//                                CreateFileStream; body = the file's bytes
//   POST "/v1/rpc/stream-read"   one encoded ReadFileStream (at most 64 KiB) -> the bytes
// Other paths are 404, other methods 405, with empty bodies.
//
// Every refusal of the three internode routes is an error_response: the status tells the
// class of fault (400 envelope, 401 peer not authenticated, 408 body stalled: its sender
// stalled, 413 body, 500 disk), the body carries the encoded Err. A storage error inside a
// unary exchange travels in a 200 reply.
//
// Only peers reach the internode routes ("/v1/kv" has its own rule): with RPC TLS, a
// connection must carry a client certificate verified against rpc_tls.client_ca; without
// it, every request must carry a valid x-zendrova-rpc-auth token (zendrova_io/rpc/auth.h),
// checked from the head before any body byte is read or room is reserved for it, and the
// body must then be the one the token signed (its digest, or a stream write's trailing
// MAC). Anything else is answered 401 before a disk or the lock table is touched, and a
// stream write whose body fails its MAC leaves no file. A token must be for this start of
// the node (the epoch of its ReplayGuard); every refusal of the token check (401, or 503
// while the guard's record is full of live senders) names that epoch in the reply header
// rpc::kEpochHeader, for the peer to sign again with, and this node's clock in
// rpc::kClockHeader, for the peer to tell a token it sent late from clocks that differ.

#include "zendrova_io/http/message.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/http/tls.h"
#include "zendrova_io/result.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/runtime/sys_error.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrovad/rpc/app_state.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace zendrovad::rpc_server {

// Body limits of the buffered routes, inclusive.
inline constexpr std::size_t kUnaryBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kStreamReadBodyLimit = 64 * 1024;
// The request header of a streamed write, the reply header of a streamed read.
inline constexpr std::string_view kStreamRequestHeader = "x-zendrova-rpc";
inline constexpr std::string_view kStreamLengthHeader = "x-zendrova-length";

// How the internode routes recognise a peer.
class PeerAuth {
public:
    // The connection must carry a verified TLS client certificate.
    static PeerAuth client_certificate() { return PeerAuth(std::nullopt, {}, nullptr); }
    // Every request must carry a token signed with `key` for `audience` (this node's RPC
    // address as the `nodes` table lists it, in its standard text form) and for the
    // guard's epoch, whose nonce `guard` has not accepted before. One guard, made when the
    // node starts, serves every runtime of the node.
    static PeerAuth token(zendrova_io::rpc::PeerAuthKey key, std::string audience,
                          std::shared_ptr<zendrova_io::rpc::ReplayGuard> guard) {
        return PeerAuth(key, std::move(audience), std::move(guard));
    }

    // What a route does with the request's head before it reads any body byte.
    struct HeadCheck {
        // The answer to give instead of serving (401; 503 when the replay record is
        // full), or nothing.
        std::optional<zendrova_io::http::Response> refusal;
        // The accepted token, in token mode: the body must then be the one it signed.
        std::optional<zendrova_io::rpc::Token> token;
    };

    // The connection half, checked before anything else; nothing when it passes (always
    // in token mode), else the error to answer 401 with.
    std::optional<zendrova_io::IoError> check_connection(
        const zendrova_io::http::Request& request) const;
    // The token half, from the head fields alone: the token must sign the method, the
    // target, this node, the declared length, the body digest header and `params` (a
    // stream write's "x-zendrova-rpc" value, else empty), lie within the window and be
    // new to the guard. Passes at once in certificate mode.
    HeadCheck check_head(const zendrova_io::http::Request& request, std::string_view params) const;

    // The key, in token mode.
    const std::optional<zendrova_io::rpc::PeerAuthKey>& key() const { return key_; }

private:
    PeerAuth(std::optional<zendrova_io::rpc::PeerAuthKey> key, std::string audience,
             std::shared_ptr<zendrova_io::rpc::ReplayGuard> guard)
        : key_(key), audience_(std::move(audience)), guard_(std::move(guard)) {}
    std::optional<zendrova_io::rpc::PeerAuthKey> key_;  // none: client certificates
    std::string audience_;
    std::shared_ptr<zendrova_io::rpc::ReplayGuard> guard_;
};

struct RpcServerOptions {
    // A request body that yields nothing for this long fails its request with 408, so a
    // peer that stalls mid-body holds neither a descriptor's worth of work nor a staging
    // file for ever, and learns that it stalled.
    zendrova_io::Duration body_stall_timeout = std::chrono::seconds(30);
    // How long a streamed write waits for the descriptors of its file (see
    // take_stream_write_descriptors) before it is refused with an out-of-descriptors error.
    zendrova_io::Duration descriptor_wait = std::chrono::seconds(1);
};

// Binds one runtime's listener on `addr`: SO_REUSEADDR, SO_REUSEPORT, non-blocking,
// 4 MiB receive and send buffers, TCP_NODELAY, backlog 1024; logs INFO "rpc listener
// bound (SO_REUSEPORT)" (target "zendrovad::rpc_server", fields addr, recv_buf,
// send_buf). The operating-system error of the first step that failed.
zendrova_io::Result<zendrova_io::http::TcpListener, zendrova_io::SysError> bind_reuseport(
    const sockaddr_storage& addr);

// The four routes on `state`.
zendrova_io::http::Router build_router(RpcAppState state, PeerAuth auth,
                                       RpcServerOptions options = {});

// Serves the routes on `listener` (through TLS with `tls`) until the serve loop ends:
// success, or "rpc serve (tls) exited: " / "rpc serve (plaintext) exited: " and the
// loop's error. Runs on the calling runtime's thread; every connection it accepts is
// served there.
zendrova_io::Task<zendrova_io::Result<void, std::string>> serve(
    zendrova_io::http::TcpListener listener, RpcAppState state,
    std::optional<zendrova_io::http::TlsAcceptor> tls, PeerAuth auth,
    RpcServerOptions options = {});

// The route handlers (build_router mounts them).
zendrova_io::Task<zendrova_io::http::Response> handle_unary(RpcAppState state, PeerAuth auth,
                                                            RpcServerOptions options,
                                                            zendrova_io::http::Request request);
zendrova_io::Task<zendrova_io::http::Response> handle_stream_read(
    RpcAppState state, PeerAuth auth, RpcServerOptions options, zendrova_io::http::Request request);
zendrova_io::Task<zendrova_io::http::Response> handle_stream_write(
    RpcAppState state, PeerAuth auth, RpcServerOptions options, zendrova_io::http::Request request);
// The whole body, at most `limit` bytes, each read within `stall`. Errors (Io): "length limit
// exceeded" (kind other) for a longer body (also when the declared length says so, before
// anything is read), "request body stalled" (kind TimedOut) when a read yields nothing in
// time, the body's own error otherwise.
zendrova_io::Task<zendrova_io::Result<std::vector<uint8_t>, zendrova_io::IoError>> read_body(
    zendrova_io::ByteStream& body, std::optional<uint64_t> declared, std::size_t limit,
    zendrova_io::Duration stall);

}  // namespace zendrovad::rpc_server
