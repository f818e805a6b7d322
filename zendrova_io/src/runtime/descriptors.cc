#include "zendrova_io/runtime/descriptors.h"

#include "zendrova_io/log.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <utility>

namespace zendrova_io {

namespace {

// A place among the charges above the budget that wait: (0 for an admitted request that
// waits to run alone, 1 for a newcomer; its order of arrival).
using QueueTicket = std::pair<int, uint64_t>;

// What a charge above the budget did to newcomers while it waited: whether it held them
// back, for how long, and how many were admitted meanwhile (none, unless the hold-back
// failed to shut them out).
struct HoldReport {
    bool held = false;
    Duration held_for{};
    uint64_t admitted_while_held = 0;
};

// A charge above the whole budget in the queue: how long it may still hold newcomers back
// (half its wait at first, nothing once it has), and what its hold-back did so far.
struct QueuedCharge {
    Duration hold{};
    MonoTime held_from{};
    // Newcomers admitted in all when its hold-back began.
    uint64_t admitted_before = 0;
    HoldReport report;
};

// 0 until the budget is first read or configured.
std::atomic<std::size_t> g_budget{0};

// After newcomers were shut out (a charge above the budget held them back or ran alone),
// the least time they are let in before such a charge may shut them out again, when some
// wait: a few of their rechecks.
constexpr auto kLeastOpening = std::chrono::milliseconds(50);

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
    std::map<QueueTicket, QueuedCharge> waiting;
    uint64_t next_ticket = 0;
    // The charge that holds newcomers back now, until `hold_until`: the first of `waiting`
    // with time left to hold when newcomers were neither shut out nor being let in.
    std::optional<QueueTicket> holder;
    MonoTime hold_until{};
    // Whether an admission runs alone now.
    bool alone_running = false;
    // Since when newcomers have been shut out without a break (held back, then perhaps
    // behind a charge that runs alone): nothing while they are not.
    std::optional<MonoTime> shut_since;
    // Newcomers are let in until then, while some wait: no charge above the budget holds
    // them back or starts to run alone. Set when they are no longer shut out, for as long
    // as they were (at least kLeastOpening).
    MonoTime open_until{};
    // Newcomers that wait for a later attempt.
    std::size_t newcomers_waiting = 0;
    // Newcomers admitted in all (charges above the budget aside).
    uint64_t newcomers_admitted = 0;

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

