#pragma once

#include "zendrova_io/lock_peer.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/gate.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/types.h"
#include "zendrova_storage/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::LockPeerRef;

// Timing of a lock client. The defaults are the system's; tests shorten them.
struct DlockOptions {
    // A held lock is renewed this long after its grant and after each renewal.
    zendrova_io::Duration refresh_interval = std::chrono::seconds(30);
    // How long a lock table keeps a lease without renewal. A holder that has had no
    // quorum confirmation for this long must assume another writer may have the lock.
    zendrova_io::Duration lease = std::chrono::seconds(60);
    // Upper bound of a single call to one peer; a peer that does not answer in time
    // counts as a failed call (an acquire then is given back: see DlockClient::acquire).
    zendrova_io::Duration call_timeout = std::chrono::seconds(5);
    // How often releases that did not reach their peer are sent again, while any wait;
    // also at once when the peer answers another call.
    zendrova_io::Duration release_retry_interval = std::chrono::seconds(1);
};

// The `ttl_ms` every acquisition sends; tables use their own lease length.
inline constexpr uint32_t kLockTtlMs = 30000;
// The time limit every engine operation gives `DlockClient::acquire`.
inline constexpr zendrova_io::Duration kLockAcquireTimeout = std::chrono::seconds(30);

// The most releases a lock client keeps per peer for sending again; beyond, the oldest is
// dropped.
inline constexpr size_t kMaxUndeliveredReleases = 1024;

// A release that did not reach its peer (the call failed, or its answer did not come in
// time): sent again until the peer takes it. No time limit: a peer that took the acquire
// in and was stopped since may grant it whenever it runs again (no clock tells it that the
// request is stale), and only this release gives that grant back.
struct UndeliveredRelease {
    std::string resource;
    std::string uid;
};

// The owner of a lock client's background work: its renewal loops, the releases of
// dropped or lost locks and the sending again of undelivered releases run under `gate`;
// `abort` ends every renewal loop and the resending at once. Shared by the client, its
// guards and their tasks (they may outlive the client).
struct DlockShared {
    explicit DlockShared(std::vector<LockPeerRef> p, DlockOptions o)
        : peers(std::move(p)), options(o), undelivered(peers.size()) {}

    zendrova_io::Gate gate;
    zendrova_io::AbortSource abort;
    std::vector<LockPeerRef> peers;  // the client's, in set order
    DlockOptions options;
    // Per peer, in peer order: its undelivered releases, oldest first, each (resource,
    // uid) once.
    std::vector<std::deque<UndeliveredRelease>> undelivered;
    bool resending = false;                           // the resend task runs
    zendrova_io::CancelScope* resend_wake = nullptr;  // its wait, while it waits
};

// Shared by a guard and its background tasks, all on the guard's runtime thread.
struct LockState {
    explicit LockState(zendrova_io::Rc<DlockShared> o)
        : owner(std::move(o)), wake(owner->abort.scope()) {}
    LockState(const LockState&) = delete;
    LockState& operator=(const LockState&) = delete;
    ~LockState();  // leaves the thread's list of held locks

    zendrova_io::Rc<DlockShared> owner;
    bool stop = false;  // set when the guard is dropped: the refresh task ends
    bool lost = false;  // set once the lock is known or feared lost; never cleared
    // Live CommitScopes of the lock: its writer is committing what the lock protects.
    size_t committing = 0;
    // Start of the last acquire or renewal round that a quorum confirmed. The tables'
    // leases cannot have lapsed before `confirmed_at + lease`.
    zendrova_io::MonoTime confirmed_at{};
    zendrova_io::Duration lease{};
    // Cancelled on drop so that the refresh task's wait ends at once instead of keeping
    // a sleeping task around for a whole renewal interval; cancelled with the client's
    // abort source too.
    zendrova_io::CancelScope wake;

    // While the lock is held, what release_held_locks needs of it, and its place in the
    // list of the locks held on this thread.
    struct Held {
        std::string resource;
        std::string uid;
    };
    std::optional<Held> held;
    LockState* prev_held = nullptr;
    LockState* next_held = nullptr;
};

class CommitScope;

// One held distributed lock. Move-only. Dropping it stops the renewals and releases the
// lock on every peer in the background, without waiting, under its client's gate (on the
// current runtime thread; when the thread has no runtime any more, or the client was
// stopped, the leases simply run out on the tables).
class LockGuard {
public:
    LockGuard(std::string resource, std::string uid, zendrova_io::Rc<LockState> state);
    LockGuard(LockGuard&&) noexcept = default;
    LockGuard& operator=(LockGuard&& other) noexcept;
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard();

