// Accept loops, the TLS listener and the choice of protocol per connection.

#include "zendrova_io/http/server.h"

#include "http/response_policy.h"
#include "http/server_internal.h"
#include "zendrova_io/alloc/memory_pool.h"
#include "zendrova_io/alloc/system_memory.h"
#include "zendrova_io/civil_date.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/channel.h"
#include "zendrova_io/runtime/descriptors.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/stream/memory_budget.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <linux/tcp.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>

namespace zendrova_io::http {

using namespace std::chrono_literals;

// Formatted by hand: every answer of an object carries one (its last-modified), and the C
// library's calendar and printf cost more than the rest of writing a head.
HttpDateText http_date_text(int64_t secs) {
    static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (secs < 0 || secs > 253402300799) secs = 0;
    const int64_t days = secs / 86400;
    const int64_t in_day = secs % 86400;
    const CivilDate date = civil_from_days(days);
    constexpr std::string_view kForm = "Thu, 01 Jan 1970 00:00:00 GMT";
    HttpDateText out;
    std::copy(kForm.begin(), kForm.end(), out.text.begin());
    const auto put = [&](std::size_t at, int64_t v, int width) {
        for (int i = width - 1; i >= 0; --i, v /= 10) {
            out.text[at + i] = static_cast<char>('0' + v % 10);
        }
    };
    const auto put_name = [&](std::size_t at, std::string_view name) {
        std::copy(name.begin(), name.end(), out.text.begin() + at);
    };
    put_name(0, kDays[days % 7]);  // 1970-01-01 was a Thursday
    put(5, date.day, 2);
    put_name(8, kMonths[date.month - 1]);
    put(12, date.year, 4);
    put(17, in_day / 3600, 2);
    put(20, in_day / 60 % 60, 2);
    put(23, in_day % 60, 2);
    return out;
}

std::string http_date(int64_t secs) { return std::string(http_date_text(secs).view()); }

std::string_view detail::http_date_now() {
    struct Cached {
        std::time_t second = -1;
        std::string text;
    };
    thread_local Cached cached;
    const std::time_t now = std::time(nullptr);
    if (now != cached.second) {
        cached.text = http_date(now);
        cached.second = now;
    }
    return cached.text;
}

namespace {

// What the servers of the process hold, all threads together.
std::atomic<std::size_t> g_connections{0};
std::atomic<std::size_t> g_read_ahead{0};

// Holds one place among the open connections, and its socket's descriptor of the process's
// budget, for as long as it lives.
class ConnectionSlot {
public:
    explicit ConnectionSlot(DescriptorGrant socket) : socket_(std::move(socket)) {
        g_connections.fetch_add(1, std::memory_order_relaxed);
    }
    ConnectionSlot(ConnectionSlot&& o) noexcept
        : socket_(std::move(o.socket_)), held_(std::exchange(o.held_, false)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (held_) g_connections.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    DescriptorGrant socket_;
    bool held_ = true;
};

// A served connection's transport, counted among the open connections until it goes.
class CountedTransport final : public Transport {
public:
    CountedTransport(TransportPtr inner, ConnectionSlot slot)
        : slot_(std::move(slot)), inner_(std::move(inner)) {}
    Task<Result<std::size_t, TransportError>> read(std::span<std::byte> buf) override {
        return inner_->read(buf);
    }
    Task<Result<void, TransportError>> write_all(std::span<const std::byte> buf) override {
        return inner_->write_all(buf);
    }
    Task<Result<void, TransportError>> write_gathered(
        std::span<const std::span<const std::byte>> slices) override {
        return inner_->write_gathered(slices);
    }
    Task<Result<void, TransportError>> shutdown() override { return inner_->shutdown(); }
    std::string alpn() const override { return inner_->alpn(); }
    int fd() const override { return inner_->fd(); }
    const sockaddr_storage& peer() const override { return inner_->peer(); }
    bool client_cert_verified() const override { return inner_->client_cert_verified(); }

private:
    ConnectionSlot slot_;  // destroyed after the transport has closed its socket
    TransportPtr inner_;
};

// Whether a WARN of a condition that may last (descriptors exhausted, connections at the
// limit) is due: at most one a minute for the whole process, whichever loop sees it.
bool lasting_warning_due() {
    static std::atomic<int64_t> last_ms{-60'000};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = last_ms.load(std::memory_order_relaxed);
    return now - last >= 60'000 &&
           last_ms.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

// Every `every`, gives back what the last burst left: the pool's idle buffers beyond its
// idle limit are freed, then the heap hands its free pages to the system. Those pages (of
// the pool's buffers, answers' read-ahead, closed connections' buffers) otherwise stay
// resident until a later request reuses them or the heap's decay, which moves only with
// further heap traffic. Runs in one serve loop of the process at a time; the others
// return at once.
Task<void> return_memory(Duration every) {
    static std::atomic<bool> running{false};
    if (running.exchange(true)) co_return;
    struct Running {
        ~Running() { running.store(false); }
    } held;
    for (;;) {
        co_await sleep(every);
        MemoryPool& pool = memory_pool();
        pool.trim_idle(pool.idle_limit());
        return_free_memory();
    }
}

// The open connections a serve loop admits: its option, and never more than the share
// of the descriptor budget that leaves room for the requests' files.
std::size_t connection_cap(const ServerOptions& options) {
    const std::size_t share = descriptor_budget() * kConnectionShareOfDescriptors / 100;
    return std::max<std::size_t>(std::min(options.max_connections, share), 1);
}

}  // namespace

ServerUsage server_usage() {
    return {g_connections.load(std::memory_order_relaxed),
            g_read_ahead.load(std::memory_order_relaxed), response_memory_in_use()};
}

std::size_t default_response_budget() {
    static const std::size_t budget = [] {
        const std::size_t machine = machine_memory_bytes();
        return std::clamp(machine / 100 * kResponseBudgetPercent, kResponseBudgetFloor,
                          kResponseBudgetCeiling);
    }();
    return budget;
}

std::size_t default_connection_budget() {
    return std::clamp(default_response_budget() / kConnectionBudgetDivisor, kConnectionBudgetFloor,
                      kConnectionBudgetCeiling);
}

void detail::charge_read_ahead(std::size_t n) {
    g_read_ahead.fetch_add(n, std::memory_order_relaxed);
}
void detail::release_read_ahead(std::size_t n) {
    g_read_ahead.fetch_sub(n, std::memory_order_relaxed);
}
std::size_t detail::read_ahead_in_use() { return g_read_ahead.load(std::memory_order_relaxed); }

namespace {

TransportError stalled_write() { return {TransportError::Kind::TimedOut, 0, {}}; }

// Whether the contended window applies to a write now (see write_judged).
bool contended_now(const BudgetShare* contended) {
    return contended != nullptr && detail::budget_contended(*contended);
}

// Judges a write that waits for its client whenever a judgement is due (write_judged),
// and cuts it short once the client broke the rule.
struct WriteJudge final : zendrova_io::detail::TimerNode {
    detail::SocketProgress* progress = nullptr;
    uint64_t sent = 0;
    const BudgetShare* contended = nullptr;
    CancelScope* scope = nullptr;
    bool broke = false;

    void fire() override {
        const MonoTime now = std::chrono::steady_clock::now();
        if (progress->stalled(now, sent, contended_now(contended))) {
            broke = true;
            scope->cancel();
            return;
        }
        arm(std::max(progress->due(), now + std::chrono::milliseconds(1)));
    }
};

}  // namespace

Task<Result<void, TransportError>> detail::write_judged(Task<Result<void, TransportError>> write,
                                                        SocketProgress& progress, uint64_t sent,
                                                        const BudgetShare* contended) {
    const MonoTime now = std::chrono::steady_clock::now();
    progress.writing(now, sent);
    if (progress.stalled(now, sent, contended_now(contended))) {
        co_return unexpected(stalled_write());
    }
    CancelScope* parent = co_await zendrova_io::detail::CurrentScope{};
    CancelScope scope(parent);
    Task<Result<void, TransportError>> inner = std::move(write);
    WriteJudge judge;
    judge.progress = &progress;
    judge.sent = sent;
    judge.contended = contended;
    judge.scope = &scope;
    judge.arm(progress.due());
    Result<void, TransportError> r = co_await inner.under_scope(&scope);
    judge.disarm();
    // A write that ended before the cancellation reached it keeps its own result.
    if (judge.broke && scope.cut_short()) co_return unexpected(stalled_write());
    co_return r;
}

Task<Result<void, TransportError>> detail::write_within(Transport& t,
                                                        std::span<const std::byte> buf,
                                                        SocketProgress& progress, uint64_t& sent) {
    while (!buf.empty()) {
        const std::size_t n = std::min(buf.size(), kSendSlice);
        Task<Result<void, TransportError>> w =
            write_judged(t.write_all(buf.first(n)), progress, sent, nullptr);
        if (Result<void, TransportError> r = co_await std::move(w); !r) co_return r;
        sent += n;
        buf = buf.subspan(n);
    }
    progress.paused(std::chrono::steady_clock::now());
    co_return Result<void, TransportError>();
}

void detail::report_cut(const std::function<void(std::string_view)>& on_cut,
                        std::string_view method, std::string_view path, int status,
                        uint64_t body_sent, std::string_view reason) {
    // The path as received, with any byte that could break the log line replaced.
    std::string shown(path.substr(0, path.find('?')));
    for (char& ch : shown) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) ch = '?';
    }
    ZV_LOG_WARN("zendrova_io::http", "response body cut",
                {{"method", method},
                 {"path", shown},
                 {"status", status},
                 {"body_bytes_sent", body_sent},
                 {"reason", reason}});
    if (on_cut) on_cut(reason);
}

void detail::report_gone(const std::function<void()>& on_client_gone) {
    if (on_client_gone) on_client_gone();
}

std::optional<uint64_t> detail::socket_bytes_acked(int fd) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

Task<void> detail::close_lingering(Transport& t, Duration limit) {
    if (!co_await t.shutdown()) co_return;  // the client reset the connection already
    const MonoTime begun = std::chrono::steady_clock::now();
    const MonoTime own_limit = begun + limit;
    MonoTime quiet_until = begun + kLingerTime;
    std::optional<uint64_t> acked = socket_bytes_acked(t.fd());
    std::array<std::byte, 16 * 1024> buf;
    std::size_t taken = 0;
    while (taken < kLingerBytes) {
        const MonoTime now = std::chrono::steady_clock::now();
        // Looked at anew each round: a stop that begins while the linger waits bounds it
        // from the next round on, at most kLingerTime later. Named before std::min: g++ 12
        // builds this coroutine wrong with std::min over the call's temporary, and the
        // linger never saw the bound.
        const MonoTime stop_bound = stop_lingers_end_by();
        const MonoTime ends_at = std::min(own_limit, stop_bound);
        if (now >= ends_at) break;
        if (now >= quiet_until) {
            // Nothing came for a while: the client is still taking the answer only if its
            // TCP acknowledged more of it meanwhile.
            const std::optional<uint64_t> now_acked = socket_bytes_acked(t.fd());
            if (!now_acked || now_acked == acked) break;
            acked = now_acked;
            quiet_until = now + kLingerTime;
        }
        const auto left =
            std::chrono::duration_cast<Duration>(std::min(quiet_until, ends_at) - now);
        auto r = co_await timeout(left, t.read(buf));
        if (!r) continue;  // judged above
        if (!*r || **r == 0) break;
        taken += **r;
        quiet_until = std::chrono::steady_clock::now() + kLingerTime;
    }
}

bool detail::socket_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    // A socket that cannot be polled is taken as writable: the read-ahead's other limits
    // still hold.
    return ::poll(&p, 1, 0) != 0;
}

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
        Task<Result<Result<std::size_t, TransportError>, TimedOut>> reading =
            timeout(std::chrono::duration_cast<Duration>(left),
                    transport->read(std::span<std::byte>(buf, sizeof(buf))));
        // Until the client sent something, the stop closes the connection; a request it
        // began is read to its end.
        std::optional<Result<Result<std::size_t, TransportError>, TimedOut>> r;
        if (initial.empty()) {
            r = co_await detail::unless_stopped(std::move(reading));
        } else {
            r = co_await std::move(reading);
        }
        if (!r || !*r || !**r || ***r == 0) co_return;
        initial.append(reinterpret_cast<const char*>(buf), ***r);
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

// The slot comes first: members go in reverse order, so the socket is closed before its
// descriptor is given back to the budget.
struct Accepted {
    ConnectionSlot slot;
    Fd fd;
    sockaddr_storage peer;
};

// The process-wide stop: every listener that is waiting in accept, so begin_shutdown can
// take it out of the listening state, and the count of requests being answered.
struct StopState {
    std::atomic<bool> begun{false};
    // The steady clock's count at which lingering connections end (begin_shutdown).
    std::atomic<MonoTime::rep> lingers_end_by{MonoTime::max().time_since_epoch().count()};
    std::atomic<size_t> in_flight{0};
    std::mutex mu;
    std::multiset<int> accepting;
};

StopState& stop_state() {
    static StopState* state = new StopState;  // never destroyed: threads may outlive main
    return *state;
}

// While the listener waits in accept, begin_shutdown can find it.
class AcceptRegistration {
public:
    explicit AcceptRegistration(int fd) : fd_(fd) {
        std::lock_guard lock(stop_state().mu);
        stop_state().accepting.insert(fd_);
    }
    ~AcceptRegistration() {
        std::lock_guard lock(stop_state().mu);
        stop_state().accepting.erase(stop_state().accepting.find(fd_));
    }
    AcceptRegistration(const AcceptRegistration&) = delete;
    AcceptRegistration& operator=(const AcceptRegistration&) = delete;

private:
    int fd_;
};

// The StopWaits of this runtime thread, newest first.
thread_local detail::StopWait* t_stop_waits = nullptr;

// Takes a listener out of the listening state: the kernel refuses new connections and
// resets those queued unaccepted, and a pending accept ends.
void stop_listening(int fd) { ::shutdown(fd, SHUT_RD); }

// After the stop began, an accept loop takes its listener out of the listening state and
// waits here (without accepting) until its scope is cancelled; the connections it already
// has go on being served, and those of its thread that wait for a next request are ended.
// begin_shutdown reaches only the listeners waiting in accept at that instant; one between
// two accepts (just resumed, at the connection cap, sleeping after an error) stops
// listening here, or the kernel would go on taking connections nobody serves.
Task<void> park_after_stop(int listener_fd) {
    stop_listening(listener_fd);
    detail::end_waits_for_stop();
    for (;;) {
        CancelScope* scope = co_await zendrova_io::detail::CurrentScope{};
        if (scope != nullptr && scope->cancelled()) co_return;
        co_await sleep(100ms);
    }
}

// One accept with the listeners' error policy: drops are retried at once and silently,
// other errors after a WARN and 10 ms. While the open connections are at `cap`, nothing is
// accepted (new connections wait in the listen queue). The WARNs of lasting conditions
// (at the cap, descriptors exhausted) come at most once a minute. Nothing when the
// caller's scope is cancelled, and nothing ever once the process-wide stop began.
Task<std::optional<Accepted>> accept_with_policy(TcpListener& listener, std::size_t cap,
                                                 const std::string& log_target) {
    for (;;) {
        CancelScope* scope = co_await zendrova_io::detail::CurrentScope{};
        if (scope != nullptr && scope->cancelled()) co_return std::nullopt;
        if (shutdown_begun()) {
            co_await park_after_stop(listener.fd());
            co_return std::nullopt;
        }
        // A connection's socket counts in the descriptor budget like a request's files.
        std::optional<DescriptorGrant> socket;
        if (g_connections.load(std::memory_order_relaxed) < cap) {
            socket = DescriptorGrant::try_take(1);
        }
        if (!socket) {
            if (lasting_warning_due()) {
                ZV_LOG_WARN(log_target, "open connections at the limit, new ones wait",
                            {{"limit", cap}});
            }
            co_await sleep(10ms);
            continue;
        }
        Result<std::pair<Fd, sockaddr_storage>, SysError> r = unexpected(SysError{ECANCELED});
        {
            AcceptRegistration registered(listener.fd());
            // Registered before the check: a stop that begins after it finds this fd.
            if (!shutdown_begun()) r = co_await listener.accept();
        }
        if (shutdown_begun()) {
            // A connection that raced the stop is closed unanswered with its Fd.
            co_await park_after_stop(listener.fd());
            co_return std::nullopt;
        }
        if (r)
            co_return Accepted{ConnectionSlot(std::move(*socket)), std::move(r->first), r->second};
        if (r.error().code == ECANCELED) continue;  // the scope check above decides
        if (is_connection_drop(r.error())) continue;
        const bool lasting = r.error().code == EMFILE || r.error().code == ENFILE;
        if (!lasting || lasting_warning_due()) {
            ZV_LOG_WARN(log_target, "tcp accept failed, sleeping for 10ms",
                        {{"error", r.error().message()}});
        }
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

Task<void> handshake_one(Rc<TlsTcpListener::State> st, Accepted c) {
    const sockaddr_storage peer = c.peer;
    auto r = co_await timeout(st->options.handshake_timeout,
                              tls_accept(std::move(c.fd), peer, st->acceptor));
    std::string error;
    if (!r) {
        error = "handshake timed out";
    } else if (!*r) {
        error = r->error().message();
    } else {
        TransportPtr t = std::make_unique<CountedTransport>(std::move(**r), std::move(c.slot));
        auto sent = co_await st->ready.send(std::make_pair(std::move(t), peer));
        (void)sent;  // a closed listener drops the connection
        co_return;
    }
    if (st->scope.cancelled()) co_return;
    ZV_LOG_WARN(st->options.log_target, "tls handshake failed",
                {{"peer", format_socket_addr(peer)}, {"error", error}});
}

Task<void> handshake_under_scope(Rc<TlsTcpListener::State> st, Accepted c) {
    CancelScope* scope = &st->scope;
    Task<void> t = handshake_one(std::move(st), std::move(c));
    co_await t.under_scope(scope);
}

Task<void> tls_accept_loop(Rc<TlsTcpListener::State> st) {
    const std::size_t cap = connection_cap(st->options);
    for (;;) {
        auto c = co_await accept_with_policy(st->listener, cap, st->options.log_target);
        if (!c) co_return;
        spawn(handshake_under_scope(st, std::move(*c)));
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
    spawn(return_memory(options.memory_return_interval));
    const std::size_t cap = connection_cap(options);
    for (;;) {
        auto c = co_await accept_with_policy(listener, cap, options.log_target);
        if (!c) co_return Result<void, std::string>();
        TransportPtr t = std::make_unique<CountedTransport>(
            std::make_unique<TcpTransport>(std::move(c->fd), c->peer), std::move(c->slot));
        spawn(serve_connection(std::move(t), h, options));
    }
}

Task<Result<void, std::string>> serve(TlsTcpListener listener, Handler handler,
                                      ServerOptions options) {
    SharedHandler h = make_rc<Handler>(std::move(handler));
    spawn(return_memory(options.memory_return_interval));
    for (;;) {
        auto c = co_await listener.accept();
        if (!c) co_return Result<void, std::string>();
        spawn(serve_connection(std::move(c->first), h, options));
    }
}

void begin_shutdown(MonoTime lingers_end_by) {
    StopState& st = stop_state();
    const MonoTime::rep bound = lingers_end_by.time_since_epoch().count();
    MonoTime::rep held = st.lingers_end_by.load();
    while (bound < held && !st.lingers_end_by.compare_exchange_weak(held, bound)) {
    }
    st.begun.store(true);
    std::lock_guard lock(st.mu);
    for (int fd : st.accepting) stop_listening(fd);
}

bool shutdown_begun() { return stop_state().begun.load(); }

size_t requests_in_flight() { return stop_state().in_flight.load(); }

namespace detail {
MonoTime stop_lingers_end_by() {
    return MonoTime(MonoTime::duration(stop_state().lingers_end_by.load()));
}

StopWait::StopWait(CancelScope* parent) : scope_(parent) {
    next_ = t_stop_waits;
    if (next_ != nullptr) next_->prev_ = this;
    t_stop_waits = this;
    if (shutdown_begun()) scope_.cancel();
}

StopWait::~StopWait() {
    if (prev_ != nullptr) {
        prev_->next_ = next_;
    } else {
        t_stop_waits = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
}

void end_waits_for_stop() {
    // A cancellation only schedules the waiters, so none leaves the list meanwhile.
    for (StopWait* w = t_stop_waits; w != nullptr; w = w->next_) w->scope_.cancel();
}

RequestInFlight::RequestInFlight() { stop_state().in_flight.fetch_add(1); }
RequestInFlight::~RequestInFlight() { stop_state().in_flight.fetch_sub(1); }
}  // namespace detail

}  // namespace zendrova_io::http
