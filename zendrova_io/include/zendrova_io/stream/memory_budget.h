#pragma once

// The memory held for responses in flight to clients: one budget for the whole process,
// and a share of it per client connection. Whatever holds bytes for a response charges
// them where the memory is taken (the engine's shard reads and decoded stripes, the
// server's read-ahead of a body) and keeps the charge for as long as the memory lives, so
// a client that takes nothing holds at most its connection's share, and all clients
// together at most the budget. A charge that does not fit is waited for, before anything
// is allocated: it never fails another client's request.
//
// A wait never waits on itself and always ends. A reader (BudgetShare::reader: one
// response's reads) gives back what it consumed before it asks for more, and its charges
// count net of what it holds itself, so its own bytes never keep it waiting; every wait
// ends within BudgetLimits::wait, with response_memory_timed_out() when no room came.
//
// An answer that has begun is never starved, and never cut for memory. Waits are granted in
// order, answers that have sent their head (BudgetShare::begin) before those not yet begun,
// and a reader keeps the room of what it held at its latest grant: bytes it gives back
// below that stay its own room, so a next round no larger than its last never waits on
// room that newer requests took. That room follows its pace: a round smaller than the last
// gives back what it did not take, and its reads lower it (BudgetShare::lower_room) when
// their client takes less than they hold, so slow readers hold what their pace needs, not
// the most they ever held. A begun reader whose own bytes (those queued for its client and
// its room) cover its ask waits on its own client only: it holds nobody back, and when its
// wait reaches its bound it is granted beyond the limits instead of failing. Its overdraft
// is what its client has not taken yet of its earlier rounds.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/alloc/memory_limit.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/detail/reactor.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zendrova_io {

class BudgetShare;
namespace detail {
struct BudgetWaiter;
}  // namespace detail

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

// How long a charge waits for room by default (BudgetLimits::wait).
inline constexpr Duration kDefaultBudgetWait = std::chrono::seconds(10);

struct BudgetLimits {
    // All connections of the process together.
    std::size_t process_bytes = 0;
    // One connection (all its streams together).
    std::size_t connection_bytes = 0;
    // The longest one charge waits for room before it gives up with
    // response_memory_timed_out(): every wait for this budget ends.
    Duration wait = kDefaultBudgetWait;
};

// The bytes all shares of the process hold now.
std::size_t response_memory_in_use();

// The charges of the whole process waiting for room right now.
std::size_t response_budget_waiters();

// What a charge that waited BudgetLimits::wait without room gives: an Io error of kind
// TimedOut, "timed out waiting for response memory". Before a response's head it means
// the node is busy (the client should retry); after it, the body cannot go on.
IoError response_memory_timed_out();
// Whether `e` is that error: an Io error of kind TimedOut that carries no error number.
// Only the budget's wait gives one to the readers of a response body; a disk's own
// failures stay inside its shard stream.
bool is_response_memory_timeout(const IoError& e);
// What a charge whose caller's scope was cancelled while it waited gives: an Io error of
// kind Cancelled (IoError::cancelled), "cancelled while waiting for response memory".
IoError response_memory_cancelled();

// One connection's share of the process's budget. Made by the server per connection and
// handed, through the request, to whatever reads into memory for the response. Its
// counters are atomic; waiting belongs to the runtime thread of the waiter.
//
// A share made by reader() is a reader's part of its connection's share: its bytes count
// in the connection's share and the process's budget as the connection's own do, but its
// charges count net of what the reader holds itself (what it read and handed on, still
// queued for its client, included). One reader can therefore always move: a share smaller
// than one round of a reader's reads still serves that reader, and its own bytes never
// keep it waiting. The bytes a reader may exceed a limit by are what it holds itself,
// which its consumer bounds (a response's read-ahead).
class BudgetShare : public std::enable_shared_from_this<BudgetShare> {
public:
    explicit BudgetShare(BudgetLimits limits) : limits_(limits) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    // Gives back the room a begun reader kept.
    ~BudgetShare();

    // A new reader's part of this share (of this share's connection when this is itself a
    // reader's), with the same limits. Each response's reads take their own.
    std::shared_ptr<BudgetShare> reader();

