#include "zendrova_io/stream/memory_budget.h"

#include "zendrova_io/assert.h"
#include "zendrova_io/runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace zendrova_io {

namespace {

// What all shares hold together.
std::atomic<std::size_t> g_used{0};

// The charges waiting, all threads together.
std::atomic<std::size_t> g_waiters{0};

// The charges of begun readers waiting for room in the process's budget, all threads
// together: while any waits, no answer that has not begun is granted anywhere. (One held
// back by its own connection's share waits on its own connection only.)
std::atomic<std::size_t> g_begun_blocked{0};

// How often the head of a thread's queue looks again for bytes given back on other
// threads (bytes given back on its own thread wake it at once) and for waits at their end.
constexpr auto kRecheck = std::chrono::milliseconds(5);

// The waiters of this thread, oldest first.
struct WaiterQueue {
    detail::BudgetWaiter* head = nullptr;
    detail::BudgetWaiter* tail = nullptr;
    std::size_t begun = 0;          // of them, begun readers' charges
    std::size_t begun_blocked = 0;  // of those, the ones counted in g_begun_blocked
};
thread_local WaiterQueue tl_waiters;

// Keeps the head's timer running while anyone waits.
void arm_head() {
    detail::BudgetWaiter* head = tl_waiters.head;
    if (head != nullptr && !head->armed()) head->arm(std::chrono::steady_clock::now() + kRecheck);
}

// Grants the waiters of this thread whose bytes now fit, in order of precedence (begun
// readers, then those whose connection holds nothing, then the others) and, within it, of
// arrival. A waiter that waits for room in the process's budget stops the walk: nobody
// passes it. Answers not yet begun are granted only while no begun reader waits anywhere
// for room its own bytes do not cover.
// `self`, a waiter still suspending, is granted without being resumed.
void grant_waiters(detail::BudgetWaiter* self = nullptr) {
    enum Rank { kBegun, kNewcomer, kOther };
    for (const Rank rank : {kBegun, kNewcomer, kOther}) {
        if (rank != kBegun &&
            g_begun_blocked.load(std::memory_order_relaxed) > tl_waiters.begun_blocked) {
            break;
        }
        detail::BudgetWaiter* w = tl_waiters.head;
        bool blocked = false;
        while (w != nullptr) {
            detail::BudgetWaiter* next = w->next;
            const Rank r = w->begun ? kBegun : w->newcomer() ? kNewcomer : kOther;
            // Behind a waiter for the process's budget, only a reader whose own room covers
            // its ask moves: it takes nothing from anyone.
            if (r == rank && (!blocked || w->covered())) {
                // A reader whose own bytes cover its ask waits on its own client only: it
                // holds nobody back.
                const bool own = w->self_covered();
                BudgetShare::Fit why = BudgetShare::Fit::kFits;
                std::optional<MemoryCharge> c = w->share->try_charge(w->n, &why);
                const bool for_process = why == BudgetShare::Fit::kProcessFull && !own;
                w->hold_back(for_process);
                if (c) {
                    w->got = std::move(c);
                    w->finish(w == self);
                } else if (for_process) {
                    blocked = true;
                }
            }
            w = next;
        }
        if (blocked) break;
    }
    arm_head();
}

// Ends the waits of this thread that reached their bound without room: a begun reader's
// ask that its own bytes cover is granted beyond the limits, any other fails.
void expire_waiters() {
    const MonoTime now = std::chrono::steady_clock::now();
    detail::BudgetWaiter* w = tl_waiters.head;
    while (w != nullptr) {
        detail::BudgetWaiter* next = w->next;
        if (now >= w->give_up_at) {
            // A begun answer is not cut for memory: what its own bytes cover, it takes.
            if (w->self_covered()) {
                w->got = w->share->overdraw(w->n);
            } else {
                w->timed_out = true;
            }
            w->finish();
        }
        w = next;
    }
    arm_head();
}

}  // namespace

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& o) noexcept {
    if (this != &o) {
        release();
        share_ = std::move(o.share_);
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

MemoryCharge MemoryCharge::take(std::size_t n) {
    if (!share_) return MemoryCharge();
    const std::size_t mine = std::min(n, bytes_);
    bytes_ -= mine;
    MemoryCharge out(share_, mine);
    if (n > mine) {
        MemoryCharge extra = share_->force(n - mine);
        out.bytes_ += std::exchange(extra.bytes_, 0);
    }
    return out;
}

void MemoryCharge::add(MemoryCharge&& other) {
    if (!share_) share_ = other.share_;
    ZV_ASSERT(!other.share_ || other.share_ == share_, "charges of two shares merged");
    bytes_ += std::exchange(other.bytes_, 0);
}

void MemoryCharge::release() {
    if (share_ && bytes_ > 0) share_->give_back(std::exchange(bytes_, 0));
    bytes_ = 0;
}

Bytes charged(Bytes chunk, MemoryCharge charge) {
    struct Held {
        Bytes chunk;
        MemoryCharge charge;
    };
    return Bytes::from_owner(Held{std::move(chunk), std::move(charge)},
                             [](const Held& h) { return h.chunk.span(); });
}

std::size_t response_memory_in_use() { return g_used.load(std::memory_order_relaxed); }

std::size_t response_budget_waiters() { return g_waiters.load(std::memory_order_relaxed); }

IoError response_memory_timed_out() {
    return IoError::io_custom(OsErrorKind::TimedOut, "timed out waiting for response memory");
}

bool is_response_memory_timeout(const IoError& e) {
    const OsError* os = e.os_error();
    return os != nullptr && os->kind() == OsErrorKind::TimedOut && os->raw_os_error() == 0;
}

IoError response_memory_cancelled() {
    return IoError::io_custom(OsErrorKind::Cancelled,
                              "cancelled while waiting for response memory");
}

std::shared_ptr<BudgetShare> BudgetShare::reader() {
    auto r = std::make_shared<BudgetShare>(limits_);
    r->parent_ = parent_ ? parent_ : shared_from_this();
    return r;
}

BudgetShare::~BudgetShare() {
    if (kept_ > 0) give_back_room(kept_);
}

std::optional<MemoryCharge> BudgetShare::try_charge(std::size_t n) {
    Fit why = Fit::kFits;
    return try_charge(n, &why);
}

BudgetShare::Fit BudgetShare::take_from_process(std::size_t n) {
    // What the reader holds itself does not count against it. The counters are read
    // apart, so a total read before a concurrent give-back may be below `own`.
    const std::size_t own = parent_ ? used() : 0;
    const std::size_t conn = connection().used();
    const std::size_t others = conn - std::min(conn, own);
    if (others != 0 && others + n > limits_.connection_bytes) return Fit::kConnectionFull;
    std::size_t all = g_used.load(std::memory_order_relaxed);
    do {
        const std::size_t rest = all - std::min(all, own);
        if (rest != 0 && rest + n > limits_.process_bytes) return Fit::kProcessFull;
    } while (!g_used.compare_exchange_weak(all, all + n, std::memory_order_relaxed));
    used_.fetch_add(n, std::memory_order_relaxed);
    if (parent_) parent_->used_.fetch_add(n, std::memory_order_relaxed);
    return Fit::kFits;
}

bool BudgetShare::keeps_room() const {
    return parent_ != nullptr && !ended_.load(std::memory_order_relaxed);
}

std::optional<MemoryCharge> BudgetShare::try_charge(std::size_t n, Fit* why) {
    return charge_now(n, false, why);
}

MemoryCharge BudgetShare::overdraw(std::size_t n) {
    Fit why = Fit::kFits;
    return *charge_now(n, true, &why);
}

std::optional<MemoryCharge> BudgetShare::charge_now(std::size_t n, bool beyond, Fit* why) {
    const auto from_everyone = [&](std::size_t k) {
        if (beyond) {
            add_used(k);
            *why = Fit::kFits;
        } else {
            *why = take_from_process(k);
        }
        return *why == Fit::kFits;
    };
    if (!keeps_room()) {
        if (!from_everyone(n)) return std::nullopt;
        return MemoryCharge(shared_from_this(), n);
    }
    // A reader takes its own room first; only the rest is asked of everyone.
    std::size_t unneeded = 0;
    {
        std::lock_guard<std::mutex> lock(room_mu_);
        const std::size_t mine = std::min(n, kept_);
        *why = Fit::kFits;
        if (mine < n && !from_everyone(n - mine)) return std::nullopt;
        kept_ -= mine;
        // From this grant on it keeps the room of what it holds now: room its last round
        // kept and this one did not take goes back.
        unneeded = std::exchange(kept_, 0);
        mark_ = used() - unneeded;
    }
    // Not handed to this thread's waiters here: a walk over them may be what asks.
    if (unneeded > 0) remove_used(unneeded);
    return MemoryCharge(shared_from_this(), n);
}

void BudgetShare::begin() {
    ZV_ASSERT(parent_ != nullptr, "only a reader's share begins an answer");
    std::lock_guard<std::mutex> lock(room_mu_);
    mark_ = std::max(mark_, used());
    begun_.store(true, std::memory_order_relaxed);
}

void BudgetShare::end() {
    std::size_t room = 0;
    {
        std::lock_guard<std::mutex> lock(room_mu_);
        ended_.store(true, std::memory_order_relaxed);
        room = std::exchange(kept_, 0);
    }
    if (room > 0) give_back_room(room);
}

std::size_t BudgetShare::kept() const {
    std::lock_guard<std::mutex> lock(room_mu_);
    return kept_;
}

MemoryCharge BudgetShare::force(std::size_t n) {
    add_used(n);
    return MemoryCharge(shared_from_this(), n);
}

void BudgetShare::add_used(std::size_t n) {
    g_used.fetch_add(n, std::memory_order_relaxed);
    used_.fetch_add(n, std::memory_order_relaxed);
    if (parent_) parent_->used_.fetch_add(n, std::memory_order_relaxed);
}

void BudgetShare::remove_used(std::size_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (parent_) parent_->used_.fetch_sub(n, std::memory_order_relaxed);
    g_used.fetch_sub(n, std::memory_order_relaxed);
}

void BudgetShare::lower_room(std::size_t bytes) {
    std::size_t excess = 0;
    {
        std::lock_guard<std::mutex> lock(room_mu_);
        if (!keeps_room()) return;
        mark_ = std::min(mark_, bytes);
        const std::size_t held = used() - kept_;
        const std::size_t room = mark_ > held ? mark_ - held : 0;
        excess = kept_ - std::min(kept_, room);
        kept_ -= excess;
    }
    if (excess > 0) give_back_room(excess);
}

bool BudgetShare::over() const {
    return connection().used() >= limits_.connection_bytes ||
           g_used.load(std::memory_order_relaxed) >= limits_.process_bytes;
}

void BudgetShare::give_back(std::size_t n) {
    if (keeps_room()) {
        // Up to its mark, a reader keeps what it gives back as its own room.
        std::lock_guard<std::mutex> lock(room_mu_);
        const std::size_t held = used() - kept_;  // on charges, these `n` included
        const std::size_t after = held - std::min(held, n) + kept_;
        const std::size_t keep = after >= mark_ ? 0 : std::min(n, mark_ - after);
        kept_ += keep;
        n -= keep;
    }
    if (n > 0) give_back_room(n);
}

void BudgetShare::give_back_room(std::size_t n) {
    remove_used(n);
    if (tl_waiters.head != nullptr) grant_waiters();
}

namespace detail {

void BudgetWaiter::fire() {
    grant_waiters();
    expire_waiters();
}

void BudgetWaiter::on_cancel() {
    dequeue();
    schedule(h);
}

void BudgetWaiter::finish(bool in_suspend) {
    dequeue();
    CancelRegistration::unlink();
    if (!in_suspend) schedule(h);
}

bool BudgetWaiter::newcomer() const { return share->connection().used() == 0; }

bool BudgetWaiter::covered() const { return share->kept() >= n; }

bool BudgetWaiter::self_covered() const { return begun && share->used() >= n; }

bool BudgetWaiter::passes_nobody() const {
    if (covered()) return true;
    if (begun) return tl_waiters.begun == 0;
    return tl_waiters.head == nullptr && g_begun_blocked.load(std::memory_order_relaxed) == 0;
}

void BudgetWaiter::hold_back(bool on) {
    if (!begun || on == holds_back) return;
    holds_back = on;
    if (on) {
        ++tl_waiters.begun_blocked;
        g_begun_blocked.fetch_add(1, std::memory_order_relaxed);
    } else {
        --tl_waiters.begun_blocked;
        g_begun_blocked.fetch_sub(1, std::memory_order_relaxed);
    }
}

void BudgetWaiter::enqueue() {
    prev = tl_waiters.tail;
    next = nullptr;
    if (prev != nullptr) {
        prev->next = this;
    } else {
        tl_waiters.head = this;
    }
    tl_waiters.tail = this;
    queued = true;
    g_waiters.fetch_add(1, std::memory_order_relaxed);
    if (begun) ++tl_waiters.begun;
    grant_waiters(suspending ? this : nullptr);
}

void BudgetWaiter::dequeue() {
    if (!queued) return;
    queued = false;
    g_waiters.fetch_sub(1, std::memory_order_relaxed);
    if (begun) --tl_waiters.begun;
    hold_back(false);
    if (prev != nullptr) {
        prev->next = next;
    } else {
        tl_waiters.head = next;
    }
    if (next != nullptr) {
        next->prev = prev;
    } else {
        tl_waiters.tail = prev;
    }
    prev = next = nullptr;
    disarm();
    arm_head();
}

}  // namespace detail

}  // namespace zendrova_io
