#pragma once

#include "zendrova_io/result.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/detail/reactor.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/sys_error.h"
#include "zendrova_io/runtime/task.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zendrova_io {

// A failure to build an event loop: the step that failed and the operating-system error.
struct RuntimeError {
    std::string context;  // e.g. "building the io_uring event loop"
    SysError cause;

    // "<context>: <strerror text>"
    std::string message() const { return context + ": " + cause.message(); }
};

// One single-threaded event loop over io_uring, bound to the thread that created it.
// Everything spawned on it runs on that thread only. At most one runtime per thread at a
// time; free functions (`spawn`, `sleep`, the io operations) use the calling thread's.
//
// Destroying the runtime destroys every task that is still pending: in-flight io
// operations are cancelled and their completions reaped first, the blocking worker is
// joined, then every task frame is destroyed (their destructors run). Must happen on the
// owner thread.
class Runtime {
public:
    Runtime(Runtime&&) noexcept;
    Runtime& operator=(Runtime&&) = delete;
    ~Runtime();

    // Runs `task` as the root and drives the loop (and everything spawned) until it ends;
    // returns its value. Spawned tasks that are still pending stay pending (they may run
    // again in a later `block_on`, or die with the runtime). An exception escaping the
    // root is rethrown here. Must not be called from inside a task.
    // A loop with nothing left that could ever wake the root is a broken invariant.
    template <class T>
    T block_on(Task<T> task);

private:
    friend Result<Runtime, RuntimeError> create_runtime();
    explicit Runtime(std::unique_ptr<detail::Reactor> r);
    void run_until(const bool& done);

    std::unique_ptr<detail::Reactor> r_;
};

// Builds the event loop of the calling thread: a ring of 4096 submission entries, at most
// one blocking worker thread, and completions and timers checked after every 32 task
// polls even while tasks stay ready. There is no fallback to another I/O mechanism nor to
// a reduced ring: a kernel or resource limit that refuses io_uring is an error whose
// context names this step, and a kernel that lacks what the loop relies on (the
// single-issuer and cooperative task-running set-up, the extended wait argument, any
// operation the runtime submits) is refused with a context naming what is missing.
// A second live runtime on the same thread is a broken invariant.
Result<Runtime, RuntimeError> create_runtime();

// True when the calling thread has a runtime.
bool in_runtime() noexcept;

// Starts `task` on the current runtime, detached. It first runs at the loop's next turn,
// not inside this call. An exception that escapes it is logged as an ERROR (target
// "zendrova_io::runtime") and dropped. The task runs under no cancellation scope.
void spawn(Task<void> task);

// How a joined task ended abnormally.
struct JoinError {
    enum class Kind {
        kPanicked,   // an exception escaped the task
        kCancelled,  // destroyed before it ended (runtime teardown), or the wait for it
                     // was cut short by cancellation
    };
    Kind kind;
    std::string detail;  // the exception's text for kPanicked

    std::string message() const {
        switch (kind) {
            case Kind::kPanicked:
                return "task panicked: " + detail;
            case Kind::kCancelled:
                return "task was cancelled";
        }
        return {};
    }
};

namespace detail {
template <class T>
struct JoinState {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Result<Value, JoinError>> result;
    std::coroutine_handle<> waiter;
    bool taken = false;
};
}  // namespace detail

// The handle of a task started with `spawn_joinable`. `co_await handle` suspends until the
// task ends and yields Result<T, JoinError> (Result<std::monostate, JoinError> for void
// tasks). Awaited to the end at most once. A wait cut short by cancellation (timeout)
// yields kCancelled while the task goes on. Dropping the handle detaches the task.
template <class T>
class [[nodiscard]] JoinHandle {
public:
    using Value = typename detail::JoinState<T>::Value;

    explicit JoinHandle(Rc<detail::JoinState<T>> st) : st_(std::move(st)) {}

    bool is_finished() const { return st_->result.has_value(); }

    class Awaiter final : public CancelRegistration {
    public:
        explicit Awaiter(detail::JoinState<T>* st) : st_(st) {}
        bool await_ready() const noexcept { return st_->result.has_value(); }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            ZV_ASSERT(!st_->waiter, "a join handle is awaited twice");
            CancelScope* scope = detail::scope_of(h);
            if (scope != nullptr && !scope->add(*this)) {
                cancelled_ = true;
                return false;
            }
            h_ = h;
            st_->waiter = h;
            return true;
        }
        Result<Value, JoinError> await_resume() {
            CancelRegistration::unlink();
            if (cancelled_) return unexpected(JoinError{JoinError::Kind::kCancelled, {}});
            ZV_ASSERT(st_->result.has_value(), "join handle resumed before the task ended");
            ZV_ASSERT(!st_->taken, "a join handle is awaited twice");
            st_->taken = true;
            return std::move(*st_->result);
        }
        // The wait ends; the task goes on and the handle may be awaited again.
        // A wait whose task already ended is not cut short.
        bool reports_cut_short() const override { return true; }
        void on_cancel() override {
            if (st_->waiter != h_) return;
            cut_short();
            st_->waiter = {};
            cancelled_ = true;
            detail::schedule(h_);
        }

