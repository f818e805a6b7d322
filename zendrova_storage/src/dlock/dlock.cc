#include "zendrova_storage/dlock.h"

#include "zendrova_io/assert.h"
#include "zendrova_io/clock.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/hash.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace zendrova_storage {

using zendrova_io::CancelScope;
using zendrova_io::Duration;
using zendrova_io::IoError;
using zendrova_io::MonoTime;
using zendrova_io::Rc;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::TimedOut;

namespace {

std::atomic<uint64_t> g_uid_counter{0};
std::atomic<uint64_t> g_random_counter{0};

MonoTime mono_now() { return std::chrono::steady_clock::now(); }

// The locks held on this thread (LockState::held set), newest first.
thread_local LockState* t_held = nullptr;

void list_held(LockState& s, LockState::Held held) {
    s.held = std::move(held);
    s.next_held = t_held;
    if (t_held != nullptr) t_held->prev_held = &s;
    t_held = &s;
}

// Takes `s` off the list: its lock was given back, is being given back, or was lost.
void unlist_held(LockState& s) {
    if (!s.held) return;
    s.held.reset();
    if (s.prev_held != nullptr) {
        s.prev_held->next_held = s.next_held;
    } else {
        t_held = s.next_held;
    }
    if (s.next_held != nullptr) s.next_held->prev_held = s.prev_held;
    s.prev_held = s.next_held = nullptr;
}

// A stop giving back this thread's locks (release_held_locks), while it runs: the releases
// it started, when it gives up, and its wait for the commits under way.
struct StopCut {
    StopCut() = default;
    StopCut(const StopCut&) = delete;
    StopCut& operator=(const StopCut&) = delete;
    ~StopCut();

