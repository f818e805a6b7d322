#pragma once

// The memory held for responses in flight to clients: one budget for the whole process,
// and a share of it per client connection. Whatever holds bytes for a response charges
// them where the memory is taken (the engine's shard reads and decoded stripes, the
// server's read-ahead of a body) and keeps the charge for as long as the memory lives, so
// a client that takes nothing holds at most its connection's share, and all clients
// together at most the budget. A charge that does not fit is waited for, before anything
// is allocated: it never fails another client's request.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/alloc/memory_limit.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/detail/reactor.h"
#include "zendrova_io/runtime/task.h"

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace zendrova_io {

class BudgetShare;

// Bytes charged to a connection's share and to the process's budget, given back when the
// charge is dropped (on whichever thread drops it). Move-only.
class MemoryCharge {
public:
    MemoryCharge() = default;
    MemoryCharge(MemoryCharge&& o) noexcept
        : share_(std::move(o.share_)), bytes_(std::exchange(o.bytes_, 0)) {}
    MemoryCharge& operator=(MemoryCharge&& o) noexcept;
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;
    ~MemoryCharge() { release(); }

    std::size_t bytes() const { return bytes_; }

    // `n` bytes of this charge as a charge of their own. Beyond what this one holds, the
    // rest is charged at once, whatever the limits: for memory already taken. A charge
    // that belongs to no share gives empty charges.
    MemoryCharge take(std::size_t n);

    // Takes over the bytes of `other`, a charge of the same share (or of any share while
    // this one belongs to none).
    void add(MemoryCharge&& other);

    // Gives the bytes back now.
    void release();

private:
    friend class BudgetShare;
    MemoryCharge(std::shared_ptr<BudgetShare> share, std::size_t bytes)
        : share_(std::move(share)), bytes_(bytes) {}

    std::shared_ptr<BudgetShare> share_;
    std::size_t bytes_ = 0;
};

// `chunk` with `charge` attached: the charge lasts as long as any view of the chunk's
// bytes (slices included), so it covers the memory wherever the chunk goes.
Bytes charged(Bytes chunk, MemoryCharge charge);

struct BudgetLimits {
    // All connections of the process together.
    std::size_t process_bytes = 0;
    // One connection (all its streams together).
    std::size_t connection_bytes = 0;
};

// The bytes all shares of the process hold now.
std::size_t response_memory_in_use();

// One connection's share of the process's budget. Made by the server per connection and
// handed, through the request, to whatever reads into memory for the response. Its
// counters are atomic; waiting belongs to the runtime thread of the waiter.
class BudgetShare : public std::enable_shared_from_this<BudgetShare> {
public:
    explicit BudgetShare(BudgetLimits limits) : limits_(limits) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    // Charges `n` bytes when they fit both the share and the process's budget. A share
    // that holds nothing may take more than its limit in one charge, and the process's
    // budget when nothing at all is held, so that every response can move. Nothing when
    // they do not fit.
    std::optional<MemoryCharge> try_charge(std::size_t n);

    // Charges `n` bytes at once, beyond the limits if need be: for memory already taken.
    MemoryCharge force(std::size_t n);

    class Awaiter;
    // Suspends until `n` bytes fit (see try_charge), then charges them; allocates
    // nothing while it waits. Waiters of one thread are served in arrival order as bytes
    // come back on that thread; bytes that come back on other threads are noticed within
    // a few milliseconds. Nothing when the caller's scope is cancelled while it waits.
    // `co_await share.charge(n)` gives std::optional<MemoryCharge>.
    Awaiter charge(std::size_t n);

    // The bytes this share holds, and whether it or the process is at its limit.
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    bool over() const;
    const BudgetLimits& limits() const { return limits_; }

private:
    friend class MemoryCharge;
    void give_back(std::size_t n);

    BudgetLimits limits_;
    std::atomic<std::size_t> used_{0};
};

namespace detail {
// A charge waiting for bytes, in its thread's queue (see BudgetShare::charge). Its own
// timer wakes the queue while it is at the head, for bytes given back on other threads.
struct BudgetWaiter : TimerNode, CancelRegistration {
    BudgetShare* share = nullptr;
    std::size_t n = 0;
    std::coroutine_handle<> h;
    std::optional<MemoryCharge> got;
    BudgetWaiter* prev = nullptr;
    BudgetWaiter* next = nullptr;
    bool queued = false;

    void fire() override;
    void on_cancel() override;
    void enqueue();
    void dequeue();
};
}  // namespace detail

class BudgetShare::Awaiter final : detail::BudgetWaiter {
public:
    Awaiter(BudgetShare* s, std::size_t bytes) {
        share = s;
        n = bytes;
    }
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() override { dequeue(); }

    bool await_ready() {
        got = share->try_charge(n);
        return got.has_value();
    }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
        CancelScope* scope = detail::scope_of(awaiting);
        if (scope != nullptr && !scope->add(*this)) return false;
        h = awaiting;
        enqueue();
        return true;
    }
    std::optional<MemoryCharge> await_resume() {
        CancelRegistration::unlink();
        dequeue();
        return std::move(got);
    }
};

inline BudgetShare::Awaiter BudgetShare::charge(std::size_t n) { return Awaiter(this, n); }

}  // namespace zendrova_io
