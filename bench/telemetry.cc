// Node telemetry figures.
//
// Hardware inventory collection on this machine (reported, not a ratio: the inventory is
// collected once per process, before the telemetry listener serves):
//   inventory_collect_ms              one whole collection (median of several), with the
//                                     nvidia-smi the machine has (none is just as valid)
//   inventory_collect_hung_nvidia_smi_ms
//                                     one collection while a fake nvidia-smi first on
//                                     PATH never answers: bounded by the run's time-out
//
// ratio snapshot_vs_read     GET /v1/telemetry/zendrova from a running node agent against
//                            GET of a file of the same size, read per request, from the
//                            same HTTP server on the same event loop (one HTTP/1.1
//                            connection per request, as monitoring scrapes do): time per
//                            file request / time per snapshot request; goal >= 0.5, since
//                            the inventory is collected once and a request only copies and
//                            writes it.
// ratio sampler_record_vs_noop
//                            one history record (two ring pushes and the counter rules)
//                            against an empty call through a function pointer: ns of the
//                            call / ns of the record; allocations per record are reported
//                            (they must be 0).
#include "alloc_count.h"
#include "bench_support.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrovad/hardware_inventory/collect.h"
#include "zendrovad/node_agent/agent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace inv = zendrovad::hardware_inventory;

size_t bytes_of(const std::string& file) { return std::filesystem::file_size(file); }

double collect_ms(const inv::CollectOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const inv::HardwareSnapshot s = inv::collect(options);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (s.subsystems.size() != 10) zendrova_bench::die("collection lost its statuses");
    return ms;
}

void inventory() {
    inv::CollectOptions options;
    options.data_paths = {"/var/tmp"};
    constexpr int kRuns = 7;
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(collect_ms(options));
    std::sort(runs.begin(), runs.end());
    std::printf("inventory_collect_ms %.2f (median of %d; min %.2f, max %.2f)\n", runs[kRuns / 2],
                kRuns, runs.front(), runs.back());

    // A fake nvidia-smi that hangs, first on PATH.
    const std::string dir = zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "zv-hung");
    const std::string script = dir + "/nvidia-smi";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 3600\n";
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv("PATH");
    const std::string old_path = old ? old : "";
    ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    const double hung = collect_ms(options);
    ::setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);
    std::printf("inventory_collect_hung_nvidia_smi_ms %.2f (nvidia-smi time-out %lld ms)\n", hung,
                static_cast<long long>(options.nvidia_smi.timeout.count()));
}

namespace http = zendrova_io::http;
namespace agent = zendrovad::node_agent;
using zendrova_io::Task;

// One GET on a new connection; the body's size (0 on any failure).
Task<size_t> get_once(std::string url) {
    auto getting = http::http_get(url, nullptr);
    auto reply = co_await std::move(getting);
    if (!reply || reply->status != 200) co_return 0;
    auto reading = reply->read_all(64 << 20);
    auto body = co_await std::move(reading);
    co_return body ? body->size() : 0;
}

// Mean ns per GET of `url` over `n` sequential requests.
Task<double> time_gets(std::string url, int n) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        Task<size_t> one = get_once(url);
        if (co_await std::move(one) == 0) zendrova_bench::die("GET " + url + " failed");
    }
    co_return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
            .count() /
        n;
}

// The agent on `listener`, as a storage node starts it; the bench ends if it stops.
Task<void> run_agent(http::TcpListener listener, std::shared_ptr<const zendrovad::Config> config) {
    auto serving =
        agent::serve_on(std::move(listener), *zendrovad::SocketAddr::parse("127.0.0.1:0"),
                        std::move(config), nullptr, nullptr, {}, {});
    auto ended = co_await std::move(serving);
    zendrova_bench::die("agent ended: " + (ended ? std::string() : ended.error()));
}

// The baseline's answer: the whole file, opened and read for this request.
Task<http::Response> read_file(std::string file) {
    std::string body(bytes_of(file), '\0');
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, body.data(), body.size(), 0);
    if (fd >= 0) ::close(fd);
    if (n != static_cast<ssize_t>(body.size())) co_return http::Response::with_status(500);
    co_return http::Response::text(200, "application/octet-stream", std::move(body));
}

Task<void> run_file_server(http::TcpListener listener, http::Handler handler) {
    auto serving = http::serve(std::move(listener), std::move(handler));
    (void)co_await std::move(serving);
}

Task<double> best_of(std::string url, int rounds, int per_round) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        Task<double> round = time_gets(url, per_round);
        best = std::min(best, co_await std::move(round));
    }
    co_return best;
}

