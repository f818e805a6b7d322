/*
 * Serves telemetry over HTTP from a detached thread with a runtime of its own. At start it
 * collects the hardware inventory once and fills a shared state, then starts two background tasks:
 * one samples vLLM and KV counters into a history, the other probes the RDMA peers. The snapshot
 * route copies that state, adds the current figures and writes JSON, while the vLLM route relays
 * the metrics page. History and peer list each have their own mutex, since the tasks change them
 * while requests read them.
 */
#include "zendrovad/node_agent/agent.h"

#include "zendrova_io/http/client.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/http/status.h"
#include "zendrova_io/http/tls_system.h"
#include "zendrova_io/log.h"
#include "zendrova_io/remote_fs/peer_client.h"
#include "zendrova_io/remote_fs/remote_backend.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/utf8.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace zendrovad::node_agent {

using zendrova_io::MonoTime;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;
using zendrova_io::http::Request;
using zendrova_io::http::Response;
using JsonWriter = hardware_inventory::JsonWriter;

namespace {

std::string os_error_text(const zendrova_io::SysError& e) {
    return fmt::format("{} (os error {})", e.message(), e.code);
}

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !zendrova_io::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Values that are not known are written as null rather than left out, so a reader finds the same
// keys whether or not a cache is attached.
void write_kv_cache(JsonWriter& w, const KvCacheStats& kv) {
    w.begin_object();
    w.key("configured_capacity_bytes");
    w.u64(kv.configured_capacity_bytes);
    w.key("attached");
    w.boolean(kv.attached);
    const auto u32 = [&](std::string_view key, const std::optional<uint32_t>& v) {
        w.key(key);
        if (v) {
            w.u64(*v);
        } else {
            w.null();
        }
    };
    u32("slot_bytes", kv.slot_bytes);
    u32("slot_count", kv.slot_count);
    u32("used_slots", kv.used_slots);
    w.key("used_bytes");
    w.u64(kv.used_bytes);
    w.key("served_blocks");
    w.u64(kv.served_blocks);
    w.end_object();
}

}  // namespace

// The paths are checked before the writer is created, so on failure nothing has been added to out.
Result<void, std::string> write_node_snapshot(std::string& out, const NodeSnapshot& s) {
    // The writer would replace invalid bytes; a path is refused instead, since a changed
    // path would name another directory.
    for (const std::filesystem::path& p : s.zendrova.data_paths) {
        if (!zendrova_io::is_valid_utf8(p.native()))
            return unexpected(std::string(kInvalidPathText));
    }
    JsonWriter w(out);
    w.begin_object();
    w.key("schema_version");
    w.string(s.schema_version);
    w.key("collected_at_unix_ms");
    w.u128(s.collected_at_unix_ms);
    w.key("node_id");
    w.u64(s.node_id);
    w.key("zendrova");
    w.begin_object();
    w.key("version");
    w.string(s.zendrova.version);
    w.key("mode");
    w.string(s.zendrova.mode);
    w.key("transport");
    w.string(s.zendrova.transport);
    w.key("data_paths");
    w.begin_array();
    for (const std::filesystem::path& p : s.zendrova.data_paths) w.string(p.native());
    w.end_array();
    w.key("kv_cache");
    if (s.zendrova.kv_cache) {
        write_kv_cache(w, *s.zendrova.kv_cache);
    } else {
        w.null();
    }
    // Unlike kv_cache, which becomes null when absent, a missing history leaves out its key
    // altogether.
    if (s.zendrova.history) {
        w.key("history");
        write_json(w, *s.zendrova.history);
    }
    w.key("peers");
    w.begin_array();
    for (const PeerDiscoverySnapshot& p : s.zendrova.peers) write_json(w, p);
    w.end_array();
    w.end_object();
    w.key("hardware");
    hardware_inventory::write_json(w, s.hardware);
    w.end_object();
    return {};
}

