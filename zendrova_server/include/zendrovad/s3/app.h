#pragma once

// The S3 server of one runtime: its handler state, its router and its serve task.

#include "zendrova_io/http/message.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/http/tls.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/config.h"
#include "zendrovad/s3/auth.h"
#include "zendrovad/s3/in_memory_store.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace zendrovad::s3 {

// The handles every S3 handler of one runtime works with. The engine and the
// authentication state belong to the runtime's thread; the cache store is the node's one
// store, shared with the other runtimes.
struct AppStateInner {
    zendrova_io::Rc<zendrova_storage::Engine> engine;
    zendrova_io::Rc<AuthState> auth;
    std::shared_ptr<InMemoryStore> store;
};

// A handle to one runtime's AppStateInner, cloned for every request (a non-atomic count
// increment). Runtime-thread only.
class AppState {
public:
    AppState(zendrova_io::Rc<zendrova_storage::Engine> engine, zendrova_io::Rc<AuthState> auth,
             std::shared_ptr<InMemoryStore> store);

    zendrova_storage::Engine& engine() const { return *inner_->engine; }
    const AuthState& auth() const { return *inner_->auth; }
    const zendrova_io::Rc<AuthState>& auth_handle() const { return inner_->auth; }
    InMemoryStore& store() const { return *inner_->store; }

private:
    zendrova_io::Rc<AppStateInner> inner_;
};

// The S3 router of one runtime, in registration order: GET "/" (ListBuckets), the admin
// routes (config view, ping, cluster info), the bucket routes "/{bucket}" and
// "/{bucket}/", the object routes "/{bucket}/{*key}", the cache routes
// "/zendrova/cache/{*key}" and the fallback `not_found`, all under Signature Version 4
// and, inside it, the admission against the process's descriptor budget (503 SlowDown for
// a request that finds no room, see src/s3/admission.h);
// then the metrics page "/zendrova/admin/v1/metrics", which needs no credentials; then
// the metering layer around everything. A path matched with a method it lacks answers
// 405 with "allow" once authenticated; HEAD runs GET where a route has no HEAD of its own.
// Request bodies are never limited by the router: each handler bounds what it buffers.
zendrova_io::http::Router build_router(AppState state, std::shared_ptr<const Config> config);

// The router's fallback: 400 "MalformedRequest" "no route matches method+path". The body
// is not read.
zendrova_io::Task<zendrova_io::http::Response> not_found(zendrova_io::http::Request req);

namespace app {

// The HTTP server's options for the S3 port from the configuration's [s3_limits]: the
// response budget and its connection share (derived from the machine's memory when not
// set; a derived share never above a set budget) and the progress rule.
zendrova_io::http::ServerOptions server_options(const S3LimitsToml& limits);

// What one runtime's S3 port answers, from the moment its listener is bound: until
// ready() hands it the S3 router, every request is answered at once with
// not_ready_response(), so a client or load balancer learns that the node waits instead of
// hanging on an unanswered connection; from then on every request, on connections old and
// new alike, goes to the router. The listener and its connections are the same throughout:
// a client that kept its connection after a 503 is served on it once the node is ready.
// Once `agreed` says the cluster has agreed on the deployment id, the router is only the
// moments away that building this runtime's engine takes: a request that arrives then
// waits for it (at most kReadyWait) rather than being refused while the node's other
// runtimes already serve. Runtime-thread only.
class PortHandler {
public:
    static constexpr zendrova_io::Duration kReadyWait = std::chrono::seconds(5);

    explicit PortHandler(std::function<bool()> agreed) : agreed_(std::move(agreed)) {}
    // Hands over the router. REQUIRES: called at most once.
    void ready(zendrova_io::http::Handler router);
    bool is_ready() const { return router_.has_value(); }
    // The handler the HTTP server runs; it shares this object.
    static zendrova_io::http::Handler handler(zendrova_io::Rc<PortHandler> port);

private:
    static zendrova_io::Task<zendrova_io::http::Response> await_ready(
        zendrova_io::Rc<PortHandler> port, zendrova_io::http::Request req);

    std::function<bool()> agreed_;
    std::optional<zendrova_io::http::Handler> router_;
};

// The answer of a port whose node is not ready yet: 503 "ServiceUnavailable" with an S3
// error document saying what it waits for, and "retry-after: 1". No request body is read.
zendrova_io::http::Response not_ready_response();

// The S3 serve task of one runtime: serves `port`'s handler on `listener`, over TLS when
// `tls` is given, until the HTTP server ends; then logs ERROR "s3 serve loop exited"
// (target "zendrovad", field runtime_id) unless the caller's scope was cancelled. A serve
// loop that ends with an error first logs it ("http serve (plaintext) exited: " or "http
// serve (tls) exited: " and the error, target "zendrovad::s3::app").
zendrova_io::Task<void> serve(zendrova_io::Rc<PortHandler> port,
                              zendrova_io::http::TcpListener listener,
                              std::shared_ptr<const Config> config,
                              std::optional<zendrova_io::http::TlsAcceptor> tls,
                              std::size_t runtime_id);

}  // namespace app

}  // namespace zendrovad::s3
