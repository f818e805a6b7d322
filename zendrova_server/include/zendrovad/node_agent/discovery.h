#pragma once

// Peer endpoint discovery: once at start, every peer is asked for the RDMA endpoints it
// advertises (up to three attempts of 2 s each), and the outcome per peer is kept in a
// shared list that the node snapshot reports as "peers".

#include "zendrova_io/http/tls.h"
#include "zendrova_io/result.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrovad/config.h"
#include "zendrovad/hardware_inventory/json_writer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zendrovad::node_agent {

struct PeerTarget {
    uint16_t node_id = 0;
    SocketAddr rpc_addr;

    bool operator==(const PeerTarget&) const = default;
};

struct PeerRdmaEndpointSnapshot {
    uint16_t runtime_id = 0;
    std::string gid;  // the 16 gid bytes as an IPv6 address text
    uint16_t lid = 0;
    uint32_t dct_number = 0;
    bool kv_slab_ready = false;
    std::optional<uint32_t> slot_bytes;

    bool operator==(const PeerRdmaEndpointSnapshot&) const = default;
};

struct PeerDiscoverySnapshot {
    uint16_t node_id = 0;
    SocketAddr rpc_addr;
    // "pending", "rdma_metadata_available", "rpc_reachable", "metadata_incomplete",
    // "unreachable" or "timed_out".
    std::string status;
    std::optional<uint64_t> latency_ms;
    std::optional<bool> complete;
    std::vector<PeerRdmaEndpointSnapshot> rdma_endpoints;
    std::optional<std::string> error;

    bool operator==(const PeerDiscoverySnapshot&) const = default;
};

// The list the snapshot route reads: one entry per target, in target order; its length
// and order never change, discovery only replaces entries. Shared by the agent's tasks.
struct PeerList {
    std::mutex mu;
    std::vector<PeerDiscoverySnapshot> entries;
};

// How long one attempt may take, the pause between attempts and the number of attempts.
inline constexpr std::chrono::seconds kPeerLookupTimeout{2};
inline constexpr std::chrono::milliseconds kPeerRetryPause{350};
inline constexpr int kPeerLookupAttempts = 3;

// The [rdma] section's backend, when the section exists.
std::optional<RdmaBackend> peer_discovery_strategy(const Config& config);
// The peers of this node: the kv agents by position in kv mode when there are any, else
// the other entries of `nodes`; this node itself left out.
std::vector<PeerTarget> configured_peer_targets(const Config& config);
// What the agent probes: configured_peer_targets with transport "rdma" and the backend
// "dct"; empty otherwise.
std::vector<PeerTarget> agent_peer_targets(const Config& config);

PeerDiscoverySnapshot pending_peer(uint16_t node_id, SocketAddr rpc_addr);
PeerDiscoverySnapshot peer_from_reply(const PeerTarget& target,
                                      const zendrova_io::rpc::RdmaEndpointsReply& reply,
                                      uint64_t latency_ms);
PeerDiscoverySnapshot peer_failure(const PeerTarget& target, std::string status, std::string error,
                                   uint64_t latency_ms);
// Whole milliseconds since `since`, saturating.
uint64_t elapsed_millis(zendrova_io::MonoTime since);
// RFC 5952 text of 16 address bytes ("::1", "fe80::1", "::ffff:10.0.0.1").
std::string ipv6_text(const std::array<uint8_t, 16>& bytes);

// One lookup of a peer's endpoint table; the error is the failure's display text.
using EndpointLookup = std::function<
    zendrova_io::Task<zendrova_io::Result<zendrova_io::rpc::RdmaEndpointsReply, std::string>>()>;
// Makes the lookup of one target, for the duration of its probe (its client lives that
// long), with the RPC client TLS settings (null: plain).
using EndpointLookupFactory =
    std::function<EndpointLookup(const PeerTarget&, zendrova_io::http::TlsConnector)>;

// The final snapshot of one target after up to three attempts (see the constants): a
// complete reply ends it at once; otherwise the last attempt's outcome is kept.
zendrova_io::Task<PeerDiscoverySnapshot> discover_peer_once(PeerTarget target,
                                                            EndpointLookup lookup);

// Probes every target concurrently and puts each result into `peers` as its probe ends
// (the first entry with the result's node id is replaced). Ends when every probe has;
// with no target it ends at once and sends nothing.
zendrova_io::Task<void> discover_peers_once(std::shared_ptr<PeerList> peers,
                                            std::vector<PeerTarget> targets,
                                            zendrova_io::http::TlsConnector tls,
                                            EndpointLookupFactory make_lookup);

void write_json(hardware_inventory::JsonWriter& w, const PeerDiscoverySnapshot& peer);

}  // namespace zendrovad::node_agent
