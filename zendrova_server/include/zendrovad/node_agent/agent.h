#pragma once

// The node agent: a thread of its own ("node-agent") with its own event loop, serving the
// telemetry API next to the RPC port:
//   GET /v1/telemetry/zendrova  the node snapshot (JSON, schema "1.2")
//   GET /v1/telemetry/vllm      the co-located vLLM metrics page, passed through
// and running the vLLM history sampler and one pass of peer discovery beside it. Once the
// thread runs, nothing the agent does can stop the rest of the node.
//
// The API is read-only and unauthenticated, like the S3 metrics page: monitoring must
// reach it without credentials, so nothing it answers may carry a secret (no credential,
// no key, no user info or query of the vLLM URL).

#include "zendrova_io/http/router.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/http/tls.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/sys_error.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrovad/config.h"
#include "zendrovad/hardware_inventory/collect.h"
#include "zendrovad/hardware_inventory/snapshot.h"
#include "zendrovad/node_agent/discovery.h"
#include "zendrovad/node_agent/history.h"
#include "zendrovad/tls_material.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zendrovad::node_agent {

inline constexpr std::string_view kLogTarget = "zendrovad::node_agent";
inline constexpr std::string_view kSchemaVersion = "1.2";
inline constexpr std::string_view kZendrovaVersion = "0.8.0";
inline constexpr std::string_view kDefaultVllmMetricsUrl = "http://127.0.0.1:8000/metrics";

// The KV engine's statistics as the snapshot reports them ("kv_cache"); the three
// optional figures are absent while the engine is not attached.
struct KvCacheStats {
    uint64_t configured_capacity_bytes = 0;
    bool attached = false;
    std::optional<uint32_t> slot_bytes;
    std::optional<uint32_t> slot_count;
    std::optional<uint32_t> used_slots;
    uint64_t used_bytes = 0;
    uint64_t served_blocks = 0;

    bool operator==(const KvCacheStats&) const = default;
};

// Reads the KV engine's counters; called on the agent thread while the kv runtime thread
// updates them, so it must read them without a lock of the engine (figure by figure).
// Empty on a storage node.
using KvStatsSource = std::function<KvCacheStats()>;

struct ZendrovaSnapshot {
    std::string version{kZendrovaVersion};
    std::string mode;       // "storage" or "kv"
    std::string transport;  // "h2" or "rdma"
    std::vector<std::filesystem::path> data_paths;
    std::optional<KvCacheStats> kv_cache;             // null on a storage node
    std::optional<TelemetryHistorySnapshot> history;  // left out when absent
    std::vector<PeerDiscoverySnapshot> peers;
};

struct NodeSnapshot {
    std::string schema_version{kSchemaVersion};
    hardware_inventory::u128 collected_at_unix_ms = 0;
    uint16_t node_id = 0;
    ZendrovaSnapshot zendrova;
    hardware_inventory::HardwareSnapshot hardware;
};

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// Appends the compact JSON of `s` to `out`. Fails, with kInvalidPathText, when a data path
// is not valid UTF-8 (`out` is then unspecified).
zendrova_io::Result<void, std::string> write_node_snapshot(std::string& out, const NodeSnapshot& s);

// The telemetry address: ZENDROVA_TELEMETRY_ADDR when set to valid UTF-8 ("invalid socket
// address syntax" when it is not an IP address and port), else the RPC address's IP with
// the next port ("rpc port has no adjacent telemetry port" for 65535).
zendrova_io::Result<SocketAddr, std::string> telemetry_addr(const Config& config);

// The vLLM fetch's bounds: nothing about a vLLM endpoint can hold the agent longer.
struct VllmFetchOptions {
    zendrova_io::Duration connect_timeout = std::chrono::seconds(2);
    // The whole fetch: resolving, connecting, the head and the whole body.
    zendrova_io::Duration deadline = std::chrono::seconds(10);
    uint64_t max_body_bytes = 16 * 1024 * 1024;
    // What the server of an https URL is verified against, besides its host name: null
    // for the system's trusted roots. The agent builds that once at start.
    zendrova_io::http::TlsConnector tls;
};

// One successful fetch: vLLM's status (not judged), Content-Type and body.
struct VllmPayload {
    int status = 0;
    std::optional<std::string> content_type;
    std::string body;
};

// One GET of `url` over HTTP/1.1 within `options`: plain for http, over TLS for https,
// with the server's certificate verified against `options.tls` and the URL's host. The
// error text (a TLS failure among them) never carries the URL's user info or query: a URL
// that does not parse is described by its fault alone.
zendrova_io::Task<zendrova_io::Result<VllmPayload, std::string>> fetch_vllm(
    std::string url, VllmFetchOptions options);

