// A signed GET of a 4 KiB inline object, taken apart on one runtime, with the heap
// allocations of each step counted (the replaced global operator new of alloc_count.h):
//   s3_get_4k_router_vs_engine  the runtime thread's CPU time per Engine::get of the
//                               object read to the end, over its CPU time per GET through
//                               the router the node mounts (Signature Version 4, metering,
//                               the object route), the body read to the end
// Printed beside it: the rates, CPU times and allocations per GET of both, and of the whole
// request served by the HTTP/1.1 server over a loopback connection (head parsed, routed,
// answer written), and the same under wrk's 64 connections (as bench/s3_objects loads it)
// with the server thread's CPU time per request. CPU time is what the figures compare: the
// machine is shared, and other work on the core lowers the rates more than the CPU time a
// GET takes.
//
// Everything runs on one runtime over one erasure set of 4 data + 2 parity local disks
// under ZV_BENCH_DIR (else /var/tmp); in process, requests come one after the other. The
// router's request is built in the loop as the server builds it from a parsed head (the
// same method, target and header fields), so its allocations are counted with the
// request's. The loopback client is a thread of its own that writes the fixed request and
// reads the answer with plain system calls and fixed buffers: it allocates nothing, so
// the count over that connection is the server's alone. The runtime is pinned to core 1
// and wrk to the cores after it; without wrk or taskset (bench/setup-http.sh installs
// them) the loaded figure is skipped with a note.

#include "alloc_count.h"
#include "bench_support.h"
#include "engine_set.h"
#include "peers.h"
#include "s3_bench.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/in_memory_store.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace zendrova_io;
using namespace zendrova_storage;
using Clock = std::chrono::steady_clock;
using zendrova_bench::die;
using zendrova_bench::drain;
using zendrova_bench::g_allocations;
using zendrova_bench::must;
using zendrova_bench::thread_cpu_seconds;

constexpr size_t kSmallSize = 4096;
constexpr const char* kKey = "small/object-4k";
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 0.4;
constexpr int kLoopbackRequests = 20000;
constexpr int kWrkConnections = 64;
constexpr int kWrkSeconds = 3;
constexpr int kWrkRounds = 3;
// The runtime's core (when the machine has 4 or more); wrk runs on the cores after it.
constexpr int kServerCpu = 1;

struct Figure {
    double per_second = 0;
    double cpu_us = 0;  // of this thread, per operation
    double allocs = 0;  // per operation
};

// The best of kRounds rounds (the least CPU time per call) of `one()` called in sequence
// for kRoundSeconds each, after one warm-up call.
template <class F>
Task<Figure> best_of(F one) {
    {
        Task<void> warm = one();
        co_await std::move(warm);
    }
    Figure best;
    for (int round = 0; round < kRounds; ++round) {
        const uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
        const double cpu_before = thread_cpu_seconds();
        const auto start = Clock::now();
        size_t ops = 0;
        double seconds = 0;
        do {
            Task<void> t = one();
            co_await std::move(t);
            ++ops;
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } while (seconds < kRoundSeconds);
        const double cpu_us = (thread_cpu_seconds() - cpu_before) * 1e6 / double(ops);
        if (round == 0 || cpu_us < best.cpu_us) {
            best = {double(ops) / seconds, cpu_us,
                    double(g_allocations.load(std::memory_order_relaxed) - allocs_before) /
                        double(ops)};
        }
    }
    co_return best;
}

