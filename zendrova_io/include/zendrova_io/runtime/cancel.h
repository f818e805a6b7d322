#pragma once

namespace zendrova_io {

class CancelScope;

// Something that a cancellation must reach: an io operation in flight, a sleep, or a
// nested scope. A registration is linked into at most one scope; it unlinks itself when
// destroyed. Single thread: a scope and its registrations belong to one runtime.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    virtual ~CancelRegistration() { unlink(); }

    // Called once when the scope is cancelled while this is linked. Must not resume any
    // coroutine inline (schedule it on the runtime instead) and must not destroy `this`.
    virtual void on_cancel() = 0;

    // Whether this registration tells its scope itself (through `cut_short()`) when a
    // cancellation really ended its operation early. Otherwise every cancellation that
    // reaches it while linked counts as cutting it short.
    virtual bool reports_cut_short() const { return false; }

    bool linked() const { return scope_ != nullptr; }
    void unlink();

protected:
    // Records that the cancellation that reached this registration ended its operation
    // early (see CancelScope::cut_short). Callable from on_cancel on, while that scope
    // lives; nothing before any cancellation reached it.
    void cut_short();

private:
    friend class CancelScope;
    CancelScope* scope_ = nullptr;
    CancelScope* cancelled_by_ = nullptr;
    CancelRegistration* prev_ = nullptr;
    CancelRegistration* next_ = nullptr;
};

// A cancellation scope: `cancel()` asks every registered operation of the tasks that run
// under this scope to end early. io operations then complete with ECANCELED (after the
// kernel has answered the cancel request, so no buffer is released while in flight),
// sleeps end at once, and operations started later under the scope fail immediately.
// A scope made with a parent is cancelled with it. Timeouts are built on this.
// A cancellation may come too late to change anything (every operation had already
// ended); `cut_short()` tells whether it really ended or refused an operation.
// Not thread-safe; the scope must outlive the tasks that run under it, and a parent must
// outlive the scopes made with it.
class CancelScope {
public:
    CancelScope() = default;
    explicit CancelScope(CancelScope* parent);
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    ~CancelScope();

    // Idempotent. Reaches nested scopes too.
    void cancel();
    bool cancelled() const { return cancelled_; }

    // Links `r` into this scope. Returns false (and links nothing) when already cancelled;
    // the refused operation then counts as cut short.
    bool add(CancelRegistration& r);

    // True once the cancellation ended an operation of a task under this scope early, or
    // refused one: the tasks then may have ended early because of it. False after a
    // cancellation that reached nothing still pending, when their results are their own.
    bool cut_short() const { return cut_short_; }

    // Records that an operation under this cancelled scope was cut short or refused; the
    // mark reaches every enclosing scope that was cancelled too.
    void note_cut_short();

private:
    // Links this scope into its parent so that cancelling the parent cancels it.
    struct ParentLink final : CancelRegistration {
        CancelScope* self = nullptr;
        void on_cancel() override { self->cancel(); }
        // The nested scope marks itself and its parent when it cuts something short.
        bool reports_cut_short() const override { return true; }
    };

    friend class CancelRegistration;
    bool cancelled_ = false;
    bool cut_short_ = false;
    CancelScope* parent_ = nullptr;
    CancelRegistration* head_ = nullptr;
    ParentLink parent_link_;
};

inline void CancelRegistration::unlink() {
    if (scope_ == nullptr) return;
    if (prev_ != nullptr) {
        prev_->next_ = next_;
    } else {
        scope_->head_ = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    scope_ = nullptr;
    prev_ = next_ = nullptr;
}

inline void CancelRegistration::cut_short() {
    if (cancelled_by_ != nullptr) cancelled_by_->note_cut_short();
}

inline CancelScope::CancelScope(CancelScope* parent) : parent_(parent) {
    parent_link_.self = this;
    if (parent == nullptr) return;
    // Not `add`: a scope born cancelled has cut nothing short yet.
    if (parent->cancelled()) {
        cancelled_ = true;
    } else {
        parent->add(parent_link_);
    }
}

inline void CancelScope::note_cut_short() {
    for (CancelScope* s = this; s != nullptr && s->cancelled_; s = s->parent_) s->cut_short_ = true;
}

inline CancelScope::~CancelScope() {
    parent_link_.unlink();
    while (head_ != nullptr) head_->unlink();
}

inline bool CancelScope::add(CancelRegistration& r) {
    if (cancelled_) {
        note_cut_short();
        return false;
    }
    r.unlink();
    r.scope_ = this;
    r.prev_ = nullptr;
    r.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &r;
    head_ = &r;
    return true;
}

inline void CancelScope::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    // Each registration is unlinked before its callback runs, so a callback may freely
    // add or remove other registrations without breaking this walk.
    while (head_ != nullptr) {
        CancelRegistration* r = head_;
        r->unlink();
        r->cancelled_by_ = this;
        if (!r->reports_cut_short()) note_cut_short();
        r->on_cancel();
    }
}

}  // namespace zendrova_io
