#pragma once

#include "zendrova_io/assert.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/detail/reactor.h"

#include <coroutine>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace zendrova_io {

// The error of a send on a closed channel.
struct ChannelClosed {
    std::string message() const { return "channel closed"; }
    bool operator==(const ChannelClosed&) const = default;
};

// A bounded queue between tasks of one runtime thread (not thread-safe; share it with
// Rc). Values come out in the order they went in; suspended senders and receivers are
// served in arrival order and woken through the loop, never inline.
//   co_await ch.send(v)  -> Result<void, ChannelClosed>; suspends while the queue is full.
//   co_await ch.recv()   -> std::optional<T>; suspends while it is empty and open; after
//                           close() it drains what is queued, then yields nullopt.
// close() wakes every waiter: receivers get nullopt (the queue is empty when any wait),
// suspended senders get ChannelClosed and their values are dropped.
// A wait under a cancelled scope (timeout) ends as if the channel were closed: the
// receiver gets nullopt, the sender ChannelClosed (its value dropped).
template <class T>
class Channel {
    struct Waiter {
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        Channel* ch = nullptr;
        std::coroutine_handle<> h;
        std::optional<T> value;  // a sender's value, or what a receiver was handed
        bool closed = false;
    };
    struct List {
        Waiter* head = nullptr;
        Waiter* tail = nullptr;
        void push(Waiter& w) {
            w.prev = tail;
            w.next = nullptr;
            if (tail != nullptr)
                tail->next = &w;
            else
                head = &w;
            tail = &w;
        }
        void remove(Waiter& w) {
            if (w.prev != nullptr)
                w.prev->next = w.next;
            else
                head = w.next;
            if (w.next != nullptr)
                w.next->prev = w.prev;
            else
                tail = w.prev;
            w.prev = w.next = nullptr;
        }
        Waiter* pop() {
            Waiter* w = head;
            if (w != nullptr) remove(*w);
            return w;
        }
    };

public:
    // `capacity` >= 1 values are queued before send suspends.
    explicit Channel(std::size_t capacity) : cap_(capacity) {
        ZV_ASSERT(capacity >= 1, "a channel needs room for one value");
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { close(); }

    class SendAwaiter final : public CancelRegistration {
    public:
        SendAwaiter(Channel* ch, T v) : w_{} {
            w_.ch = ch;
            w_.value.emplace(std::move(v));
        }
        SendAwaiter(const SendAwaiter&) = delete;
        ~SendAwaiter() override {
            if (w_.ch != nullptr) w_.ch->senders_.remove(w_);
        }
        bool await_ready() {
            Channel* ch = w_.ch;
            if (ch->closed_) {
                w_.closed = true;
            } else if (Waiter* r = ch->receivers_.pop()) {
                r->value = std::move(w_.value);
                r->ch = nullptr;
                detail::schedule(r->h);
            } else if (ch->buf_.size() < ch->cap_) {
                ch->buf_.push_back(std::move(*w_.value));
            } else {
                return false;
            }
            w_.ch = nullptr;
            return true;
        }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            CancelScope* scope = detail::scope_of(h);
            if (scope != nullptr && !scope->add(*this)) {
                w_.ch = nullptr;
                w_.closed = true;
                return false;
            }
            w_.h = h;
            w_.ch->senders_.push(w_);
            return true;
        }
        Result<void, ChannelClosed> await_resume() {
            CancelRegistration::unlink();
            if (w_.closed) return unexpected(ChannelClosed{});
            return {};
        }
        // A wait that was already served (or closed) is not cut short.
        bool reports_cut_short() const override { return true; }
        void on_cancel() override {
            if (w_.ch == nullptr) return;
            cut_short();
            w_.ch->senders_.remove(w_);
            w_.ch = nullptr;
            w_.closed = true;
            w_.value.reset();
            detail::schedule(w_.h);
        }

    private:
        Waiter w_;
    };

    class RecvAwaiter final : public CancelRegistration {
    public:
        explicit RecvAwaiter(Channel* ch) : w_{} { w_.ch = ch; }
        RecvAwaiter(const RecvAwaiter&) = delete;
        ~RecvAwaiter() override {
            if (w_.ch != nullptr) w_.ch->receivers_.remove(w_);
        }
        bool await_ready() {
            Channel* ch = w_.ch;
            if (!ch->buf_.empty()) {
                w_.value.emplace(std::move(ch->buf_.front()));
                ch->buf_.pop_front();
                // Room appeared: the oldest suspended sender's value moves in.
                if (Waiter* s = ch->senders_.pop()) {
                    ch->buf_.push_back(std::move(*s->value));
                    s->ch = nullptr;
                    detail::schedule(s->h);
                }
            } else if (!ch->closed_) {
                return false;
            }
            w_.ch = nullptr;
            return true;
        }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            CancelScope* scope = detail::scope_of(h);
            if (scope != nullptr && !scope->add(*this)) {
                w_.ch = nullptr;
                return false;
            }
            w_.h = h;
            w_.ch->receivers_.push(w_);
            return true;
        }
        std::optional<T> await_resume() {
            CancelRegistration::unlink();
            return std::move(w_.value);
        }
        // A receiver already handed a value (or woken by close) is not cut short.
        bool reports_cut_short() const override { return true; }
        void on_cancel() override {
            if (w_.ch == nullptr) return;
            cut_short();
            w_.ch->receivers_.remove(w_);
            w_.ch = nullptr;
            detail::schedule(w_.h);
        }

    private:
        Waiter w_;
    };

    // Awaitable; see the class comment.
    [[nodiscard]] SendAwaiter send(T value) { return SendAwaiter(this, std::move(value)); }
    [[nodiscard]] RecvAwaiter recv() { return RecvAwaiter(this); }

    // Idempotent.
    void close() {
        if (closed_) return;
        closed_ = true;
        while (Waiter* r = receivers_.pop()) {
            r->ch = nullptr;
            detail::schedule(r->h);
        }
        while (Waiter* s = senders_.pop()) {
            s->ch = nullptr;
            s->closed = true;
            s->value.reset();
            detail::schedule(s->h);
        }
    }
    bool closed() const { return closed_; }
    std::size_t size() const { return buf_.size(); }
    std::size_t capacity() const { return cap_; }

private:
    std::size_t cap_;
    bool closed_ = false;
    std::deque<T> buf_;
    List senders_;
    List receivers_;
};

}  // namespace zendrova_io
