#include "daemon/kv_runtime.h"

#include "daemon/storage_runtime.h"
#include "zendrova_io/assert.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/log.h"
#include "zendrova_storage/kv_engine.h"
#include "zendrovad/node_agent/agent.h"
#include "zendrovad/rpc/app_state.h"
#include "zendrovad/rpc/server.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace zendrovad::kv_runtime {
namespace {

namespace http = zendrova_io::http;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

constexpr std::string_view kTarget = "zendrovad::kv_runtime";

}  // namespace

Task<Result<void, ErrorChain>> run_tcp(std::shared_ptr<const Config> config,
                                       std::shared_ptr<LockServer> locks, TlsMaterial tls) {
    ZV_ASSERT(config->kv_slab.has_value(), "validated: kv mode has [kv_slab]");
    const KvSlabToml& slab = *config->kv_slab;
    auto capacity = slab.capacity_bytes();
    if (!capacity) co_return unexpected(ErrorChain(std::move(capacity).error()));

    std::shared_ptr<zendrova_storage::KvEngine> engine =
        zendrova_storage::KvEngine::new_tcp(*capacity, slab.reserve_ttl_secs);

    // The node agent reports the engine's figures; it reads them from its own thread,
    // figure by figure, while this runtime updates them.
    node_agent::KvStatsSource kv_stats = [metrics = engine->metrics()] {
        const zendrova_storage::KvEngineStats s = metrics->snapshot();
        return node_agent::KvCacheStats{s.configured_capacity_bytes,
                                        s.attached,
                                        s.slot_bytes,
                                        s.slot_count,
                                        s.used_slots,
                                        s.used_bytes,
                                        s.served_blocks};
    };
    // A node agent that cannot start ends this runtime with its own error text.
    if (auto agent = node_agent::spawn(config, tls, std::move(kv_stats)); !agent) {
        co_return unexpected(ErrorChain(agent.error()));
    }

    const std::string rpc_text = config->rpc_addr.to_string();
    sockaddr_storage addr{};
    config->rpc_addr.to_sockaddr(addr);
    auto listener = http::bind_reuseport(
        addr, http::BindEvent{"zendrovad::rpc_server", "rpc listener bound (SO_REUSEPORT)"});
    if (!listener) {
        co_return unexpected(ErrorChain(fmt::format("{} (os error {})", listener.error().message(),
                                                    listener.error().code))
                                 .context("kv-tcp: bind rpc on " + rpc_text));
    }

    // The kv node's own endpoint table: it serves no RDMA endpoints, and says so.
    auto endpoints =
        std::make_shared<rpc_server::EndpointTable>(zendrova_io::rpc::RdmaEndpointsReply{true, {}});
    rpc_server::RpcAppState state({}, std::move(locks), std::move(endpoints), std::move(engine));
    std::optional<http::TlsAcceptor> acceptor;
    if (auto a = tls.rpc_acceptor()) acceptor = std::move(a);

    ZV_LOG_INFO(kTarget, "kv node (tcp) serving", {{"rpc", rpc_text}});
    // Every route of the RPC port, as on a storage node: without disks the internode
    // routes answer the disk index refusal, the lock rows reach this node's table.
    auto served = co_await rpc_server::serve(std::move(listener).value(), std::move(state),
                                             std::move(acceptor), rpc_peer_auth(*config, tls));
    if (!served) co_return unexpected(ErrorChain(std::move(served).error()));
    co_return Result<void, ErrorChain>();
}

}  // namespace zendrovad::kv_runtime
