#pragma once

// Small waiting primitives for the tasks of one connection (one runtime thread).

#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/detail/reactor.h"
#include "zendrova_io/runtime/task.h"

#include <coroutine>
#include <deque>
#include <utility>

namespace zendrova_io::http::detail {

// A mutual exclusion between tasks, handed over in arrival order. Not cancellable: a
// waiter waits until the holder unlocks, which every holder does once its own io ends.
class AsyncMutex {
public:
    struct LockAwaiter {
        AsyncMutex* m;
        bool await_ready() noexcept {
            if (m->locked_) return false;
            m->locked_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { m->waiters_.push_back(h); }
        void await_resume() noexcept {}
    };
    // co_await lock(): the caller holds the mutex afterwards.
    LockAwaiter lock() { return LockAwaiter{this}; }
    // Passes the mutex to the oldest waiter, or frees it.
    void unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        std::coroutine_handle<> h = waiters_.front();
        waiters_.pop_front();
        zendrova_io::detail::schedule(h);
    }

private:
    bool locked_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};

// A wake-up flag for one waiting task: notify() before the wait makes the next wait return
// at once; several notifications before a wait count as one. A wait under a cancelled
// scope (timeout) returns early. The wait's value tells which ended it: true for a
// notification, false for a cancellation that ended or refused it. A cancellation that
// ended a wait is its scope's cut_short(), so a time limit around the waiter reports it
// as timed out whatever the waiter returns, even when a notification came after the
// cancellation and before the waiter ran.
class Notify {
public:
    class Awaiter final : public CancelRegistration {
    public:
        explicit Awaiter(Notify* n) : n_(n) {}
        bool await_ready() noexcept { return std::exchange(n_->pending_, false); }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            CancelScope* scope = zendrova_io::detail::scope_of(h);
            if (scope != nullptr && !scope->add(*this)) {
                cancelled_ = true;
                return false;
            }
            h_ = h;
            n_->waiter_ = this;
            return true;
        }
        bool await_resume() noexcept {
            CancelRegistration::unlink();
            if (n_->waiter_ == this) n_->waiter_ = nullptr;
            return !cancelled_;
        }
        void on_cancel() override {
            if (n_->waiter_ != this) return;
            n_->waiter_ = nullptr;
            cancelled_ = true;
            zendrova_io::detail::schedule(h_);
        }
        ~Awaiter() override {
            if (n_->waiter_ == this) n_->waiter_ = nullptr;
        }

    private:
        friend class Notify;
        Notify* n_;
        std::coroutine_handle<> h_;
        bool cancelled_ = false;
    };

    Awaiter wait() { return Awaiter(this); }
    // Forgets a notification no wait has taken yet: the waiter calls it where it consumes
    // what the notification announced, so that its next wait is for something new.
    void clear() { pending_ = false; }
    void notify() {
        if (waiter_ != nullptr) {
            Awaiter* w = std::exchange(waiter_, nullptr);
            w->unlink();
            zendrova_io::detail::schedule(w->h_);
        } else {
            pending_ = true;
        }
    }

private:
    bool pending_ = false;
    Awaiter* waiter_ = nullptr;
};

}  // namespace zendrova_io::http::detail