    zendrova_io::Gate releases;
    MonoTime deadline{};
    CancelScope* commit_ended = nullptr;  // cancelled when a commit under way ends
};

thread_local StopCut* t_cut = nullptr;

StopCut::~StopCut() {
    if (t_cut == this) t_cut = nullptr;
}

// Low 64 bits of the wall-clock nanoseconds since the epoch; 0 before 1970.
uint64_t wall_nanos_low() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The answer of one peer to a renewal.
enum class Renewal { kConfirmed, kRefused, kFailed };

// Peer `i` answered a call: its undelivered releases, if any, are sent again at once.
void peer_answered(DlockShared& shared, size_t i) {
    if (!shared.undelivered[i].empty() && shared.resend_wake != nullptr) {
        shared.resend_wake->cancel();
    }
}

// Peer `i`'s acquire, bounded by the call time-out: true only for a grant; a refusal, an
// error and a call that did not end in time are all "not granted". The request carries no
// clock: whether the peer meets it late is not this node's to judge by the peer's clock, and
// a grant this caller no longer waits for is given back by its release (acquire).
Task<bool> bounded_acquire(Rc<DlockShared> shared, size_t i, std::string resource,
                           std::string uid) {
    Task<Result<bool, IoError>> call =
        shared->peers[i]->lock_acquire(std::move(resource), std::move(uid), kLockTtlMs);
    Result<Result<bool, IoError>, TimedOut> r =
        co_await zendrova_io::timeout(shared->options.call_timeout, std::move(call));
    if (!r.has_value() || !r->has_value()) co_return false;
    peer_answered(*shared, i);
    co_return **r;
}

Task<Renewal> bounded_refresh(Rc<DlockShared> shared, size_t i, std::string resource,
                              std::string uid) {
    Task<Result<bool, IoError>> call =
        shared->peers[i]->lock_refresh(std::move(resource), std::move(uid));
    Result<Result<bool, IoError>, TimedOut> r =
        co_await zendrova_io::timeout(shared->options.call_timeout, std::move(call));
    if (!r.has_value() || !r->has_value()) co_return Renewal::kFailed;
    peer_answered(*shared, i);
    co_return **r ? Renewal::kConfirmed : Renewal::kRefused;
}

// Peer `i`'s release, bounded in time: whether the peer answered it.
Task<bool> bounded_release(Rc<DlockShared> shared, size_t i, std::string resource, std::string uid,
                           Duration limit) {
    Task<Result<void, IoError>> call =
        shared->peers[i]->lock_release(std::move(resource), std::move(uid));
    Result<Result<void, IoError>, TimedOut> r =
        co_await zendrova_io::timeout(limit, std::move(call));
    if (!r.has_value() || !r->has_value()) co_return false;
    peer_answered(*shared, i);
    co_return true;
}

Task<void> resend_releases(Rc<DlockShared> shared);

// Keeps a release that peer `i` did not take, for sending again: once per resource and
// owner id, the oldest dropped when the peer has too many. Starts the resend task when it
// is not running. Nothing once the client was stopped.
void keep_undelivered(const Rc<DlockShared>& shared, size_t i, UndeliveredRelease release) {
    DlockShared& sh = *shared;
    if (sh.abort.abort_requested()) return;
    std::deque<UndeliveredRelease>& kept = sh.undelivered[i];
    for (const UndeliveredRelease& k : kept) {
        if (k.uid == release.uid && k.resource == release.resource) return;
    }
    if (kept.size() >= kMaxUndeliveredReleases) kept.pop_front();
    kept.push_back(std::move(release));
    if (!sh.resending && zendrova_io::in_runtime()) {
        sh.resending = sh.gate.spawn(resend_releases(shared));
    }
}

// Releases on peer `i`; when the peer does not take it, keeps it for sending again.
Task<void> release_on(Rc<DlockShared> shared, size_t i, std::string resource, std::string uid,
                      Duration limit) {
    Task<bool> call = bounded_release(shared, i, resource, uid, limit);
    if (co_await std::move(call)) co_return;
    keep_undelivered(shared, i, UndeliveredRelease{std::move(resource), std::move(uid)});
}

// Releases on every peer at once and waits for all of them.
Task<void> release_all(Rc<DlockShared> shared, std::string resource, std::string uid,
                       Duration limit) {
    std::vector<Task<void>> calls;
    calls.reserve(shared->peers.size());
    for (size_t i = 0; i < shared->peers.size(); ++i) {
        calls.push_back(release_on(shared, i, resource, uid, limit));
    }
    co_await zendrova_io::when_all(std::move(calls));
}

// Sends one kept release again; kept once more when the peer does not take it.
Task<void> resend_one(Rc<DlockShared> shared, size_t i, UndeliveredRelease release) {
    Task<bool> call =
        bounded_release(shared, i, release.resource, release.uid, shared->options.call_timeout);
    if (!co_await std::move(call)) keep_undelivered(shared, i, std::move(release));
}

// Sends peer `i`'s kept releases again: the oldest first, and once the peer took it, the
// others at once. A peer that is still down costs one call.
Task<void> resend_to(Rc<DlockShared> shared, size_t i) {
    std::deque<UndeliveredRelease> kept = std::exchange(shared->undelivered[i], {});
    if (kept.empty()) co_return;
    UndeliveredRelease first = std::move(kept.front());
    kept.pop_front();
    Task<bool> probe =
        bounded_release(shared, i, first.resource, first.uid, shared->options.call_timeout);
    if (!co_await std::move(probe)) {
        keep_undelivered(shared, i, std::move(first));
        for (UndeliveredRelease& r : kept) keep_undelivered(shared, i, std::move(r));
        co_return;
    }
    std::vector<Task<void>> rest;
    rest.reserve(kept.size());
    for (UndeliveredRelease& r : kept) rest.push_back(resend_one(shared, i, std::move(r)));
    co_await zendrova_io::when_all(std::move(rest));
}

// Where the resend task waits: a scope that a peer's answer cancels (peer_answered), and
// the client's abort too.
struct ResendWait {
    explicit ResendWait(DlockShared& s) : shared(s), scope(s.abort.scope()) {
        shared.resend_wake = &scope;
    }
    ResendWait(const ResendWait&) = delete;
    ResendWait& operator=(const ResendWait&) = delete;
    ~ResendWait() { shared.resend_wake = nullptr; }

