// The S3 metering layer as a client sees it, against a baseline in the same run:
//   metered_vs_unmetered  requests per second of signed 4 KiB GETs over loopback through
//                         a router with the node's metering layer, over the same router
//                         without it
//
// The request is the cheapest full one the node serves, a read of the in-memory cache
// under Signature Version 4, so the metering's own cost is the largest share it can be of
// a request. Both routers (the cache route, the fallback and Signature Version 4; one of
// them under metering, with the process registry and switches) are served by the HTTP
// server on one runtime pinned to one core, each on a listener of its own; only the side
// being measured gets requests. The load is wrk (64 keep-alive connections, one fixed
// signed request) on other cores; the sides alternate and each keeps its best of several
// rounds (the machine is shared). The server thread's CPU time per request is printed
// beside the rates: other load on the server's core lowers a side's rate but hardly its
// CPU per request. Without wrk or taskset (bench/setup-http.sh installs them) the ratio
// is skipped with a note.

#include "bench_support.h"
#include "peers.h"
#include "s3/handlers/cache.h"
#include "s3_bench.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/auth.h"
#include "zendrovad/s3/in_memory_store.h"
#include "zendrovad/s3/metrics.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace zendrova_io;
using zendrova_bench::die;
using zendrova_bench::must;
using zendrova_bench::serve_until;

constexpr size_t kValueSize = 4096;
constexpr int kWrkSeconds = 1;
constexpr int kRounds = 20;
constexpr int kConnections = 64;
// The server's core; wrk takes the cores from kServerCpu + 2 on.
constexpr int kServerCpu = 1;
constexpr int kServerNice = -10;

constexpr const char* kPath = "/zendrova/cache/k4";

uint16_t port_of(const sockaddr_storage& a) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

// The cache routes as the node mounts them, with the node's metering layer or without.
http::Router cache_router(const zendrovad::s3::AppState& state, bool metered) {
    http::Router r;
    r.route("/zendrova/cache/{*key}", "GET",
            [state](http::Request req) { return zendrovad::s3::cache_get(state, std::move(req)); });
    r.fallback(zendrovad::s3::not_found);
    r.layer(zendrovad::s3::sigv4(state.auth_handle()));
    if (metered) r.layer(zendrovad::s3::metrics::meter);
    return r;
}

// Waits for the control socket to close, then cancels `scope` (both servers).
Task<void> until_closed(int fd, CancelScope* scope) {
    char c = 0;
    Task<Result<std::size_t, SysError>> r =
        recv(fd, std::span<std::byte>(reinterpret_cast<std::byte*>(&c), 1), 0);
    (void)co_await std::move(r);
    scope->cancel();
}

Task<void> serve_both(http::TcpListener metered, http::TcpListener plain, int control) {
    auto auth = zendrova_bench::bench_auth();
    auto store =
        std::make_shared<zendrovad::s3::InMemoryStore>(zendrovad::s3::InMemoryStore::Limits{});
    const std::string value(kValueSize, 'v');
    store->put("k4", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()),
                                              value.size()));
    // The cache routes never reach the engine.
    const zendrovad::s3::AppState state(Rc<zendrova_storage::Engine>(), auth, store);
    CancelScope scope;
    std::vector<Task<void>> all;
    all.push_back(
        serve_until(std::move(metered), cache_router(state, true).into_handler(), &scope));
    all.push_back(serve_until(std::move(plain), cache_router(state, false).into_handler(), &scope));
    all.push_back(until_closed(control, &scope));
    co_await when_all(std::move(all));
}

