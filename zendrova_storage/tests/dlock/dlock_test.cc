#include "zendrova_storage/dlock.h"

#include "support/runtime_support.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrovad/lock_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_storage {
namespace {

using namespace std::chrono_literals;
using zendrova_io::Duration;
using zendrova_io::IoError;
using zendrova_io::LockPeer;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::testing::drive;
using zendrovad::LocalLockPeer;
using zendrovad::LockServer;

// A lock peer over a real table that can be made to fail, hang or refuse.
class TestPeer final : public LockPeer {
public:
    // kLateGrant: answers only after the caller's time limit, granting all the same (a
    // remote table that took the request after its caller gave up on it). kSlow: a
    // renewal reaches the table only after `slow_by`.
    enum class Mode { kPass, kFail, kHang, kRefuse, kLateGrant, kSlow };

    explicit TestPeer(std::shared_ptr<LockServer> server)
        : server_(server), inner_(std::make_unique<LocalLockPeer>(server)) {}

    Mode mode = Mode::kPass;
    Duration slow_by{};
    int acquires = 0;
    int refreshes = 0;
    int releases = 0;
    bool hang_release = false;
    // A stopped node: its acquires wait, unanswered, and reach the table once it runs
    // again; its releases fail at once (its peers hold it unresponsive).
    bool frozen = false;

    Task<Result<bool, IoError>> lock_acquire(std::string resource, std::string uid,
                                             uint32_t ttl_ms) override {
        ++acquires;
        if (frozen) {
            parked_.push_back({resource, uid});
            co_await zendrova_io::sleep(1h);  // cut by the caller's limit
            co_return zendrova_io::unexpected(IoError::io_kind(zendrova_io::OsErrorKind::TimedOut));
        }
        const Mode m = mode;
        if (m == Mode::kLateGrant) co_await zendrova_io::sleep(1h);  // cut by the limit
        if (m == Mode::kPass || m == Mode::kLateGrant) {
            Task<Result<bool, IoError>> t = inner_->lock_acquire(resource, uid, ttl_ms);
            co_return co_await std::move(t);
        }
        co_return co_await misbehave(m);
    }
    Task<Result<void, IoError>> lock_release(std::string resource, std::string uid) override {
        ++releases;
        if (frozen) {
            co_return zendrova_io::unexpected(IoError::io_kind(zendrova_io::OsErrorKind::TimedOut));
        }
        const Mode m = mode;
        if (m == Mode::kHang || hang_release) co_await zendrova_io::sleep(1h);
        if (m == Mode::kFail || m == Mode::kHang || hang_release) {
            co_return zendrova_io::unexpected(
                IoError::io_kind(zendrova_io::OsErrorKind::BrokenPipe));
        }
        Task<Result<void, IoError>> t = inner_->lock_release(resource, uid);
        co_return co_await std::move(t);
    }
    Task<Result<bool, IoError>> lock_refresh(std::string resource, std::string uid) override {
        ++refreshes;
        const Mode m = mode;
        if (m == Mode::kSlow) co_await zendrova_io::sleep(slow_by);
        if (m == Mode::kPass || m == Mode::kLateGrant || m == Mode::kSlow) {
            Task<Result<bool, IoError>> t = inner_->lock_refresh(resource, uid);
            co_return co_await std::move(t);
        }
        co_return co_await misbehave(m);
    }

    // The node runs again: the acquires it had taken in while stopped reach its table
    // (their callers gave up on them long ago). Returns how many the table granted.
    int thaw() {
        frozen = false;
        int granted = 0;
        for (const auto& [resource, uid] : parked_) granted += server()->acquire(resource, uid);
        parked_.clear();
        return granted;
    }
    const std::shared_ptr<LockServer>& server() const { return server_; }
    // The node restarted: its calls reach `table`, which starts empty.
    void restart(std::shared_ptr<LockServer> table) {
        server_ = table;
        inner_ = std::make_unique<LocalLockPeer>(std::move(table));
    }

private:
    static Task<Result<bool, IoError>> misbehave(Mode m) {
        if (m == Mode::kRefuse) co_return false;
        if (m == Mode::kHang) co_await zendrova_io::sleep(1h);
        co_return zendrova_io::unexpected(
            IoError::io_kind(zendrova_io::OsErrorKind::ConnectionRefused));
    }

    std::shared_ptr<LockServer> server_;
    std::unique_ptr<LocalLockPeer> inner_;
    std::vector<std::pair<std::string, std::string>> parked_;
};

// Polls `pred` every few milliseconds until it holds or `limit` passes.
Task<bool> wait_until(std::function<bool()> pred, Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) co_return false;
        co_await zendrova_io::sleep(5ms);
    }
    co_return true;
}

Task<void> pause(Duration d) { co_await zendrova_io::sleep(d); }

class DlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = zendrova_io::create_runtime();
        if (!rt) GTEST_SKIP() << "no io_uring: " << rt.error().message();
        rt_.emplace(std::move(rt).value());
        fresh_tables();
    }

    void fresh_tables() {
        servers_.clear();
        peers_.clear();
        for (int i = 0; i < 3; ++i) {
            servers_.push_back(LockServer::make());
            peers_.push_back(std::make_shared<TestPeer>(servers_.back()));
        }
    }

    DlockClient client(DlockOptions options = {}) {
        return DlockClient(std::vector<zendrova_io::LockPeerRef>(peers_.begin(), peers_.end()),
                           options);
    }

    template <class T>
    T run(Task<T> t) {
        return drive(*rt_, std::move(t));
    }

    bool tables_empty() const {
        return std::all_of(servers_.begin(), servers_.end(),
                           [](const auto& s) { return s->size() == 0; });
    }

    std::vector<std::shared_ptr<LockServer>> servers_;
    std::vector<std::shared_ptr<TestPeer>> peers_;
    std::optional<zendrova_io::Runtime> rt_;
};

