#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrovad/daemon.h"

#include <fmt/format.h>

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

[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void* stop_thread_main(void* raw) {
    const auto grace = *static_cast<std::chrono::milliseconds*>(raw);
    delete static_cast<std::chrono::milliseconds*>(raw);
    const sigset_t set = stop_set();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    ZV_LOG_INFO(kTarget, "stopping: new connections are refused, requests in flight may finish",
                {{"signal", signal_name(sig)},
                 {"in_flight", zendrova_io::http::requests_in_flight()},
                 {"grace_ms", static_cast<uint64_t>(grace.count())}});
    zendrova_io::http::begin_shutdown();

    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (zendrova_io::http::requests_in_flight() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        timespec wait{0, 50 * 1000 * 1000};
        const int again = sigtimedwait(&set, nullptr, &wait);
        if (again > 0) {
            ZV_LOG_WARN(kTarget, "second stop signal: exiting at once",
                        {{"signal", signal_name(again)},
                         {"in_flight", zendrova_io::http::requests_in_flight()}});
            exit_now(128 + again);
        }
    }
    const size_t left = zendrova_io::http::requests_in_flight();
    if (left > 0) {
        ZV_LOG_WARN(kTarget, "stop grace period over: exiting with requests still in flight",
                    {{"in_flight", left}});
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

}  // namespace zendrovad
