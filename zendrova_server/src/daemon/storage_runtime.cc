#include "daemon/storage_runtime.h"

#include "zendrova_io/assert.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/gate.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_storage/cluster.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/engine.h"
#include "zendrova_storage/format.h"
#include "zendrovad/node_agent/agent.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/auth.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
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

}  // namespace

Task<Result<void, ErrorChain>> run_storage_runtime(size_t index, NodeShared shared) {
    const Config& config = *shared.config;
    PublishGuard publish_guard{index == 0 ? shared.bootstrap_id : nullptr};

    // Runtime 0 starts the node agent before anything else; only choosing its address or
    // creating its thread can fail here, and that ends this runtime (and, through the
    // publish guard, the others).
    if (index == 0) {
        auto agent = node_agent::spawn(shared.config, shared.tls, {});
        if (!agent) {
            co_return unexpected(ErrorChain(agent.error())
                                     .context(fmt::format("runtime {}: start node agent", index)));
        }
    }

    const zendrova_storage::NodeAddr* self = config.find_node(config.self_id);
    ZV_ASSERT(self != nullptr, "config validation guarantees self_id is in nodes");

    // Local disks, in data_dirs order.
    std::vector<std::shared_ptr<zendrova_io::LocalFsBackend>> local;
    local.reserve(config.data_dirs.size());
    for (size_t i = 0; i < config.data_dirs.size(); ++i) {
        const std::string path = config.data_dirs[i].native();
        auto opened = zendrova_io::LocalFsBackend::open(path);
        if (!opened) {
            co_return unexpected(
                ErrorChain(opened.error().message())
                    .context(fmt::format("runtime {}: init local disk {} at {}", index, i, path)));
        }
        local.push_back(std::make_shared<zendrova_io::LocalFsBackend>(std::move(opened).value()));
    }

    zendrova_storage::BackendMap disks;
    disks.reserve(config.total_disks());
    std::unordered_map<NodeId, zendrova_io::LockPeerRef> lock_peers;
    lock_peers.reserve(config.nodes.size());
    auto local_lock_peer = std::make_shared<LocalLockPeer>(shared.lock_server);
    for (const zendrova_storage::NodeAddr& node : config.nodes) {
        if (node.id != config.self_id) continue;
        for (size_t i = 0; i < local.size(); ++i) {
            disks[DiskAddr{config.self_id, static_cast<uint16_t>(i)}] = local[i];
        }
        lock_peers[config.self_id] = local_lock_peer;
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
    ZV_LOG_INFO(kTarget, "runtime serving",
                {{"runtime_id", index},
                 {"s3", config.s3_addr.to_string()},
                 {"rpc", config.rpc_addr.to_string()}});

    // Other nodes' disks and lock tables are reached over the internode RPC, which this
    // build does not have yet: refuse rather than run a cluster with missing disks.
    for (const zendrova_storage::NodeAddr& node : config.nodes) {
        if (node.id == config.self_id) continue;
        if (config.transport == TransportMode::kRdma) {
            co_return unexpected(
                ErrorChain("rdma transport selected but build lacks rdma feature"));
        }
        co_return unexpected(ErrorChain(fmt::format(
            "runtime {}: node {} is remote, and this build has no internode RPC to reach it", index,
            node.id)));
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
            co_return unexpected(
                std::move(e).context(fmt::format("runtime {}: cluster format bootstrap", index)));
        }
        deployment_id = *agreed;
        shared.bootstrap_id->set(deployment_id);
        publish_guard.cell = nullptr;
        ZV_LOG_INFO(kTarget, "cluster bootstrap complete",
                    {{"deployment_id", deployment_id.to_string()}});
    } else {
        Task<Result<zendrova_io::Uuid, ErrorChain>> wait =
            await_deployment_id(index, shared.bootstrap_id);
        auto published = co_await std::move(wait);
        if (!published) co_return unexpected(std::move(published).error());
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
    std::optional<zendrova_io::http::TlsAcceptor> s3_tls;
    if (auto acceptor = shared.tls.s3_acceptor()) s3_tls = std::move(acceptor);
    // Runtime 0 sweeps the node's lock table while it serves; the sweeper stops with it.
    zendrova_io::AbortSource stop_background;
    zendrova_io::Gate background;
    if (index == 0) {
        start_sweeper(background, stop_background, shared.lock_server, std::chrono::seconds(60));
    }
    auto s3_task = zendrova_io::spawn_joinable(
        s3::app::serve(std::move(engine), std::move(auth), shared.store,
                       std::move(s3_listener).value(), shared.config, std::move(s3_tls), index));
    auto s3_end = co_await s3_task;
    stop_background.request_abort();
    co_await background.close();
    if (!s3_end) {
        co_return unexpected(ErrorChain(s3_end.error().message())
                                 .context(fmt::format("runtime {}: s3 server task", index)));
    }
    co_return Result<void, ErrorChain>();
}

}  // namespace zendrovad
