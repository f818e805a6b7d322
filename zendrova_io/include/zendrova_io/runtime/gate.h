#pragma once

// Owners for background work: a Gate counts the tasks started under it and lets their
// owner wait for them; an AbortSource asks running loops to stop. Background loops are
// started under a gate and stopped by abort-then-close:
//
//   AbortSource abort;  Gate gate;
//   gate.spawn(sweep_loop(&abort));       // the loop waits under abort.scope()
//   ...
//   abort.request_abort();                 // its sleep ends at once, it sees the request
//   co_await gate.close();                 // and the owner waits until it has ended
//
// Both belong to one runtime thread (not thread-safe).

#include "zendrova_io/assert.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/detail/reactor.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/task.h"

#include <coroutine>
#include <cstddef>
#include <utility>

namespace zendrova_io {

// A request to stop that running loops observe: they run their waits (sleeps, channel
// waits, io) under `scope()`, which a request cancels, so a loop waiting for its next turn
// wakes at once, and they check `abort_requested()` at every turn. Idempotent; never
// reverts. Must outlive the tasks that run under its scope.
class AbortSource {
public:
    AbortSource() = default;
    AbortSource(const AbortSource&) = delete;
    AbortSource& operator=(const AbortSource&) = delete;

    void request_abort() { scope_.cancel(); }
    bool abort_requested() const { return scope_.cancelled(); }
    // The scope to run a loop's waits under (Task::under_scope).
    CancelScope* scope() { return &scope_; }

private:
    CancelScope scope_;
};

namespace detail {

struct GateWaiter;

struct GateState {
    std::size_t count = 0;
    bool closed = false;
    GateWaiter* waiters = nullptr;  // woken when `count` reaches zero

    void leave();
};

// One wait for a gate to empty; ends early when its scope is cancelled.
struct GateWaiter final : CancelRegistration {
    explicit GateWaiter(GateState* s) : st(s) {}
    GateWaiter(const GateWaiter&) = delete;
    ~GateWaiter() override { remove(); }

    GateState* st;
    GateWaiter* next = nullptr;
    GateWaiter* prev = nullptr;
    bool queued = false;
    std::coroutine_handle<> h;

    bool await_ready() const noexcept { return st->count == 0; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
        CancelScope* scope = scope_of(awaiting);
        if (scope != nullptr && !scope->add(*this)) return false;
        h = awaiting;
        next = st->waiters;
        if (next != nullptr) next->prev = this;
        st->waiters = this;
        queued = true;
        return true;
    }
    void await_resume() { CancelRegistration::unlink(); }
    void remove() {
        if (!queued) return;
        if (prev != nullptr) {
            prev->next = next;
        } else {
            st->waiters = next;
        }
        if (next != nullptr) next->prev = prev;
        queued = false;
        prev = next = nullptr;
    }
    void wake() {
        remove();
        schedule(h);
    }
    bool reports_cut_short() const override { return true; }
    void on_cancel() override {
        if (!queued) return;
        cut_short();
        wake();
    }
};

inline void GateState::leave() {
    ZV_ASSERT(count > 0, "a gate is left more often than it was entered");
    if (--count > 0) return;
    while (waiters != nullptr) waiters->wake();
}

// Keeps a gate entered for as long as it lives; a parameter of the gated frame, so the
// count drops also when the runtime's teardown destroys the frame unfinished.
struct GateHold {
    Rc<GateState> st;
    explicit GateHold(Rc<GateState> s) : st(std::move(s)) { ++st->count; }
    GateHold(GateHold&& o) noexcept : st(std::move(o.st)) {}
    GateHold(const GateHold&) = delete;
    ~GateHold() {
        if (st) st->leave();
    }
};

inline Task<void> gated(Task<void> task, GateHold hold) {
    (void)hold;
    co_await task;
}

}  // namespace detail

// Counts the background tasks started under it; `close()` refuses new ones and waits for
// the running ones to end. A Gate is a handle: copies share one count, so the owner of
// the tasks and the code that stops them can each keep one, and a task may outlive every
// handle (it keeps the count alive).
class Gate {
public:
    Gate() : st_(make_rc<detail::GateState>()) {}

    // Starts `task` detached on the current runtime (see zendrova_io::spawn), counted from
    // this call until it ends or the runtime destroys it. Returns false, dropping the task
    // unstarted, once the gate is closed.
    bool spawn(Task<void> task) {
        if (st_->closed) return false;
        zendrova_io::spawn(detail::gated(std::move(task), detail::GateHold(st_)));
        return true;
    }

    // Refuses every later spawn, then suspends until no task of the gate runs. Idempotent;
    // several tasks may await it. Ends early, with tasks still running, when the awaiting
    // task's scope is cancelled (a timeout around it).
    Task<void> close() {
        st_->closed = true;
        return wait_idle(st_);
    }

    // Suspends until no task of the gate runs, leaving it open (tests wait here for
    // background work, such as a lock's release, instead of sleeping). Ends early like
    // close().
    Task<void> idle() { return wait_idle(st_); }

    std::size_t count() const { return st_->count; }
    bool closed() const { return st_->closed; }

private:
    static Task<void> wait_idle(Rc<detail::GateState> st) {
        detail::GateWaiter w(st.get());
        co_await w;
    }

    Rc<detail::GateState> st_;
};

}  // namespace zendrova_io
