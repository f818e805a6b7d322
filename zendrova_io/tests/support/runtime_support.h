#pragma once

// A runtime for tests that drive coroutines to their end, and a deadline for doing so: a
// hung asynchronous test fails with a message instead of stalling the test run.

#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace zendrova_io::testing {

// A fresh runtime; a failure to make one fails the test.
inline Runtime make_runtime() {
    auto rt = create_runtime();
    if (!rt) ADD_FAILURE() << rt.error().message();
    return std::move(rt).value();
}

// How long `drive` lets one task run by default. Generous: one test step under the
// sanitizers on a loaded two-core machine takes seconds at most.
inline constexpr std::chrono::seconds kTestDeadline{120};

// How long after its deadline a task that ignores its cancellation may keep the loop
// before the watchdog ends the process.
inline constexpr std::chrono::seconds kWatchdogGrace{15};

// One process-wide thread that ends the process with a message when an armed deadline
// passes. It catches what a cancellation cannot: a task stuck in a blocking call, a
// synchronous endless loop, a loop that never checks its timers. Thread-safe; never
// destroyed (so it outlives every test, also at exit).
class Watchdog {
public:
    static Watchdog& instance() {
        static Watchdog* dog = new Watchdog();
        return *dog;
    }

    // Arms a deadline; `what` is printed if it passes. Returns the token for `disarm`.
    uint64_t arm(std::chrono::steady_clock::time_point at, std::string what) {
        std::lock_guard lock(mu_);
        const uint64_t token = next_++;
        armed_.emplace(token, Entry{at, std::move(what)});
        if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
        cv_.notify_one();
        return token;
    }

    void disarm(uint64_t token) {
        std::lock_guard lock(mu_);
        armed_.erase(token);
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::string what;
    };

    Watchdog() = default;

    [[noreturn]] void watch() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (armed_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = armed_.begin();
            for (auto it = armed_.begin(); it != armed_.end(); ++it) {
                if (it->second.at < first->second.at) first = it;
            }
            if (std::chrono::steady_clock::now() >= first->second.at) {
                std::fprintf(stderr, "\nFATAL: %s\n", first->second.what.c_str());
                std::fflush(stderr);
                std::abort();
            }
            // A copy: the entry may be disarmed (erased) while the lock is released.
            const auto at = first->second.at;
            cv_.wait_until(lock, at);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint64_t, Entry> armed_;
    uint64_t next_ = 0;
    std::thread thread_;  // detached in effect: the watchdog is never destroyed
};

// The running test's name ("Suite.Name"), or "(no test)" outside one.
inline std::string current_test_name() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "(no test)";
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs `task` to its end on `rt` (as Runtime::block_on) and returns its value, within
// `limit`. When the limit passes first, the task is cancelled (its io operations, sleeps
// and channel waits end) and, once it has returned, an exception fails the test with
// "<test>: async test step still running after <n> s". A task that does not return
// within kWatchdogGrace after its cancellation ends the process with that message.
// Must not be called from inside a task.
template <class T>
T drive(Runtime& rt, Task<T> task, std::chrono::seconds limit = kTestDeadline) {
    const std::string what = current_test_name() + ": async test step still running after " +
                             std::to_string(limit.count()) + " s";
    Watchdog& dog = Watchdog::instance();
    const uint64_t token =
        dog.arm(std::chrono::steady_clock::now() + limit + kWatchdogGrace,
                what + " and did not end within " + std::to_string(kWatchdogGrace.count()) +
                    " s of its cancellation");
    struct Disarm {
        Watchdog& dog;
        uint64_t token;
        ~Disarm() { dog.disarm(token); }
    } disarm{dog, token};

    auto result = rt.block_on(timeout(limit, std::move(task)));
    if (!result) throw std::runtime_error(what + " (cancelled)");
    if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace zendrova_io::testing
