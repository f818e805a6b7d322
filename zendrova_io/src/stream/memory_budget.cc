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

// How often the head of a thread's queue looks again for bytes given back on other
// threads (bytes given back on its own thread wake it at once) and for waits at their end.
constexpr auto kRecheck = std::chrono::milliseconds(5);

// The waiters of this thread, oldest first.
struct WaiterQueue {
    detail::BudgetWaiter* head = nullptr;
    detail::BudgetWaiter* tail = nullptr;
};
thread_local WaiterQueue tl_waiters;

// Keeps the head's timer running while anyone waits.
void arm_head() {
    detail::BudgetWaiter* head = tl_waiters.head;
    if (head != nullptr && !head->armed()) head->arm(std::chrono::steady_clock::now() + kRecheck);
}

// Grants every waiter of this thread whose bytes now fit: first those whose connection
// holds nothing, then the others, each group in arrival order.
void grant_waiters() {
    for (const bool newcomers : {true, false}) {
        detail::BudgetWaiter* w = tl_waiters.head;
        while (w != nullptr) {
            detail::BudgetWaiter* next = w->next;
            if (w->newcomer() == newcomers) {
                if (std::optional<MemoryCharge> c = w->share->try_charge(w->n)) {
                    w->got = std::move(c);
                    w->finish();
                }
            }
            w = next;
        }
    }
    arm_head();
}

// Ends the waits of this thread that reached their bound without room.
void expire_waiters() {
    const MonoTime now = std::chrono::steady_clock::now();
    detail::BudgetWaiter* w = tl_waiters.head;
    while (w != nullptr) {
        detail::BudgetWaiter* next = w->next;
        if (now >= w->give_up_at) {
            w->timed_out = true;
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

std::optional<MemoryCharge> BudgetShare::try_charge(std::size_t n) {
    // What the reader holds itself does not count against it. The counters are read
    // apart, so a total read before a concurrent give-back may be below `own`.
    const std::size_t own = parent_ ? used() : 0;
    const std::size_t conn = connection().used();
    const std::size_t others = conn - std::min(conn, own);
    if (others != 0 && others + n > limits_.connection_bytes) return std::nullopt;
    std::size_t all = g_used.load(std::memory_order_relaxed);
    do {
        const std::size_t rest = all - std::min(all, own);
        if (rest != 0 && rest + n > limits_.process_bytes) return std::nullopt;
    } while (!g_used.compare_exchange_weak(all, all + n, std::memory_order_relaxed));
    used_.fetch_add(n, std::memory_order_relaxed);
    if (parent_) parent_->used_.fetch_add(n, std::memory_order_relaxed);
    return MemoryCharge(shared_from_this(), n);
}

MemoryCharge BudgetShare::force(std::size_t n) {
    g_used.fetch_add(n, std::memory_order_relaxed);
    used_.fetch_add(n, std::memory_order_relaxed);
    if (parent_) parent_->used_.fetch_add(n, std::memory_order_relaxed);
    return MemoryCharge(shared_from_this(), n);
}

bool BudgetShare::over() const {
    return connection().used() >= limits_.connection_bytes ||
           g_used.load(std::memory_order_relaxed) >= limits_.process_bytes;
}

void BudgetShare::give_back(std::size_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (parent_) parent_->used_.fetch_sub(n, std::memory_order_relaxed);
    g_used.fetch_sub(n, std::memory_order_relaxed);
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

void BudgetWaiter::finish() {
    dequeue();
    CancelRegistration::unlink();
    schedule(h);
}

bool BudgetWaiter::newcomer() const { return share->connection().used() == 0; }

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
    arm_head();
}

void BudgetWaiter::dequeue() {
    if (!queued) return;
    queued = false;
    g_waiters.fetch_sub(1, std::memory_order_relaxed);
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
