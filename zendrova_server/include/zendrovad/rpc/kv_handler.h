#pragma once

// POST "/v1/kv": the KV slab service of a kv-mode node on the RPC port. A slab is shared
// memory that only processes on this host can map, so the route answers only clients on
// this host; a storage node, which has no KV engine, answers every request "not a kv
// node".

#include "zendrova_io/http/message.h"
#include "zendrova_io/runtime/task.h"
#include "zendrovad/rpc/app_state.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/socket.h>
#include <vector>

namespace zendrovad::rpc_server {

// The most bytes of a "/v1/kv" request body (inclusive).
inline constexpr uint64_t kKvBodyLimit = 8 * 1024 * 1024;

// An IP address without port; an IPv4-mapped IPv6 address is its IPv4 address.
struct IpAddr {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4

    // Nothing for a family other than IPv4 and IPv6.
    static std::optional<IpAddr> of(const sockaddr_storage& addr);
    bool is_loopback() const;
    bool operator==(const IpAddr&) const = default;
};

// The addresses of this host's interfaces (up or not); empty when they cannot be listed.
std::vector<IpAddr> host_addresses();

// Whether `peer` runs on this host: a loopback address, or one of `host_addrs`.
bool is_local_client(const sockaddr_storage& peer, std::span<const IpAddr> host_addrs);

// The refusal of a client that is not on this host: 403 with an encoded Io error (kind
// permission denied); nothing for a local client.
std::optional<zendrova_io::http::Response> refuse_remote_kv_client(
    const zendrova_io::http::Request& req);

// The reply to one whole request body: 400 with the decode error for a body that is not
// one KvRequest, else 200 with the encoded KvResponse: the engine's answer, or Error "not
// a kv node" when `engine` is null (a storage node).
zendrova_io::http::Response serve_kv_body(zendrova_storage::KvEngine* engine,
                                          std::span<const uint8_t> body);

// The route handler. In order: a client that is not local gets 403 (an encoded Io error,
// kind permission denied); a body over kKvBodyLimit or that cannot be read, 413 (Io, kind
// other); a body that is not one KvRequest, 400 (the decode error); otherwise 200 with the
// encoded KvResponse: the engine's answer, or Error "not a kv node" without an engine.
// Runs on the thread that owns `state`.
zendrova_io::Task<zendrova_io::http::Response> handle_kv(RpcAppState state,
                                                         zendrova_io::http::Request req);

}  // namespace zendrovad::rpc_server