    DlockShared& shared;
    CancelScope scope;
};

// The one resend task of a client: every release retry interval, and as soon as a peer
// with releases waiting answers a call, sends them again (resend_to). Ends when none is
// left or the client stops; a peer that never answers costs one call per interval.
Task<void> resend_releases(Rc<DlockShared> shared) {
    DlockShared& sh = *shared;
    while (!sh.abort.abort_requested()) {
        const bool any = std::any_of(sh.undelivered.begin(), sh.undelivered.end(),
                                     [](const auto& kept) { return !kept.empty(); });
        if (!any) break;
        {
            ResendWait wait(sh);
            Task<void> pause = zendrova_io::sleep(sh.options.release_retry_interval);
            co_await pause.under_scope(&wait.scope);
        }
        if (sh.abort.abort_requested()) break;
        std::vector<Task<void>> peers;
        for (size_t i = 0; i < sh.undelivered.size(); ++i) {
            if (!sh.undelivered[i].empty()) peers.push_back(resend_to(shared, i));
        }
        co_await zendrova_io::when_all(std::move(peers));
    }
    sh.resending = false;
}

Task<void> refresh_loop(Rc<LockState> state, size_t quorum, std::string resource, std::string uid) {
    const Rc<DlockShared> shared = state->owner;
    const DlockOptions& options = shared->options;
    for (;;) {
        Task<void> wait = zendrova_io::sleep(options.refresh_interval);
        co_await wait.under_scope(&state->wake);
        if (state->stop) co_return;
        if (state->lost) break;  // the holder found the lease lapsed
        if (shared->abort.abort_requested()) break;
        const MonoTime round_start = mono_now();
        std::vector<Task<Renewal>> calls;
        calls.reserve(shared->peers.size());
        for (size_t i = 0; i < shared->peers.size(); ++i) {
            calls.push_back(bounded_refresh(shared, i, resource, uid));
        }
        std::vector<Renewal> answers = co_await zendrova_io::when_all(std::move(calls));
        if (state->stop) co_return;  // dropped meanwhile: the drop releases
        // Answered once the lease may have lapsed: a table may have let the entry go and
        // granted the resource to another writer in between (a table renews a lapsed entry
        // nobody took), so a confirmation now does not close the gap.
        if (mono_now() >= state->confirmed_at + state->lease) {
            state->lost = true;
            break;
        }
        const size_t confirmed =
            static_cast<size_t>(std::count(answers.begin(), answers.end(), Renewal::kConfirmed));
        // A peer that failed or did not answer may have lost our entry just as well as
        // one that refused: only confirmations keep the lock.
        if (confirmed < quorum) {
            state->lost = true;
            break;
        }
        // The tables renewed after this instant, so their leases last at least until
        // round_start + lease (a proof of the lock may have confirmed a later round).
        state->confirmed_at = std::max(state->confirmed_at, round_start);
    }
    unlist_held(*state);
    // Already under the gate: the release is part of this task.
    co_await release_all(shared, std::move(resource), std::move(uid), options.call_timeout);
}

// Gives back a held lock for a stop: off the list, marked lost (its writer commits
// nothing more), its renewals ended without a release of their own, and released on every
// peer under the stop's gate, within what is left of the stop's limit. A guard dropped
// later releases once more, which changes nothing.
void cut_lock(LockState& s, StopCut& cut) {
    LockState::Held held = std::move(*s.held);
    unlist_held(s);
    s.lost = true;
    s.stop = true;
    s.wake.cancel();
    const Duration left = std::max(Duration::zero(), cut.deadline - mono_now());
    (void)cut.releases.spawn(release_all(s.owner, std::move(held.resource), std::move(held.uid),
                                         std::min(s.owner->options.call_timeout, left)));
}

}  // namespace

LockState::~LockState() { unlist_held(*this); }

