#pragma once

#include "zendrova_io/assert.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/frame_alloc.h"

#include <coroutine>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace zendrova_io {

template <class T = void>
class Task;

namespace detail {

// What every coroutine of this runtime carries: the cancellation scope it runs under.
// Awaiters of io operations and sleeps read it from the awaiting coroutine's promise.
struct PromiseBase {
    CancelScope* scope = nullptr;
};

// The scope of the awaiting coroutine, or null when it is not one of ours.
template <class P>
CancelScope* scope_of(std::coroutine_handle<P> h) {
    if constexpr (std::is_base_of_v<PromiseBase, P>) {
        return h.promise().scope;
    } else {
        return nullptr;
    }
}

// `co_await CurrentScope{}` yields the scope the calling coroutine runs under, without
// suspending.
struct CurrentScope {
    CancelScope* scope = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        scope = scope_of(h);
        return false;
    }
    CancelScope* await_resume() const noexcept { return scope; }
};

template <class T>
class TaskPromise;

// How a started task stands towards its awaiter. A task is first run inline from the
// awaiter's await_suspend; if it ends before suspending, the awaiter simply goes on
// (no resume at all, so long synchronous loops cannot grow the stack even in builds
// where the compiler does not turn symmetric transfer into a tail call). If it suspended,
// its end resumes the awaiter by symmetric transfer.
enum class InlineState : unsigned char { kRunningInline, kCompletedInline, kSuspended };

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        auto& p = h.promise();
        if (p.state == InlineState::kRunningInline) {
            p.state = InlineState::kCompletedInline;
            return std::noop_coroutine();
        }
        std::coroutine_handle<> next = p.continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

template <class T>
class TaskPromiseStorage : public PromiseBase {
public:
    template <class U>
    void return_value(U&& v) {
        result_.template emplace<1>(std::forward<U>(v));
    }
    T take() {
        if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
        ZV_ASSERT(result_.index() == 1, "task result read before the task ended");
        return std::move(std::get<1>(result_));
    }
    void unhandled_exception() { result_.template emplace<2>(std::current_exception()); }

private:
    std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskPromiseStorage<void> : public PromiseBase {
public:
    void return_void() { done_ = true; }
    void take() {
        if (error_) std::rethrow_exception(error_);
        ZV_ASSERT(done_, "task result read before the task ended");
    }
    void unhandled_exception() { error_ = std::current_exception(); }

private:
    bool done_ = false;
    std::exception_ptr error_;
};

template <class T>
class TaskPromise : public TaskPromiseStorage<T> {
public:
#if ZV_FRAME_CACHE
    // Frames come from the thread's recycled blocks (frame_alloc.h); a frame may end on
    // another thread than the one it began on. Without the cache (sanitizer builds) they
    // are plain allocations.
    static void* operator new(std::size_t size) { return frame_alloc(size); }
    static void operator delete(void* p, std::size_t size) noexcept { frame_free(p, size); }
#endif

    Task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }

    std::coroutine_handle<> continuation;
    InlineState state = InlineState::kSuspended;
};

}  // namespace detail

// A lazy coroutine: nothing runs until it is awaited, and then it runs on the awaiting
// coroutine's thread; when it ends it resumes the awaiter directly (symmetric transfer,
// no trip through the scheduler), or just lets it go on when it ended without ever
// suspending. Move-only; destroying a Task destroys its frame, which is
// only allowed while it is not started or has ended (the runtime's teardown excepted).
// An exception that escapes the body is rethrown to the awaiter; our own code returns
// errors as values and throws nothing.
// The awaited task inherits the awaiting coroutine's cancellation scope.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task() = default;
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() { reset(); }

    bool valid() const { return static_cast<bool>(h_); }
    bool done() const { return h_ && h_.done(); }

    struct Awaiter {
        std::coroutine_handle<promise_type> h;
        CancelScope* scope_override = nullptr;

        bool await_ready() const noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> parent) {
            auto& p = h.promise();
            p.continuation = parent;
            p.scope = scope_override ? scope_override : detail::scope_of(parent);
            p.state = detail::InlineState::kRunningInline;
            h.resume();
            if (p.state == detail::InlineState::kCompletedInline) return false;
            p.state = detail::InlineState::kSuspended;
            return true;
        }
        T await_resume() { return h.promise().take(); }
    };

    Awaiter operator co_await() & noexcept {
        ZV_ASSERT(h_ && !h_.done(), "awaiting an empty or finished task");
        return Awaiter{h_};
    }
    Awaiter operator co_await() && noexcept {
        ZV_ASSERT(h_ && !h_.done(), "awaiting an empty or finished task");
        return Awaiter{h_};
    }

    // Awaits the task under `scope` instead of the awaiting coroutine's scope.
    Awaiter under_scope(CancelScope* scope) & noexcept {
        ZV_ASSERT(h_ && !h_.done(), "awaiting an empty or finished task");
        return Awaiter{h_, scope};
    }

    // For the runtime's own drivers: the frame, still owned by this Task.
    std::coroutine_handle<promise_type> handle() const { return h_; }

private:
    void reset() {
        if (h_) h_.destroy();
        h_ = {};
    }

    std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
}  // namespace detail

}  // namespace zendrova_io