// The environment variable wins over the configuration. A value that is not valid UTF-8 counts as
// unset and falls through to the default, while one that does not parse as an address is an error.
Result<SocketAddr, std::string> telemetry_addr(const Config& config) {
    if (auto text = utf8_env("ZENDROVA_TELEMETRY_ADDR")) {
        auto addr = SocketAddr::parse(*text);
        if (!addr) return unexpected(std::string("invalid socket address syntax"));
        return *addr;
    }
    // The default is the port after the RPC port, so 9000 gives 9001. 65535 has to be refused,
    // because adding one would wrap to 0 in 16 bits.
    if (config.rpc_addr.port == 65535) {
        return unexpected(std::string("rpc port has no adjacent telemetry port"));
    }
    SocketAddr addr = config.rpc_addr;
    addr.port = static_cast<uint16_t>(addr.port + 1);
    addr.scope_id = 0;
    return addr;
}

// ---- vLLM fetch ---------------------------------------------------------------------------

namespace {

// The client configuration of an https vLLM URL by default: the system's trusted roots.
Result<zendrova_io::http::TlsConnector, std::string> system_tls() {
    // Only HTTP/1.1 is offered in the TLS handshake, because the fetch speaks through H1Client.
    auto built = zendrova_io::http::build_system_client_config({"http/1.1"});
    if (!built) return unexpected("vLLM metrics URL: no trusted roots: " + built.error().message());
    return std::move(*built);
}

// The fetch without its deadline.
Task<Result<VllmPayload, std::string>> fetch_unbounded(zendrova_io::http::Url url,
                                                       VllmFetchOptions options) {
    using zendrova_io::http::ClientOptions;
    ClientOptions client_options;
    client_options.connect_timeout = options.connect_timeout;
    // One read may take as long as the whole deadline; the limit on the total time comes from the
    // timeout that fetch_vllm puts around this task.
    client_options.read_timeout = options.deadline;
    auto resolving = zendrova_io::http::resolve(url.host, url.port);
    auto addr = co_await std::move(resolving);
    if (!addr) co_return unexpected(addr.error().message());
    zendrova_io::http::Dialer dialer;
    if (url.scheme == "https") {
        // A connector supplied in the options is preferred. Without one the system roots are
        // loaded for this fetch alone, and a failure to load them becomes the fetch's error.
        zendrova_io::http::TlsConnector tls = options.tls;
        if (!tls) {
            auto system = system_tls();
            if (!system) co_return unexpected(std::move(system).error());
            tls = std::move(*system);
        }
        // The connection goes to the resolved address, but the TLS dialer also needs the host name
        // from the URL, which the address no longer carries.
        dialer = zendrova_io::http::tls_dialer(*addr, std::move(tls), url.host, client_options);
    } else {
        dialer = zendrova_io::http::tcp_dialer(*addr, client_options);
    }
    zendrova_io::http::H1Client client(std::move(dialer), url.authority, client_options);
    zendrova_io::http::ClientRequest req;
    req.method = "GET";
    req.target = url.target;
    auto sending = client.send(std::move(req));
    auto reply = co_await std::move(sending);
    if (!reply) co_return unexpected(reply.error().message());
    VllmPayload payload;
    // An HTTP error status is not a failure here. It is handed on in the payload, and the callers
    // decide: vllm_response relays it, sample_once skips the page.
    payload.status = reply->status;
    if (auto ct = reply->headers.get("content-type")) payload.content_type = std::string(*ct);
    auto reading = reply->read_all(options.max_body_bytes);
    auto body = co_await std::move(reading);
    if (!body) co_return unexpected(body.error().message());
    payload.body.assign(reinterpret_cast<const char*>(body->data()), body->size());
    co_return payload;
}

}  // namespace