Task<void> release_held_locks(Duration limit) {
    StopCut cut;
    cut.deadline = mono_now() + limit;
    t_cut = &cut;
    // 1. Every lock whose write has not begun its commit is given back now (cut_lock);
    //    one taken while this runs is given back at the next pass.
    // 2. A lock whose write is committing stays held until its CommitScope ends, which
    //    gives it back and wakes this wait (CommitScope::end); passes repeat until no
    //    commit is under way.
    // 3. At the limit, a commit still under way keeps its locks (they lapse on the tables
    //    after the process has ended).
    // 4. What is left of the limit waits for the releases' answers.
    for (;;) {
        bool committing = false;
        for (LockState* s = t_held; s != nullptr;) {
            LockState* next = s->next_held;
            if (s->committing > 0) {
                committing = true;
            } else {
                cut_lock(*s, cut);
            }
            s = next;
        }
        const MonoTime now = mono_now();
        if (!committing || now >= cut.deadline) break;
        CancelScope ended;
        cut.commit_ended = &ended;
        Task<void> wait = zendrova_io::sleep(cut.deadline - now);
        co_await wait.under_scope(&ended);
        cut.commit_ended = nullptr;
    }
    t_cut = nullptr;
    const MonoTime now = mono_now();
    if (now >= cut.deadline) co_return;
    Task<void> answered = cut.releases.idle();
    (void)co_await zendrova_io::timeout(cut.deadline - now, std::move(answered));
}

std::string fresh_uid() {
    Blake3 h;
    h.update_le64(g_uid_counter.fetch_add(1, std::memory_order_relaxed));
    h.update_le64(static_cast<uint64_t>(static_cast<uint32_t>(getpid())));
    h.update_le64(wall_nanos_low());
    return to_hex(h.finalize());
}

uint64_t pseudo_random_u64() {
    Blake3 h;
    h.update_le64(g_random_counter.fetch_add(1, std::memory_order_relaxed));
    h.update_le64(wall_nanos_low());
    const Blake3Digest d = h.finalize();
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{d[i]} << (8 * i);
    return v;
}

Duration jitter(uint32_t attempt) {
    const uint64_t cap = std::min<uint64_t>(uint64_t{50} << std::min<uint32_t>(attempt, 6), 2000);
    const uint64_t span = std::max<uint64_t>(cap - 50, 1);
    return std::chrono::milliseconds(50 + pseudo_random_u64() % span);
}

void spawn_refresh_task(Rc<LockState> state, size_t quorum, std::string resource, std::string uid) {
    if (state->owner->peers.empty()) return;
    zendrova_io::Gate& gate = state->owner->gate;
    gate.spawn(refresh_loop(std::move(state), quorum, std::move(resource), std::move(uid)));
}

LockGuard::LockGuard(std::string resource, std::string uid, Rc<LockState> state)
    : resource_(std::move(resource)), uid_(std::move(uid)), state_(std::move(state)) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
    if (this != &other) {
        drop();
        resource_ = std::move(other.resource_);
        uid_ = std::move(other.uid_);
        state_ = std::move(other.state_);
    }
    return *this;
}

LockGuard::~LockGuard() { drop(); }

void LockGuard::drop() {
    if (!state_) return;
    unlist_held(*state_);
    state_->stop = true;
    state_->wake.cancel();
    Rc<DlockShared> owner = state_->owner;
    state_ = {};
    // Without a runtime (the thread's loop is gone) nothing can run the releases, and a
    // stopped client starts none; the tables' leases then run out on their own.
    if (zendrova_io::in_runtime()) {
        const Duration limit = owner->options.call_timeout;
        zendrova_io::Gate& gate = owner->gate;
        gate.spawn(release_all(std::move(owner), std::move(resource_), std::move(uid_), limit));
    }
}

namespace {

// Whether the lock of `s` is known or feared lost (LockGuard::is_lost); marks it so.
bool lock_lost(LockState& s) {
    if (s.lost) return true;
    // Past this instant a table may have let the lease lapse and granted it to another
    // writer, even if no renewal has reported a problem yet (a stalled loop, a slow round).
    if (mono_now() >= s.confirmed_at + s.lease) {
        s.lost = true;
        return true;
    }
    return false;
}

}  // namespace

bool LockGuard::is_lost() const { return !state_ || lock_lost(*state_); }

Result<void, StorageError> LockGuard::check() const {
    if (is_lost()) return zendrova_io::unexpected(StorageError::lock_lost(resource_));
    return {};
}

Result<CommitScope, StorageError> LockGuard::begin_commit() const {
    CommitScope scope;
    Result<void, StorageError> added = scope.add(*this);
    if (!added) return zendrova_io::unexpected(std::move(added).error());
    return scope;
}