    // True once a renewal round was confirmed by fewer than a quorum of peers, or once
    // the lease may have lapsed on the tables (no quorum confirmation within the lease
    // time, counted from the start of the last confirmed round; a round answered only
    // after that counts as none). Never reverts.
    bool is_lost() const;
    // Success while the lock is held; LockLost with the resource otherwise. Makes no call
    // to any peer.
    zendrova_io::Result<void, StorageError> check() const;
    // `check`, and on success the lock counts as committing until the returned scope is
    // dropped (see CommitScope). Call it right before committing anything the lock
    // protects, and keep the scope until the commit has ended, successfully or not; a
    // write acknowledges only what the scope proved (CommitScope::prove_held), never on
    // `check` alone.
    zendrova_io::Result<CommitScope, StorageError> begin_commit() const;

    const std::string& resource() const { return resource_; }
    const std::string& uid() const { return uid_; }
    // The lock as the disk operations of its write carry it (see zendrova_io::WriteLock).
    zendrova_io::WriteLock write_lock() const { return {resource_, uid_}; }

private:
    friend class CommitScope;
    void drop();

    std::string resource_;
    std::string uid_;
    zendrova_io::Rc<LockState> state_;  // empty once moved from
};

// The locks of one write while it commits (moves its new state into place on the disks):
// when a stop's grace runs out meanwhile, release_held_locks gives back every other lock
// of the thread at once but keeps these until the scope is dropped (bounded by the stop),
// so no other writer takes the key while the commit is half done. Once the commit has
// ended, the scope proves that the locks were held throughout (prove_held): the step that
// turns a commit into an acknowledgement. Move-only; on the guards' runtime thread; it
// must not outlive the stop of the guards' client.
class CommitScope {
public:
    CommitScope() = default;
    CommitScope(CommitScope&& other) noexcept : locks_(std::exchange(other.locks_, {})) {}
    CommitScope& operator=(CommitScope&& other) noexcept;
    CommitScope(const CommitScope&) = delete;
    CommitScope& operator=(const CommitScope&) = delete;
    ~CommitScope() { end(); }

    // `guard.check()`, and on success `guard`'s lock counts as committing for this scope.
    zendrova_io::Result<void, StorageError> add(const LockGuard& guard);

    // Proves that every lock of the scope has been held without a gap from its grant until
    // now; a write calls it once its commit has ended and acknowledges only on success (a
    // lock lost at any instant of the commit may have let a reader take the key and take
    // the half-made commit back). A lock is proven when
    //  - its own client found nothing wrong (LockGuard::is_lost: no renewal round failed,
    //    and the lease cannot have lapsed on the tables), and
    //  - one renewal round sent now to every peer of its client at once, each call bounded
    //    by the call time-out, is confirmed by a quorum of them (peers / 2 + 1, the quorum
    //    the lock was taken with) before the lease may have lapsed.
    // A table confirms only an entry it still holds for the lock's owner id: one that
    // restarted (it starts empty) or whose lapsed entry another writer took meanwhile
    // refuses. Any two quorums share a table, and on the shared one the entry stayed the
    // writer's from its grant to the confirmation, so no other holder had the key at any
    // instant in between: nothing of the commit was taken back.
    // Returns once every lock has a quorum of confirmations or cannot get one any more
    // (refusals, errors and calls that timed out count against it), at the latest when the
    // call time-out has passed; answers still out then arrive in the background under the
    // client's gate (in place, once the client was stopped). The node's own table answers
    // without a network round trip. A proven lock's leases run from the round's start, as
    // after a renewal. Otherwise LockLost naming the first lock, in the order they were
    // added, that was not proven; that lock is lost for good (LockGuard::is_lost).
    // Suspends; the scope must outlive the returned task.
    zendrova_io::Task<zendrova_io::Result<void, StorageError>> prove_held();
    // The same proof with one result per lock, in the order they were added (a write of
    // several keys acknowledges each key on its own lock's proof).
    zendrova_io::Task<std::vector<zendrova_io::Result<void, StorageError>>> prove_each_held();