using Acquired = Result<LockGuard, StorageError>;

TEST(DlockUnitTest, QuorumByPeerCount) {
    const size_t want[] = {1, 1, 2, 2, 3, 3};  // 0..5 peers
    for (size_t n = 0; n < std::size(want); ++n) {
        SCOPED_TRACE(n);
        std::vector<zendrova_io::LockPeerRef> peers;
        for (size_t i = 0; i < n; ++i) {
            peers.push_back(std::make_shared<LocalLockPeer>(LockServer::make()));
        }
        EXPECT_EQ(DlockClient(peers).quorum(), want[n]);
    }
}

TEST(DlockUnitTest, JitterRanges) {
    const struct {
        uint32_t attempt;
        int64_t below_ms;
    } cases[] = {{1, 100},  {2, 200},  {3, 400},  {4, 800},
                 {5, 1600}, {6, 2000}, {7, 2000}, {UINT32_MAX, 2000}};
    for (int i = 0; i < 100; ++i) EXPECT_EQ(jitter(0), Duration(50ms));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempt);
        Duration lo = Duration::max(), hi = Duration::min();
        for (int i = 0; i < 500; ++i) {
            const Duration d = jitter(c.attempt);
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        EXPECT_GE(lo, Duration(50ms));
        EXPECT_LT(hi, Duration(std::chrono::milliseconds(c.below_ms)));
        EXPECT_GT(hi, lo);  // actually random
    }
}

TEST(DlockUnitTest, FreshUidsAreDistinctLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string uid = fresh_uid();
        ASSERT_EQ(uid.size(), 64u);
        ASSERT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos) << uid;
        seen.insert(uid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

Task<void> exclusion(DlockClient* a, DlockClient* b, std::vector<std::string>* log) {
    Acquired first = co_await a->acquire("obj:b/k", 1s);
    log->push_back(first ? "a held" : first.error().message());
    {
        Acquired second = co_await b->acquire("obj:b/k", 200ms);
        log->push_back(second ? "b held" : second.error().message());
    }
    // A second acquire by the same client is refused as well: a live lease refuses
    // every owner id.
    Acquired again = co_await a->acquire("obj:b/k", 0ms);
    log->push_back(again ? "a held twice" : again.error().message());
    { LockGuard drop = std::move(first).value(); }
    Acquired third = co_await b->acquire("obj:b/k", 5s);
    log->push_back(third ? "b held" : third.error().message());
    if (third) log->push_back(third->check() ? "b checked" : "b lost");
}

TEST_F(DlockTest, ExclusionBetweenTwoWriters) {
    DlockClient a = client();
    DlockClient b = client();
    std::vector<std::string> log;
    run(exclusion(&a, &b, &log));
    EXPECT_EQ(log, (std::vector<std::string>{"a held", "lock timeout on obj:b/k",
                                             "lock timeout on obj:b/k", "b held", "b checked"}));
}

Task<std::string> acquire_text(DlockClient* c, std::string resource, Duration timeout) {
    Acquired r = co_await c->acquire(resource, timeout);
    co_return r ? std::string("held") : r.error().message();
}

TEST_F(DlockTest, AcquireWithOnePeerDown) {
    DlockOptions o;
    o.call_timeout = 50ms;
    DlockClient c = client(o);
    const struct {
        int peer;
        TestPeer::Mode mode;
    } cases[] = {
        {0, TestPeer::Mode::kFail}, {1, TestPeer::Mode::kHang}, {2, TestPeer::Mode::kRefuse}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.peer);
        for (auto& p : peers_) p->mode = TestPeer::Mode::kPass;
        peers_[tc.peer]->mode = tc.mode;
        EXPECT_EQ(run(acquire_text(&c, "r" + std::to_string(tc.peer), 1s)), "held");
    }
}

TEST_F(DlockTest, TwoPeersDownFailsAndGivesBackPartialGrants) {
    DlockOptions o;
    o.call_timeout = 50ms;
    o.release_retry_interval = 10ms;
    DlockClient c = client(o);
    peers_[0]->mode = TestPeer::Mode::kFail;
    peers_[1]->mode = TestPeer::Mode::kHang;
    EXPECT_EQ(run(acquire_text(&c, "obj:b/k", 300ms)), "lock timeout on obj:b/k");
    // The releases of the failed attempts; those the two peers did not take go to them
    // again once they answer.
    peers_[0]->mode = peers_[1]->mode = TestPeer::Mode::kPass;
    run(c.gate().idle());
    EXPECT_GT(peers_[2]->acquires, 1);  // retried with backoff
    EXPECT_EQ(peers_[2]->releases, peers_[2]->acquires);
    EXPECT_TRUE(tables_empty());
}

TEST_F(DlockTest, AGrantThatArrivesAfterItsCallTimedOutIsGivenBack) {
    DlockOptions o;
    o.call_timeout = 20ms;
    o.release_retry_interval = 10ms;
    DlockClient c = client(o);
    peers_[0]->mode = TestPeer::Mode::kLateGrant;
    peers_[1]->mode = TestPeer::Mode::kFail;
    EXPECT_EQ(run(acquire_text(&c, "obj:b/k", 0ms)), "lock timeout on obj:b/k");
    EXPECT_TRUE(run(wait_until([&] { return c.undelivered_releases(1) == 1; }, 30s)));
    peers_[1]->mode = TestPeer::Mode::kPass;
    run(c.gate().idle());
    // Peer 1 took the release the second time.
    EXPECT_EQ(peers_[0]->releases, 1);
    EXPECT_EQ(peers_[1]->releases, 2);
    EXPECT_EQ(peers_[2]->releases, 1);
    EXPECT_TRUE(tables_empty()) << "the late grant still blocks the resource";

    // With the late grant given back, one peer down does not keep the lock from others.
    peers_[0]->mode = TestPeer::Mode::kPass;
    EXPECT_EQ(run(acquire_text(&c, "obj:b/k", 1s)), "held");
}

