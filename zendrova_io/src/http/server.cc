// Accept loops, the TLS listener and the choice of protocol per connection.

#include "zendrova_io/http/server.h"

#include "http/server_internal.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/channel.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"

#include <cerrno>

namespace zendrova_io::http {

using namespace std::chrono_literals;

Task<void> serve_connection(TransportPtr transport, SharedHandler handler, ServerOptions options) {
    const std::string alpn = transport->alpn();
    if (alpn == "h2") {
        co_await detail::serve_h2(std::move(transport), {}, std::move(handler), std::move(options));
        co_return;
    }
    if (alpn == "http/1.1") {
        co_await detail::serve_h1(std::move(transport), {}, std::move(handler), std::move(options));
        co_return;
    }
    // No protocol agreed: the client's first bytes tell. An HTTP/2 client starts with the
    // fixed preface; anything that departs from it is HTTP/1.
    const std::string_view preface = detail::kH2Preface;
    std::string initial;
    std::byte buf[4096];
    const MonoTime deadline = std::chrono::steady_clock::now() + options.header_timeout;
    while (initial.size() < preface.size() &&
           preface.substr(0, initial.size()) == std::string_view(initial)) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) co_return;
        auto r = co_await timeout(std::chrono::duration_cast<Duration>(left),
                                  transport->read(std::span<std::byte>(buf, sizeof(buf))));
        if (!r || !*r || **r == 0) co_return;
        initial.append(reinterpret_cast<const char*>(buf), **r);
    }
    if (std::string_view(initial).starts_with(preface)) {
        co_await detail::serve_h2(std::move(transport), std::move(initial), std::move(handler),
                                  std::move(options));
    } else {
        co_await detail::serve_h1(std::move(transport), std::move(initial), std::move(handler),
                                  std::move(options));
    }
}

namespace {

// One accept with the listeners' error policy: drops are retried at once and silently,
// other errors after a WARN and 10 ms. Nothing when the caller's scope is cancelled.
Task<std::optional<std::pair<Fd, sockaddr_storage>>> accept_with_policy(
    TcpListener& listener, const std::string& log_target) {
    for (;;) {
        CancelScope* scope = co_await zendrova_io::detail::CurrentScope{};
        if (scope != nullptr && scope->cancelled()) co_return std::nullopt;
        auto r = co_await listener.accept();
        if (r) co_return std::move(*r);
        if (r.error().code == ECANCELED) continue;  // the scope check above decides
        if (is_connection_drop(r.error())) continue;
        ZV_LOG_WARN(log_target, "tcp accept failed, sleeping for 10ms",
                    {{"error", r.error().message()}});
        co_await sleep(10ms);
    }
}

}  // namespace

struct TlsTcpListener::State {
    State(TcpListener l, TlsAcceptor a, ServerOptions o)
        : listener(std::move(l)), acceptor(std::move(a)), options(std::move(o)) {}

    TcpListener listener;
    TlsAcceptor acceptor;
    ServerOptions options;
    // Connections whose handshake is done, waiting for accept().
    Channel<std::pair<TransportPtr, sockaddr_storage>> ready{64};
    // Cancelled when the listener goes: ends the accept loop and the handshakes.
    CancelScope scope;
    bool started = false;
};

namespace {

Task<void> handshake_one(Rc<TlsTcpListener::State> st, Fd fd, sockaddr_storage peer) {
    auto r = co_await timeout(st->options.handshake_timeout,
                              tls_accept(std::move(fd), peer, st->acceptor));
    std::string error;
    if (!r) {
        error = "handshake timed out";
    } else if (!*r) {
        error = r->error().message();
    } else {
        auto sent = co_await st->ready.send(std::make_pair(std::move(**r), peer));
        (void)sent;  // a closed listener drops the connection
        co_return;
    }
    if (st->scope.cancelled()) co_return;
    ZV_LOG_WARN(st->options.log_target, "tls handshake failed",
                {{"peer", format_socket_addr(peer)}, {"error", error}});
}

Task<void> handshake_under_scope(Rc<TlsTcpListener::State> st, Fd fd, sockaddr_storage peer) {
    CancelScope* scope = &st->scope;
    Task<void> t = handshake_one(std::move(st), std::move(fd), peer);
    co_await t.under_scope(scope);
}

Task<void> tls_accept_loop(Rc<TlsTcpListener::State> st) {
    for (;;) {
        auto c = co_await accept_with_policy(st->listener, st->options.log_target);
        if (!c) co_return;
        spawn(handshake_under_scope(st, std::move(c->first), c->second));
    }
}

Task<void> tls_accept_loop_under_scope(Rc<TlsTcpListener::State> st) {
    CancelScope* scope = &st->scope;
    Task<void> t = tls_accept_loop(std::move(st));
    co_await t.under_scope(scope);
}

}  // namespace

TlsTcpListener::TlsTcpListener(TcpListener listener, TlsAcceptor acceptor, ServerOptions options)
    : state_(make_rc<State>(std::move(listener), std::move(acceptor), std::move(options))) {}
TlsTcpListener::TlsTcpListener(TlsTcpListener&&) noexcept = default;
TlsTcpListener& TlsTcpListener::operator=(TlsTcpListener&&) noexcept = default;
TlsTcpListener::~TlsTcpListener() {
    if (state_) {
        state_->scope.cancel();
        state_->ready.close();
    }
}

const sockaddr_storage& TlsTcpListener::local_addr() const { return state_->listener.local_addr(); }

Task<std::optional<std::pair<TransportPtr, sockaddr_storage>>> TlsTcpListener::accept() {
    if (!state_->started) {
        state_->started = true;
        spawn(tls_accept_loop_under_scope(state_));
    }
    co_return co_await state_->ready.recv();
}

Task<Result<void, std::string>> serve(TcpListener listener, Handler handler,
                                      ServerOptions options) {
    SharedHandler h = make_rc<Handler>(std::move(handler));
    for (;;) {
        auto c = co_await accept_with_policy(listener, options.log_target);
        if (!c) co_return Result<void, std::string>();
        spawn(serve_connection(std::make_unique<TcpTransport>(std::move(c->first), c->second), h,
                               options));
    }
}

Task<Result<void, std::string>> serve(TlsTcpListener listener, Handler handler,
                                      ServerOptions options) {
    SharedHandler h = make_rc<Handler>(std::move(handler));
    for (;;) {
        auto c = co_await listener.accept();
        if (!c) co_return Result<void, std::string>();
        spawn(serve_connection(std::move(c->first), h, options));
    }
}

}  // namespace zendrova_io::http
