#include "zendrova_storage/dlock.h"

#include "zendrova_io/assert.h"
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

// Low 64 bits of the wall-clock nanoseconds since the epoch; 0 before 1970.
uint64_t wall_nanos_low() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The answer of one peer to a renewal.
enum class Renewal { kConfirmed, kRefused, kFailed };

// One peer's acquire, bounded in time: true only for a grant; a refusal, an error and a
// call that did not end in time are all "not granted".
Task<bool> bounded_acquire(LockPeerRef peer, std::string resource, std::string uid,
                           Duration limit) {
    Task<Result<bool, IoError>> call =
        peer->lock_acquire(std::move(resource), std::move(uid), kLockTtlMs);
    Result<Result<bool, IoError>, TimedOut> r =
        co_await zendrova_io::timeout(limit, std::move(call));
    co_return r.has_value() && r->has_value() && **r;
}

Task<Renewal> bounded_refresh(LockPeerRef peer, std::string resource, std::string uid,
                              Duration limit) {
    Task<Result<bool, IoError>> call = peer->lock_refresh(std::move(resource), std::move(uid));
    Result<Result<bool, IoError>, TimedOut> r =
        co_await zendrova_io::timeout(limit, std::move(call));
    if (!r.has_value() || !r->has_value()) co_return Renewal::kFailed;
    co_return **r ? Renewal::kConfirmed : Renewal::kRefused;
}

// One peer's release, bounded in time; every outcome is ignored. A table whose release
// failed keeps the entry until its lease runs out.
Task<void> bounded_release(LockPeerRef peer, std::string resource, std::string uid,
                           Duration limit) {
    Task<Result<void, IoError>> call = peer->lock_release(std::move(resource), std::move(uid));
    Result<Result<void, IoError>, TimedOut> r =
        co_await zendrova_io::timeout(limit, std::move(call));
    (void)r;
}

// Releases on every peer at once and waits for all of them.
Task<void> release_all(std::vector<LockPeerRef> peers, std::string resource, std::string uid,
                       Duration limit) {
    std::vector<Task<void>> calls;
    calls.reserve(peers.size());
    for (const LockPeerRef& p : peers) calls.push_back(bounded_release(p, resource, uid, limit));
    co_await zendrova_io::when_all(std::move(calls));
}

Task<void> refresh_loop(Rc<LockState> state, std::vector<LockPeerRef> peers, size_t quorum,
                        std::string resource, std::string uid, DlockOptions options) {
    for (;;) {
        Task<void> wait = zendrova_io::sleep(options.refresh_interval);
        co_await wait.under_scope(&state->wake);
        if (state->stop) co_return;
        if (state->lost) break;  // the holder found the lease lapsed
        if (state->owner->abort.abort_requested()) break;
        const MonoTime round_start = mono_now();
        std::vector<Task<Renewal>> calls;
        calls.reserve(peers.size());
        for (const LockPeerRef& p : peers) {
            calls.push_back(bounded_refresh(p, resource, uid, options.call_timeout));
        }
        std::vector<Renewal> answers = co_await zendrova_io::when_all(std::move(calls));
        if (state->stop) co_return;  // dropped meanwhile: the drop releases
        const size_t confirmed =
            static_cast<size_t>(std::count(answers.begin(), answers.end(), Renewal::kConfirmed));
        // A peer that failed or did not answer may have lost our entry just as well as
        // one that refused: only confirmations keep the lock.
        if (confirmed < quorum) {
            state->lost = true;
            break;
        }
        // The tables renewed after this instant, so their leases last at least until
        // round_start + lease.
        state->confirmed_at = round_start;
    }
    unlist_held(*state);
    // Already under the gate: the release is part of this task.
    co_await release_all(std::move(peers), std::move(resource), std::move(uid),
                         options.call_timeout);
}

}  // namespace

LockState::~LockState() { unlist_held(*this); }

