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
// Process-wide and thread-safe: runtimes share it through atomics.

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
// The descriptors taken now by requests (grants of take_descriptors), connections aside.
std::size_t descriptors_taken_by_requests();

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

    // Takes `n` when the budget has room for them; nothing otherwise. A connection's
    // socket is taken this way.
    static std::optional<DescriptorGrant> try_take(std::size_t n);

    std::size_t count() const { return n_; }
    void release();

private:
    friend struct DescriptorBudgetAccess;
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
    // `take`): it is admitted only while the budget has room for that much, so that the
    // requests it lets in can still take what they hold at their peak (a write's commit).
    std::size_t room = 0;
    // What the caller holds already of the budget through its own request grants (a
    // write that asks for its commit holds what its body needed). The ask counts net of
    // it: it never waits for its own descriptors to come back.
    std::size_t held = 0;
};

// Takes `n` descriptors, waiting up to `wait` for others to give theirs back (checked
// every few milliseconds): take_descriptors({n, n, 0}, wait).
Task<std::optional<DescriptorGrant>> take_descriptors(std::size_t n, Duration wait);

// Takes `ask.take` descriptors once the budget has room for `ask.room` beside what is
// taken, waiting up to `wait` for others to give theirs back (checked every few
// milliseconds). An ask larger than the whole budget (`held` and `room` together) runs
// alone: it proceeds once no request but the caller holds descriptors (connections'
// sockets aside), and while it holds them the budget counts above its limit, so nothing
// else is admitted until they are back. Nothing when no room came in time. Suspends;
// runs on a runtime thread.
Task<std::optional<DescriptorGrant>> take_descriptors(DescriptorAsk ask, Duration wait);

}  // namespace zendrova_io