    // Whether taking `take` now, with `peak` the most the newcomer will hold at once (its
    // rest kept in the reserve until then), fits beside what is taken (less `aside`) and
    // the reserve: taken + max(take + reserve, peak) within the budget. What it takes now
    // and its rest are never held at once: it gives back what it does not need before it
    // draws.
    bool fits(std::size_t budget, std::size_t take, std::size_t peak, std::size_t aside = 0) const {
        const std::size_t want = std::max(take + reserve(), peak);
        const std::size_t now = taken.load(std::memory_order_relaxed) - aside;
        return want <= budget && now <= budget - want;
    }
    // What a charge that runs alone holds: all that requests hold while it runs.
    std::size_t held_alone() const {
        return alone_running ? requests.load(std::memory_order_relaxed) : 0;
    }
    // Whether newcomers are being let in after they were shut out: no charge above the
    // budget shuts them out again meanwhile.
    bool letting_in(MonoTime now) const { return newcomers_waiting != 0 && now < open_until; }
    // Brings who holds newcomers back up to `now`: a hold-back ends when its time is up or
    // its charge leaves the queue; when newcomers are no longer shut out they are let in
    // for as long as they were; then the next charge with time left to hold holds them
    // back. Called under `mu` on every attempt and whenever a charge leaves the queue or
    // stops running alone.
    void settle(MonoTime now) {
        MonoTime ended = now;
        if (holder && (now >= hold_until || !waiting.contains(*holder))) {
            if (now >= hold_until) ended = hold_until;
            if (auto it = waiting.find(*holder); it != waiting.end()) end_hold(it->second, ended);
            holder.reset();
        }
        if (!holder && !alone_running && shut_since) {
            const Duration was = ended - *shut_since;
            open_until = ended + std::max<Duration>(was, kLeastOpening);
            shut_since.reset();
        }
        if (!holder && !alone_running && !letting_in(now)) {
            for (auto& [ticket, charge] : waiting) {
                if (charge.hold <= Duration::zero()) continue;
                holder = ticket;
                hold_until = now + charge.hold;
                charge.hold = Duration::zero();
                charge.held_from = now;
                charge.admitted_before = newcomers_admitted;
                charge.report.held = true;
                break;
            }
        }
        if ((holder || alone_running) && !shut_since) shut_since = now;
    }
    // Ends the hold-back of `charge` at `ended`, into its report.
    void end_hold(QueuedCharge& charge, MonoTime ended) const {
        charge.report.held_for += std::max(ended - charge.held_from, Duration::zero());
        charge.report.admitted_while_held += newcomers_admitted - charge.admitted_before;
    }
    // Whether a newcomer may be admitted at all: no charge runs alone or holds them back.
    bool open_to_newcomers() const { return !holder && !alone_running; }
    // Whether the charge of `ticket` is next: first in the queue, and none runs alone. (The
    // one that holds newcomers back may be another: the first may have held them back
    // already.)
    bool next_in_queue(const QueueTicket& ticket) const {
        return !alone_running && !waiting.empty() && waiting.begin()->first == ticket;
    }
    // Whether the charge of `ticket` may run alone now: next, newcomers that wait are not
    // being let in, and no other request holds descriptors (beyond `held`, the caller's
    // own) or keeps a rest.
    bool alone_may_run(const QueueTicket& ticket, std::size_t held, MonoTime now) const {
        return next_in_queue(ticket) && !letting_in(now) && rests.empty() &&
               requests.load(std::memory_order_relaxed) <= held;
    }
    // A place in the queue for a charge above the budget, at its first attempt: one that
    // is admitted and waits to draw its rest alone (`drawing`), or a newcomer. It may hold
    // newcomers back for up to `hold`.
    void join_queue(std::optional<QueueTicket>& ticket, bool drawing, Duration hold) {
        if (ticket) return;
        ticket = QueueTicket{drawing ? 0 : 1, next_ticket++};
        waiting.emplace(*ticket, QueuedCharge{hold});
    }
    // The charge leaves the queue: admitted, running alone, or given up. What its
    // hold-back did, when it was in the queue.
    std::optional<HoldReport> leave_queue(std::optional<QueueTicket>& ticket, MonoTime now) {
        if (!ticket) return std::nullopt;
        auto it = waiting.find(*ticket);
        if (holder == *ticket) end_hold(it->second, std::min(now, hold_until));
        const HoldReport report = it->second.report;
        waiting.erase(it);
        ticket.reset();
        settle(now);
        return report;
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

namespace {

MonoTime mono_now() { return std::chrono::steady_clock::now(); }

// Where one waiter for descriptors stands: its place in the queue of charges above the
// budget (taken at the first attempt of such a charge), or whether it is counted among the
// newcomers that wait. Both are left however the wait ends (its frame may be destroyed
// mid-wait).
struct WaitPlace {
    std::optional<QueueTicket> ticket;
    bool waits_as_newcomer = false;
    // How long it may hold newcomers back, should it be a charge above the budget.
    Duration hold{};

    explicit WaitPlace(Duration wait) : hold(wait / 2) {}
    WaitPlace(const WaitPlace&) = delete;
    WaitPlace& operator=(const WaitPlace&) = delete;
    ~WaitPlace();
};

}  // namespace

// Hands out grants and admissions under the ledger's lock; a friend of both.
struct DescriptorBudgetAccess {
    // One attempt of a newcomer: `take` now, `peak` the most it holds at once (with what
    // its caller holds already, `held`, it decides whether the ask is above the whole
    // budget). With `keep`, the part of the peak beyond `take` is its rest, kept in the
    // reserve; otherwise only room for it is asked.
    static std::optional<DescriptorAdmission> try_admit(std::size_t take, std::size_t peak,
                                                        bool keep, std::size_t held,
                                                        WaitPlace& place) {
        Ledger& l = ledger();
        const std::size_t budget = descriptor_budget();
        peak = std::max(peak, take);
        const std::size_t rest = keep ? peak - take : 0;
        const MonoTime now = mono_now();
        std::lock_guard lock(l.mu);
        l.settle(now);
        DescriptorAdmission admitted;
        const bool alone = held + take > budget;
        if (held + peak > budget) {
            // Above the budget: its peak can be kept in no reserve. What it takes now fits
            // beside the others, or it runs alone to take it.
            l.join_queue(place.ticket, false, place.hold);
            if (alone ? !l.alone_may_run(*place.ticket, held, now)
                      : !l.next_in_queue(*place.ticket) || !l.fits(budget, take, take)) {
                return std::nullopt;
            }
            l.alone_running = alone;
            l.leave_queue(place.ticket, now);
            admitted.alone_ = alone;
            admitted.rest_alone_ = true;
        } else {
            if (!l.open_to_newcomers() || !l.fits(budget, take, peak)) {
                if (!place.waits_as_newcomer) {
                    place.waits_as_newcomer = true;
                    ++l.newcomers_waiting;
                }
                return std::nullopt;
            }
            if (rest != 0) l.keep_rest(rest);
            ++l.newcomers_admitted;
        }
        if (place.waits_as_newcomer) {
            place.waits_as_newcomer = false;
            --l.newcomers_waiting;
        }
        l.add_taken(take, true);
        admitted.grant_ = DescriptorGrant(take, true);
        admitted.rest_ = rest;
        return admitted;
    }

    // One attempt of `a` to draw its rest; `place` as for try_admit, when it draws alone.
    static bool try_draw(DescriptorAdmission& a, WaitPlace& place) {
        Ledger& l = ledger();
        const std::size_t budget = descriptor_budget();
        const MonoTime now = mono_now();
        std::lock_guard lock(l.mu);
        const std::size_t rest = a.rest_;
        if (a.alone_) {
            // It holds the node already.
        } else if (a.rest_alone_) {
            l.settle(now);
            l.join_queue(place.ticket, true, place.hold);
            if (!l.alone_may_run(*place.ticket, a.grant_.n_, now)) return false;
            l.alone_running = true;
            l.leave_queue(place.ticket, now);
            a.alone_ = true;
        } else {
            const std::size_t taken = l.taken.load(std::memory_order_relaxed);
            if (rest > budget || taken > budget - rest) return false;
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
        if (!l.fits(budget, n, n, beside_alone ? l.held_alone() : 0)) return std::nullopt;
        l.add_taken(n, false);
        return DescriptorGrant(n, false);
    }

    static DescriptorGrant shrink(DescriptorAdmission& a, std::size_t n) {
        const std::size_t budget = descriptor_budget();
        const std::size_t beyond = a.grant_.n_ > n ? a.grant_.n_ - n : 0;
        if ((a.alone_ && n <= budget) || (beyond != 0 && a.rest_ != 0)) {
            Ledger& l = ledger();
            const MonoTime now = mono_now();
            std::lock_guard lock(l.mu);
            if (a.alone_ && n <= budget) {
                l.alone_running = false;
                a.alone_ = false;
                l.settle(now);
            }
            if (beyond != 0 && a.rest_ != 0) {
                // Its peak stays what it was admitted for: what it gives back before its
                // draw joins its rest, and the room kept for it with it.
                if (!a.rest_alone_) l.drop_rest(a.rest_);
                a.rest_ += beyond;
                if (!a.rest_alone_) l.keep_rest(a.rest_);
            }
        }
        if (beyond == 0) return DescriptorGrant();
        a.grant_.n_ = n;
        return DescriptorGrant(beyond, true);
    }

    static void release(DescriptorAdmission& a) {
        Ledger& l = ledger();
        const MonoTime now = mono_now();
        std::lock_guard lock(l.mu);
        const std::size_t n = std::exchange(a.grant_.n_, 0);
        l.sub_taken(n, true);
        const std::size_t rest = std::exchange(a.rest_, 0);
        if (a.alone_) {
            l.alone_running = false;
            a.alone_ = false;
            l.settle(now);
        } else if (rest != 0 && !a.rest_alone_) {
            l.drop_rest(rest);
        }
        a.rest_alone_ = false;
    }

    // The waiter of `place` gives up (or is gone). What its hold-back did, when it was a
    // charge above the budget, and the descriptors requests hold as it leaves.
    static std::optional<std::pair<HoldReport, std::size_t>> leave(WaitPlace& place) {
        if (!place.ticket && !place.waits_as_newcomer) return std::nullopt;
        Ledger& l = ledger();
        const MonoTime now = mono_now();
        std::lock_guard lock(l.mu);
        if (place.waits_as_newcomer) {
            place.waits_as_newcomer = false;
            --l.newcomers_waiting;
        }
        std::optional<HoldReport> report = l.leave_queue(place.ticket, now);
        if (!report) return std::nullopt;
        return std::pair{*report, l.requests.load(std::memory_order_relaxed)};
    }
};

WaitPlace::~WaitPlace() { (void)DescriptorBudgetAccess::leave(*this); }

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

// Sleeps before the next attempt of a wait for descriptors that ends at `until`. False
// when the wait is over: `until` has passed, or the caller's scope is cancelled (its
// sleeps then end at once, and the wait ends rather than spin).
Task<bool> recheck_later(MonoTime until) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleep(kRecheck);
    CancelScope* scope = co_await detail::CurrentScope{};
    co_return scope == nullptr || !scope->cancelled();
}

// The wait of `place`, which began at `until` less `wait`, is over without room. A charge
// above the budget whose wait ran out (not one whose caller left) says what kept it out:
// requests that held their descriptors through the hold-back, where it shut newcomers out,
// tell a node that stayed busy from one whose newcomers were let in past such a charge.
void give_up(WaitPlace& place, MonoTime until, Duration wait) {
    const bool ran_out = mono_now() >= until;
    const auto left = DescriptorBudgetAccess::leave(place);
    if (!left || !ran_out) return;
    const auto& [report, requests] = *left;
    const auto ms = [](Duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    ZV_LOG_INFO("zendrova_io::descriptors",
                "a charge above the budget was refused: requests held their descriptors "
                "through its wait",
                {{"waited_ms", ms(wait)},
                 {"held_back", report.held},
                 {"held_back_ms", ms(report.held_for)},
                 {"newcomers_admitted_while_held", report.admitted_while_held},
                 {"descriptors_held_by_requests", requests}});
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
// `wait` passes or the caller's scope is cancelled; where it stands while it waits is left
// however the wait ends.
Task<std::optional<DescriptorAdmission>> admit_within(std::size_t take, std::size_t peak, bool keep,
                                                      std::size_t held, Duration wait) {
    const MonoTime until = mono_now() + wait;
    WaitPlace place(wait);
    for (;;) {
        std::optional<DescriptorAdmission> a =
            DescriptorBudgetAccess::try_admit(take, peak, keep, held, place);
        if (a) co_return a;
        Task<bool> later = recheck_later(until);
        if (!co_await std::move(later)) {
            give_up(place, until, wait);
            co_return std::nullopt;
        }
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
    Task<std::optional<DescriptorAdmission>> admit =
        admit_within(ask.take, ask.room, false, ask.held, wait);
    std::optional<DescriptorAdmission> a = co_await std::move(admit);
    if (!a) co_return std::nullopt;
    // A plain grant keeps the descriptors, not the admission's standing: one that ran
    // alone stays alone only as long as what it holds counts above the budget.
    co_return a->shrink_to(0);
}

Task<std::optional<DescriptorAdmission>> admit_descriptors(std::size_t take, std::size_t peak,
                                                           Duration wait) {
    return admit_within(take, peak, true, 0, wait);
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
    const MonoTime until = mono_now() + wait;
    WaitPlace place(wait);
    for (;;) {
        if (rest_ == 0 || DescriptorBudgetAccess::try_draw(*this, place)) co_return true;
        Task<bool> later = recheck_later(until);
        if (!co_await std::move(later)) {
            give_up(place, until, wait);
            co_return false;
        }
    }
}

void DescriptorAdmission::release() {
    if (grant_.count() == 0 && rest_ == 0 && !alone_) return;
    DescriptorBudgetAccess::release(*this);
}

}  // namespace zendrova_io