TEST_F(DlockTest, ZeroTimeoutMakesExactlyOnePass) {
    DlockOptions o;
    o.release_retry_interval = 10ms;
    DlockClient c = client(o);
    peers_[0]->mode = TestPeer::Mode::kFail;
    peers_[1]->mode = TestPeer::Mode::kRefuse;
    EXPECT_EQ(run(acquire_text(&c, "bkt:b", 0ms)), "lock timeout on bkt:b");
    peers_[0]->mode = TestPeer::Mode::kPass;  // takes its release when it is sent again
    run(c.gate().idle());
    for (const auto& p : peers_) EXPECT_EQ(p->acquires, 1);
    EXPECT_EQ(peers_[2]->releases, 1);
    EXPECT_TRUE(tables_empty());
}

TEST_F(DlockTest, EmptyPeerListNeverHoldsTheLock) {
    DlockClient c({});
    EXPECT_EQ(run(acquire_text(&c, "r", 0ms)), "lock timeout on r");
}

struct RenewalCase {
    const char* name;
    TestPeer::Mode modes[3];
    bool lost;
};

Task<void> renewal(DlockClient* c, std::vector<std::shared_ptr<TestPeer>>* peers,
                   const RenewalCase* rc, std::vector<std::string>* log) {
    Acquired held = co_await c->acquire("obj:b/k", 1s);
    if (!held) {
        log->push_back(held.error().message());
        co_return;
    }
    LockGuard guard = std::move(held).value();
    for (size_t i = 0; i < peers->size(); ++i) (*peers)[i]->mode = rc->modes[i];
    if (rc->lost) {
        const bool lost = co_await wait_until([&] { return guard.is_lost(); }, 10s);
        log->push_back(lost ? "lost" : "still held");
    } else {
        // Several renewal rounds on every peer.
        const bool rounds = co_await wait_until(
            [&] {
                return std::all_of(peers->begin(), peers->end(),
                                   [](const auto& p) { return p->refreshes >= 3; });
            },
            10s);
        log->push_back(rounds && !guard.is_lost() ? "still held" : "lost");
    }
    Result<void, StorageError> check = guard.check();
    log->push_back(check ? "checked" : check.error().message());
}

TEST_F(DlockTest, RenewalDetectsLoss) {
    using M = TestPeer::Mode;
    const RenewalCase cases[] = {
        {"all confirm", {M::kPass, M::kPass, M::kPass}, false},
        {"one error tolerated", {M::kFail, M::kPass, M::kPass}, false},
        {"one refusal tolerated", {M::kPass, M::kRefuse, M::kPass}, false},
        {"one hang tolerated", {M::kPass, M::kPass, M::kHang}, false},
        // Errors count against the holder: an unreachable majority may have lost the entry.
        {"two errors", {M::kFail, M::kFail, M::kPass}, true},
        {"two refusals", {M::kRefuse, M::kPass, M::kRefuse}, true},
        {"a hang and an error", {M::kHang, M::kFail, M::kPass}, true},
        {"all fail", {M::kFail, M::kFail, M::kFail}, true},
    };
    DlockOptions o;
    o.refresh_interval = 10ms;
    o.call_timeout = 50ms;
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.name);
        fresh_tables();
        DlockClient c = client(o);
        std::vector<std::string> log;
        run(renewal(&c, &peers_, &rc, &log));
        if (rc.lost) {
            EXPECT_EQ(log, (std::vector<std::string>{"lost", "lock lost on obj:b/k"}));
            // A lost lock is given back on every peer that still answers.
            for (auto& p : peers_) p->mode = TestPeer::Mode::kPass;
            run(c.gate().idle());
            EXPECT_EQ(servers_[2]->size(), 0u);
        } else {
            EXPECT_EQ(log, (std::vector<std::string>{"still held", "checked"}));
        }
    }
}

Task<void> lapse(DlockClient* c, std::vector<std::string>* log) {
    Acquired held = co_await c->acquire("obj:b/k", 1s);
    if (!held) co_return;
    Result<void, StorageError> early = held->check();
    log->push_back(early ? "checked" : early.error().message());
    co_await pause(400ms);
    Result<void, StorageError> late = held->check();
    log->push_back(late ? "checked" : late.error().message());
    log->push_back(held->is_lost() ? "lost" : "held");
}

TEST_F(DlockTest, CheckFailsOnceTheLeaseMayHaveLapsed) {
    // Renewals never come in time: the holder must not trust the lock past the lease.
    DlockOptions o;
    o.refresh_interval = 1h;
    o.lease = 300ms;
    DlockClient c = client(o);
    std::vector<std::string> log;
    run(lapse(&c, &log));
    EXPECT_EQ(log, (std::vector<std::string>{"checked", "lock lost on obj:b/k", "lost"}));
}

Task<void> overdue_renewal(DlockClient* c, std::vector<std::shared_ptr<TestPeer>>* peers,
                           std::vector<std::string>* log) {
    Acquired held = co_await c->acquire("obj:b/k", 1s);
    if (!held) co_return;
    Result<CommitScope, StorageError> scope = held->begin_commit();
    if (!scope) co_return;
    Result<void, StorageError> early = co_await scope->prove_held();
    log->push_back(early ? "held" : early.error().message());
    // Nobody looks at the lock until the first renewal, due after the lease, has been
    // confirmed by every peer (after the early proof's).
    const bool renewed = co_await wait_until(
        [&] {
            return std::all_of(peers->begin(), peers->end(),
                               [](const auto& p) { return p->refreshes >= 2; });
        },
        10s);
    co_await pause(5ms);
    if (!renewed) co_return;
    Result<void, StorageError> late = co_await scope->prove_held();
    log->push_back(late ? "held" : late.error().message());
    log->push_back(held->is_lost() ? "lost" : "held");
}

