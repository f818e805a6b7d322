/*
 * Finds out which RDMA endpoints the other nodes offer and records the outcome per peer. The
 * configuration yields the targets, each target is looked up with a time limit and a few retries,
 * and the final result replaces that peer's pending entry in a shared list. The probes run side by
 * side and publish on their own, so one slow peer does not hold back the others' results. The list
 * is guarded by its mutex and must hold the pending entries before the probes start.
 */
#include "zendrovad/node_agent/discovery.h"

#include "zendrova_io/runtime/when_all.h"

#include <fmt/format.h>

#include <limits>

namespace zendrovad::node_agent {

using zendrova_io::MonoTime;
using zendrova_io::Task;
using zendrova_io::rpc::RdmaEndpointsReply;

std::optional<RdmaBackend> peer_discovery_strategy(const Config& config) {
    if (!config.rdma) return std::nullopt;
    return config.rdma->backend;
}

// In KV mode with agents listed, a node's id is its position in the list: with three agents and
// self_id 1 the targets are 0 and 2. Otherwise the ids come from the node entries themselves.
std::vector<PeerTarget> configured_peer_targets(const Config& config) {
    std::vector<PeerTarget> targets;
    if (config.mode == Mode::kKv && !config.kv_agents.empty()) {
        for (size_t p = 0; p < config.kv_agents.size(); ++p) {
            if (p == config.self_id) continue;
            targets.push_back(PeerTarget{static_cast<uint16_t>(p), config.kv_agents[p]});
        }
        return targets;
    }
    for (const zendrova_storage::NodeAddr& node : config.nodes) {
        if (node.id == config.self_id) continue;
        // The configuration accepts only numeric addresses, so this always parses.
        if (auto addr = SocketAddr::parse(node.rpc_addr)) {
            targets.push_back(PeerTarget{node.id, *addr});
        }
    }
    return targets;
}

std::vector<PeerTarget> agent_peer_targets(const Config& config) {
    if (config.transport != TransportMode::kRdma) return {};
    // Without an RDMA section the strategy is empty, which also compares unequal to kDct, so this
    // covers both cases.
    if (peer_discovery_strategy(config) != RdmaBackend::kDct) return {};
    return configured_peer_targets(config);
}

PeerDiscoverySnapshot pending_peer(uint16_t node_id, SocketAddr rpc_addr) {
    PeerDiscoverySnapshot s;
    s.node_id = node_id;
    s.rpc_addr = rpc_addr;
    s.status = "pending";
    return s;
}

std::string ipv6_text(const std::array<uint8_t, 16>& bytes) {
    uint16_t words[8];
    // Joins two bytes in network order, so 0xfe and 0x80 give 0xfe80.
    for (int i = 0; i < 8; ++i)
        words[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // Only the IPv4-mapped form keeps a dotted tail (the long-deprecated IPv4-compatible
    // form does not).
    const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 &&
                        words[4] == 0 && words[5] == 0xffff;
    if (mapped) {
        return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
    }
    // The longest run of two or more zero groups (the first of equal ones) becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs, and a single zero group is
        // never shortened.
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // For fe80:0:0:0:0:0:0:1 the run starts at 1 and is 6 long. The step sets i to 6 and the
        // loop makes it 7; since out already ends in a colon, "1" follows directly and gives
        // fe80::1. Without a run best is -1 and never matches.
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", words[i]);
    }
    return out;
}

PeerDiscoverySnapshot peer_from_reply(const PeerTarget& target, const RdmaEndpointsReply& reply,
                                      uint64_t latency_ms) {
    PeerDiscoverySnapshot s = pending_peer(target.node_id, target.rpc_addr);
    // An incomplete reply is marked as such even if it lists endpoints, and those are still copied
    // below. A complete but empty one shows that the RPC works and no more.
    if (!reply.complete) {
        s.status = "metadata_incomplete";
    } else {
        s.status = reply.endpoints.empty() ? "rpc_reachable" : "rdma_metadata_available";
    }
    s.latency_ms = latency_ms;
    s.complete = reply.complete;
    for (const zendrova_io::rpc::LocalRdmaEndpoint& e : reply.endpoints) {
        PeerRdmaEndpointSnapshot out;
        out.runtime_id = e.runtime_id;
        out.gid = ipv6_text(e.gid);
        out.lid = e.lid;
        out.dct_number = e.dct_num;
        out.kv_slab_ready = e.kv_slab.has_value();
        if (e.kv_slab) out.slot_bytes = e.kv_slab->slot_bytes;
        s.rdma_endpoints.push_back(std::move(out));
    }
    return s;
}

PeerDiscoverySnapshot peer_failure(const PeerTarget& target, std::string status, std::string error,
                                   uint64_t latency_ms) {
    PeerDiscoverySnapshot s = pending_peer(target.node_id, target.rpc_addr);
    s.status = std::move(status);
    s.error = std::move(error);
    s.latency_ms = latency_ms;
    return s;
}

// A start time ahead of the clock gives 0; cast to unsigned, a negative difference would become a
// huge latency.
uint64_t elapsed_millis(MonoTime since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - since)
                        .count();
    if (ms < 0) return 0;
    return static_cast<uint64_t>(ms);
}

