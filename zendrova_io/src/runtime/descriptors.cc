#include "zendrova_io/runtime/descriptors.h"

#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <utility>

namespace zendrova_io {

namespace {

// A place among the charges above the budget that wait: (0 for an admitted request that
// waits to run alone, 1 for a newcomer; its order of arrival).
using QueueTicket = std::pair<int, uint64_t>;

// 0 until the budget is first read or configured.
std::atomic<std::size_t> g_budget{0};

// What the budget has handed out. Changed only under `mu`; the counters are atomics so
// that they can be read without it.
struct Ledger {
    std::mutex mu;
    std::atomic<std::size_t> taken{0};
    // The part of `taken` that this node's clients' requests hold.
    std::atomic<std::size_t> requests{0};
    // The rests admissions keep and have not drawn (those drawn alone aside); the commit
    // reserve is the largest.
    std::multiset<std::size_t> rests;
    std::atomic<std::size_t> reserved{0};
    // Charges above the whole budget that wait: admitted requests that wait to run alone
    // first (they hold descriptors that whoever waits behind them may wait for), then
    // newcomers; each in their order of arrival.
    std::set<QueueTicket> waiting;
    uint64_t next_ticket = 0;
    // Whether an admission runs alone now.
    bool alone_running = false;

    void add_taken(std::size_t n, bool request) {
        taken.store(taken.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        if (request) {
            requests.store(requests.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        }
    }
    void sub_taken(std::size_t n, bool request) {
        taken.store(taken.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
        if (request) {
            requests.store(requests.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
        }
    }
    void keep_rest(std::size_t n) {
        rests.insert(n);
        reserved.store(*rests.rbegin(), std::memory_order_relaxed);
    }
    void drop_rest(std::size_t n) {
        auto it = rests.find(n);
        if (it != rests.end()) rests.erase(it);
        reserved.store(rests.empty() ? 0 : *rests.rbegin(), std::memory_order_relaxed);
    }
    std::size_t reserve() const { return reserved.load(std::memory_order_relaxed); }

    // Whether `take` now, with `need` the most the newcomer will hold beyond it, fits
    // beside what is taken (less `aside`) and the reserve.
    bool fits(std::size_t budget, std::size_t take, std::size_t need, std::size_t aside = 0) const {
        const std::size_t want = take + std::max(reserve(), need);
        const std::size_t now = taken.load(std::memory_order_relaxed) - aside;
        return want <= budget && now <= budget - want;
    }
    // What a charge that runs alone holds: all that requests hold while it runs.
    std::size_t held_alone() const {
        return alone_running ? requests.load(std::memory_order_relaxed) : 0;
    }
    // Whether a newcomer may be admitted at all: no charge runs alone or waits.
    bool open_to_newcomers() const { return waiting.empty() && !alone_running; }
    // Whether the charge of `ticket` is next: first in the queue, and none runs alone.
    bool next_in_queue(const QueueTicket& ticket) const {
        return !alone_running && !waiting.empty() && *waiting.begin() == ticket;
    }
    // Whether the charge of `ticket` may run alone now: next, and no other request holds
    // descriptors (beyond `held`, the caller's own) or keeps a rest.
    bool alone_may_run(const QueueTicket& ticket, std::size_t held) const {
        return next_in_queue(ticket) && rests.empty() &&
               requests.load(std::memory_order_relaxed) <= held;
    }
    // A place in the queue for a charge above the budget, at its first attempt: one that
    // is admitted and waits to draw its rest alone (`drawing`), or a newcomer.
    void join_queue(std::optional<QueueTicket>& ticket, bool drawing) {
        if (ticket) return;
        ticket = QueueTicket{drawing ? 0 : 1, next_ticket++};
        waiting.insert(*ticket);
    }
    // The charge leaves the queue: admitted, running alone, or given up.
    void leave_queue(std::optional<QueueTicket>& ticket) {
        if (ticket) waiting.erase(*ticket);
        ticket.reset();
    }
};

Ledger& ledger() {
    static Ledger* l = new Ledger;  // never destroyed: grants may outlive main
    return *l;
}

std::size_t soft_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
        return std::size_t{1} << 20;
    }
    return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t budget_for(std::size_t limit, std::size_t reserve) {
    return std::max<std::size_t>(limit > reserve ? limit - reserve : 0, 1);
}

// How often a request that waits for descriptors looks again.
constexpr auto kRecheck = std::chrono::milliseconds(5);

}  // namespace

void configure_descriptor_budget(std::size_t reserve) {
    g_budget.store(budget_for(soft_limit(), reserve), std::memory_order_relaxed);
}

std::size_t descriptor_budget() {
    std::size_t b = g_budget.load(std::memory_order_relaxed);
    if (b != 0) return b;
    const std::size_t limit = soft_limit();
    b = budget_for(limit, limit * kDefaultReservePercent / 100);
    std::size_t expected = 0;
    // A racing configure wins.
    if (!g_budget.compare_exchange_strong(expected, b, std::memory_order_relaxed)) b = expected;
    return b;
}

std::size_t descriptors_taken() { return ledger().taken.load(std::memory_order_relaxed); }

std::size_t descriptors_taken_by_requests() {
    return ledger().requests.load(std::memory_order_relaxed);
}

std::size_t descriptors_reserved() { return ledger().reserve(); }

// Hands out grants and admissions under the ledger's lock; a friend of both.
struct DescriptorBudgetAccess {
    // One attempt of a newcomer: `take` now, `need` the most it holds beyond that at once,
    // `rest` the part of it to keep (0: none). `ticket` is its place in the queue of charges
    // above the budget, taken at the first attempt of such a charge.
    static std::optional<DescriptorAdmission> try_admit(std::size_t take, std::size_t need,
                                                        std::size_t rest, std::size_t held,
                                                        std::optional<QueueTicket>& ticket) {
        Ledger& l = ledger();
        const std::size_t budget = descriptor_budget();
        std::lock_guard lock(l.mu);
        DescriptorAdmission admitted;
        const bool alone = held + take > budget;
        if (held + take + need > budget) {
            // Above the budget: its peak can be kept in no reserve. What it takes now fits
            // beside the others, or it runs alone to take it.
            l.join_queue(ticket, false);
            if (alone ? !l.alone_may_run(*ticket, held)
                      : !l.next_in_queue(*ticket) || !l.fits(budget, take, 0)) {
                return std::nullopt;
            }
            l.leave_queue(ticket);
            l.alone_running = alone;
            admitted.alone_ = alone;
            admitted.rest_alone_ = true;
        } else {
            if (!l.open_to_newcomers() || !l.fits(budget, take, need)) return std::nullopt;
            if (rest != 0) l.keep_rest(rest);
        }
        l.add_taken(take, true);
        admitted.grant_ = DescriptorGrant(take, true);
        admitted.rest_ = rest;
        return admitted;
    }

    // One attempt of `a` to draw its rest; `ticket` as for try_admit, when it draws alone.
    static bool try_draw(DescriptorAdmission& a, std::optional<QueueTicket>& ticket) {
        Ledger& l = ledger();
        const std::size_t budget = descriptor_budget();
        std::lock_guard lock(l.mu);
        const std::size_t rest = a.rest_;
        if (a.alone_) {
            // It holds the node already.
        } else if (a.rest_alone_) {
            l.join_queue(ticket, true);
            if (!l.alone_may_run(*ticket, a.grant_.n_)) return false;
            l.leave_queue(ticket);
            l.alone_running = true;
            a.alone_ = true;
        } else {
            const std::size_t now = l.taken.load(std::memory_order_relaxed);
            if (rest > budget || now > budget - rest) return false;
            l.drop_rest(rest);
        }
        l.add_taken(rest, true);
        a.grant_.n_ += rest;
        a.rest_ = 0;
        a.rest_alone_ = false;
        return true;
    }

    // A grant of `n` beside the reserve, counted apart from this node's clients' requests: a
    // charge above the budget neither waits for it nor makes it wait. With `beside_alone`
    // (a peer's step), what a charge that runs alone holds is not counted either.
    static std::optional<DescriptorGrant> try_take(std::size_t n, bool beside_alone) {
        Ledger& l = ledger();
        const std::size_t budget = descriptor_budget();
        std::lock_guard lock(l.mu);
        if (!l.fits(budget, n, 0, beside_alone ? l.held_alone() : 0)) return std::nullopt;
        l.add_taken(n, false);
        return DescriptorGrant(n, false);
    }

    static DescriptorGrant shrink(DescriptorAdmission& a, std::size_t n) {
        if (a.alone_ && n <= descriptor_budget()) {
            Ledger& l = ledger();
            std::lock_guard lock(l.mu);
            l.alone_running = false;
            a.alone_ = false;
        }
        if (a.grant_.n_ <= n) return DescriptorGrant();
        const std::size_t beyond = a.grant_.n_ - n;
        a.grant_.n_ = n;
        return DescriptorGrant(beyond, true);
    }

    static void release(DescriptorAdmission& a) {
        Ledger& l = ledger();
        std::lock_guard lock(l.mu);
        const std::size_t n = std::exchange(a.grant_.n_, 0);
        l.sub_taken(n, true);
        const std::size_t rest = std::exchange(a.rest_, 0);
        if (a.alone_) {
            l.alone_running = false;
            a.alone_ = false;
        } else if (rest != 0 && !a.rest_alone_) {
            l.drop_rest(rest);
        }
        a.rest_alone_ = false;
    }

    static void leave_queue(std::optional<QueueTicket>& ticket) {
        if (!ticket) return;
        Ledger& l = ledger();
        std::lock_guard lock(l.mu);
        l.leave_queue(ticket);
    }
};

DescriptorGrant& DescriptorGrant::operator=(DescriptorGrant&& o) noexcept {
    if (this != &o) {
        release();
        n_ = std::exchange(o.n_, 0);
        request_ = o.request_;
    }
    return *this;
}

std::optional<DescriptorGrant> DescriptorGrant::try_take(std::size_t n) {
    return DescriptorBudgetAccess::try_take(n, false);
}

void DescriptorGrant::release() {
    if (n_ == 0) return;
    Ledger& l = ledger();
    std::lock_guard lock(l.mu);
    l.sub_taken(std::exchange(n_, 0), request_);
}

namespace {

// A place in the queue of charges above the budget, left when the waiter goes however it
// ends (its frame may be destroyed mid-wait).
struct QueuePlace {
    std::optional<QueueTicket> ticket;
    QueuePlace() = default;
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;
    ~QueuePlace() { DescriptorBudgetAccess::leave_queue(ticket); }
};

// Sleeps before the next attempt of a wait for descriptors that ends at `until`. False
// when the wait is over: `until` has passed, or the caller's scope is cancelled (its
// sleeps then end at once, and the wait ends rather than spin).
Task<bool> recheck_later(MonoTime until) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleep(kRecheck);
    CancelScope* scope = co_await detail::CurrentScope{};
    co_return scope == nullptr || !scope->cancelled();
}

// Gives back what `held` holds (a grant or an admission) once the closes queued before
// this call are issued.
template <class Held>
Task<void> release_after_nop(Held held) {
    // The ring issues its entries in the order they were queued: by the time the no-op
    // completes, every close queued before it has been issued.
    Task<Result<void, SysError>> round = nop();
    (void)co_await std::move(round);
    held.release();
}

// Attempts to admit a newcomer (DescriptorBudgetAccess::try_admit) until one succeeds,
// `wait` passes or the caller's scope is cancelled; its place in the queue of charges
// above the budget is left however the wait ends.
Task<std::optional<DescriptorAdmission>> admit_within(std::size_t take, std::size_t need,
                                                      std::size_t rest, std::size_t held,
                                                      Duration wait) {
    const MonoTime until = std::chrono::steady_clock::now() + wait;
    QueuePlace place;
    for (;;) {
        std::optional<DescriptorAdmission> a =
            DescriptorBudgetAccess::try_admit(take, need, rest, held, place.ticket);
        if (a) co_return a;
        Task<bool> later = recheck_later(until);
        if (!co_await std::move(later)) co_return std::nullopt;
    }
}

}  // namespace

void release_after_queued_closes(DescriptorGrant grant) {
    if (grant.count() != 0) spawn(release_after_nop(std::move(grant)));
}

void release_after_queued_closes(DescriptorAdmission admission) {
    if (admission.held() != 0 || admission.rest() != 0 || admission.alone()) {
        spawn(release_after_nop(std::move(admission)));
    }
}

Task<std::optional<DescriptorGrant>> take_descriptors(std::size_t n, Duration wait) {
    return take_descriptors(DescriptorAsk{n, n, 0}, wait);
}

Task<std::optional<DescriptorGrant>> take_descriptors(DescriptorAsk ask, Duration wait) {
    const std::size_t need = std::max(ask.room, ask.take) - ask.take;
    Task<std::optional<DescriptorAdmission>> admit =
        admit_within(ask.take, need, 0, ask.held, wait);
    std::optional<DescriptorAdmission> a = co_await std::move(admit);
    if (!a) co_return std::nullopt;
    // A plain grant keeps the descriptors, not the admission's standing: one that ran
    // alone stays alone only as long as what it holds counts above the budget.
    co_return a->shrink_to(0);
}

Task<std::optional<DescriptorAdmission>> admit_descriptors(std::size_t take, std::size_t rest,
                                                           Duration wait) {
    return admit_within(take, rest, rest, 0, wait);
}

Task<std::optional<DescriptorGrant>> take_peer_descriptors(std::size_t n, Duration wait) {
    const MonoTime until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::optional<DescriptorGrant> g = DescriptorBudgetAccess::try_take(n, true);
        if (g) co_return g;
        Task<bool> later = recheck_later(until);
        if (!co_await std::move(later)) co_return std::nullopt;
    }
}

DescriptorAdmission& DescriptorAdmission::operator=(DescriptorAdmission&& o) noexcept {
    if (this != &o) {
        release();
        grant_ = std::move(o.grant_);
        rest_ = std::exchange(o.rest_, 0);
        alone_ = std::exchange(o.alone_, false);
        rest_alone_ = std::exchange(o.rest_alone_, false);
    }
    return *this;
}

DescriptorGrant DescriptorAdmission::shrink_to(std::size_t n) {
    return DescriptorBudgetAccess::shrink(*this, n);
}

Task<bool> DescriptorAdmission::draw_rest(Duration wait) {
    const MonoTime until = std::chrono::steady_clock::now() + wait;
    QueuePlace place;
    for (;;) {
        if (rest_ == 0 || DescriptorBudgetAccess::try_draw(*this, place.ticket)) co_return true;
        Task<bool> later = recheck_later(until);
        if (!co_await std::move(later)) co_return false;
    }
}

void DescriptorAdmission::release() {
    if (grant_.count() == 0 && rest_ == 0 && !alone_) return;
    DescriptorBudgetAccess::release(*this);
}

}  // namespace zendrova_io