TEST_F(DlockTest, RenewalAfterTheLeaseMayHaveLapsedDoesNotCloseTheGap) {
    // The tables may have let the lease go and granted the lock to another writer before
    // the renewal reached them: a commit under the lock must not count as held throughout.
    DlockOptions o;
    o.refresh_interval = 600ms;
    o.lease = 200ms;
    DlockClient c = client(o);
    std::vector<std::string> log;
    run(overdue_renewal(&c, &peers_, &log));
    EXPECT_EQ(log, (std::vector<std::string>{"held", "lock lost on obj:b/k", "lost"}));
    run(c.gate().idle());
    EXPECT_TRUE(tables_empty());
}

Task<bool> hold_and_drop(DlockClient* c, std::vector<std::shared_ptr<LockServer>>* servers) {
    {
        Acquired held = co_await c->acquire("obj:b/k", 1s);
        if (!held) co_return false;
    }
    // Dropping returned at once; the releases run in the background.
    co_return co_await wait_until(
        [&] { return (*servers)[0]->size() == 0 && (*servers)[2]->size() == 0; }, 30s);
}

TEST_F(DlockTest, DroppedGuardReleasesInTheBackground) {
    DlockOptions o;
    o.call_timeout = 10s;
    DlockClient c = client(o);
    EXPECT_TRUE(run(hold_and_drop(&c, &servers_)));
    run(c.gate().idle());
    EXPECT_TRUE(tables_empty());
    // A peer that hangs on release delays nobody; only its own entry stays behind (until
    // its lease runs out).
    peers_[1]->hang_release = true;
    EXPECT_TRUE(run(hold_and_drop(&c, &servers_)));
    EXPECT_EQ(servers_[1]->size(), 1u);
}

Task<void> hold_then_stop(DlockClient* c, std::vector<std::shared_ptr<TestPeer>>* peers,
                          std::vector<std::string>* log) {
    Acquired held = co_await c->acquire("obj:b/k", 1s);
    if (!held) {
        log->push_back(held.error().message());
        co_return;
    }
    const bool renewed = co_await wait_until([&] { return (*peers)[0]->refreshes >= 2; }, 10s);
    log->push_back(renewed ? "renewed" : "not renewed");
    log->push_back("gate " + std::to_string(c->gate().count()));
    co_await c->stop();
    log->push_back("gate " + std::to_string(c->gate().count()));
}

TEST_F(DlockTest, StopEndsRenewalsAndWaitsForTheReleases) {
    DlockOptions o;
    o.refresh_interval = 5ms;
    DlockClient c = client(o);
    std::vector<std::string> log;
    run(hold_then_stop(&c, &peers_, &log));
    EXPECT_EQ(log, (std::vector<std::string>{"renewed", "gate 1", "gate 0"}));
    // The renewal loop released the lock before the stop returned; the guard dropped after
    // the stop starts nothing.
    EXPECT_TRUE(tables_empty());
    EXPECT_TRUE(c.gate().closed());
    EXPECT_EQ(c.gate().count(), 0u);
}

// Holds two locks and has dropped a third when the process is about to end: every held
// lock is marked lost and given back on every peer that answers, within the limit even
// though one peer never answers, and its renewals end. A lock taken afterwards is held as
// usual.
Task<std::vector<std::string>> cut_while_held(DlockClient* c,
                                              std::vector<std::shared_ptr<LockServer>>* servers,
                                              std::vector<std::shared_ptr<TestPeer>>* peers) {
    std::vector<std::string> log;
    Acquired a = co_await c->acquire("obj:b/a", 1s);
    Acquired b = co_await c->acquire("obj:b/b", 1s);
    { Acquired dropped = co_await c->acquire("obj:b/c", 1s); }
    if (!a || !b) co_return std::vector<std::string>{"not acquired"};
    (void)co_await wait_until(
        [&] {
            return std::all_of(servers->begin(), servers->end(),
                               [](const auto& s) { return s->size() == 2; });
        },
        30s);
    (*peers)[1]->hang_release = true;
    Task<void> release = release_held_locks(100ms);
    auto released = co_await zendrova_io::timeout(10s, std::move(release));
    log.push_back(released ? "released in time" : "release hung");
    log.push_back(a->check() ? "a held" : "a lost");
    log.push_back(b->check() ? "b held" : "b lost");
    for (const auto& s : *servers) log.push_back(std::to_string(s->size()));
    const int refreshes = (*peers)[0]->refreshes;
    co_await zendrova_io::sleep(50ms);
    log.push_back((*peers)[0]->refreshes == refreshes ? "renewals ended" : "still renewed");
    (*peers)[1]->hang_release = false;
    Acquired later = co_await c->acquire("obj:b/d", 1s);
    log.push_back(later && later->check() ? "later held" : "later lost");
    co_return log;
}

TEST_F(DlockTest, ReleaseHeldLocksGivesBackWhatTheThreadHolds) {
    DlockOptions o;
    o.refresh_interval = 5ms;
    DlockClient c = client(o);
    const std::vector<std::string> log = run(cut_while_held(&c, &servers_, &peers_));
    EXPECT_EQ(log, (std::vector<std::string>{"released in time", "a lost", "b lost", "0", "2", "0",
                                             "renewals ended", "later held"}));
}

Task<void> hold_forever(DlockClient* c) {
    Acquired held = co_await c->acquire("obj:b/k", 1s);
    co_await zendrova_io::sleep(1h);
}