Task<void> engine_get(Engine* e) {
    Task<Result<GetObjectResult, StorageError>> get = e->get("bkt", kKey);
    GetObjectResult got = must(co_await std::move(get), "engine get");
    Task<size_t> d = drain(*got.stream);
    if (co_await std::move(d) != kSmallSize) die("engine get: short object");
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Task<void> router_get(const http::Handler* handler, const Fields* fields) {
    http::Request req;
    req.method = "GET";
    req.target = std::string("/bkt/") + kKey;
    for (const auto& [name, value] : *fields) req.headers.append(name, value);
    req.body = std::make_unique<RopeByteStream>(std::vector<Bytes>{});
    req.content_length = 0;
    Task<http::Response> call = (*handler)(std::move(req));
    http::Response resp = co_await std::move(call);
    if (resp.status != 200) die("router get: status " + std::to_string(resp.status));
    Task<size_t> d = drain(*resp.body.stream());
    if (co_await std::move(d) != kSmallSize) die("router get: short object");
}

// The raw request the loopback client sends, over and over.
std::string raw_request(const Fields& fields) {
    std::string out = std::string("GET /bkt/") + kKey + " HTTP/1.1\r\n";
    for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

// The client side of the loopback connection: `n` requests, each answer read whole (its
// head up to the blank line, then its content-length). Allocates nothing after the start.
void loopback_client(const sockaddr_storage& addr, const std::string& request, int n) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in)) != 0) {
        die("connect");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static char buf[64 * 1024];
    for (int i = 0; i < n; ++i) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            die("send");
        }
        size_t have = 0;
        size_t want = 0;  // the whole answer's size once its head is in
        while (want == 0 || have < want) {
            const ssize_t r = ::recv(fd, buf + have, sizeof buf - have, 0);
            if (r <= 0) die("recv");
            have += static_cast<size_t>(r);
            if (want != 0) continue;
            const std::string_view got(buf, have);
            const size_t end = got.find("\r\n\r\n");
            if (end == std::string_view::npos) continue;
            if (!got.starts_with("HTTP/1.1 200 ")) die("loopback: not 200");
            const size_t at = got.find("content-length: ");
            if (at == std::string_view::npos || at > end) die("loopback: no content-length");
            want = end + 4 + std::strtoull(buf + at + 16, nullptr, 10);
        }
        if (have != want) die("loopback: more than one answer");
    }
    ::close(fd);
}

