#include "zendrovad/s3/app.h"

#include "s3/admission.h"
#include "s3/handlers/admin.h"
#include "s3/handlers/bucket_query.h"
#include "s3/handlers/cache.h"
#include "s3/handlers/object_common.h"
#include "s3/handlers/operations.h"
#include "zendrova_io/assert.h"
#include "zendrova_io/log.h"
#include "zendrova_io/net_metrics.h"
#include "zendrova_io/runtime/time.h"
#include "zendrovad/s3/error.h"
#include "zendrovad/s3/metrics.h"
#include "zendrovad/s3/receive_rate.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zendrovad::s3 {

using zendrova_io::Rc;
using zendrova_io::Task;
using zendrova_io::http::Handler;
using zendrova_io::http::Request;
using zendrova_io::http::Response;
using zendrova_io::http::Router;

AppState::AppState(Rc<zendrova_storage::Engine> engine, Rc<AuthState> auth,
                   std::shared_ptr<InMemoryStore> store)
    : inner_(zendrova_io::make_rc<AppStateInner>(
          AppStateInner{std::move(engine), std::move(auth), std::move(store)})) {}

Task<Response> not_found(Request) {
    co_return AppError(AppError::MalformedRequest{"no route matches method+path"}).into_response();
}

namespace {

using StateHandler = Task<Response> (*)(AppState, Request);
using ConfigHandler = Response (*)(const Config&);

// A router handler that runs `fn` with a clone of the state.
Handler with_state(const AppState& state, StateHandler fn) {
    return [state, fn](Request req) { return fn(state, std::move(req)); };
}

// The plain-text 400 of a query that the route's handler would not decode, which comes
// before any other answer. The bucket's HEAD and POST do not read the query.
std::optional<Response> undecodable_query(S3Resource resource, std::string_view method,
                                          std::optional<std::string_view> raw) {
    if (resource == S3Resource::Bucket && method != "HEAD" && method != "POST") {
        auto q = BucketQuery::decode(raw);
        if (!q) return std::move(q).error();
    }
    if (resource == S3Resource::Object) {
        auto q = ObjectQuery::decode(raw);
        if (!q) return std::move(q).error();
    }
    return std::nullopt;
}

Task<Response> answer(Response r) { co_return r; }

// Not a coroutine itself: a served request's task is the handler's own, with no frame of
// this layer around it.
Task<Response> serve_if_offered(const AppState& state, S3Resource resource, Request req) {
    if (std::optional<Response> bad = undecodable_query(resource, req.method, req.query())) {
        return answer(std::move(*bad));
    }
    const S3Decision decision = decide_operation(
        resource, req.method, req.query().value_or(std::string_view()), req.headers);
    if (decision.refusal) return answer(decision.refusal->into_response());
    return decision.handler(state, std::move(req));
}

// An S3 route's handler: the table of what `resource` serves (operations.h) picks the
// operation's handler, or refuses the request before any handler runs, once its query is
// known to decode.
Handler s3_route(const AppState& state, S3Resource resource) {
    return [state, resource](Request req) {
        return serve_if_offered(state, resource, std::move(req));
    };
}

// The path patterns of a resource's routes.
std::span<const char* const> patterns_of(S3Resource resource) {
    static constexpr const char* kService[] = {"/"};
    static constexpr const char* kBucket[] = {"/{bucket}", "/{bucket}/"};
    static constexpr const char* kObject[] = {"/{bucket}/{*key}"};
    switch (resource) {
        case S3Resource::Service:
            return kService;
        case S3Resource::Bucket:
            return kBucket;
        case S3Resource::Object:
            return kObject;
    }
    return {};
}

// Registers every route the table of operations serves on the resources in `which`.
void route_served(Router& r, const AppState& state, std::initializer_list<S3Resource> which) {
    const std::vector<S3Route> routes = served_routes();
    for (const S3Resource resource : which) {
        for (const char* pattern : patterns_of(resource)) {
            for (const S3Route& route : routes) {
                if (route.resource != resource) continue;
                r.route(pattern, route.method, s3_route(state, resource));
            }
        }
    }
}

Task<Response> answer_config(std::shared_ptr<const Config> config, ConfigHandler fn) {
    co_return fn(*config);
}

Handler with_config(const std::shared_ptr<const Config>& config, ConfigHandler fn) {
    return [config, fn](Request) { return answer_config(config, fn); };
}

Task<Response> metrics_page(Request) {
    co_return Response::text(200, "text/plain; charset=utf-8",
                             metrics::render_page(zendrova_io::net_metrics::render()));
}

}  // namespace