    // Charges `n` bytes when they fit both the connection's share and the process's
    // budget, the bytes this reader holds itself not counted (a connection's own share
    // holds none as a reader). Beside those, a share that holds nothing may take more than
    // its limit in one charge, and the process's budget when nothing at all is held, so
    // that every response can move. Nothing when they do not fit.
    std::optional<MemoryCharge> try_charge(std::size_t n);

    // Charges `n` bytes at once, beyond the limits if need be: for memory already taken.
    MemoryCharge force(std::size_t n);

    // Marks a reader's answer as begun (its head is about to go out, or went). From now
    // on its waits are granted before those of answers not yet begun, on every thread.
    // For a reader's share only; once.
    //
    // A reader keeps the room of what it held at its latest grant (the mark; at least what
    // it holds when it begins): what it gives back below that mark stays charged as its
    // own room (kept()), taken first by its next charges, and goes back to everyone when it
    // ends (end(), or this share is gone); what a grant did not take of it goes back then.
    // Its next rounds, up to that mark, therefore never wait on room others took, and a
    // wait of a reader whose own client holds the rest of its room ends as that client
    // takes its bytes (a charge its room covers passes every waiter): readers never wait
    // on each other's rooms.
    void begin();
    bool begun() const { return begun_.load(std::memory_order_relaxed); }
    // The reader is done (its reads ended, or it is dropped): it keeps no room from now
    // on, and what it kept goes back to everyone at once. Its charges still out (chunks
    // queued for its client) stay charged until dropped.
    void end();
    // The room a reader keeps and holds on no charge.
    std::size_t kept() const;
    // The reader's next rounds need at most `bytes` in all: its mark is lowered to that,
    // and the room it keeps beyond what the mark leaves beside the bytes it holds goes back
    // to everyone at once. For a reader whose client takes less than it holds. Raised again
    // by its next grant.
    void lower_room(std::size_t bytes);

    class Awaiter;
    // Suspends until `n` bytes fit (see try_charge), then charges them; allocates nothing
    // while it waits. Waiters of one thread are served as bytes come back on that thread
    // (bytes that come back on other threads are noticed within a few milliseconds), in
    // order of precedence and, within it, of arrival: begun readers first (while one waits
    // on any thread for room its own bytes do not cover, no answer that has not begun is
    // granted anywhere), then those whose
    // connection's share holds nothing, so that streams of connections that already hold
    // memory, streams a client re-opens at once included, cannot retake every byte before
    // a newcomer has any, then the others. Nobody passes a waiter that waits for room in
    // the process's budget: a smaller, newer ask never takes the bytes an older one waits
    // to gather (a waiter held back only by its own connection's share holds back no
    // other connection; a reader whose kept room covers its ask takes nothing from anyone
    // and passes). A new charge that fits is granted at once only when it passes
    // nobody. `co_await share.charge(n)` gives
    // Result<MemoryCharge, IoError>. A begun reader's ask that its own bytes cover (used()
    // at least the ask) is granted beyond the limits when no room came within
    // limits().wait. Errors:
    //  - any other ask with no room within limits().wait: response_memory_timed_out();
    //  - the caller's scope cancelled while it waits: response_memory_cancelled().
    Awaiter charge(std::size_t n);

    // The bytes this share holds (a connection's: its readers' included), and whether its
    // connection's share or the process is at its limit.
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    bool over() const;
    const BudgetLimits& limits() const { return limits_; }

    // Why a charge did not fit: its connection's share (only its own connection's bytes
    // can make room) or the process's budget.
    enum class Fit { kFits, kConnectionFull, kProcessFull };
    // try_charge, telling why not in `why`.
    std::optional<MemoryCharge> try_charge(std::size_t n, Fit* why);

