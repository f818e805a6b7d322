#pragma once

// The process's file descriptors as a budget that requests are admitted against.
//
// The limit is the soft RLIMIT_NOFILE less a reserve for what the process holds beside
// its requests: listening sockets, rings and their wake-ups, each disk's root and kept
// volume directories, the clients of peers, log and lock files. Every open server
// connection takes one descriptor of it until its socket is closed, and every request
// takes what it holds open (its shard files and the directories its steps open) for as
// long as it holds them: a write a little while its body arrives and the rest around its
// commit. A request that finds no room waits briefly, then is refused, so the process
// turns clients away before an open fails with EMFILE.
//
// What is admitted keeps its room. A request admitted for steps that take more later (a
// write's commit) keeps the rest of its peak in one shared commit reserve: the largest rest
// any admitted request has not drawn yet. A newcomer (a request, or a connection's socket)
// is admitted only while what is taken, that reserve and its own charge fit the budget, so a
// request that draws its rest waits at most for other draws to end (commits in progress,
// which wait on no client), never for room newer requests took.
//
// A charge above the whole budget runs alone. While it waits, newcomers wait behind it
// (such charges in their order of arrival); it is admitted once no other request holds
// descriptors or a reserved rest, and nothing else is admitted until it is done.
// Connections' sockets are not requests: they are neither waited for nor held back.
//
// Process-wide and thread-safe: runtimes share it under one lock.

#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"

#include <cstddef>
#include <optional>
#include <utility>

namespace zendrova_io {

// The reserve when the daemon sets none: a quarter of the limit, as server connections
// alone were once allowed three quarters of it.
inline constexpr std::size_t kDefaultReservePercent = 25;

// Sets the descriptors kept out of the budget and reads RLIMIT_NOFILE (soft) again; the
// budget is the limit less `reserve`, never less than 1. Called by start-up, after it
// raised the limit and before anything is admitted.
void configure_descriptor_budget(std::size_t reserve);

// The descriptors the budget admits in all (RLIMIT_NOFILE less the reserve). Without
// configure_descriptor_budget, the reserve is kDefaultReservePercent of the limit.
std::size_t descriptor_budget();
// The descriptors taken now by connections and requests together.
std::size_t descriptors_taken();
// The descriptors taken now by requests (grants of take_descriptors and admissions),
// connections aside.
std::size_t descriptors_taken_by_requests();
// The commit reserve now: the largest rest an admission keeps and has not drawn (an
// admission that runs alone aside).
std::size_t descriptors_reserved();

// `n` descriptors taken from the budget, given back when the grant goes. Move-only.
class DescriptorGrant {
public:
    DescriptorGrant() = default;
    DescriptorGrant(DescriptorGrant&& o) noexcept
        : n_(std::exchange(o.n_, 0)), request_(o.request_) {}
    DescriptorGrant& operator=(DescriptorGrant&& o) noexcept;
    DescriptorGrant(const DescriptorGrant&) = delete;
    DescriptorGrant& operator=(const DescriptorGrant&) = delete;
    ~DescriptorGrant() { release(); }

    // Takes `n` when the budget has room for them beside the commit reserve; nothing
    // otherwise. A connection's socket is taken this way.
    static std::optional<DescriptorGrant> try_take(std::size_t n);