// Errors come back as text fit to show to a client: a bad URL, a passed deadline, or the message
// of whichever step of the fetch failed.
Task<Result<VllmPayload, std::string>> fetch_vllm(std::string url_text, VllmFetchOptions options) {
    auto url = zendrova_io::http::Url::parse(url_text);
    if (!url) {
        // The parser's text starts with the whole URL, which may hold a password or a
        // token in its user info or query: keep only the fault after it.
        std::string fault = url.error().detail;
        if (fault.starts_with(url_text)) fault.erase(0, url_text.size());
        co_return unexpected("invalid vLLM metrics URL" + fault);
    }
    Task<Result<VllmPayload, std::string>> unbounded = fetch_unbounded(std::move(*url), options);
    auto bounding = zendrova_io::timeout(options.deadline, std::move(unbounded));
    auto bounded = co_await std::move(bounding);
    // Two results are nested here. The outer one fails only when the deadline passed, so a
    // deadline of 2 s reports "exceeded 2000 ms"; the inner one is the fetch's own result and is
    // returned as it is.
    if (!bounded) {
        co_return unexpected(fmt::format(
            "vLLM metrics fetch exceeded {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline).count()));
    }
    co_return std::move(*bounded);
}

// ---- Routes -------------------------------------------------------------------------------

Response snapshot_response(const AgentState& state, hardware_inventory::u128 now_unix_ms) {
    // Works on a private copy, so the JSON is written without holding a lock. The two locks below
    // are taken one after the other and never together, which rules out a deadlock between them;
    // history and peers may therefore stem from slightly different moments.
    NodeSnapshot s = state.snapshot;
    s.collected_at_unix_ms = now_unix_ms;
    // Asked anew for each request, so the figures are current. Without a source the copy keeps the
    // kv_cache of the stored snapshot, which serve_on leaves unset.
    if (state.kv_stats) s.zendrova.kv_cache = state.kv_stats();
    {
        std::lock_guard lock(state.history->mu);
        s.zendrova.history = state.history->history.snapshot();
    }
    {
        std::lock_guard lock(state.peers->mu);
        s.zendrova.peers = state.peers->entries;
    }
    std::string body;
    auto written = write_node_snapshot(body, s);
    // The one failure is a data path that is not valid UTF-8. As the paths are fixed at start,
    // such a node answers 500 to each snapshot request.
    if (!written) return Response::text(500, "text/plain; charset=utf-8", written.error());
    return Response::text(200, "application/json", std::move(body));
}

// Passes on the status, content type and body of the vLLM server, so its 404 stays a 404. A fetch
// that brings no answer at all gives 502, with the reason as the body.
Task<Response> vllm_response(AgentStatePtr state) {
    auto fetching = fetch_vllm(state->vllm_metrics_url, state->fetch);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return Response::text(502, "text/plain; charset=utf-8", fetched.error());
    // A status line holds exactly three digits, so a number outside 100 to 999 cannot be relayed.
    if (fetched->status < 100 || fetched->status > 999) co_return Response::with_status(500);
    Response r;
    r.status = fetched->status;
    if (fetched->content_type) r.headers.set("content-type", *fetched->content_type);
    r.body = zendrova_io::http::Body::full(std::move(fetched->body));
    co_return r;
}

namespace {

Task<Response> snapshot_route(AgentStatePtr state) {
    co_return snapshot_response(*state, hardware_inventory::now_unix_ms());
}

}  // namespace

zendrova_io::http::Router telemetry_router(AgentStatePtr state) {
    // Both handlers capture the shared pointer, which keeps the state alive for as long as the
    // router or a handler made from it exists.
    zendrova_io::http::Router router;
    router.route("/v1/telemetry/zendrova", "GET",
                 [state](Request) { return snapshot_route(state); });
    router.route("/v1/telemetry/vllm", "GET", [state](Request) { return vllm_response(state); });
    return router;
}

// ---- Sampler ------------------------------------------------------------------------------

Task<void> sample_once(AgentStatePtr state) {
    std::optional<uint64_t> served_blocks;
    if (state->kv_stats) served_blocks = state->kv_stats().served_blocks;
    std::optional<uint64_t> requests;
    std::optional<uint64_t> block_size;
    auto fetching = fetch_vllm(state->vllm_metrics_url, state->fetch);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
        ZV_LOG_DEBUG(kLogTarget, "vLLM history sample failed", {{"error", fetched.error()}});
    } else if (fetched->status < 200 || fetched->status > 299) {
        ZV_LOG_DEBUG(kLogTarget, "vLLM history sample unavailable",
                     {{"status", fmt::format("{} {}", fetched->status,
                                             zendrova_io::http::reason_phrase(fetched->status))}});
    } else {
        // Invalid bytes are replaced rather than refused, so one bad label does not cost the whole
        // page.
        const std::string page = zendrova_io::utf8_lossy(fetched->body);
        requests = prometheus_counter(page, {kRequestCounterNames[0], kRequestCounterNames[1]});
        block_size = prometheus_cache_block_size(page);
    }
    // Taken only after the fetch has been awaited. Holding the mutex across the suspension would
    // block snapshot requests for as long as the vLLM server takes to answer.
    std::lock_guard lock(state->history->mu);
    state->history->history.record(requests, served_blocks, block_size);
}

// Reading the time and sleeping are bundled so that run_ticks depends on neither directly. Both
// must use the same clock, since the time computed from one is passed to the other.
SamplerClock steady_sampler_clock() {
    return SamplerClock{
        [] { return std::chrono::steady_clock::now(); },
        [](MonoTime at) { return zendrova_io::sleep_until(at); },
    };
}

// Counts from the planned time, not from now, so that the length of a tick does not shift the
// schedule. With an interval of 10 s, a tick planned at 100 and finished at 103 is followed by
// 110. If it finished at 115, then 110 has passed and the next is 125: missed ticks are dropped,
// not made up in a burst.
MonoTime next_tick(MonoTime planned, MonoTime now) {
    MonoTime next = planned + std::chrono::seconds(kBucketIntervalSeconds);
    if (next <= now) next = now + std::chrono::seconds(kBucketIntervalSeconds);
    return next;
}

// The first tick runs at once, and ticks never overlap because each is awaited before the next
// time is computed. A max_ticks of 0 does nothing.
Task<void> run_ticks(SamplerClock clock, std::function<Task<void>()> tick, uint64_t max_ticks) {
    MonoTime next = clock.now();
    for (uint64_t n = 0; n < max_ticks; ++n) {
        Task<void> one = tick();
        co_await std::move(one);
        // No wait follows the last tick: three ticks have two waits between them.
        if (n + 1 == max_ticks) break;
        next = next_tick(next, clock.now());
        Task<void> wait = clock.sleep_until(next);
        co_await std::move(wait);
    }
}

Task<void> sample_history(AgentStatePtr state) {
    // The closure owns a reference to the state, so it stays valid however long the ticks run.
    std::function<Task<void>()> tick = [state] { return sample_once(state); };
    Task<void> ticks = run_ticks(steady_sampler_clock(), std::move(tick));
    co_await std::move(ticks);
}

// ---- Listener, serve, spawn ---------------------------------------------------------------

Result<zendrova_io::http::TcpListener, zendrova_io::SysError> bind_telemetry_listener(
    const SocketAddr& addr) {
    using zendrova_io::SysError;
    sockaddr_storage sa{};
    const socklen_t len = addr.to_sockaddr(sa);
    // SOCK_CLOEXEC keeps child processes, such as the nvidia-smi run for the inventory, from
    // inheriting the listening socket.
    zendrova_io::Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(SysError{errno});
    const int one = 1;
    // Must come before bind. It lets a restarted process bind the port while old connections are
    // still in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return unexpected(SysError{errno});
    }
    // The socket is accepted from within a runtime that also drives the sampler and the probes, so
    // a blocking accept would stall them. The other flags are read first and kept.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return unexpected(SysError{errno});
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
        return unexpected(SysError{errno});
    }
    if (::listen(fd.get(), 128) != 0) return unexpected(SysError{errno});
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    // Asks for the address actually bound: if the requested port is 0 the kernel picks one, and
    // only getsockname tells which.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        return unexpected(SysError{errno});
    }
    return zendrova_io::http::TcpListener(std::move(fd), local);
}

