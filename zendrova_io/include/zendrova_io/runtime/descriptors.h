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
// What is admitted keeps its room. A request is admitted for what it takes now and the
// most it will hold at once, its peak, reached by a later step (a write's commit): it gives
// back what it does not need first (the steps before a write's body), so what it takes now
// and the rest of its peak are never held together. Until it draws the rest, that rest is
// kept in one shared commit reserve, the largest rest any admitted request has not drawn;
// what it gives back meanwhile joins its rest. A newcomer (a request, or a connection's
// socket) is admitted only while what is taken and the larger of its peak and what it takes
// now beside that reserve fit the budget, so a request that draws its rest waits at most for
// other draws to end (commits in progress, which wait on no client), never for room newer
// requests took.
//
// A charge above the whole budget (its peak is more than all there is) runs alone, and only
// for the steps that need it. A request whose peak is above the budget but what it takes now
// is not (a write of a deep key, whose body holds only its staging files) is admitted for
// what it takes now beside everyone else and keeps nothing in the reserve; it runs alone
// from the draw of its rest to its end. One that takes more than the budget now runs alone
// from its admission until it shrinks within the budget. Such charges wait (to be admitted,
// or to run alone) in their order of arrival, those admitted before those that are not; one
// runs alone once no other request holds descriptors or keeps a rest, and nothing else is
// admitted until it is done. While it waits, the first such charge holds newcomers back for
// at most half its wait, and only once: a charge that cannot run within its wait shuts no
// one out for all of it. Once newcomers are no longer shut out (the hold-back ended, or the
// charge that ran alone is done), those that wait are let in for as long as they were shut
// out (at least a few of their rechecks) before any charge above the budget holds them back
// or starts to run alone again; so charges that follow each other cannot shut newcomers out
// by turns, and newcomers whose wait is at least the waits of such charges are admitted
// within it when they fit. Each wait is the caller's to bound, and a charge whose wait runs
// out is refused rather than everyone else; it logs (INFO) whether and how long it held
// newcomers back, how many were admitted meanwhile (none) and what requests still held.
//
// Connections' sockets (DescriptorGrant::try_take) and peers' steps (take_peer_descriptors)
// are not this node's clients' requests: a charge above the budget neither waits for them
// nor makes them wait behind it. A peer's step is not held back by one that runs alone
// either: it is taken while what is taken (less what that charge holds), the reserve and
// its own fit the budget.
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
// The descriptors taken now by this node's clients' requests (grants of take_descriptors
// and admissions), connections and peers' steps aside.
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
    // `take`): it is admitted only while what is taken and the larger of `room` and `take`
    // beside the commit reserve fit the budget. When `held` and `room` are above the whole
    // budget, the rest of `room` is not asked for: the ask is admitted for `take` beside the
    // reserve, after the charges above the budget that wait before it.
    std::size_t room = 0;
    // What the caller holds already of the budget through its own request grants. It only
    // decides whether the ask is above the whole budget, and an ask that runs alone never
    // waits for the caller's own descriptors to come back.
    std::size_t held = 0;
};

// Takes `n` descriptors, waiting up to `wait` for others to give theirs back (checked
// every few milliseconds): take_descriptors({n, n, 0}, wait).
Task<std::optional<DescriptorGrant>> take_descriptors(std::size_t n, Duration wait);

// Takes `ask.take` descriptors once the budget has room for `ask.room` (see DescriptorAsk)
// and no charge above the whole budget holds newcomers back; waits up to `wait` for others
// to give theirs back (checked every few milliseconds). When `ask.held` and `ask.take` are
// above the whole budget it runs alone (see the top of this file): it proceeds once no
// request but the caller holds descriptors, and while it holds them the budget counts above
// its limit. Nothing when no room came in time, or at once when the caller's scope is
// cancelled. Suspends; runs on a runtime thread.
Task<std::optional<DescriptorGrant>> take_descriptors(DescriptorAsk ask, Duration wait);

// Takes `n` descriptors for a step a peer asks of this node (a streamed write to one of its
// disks), waiting up to `wait` (checked every few milliseconds) for room beside what is
// taken and the commit reserve. Never held back by a charge above the whole budget, waiting
// or running alone (see the top of this file), and never waited for by one. Nothing when no
// room came in time, or at once when the caller's scope is cancelled. Suspends; runs on a
// runtime thread.
Task<std::optional<DescriptorGrant>> take_peer_descriptors(std::size_t n, Duration wait);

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
          alone_(std::exchange(o.alone_, false)),
          rest_alone_(std::exchange(o.rest_alone_, false)) {}
    DescriptorAdmission& operator=(DescriptorAdmission&& o) noexcept;
    DescriptorAdmission(const DescriptorAdmission&) = delete;
    DescriptorAdmission& operator=(const DescriptorAdmission&) = delete;
    ~DescriptorAdmission() { release(); }

    // The descriptors it holds now.
    std::size_t held() const { return grant_.count(); }
    // The rest of its peak it has not drawn (kept in the commit reserve, unless it draws it
    // alone).
    std::size_t rest() const { return rest_; }
    // Whether it runs alone now (what it holds, or its peak once drawn, is above the whole
    // budget).
    bool alone() const { return alone_; }
    // Whether its peak is above the whole budget: its rest is kept in no reserve, and drawn
    // alone (see the top of this file).
    bool draws_alone() const { return rest_ != 0 && rest_alone_; }

    // Leaves it holding at most `n`: what it held beyond that comes back as a grant of its
    // own, for the caller to give back once the descriptors are closed (a step that opened
    // them is over). One that has a rest to draw keeps its peak: what it gave back joins
    // its rest (and the room kept for it). One that runs alone stops running alone once `n`
    // is within the budget: newcomers are admitted beside it again.
    DescriptorGrant shrink_to(std::size_t n);

    // Takes its rest, waiting up to `wait` (checked every few milliseconds). A rest kept in
    // the commit reserve is room newcomers never take, so this waits only while other
    // admissions' draws hold it. A rest drawn alone waits until no other request holds
    // descriptors or keeps a rest (newcomers held back behind it for at most half of
    // `wait`, see the top of this file), and it then runs alone to its end; one that runs
    // alone already draws at once. True once drawn (or there was no rest); false when the
    // wait ran out or the caller's scope was cancelled, the rest still its own (and
    // newcomers no longer held back by it). Suspends; runs on a runtime thread, and the
    // admission outlives the call.
    Task<bool> draw_rest(Duration wait);

    // Gives everything back now.
    void release();

private:
    friend struct DescriptorBudgetAccess;
    DescriptorGrant grant_;
    std::size_t rest_ = 0;
    bool alone_ = false;
    bool rest_alone_ = false;  // its rest is drawn alone, not kept in the reserve
};

// Admits a request that takes `take` descriptors now and will hold at most `peak` at once
// (`take` when less), reached when it draws its rest (peak less what it then holds), kept in
// the commit reserve until then: once what is taken and the larger of `peak` and `take`
// beside the reserve fit the budget, and no charge above the whole budget holds newcomers
// back. When `peak` is above the whole budget, it keeps nothing in the reserve and draws its
// rest alone; when `take` is, it also runs alone from its admission (see the top of this
// file). Waits up to `wait` (checked every few milliseconds); nothing when no room came in
// time, or at once when the caller's scope is cancelled. Suspends; runs on a runtime thread.
Task<std::optional<DescriptorAdmission>> admit_descriptors(std::size_t take, std::size_t peak,
                                                           Duration wait);

// release_after_queued_closes for everything an admission holds and keeps.
void release_after_queued_closes(DescriptorAdmission admission);

}  // namespace zendrova_io