    std::size_t count() const { return n_; }
    void release();

private:
    friend struct DescriptorBudgetAccess;
    friend class DescriptorAdmission;
    DescriptorGrant(std::size_t n, bool request) : n_(n), request_(request) {}
    std::size_t n_ = 0;
    bool request_ = false;  // counted in descriptors_taken_by_requests() too
};

// Gives `grant` back once the calling thread's ring has issued everything queued on it
// before this call. A close queued without being awaited (close_detached) ends its
// descriptor as the kernel issues it, so the descriptors a grant counted are closed before
// anyone can take them again. Returns at once; the grant goes within the loop's next turns,
// or with the runtime. Runtime thread.
void release_after_queued_closes(DescriptorGrant grant);

// What a request asks of the budget.
struct DescriptorAsk {
    // The descriptors taken now.
    std::size_t take = 0;
    // The most the request will hold at once, this grant included (never less than
    // `take`): it is admitted only while what is taken, `take` and the larger of the
    // commit reserve and the rest of `room` fit the budget.
    std::size_t room = 0;
    // What the caller holds already of the budget through its own request grants. It only
    // decides whether the ask is above the whole budget (`held` and `room` together), and
    // such an ask never waits for the caller's own descriptors to come back.
    std::size_t held = 0;
};

// Takes `n` descriptors, waiting up to `wait` for others to give theirs back (checked
// every few milliseconds): take_descriptors({n, n, 0}, wait).
Task<std::optional<DescriptorGrant>> take_descriptors(std::size_t n, Duration wait);

// Takes `ask.take` descriptors once the budget has room for `ask.room` (see DescriptorAsk)
// and no charge above the whole budget waits before it;
// waits up to `wait` for others to give theirs back (checked every few milliseconds). An
// ask above the whole budget runs alone (see the top of this file): it proceeds once no
// request but the caller holds descriptors, and while it holds them the budget counts above
// its limit. Nothing when no room came in time, or at once when the caller's scope is
// cancelled. Suspends; runs on a runtime thread.
Task<std::optional<DescriptorGrant>> take_descriptors(DescriptorAsk ask, Duration wait);

// A request admitted for steps that hold different numbers of descriptors: what it holds
// now, and the rest of its peak, kept in the commit reserve until it draws it. Everything
// goes back (and its rest leaves the reserve) with the admission. Move-only; may be
// released on any thread.
class DescriptorAdmission {
public:
    DescriptorAdmission() = default;
    DescriptorAdmission(DescriptorAdmission&& o) noexcept
        : grant_(std::move(o.grant_)),
          rest_(std::exchange(o.rest_, 0)),
          alone_(std::exchange(o.alone_, false)) {}
    DescriptorAdmission& operator=(DescriptorAdmission&& o) noexcept;
    DescriptorAdmission(const DescriptorAdmission&) = delete;
    DescriptorAdmission& operator=(const DescriptorAdmission&) = delete;
    ~DescriptorAdmission() { release(); }

    // The descriptors it holds now.
    std::size_t held() const { return grant_.count(); }
    // What it keeps in the commit reserve and has not drawn.
    std::size_t rest() const { return rest_; }
    // Whether it runs alone (its charge is above the whole budget).
    bool alone() const { return alone_; }

    // Leaves it holding at most `n`: what it held beyond that comes back as a grant of its
    // own, for the caller to give back once the descriptors are closed (a step that opened
    // them is over). Its rest stays reserved.
    DescriptorGrant shrink_to(std::size_t n);

    // Takes its rest from the commit reserve. Newcomers never take that room, so this waits
    // only while other admissions' draws hold it, up to `wait` (checked every few
    // milliseconds); one that runs alone draws at once. True once drawn (or nothing was
    // kept); false when the wait ran out or the caller's scope was cancelled, the rest
    // still reserved. Suspends; runs on a runtime thread, and the admission outlives the
    // call.
    Task<bool> draw_rest(Duration wait);

    // Gives everything back now.
    void release();

private:
    friend struct DescriptorBudgetAccess;
    DescriptorGrant grant_;
    std::size_t rest_ = 0;
    bool alone_ = false;
};

// Admits a request that takes `take` descriptors now and keeps `rest` more in the commit
// reserve for a later step: once what is taken, `take` and the larger of the reserve and
// `rest` fit the budget, and no charge above the whole budget waits before it. When `take`
// and `rest` together are above the whole budget it runs alone instead (see the top of this
// file). Waits up to `wait` (checked every few milliseconds); nothing when no room came in
// time, or at once when the caller's scope is cancelled. Suspends; runs on a runtime thread.
Task<std::optional<DescriptorAdmission>> admit_descriptors(std::size_t take, std::size_t rest,
                                                           Duration wait);

// release_after_queued_closes for everything an admission holds and keeps.
void release_after_queued_closes(DescriptorAdmission admission);

}  // namespace zendrova_io