    // The lock that the disk operations of the commit carry, so that a disk refuses them
    // once its node's lock table no longer holds it: the first lock added, the key's
    // whose versions the commit changes (a completion adds the parts' locks after it, and
    // those guard no versions). Empty for a scope without locks (a record no lock
    // protects).
    zendrova_io::WriteLock write_lock() const;

private:
    void end();

    struct Committing {
        zendrova_io::Rc<LockState> state;
        std::string resource;
        std::string uid;
    };
    std::vector<Committing> locks_;
};

// The distributed lock client of one erasure set: one peer per node of the set, in set
// order. A lock is held when `quorum` = peers / 2 + 1 of them grant it. Used on one
// runtime thread together with its guards and their tasks. Its background work (renewals,
// releases) runs under `gate()`: `stop()` ends it, and tests wait on `gate().idle()` for
// the releases of dropped locks.
class DlockClient {
public:
    explicit DlockClient(std::vector<LockPeerRef> peers, DlockOptions options = {});

    // Takes the lock on `resource`: asks every peer at once under a new owner id; without
    // a quorum it releases the owner id on every peer it asked (in the background, under
    // the gate: a grant that arrived after its call timed out is given back too, and a
    // release that does not reach its peer is sent again once the peer answers) and
    // retries after a random backoff until
    // `timeout` has passed (every caller passes 30 s). Makes at least one attempt; an
    // attempt started before the deadline runs to its end. Fails only with LockTimeout.
    // The returned guard is renewed in the background until dropped.
    zendrova_io::Task<zendrova_io::Result<LockGuard, StorageError>> acquire(
        std::string resource, zendrova_io::Duration timeout);

    // Ends the background work: every renewal loop stops and releases its lock, undelivered
    // releases are no longer sent again, then this waits for every release in flight.
    // Locks dropped later are not released (their leases run out). Idempotent.
    zendrova_io::Task<void> stop();

    // The gate every background task of this client runs under.
    zendrova_io::Gate& gate() const { return shared_->gate; }

    size_t quorum() const { return quorum_; }
    const std::vector<LockPeerRef>& peers() const { return shared_->peers; }
    const DlockOptions& options() const { return shared_->options; }
    // The releases kept for sending again to the peer at `peer` (its position).
    size_t undelivered_releases(size_t peer) const { return shared_->undelivered[peer].size(); }

private:
    zendrova_io::Rc<DlockShared> shared_;
    size_t quorum_;
};

// Gives back the locks held on the calling runtime thread, by every lock client of it,
// for a process about to end with writes still in flight, all within `limit`:
//  1. a lock whose write has not begun its commit is marked lost (the write then commits
//     nothing: LockGuard::begin_commit fails), its renewals end, and it is released on
//     every peer at once;
//  2. a lock whose write is committing (a live CommitScope) stays held, renewed as
//     before, until the commit ends or fails; then it is given back as in 1;
//  3. when `limit` has passed, a commit still under way keeps its locks: they lapse on the
//     tables after the process has ended, since a release could reach a peer before the
//     commit's own requests do;
//  4. a peer that did not answer a release by then keeps the entry until it lapses.
// Returns once every lock is given back and the releases answered, or when `limit` has
// passed.
zendrova_io::Task<void> release_held_locks(zendrova_io::Duration limit);

// A new owner id: 64 lowercase hex digits, the BLAKE3 digest of a process-wide counter,
// the process id and the wall-clock nanoseconds (each 64-bit little-endian).
std::string fresh_uid();

// The backoff source: BLAKE3 of a second process-wide counter and the wall-clock
// nanoseconds, first 8 digest bytes little-endian. Not for secrets.
uint64_t pseudo_random_u64();

// Delay before retry number `attempt` + 1: exactly 50 ms after the first attempt, then
// 50 ms plus a random part below min(50 ms x 2^min(attempt, 6), 2 s) - 50 ms.
zendrova_io::Duration jitter(uint32_t attempt);

// Starts the renewal task of a held lock on the current runtime thread, under the gate of
// the state's owner; nothing when the owner has no peers. Every `refresh_interval` it
// renews on all peers at once; when fewer than `quorum` peers confirm (a refusal, an error
// and a call that timed out all count against the holder), or when the round's answers
// came only once the lease may have lapsed, it marks the lock lost, releases it on every
// peer and ends. An abort of the owner ends it the same way, without
// the mark.
void spawn_refresh_task(zendrova_io::Rc<LockState> state, size_t quorum, std::string resource,
                        std::string uid);

}  // namespace zendrova_storage