TEST_F(DlockTest, RuntimeTeardownWithHeldLock) {
    DlockOptions o;
    o.refresh_interval = 10ms;
    DlockClient c = client(o);
    auto detached = zendrova_io::spawn_joinable(hold_forever(&c));
    (void)detached;
    run(pause(50ms));
    EXPECT_EQ(servers_[0]->size(), 1u);
    rt_.reset();  // destroys the holder, its renewal task and any release tasks
}

// A lock held while one peer is stopped: that peer took in the acquire and answers
// nothing, and the release after the write fails at once. Once it runs again it grants
// the request its sender gave up on, and the release, sent again when the peer answers,
// gives that grant back: with another peer down, the key can be locked again at once
// (not after the table's lease).
Task<std::vector<std::string>> frozen_peer(DlockClient* c,
                                           std::vector<std::shared_ptr<TestPeer>>* peers) {
    std::vector<std::string> log;
    (*peers)[1]->frozen = true;
    {
        Acquired held = co_await c->acquire("obj:b/k", 1s);
        log.push_back(held ? "held without the stopped peer" : held.error().message());
    }
    const bool kept = co_await wait_until([&] { return c->undelivered_releases(1) == 1; }, 30s);
    log.push_back(kept ? "1 kept" : "not kept");
    log.push_back(std::to_string((*peers)[1]->thaw()) + " granted late");
    (*peers)[0]->mode = TestPeer::Mode::kFail;
    const auto start = std::chrono::steady_clock::now();
    {
        Acquired again = co_await c->acquire("obj:b/k", 10s);
        log.push_back(again ? "held again" : again.error().message());
        // Promptly: long before the table's 60 s lease, with room for a loaded machine.
        log.push_back(std::chrono::steady_clock::now() - start < 20s ? "promptly" : "late");
    }
    co_return log;
}

TEST_F(DlockTest, ARequestItsSenderGaveUpOnIsGivenBackOnceThePeerRunsAgain) {
    DlockOptions o;
    o.call_timeout = 50ms;
    o.release_retry_interval = 20ms;
    DlockClient c = client(o);
    EXPECT_EQ(run(frozen_peer(&c, &peers_)),
              (std::vector<std::string>{"held without the stopped peer", "1 kept", "1 granted late",
                                        "held again", "promptly"}));
    peers_[0]->mode = TestPeer::Mode::kPass;
    run(c.gate().idle());
    EXPECT_TRUE(tables_empty());
    EXPECT_EQ(c.undelivered_releases(1), 0u);
}

// A release kept for a peer goes out as soon as the peer answers another call, without
// waiting for the retry interval.
Task<std::vector<std::string>> sent_when_answered(DlockClient* c,
                                                  std::vector<std::shared_ptr<TestPeer>>* peers) {
    std::vector<std::string> log;
    (*peers)[2]->mode = TestPeer::Mode::kFail;
    { Acquired held = co_await c->acquire("obj:b/a", 1s); }
    // The release of the drop has run.
    (void)co_await wait_until([&] { return c->undelivered_releases(2) > 0; }, 30s);
    log.push_back(std::to_string(c->undelivered_releases(2)) + " kept");
    (*peers)[2]->mode = TestPeer::Mode::kPass;
    { Acquired other = co_await c->acquire("obj:b/other", 1s); }
    const bool sent = co_await wait_until([&] { return c->undelivered_releases(2) == 0; }, 30s);
    log.push_back(sent ? "sent" : "still kept");
    co_return log;
}

TEST_F(DlockTest, AKeptReleaseIsSentOnceThePeerAnswers) {
    DlockOptions o;
    o.release_retry_interval = 1h;
    DlockClient c = client(o);
    EXPECT_EQ(run(sent_when_answered(&c, &peers_)), (std::vector<std::string>{"1 kept", "sent"}));
    run(c.gate().idle());
    EXPECT_TRUE(tables_empty());
}

// What a client keeps for a peer that never answers is bounded: one entry per owner id
// (a lost lock released by its renewal task and again by its drop), at most
// kMaxUndeliveredReleases per peer.
Task<std::vector<size_t>> kept_for_a_dead_peer(DlockClient* c,
                                               std::vector<std::shared_ptr<TestPeer>>* peers) {
    std::vector<size_t> kept;
    {
        Acquired held = co_await c->acquire("obj:b/lost", 1s);
        (*peers)[0]->mode = (*peers)[1]->mode = TestPeer::Mode::kFail;
        (void)co_await wait_until([&] { return held && held->is_lost(); }, 30s);
        // The loss release has run.
        (void)co_await wait_until([&] { return c->undelivered_releases(0) > 0; }, 30s);
        co_await zendrova_io::sleep(20ms);
    }
    co_await zendrova_io::sleep(20ms);  // and the drop's
    kept.push_back(c->undelivered_releases(0));
    for (size_t i = 0; i < kMaxUndeliveredReleases + 10; ++i) {
        Acquired refused = co_await c->acquire("obj:b/" + std::to_string(i), 0ms);
    }
    // Their releases have run (and any beyond the bound would have followed at once).
    (void)co_await wait_until([&] { return c->undelivered_releases(0) >= kMaxUndeliveredReleases; },
                              30s);
    co_await zendrova_io::sleep(20ms);
    kept.push_back(c->undelivered_releases(0));
    co_return kept;
}

TEST_F(DlockTest, KeptReleasesAreBounded) {
    DlockOptions o;
    o.refresh_interval = 10ms;
    o.call_timeout = 20ms;
    o.lease = 1h;
    o.release_retry_interval = 50ms;
    DlockClient c = client(o);
    EXPECT_EQ(run(kept_for_a_dead_peer(&c, &peers_)),
              (std::vector<size_t>{1, kMaxUndeliveredReleases}));
    run(c.stop());
    EXPECT_EQ(c.undelivered_releases(0), kMaxUndeliveredReleases) << "a stopped client sends none";
}

