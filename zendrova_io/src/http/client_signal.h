#pragma once

// A wake-up flag between tasks of one runtime thread, for the client's connection
// machinery: `notify()` sets it and schedules the one waiting task; `co_await wait()`
// returns at once when it is set (clearing it) and otherwise suspends until a notify.
// A wait under a cancelled scope ends early and returns false.

#include "zendrova_io/assert.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/detail/reactor.h"
#include "zendrova_io/runtime/task.h"

#include <coroutine>

namespace zendrova_io::http::detail {

class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() { ZV_ASSERT(waiter_ == nullptr, "a signal destroyed under its waiter"); }

    void notify() {
        set_ = true;
        if (waiter_ != nullptr) {
            Awaiter* w = waiter_;
            waiter_ = nullptr;
            w->unlink();
            zendrova_io::detail::schedule(w->h);
        }
    }

    class Awaiter final : public CancelRegistration {
    public:
        explicit Awaiter(Signal* s) : s_(s) {}
        ~Awaiter() override {
            if (s_->waiter_ == this) s_->waiter_ = nullptr;
        }
        bool await_ready() {
            if (!s_->set_) return false;
            s_->set_ = false;
            return true;
        }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            CancelScope* scope = zendrova_io::detail::scope_of(handle);
            if (scope != nullptr && !scope->add(*this)) {
                cancelled_ = true;
                return false;
            }
            ZV_ASSERT(s_->waiter_ == nullptr, "a signal awaited by two tasks");
            h = handle;
            s_->waiter_ = this;
            return true;
        }
        bool await_resume() {
            CancelRegistration::unlink();
            if (cancelled_) return false;
            s_->set_ = false;
            return true;
        }
        void on_cancel() override {
            if (s_->waiter_ != this) return;
            s_->waiter_ = nullptr;
            cancelled_ = true;
            zendrova_io::detail::schedule(h);
        }

        std::coroutine_handle<> h;

    private:
        Signal* s_;
        bool cancelled_ = false;
    };

    // Awaitable yielding true when notified, false when the wait was cancelled.
    [[nodiscard]] Awaiter wait() { return Awaiter(this); }

private:
    bool set_ = false;
    Awaiter* waiter_ = nullptr;
};

}  // namespace zendrova_io::http::detail