Router build_router(AppState state, std::shared_ptr<const Config> config) {
    Router r;
    route_served(r, state, {S3Resource::Service});
    r.route("/zendrova/admin/v1/config", "GET", with_config(config, serve_admin_config));
    r.route("/zendrova/admin/v1/ping", "GET", with_config(config, serve_admin_ping));
    r.route("/zendrova/admin/v1/cluster/info", "GET", with_config(config, serve_cluster_info));
    route_served(r, state, {S3Resource::Bucket, S3Resource::Object});
    // The cache holds node memory: it is authenticated like the S3 routes.
    r.route("/zendrova/cache/{*key}", "GET", with_state(state, cache_get));
    r.route("/zendrova/cache/{*key}", "PUT", with_state(state, cache_put));
    r.fallback(not_found);
    // Inside the signature check: only an authenticated request can make others wait.
    r.layer(
        admit_by_descriptors(DescriptorCharges(state.engine().config(), state.engine().self_id())));
    // Outside the admission: a wait for descriptors is not the client's time.
    r.layer(hold_to_receive_rate(
        ReceiveRate{config->s3_limits.min_recv_bytes,
                    std::chrono::seconds(config->s3_limits.min_recv_window_secs)}));
    r.layer(sigv4(state.auth_handle()));
    // The metrics page shows counters only and is open to scrapers.
    r.route("/zendrova/admin/v1/metrics", "GET", metrics_page);
    r.layer(metrics::meter);
    // No request-body limit: bodies are streamed, and each handler that buffers one
    // bounds it itself.
    return r;
}

namespace app {

zendrova_io::http::ServerOptions server_options(const S3LimitsToml& limits) {
    zendrova_io::http::ServerOptions o;
    if (limits.response_budget_bytes) o.response_budget = *limits.response_budget_bytes;
    if (limits.connection_budget_bytes) {
        o.connection_budget = *limits.connection_budget_bytes;
    } else {
        o.connection_budget = std::min(o.connection_budget, o.response_budget);
    }
    o.min_send_bytes = limits.min_send_bytes;
    o.min_send_window = std::chrono::seconds(limits.min_send_window_secs);
    o.budget_wait = std::chrono::seconds(limits.budget_wait_secs);
    o.min_send_window_contended = std::chrono::seconds(limits.min_send_window_contended_secs);
    return o;
}

void PortHandler::ready(Handler router) {
    ZV_ASSERT(!router_, "a port is made ready once");
    router_ = std::move(router);
}

Handler PortHandler::handler(Rc<PortHandler> port) {
    // Not a coroutine itself: once ready, a request's task is the router's own. The router
    // is never replaced, so it outlives every task it returned.
    return [port = std::move(port)](Request req) -> Task<Response> {
        if (port->router_) return (*port->router_)(std::move(req));
        return await_ready(port, std::move(req));
    };
}

Task<Response> PortHandler::await_ready(Rc<PortHandler> port, Request req) {
    const auto until = std::chrono::steady_clock::now() + kReadyWait;
    while (!port->router_ && port->agreed_() && std::chrono::steady_clock::now() < until) {
        Task<void> pause = zendrova_io::sleep(std::chrono::milliseconds(10));
        co_await std::move(pause);
        // A client that went away reads no answer.
        zendrova_io::CancelScope* scope = co_await zendrova_io::detail::CurrentScope{};
        if (scope != nullptr && scope->cancelled()) break;
    }
    if (!port->router_) co_return not_ready_response();
    Task<Response> routed = (*port->router_)(std::move(req));
    co_return co_await std::move(routed);
}

Response not_ready_response() {
    Response r = s3_error_response(
        503, "ServiceUnavailable",
        "The node is starting: it waits for its cluster to agree on the format of its disks "
        "(the other nodes may not be up yet). Please retry.");
    r.headers.set("retry-after", "1");
    return r;
}

Task<void> serve(Rc<PortHandler> port, zendrova_io::http::TcpListener listener,
                 std::shared_ptr<const Config> config,
                 std::optional<zendrova_io::http::TlsAcceptor> tls, std::size_t runtime_id) {
    const zendrova_io::http::ServerOptions options = server_options(config->s3_limits);
    Handler handler = PortHandler::handler(std::move(port));
    if (!tls) {
        Task<zendrova_io::Result<void, std::string>> loop =
            zendrova_io::http::serve(std::move(listener), std::move(handler), options);
        auto ended = co_await std::move(loop);
        if (!ended) {
            ZV_LOG_ERROR("zendrovad::s3::app", "http serve (plaintext) exited: " + ended.error());
        }
    } else {
        zendrova_io::http::TlsTcpListener tls_listener(std::move(listener), std::move(*tls),
                                                       options);
        Task<zendrova_io::Result<void, std::string>> loop =
            zendrova_io::http::serve(std::move(tls_listener), std::move(handler), options);
        auto ended = co_await std::move(loop);
        if (!ended) {
            ZV_LOG_ERROR("zendrovad::s3::app", "http serve (tls) exited: " + ended.error());
        }
    }
    // A runtime that ends before it served (its bootstrap failed) stops the loop itself.
    zendrova_io::CancelScope* scope = co_await zendrova_io::detail::CurrentScope{};
    if (scope != nullptr && scope->cancelled()) co_return;
    ZV_LOG_ERROR("zendrovad", "s3 serve loop exited", {{"runtime_id", runtime_id}});
}

}  // namespace app

}  // namespace zendrovad::s3