// Both routers on one runtime pinned to kServerCpu, on a thread of their own, until
// destruction.
class Server {
public:
    Server() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
        control_ = sv[0];
        std::promise<std::pair<sockaddr_storage, sockaddr_storage>> bound;
        auto got = bound.get_future();
        thread_ = std::thread([fd = sv[1], bound = std::move(bound)]() mutable {
            if (!bind_cpu(kServerCpu)) die("bind_cpu");
            // A larger share of its core than the machine's other work, where allowed
            // (the machine is shared): what the sides compare is their own cost.
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kServerNice);
            auto rt = must(create_runtime(), "server runtime");
            const auto addr = *http::parse_socket_addr("127.0.0.1:0");
            auto metered =
                must(http::bind_reuseport(addr, {"zendrova_bench::s3_metering", "on"}), "bind");
            auto plain =
                must(http::bind_reuseport(addr, {"zendrova_bench::s3_metering", "off"}), "bind");
            bound.set_value({metered.local_addr(), plain.local_addr()});
            rt.block_on(serve_both(std::move(metered), std::move(plain), fd));
            ::close(fd);
        });
        std::tie(metered_, plain_) = got.get();
        if (::pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_) != 0) {
            die("pthread_getcpuclockid");
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        ::close(control_);
        thread_.join();
    }
    uint16_t metered_port() const { return port_of(metered_); }
    uint16_t plain_port() const { return port_of(plain_); }
    // The CPU time the server's thread has used, in seconds.
    double cpu_seconds() const {
        timespec ts{};
        ::clock_gettime(cpu_clock_, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }

private:
    int control_ = -1;
    std::thread thread_;
    sockaddr_storage metered_{};
    sockaddr_storage plain_{};
    clockid_t cpu_clock_{};
};

// The best of several rounds of one side: its highest rate, and its least server CPU
// time per request (which the other load on the server's core does not change).
struct Best {
    double rate = 0;
    double cpu_us = 1e18;
};

}  // namespace

int main() {
    log::configure(*log::Filter::parse("warn"), false);
    const auto wrk = zendrova_bench::find_program("wrk");
    const unsigned cpus = std::thread::hardware_concurrency();
    if (!wrk || ::access("/usr/bin/taskset", X_OK) != 0) {
        std::printf(
            "metered_vs_unmetered: skipped: wrk or taskset is missing "
            "(bench/setup-http.sh installs them)\n");
        return 0;
    }
    if (cpus < 4) {
        std::printf("metered_vs_unmetered: skipped: needs 4 CPUs, has %u\n", cpus);
        return 0;
    }
    if (!zendrovad::s3::metrics::enabled() || !zendrovad::s3::metrics::throughput_enabled()) {
        std::printf(
            "metered_vs_unmetered: skipped: metering is switched off (ZENDROVA_METRICS*)\n");
        return 0;
    }
    Server server;
    const auto run_for = [&](uint16_t port) {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        zendrova_bench::WrkRun run;
        run.url = "http://" + host + kPath;
        run.headers = {"host: " + host};
        for (const auto& [name, value] :
             zendrova_bench::signed_headers("GET", kPath, "", host, zendrova_bench::kEmptySha256)) {
            run.headers.push_back(name + ": " + value);
        }
        run.cpus = std::to_string(kServerCpu + 2) + "-" + std::to_string(cpus - 1);
        run.threads = static_cast<int>(std::min(4u, cpus - 3));
        run.connections = kConnections;
        return run;
    };
    zendrova_bench::WrkRun on = run_for(server.metered_port());
    zendrova_bench::WrkRun off = run_for(server.plain_port());
    const auto measure = [&](zendrova_bench::WrkRun run, int seconds, Best& best) {
        run.seconds = seconds;
        const double cpu0 = server.cpu_seconds();
        const double rate = zendrova_bench::run_wrk(*wrk, run);
        const double cpu_us = (server.cpu_seconds() - cpu0) * 1e6 / (rate * seconds);
        best.rate = std::max(best.rate, rate);
        best.cpu_us = std::min(best.cpu_us, cpu_us);
    };
    Best warm;
    measure(off, 1, warm);
    measure(on, 1, warm);
    Best on_best, off_best;
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts with the other side, so neither always follows the other.
        if (round % 2 == 0) {
            measure(off, kWrkSeconds, off_best);
            measure(on, kWrkSeconds, on_best);
        } else {
            measure(on, kWrkSeconds, on_best);
            measure(off, kWrkSeconds, off_best);
        }
    }
    std::printf(
        "4 KiB signed cache GET over loopback: unmetered %.0f req/s (%.2f us server CPU each), "
        "metered %.0f req/s (%.2f us)\n",
        off_best.rate, off_best.cpu_us, on_best.rate, on_best.cpu_us);
    std::printf("server CPU per request, unmetered over metered: %.3f\n",
                off_best.cpu_us / on_best.cpu_us);
    const uint64_t counted = zendrovad::s3::metrics::registry().get(
        zendrovad::s3::metrics::Op::CacheRead, zendrovad::s3::metrics::kRequests);
    if (counted == 0) die("the metered side counted no request");
    std::printf("ratio metered_vs_unmetered %.3f\n", on_best.rate / off_best.rate);
    return 0;
}