namespace {

// One probe's lookup: the target's endpoint table through the RPC of its disk 0, answered
// from the node-wide table whatever the disk. The backend (and its client) lives as long
// as the lookup.
Task<Result<zendrova_io::rpc::RdmaEndpointsReply, std::string>> lookup_endpoints(
    std::shared_ptr<zendrova_io::remote_fs::RemoteBackend> backend) {
    auto reply = co_await backend->get_rdma_endpoints();
    if (!reply) co_return unexpected(reply.error().message());
    co_return std::move(*reply);
}

// Each probe reaches its target through a client of its own, signed like every internode
// request when the RPC runs without TLS (`auth`).
EndpointLookupFactory rpc_lookup(std::optional<zendrova_io::rpc::PeerAuthKey> auth) {
    // The backend is made when the factory is called for a target, and the returned function
    // shares it, so repeated attempts at one peer go through the same client.
    return [auth](const PeerTarget& target, zendrova_io::http::TlsConnector tls) -> EndpointLookup {
        sockaddr_storage addr{};
        target.rpc_addr.to_sockaddr(addr);
        auto backend = std::make_shared<zendrova_io::remote_fs::RemoteBackend>(
            zendrova_io::make_rc<zendrova_io::remote_fs::PeerClient>(addr, std::move(tls), auth),
            0);
        return [backend]() { return lookup_endpoints(backend); };
    };
}

}  // namespace