    private:
        detail::JoinState<T>* st_;
        std::coroutine_handle<> h_;
        bool cancelled_ = false;
    };
    Awaiter operator co_await() { return Awaiter(st_.get()); }

private:
    Rc<detail::JoinState<T>> st_;
};

namespace detail {

RootTask detached_root(Task<void> task);

// Holds the join state for the root frame and reports kCancelled when the frame is
// destroyed before the task ended, started or not (it is a parameter, so it lives in
// the frame from its creation).
template <class T>
struct JoinCancelGuard {
    Rc<JoinState<T>> st;
    JoinCancelGuard(Rc<JoinState<T>> s) : st(std::move(s)) {}
    JoinCancelGuard(JoinCancelGuard&&) noexcept = default;
    ~JoinCancelGuard() {
        if (st && !st->result) {
            st->result.emplace(unexpected(JoinError{JoinError::Kind::kCancelled, {}}));
        }
    }
};

template <class T>
RootTask joinable_root(Task<T> task, JoinCancelGuard<T> guard) {
    using Value = typename JoinState<T>::Value;
    JoinState<T>* st = guard.st.get();
    std::optional<Result<Value, JoinError>> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out.emplace(Value{});
        } else {
            T v = co_await task;
            out.emplace(std::move(v));
        }
    } catch (...) {
        out.emplace(unexpected(
            JoinError{JoinError::Kind::kPanicked, describe_exception(std::current_exception())}));
    }
    st->result = std::move(out);
    if (st->waiter) schedule(std::exchange(st->waiter, {}));
}

template <class T>
struct BlockOnSlot {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
    bool done = false;
};

template <class T>
RootTask block_on_root(Task<T> task, BlockOnSlot<T>* slot) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            slot->value.emplace();
        } else {
            T v = co_await task;
            slot->value.emplace(std::move(v));
        }
    } catch (...) {
        slot->error = std::current_exception();
    }
    slot->done = true;
}

}  // namespace detail

// Starts `task` on the current runtime and returns a handle that reports how it ended.
// Like `spawn`, the task first runs at the loop's next turn.
template <class T>
JoinHandle<T> spawn_joinable(Task<T> task) {
    Rc<detail::JoinState<T>> st = make_rc<detail::JoinState<T>>();
    detail::start_root(detail::joinable_root<T>(std::move(task), detail::JoinCancelGuard<T>(st)));
    return JoinHandle<T>(std::move(st));
}

template <class T>
T Runtime::block_on(Task<T> task) {
    detail::BlockOnSlot<T> slot;
    detail::start_root(detail::block_on_root<T>(std::move(task), &slot));
    run_until(slot.done);
    if (slot.error) std::rethrow_exception(slot.error);
    if constexpr (!std::is_void_v<T>) return std::move(*slot.value);
}

namespace detail {
template <class F, class R = std::invoke_result_t<F&>>
struct BlockingCall final : BlockingJob {
    explicit BlockingCall(F f) : fn(std::move(f)) {}
    F fn;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;

    void run() noexcept override {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                value.emplace();
            } else {
                value.emplace(fn());
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        waiter = h;
        submit_blocking(*this);
    }
    void await_resume() const noexcept {}
};
}  // namespace detail

// Runs `f` on the runtime's blocking worker thread (for calls that io_uring cannot run
// asynchronously: directory listings, statvfs) and suspends until it returns; yields its
// result. The worker is started on first use, inherits the runtime thread's CPU
// affinity, and runs one call at a time in submission order. `f` must not touch the
// runtime or objects of the loop thread. It cannot be cancelled: a timeout around it waits
// for `f` to return. An exception thrown by `f` is rethrown to the awaiter.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    detail::BlockingCall<F> call(std::move(f));
    co_await call;
    if (call.error) std::rethrow_exception(call.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*call.value);
}

// Pins the calling thread to CPU `cpu_id` (a set of 1024 CPUs). Errors: "cpu id out of
// range for CpuSet" for an id of 1024 or more; "sched_setaffinity failed" with the
// operating-system error as `cause`. Logs INFO "thread pinned to cpu" (field cpu).
struct BindCpuError {
    std::string context;
    std::optional<SysError> cause;
    std::string message() const { return context; }
};
Result<void, BindCpuError> bind_cpu(std::size_t cpu_id);

}  // namespace zendrova_io
