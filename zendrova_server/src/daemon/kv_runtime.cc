#include "daemon/kv_runtime.h"

#include "zendrova_io/assert.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/log.h"
#include "zendrova_storage/kv_engine.h"
#include "zendrovad/node_agent/agent.h"
#include "zendrovad/rpc/app_state.h"
#include "zendrovad/rpc/kv_handler.h"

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

// The RPC port of a kv node: POST "/v1/kv" on the router state. Ends only when the HTTP
// serve loop fails, with "rpc serve (tls|plaintext) exited: <error>".
Task<Result<void, std::string>> serve_rpc(http::TcpListener listener, rpc_server::RpcAppState state,
                                          std::optional<http::TlsAcceptor> tls) {
    http::Router router;
    router.route("/v1/kv", "POST", [state](http::Request req) {
        return rpc_server::handle_kv(state, std::move(req));
    });
    http::ServerOptions options;
    options.log_target = "zendrovad::rpc_server";
    if (tls) {
        http::TlsTcpListener tls_listener(std::move(listener), std::move(*tls), options);
        auto ended = co_await http::serve(std::move(tls_listener), std::move(router).into_handler(),
                                          options);
        if (!ended) co_return unexpected("rpc serve (tls) exited: " + ended.error());
        co_return Result<void, std::string>();
    }
    auto ended =
        co_await http::serve(std::move(listener), std::move(router).into_handler(), options);
    if (!ended) co_return unexpected("rpc serve (plaintext) exited: " + ended.error());
    co_return Result<void, std::string>();
}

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
    if (auto agent = node_agent::spawn(config, tls, std::move(kv_stats)); !agent) {
        co_return unexpected(ErrorChain(agent.error()).context("kv-tcp: start node agent"));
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
    auto served =
        co_await serve_rpc(std::move(listener).value(), std::move(state), std::move(acceptor));
    if (!served) co_return unexpected(ErrorChain(std::move(served).error()));
    co_return Result<void, ErrorChain>();
}

}  // namespace zendrovad::kv_runtime