// Completes only when the HTTP server ends. The order inside matters: the state is filled first,
// then the background tasks start, then connections are accepted.
Task<Result<void, std::string>> serve_on(zendrova_io::http::TcpListener listener,
                                         SocketAddr log_addr, std::shared_ptr<const Config> config,
                                         zendrova_io::http::TlsAcceptor acceptor,
                                         zendrova_io::http::TlsConnector rpc_connector,
                                         KvStatsSource kv_stats, AgentOptions options) {
    auto state = std::make_shared<AgentState>();
    std::optional<uint64_t> capacity;
    if (kv_stats) capacity = kv_stats().configured_capacity_bytes;

    // Collected once, before any connection is served: it reads much of /proc and /sys
    // and runs nvidia-smi, so requests only copy it.
    hardware_inventory::CollectOptions collect = options.inventory;
    // These two fields replace whatever the caller's inventory options held; the rest of the
    // options are kept.
    collect.data_paths = config->data_dirs;
    collect.kv_cache_capacity_bytes = capacity;
    state->snapshot.hardware = hardware_inventory::collect(collect);

    // Entries must exist before the probes start, because a probe only updates the entry with its
    // node id and never adds one. Until then a snapshot shows the peer as pending.
    const std::vector<PeerTarget> targets = agent_peer_targets(*config);
    for (const PeerTarget& t : targets) {
        state->peers->entries.push_back(pending_peer(t.node_id, t.rpc_addr));
    }
    state->snapshot.node_id = config->self_id;
    state->snapshot.zendrova.mode = std::string(to_string(config->mode));
    state->snapshot.zendrova.transport = std::string(to_string(config->transport));
    state->snapshot.zendrova.data_paths = config->data_dirs;
    state->vllm_metrics_url =
        utf8_env("ZENDROVA_VLLM_METRICS_URL").value_or(std::string(kDefaultVllmMetricsUrl));
    state->fetch = options.fetch;
    // Built once rather than per fetch; when it cannot be built, each https fetch tries
    // again and fails with the reason.
    if (!state->fetch.tls) {
        if (auto system = system_tls()) state->fetch.tls = std::move(*system);
    }
    state->kv_stats = std::move(kv_stats);
    // From here on the sampler, the probes and the routes share the state. What they change is
    // limited to the history and the peer list, under their mutexes; the other fields must be
    // complete by now.
    AgentStatePtr shared = state;

    zendrova_io::spawn(sample_history(shared));
    std::optional<zendrova_io::rpc::PeerAuthKey> auth;
    // With a TLS connector no signing key is made. Over plain RPC the key comes from the first
    // configured credential, and without credentials the probes go out unsigned.
    if (!rpc_connector && !config->credentials.empty()) {
        auth = zendrova_io::rpc::PeerAuthKey::derive(config->credentials.front().secret_key);
    }
    EndpointLookupFactory lookup =
        options.endpoint_lookup ? options.endpoint_lookup : rpc_lookup(std::move(auth));
    // The same target list that filled the pending entries is used, so each probe finds its entry.
    zendrova_io::spawn(discover_peers_once(state->peers, targets, rpc_connector, lookup));

    zendrova_io::http::Handler handler = telemetry_router(shared).into_handler();
    ZV_LOG_INFO(kLogTarget, "node agent serving", {{"addr", log_addr.to_string()}});
    zendrova_io::http::ServerOptions server_options;
    server_options.log_target = std::string(kLogTarget);
    // An empty acceptor means plain HTTP; otherwise the listener is wrapped so that the same
    // handler is served over TLS.
    if (acceptor) {
        zendrova_io::http::TlsTcpListener tls_listener(std::move(listener), std::move(acceptor),
                                                       server_options);
        auto serving =
            zendrova_io::http::serve(std::move(tls_listener), std::move(handler), server_options);
        co_return co_await std::move(serving);
    }
    auto serving =
        zendrova_io::http::serve(std::move(listener), std::move(handler), server_options);
    co_return co_await std::move(serving);
}

