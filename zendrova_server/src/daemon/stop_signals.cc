#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrovad/daemon.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace zendrovad {
namespace {

constexpr std::string_view kTarget = "zendrovad";

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

std::string_view signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// The runtimes that give back their locks when the grace runs out, and those done.
std::atomic<size_t> g_lock_releasers{0};
std::atomic<size_t> g_locks_released{0};
std::atomic<bool> g_grace_over{false};

[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// Waits until `done()` or `deadline`, whichever comes first; a second stop signal
// meanwhile ends the process at once.
template <class Done>
void wait_until(const sigset_t& set, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        timespec wait{0, 20 * 1000 * 1000};
        const int again = sigtimedwait(&set, nullptr, &wait);
        if (again > 0) {
            ZV_LOG_WARN(kTarget, "second stop signal: exiting at once",
                        {{"signal", signal_name(again)},
                         {"in_flight", zendrova_io::http::requests_in_flight()}});
            exit_now(128 + again);
        }
    }
}

void* stop_thread_main(void* raw) {
    const auto grace = *static_cast<std::chrono::milliseconds*>(raw);
    delete static_cast<std::chrono::milliseconds*>(raw);
    const sigset_t set = stop_set();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    namespace http = zendrova_io::http;
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = begun + grace;
    const size_t in_flight = http::requests_in_flight();
    const size_t connections = http::server_usage().connections;
    // Connections that linger for clients slow to take their last bytes end early enough
    // to be seen closed within the grace: they alone never make a stop run its whole
    // grace.
    http::begin_shutdown(begun + std::max(grace - kStopLingerReserve, grace.zero()));
    // Logged once the stop has begun: every answer decided after the line closes its
    // connection.
    ZV_LOG_INFO(kTarget,
                "stopping: new connections are refused, open ones serve no new requests, "
                "requests in flight may finish",
                {{"signal", signal_name(sig)},
                 {"in_flight", in_flight},
                 {"connections", connections},
                 {"grace_ms", static_cast<uint64_t>(grace.count())}});

    // Drained: every answer went out and every connection closed (a connection that is
    // reading a request head counts as open, so its request is served too).
    const auto drained = [] {
        return http::requests_in_flight() == 0 && http::server_usage().connections == 0;
    };
    wait_until(set, deadline, drained);
    if (!drained()) {
        // The writes still in flight give back their locks, so their keys are not held
        // for a whole lease after the exit.
        g_grace_over.store(true);
        const size_t expected = g_lock_releasers.load();
        wait_until(set, std::chrono::steady_clock::now() + kStopLockReleaseWait,
                   [expected] { return g_locks_released.load() >= expected; });
        // Only requests count as in flight: what is left may be connections alone (a
        // client that began a request head and never ended it).
        const size_t left = http::requests_in_flight();
        ZV_LOG_WARN(kTarget,
                    left > 0 ? "stop grace period over: exiting with requests still in flight"
                             : "stop grace period over: exiting with connections still open",
                    {{"in_flight", left},
                     {"connections", http::server_usage().connections},
                     {"runtimes_released_locks", g_locks_released.load()}});
    }
    ZV_LOG_INFO(kTarget, "stopped", {});
    // Acknowledged writes are durable on disk already; what is cut short here leaves only
    // staging files, which the next start sweeps.
    exit_now(0);
}

}  // namespace

void block_stop_signals() {
    // A daemon started in the background by a shell inherits SIGINT as ignored, and an
    // ignored signal is discarded before sigwait can take it: restore the default first.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

zendrova_io::Result<void, ErrorChain> start_stop_thread(std::chrono::milliseconds grace) {
    pthread_t thread;
    auto* arg = new std::chrono::milliseconds(grace);
    const int err = pthread_create(&thread, nullptr, stop_thread_main, arg);
    if (err != 0) {
        delete arg;
        return zendrova_io::unexpected(
            ErrorChain(fmt::format("{} (os error {})", std::strerror(err), err))
                .context("spawn the stop-signal thread"));
    }
    pthread_setname_np(thread, "stop-signals");
    pthread_detach(thread);
    return {};
}

void expect_lock_release() { g_lock_releasers.fetch_add(1); }
bool stop_grace_over() { return g_grace_over.load(); }
void lock_release_done() { g_locks_released.fetch_add(1); }

}  // namespace zendrovad