// What the agent's tasks share. Built once per agent on its thread; only the history and
// the peer list change after that, each behind its mutex.
struct AgentState {
    NodeSnapshot snapshot;  // the base: fixed at start
    std::string vllm_metrics_url;
    VllmFetchOptions fetch;
    KvStatsSource kv_stats;
    struct History {
        std::mutex mu;
        TelemetryHistory history;
    };
    std::shared_ptr<History> history = std::make_shared<History>();
    std::shared_ptr<PeerList> peers = std::make_shared<PeerList>();
};
using AgentStatePtr = std::shared_ptr<const AgentState>;

// The answer of GET /v1/telemetry/zendrova at `now_unix_ms`: the base snapshot with the
// time, the KV statistics, the history and the peers filled in; 500 with the writer's
// error text when the document cannot be written.
zendrova_io::http::Response snapshot_response(const AgentState& state,
                                              hardware_inventory::u128 now_unix_ms);
// The answer of GET /v1/telemetry/vllm: vLLM's status, Content-Type and body, or 502 with
// the fetch's error text.
zendrova_io::Task<zendrova_io::http::Response> vllm_response(AgentStatePtr state);
// The router with the two routes.
zendrova_io::http::Router telemetry_router(AgentStatePtr state);

// One sampling tick: the served-blocks reading, then the fetch, then one record.
zendrova_io::Task<void> sample_once(AgentStatePtr state);

// The sampler's clock, replaceable in tests.
struct SamplerClock {
    std::function<zendrova_io::MonoTime()> now;
    std::function<zendrova_io::Task<void>(zendrova_io::MonoTime)> sleep_until;
};
SamplerClock steady_sampler_clock();
// When the tick after one planned for `planned` runs, seen at `now` once it has ended:
// 30 s after the plan, or 30 s after `now` when that has already passed (no catch-up).
zendrova_io::MonoTime next_tick(zendrova_io::MonoTime planned, zendrova_io::MonoTime now);
// Runs `tick` at once and then on the 30 s plan of next_tick, `max_ticks` times (the
// sampler never stops: the default is unbounded).
zendrova_io::Task<void> run_ticks(SamplerClock clock, std::function<zendrova_io::Task<void>()> tick,
                                  uint64_t max_ticks = UINT64_MAX);
// The endless sampler: sample_once every 30 s on the steady clock.
zendrova_io::Task<void> sample_history(AgentStatePtr state);

// A listening socket for the telemetry port: SO_REUSEADDR (never SO_REUSEPORT, so a
// second process cannot share the port), backlog 128.
zendrova_io::Result<zendrova_io::http::TcpListener, zendrova_io::SysError> bind_telemetry_listener(
    const SocketAddr& addr);

// What serve may be given beyond the configuration; tests replace the defaults.
struct AgentOptions {
    // Where /proc and /sys are read and how nvidia-smi runs (data paths and capacity are
    // filled in from the configuration and the KV statistics).
    hardware_inventory::CollectOptions inventory;
    VllmFetchOptions fetch;
    // How peers are asked for their endpoints; by default through the internode RPC (disk
    // 0 of each target, with the RPC client's TLS or the first credential's token).
    EndpointLookupFactory endpoint_lookup;
};

// Serves the telemetry API on an already bound listener until the HTTP server fails:
// collects the inventory, creates the history and peer list, starts the sampler and
// discovery, logs "node agent serving" with `log_addr`, then serves (over TLS when
// `acceptor` is set).
zendrova_io::Task<zendrova_io::Result<void, std::string>> serve_on(
    zendrova_io::http::TcpListener listener, SocketAddr log_addr,
    std::shared_ptr<const Config> config, zendrova_io::http::TlsAcceptor acceptor,
    zendrova_io::http::TlsConnector rpc_connector, KvStatsSource kv_stats, AgentOptions options);

// Binds the telemetry address and serves (serve_on) with the RPC acceptor and connector
// of `tls`. Returns the error that ended it.
zendrova_io::Task<zendrova_io::Result<void, std::string>> serve(
    std::shared_ptr<const Config> config, TlsMaterial tls, KvStatsSource kv_stats, SocketAddr addr,
    AgentOptions options = {});

// Chooses the telemetry address and starts the detached "node-agent" thread; returns at
// once without waiting for it to listen. Fails, before any thread exists, with the
// address error, or with the system error of creating the thread.
zendrova_io::Result<void, std::string> spawn(std::shared_ptr<const Config> config, TlsMaterial tls,
                                             KvStatsSource kv_stats);

}  // namespace zendrovad::node_agent