Result<void, StorageError> CommitScope::add(const LockGuard& guard) {
    ZV_ASSERT(guard.state_, "a commit under a moved-from lock guard");
    // A stop is giving back this thread's locks: a write that had not begun its commit
    // when it came loses its locks, whenever it gets here.
    if (t_cut != nullptr && guard.state_->held && guard.state_->committing == 0) {
        cut_lock(*guard.state_, *t_cut);
    }
    Result<void, StorageError> held = guard.check();
    if (!held) return held;
    ++guard.state_->committing;
    locks_.push_back(Committing{guard.state_, guard.resource(), guard.uid()});
    return {};
}

namespace {

// The answers to one proof's renewal round (CommitScope::prove_each_held), lock by lock;
// shared by the prover and its calls, which may outlive it.
struct ProofRound {
    struct Lock {
        size_t quorum = 0;
        size_t pending = 0;  // calls not answered yet
        size_t confirmed = 0;
        bool decided = false;  // a quorum confirmed, or none can any more
    };
    std::vector<Lock> locks;
    size_t undecided = 0;
    CancelScope* decided = nullptr;  // the prover's wait, while it waits
};

// Peer `i`'s answer to the renewal of the round's lock `j`; wakes the prover once every
// lock is decided.
Task<void> prove_on(Rc<ProofRound> round, size_t j, Rc<DlockShared> shared, size_t i,
                    std::string resource, std::string uid) {
    Task<Renewal> call = bounded_refresh(std::move(shared), i, std::move(resource), std::move(uid));
    const Renewal answer = co_await std::move(call);
    ProofRound::Lock& lock = round->locks[j];
    --lock.pending;
    if (answer == Renewal::kConfirmed) ++lock.confirmed;
    if (lock.decided) co_return;
    if (lock.confirmed < lock.quorum && lock.confirmed + lock.pending >= lock.quorum) co_return;
    lock.decided = true;
    if (--round->undecided == 0 && round->decided != nullptr) round->decided->cancel();
}

}  // namespace

Task<std::vector<Result<void, StorageError>>> CommitScope::prove_each_held() {
    const MonoTime round_start = mono_now();
    Rc<ProofRound> round = zendrova_io::make_rc<ProofRound>();
    round->locks.resize(locks_.size());
    Duration limit = Duration::zero();
    for (size_t j = 0; j < locks_.size(); ++j) {
        LockState& s = *locks_[j].state;
        ProofRound::Lock& lock = round->locks[j];
        // Already known or feared lost: no round can mend that. (A client without peers
        // never holds a lock.)
        if (lock_lost(s) || s.owner->peers.empty()) {
            lock.decided = true;
            continue;
        }
        lock.quorum = s.owner->peers.size() / 2 + 1;
        lock.pending = s.owner->peers.size();
        ++round->undecided;
        limit = std::max(limit, s.owner->options.call_timeout);
    }
    // Every call goes out at once; a stopped client runs no background work, so its calls
    // are awaited here to their end.
    std::vector<Task<void>> in_place;
    for (size_t j = 0; j < locks_.size(); ++j) {
        if (round->locks[j].decided) continue;
        const Rc<DlockShared>& owner = locks_[j].state->owner;
        for (size_t i = 0; i < owner->peers.size(); ++i) {
            Task<void> call = prove_on(round, j, owner, i, locks_[j].resource, locks_[j].uid);
            if (owner->gate.closed()) {
                in_place.push_back(std::move(call));
            } else {
                (void)owner->gate.spawn(std::move(call));
            }
        }
    }
    if (!in_place.empty()) co_await zendrova_io::when_all(std::move(in_place));
    if (round->undecided > 0) {
        CancelScope decided;
        round->decided = &decided;
        Task<void> wait = zendrova_io::sleep_until(round_start + limit);
        co_await wait.under_scope(&decided);
        round->decided = nullptr;
    }
    const MonoTime answered = mono_now();
    std::vector<Result<void, StorageError>> proven;
    proven.reserve(locks_.size());
    for (size_t j = 0; j < locks_.size(); ++j) {
        LockState& s = *locks_[j].state;
        const ProofRound::Lock& lock = round->locks[j];
        // Confirmed only once the lease may have lapsed: a table may have let the entry go
        // and granted the key to another writer in between (it renews a lapsed entry that
        // nobody took), so the confirmation does not close the gap.
        if (!s.lost && lock.quorum > 0 && lock.confirmed >= lock.quorum &&
            answered < s.confirmed_at + s.lease) {
            s.confirmed_at = std::max(s.confirmed_at, round_start);
            proven.emplace_back();
        } else {
            s.lost = true;
            proven.emplace_back(
                zendrova_io::unexpected(StorageError::lock_lost(locks_[j].resource)));
        }
    }
    co_return proven;
}

