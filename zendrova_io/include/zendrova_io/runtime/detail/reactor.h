#pragma once

// The out-of-line hooks through which the header-only parts of the runtime (tasks,
// awaiters, channels) reach the event loop of the calling thread. Not for direct use.

#include "zendrova_io/runtime/task.h"

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <string>

namespace zendrova_io::detail {

class Reactor;

// The event loop of the calling thread, or null outside a runtime.
Reactor* current_reactor() noexcept;
// As above; a missing runtime is a broken invariant.
Reactor& reactor();

// Queues `h` to be resumed by the event loop of the calling thread.
void schedule(std::coroutine_handle<> h);

using MonoTime = std::chrono::steady_clock::time_point;

// An entry of the event loop's timer heap. `fire()` runs on the loop thread when the
// deadline has passed; like a cancel callback it must not resume coroutines inline.
class TimerNode {
public:
    TimerNode() = default;
    TimerNode(const TimerNode&) = delete;
    TimerNode& operator=(const TimerNode&) = delete;
    virtual ~TimerNode() { disarm(); }
    virtual void fire() = 0;

    void arm(MonoTime deadline);  // on the current reactor; re-arming moves the deadline
    void disarm();
    bool armed() const { return reactor_ != nullptr; }
    MonoTime deadline() const { return deadline_; }

private:
    friend class Reactor;
    Reactor* reactor_ = nullptr;
    MonoTime deadline_{};
    std::size_t heap_index_ = 0;
};

// Work run on the runtime's blocking worker thread. `run()` runs there; afterwards the
// loop thread resumes `waiter`.
struct BlockingJob {
    virtual ~BlockingJob() = default;
    virtual void run() noexcept = 0;
    std::coroutine_handle<> waiter;
    BlockingJob* next = nullptr;
};

// Hands `job` to the worker (starting it on first use). The job must stay alive until
// `waiter` is resumed (or the runtime is torn down, which joins the worker first).
void submit_blocking(BlockingJob& job);

// The coroutine type that drives a spawned task at the top of its chain. The reactor
// keeps every live root in a list, and destroys them all on teardown.
struct RootPromise;
struct RootTask {
    using promise_type = RootPromise;
    std::coroutine_handle<RootPromise> h;
};

struct RootPromise : PromiseBase {
    Reactor* reactor = nullptr;
    RootPromise* prev = nullptr;
    RootPromise* next = nullptr;

    RootTask get_return_object() noexcept {
        return RootTask{std::coroutine_handle<RootPromise>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct Final {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<RootPromise> h) noexcept;
        void await_resume() const noexcept {}
    };
    Final final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    // Root bodies catch everything themselves.
    void unhandled_exception() noexcept { std::terminate(); }
};

// Registers the root with the current reactor and queues it to run.
void start_root(RootTask root);

// Describes an escaped exception for logs and join errors.
std::string describe_exception(const std::exception_ptr& e);

}  // namespace zendrova_io::detail