    // Charges `n` bytes now, from this reader's room first and beyond the limits for the
    // rest: what a begun reader whose own bytes cover its ask takes at its wait's bound.
    MemoryCharge overdraw(std::size_t n);

private:
    friend class MemoryCharge;
    friend struct detail::BudgetWaiter;
    // Whether this is a reader's share that has not ended (it keeps its room).
    bool keeps_room() const;
    // Gives `n` charged bytes back (a reader keeps them up to its mark).
    void give_back(std::size_t n);
    // Gives `n` bytes back to the connection and the process, and wakes this thread's
    // waiters.
    void give_back_room(std::size_t n);
    // Counts `n` bytes more, or fewer, in this share, its connection's and the process's.
    void add_used(std::size_t n);
    void remove_used(std::size_t n);
    // try_charge, or with `beyond` overdraw (`why` then kFits).
    std::optional<MemoryCharge> charge_now(std::size_t n, bool beyond, Fit* why);
    // Whether `n` more bytes fit, those this reader holds not counted; takes them from the
    // process's budget when they do.
    Fit take_from_process(std::size_t n);
    // The connection's share: this one, or the one this reader was made from.
    const BudgetShare& connection() const { return parent_ ? *parent_ : *this; }
    BudgetShare& connection() { return parent_ ? *parent_ : *this; }

    BudgetLimits limits_;
    std::shared_ptr<BudgetShare> parent_;  // set on a reader's share
    std::atomic<std::size_t> used_{0};
    // A reader's room: the mark it keeps (what it held at its latest grant) and what of used_
    // is held on no charge. Guarded by room_mu_ while keeps_room().
    std::atomic<bool> begun_{false};
    std::atomic<bool> ended_{false};
    mutable std::mutex room_mu_;
    std::size_t mark_ = 0;
    std::size_t kept_ = 0;
};

namespace detail {
// A charge waiting for bytes, in its thread's queue (see BudgetShare::charge). Its own
// timer wakes the queue while it is at the head, for bytes given back on other threads
// and for waits that reach their end.
struct BudgetWaiter : TimerNode, CancelRegistration {
    BudgetShare* share = nullptr;
    std::size_t n = 0;
    std::coroutine_handle<> h;
    std::optional<MemoryCharge> got;
    bool timed_out = false;
    // Its reader had begun when it asked (see BudgetShare::begin).
    bool begun = false;
    // Granted while its awaiter was still suspending: nothing to resume.
    bool suspending = false;
    // A begun reader's charge that waits for room in the process's budget (counted so
    // that answers not yet begun wait behind it on every thread).
    bool holds_back = false;
    MonoTime give_up_at{};
    BudgetWaiter* prev = nullptr;
    BudgetWaiter* next = nullptr;
    bool queued = false;

    void fire() override;
    void on_cancel() override;
    void enqueue();
    void dequeue();
    // Hands the waiter its outcome (got or timed_out set) and resumes it, unless it is
    // still suspending (`in_suspend`).
    void finish(bool in_suspend = false);
    // Whether its connection's share holds nothing.
    bool newcomer() const;
    // Whether a new ask of this waiter may be granted at once: it passes no one waiting,
    // or it is covered().
    bool passes_nobody() const;
    // Whether its reader's kept room covers its ask (it takes nothing from others).
    bool covered() const;
    // Whether it is a begun reader's and what its reader holds, room and bytes queued for
    // its client together, is at least its ask: its own client's taking will cover it.
    bool self_covered() const;
    // Sets holds_back, keeping the counts of such waiters.
    void hold_back(bool on);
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
        begun = share->begun();
        if (!passes_nobody()) return false;
        got = share->try_charge(n);
        return got.has_value();
    }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
        CancelScope* scope = detail::scope_of(awaiting);
        if (scope != nullptr && !scope->add(*this)) return false;
        h = awaiting;
        give_up_at = std::chrono::steady_clock::now() + share->limits().wait;
        // In the queue, it is granted at once when no one ahead of it waits for the room.
        suspending = true;
        enqueue();
        suspending = false;
        return queued;
    }
    Result<MemoryCharge, IoError> await_resume() {
        CancelRegistration::unlink();
        dequeue();
        if (got) return std::move(*got);
        if (timed_out) return unexpected(response_memory_timed_out());
        return unexpected(response_memory_cancelled());
    }
};

inline BudgetShare::Awaiter BudgetShare::charge(std::size_t n) { return Awaiter(this, n); }

}  // namespace zendrova_io
