#include "daemon/storage_runtime.h"

#include "zendrova_io/assert.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/log.h"
#include "zendrova_io/remote_fs/peer_client.h"
#include "zendrova_io/remote_fs/remote_backend.h"
#include "zendrova_io/runtime/gate.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_storage/cluster.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/engine.h"
#include "zendrova_storage/format.h"
#include "zendrova_storage/object.h"
#include "zendrovad/node_agent/agent.h"
#include "zendrovad/rpc/server.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/auth.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <sys/socket.h>
#include <unordered_map>

namespace zendrovad {
namespace {

using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;
using zendrova_storage::DiskAddr;
using zendrova_storage::NodeId;

constexpr std::string_view kTarget = "zendrovad";

// The text of an operating-system error as the error chain shows it.
std::string os_error_text(const zendrova_io::SysError& e) {
    return fmt::format("{} (os error {})", e.message(), e.code);
}

// Marks the deployment id failed when runtime 0 leaves before publishing it, on every path
// out of the runtime (errors, and the frame's destruction with its event loop).
struct PublishGuard {
    std::shared_ptr<BootstrapCell> cell;
    ~PublishGuard() {
        if (cell) cell->fail();
    }
};

// The deployment id as another runtime sees it: published by runtime 0, checked every
// 50 ms. When runtime 0 has ended without one, this runtime ends too.
Task<Result<zendrova_io::Uuid, ErrorChain>> await_deployment_id(
    size_t index, std::shared_ptr<BootstrapCell> cell) {
    while (true) {
        switch (cell->state()) {
            case BootstrapCell::State::kPublished:
                co_return *cell->get();
            case BootstrapCell::State::kFailed:
                co_return unexpected(ErrorChain(fmt::format(
                    "runtime {}: runtime 0 ended before publishing the cluster deployment id",
                    index)));
            case BootstrapCell::State::kPending:
                break;
        }
        Task<void> pause = zendrova_io::sleep(std::chrono::milliseconds(50));
        co_await std::move(pause);
    }
}

// How long a staged entry must have been left untouched, with no writer of this process
// holding it, to be taken for the leftover of a dead writer: a live write touches its
// files as it writes, and between its last write and its commit (or a part's placement)
// lies at most a lock's wait.
constexpr std::chrono::minutes kLeftoverAge{10};

// Moves into the trash what dead writes left in `disk`'s staging volume: writes of an
// earlier process, or of a peer that died while it wrote through this node. Unfinished
// multipart uploads are not leftovers and stay. A disk that cannot be swept is named in a
// warning and serves all the same. Blocking; any thread.
void sweep_leftovers(const zendrova_io::LocalFsBackend& disk) {
    const auto before = std::chrono::system_clock::now() - kLeftoverAge;
    Result<size_t, zendrova_io::IoError> swept =
        disk.sweep_stale(zendrova_storage::kStagingVolume, before);
    if (!swept) {
        ZV_LOG_WARN(kTarget, "staging leftovers not swept",
                    {{"disk", disk.root()}, {"error", swept.error().message()}});
    } else if (*swept > 0) {
        ZV_LOG_INFO(kTarget, "staging leftovers swept",
                    {{"disk", disk.root()}, {"entries", *swept}});
    }
}

// Sweeps the local disks' staging volumes every `every` while the node runs (runtime 0
// only, so each disk is swept once per node), on the runtime's blocking worker, until
// `abort` is requested.
Task<void> sweep_leftovers_every(std::vector<std::shared_ptr<zendrova_io::LocalFsBackend>> local,
                                 zendrova_io::Duration every, zendrova_io::AbortSource* abort) {
    while (!abort->abort_requested()) {
        Task<void> wait = zendrova_io::sleep(every);
        co_await wait.under_scope(abort->scope());
        for (const auto& disk : local) {
            if (abort->abort_requested()) co_return;
            // The worker reads only the disk's paths and the process's table of writers.
            const zendrova_io::LocalFsBackend* d = disk.get();
            auto sweep = [d] { sweep_leftovers(*d); };
            Task<void> swept = zendrova_io::run_blocking(std::move(sweep));
            co_await std::move(swept);
        }
    }
}

// How often a runtime looks whether a stop's grace period ran out.
constexpr std::chrono::milliseconds kGraceCheckInterval{50};

// Once a stop's grace period ran out with writes still in flight, gives back the locks
// they hold on this runtime, so their keys are not held for a whole lease after the
// process ends; ends early when `abort` is requested. The order, all within
// kStopLockReleaseWait of the grace's end (zendrova_storage::release_held_locks):
//  1. the locks of writes that have not begun their commit are marked lost (those writes
//     commit nothing) and released on every peer at once;
//  2. the locks of writes that are committing (an object PUT, CompleteMultipartUpload, a
//     part's placement, a DELETE) stay held until the commit ends or fails, then are
//     released the same way;
//  3. a commit still under way when the wait runs out keeps its locks: the process ends
//     under it and they lapse on the tables, since a release could overtake the commit's
//     own requests to a peer;
//  4. this runtime reports (lock_release_done) and the stop thread ends the process once
//     every runtime has, or when the wait has run out.
Task<void> release_locks_when_cut(zendrova_io::AbortSource* abort) {
    while (!stop_grace_over()) {
        Task<void> wait = zendrova_io::sleep(kGraceCheckInterval);
        co_await wait.under_scope(abort->scope());
        if (abort->abort_requested()) co_return;
    }
    Task<void> released = zendrova_storage::release_held_locks(kStopLockReleaseWait);
    co_await std::move(released);
    lock_release_done();
}

// The RPC server task of one runtime: serves this runtime's local disks, the node's lock
// table and endpoint table until the serve loop ends (logged at ERROR) or `stop` is
// cancelled.
Task<void> run_rpc_task(size_t index, zendrova_io::http::TcpListener listener,
                        std::vector<rpc_server::DiskRef> disks, std::shared_ptr<LockServer> locks,
                        std::shared_ptr<rpc_server::EndpointTable> endpoints,
                        std::optional<zendrova_io::http::TlsAcceptor> tls,
                        rpc_server::PeerAuth auth, zendrova_io::CancelScope* stop) {
    rpc_server::RpcAppState state(disks, std::move(locks), std::move(endpoints));
    Task<Result<void, std::string>> loop =
        rpc_server::serve(std::move(listener), std::move(state), std::move(tls), std::move(auth));
    auto ended = co_await loop.under_scope(stop);
    if (!ended) ZV_LOG_ERROR(kTarget, "rpc serve error: " + ended.error(), {{"runtime_id", index}});
}

// The S3 server task of one runtime: serves `port` from the listener's bind on (503 until
// the engine is built, see s3::PortHandler) until the serve loop ends or `stop` is
// cancelled.
Task<void> run_s3_task(size_t index, zendrova_io::Rc<s3::app::PortHandler> port,
                       zendrova_io::http::TcpListener listener,
                       std::shared_ptr<const Config> config,
                       std::optional<zendrova_io::http::TlsAcceptor> tls,
                       zendrova_io::CancelScope* stop) {
    Task<void> loop = s3::app::serve(std::move(port), std::move(listener), std::move(config),
                                     std::move(tls), index);
    co_await loop.under_scope(stop);
}

// What a runtime runs: the sweepers of the lock table and of the staging volumes
// (runtime 0) and the release of its locks when a stop's grace runs out, under one gate,
// the RPC server task and the S3 server task. Every way out of the runtime once they have
// started goes through `finish`, so none outlives the objects it works on.
struct BackgroundTasks {
    zendrova_io::AbortSource stop_sweeper;
    zendrova_io::Gate sweeper;
    zendrova_io::CancelScope stop_rpc;
    std::optional<zendrova_io::JoinHandle<void>> rpc;
    zendrova_io::CancelScope stop_s3;
    std::optional<zendrova_io::JoinHandle<void>> s3;