// A stopped peer may take an acquire in and grant it whenever it runs again, however long
// after (nothing in the request tells it the sender gave up), so its release is kept past
// any lease, call time-out or clock: once the peer runs again and takes it, the grant is
// gone and the key can be locked at once with another peer down.
Task<std::vector<std::string>> stopped_for_long(DlockClient* c,
                                                std::vector<std::shared_ptr<TestPeer>>* peers) {
    std::vector<std::string> log;
    (*peers)[1]->frozen = true;
    { Acquired held = co_await c->acquire("obj:b/k", 1s); }
    co_await zendrova_io::sleep(500ms);  // many leases and call time-outs
    // The release of the drop has failed by now (its call timed out).
    (void)co_await wait_until([&] { return c->undelivered_releases(1) > 0; }, 30s);
    log.push_back(std::to_string(c->undelivered_releases(1)) + " kept");
    log.push_back(std::to_string((*peers)[1]->thaw()) + " granted late");
    const bool sent = co_await wait_until([&] { return c->undelivered_releases(1) == 0; }, 30s);
    log.push_back(sent ? "sent" : "still kept");
    (*peers)[0]->mode = TestPeer::Mode::kFail;
    Acquired again = co_await c->acquire("obj:b/k", 0ms);
    log.push_back(again ? "held again" : again.error().message());
    co_return log;
}

TEST_F(DlockTest, AReleaseIsKeptForAStoppedPeerUntilItTakesIt) {
    DlockOptions o;
    o.call_timeout = 20ms;
    o.lease = 50ms;
    o.release_retry_interval = 10ms;
    DlockClient c = client(o);
    EXPECT_EQ(run(stopped_for_long(&c, &peers_)),
              (std::vector<std::string>{"1 kept", "1 granted late", "sent", "held again"}));
    peers_[0]->mode = TestPeer::Mode::kPass;
    run(c.gate().idle());
    EXPECT_TRUE(tables_empty());
}

// Lock tables that restart while writer A holds a key (or nobody does) and writer B then
// asks for it. A restarted table starts empty and quiet: for one lease it records what it
// would grant but counts toward no quorum. B is held off while a lease that the restart
// forgot may still run (A's commit would still land on the disks of the table that
// remembers A); a quorum of the other tables grants at once, the quiet table keeping B's
// entry for its node's disks; once a lease has passed, the restarted tables count.
struct TableRestartCase {
    const char* name;
    bool a_holds;                   // A takes the key first
    std::vector<size_t> a_refused;  // tables that refuse A (it holds on the others)
    std::vector<size_t> restarted;
    std::vector<std::string> log;
};

// One attempt of B, taking the lock at most once; while quiet tables are around, a lock
// it holds is looked at on them and proven with table 1 refusing (its guard is dropped on
// return).
Task<std::vector<std::string>> attempt_b(DlockClient* b,
                                         std::vector<std::shared_ptr<TestPeer>>* peers,
                                         const std::vector<std::shared_ptr<LockServer>>* quiet,
                                         std::string when) {
    const std::string resource = "obj:b/k";
    Acquired held = co_await b->acquire(resource, 0ms);
    std::vector<std::string> log{when + (held ? std::string("held") : held.error().message())};
    if (!held || quiet->empty()) co_return log;
    // The fence of a quiet node's disks knows B's lock, and B's proof counts the quiet
    // tables' confirmations.
    const bool recorded = std::all_of(quiet->begin(), quiet->end(), [&](const auto& t) {
        return t->holds(resource, held->uid());
    });
    log.push_back(recorded ? "recorded on the quiet tables" : "not recorded");
    Result<CommitScope, StorageError> scope = held->begin_commit();
    if (!scope) co_return log;
    (*peers)[0]->mode = TestPeer::Mode::kRefuse;
    Result<void, StorageError> proven = co_await scope->prove_held();
    (*peers)[0]->mode = TestPeer::Mode::kPass;
    log.push_back(proven ? "proven by table 2 and the quiet one" : proven.error().message());
    co_return log;
}

Task<std::vector<std::string>> restart_tables(DlockClient* a, DlockClient* b,
                                              std::vector<std::shared_ptr<TestPeer>>* peers,
                                              const TableRestartCase* tc,
                                              LockServer::Clock::time_point* quiet_clock) {
    std::vector<std::string> log;
    std::optional<LockGuard> a_guard;
    if (tc->a_holds) {
        for (size_t i : tc->a_refused) (*peers)[i]->mode = TestPeer::Mode::kRefuse;
        Acquired held = co_await a->acquire("obj:b/k", 1s);
        for (auto& p : *peers) p->mode = TestPeer::Mode::kPass;
        if (!held) co_return std::vector<std::string>{"A: " + held.error().message()};
        a_guard.emplace(std::move(held).value());
    }
    std::vector<std::shared_ptr<LockServer>> quiet;
    for (size_t i : tc->restarted) {
        quiet.push_back(LockServer::with_validity(
            60s, [quiet_clock] { return *quiet_clock; }, LockServer::Start::kQuietForOneLease));
        (*peers)[i]->restart(quiet.back());
    }
    if (a_guard) {
        // What A's commit would be told.
        Result<CommitScope, StorageError> scope = a_guard->begin_commit();
        if (!scope) co_return std::vector<std::string>{"A: " + scope.error().message()};
        Result<void, StorageError> proven = co_await scope->prove_held();
        log.push_back("A's proof: " + (proven ? std::string("proven") : proven.error().message()));
    }
    Task<std::vector<std::string>> while_quiet = attempt_b(b, peers, &quiet, "B while quiet: ");
    const std::vector<std::string> first = co_await std::move(while_quiet);
    log.insert(log.end(), first.begin(), first.end());
    // Every attempt gives its entries back, those the quiet tables recorded included.
    co_await b->gate().idle();
    if (!std::all_of(quiet.begin(), quiet.end(), [](const auto& t) { return t->size() == 0; })) {
        log.push_back("B's entries stay on a quiet table");
    }
    *quiet_clock += 60s;
    const std::vector<std::shared_ptr<LockServer>> none;
    Task<std::vector<std::string>> later = attempt_b(b, peers, &none, "B a lease later: ");
    const std::vector<std::string> second = co_await std::move(later);
    log.insert(log.end(), second.begin(), second.end());
    co_return log;
}