Task<Result<void, std::string>> serve(std::shared_ptr<const Config> config, TlsMaterial tls,
                                      KvStatsSource kv_stats, SocketAddr addr,
                                      AgentOptions options) {
    // Binding comes first, so a port already in use is reported before the slow inventory is
    // collected.
    auto listener = bind_telemetry_listener(addr);
    if (!listener) co_return unexpected(os_error_text(listener.error()));
    auto serving = serve_on(std::move(*listener), addr, std::move(config), tls.rpc_acceptor(),
                            tls.rpc_connector(), std::move(kv_stats), std::move(options));
    co_return co_await std::move(serving);
}

// Success means only that the thread was started. A bad telemetry address is returned to the
// caller, but later failures, such as a bind error, can only be logged because the thread is
// detached.
Result<void, std::string> spawn(std::shared_ptr<const Config> config, TlsMaterial tls,
                                KvStatsSource kv_stats) {
    auto addr = telemetry_addr(*config);
    if (!addr) return unexpected(addr.error());
    try {
        // The thread outlives this call, so it takes everything by value. The lambda is mutable
        // because its captures are moved on into serve.
        std::thread agent([config = std::move(config), tls = std::move(tls),
                           kv_stats = std::move(kv_stats), addr = *addr]() mutable {
            ::pthread_setname_np(::pthread_self(), "node-agent");
            auto rt = zendrova_io::create_runtime();
            if (!rt) {
                ZV_LOG_ERROR(kLogTarget, "node agent exited: " + rt.error().message());
                return;
            }
            auto served =
                rt->block_on(serve(std::move(config), std::move(tls), std::move(kv_stats), addr));
            if (!served) ZV_LOG_ERROR(kLogTarget, "node agent exited: " + served.error());
        });
        agent.detach();
    } catch (const std::system_error& e) {
        return unexpected(
            fmt::format("{} (os error {})", std::strerror(e.code().value()), e.code().value()));
    }
    return {};
}

}  // namespace zendrovad::node_agent