// Runs `n` requests on a client thread while this runtime serves them; their seconds.
Task<double> loopback_pass(sockaddr_storage addr, std::string request, int n) {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread client([&] {
        loopback_client(addr, request, n);
        done = true;
    });
    while (!done) {
        Task<void> nap = sleep(std::chrono::milliseconds(1));
        co_await std::move(nap);
    }
    client.join();
    co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// wrk's run of `w` on a thread of its own while this runtime serves it: the server
// thread's CPU time per request and wrk's request rate (no allocation count: the thread
// that starts wrk allocates too).
Task<Figure> wrk_pass(std::string wrk, zendrova_bench::WrkRun w) {
    std::atomic<bool> done{false};
    double rate = 0;
    const double cpu_before = thread_cpu_seconds();
    std::thread client([&] {
        rate = zendrova_bench::run_wrk(wrk, w);
        done = true;
    });
    while (!done) {
        Task<void> nap = sleep(std::chrono::milliseconds(1));
        co_await std::move(nap);
    }
    client.join();
    co_return Figure{rate, (thread_cpu_seconds() - cpu_before) * 1e6 / (rate * w.seconds), 0};
}

// A warm-up pass, then the counted one, then (with wrk at hand) the best of kWrkRounds
// runs of wrk; then cancels `scope` (the server).
Task<void> measure_loopback(sockaddr_storage addr, std::string request, Figure* out,
                            zendrova_bench::WrkRun w, Figure* loaded, CancelScope* scope) {
    Task<double> warm = loopback_pass(addr, request, 100);
    co_await std::move(warm);
    const uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
    const double cpu_before = thread_cpu_seconds();
    Task<double> timed = loopback_pass(addr, request, kLoopbackRequests);
    const double seconds = co_await std::move(timed);
    out->cpu_us = (thread_cpu_seconds() - cpu_before) * 1e6 / kLoopbackRequests;
    out->allocs =
        double(g_allocations.load(std::memory_order_relaxed) - allocs_before) / kLoopbackRequests;
    out->per_second = kLoopbackRequests / seconds;
    const auto wrk = zendrova_bench::find_program("wrk");
    if (wrk && ::access("/usr/bin/taskset", X_OK) == 0 &&
        std::thread::hardware_concurrency() >= 4) {
        for (int round = 0; round < kWrkRounds; ++round) {
            Task<Figure> pass = wrk_pass(*wrk, w);
            const Figure f = co_await std::move(pass);
            if (round == 0 || f.cpu_us < loaded->cpu_us) *loaded = f;
        }
    }
    scope->cancel();
}

Task<void> run(Rc<Engine> engine, Bytes small, http::TcpListener listener) {
    auto made = co_await engine->create_bucket("bkt", BucketMeta{});
    must(std::move(made), "create bucket");
    {
        RopeByteStream body(std::vector<Bytes>{small});
        Task<Result<ObjectInfo, StorageError>> put =
            engine->put("bkt", kKey, small.size(), body, std::nullopt);
        must(co_await std::move(put), "put");
    }
    auto config = zendrova_bench::node_config(zendrova_bench::kSetSize);
    auto store =
        std::make_shared<zendrovad::s3::InMemoryStore>(zendrovad::s3::InMemoryStore::Limits{});
    const http::Handler handler =
        zendrovad::s3::build_router(
            zendrovad::s3::AppState(engine, zendrova_bench::bench_auth(), store), config)
            .into_handler();

    const sockaddr_storage addr = listener.local_addr();
    const std::string host =
        "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port));
    Fields fields{{"host", host}};
    for (auto& f : zendrova_bench::signed_headers("GET", std::string("/bkt/") + kKey, "", host,
                                                  zendrova_bench::kEmptySha256)) {
        fields.push_back(std::move(f));
    }

    Engine* e = engine.get();
    Task<Figure> te = best_of([e] { return engine_get(e); });
    const Figure eng = co_await std::move(te);
    Task<Figure> tr = best_of([&handler, &fields] { return router_get(&handler, &fields); });
    const Figure rtr = co_await std::move(tr);
    std::printf("4k get in process: Engine::get %.0f/s, %.2f us of CPU and %.1f allocations each\n",
                eng.per_second, eng.cpu_us, eng.allocs);
    std::printf(
        "4k get in process: through the router %.0f/s, %.2f us of CPU and %.1f allocations each\n",
        rtr.per_second, rtr.cpu_us, rtr.allocs);

    // The whole request through the HTTP/1.1 server, from a client thread.
    CancelScope scope;
    Figure loopback;
    Figure loaded;
    zendrova_bench::WrkRun w;
    w.url = "http://" + host + "/bkt/" + kKey;
    for (const auto& [name, value] : fields) w.headers.push_back(name + ": " + value);
    const unsigned cpus = std::thread::hardware_concurrency();
    w.cpus = std::to_string(kServerCpu + 1) + "-" + std::to_string(cpus - 1);
    w.threads = static_cast<int>(std::min(4u, cpus > 2 ? cpus - 2 : 1u));
    w.connections = kWrkConnections;
    w.seconds = kWrkSeconds;
    std::vector<Task<void>> both;
    both.push_back(zendrova_bench::serve_until(std::move(listener), handler, &scope));
    both.push_back(
        measure_loopback(addr, raw_request(fields), &loopback, std::move(w), &loaded, &scope));
    co_await when_all(std::move(both));
    std::printf(
        "4k get over one loopback connection (HTTP/1.1 server): %.0f req/s, %.2f us of the "
        "server thread's CPU and %.1f allocations each\n",
        loopback.per_second, loopback.cpu_us, loopback.allocs);
    if (loaded.per_second > 0) {
        std::printf(
            "4k get under wrk (%d connections): %.0f req/s, %.2f us of the server thread's CPU "
            "each\n",
            kWrkConnections, loaded.per_second, loaded.cpu_us);
    } else {
        std::printf("4k get under wrk: skipped: wrk or taskset is missing, or fewer than 4 CPUs\n");
    }
    // By CPU time per GET, which other work on the core does not change.
    std::printf("ratio s3_get_4k_router_vs_engine %.3f\n", eng.cpu_us / rtr.cpu_us);
}

}  // namespace

int main() {
    log::configure(*log::Filter::parse("warn"), false);
    const std::string root = zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "s3-get");
    std::string small(kSmallSize, '\0');
    for (size_t i = 0; i < kSmallSize; ++i) small[i] = static_cast<char>((i * 2654435761u) >> 13);
    {
        if (std::thread::hardware_concurrency() >= 4) must(bind_cpu(kServerCpu), "bind_cpu");
        auto rt = must(create_runtime(), "runtime");
        zendrova_bench::EngineSet set = zendrova_bench::build_engine_set(root);
        auto l = must(http::bind_reuseport(*http::parse_socket_addr("127.0.0.1:0"),
                                           {"zendrova_bench::s3_get", "bench listener"}),
                      "bind");
        rt.block_on(run(set.engine, Bytes::copy_from(small), std::move(l)));
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