TEST_F(DlockTest, ARestartedTableCountsOnlyOnceALeaseHasPassed) {
    const std::string timeout = "lock timeout on obj:b/k";
    const TableRestartCase cases[] = {
        {"tables 2 and 3 restart, A held on all three",
         true,
         {},
         {1, 2},
         {"A's proof: lock lost on obj:b/k", "B while quiet: " + timeout, "B a lease later: held"}},
        {"tables 2 and 3 restart, A held on tables 1 and 2",
         true,
         {2},
         {1, 2},
         {"A's proof: lock lost on obj:b/k", "B while quiet: " + timeout, "B a lease later: held"}},
        // Tables 1 and 2 still hold A's lease: nothing lets B in.
        {"table 3 restarts, A held on all three",
         true,
         {},
         {2},
         {"A's proof: proven", "B while quiet: " + timeout, "B a lease later: " + timeout}},
        {"table 3 restarts, nobody held the key",
         false,
         {},
         {2},
         {"B while quiet: held", "recorded on the quiet tables",
          "proven by table 2 and the quiet one", "B a lease later: held"}},
    };
    DlockOptions o;
    o.refresh_interval = 1h;
    o.release_retry_interval = 10ms;
    for (const TableRestartCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        fresh_tables();
        DlockClient a = client(o);
        DlockClient b = client(o);
        LockServer::Clock::time_point quiet_clock{std::chrono::hours(1)};
        EXPECT_EQ(run(restart_tables(&a, &b, &peers_, &tc, &quiet_clock)), tc.log);
        run(b.stop());
        run(a.stop());
    }
}

// A stop that finds one write committing and one that has not begun its commit: the
// second loses its lock at once, on every peer, and can no longer begin its commit; the
// committing one keeps its lock (renewed) until its commit ends, and then gives it back;
// a commit that outlasts the stop's limit keeps its lock, and the stop ends at its limit.
// What the tables did to the lock while its writer committed, and what the writer's proof
// answers.
enum class Meanwhile { kNothing, kEntryLost, kEntryTaken };

struct ProofCase {
    const char* name;
    TestPeer::Mode modes[3];
    Meanwhile meanwhile;  // on tables 0 and 1
    bool proven;
};

// Takes the lock, commits, lets the tables lose it as the case says, and proves it.
Task<std::vector<std::string>> prove_after_commit(DlockClient* c,
                                                  std::vector<std::shared_ptr<TestPeer>>* peers,
                                                  const ProofCase* pc, Duration* took) {
    Acquired held = co_await c->acquire("obj:b/k", 1s);
    if (!held) co_return std::vector<std::string>{held.error().message()};
    Result<CommitScope, StorageError> scope = held->begin_commit();
    if (!scope) co_return std::vector<std::string>{scope.error().message()};
    for (size_t i = 0; i < 2; ++i) {
        LockServer& table = *(*peers)[i]->server();
        // A table that restarted is empty; a lapsed entry may have been taken meanwhile.
        if (pc->meanwhile != Meanwhile::kNothing) table.release("obj:b/k", held->uid());
        if (pc->meanwhile == Meanwhile::kEntryTaken) table.acquire("obj:b/k", "another writer");
    }
    for (size_t i = 0; i < peers->size(); ++i) (*peers)[i]->mode = pc->modes[i];
    const auto start = std::chrono::steady_clock::now();
    Result<void, StorageError> proven = co_await scope->prove_held();
    *took = std::chrono::steady_clock::now() - start;
    co_return std::vector<std::string>{proven ? "proven" : proven.error().message(),
                                       held->is_lost() ? "lost" : "held"};
}

TEST_F(DlockTest, AProofConfirmsTheLockOnAQuorumOfTheTablesAfterTheCommit) {
    using M = TestPeer::Mode;
    const ProofCase cases[] = {
        {"all confirm", {M::kPass, M::kPass, M::kPass}, Meanwhile::kNothing, true},
        {"one refuses", {M::kRefuse, M::kPass, M::kPass}, Meanwhile::kNothing, true},
        {"one fails", {M::kPass, M::kFail, M::kPass}, Meanwhile::kNothing, true},
        // A quorum confirmed: the proof does not wait for the peer that does not answer.
        {"one hangs", {M::kPass, M::kPass, M::kHang}, Meanwhile::kNothing, true},
        {"two refuse", {M::kRefuse, M::kPass, M::kRefuse}, Meanwhile::kNothing, false},
        {"a hang and an error", {M::kHang, M::kFail, M::kPass}, Meanwhile::kNothing, false},
        // Tables that restarted, or whose lapsed entry another writer took: the writer's
        // own client saw nothing, its tables deny it.
        {"two tables restarted", {M::kPass, M::kPass, M::kPass}, Meanwhile::kEntryLost, false},
        {"taken on two tables", {M::kPass, M::kPass, M::kPass}, Meanwhile::kEntryTaken, false},
        {"restarted, the third hangs",
         {M::kPass, M::kPass, M::kHang},
         Meanwhile::kEntryLost,
         false},
    };
    DlockOptions o;
    o.refresh_interval = 1h;
    o.call_timeout = 1s;  // a proof that waited for a hung peer would show
    for (const ProofCase& pc : cases) {
        SCOPED_TRACE(pc.name);
        fresh_tables();
        DlockClient c = client(o);
        Duration took{};
        const std::vector<std::string> log = run(prove_after_commit(&c, &peers_, &pc, &took));
        if (pc.proven) {
            EXPECT_EQ(log, (std::vector<std::string>{"proven", "held"}));
            EXPECT_LT(took, o.call_timeout / 2);
        } else {
            EXPECT_EQ(log, (std::vector<std::string>{"lock lost on obj:b/k", "lost"}));
        }
        run(c.stop());
    }
}