    // Waits for the S3 task and then the RPC task to end (stopping each first with
    // `stop_first`), then stops the sweeper.
    Task<void> finish(bool stop_first) {
        if (s3) {
            if (stop_first) stop_s3.cancel();
            (void)co_await *s3;
            s3.reset();
        }
        if (rpc) {
            if (stop_first) stop_rpc.cancel();
            (void)co_await *rpc;
            rpc.reset();
        }
        stop_sweeper.request_abort();
        co_await sweeper.close();
    }
};

}  // namespace

size_t storage_descriptor_reserve(const Config& config, size_t runtimes) {
    const size_t disks = config.data_dirs.size();
    const size_t peers = config.nodes.empty() ? 0 : config.nodes.size() - 1;
    return kReserveForProcess + disks +
           runtimes * (kReservePerRuntime + disks * kReservePerLocalDisk + peers * kReservePerPeer);
}

rpc_server::PeerAuth rpc_peer_auth(const Config& config, const TlsMaterial& tls) {
    if (tls.rpc_acceptor()) return rpc_server::PeerAuth::client_certificate();
    ZV_ASSERT(!config.credentials.empty(), "config validation requires a credential");
    // Tokens name this node by its address in the `nodes` table, as its peers reach it.
    std::string audience = config.rpc_addr.to_string();
    if (const zendrova_storage::NodeAddr* self = config.find_node(config.self_id)) {
        if (auto addr = zendrova_io::http::parse_socket_addr(self->rpc_addr)) {
            audience = zendrova_io::http::format_socket_addr(*addr);
        }
    }
    // One record of accepted tokens for the whole process, whichever runtime a replay
    // reaches, and with it the epoch of this start: drawn once, so every runtime thread
    // refuses what the node accepted before it restarted.
    static const auto guard =
        std::make_shared<zendrova_io::rpc::ReplayGuard>(zendrova_io::rpc::new_epoch());
    return rpc_server::PeerAuth::token(
        zendrova_io::rpc::PeerAuthKey::derive(config.credentials.front().secret_key),
        std::move(audience), guard);
}

Task<Result<void, ErrorChain>> run_storage_runtime(size_t index, NodeShared shared) {
    const Config& config = *shared.config;
    PublishGuard publish_guard{index == 0 ? shared.bootstrap_id : nullptr};

    // Runtime 0 starts the node agent before anything else; only choosing its address or
    // creating its thread can fail here, and that ends this runtime (and, through the
    // publish guard, the others) with the agent's own error text.
    if (index == 0) {
        auto agent = node_agent::spawn(shared.config, shared.tls, {});
        if (!agent) co_return unexpected(ErrorChain(agent.error()));
    }

    const zendrova_storage::NodeAddr* self = config.find_node(config.self_id);
    ZV_ASSERT(self != nullptr, "config validation guarantees self_id is in nodes");

    // Local disks, in data_dirs order.
    std::vector<std::shared_ptr<zendrova_io::LocalFsBackend>> local;
    local.reserve(config.data_dirs.size());
    for (size_t i = 0; i < config.data_dirs.size(); ++i) {
        const std::string path = config.data_dirs[i].native();
        // Every disk applies a write's operations only while this node's lock table holds
        // the write's lock.
        auto opened = zendrova_io::LocalFsBackend::open(path, shared.lock_server);
        if (!opened) {
            co_return unexpected(
                ErrorChain(opened.error().message())
                    .context(fmt::format("runtime {}: init local disk {} at {}", index, i, path)));
        }
        local.push_back(std::make_shared<zendrova_io::LocalFsBackend>(std::move(opened).value()));
    }
    // What an earlier process left; runtime 0 sweeps before any runtime serves (the others
    // wait for its deployment id), and again while the node runs.
    if (index == 0) {
        for (const auto& disk : local) sweep_leftovers(*disk);
    }

    zendrova_storage::BackendMap disks;
    disks.reserve(config.total_disks());
    std::unordered_map<NodeId, zendrova_io::LockPeerRef> lock_peers;
    lock_peers.reserve(config.nodes.size());
    auto local_lock_peer = std::make_shared<LocalLockPeer>(shared.lock_server);
    // One HTTP/2 client per other node on this runtime, shared by all of that node's remote
    // disks and its lock peer (disk 0's backend).
    std::unordered_map<NodeId, zendrova_io::Rc<zendrova_io::remote_fs::PeerClient>> peers;
    peers.reserve(config.nodes.empty() ? 0 : config.nodes.size() - 1);
    // Peers reached without TLS know this node's requests by their token, keyed from the
    // first credential that every node of the cluster lists.
    const zendrova_io::http::TlsConnector rpc_connector = shared.tls.rpc_connector();
    std::optional<zendrova_io::rpc::PeerAuthKey> peer_auth;
    if (!rpc_connector && !config.credentials.empty()) {
        peer_auth = zendrova_io::rpc::PeerAuthKey::derive(config.credentials.front().secret_key);
    }
    // A shard read takes one unit of each disk a round: its peer sends at most about one
    // unit ahead of it, which the read charges to its response's budget.
    zendrova_io::http::ClientOptions peer_options;
    peer_options.stream_window = zendrova_storage::kShardUnit;
    for (const zendrova_storage::NodeAddr& node : config.nodes) {
        if (node.id == config.self_id) {
            for (size_t i = 0; i < local.size(); ++i) {
                disks[DiskAddr{config.self_id, static_cast<uint16_t>(i)}] = local[i];
            }
            lock_peers[config.self_id] = local_lock_peer;
            continue;
        }
        const std::optional<sockaddr_storage> addr =
            zendrova_io::http::parse_socket_addr(node.rpc_addr);
        ZV_ASSERT(addr.has_value(), "config validation guarantees every rpc_addr parses");
        auto peer = zendrova_io::make_rc<zendrova_io::remote_fs::PeerClient>(
            *addr, rpc_connector, peer_auth, peer_options);
        lock_peers[node.id] = std::make_shared<zendrova_io::remote_fs::RemoteBackend>(peer, 0);
        peers[node.id] = std::move(peer);
    }

    std::vector<std::pair<std::string, std::string>> credentials;
    credentials.reserve(config.credentials.size());
    for (const Credential& c : config.credentials)
        credentials.emplace_back(c.access_key, c.secret_key);
    auto auth = zendrova_io::make_rc<s3::AuthState>(config.region, std::move(credentials));

    // The S3 listener of this runtime; the kernel spreads connections over every
    // runtime's socket on the same address.
    sockaddr_storage s3_addr;
    config.s3_addr.to_sockaddr(s3_addr);
    auto s3_listener = zendrova_io::http::bind_reuseport(
        s3_addr, zendrova_io::http::BindEvent{"zendrovad::s3::listener",
                                              "s3 listener bound (SO_REUSEPORT)"});
    if (!s3_listener) {
        co_return unexpected(ErrorChain(os_error_text(s3_listener.error()))
                                 .context(fmt::format("runtime {}: bind s3 on {}", index,
                                                      config.s3_addr.to_string())));
    }
    // The RPC listener of this runtime, bound like the S3 one.
    sockaddr_storage rpc_addr;
    config.rpc_addr.to_sockaddr(rpc_addr);
    auto rpc_listener = rpc_server::bind_reuseport(rpc_addr);
    if (!rpc_listener) {
        co_return unexpected(ErrorChain(os_error_text(rpc_listener.error()))
                                 .context(fmt::format("runtime {}: bind rpc on {}", index,
                                                      config.rpc_addr.to_string())));
    }
    ZV_LOG_INFO(kTarget, "runtime serving",
                {{"runtime_id", index},
                 {"s3", config.s3_addr.to_string()},
                 {"rpc", config.rpc_addr.to_string()}});

    // Runtime 0 sweeps the node's lock table and its disks' staging while it serves.
    BackgroundTasks background;
    if (index == 0) {
        start_sweeper(background.sweeper, background.stop_sweeper, shared.lock_server,
                      std::chrono::seconds(60));
        (void)background.sweeper.spawn(sweep_leftovers_every(
            local, std::chrono::seconds(config.staging_sweep_secs), &background.stop_sweeper));
    }
    // Every runtime takes locks for the writes it serves.
    expect_lock_release();
    (void)background.sweeper.spawn(release_locks_when_cut(&background.stop_sweeper));
    // The RPC server answers peers from here on, through the bootstrap (their format reads
    // and writes) to the end of the runtime.
    {
        std::optional<zendrova_io::http::TlsAcceptor> rpc_tls;
        if (auto acceptor = shared.tls.rpc_acceptor()) rpc_tls = std::move(acceptor);
        std::vector<rpc_server::DiskRef> rpc_disks(local.begin(), local.end());
        background.rpc = zendrova_io::spawn_joinable(
            run_rpc_task(index, std::move(rpc_listener).value(), std::move(rpc_disks),
                         shared.lock_server, shared.endpoints, std::move(rpc_tls),
                         rpc_peer_auth(config, shared.tls), &background.stop_rpc));
    }
    // The S3 port answers from here on: 503 while the node waits for its cluster, then the
    // S3 routes once the engine is built, on the same listener and connections.
    auto port = zendrova_io::make_rc<s3::app::PortHandler>(
        [cell = shared.bootstrap_id] { return cell->state() == BootstrapCell::State::kPublished; });
    {
        std::optional<zendrova_io::http::TlsAcceptor> s3_tls;
        if (auto acceptor = shared.tls.s3_acceptor()) s3_tls = std::move(acceptor);
        background.s3 = zendrova_io::spawn_joinable(
            run_s3_task(index, port, std::move(s3_listener).value(), shared.config,
                        std::move(s3_tls), &background.stop_s3));
    }

    // Every disk of every other node, each through its node's one client.
    for (const zendrova_storage::NodeAddr& node : config.nodes) {
        if (node.id == config.self_id) continue;
        auto peer = peers.find(node.id);
        ZV_ASSERT(peer != peers.end(), "peer_id present");
        if (config.transport == TransportMode::kRdma) {
            co_await background.finish(true);
            co_return unexpected(
                ErrorChain("rdma transport selected but build lacks rdma feature"));
        }
        for (uint16_t d = 0; d < node.disk_count; ++d) {
            disks[DiskAddr{node.id, d}] =
                std::make_shared<zendrova_io::remote_fs::RemoteBackend>(peer->second, d);
        }
    }

    zendrova_io::Uuid deployment_id;
    if (index == 0) {
        zendrova_storage::format::BootstrapInputs in;
        uint32_t position = 1;
        for (const zendrova_storage::NodeAddr& node : config.nodes) {
            for (uint16_t d = 0; d < node.disk_count; ++d, ++position) {
                auto it = disks.find(DiskAddr{node.id, d});
                ZV_ASSERT(it != disks.end(), "backend for every disk");
                const bool is_local = node.id == config.self_id;
                (is_local ? in.local : in.remote).push_back(it->second.get());
                (is_local ? in.local_positions : in.remote_positions).push_back(position);
            }
            in.node_ids.push_back(node.id);
        }
        std::sort(in.node_ids.begin(), in.node_ids.end());
        in.self_id = config.self_id;
        in.set_drive_count = config.set_drive_count;
        in.timeout = shared.bootstrap_timeout;
        // Whether this node's disks held no format record as this process began its
        // bootstrap. A bootstrap that then succeeds joined a deployment created since: the
        // seed formats only a cluster whose every disk is blank, and a node never joins
        // with a blank disk of its own. No earlier lock table of this node can have
        // granted a lease in it, and the table's quiet period ends at once.
        Task<std::vector<zendrova_storage::FormatAnswer>> survey =
            zendrova_storage::format::read_all(in.local);
        const std::vector<zendrova_storage::FormatAnswer> at_start = co_await std::move(survey);
        const bool blank_at_start =
            !at_start.empty() && zendrova_storage::format::all_ok_none(at_start);
        Task<Result<zendrova_io::Uuid, zendrova_storage::FormatError>> bootstrap =
            zendrova_storage::format::bootstrap_format(std::move(in));
        auto agreed = co_await std::move(bootstrap);
        if (!agreed) {
            ErrorChain e(agreed.error().message());
            using Missing = zendrova_storage::FormatError::LocalDiskMissingFormat;
            if (const Missing* m = agreed.error().as<Missing>(); m && !m->disks.empty()) {
                e = std::move(e).context(fmt::format("local disks without a format record: {}",
                                                     fmt::join(m->disks, ", ")));
            }
            co_await background.finish(true);
            co_return unexpected(
                std::move(e).context(fmt::format("runtime {}: cluster format bootstrap", index)));
        }
        deployment_id = *agreed;
        if (blank_at_start && shared.lock_server->end_quiet()) {
            ZV_LOG_INFO(kTarget, "lock table counts its grants at once: the deployment is new",
                        {{"deployment_id", deployment_id.to_string()}});
        }
        shared.bootstrap_id->set(deployment_id);
        publish_guard.cell = nullptr;
        ZV_LOG_INFO(kTarget, "cluster bootstrap complete",
                    {{"deployment_id", deployment_id.to_string()}});
    } else {
        Task<Result<zendrova_io::Uuid, ErrorChain>> wait =
            await_deployment_id(index, shared.bootstrap_id);
        auto published = co_await std::move(wait);
        if (!published) {
            co_await background.finish(true);
            co_return unexpected(std::move(published).error());
        }
        deployment_id = *published;
    }

    zendrova_storage::ClusterConfig cluster{config.nodes, config.set_drive_count,
                                            config.default_parity_count, deployment_id};
    std::vector<zendrova_io::Rc<zendrova_storage::DlockClient>> dlocks;
    const size_t sets = std::max<size_t>(cluster.num_sets(), 1);
    dlocks.reserve(sets);
    for (size_t s = 0; s < sets; ++s) {
        std::vector<zendrova_io::LockPeerRef> peers;
        for (NodeId id : cluster.set_node_ids(s)) {
            auto it = lock_peers.find(id);
            ZV_ASSERT(it != lock_peers.end(), "every NodeId in set_node_ids must have a LockPeer");
            peers.push_back(it->second);
        }
        dlocks.push_back(zendrova_io::make_rc<zendrova_storage::DlockClient>(std::move(peers)));
    }
    auto engine = zendrova_io::make_rc<zendrova_storage::Engine>(
        std::move(cluster), std::move(dlocks), std::move(disks), config.self_id);
    port->ready(s3::build_router(s3::AppState(std::move(engine), std::move(auth), shared.store),
                                 shared.config)
                    .into_handler());
    ZV_LOG_INFO(kTarget, "runtime ready: s3 routes served", {{"runtime_id", index}});
    auto s3_end = co_await *background.s3;
    background.s3.reset();
    // Then the RPC task: the runtime keeps answering its peers until that ends too.
    co_await background.finish(false);
    if (!s3_end) {
        co_return unexpected(ErrorChain(s3_end.error().message())
                                 .context(fmt::format("runtime {}: s3 server task", index)));
    }
    co_return Result<void, ErrorChain>();
}

}  // namespace zendrovad