// Returns at the first complete reply. Otherwise the outcome of the last attempt stands, so a
// final time-out replaces an incomplete reply from an earlier one. The latency is that of the
// single attempt reported, without earlier tries or pauses.
Task<PeerDiscoverySnapshot> discover_peer_once(PeerTarget target, EndpointLookup lookup) {
    PeerDiscoverySnapshot current = pending_peer(target.node_id, target.rpc_addr);
    for (int attempt = 1; attempt <= kPeerLookupAttempts; ++attempt) {
        const MonoTime start = std::chrono::steady_clock::now();
        // A call cut short by the time-out is abandoned: its frame is gone before the next
        // attempt starts, so nothing it would have answered can reach the result.
        auto bounded = zendrova_io::timeout(kPeerLookupTimeout, lookup());
        auto outcome = co_await std::move(bounded);
        const uint64_t latency = elapsed_millis(start);
        // The outer result is empty when the time limit passed, the inner one when the lookup
        // itself failed.
        if (!outcome) {
            current = peer_failure(
                target, "timed_out",
                fmt::format("peer metadata lookup exceeded {}s", kPeerLookupTimeout.count()),
                latency);
        } else if (!*outcome) {
            current = peer_failure(target, "unreachable", std::move(outcome->error()), latency);
        } else {
            current = peer_from_reply(target, **outcome, latency);
            if ((*outcome)->complete) co_return current;
        }
        // No pause after the last attempt, which would only delay the result.
        if (attempt < kPeerLookupAttempts) {
            Task<void> pause = zendrova_io::sleep(kPeerRetryPause);
            co_await std::move(pause);
        }
    }
    co_return current;
}

namespace {

// The lock is taken after the probe has finished, so snapshots are not blocked meanwhile. The
// returned bool carries no meaning; it gives when_all a value to collect.
Task<bool> probe_and_publish(std::shared_ptr<PeerList> peers, PeerTarget target,
                             EndpointLookup lookup) {
    Task<PeerDiscoverySnapshot> probe = discover_peer_once(target, std::move(lookup));
    PeerDiscoverySnapshot result = co_await std::move(probe);
    std::lock_guard lock(peers->mu);
    for (PeerDiscoverySnapshot& entry : peers->entries) {
        if (entry.node_id == result.node_id) {
            entry = std::move(result);
            break;
        }
    }
    co_return true;
}

}  // namespace

Task<void> discover_peers_once(std::shared_ptr<PeerList> peers, std::vector<PeerTarget> targets,
                               zendrova_io::http::TlsConnector tls,
                               EndpointLookupFactory make_lookup) {
    if (targets.empty()) co_return;
    std::vector<Task<bool>> probes;
    probes.reserve(targets.size());
    for (const PeerTarget& t : targets) {
        // The lookup is made once per target here and reused for all of its attempts.
        probes.push_back(probe_and_publish(peers, t, make_lookup(t, tls)));
    }
    Task<std::vector<bool>> all = zendrova_io::when_all(std::move(probes));
    (void)co_await std::move(all);
}

// Keys without a value are written as null, so pending, failed and answered peers share one shape.
void write_json(hardware_inventory::JsonWriter& w, const PeerDiscoverySnapshot& p) {
    w.begin_object();
    w.key("node_id");
    w.u64(p.node_id);
    w.key("rpc_addr");
    w.string(p.rpc_addr.to_string());
    w.key("status");
    w.string(p.status);
    w.key("latency_ms");
    w.optional(p.latency_ms, &hardware_inventory::JsonWriter::u64);
    w.key("complete");
    w.optional(p.complete, &hardware_inventory::JsonWriter::boolean);
    w.key("rdma_endpoints");
    w.begin_array();
    for (const PeerRdmaEndpointSnapshot& e : p.rdma_endpoints) {
        w.begin_object();
        w.key("runtime_id");
        w.u64(e.runtime_id);
        w.key("gid");
        w.string(e.gid);
        w.key("lid");
        w.u64(e.lid);
        w.key("dct_number");
        w.u64(e.dct_number);
        w.key("kv_slab_ready");
        w.boolean(e.kv_slab_ready);
        w.key("slot_bytes");
        if (e.slot_bytes) {
            w.u64(*e.slot_bytes);
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array();
    w.key("error");
    if (p.error) {
        w.string(*p.error);
    } else {
        w.null();
    }
    w.end_object();
}

}  // namespace zendrovad::node_agent