// Every table confirms, but only once the lease may have lapsed: the confirmations do not
// close the gap, and the lock is lost for good.
Task<std::vector<std::string>> prove_late(DlockClient* c,
                                          std::vector<std::shared_ptr<TestPeer>>* peers,
                                          Duration slow_by) {
    Acquired held = co_await c->acquire("obj:b/k", 1s);
    if (!held) co_return std::vector<std::string>{held.error().message()};
    Result<CommitScope, StorageError> scope = held->begin_commit();
    if (!scope) co_return std::vector<std::string>{scope.error().message()};
    for (auto& p : *peers) {
        p->mode = TestPeer::Mode::kSlow;
        p->slow_by = slow_by;
    }
    Result<void, StorageError> proven = co_await scope->prove_held();
    const int refreshes = (*peers)[0]->refreshes + (*peers)[1]->refreshes + (*peers)[2]->refreshes;
    co_return std::vector<std::string>{proven ? "proven" : proven.error().message(),
                                       held->is_lost() ? "lost" : "held",
                                       std::to_string(refreshes) + " renewals"};
}

TEST_F(DlockTest, AProofAnsweredOnlyOnceTheLeaseMayHaveLapsedFails) {
    DlockOptions o;
    o.refresh_interval = 1h;
    o.lease = 500ms;
    o.call_timeout = 5s;
    DlockClient c = client(o);
    EXPECT_EQ(run(prove_late(&c, &peers_, 1s)),
              (std::vector<std::string>{"lock lost on obj:b/k", "lost", "3 renewals"}));
    run(c.stop());
}

struct StopCase {
    const char* name;
    Duration limit;       // the stop's
    Duration commit_for;  // how long the committing write still takes
    std::vector<std::string> want;
};

Task<void> timed_stop(Duration limit, Duration* took) {
    const auto start = std::chrono::steady_clock::now();
    co_await release_held_locks(limit);
    *took = std::chrono::steady_clock::now() - start;
}

Task<std::vector<std::string>> stop_during_commit(DlockClient* c,
                                                  std::vector<std::shared_ptr<LockServer>>* servers,
                                                  const StopCase* sc) {
    std::vector<std::string> log;
    int probes = 0;
    // How many tables hold an entry for `r`.
    const auto entries = [&](const std::string& r) {
        size_t n = 0;
        for (const auto& s : *servers) {
            const std::string probe = "probe" + std::to_string(probes++);
            if (s->acquire(r, probe)) {
                s->release(r, probe);
            } else {
                ++n;
            }
        }
        return std::to_string(n);
    };
    Acquired writing = co_await c->acquire("obj:b/writing", 1s);
    Acquired committing = co_await c->acquire("obj:b/committing", 1s);
    if (!writing || !committing) co_return std::vector<std::string>{"not acquired"};
    Result<CommitScope, StorageError> scope = committing->begin_commit();
    if (!scope) co_return std::vector<std::string>{scope.error().message()};

    Duration took{};
    zendrova_io::JoinHandle<void> stop = zendrova_io::spawn_joinable(timed_stop(sc->limit, &took));
    // The stop has given back what no commit holds, on every peer.
    (void)co_await wait_until([&] { return entries("obj:b/writing") == "0"; }, 30s);
    log.push_back("writing " + entries("obj:b/writing"));
    log.push_back("committing " + entries("obj:b/committing"));
    Result<CommitScope, StorageError> late = writing->begin_commit();
    log.push_back(late ? "writing commits" : late.error().message());
    co_await zendrova_io::sleep(sc->commit_for);
    { CommitScope ended = std::move(scope).value(); }
    co_await stop;
    log.push_back(took < sc->limit        ? "stop ended with the commit"
                  : took < sc->commit_for ? "stop ended at its limit"
                                          : "stop waited past its limit");
    co_await zendrova_io::sleep(20ms);  // the release started by the commit's end, if any
    if (sc->want.back() == "committing 0") {
        (void)co_await wait_until([&] { return entries("obj:b/committing") == "0"; }, 30s);
    }
    log.push_back("committing " + entries("obj:b/committing"));
    co_return log;
}

TEST_F(DlockTest, AStopKeepsTheLocksOfACommitUntilItEnds) {
    const StopCase cases[] = {
        {"commit ends in time",
         5s,
         100ms,
         {"writing 0", "committing 3", "lock lost on obj:b/writing", "stop ended with the commit",
          "committing 0"}},
        {"commit outlasts the limit",
         300ms,
         3s,
         {"writing 0", "committing 3", "lock lost on obj:b/writing", "stop ended at its limit",
          "committing 3"}},
    };
    for (const StopCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        fresh_tables();
        DlockOptions o;
        o.refresh_interval = 20ms;
        DlockClient c = client(o);
        EXPECT_EQ(run(stop_during_commit(&c, &servers_, &sc)), sc.want);
        run(c.stop());
    }
}

}  // namespace
}  // namespace zendrova_storage