Task<Result<void, StorageError>> CommitScope::prove_held() {
    Task<std::vector<Result<void, StorageError>>> each = prove_each_held();
    std::vector<Result<void, StorageError>> proven = co_await std::move(each);
    for (Result<void, StorageError>& r : proven) {
        if (!r) co_return std::move(r);
    }
    co_return Result<void, StorageError>{};
}

zendrova_io::WriteLock CommitScope::write_lock() const {
    if (locks_.empty()) return {};
    return {locks_.front().resource, locks_.front().uid};
}

CommitScope& CommitScope::operator=(CommitScope&& other) noexcept {
    if (this != &other) {
        end();
        locks_ = std::exchange(other.locks_, {});
    }
    return *this;
}

void CommitScope::end() {
    std::vector<Committing> locks = std::exchange(locks_, {});
    for (Committing& c : locks) {
        LockState& s = *c.state;
        ZV_ASSERT(s.committing > 0, "a commit scope ends a commit that was not counted");
        if (--s.committing > 0) continue;
        // A stop waits for this commit: its lock goes back now, and the stop looks again.
        if (t_cut != nullptr && s.held) {
            cut_lock(s, *t_cut);
            if (t_cut->commit_ended != nullptr) t_cut->commit_ended->cancel();
        }
    }
}

DlockClient::DlockClient(std::vector<LockPeerRef> peers, DlockOptions options)
    : shared_(zendrova_io::make_rc<DlockShared>(std::move(peers), options)),
      quorum_(shared_->peers.size() / 2 + 1) {}

Task<void> DlockClient::stop() {
    shared_->abort.request_abort();
    co_await shared_->gate.close();
}

Task<Result<LockGuard, StorageError>> DlockClient::acquire(std::string resource, Duration timeout) {
    const MonoTime start = mono_now();
    ZV_ASSERT(timeout >= Duration::zero() && timeout <= std::chrono::hours(24 * 365),
              "lock acquisition deadline out of range");
    const MonoTime deadline = start + timeout;
    const DlockOptions& options = shared_->options;
    uint32_t attempt = 0;
    for (;;) {
        std::string uid = fresh_uid();
        const MonoTime round_start = mono_now();
        std::vector<Task<bool>> calls;
        calls.reserve(shared_->peers.size());
        for (size_t i = 0; i < shared_->peers.size(); ++i) {
            calls.push_back(bounded_acquire(shared_, i, resource, uid));
        }
        std::vector<bool> granted = co_await zendrova_io::when_all(std::move(calls));
        const size_t grants = static_cast<size_t>(std::count(granted.begin(), granted.end(), true));
        if (grants >= quorum_) {
            Rc<LockState> state = zendrova_io::make_rc<LockState>(shared_);
            state->confirmed_at = round_start;
            state->lease = options.lease;
            list_held(*state, LockState::Held{resource, uid});
            spawn_refresh_task(state, quorum_, resource, uid);
            co_return LockGuard(std::move(resource), std::move(uid), std::move(state));
        }
        // Give the owner id back on every peer asked, not only on those that answered with
        // a grant: a call that timed out may still have been granted on its peer, and that
        // lease would block the resource there for its whole validity; a peer that has not
        // met the request yet refuses it once it met the release. A release of an id that
        // holds nothing changes nothing else. In the background, so that a hung peer does
        // not delay the next attempt.
        shared_->gate.spawn(release_all(shared_, resource, uid, options.call_timeout));
        if (mono_now() >= deadline) {
            co_return zendrova_io::unexpected(StorageError::lock_timeout(std::move(resource)));
        }
        co_await zendrova_io::sleep(jitter(attempt));
        if (attempt != std::numeric_limits<uint32_t>::max()) ++attempt;
    }
}

}  // namespace zendrova_storage
