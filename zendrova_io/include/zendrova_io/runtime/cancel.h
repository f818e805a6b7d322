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

    bool linked() const { return scope_ != nullptr; }
    void unlink();

private:
    friend class CancelScope;
    CancelScope* scope_ = nullptr;
    CancelRegistration* prev_ = nullptr;
    CancelRegistration* next_ = nullptr;
};

// A cancellation scope: `cancel()` asks every registered operation of the tasks that run
// under this scope to end early. io operations then complete with ECANCELED (after the
// kernel has answered the cancel request, so no buffer is released while in flight),
// sleeps end at once, and operations started later under the scope fail immediately.
// A scope made with a parent is cancelled with it. Timeouts are built on this.
// Not thread-safe; the scope must outlive the tasks that run under it.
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

    // Links `r` into this scope. Returns false (and links nothing) when already cancelled.
    bool add(CancelRegistration& r);

private:
    // Links this scope into its parent so that cancelling the parent cancels it.
    struct ParentLink final : CancelRegistration {
        CancelScope* self = nullptr;
        void on_cancel() override { self->cancel(); }
    };

    friend class CancelRegistration;
    bool cancelled_ = false;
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

inline CancelScope::CancelScope(CancelScope* parent) {
    parent_link_.self = this;
    if (parent != nullptr && !parent->add(parent_link_)) cancelled_ = true;
}

inline CancelScope::~CancelScope() {
    parent_link_.unlink();
    while (head_ != nullptr) head_->unlink();
}

inline bool CancelScope::add(CancelRegistration& r) {
    if (cancelled_) return false;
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
        r->on_cancel();
    }
}

}  // namespace zendrova_io
