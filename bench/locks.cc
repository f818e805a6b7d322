// Distributed lock round trips on one runtime thread with three in-process lock peers
// (three separate tables), against direct acquire+release calls on one table: the cost
// of the client's fan-out, owner ids, guards and background releases.
// Then one resource contended by 8 tasks (each holds it 1 ms) against a single task
// doing the same loop alone: how much throughput the retry backoff costs under contention.
// Prints `ratio dlock_vs_direct` and `ratio contended_8_vs_1` (above 1: better than the
// baseline; the client is expected to stay well below a bare table call).
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/dlock.h"
#include "zendrovad/lock_server.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zendrova_io::Task;
using zendrova_storage::DlockClient;
using zendrova_storage::LockGuard;
using zendrovad::LockServer;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double direct_rate(double run_s) {
    const auto server = LockServer::make();
    const std::string uid(64, 'a');
    size_t n = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < run_s) {
        for (int i = 0; i < 1024; ++i) {
            if (!server->acquire("obj:bench/key", uid)) std::abort();
            server->release("obj:bench/key", uid);
        }
        n += 1024;
    }
    return static_cast<double>(n) / seconds_since(start);
}

// Acquire, then drop (release in the background). Every 64 round trips the loop waits
// once so the background releases and renewal tasks run and the tables stay small.
Task<double> dlock_rate(DlockClient* client, double run_s) {
    size_t n = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < run_s) {
        for (int i = 0; i < 64; ++i) {
            auto held = co_await client->acquire("obj:bench/k" + std::to_string(i), 30s);
            if (!held) std::abort();
        }
        n += 64;
        co_await zendrova_io::sleep(1us);
    }
    co_return static_cast<double>(n) / seconds_since(start);
}

Task<void> contender(DlockClient* client, Clock::time_point end, size_t* count) {
    while (Clock::now() < end) {
        {
            auto held = co_await client->acquire("obj:bench/hot", 30s);
            if (!held) std::abort();
            co_await zendrova_io::sleep(1ms);
            ++*count;
        }
        // Give the background release its turn before asking again.
        co_await zendrova_io::sleep(1us);
    }
}

Task<double> contended_rate(DlockClient* client, int tasks, double run_s) {
    size_t count = 0;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run_s));
    std::vector<Task<void>> all;
    for (int i = 0; i < tasks; ++i) all.push_back(contender(client, end, &count));
    co_await zendrova_io::when_all(std::move(all));
    // Let the last background releases finish before the next measurement.
    co_await zendrova_io::sleep(20ms);
    co_return static_cast<double>(count) / seconds_since(start);
}

}  // namespace

int main() {
    auto rt = zendrova_io::create_runtime();
    if (!rt) {
        std::fprintf(stderr, "%s\n", rt.error().message().c_str());
        return 1;
    }
    std::vector<std::shared_ptr<LockServer>> servers;
    std::vector<zendrova_io::LockPeerRef> peers;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(LockServer::make());
        peers.push_back(std::make_shared<zendrovad::LocalLockPeer>(servers.back()));
    }
    DlockClient client(peers);

    double best_direct = 0, best_dlock = 0;
    for (int round = 0; round < 3; ++round) {
        best_direct = std::max(best_direct, direct_rate(1.0));
        best_dlock = std::max(best_dlock, rt->block_on(dlock_rate(&client, 1.0)));
    }
    std::printf("direct table acquire+release: %.0f /s\n", best_direct);
    std::printf("dlock acquire+release, 3 local peers: %.0f /s (%.2f us each)\n", best_dlock,
                1e6 / best_dlock);
    std::printf("ratio dlock_vs_direct %.4f\n", best_dlock / best_direct);

    const double alone = rt->block_on(contended_rate(&client, 1, 3.0));
    const double eight = rt->block_on(contended_rate(&client, 8, 3.0));
    std::printf("one task, 1 ms hold: %.1f acquisitions/s\n", alone);
    std::printf("8 contending tasks, 1 ms hold: %.1f acquisitions/s\n", eight);
    std::printf("ratio contended_8_vs_1 %.4f\n", eight / alone);
    return 0;
}