Task<void> snapshot_vs_read_task() {
    auto config = std::make_shared<zendrovad::Config>();
    config->data_dirs = {"/var/tmp"};
    auto agent_listener = zendrova_bench::must(
        agent::bind_telemetry_listener(*zendrovad::SocketAddr::parse("127.0.0.1:0")),
        "bind telemetry");
    const std::string agent_url = "http://" +
                                  http::format_socket_addr(agent_listener.local_addr()) +
                                  "/v1/telemetry/zendrova";
    zendrova_io::spawn(run_agent(std::move(agent_listener), config));
    Task<size_t> first = get_once(agent_url);
    const size_t bytes = co_await std::move(first);
    if (bytes == 0) zendrova_bench::die("no snapshot");

    // The baseline: a file of the same size, opened and read on every request.
    const std::string dir = zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "zv-tele");
    const std::string file = dir + "/snapshot.bin";
    std::ofstream(file) << std::string(bytes, 'x');
    http::Router router;
    router.route("/file", "GET", [file](http::Request) { return read_file(file); });
    auto file_listener = zendrova_bench::must(
        agent::bind_telemetry_listener(*zendrovad::SocketAddr::parse("127.0.0.1:0")),
        "bind file server");
    const std::string file_url =
        "http://" + http::format_socket_addr(file_listener.local_addr()) + "/file";
    zendrova_io::spawn(run_file_server(std::move(file_listener), std::move(router).into_handler()));

    // Snapshot and file rounds take turns, so load changes hit both alike.
    constexpr int kRounds = 5;
    constexpr int kPerRound = 200;
    double best_snapshot = 1e300, best_file = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        Task<double> s = best_of(agent_url, 1, kPerRound);
        best_snapshot = std::min(best_snapshot, co_await std::move(s));
        Task<double> f = best_of(file_url, 1, kPerRound);
        best_file = std::min(best_file, co_await std::move(f));
    }
    std::filesystem::remove_all(dir);
    std::printf("snapshot_get_us %.1f (%zu bytes; best of %d rounds of %d)\n", best_snapshot / 1e3,
                bytes, kRounds, kPerRound);
    std::printf("file_get_us %.1f\n", best_file / 1e3);
    std::printf("ratio snapshot_vs_read %.3f\n", best_file / best_snapshot);
}

void snapshot_vs_read() {
    ::setenv("ZENDROVA_VLLM_METRICS_URL", "http://127.0.0.1:1/metrics", 1);
    auto rt = zendrova_bench::must(zendrova_io::create_runtime(), "runtime");
    rt.block_on(snapshot_vs_read_task());
}

void noop_record(std::optional<uint64_t>, std::optional<uint64_t>, std::optional<uint64_t>) {}

void sampler_record_vs_noop() {
    constexpr uint64_t kOps = 20'000'000;
    auto history = std::make_unique<agent::TelemetryHistory>();
    void (*volatile noop)(std::optional<uint64_t>, std::optional<uint64_t>,
                          std::optional<uint64_t>) = noop_record;
    double best_record = 1e300, best_noop = 1e300;
    uint64_t allocations = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kOps; ++i) noop(i, i, 16);
        auto t1 = std::chrono::steady_clock::now();
        const uint64_t before = zendrova_bench::g_allocations.load();
        for (uint64_t i = 0; i < kOps; ++i) {
            history->record(i * 3, i, 16);
            asm volatile("" ::: "memory");
        }
        auto t2 = std::chrono::steady_clock::now();
        allocations += zendrova_bench::g_allocations.load() - before;
        best_noop =
            std::min(best_noop, std::chrono::duration<double, std::nano>(t1 - t0).count() / kOps);
        best_record =
            std::min(best_record, std::chrono::duration<double, std::nano>(t2 - t1).count() / kOps);
    }
    if (history->samples_collected() != agent::kBucketCount)
        zendrova_bench::die("history lost ticks");
    std::printf("sampler_record_ns %.2f (allocations per record: %llu in %llu records)\n",
                best_record, static_cast<unsigned long long>(allocations),
                static_cast<unsigned long long>(3 * kOps));
    std::printf("noop_call_ns %.2f\n", best_noop);
    std::printf("ratio sampler_record_vs_noop %.3f\n", best_noop / best_record);
}

}  // namespace

int main() {
    inventory();
    snapshot_vs_read();
    sampler_record_vs_noop();
    return 0;
}