Task<void> release_held_locks(Duration limit) {
    std::vector<Task<void>> releases;
    while (t_held != nullptr) {
        LockState& s = *t_held;
        LockState::Held held = std::move(*s.held);
        unlist_held(s);
        // Its writer commits nothing more, and its renewals end without a release of
        // their own; a guard dropped later releases once more, which changes nothing.
        s.lost = true;
        s.stop = true;
        s.wake.cancel();
        releases.push_back(release_all(std::move(held.peers), std::move(held.resource),
                                       std::move(held.uid), std::min(held.call_timeout, limit)));
    }
    if (releases.empty()) co_return;
    Task<void> all = zendrova_io::when_all(std::move(releases));
    auto ended = co_await zendrova_io::timeout(limit, std::move(all));
    (void)ended;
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

void spawn_refresh_task(Rc<LockState> state, std::vector<LockPeerRef> peers, size_t quorum,
                        std::string resource, std::string uid, DlockOptions options) {
    if (peers.empty()) return;
    zendrova_io::Gate& gate = state->owner->gate;
    gate.spawn(refresh_loop(std::move(state), std::move(peers), quorum, std::move(resource),
                            std::move(uid), options));
}

LockGuard::LockGuard(std::string resource, std::string uid, std::vector<LockPeerRef> peers,
                     Rc<LockState> state, Duration call_timeout)
    : resource_(std::move(resource)),
      uid_(std::move(uid)),
      peers_(std::move(peers)),
      state_(std::move(state)),
      call_timeout_(call_timeout) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
    if (this != &other) {
        drop();
        resource_ = std::move(other.resource_);
        uid_ = std::move(other.uid_);
        peers_ = std::move(other.peers_);
        state_ = std::move(other.state_);
        call_timeout_ = other.call_timeout_;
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
        owner->gate.spawn(
            release_all(std::move(peers_), std::move(resource_), std::move(uid_), call_timeout_));
    }
}

bool LockGuard::is_lost() const {
    if (!state_) return true;
    if (state_->lost) return true;
    // Past this instant a table may have let the lease lapse and granted it to another
    // writer, even if no renewal has reported a problem yet (a stalled loop, a slow round).
    if (mono_now() >= state_->confirmed_at + state_->lease) {
        state_->lost = true;
        return true;
    }
    return false;
}

Result<void, StorageError> LockGuard::check() const {
    if (is_lost()) return zendrova_io::unexpected(StorageError::lock_lost(resource_));
    return {};
}

DlockClient::DlockClient(std::vector<LockPeerRef> peers, DlockOptions options)
    : peers_(std::move(peers)),
      options_(options),
      quorum_(peers_.size() / 2 + 1),
      shared_(zendrova_io::make_rc<DlockShared>()) {}

Task<void> DlockClient::stop() {
    shared_->abort.request_abort();
    co_await shared_->gate.close();
}

Task<Result<LockGuard, StorageError>> DlockClient::acquire(std::string resource, Duration timeout) {
    const MonoTime start = mono_now();
    ZV_ASSERT(timeout >= Duration::zero() && timeout <= std::chrono::hours(24 * 365),
              "lock acquisition deadline out of range");
    const MonoTime deadline = start + timeout;
    uint32_t attempt = 0;
    for (;;) {
        std::string uid = fresh_uid();
        const MonoTime round_start = mono_now();
        std::vector<Task<bool>> calls;
        calls.reserve(peers_.size());
        for (const LockPeerRef& p : peers_) {
            calls.push_back(bounded_acquire(p, resource, uid, options_.call_timeout));
        }
        std::vector<bool> granted = co_await zendrova_io::when_all(std::move(calls));
        const size_t grants = static_cast<size_t>(std::count(granted.begin(), granted.end(), true));
        if (grants >= quorum_) {
            Rc<LockState> state = zendrova_io::make_rc<LockState>(shared_);
            state->confirmed_at = round_start;
            state->lease = options_.lease;
            list_held(*state, LockState::Held{resource, uid, peers_, options_.call_timeout});
            spawn_refresh_task(state, peers_, quorum_, resource, uid, options_);
            co_return LockGuard(std::move(resource), std::move(uid), peers_, std::move(state),
                                options_.call_timeout);
        }
        // Give the owner id back on every peer asked, not only on those that answered with
        // a grant: a call that timed out may still have been granted on its peer, and that
        // lease would block the resource there for its whole validity. A release of an id
        // that holds nothing changes nothing. In the background, so that a hung peer does
        // not delay the next attempt.
        shared_->gate.spawn(release_all(peers_, resource, uid, options_.call_timeout));
        if (mono_now() >= deadline) {
            co_return zendrova_io::unexpected(StorageError::lock_timeout(std::move(resource)));
        }
        co_await zendrova_io::sleep(jitter(attempt));
        if (attempt != std::numeric_limits<uint32_t>::max()) ++attempt;
    }
}

}  // namespace zendrova_storage
