#pragma once

#include "zendrova_io/result.h"
#include "zendrova_io/runtime/detail/reactor.h"
#include "zendrova_io/runtime/task.h"

#include <chrono>
#include <optional>
#include <utility>

namespace zendrova_io {

using Duration = std::chrono::nanoseconds;
using MonoTime = detail::MonoTime;  // time points of the monotonic (steady) clock

namespace detail {
// Suspends until a deadline; ends early (without error) when its scope is cancelled.
struct SleepAwaiter final : TimerNode, CancelRegistration {
    explicit SleepAwaiter(MonoTime d) : deadline_at(d) {}
    MonoTime deadline_at;
    std::coroutine_handle<> waiter;

    bool await_ready() const noexcept { return deadline_at <= std::chrono::steady_clock::now(); }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        CancelScope* scope = scope_of(h);
        if (scope != nullptr && !scope->add(*this)) return false;
        waiter = h;
        arm(deadline_at);
        return true;
    }
    void await_resume() noexcept {
        disarm();
        CancelRegistration::unlink();
    }
    void fire() override {
        CancelRegistration::unlink();
        schedule(waiter);
    }
    void on_cancel() override {
        disarm();
        schedule(waiter);
    }
};
}  // namespace detail

// Suspends the calling task until `deadline` (monotonic clock). Returns at once when the
// deadline has passed. A cancelled scope (timeout) ends the sleep early. Loop thread only.
inline Task<void> sleep_until(MonoTime deadline) {
    detail::SleepAwaiter s(deadline);
    co_await s;
}

// Suspends the calling task for `d`; see sleep_until.
inline Task<void> sleep(Duration d) { return sleep_until(std::chrono::steady_clock::now() + d); }

// The error of a task that did not end within its time limit.
struct TimedOut {
    std::string message() const { return "operation timed out"; }
    bool operator==(const TimedOut&) const = default;
};

namespace detail {
// Cancels `scope` when the deadline passes.
struct DeadlineTimer final : TimerNode {
    CancelScope* scope = nullptr;
    bool expired = false;
    void fire() override {
        expired = true;
        scope->cancel();
    }
};
}  // namespace detail

// Runs `task` with a time limit of `d`. When the limit passes first, the task's scope is
// cancelled: its pending io operations are cancelled in the kernel and their ECANCELED
// completions awaited, its sleeps end, and later operations fail at once; then, once the
// task has returned, the result is TimedOut (whatever the task returned) when the
// cancellation really cut an operation short or refused one. A task whose operations had
// all ended before the limit passed keeps its own value even when it returns after the
// limit: what it consumed (bytes read from a socket, a value taken from a channel) is
// never thrown away. Otherwise the task's own value. Nested timeouts and an outer cancellation
// reach the inner task. io operations, sleeps and channel waits are interrupted; run_blocking and
// join handles are not, so a timeout around them ends only when that wait ends.
template <class T>
Task<Result<T, TimedOut>> timeout(Duration d, Task<T> task) {
    CancelScope* parent = co_await detail::CurrentScope{};
    CancelScope scope(parent);
    Task<T> inner = std::move(task);
    detail::DeadlineTimer timer;
    timer.scope = &scope;
    timer.arm(std::chrono::steady_clock::now() + d);
    if constexpr (std::is_void_v<T>) {
        co_await inner.under_scope(&scope);
        timer.disarm();
        if (timer.expired && scope.cut_short()) co_return unexpected(TimedOut{});
        co_return Result<void, TimedOut>();
    } else {
        T v = co_await inner.under_scope(&scope);
        timer.disarm();
        if (timer.expired && scope.cut_short()) co_return unexpected(TimedOut{});
        co_return std::move(v);
    }
}

}  // namespace zendrova_io
