#include "zendrovad/lock_server.h"

#include "support/runtime_support.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/gate.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zendrovad {
namespace {

using namespace std::chrono_literals;

// A lock table on a hand-moved clock, started at `now`.
struct ManualTable {
    explicit ManualTable(LockServer::Start start = LockServer::Start::kCountsAtOnce)
        : server(LockServer::with_validity(
              60s, [this] { return now; }, start)) {}

    LockServer::Clock::time_point now{std::chrono::hours(1)};
    std::shared_ptr<LockServer> server;
};

TEST(LockServerTest, OutcomesByEntryState) {
    // Each row puts the table into a state, then runs one operation as "me".
    enum class State { Absent, LiveMine, LiveOther, LapsedMine, LapsedOther };
    enum class Op { Acquire, Refresh, Release, Holds };
    const struct {
        State state;
        Op op;
        bool answer;              // acquire/refresh/holds result (release has none)
        const char* owner_after;  // nullptr: no entry left
    } cases[] = {
        {State::Absent, Op::Acquire, true, "me"},
        {State::LiveMine, Op::Acquire, false, "me"},
        {State::LiveOther, Op::Acquire, false, "other"},
        {State::LapsedMine, Op::Acquire, true, "me"},
        {State::LapsedOther, Op::Acquire, true, "me"},
        {State::Absent, Op::Refresh, false, nullptr},
        {State::LiveMine, Op::Refresh, true, "me"},
        {State::LiveOther, Op::Refresh, false, "other"},
        {State::LapsedMine, Op::Refresh, true, "me"},
        {State::LapsedOther, Op::Refresh, false, "other"},
        {State::Absent, Op::Release, false, nullptr},
        {State::LiveMine, Op::Release, false, nullptr},
        {State::LiveOther, Op::Release, false, "other"},
        {State::LapsedMine, Op::Release, false, nullptr},
        {State::LapsedOther, Op::Release, false, "other"},
        // What a disk asks before it applies a write's operation: only an unlapsed entry
        // of the asking owner holds, and asking changes nothing.
        {State::Absent, Op::Holds, false, nullptr},
        {State::LiveMine, Op::Holds, true, "me"},
        {State::LiveOther, Op::Holds, false, "other"},
        {State::LapsedMine, Op::Holds, false, "me"},
        {State::LapsedOther, Op::Holds, false, "other"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        ManualTable t;
        LockServer& s = *t.server;
        if (c.state != State::Absent) {
            const bool mine = c.state == State::LiveMine || c.state == State::LapsedMine;
            ASSERT_TRUE(s.acquire("r", mine ? "me" : "other"));
            if (c.state == State::LapsedMine || c.state == State::LapsedOther) t.now += 61s;
        }
        switch (c.op) {
            case Op::Acquire:
                EXPECT_EQ(s.acquire("r", "me"), c.answer);
                break;
            case Op::Refresh:
                EXPECT_EQ(s.refresh("r", "me"), c.answer);
                break;
            case Op::Release:
                s.release("r", "me");
                break;
            case Op::Holds:
                EXPECT_EQ(s.holds("r", "me"), c.answer);
                break;
        }
        // Who holds the entry now: exactly one of "me"/"other" can refresh it.
        if (c.owner_after == nullptr) {
            EXPECT_EQ(s.size(), 0u);
        } else {
            const std::string owner = c.owner_after;
            EXPECT_TRUE(s.refresh("r", owner));
            EXPECT_FALSE(s.refresh("r", owner == "me" ? "other" : "me"));
        }
    }
}

TEST(LockServerTest, LeaseLivesForTheValidityAfterGrantOrRefresh) {
    ManualTable t;
    LockServer& s = *t.server;
    ASSERT_TRUE(s.acquire("r", "a"));
    t.now += 59s;
    EXPECT_FALSE(s.acquire("r", "b"));
    EXPECT_TRUE(s.refresh("r", "a"));  // renewed at 59 s
    t.now += 59s;
    EXPECT_FALSE(s.acquire("r", "b"));
    t.now += 1s;  // exactly 60 s after the renewal: lapsed
    EXPECT_TRUE(s.acquire("r", "b"));
    // The former owner can neither renew nor remove the new owner's entry.
    EXPECT_FALSE(s.refresh("r", "a"));
    s.release("r", "a");
    EXPECT_FALSE(s.acquire("r", "c"));
}

TEST(LockServerTest, HoldsTheEntryForItsOwnerUntilTheLeaseLapses) {
    ManualTable t;
    LockServer& s = *t.server;
    ASSERT_TRUE(s.acquire("r", "a"));
    EXPECT_TRUE(s.holds("r", "a"));
    EXPECT_FALSE(s.holds("other", "a"));
    t.now += 59s;
    EXPECT_TRUE(s.holds("r", "a"));
    t.now += 1s;  // exactly the validity: the lease has lapsed, though no one took it
    EXPECT_FALSE(s.holds("r", "a"));
    EXPECT_TRUE(s.refresh("r", "a"));  // renewed: held again
    EXPECT_TRUE(s.holds("r", "a"));
    s.release("r", "a");
    EXPECT_FALSE(s.holds("r", "a"));
}

// A release that meets the table before its acquire (its sender gave up on the request,
// which is still on its way) makes the table refuse that acquire when it comes; the
// remembered id is used once, forgotten after the validity, and bounded in number.
TEST(LockServerTest, AReleaseBeforeItsAcquireRefusesIt) {
    ManualTable t;
    LockServer& s = *t.server;
    s.release("r", "late");
    EXPECT_EQ(s.released_uids(), 1u);
    EXPECT_FALSE(s.acquire("r", "late"));
    EXPECT_EQ(s.size(), 0u);
    EXPECT_TRUE(s.acquire("r", "other")) << "the refusal left the resource free";
    s.release("r", "other");
    EXPECT_EQ(s.released_uids(), 0u) << "the id was used up, the owner's release removes";

    s.release("r", "old");
    t.now += 59s;
    s.release("r", "young");
    EXPECT_EQ(s.released_uids(), 2u);
    t.now += 1s;  // "old" was released a validity ago
    EXPECT_EQ(s.expire_old(), 0u);
    EXPECT_EQ(s.released_uids(), 1u);
    EXPECT_TRUE(s.acquire("r", "old"));
    s.release("r", "old");
    EXPECT_FALSE(s.acquire("r", "young"));

    for (size_t i = 0; i < LockServer::kMaxReleasedUids + 5; ++i) {
        s.release("r", "u" + std::to_string(i));
    }
    EXPECT_EQ(s.released_uids(), LockServer::kMaxReleasedUids);
    EXPECT_TRUE(s.acquire("r", "u0")) << "the oldest was forgotten first";
    s.release("r", "u0");
    EXPECT_FALSE(s.acquire("r", "u5"));
}

// A table that restarted, as each start makes it: one that counts at once grants at once;
// a quiet one answers every grant false for one validity after its start, yet records it
// (the node's disks accept its owner's operations; renewals, releases and the sweep treat
// it as any entry), and counts from then on. Ending the quiet counts at once.
TEST(LockServerTest, AQuietTableRecordsGrantsButCountsThemOnlyAfterALease) {
    using Start = LockServer::Start;
    {
        ManualTable t(Start::kCountsAtOnce);
        EXPECT_TRUE(t.server->acquire("r", "a"));
    }
    ManualTable t(Start::kQuietForOneLease);
    LockServer& s = *t.server;
    EXPECT_FALSE(s.acquire("r", "a"));
    EXPECT_TRUE(s.holds("r", "a"));
    EXPECT_FALSE(s.acquire("r", "b")) << "the recorded entry is live";
    EXPECT_FALSE(s.holds("r", "b"));
    t.now += 30s;
    EXPECT_TRUE(s.refresh("r", "a"));
    EXPECT_FALSE(s.acquire("s", "c"));
    s.release("s", "c");
    EXPECT_FALSE(s.holds("s", "c"));
    t.now += 29s;  // 59 s after the start
    EXPECT_FALSE(s.acquire("s", "d"));
    EXPECT_EQ(s.expire_old(), 0u);
    t.now += 1s;  // a validity after the start
    EXPECT_TRUE(s.acquire("u", "e"));
    EXPECT_FALSE(s.acquire("r", "e")) << "a's entry, renewed at 30 s, is live";
    EXPECT_TRUE(s.holds("r", "a"));
    EXPECT_TRUE(s.holds("s", "d"));
    t.now += 30s;  // a's entry lapses
    EXPECT_EQ(s.expire_old(), 1u);
    EXPECT_TRUE(s.acquire("r", "f"));

    EXPECT_FALSE(s.end_quiet()) << "over already";

    ManualTable ended(Start::kQuietForOneLease);
    EXPECT_FALSE(ended.server->acquire("r", "a"));
    EXPECT_TRUE(ended.server->end_quiet());
    EXPECT_TRUE(ended.server->acquire("s", "b"));
    EXPECT_TRUE(ended.server->holds("r", "a"));
    EXPECT_FALSE(ended.server->end_quiet());
    ManualTable never(Start::kCountsAtOnce);
    EXPECT_FALSE(never.server->end_quiet());
}

TEST(LockServerTest, ExpireOldRemovesOnlyLapsedEntries) {
    ManualTable t;
    LockServer& s = *t.server;
    ASSERT_TRUE(s.acquire("old1", "u"));
    ASSERT_TRUE(s.acquire("old2", "u"));
    ASSERT_TRUE(s.acquire("old3", "u"));
    t.now += 1s;
    ASSERT_TRUE(s.acquire("young", "u"));
    ASSERT_TRUE(s.acquire("renewed", "u"));
    t.now += 59s;  // old*: exactly 60 s; young: 59 s
    ASSERT_TRUE(s.refresh("renewed", "u"));
    EXPECT_EQ(s.expire_old(), 3u);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.expire_old(), 0u);
    t.now += 1s;  // young: 60 s; renewed: 1 s
    EXPECT_EQ(s.expire_old(), 1u);
    EXPECT_FALSE(s.acquire("renewed", "v"));
}

TEST(LockServerTest, ConcurrentAcquiresGrantOnce) {
    const auto server = LockServer::make();
    for (int round = 0; round < 50; ++round) {
        const std::string resource = "obj:b/" + std::to_string(round);
        std::atomic<int> granted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                if (server->acquire(resource, "owner" + std::to_string(t))) ++granted;
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(granted.load(), 1) << resource;
    }
}

using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::testing::drive;

Task<std::vector<std::string>> local_peer_calls(LocalLockPeer* peer) {
    std::vector<std::string> log;
    const auto flag = [](const Result<bool, IoError>& r) {
        return r ? (*r ? "true" : "false") : "error";
    };
    Result<bool, IoError> a = co_await peer->lock_acquire("r", "u1", 1);
    log.push_back(flag(a));
    Result<bool, IoError> b = co_await peer->lock_acquire("r", "u2", 999999);
    log.push_back(flag(b));
    Result<bool, IoError> c = co_await peer->lock_refresh("r", "u1");
    log.push_back(flag(c));
    Result<void, IoError> d = co_await peer->lock_release("r", "u2");  // not the owner
    log.push_back(d ? "ok" : "error");
    Result<bool, IoError> e = co_await peer->lock_refresh("r", "u2");
    log.push_back(flag(e));
    Result<void, IoError> f = co_await peer->lock_release("r", "u1");
    log.push_back(f ? "ok" : "error");
    Result<bool, IoError> g = co_await peer->lock_refresh("r", "u1");
    log.push_back(flag(g));
    co_return log;
}

TEST(LocalLockPeerTest, ForwardsToTheTable) {
    auto rt = zendrova_io::create_runtime();
    if (!rt) GTEST_SKIP() << "no io_uring: " << rt.error().message();
    const auto server = LockServer::make();
    LocalLockPeer peer(server);
    const std::vector<std::string> log = drive(*rt, local_peer_calls(&peer));
    EXPECT_EQ(log,
              (std::vector<std::string>{"true", "false", "true", "ok", "false", "ok", "false"}));
    EXPECT_EQ(server->size(), 0u);
}

Task<bool> wait_for_empty(std::shared_ptr<LockServer> server, ManualTable* t) {
    // The sweeper runs every millisecond; give it many chances, then look.
    for (int i = 0; i < 2000 && server->size() != 1; ++i) co_await zendrova_io::sleep(1ms);
    if (server->size() != 1) co_return false;  // the live entry must survive sweeps
    t->now += 61s;
    for (int i = 0; i < 2000 && server->size() != 0; ++i) co_await zendrova_io::sleep(1ms);
    co_return server->size() == 0;
}

TEST(SweeperTest, RemovesLapsedLeasesPeriodically) {
    auto rt = zendrova_io::create_runtime();
    if (!rt) GTEST_SKIP() << "no io_uring: " << rt.error().message();
    ManualTable t;
    ASSERT_TRUE(t.server->acquire("stale", "u"));
    t.now += 60s;
    ASSERT_TRUE(t.server->acquire("live", "u"));
    zendrova_io::Gate gate;
    zendrova_io::AbortSource abort;
    ASSERT_TRUE(start_sweeper(gate, abort, t.server, 1ms));
    EXPECT_TRUE(drive(*rt, wait_for_empty(t.server, &t)));
    abort.request_abort();
    drive(*rt, gate.close());
    EXPECT_EQ(gate.count(), 0u);
}

Task<Result<void, zendrova_io::TimedOut>> close_within(zendrova_io::Gate gate,
                                                       zendrova_io::Duration limit) {
    co_return co_await zendrova_io::timeout(limit, gate.close());
}

TEST(SweeperTest, AbortStopsTheSweeperAtOnce) {
    auto rt = zendrova_io::create_runtime();
    if (!rt) GTEST_SKIP() << "no io_uring: " << rt.error().message();
    ManualTable t;
    ASSERT_TRUE(t.server->acquire("stale", "u"));
    t.now += 60s;
    zendrova_io::Gate gate;
    zendrova_io::AbortSource abort;
    ASSERT_TRUE(start_sweeper(gate, abort, t.server, std::chrono::hours(1)));
    abort.request_abort();
    // The hour-long wait for the first sweep ends with the abort; nothing is swept.
    EXPECT_TRUE(rt->block_on(close_within(gate, 10s)));
    EXPECT_EQ(t.server->size(), 1u);
    EXPECT_FALSE(start_sweeper(gate, abort, t.server, 1ms));
}

Task<bool> wait_for_size(std::shared_ptr<LockServer> server, size_t size) {
    for (int i = 0; i < 5000 && server->size() != size; ++i) co_await zendrova_io::sleep(1ms);
    // A few more sweeps that find nothing to remove.
    co_await zendrova_io::sleep(10ms);
    co_return server->size() == size;
}

TEST(SweeperTest, LogsOneEventPerSweepThatRemovedEntries) {
    auto rt = zendrova_io::create_runtime();
    if (!rt) GTEST_SKIP() << "no io_uring: " << rt.error().message();
    auto filter = zendrova_io::log::Filter::parse("zendrovad::lock_server=debug");
    ASSERT_TRUE(filter.has_value());
    zendrova_io::log::configure(*filter, false);
    ManualTable t;
    for (const char* r : {"a", "b", "c"}) ASSERT_TRUE(t.server->acquire(r, "u"));
    t.now += 60s;
    ASSERT_TRUE(t.server->acquire("live", "u"));
    testing::internal::CaptureStdout();
    zendrova_io::Gate gate;
    zendrova_io::AbortSource abort;
    ASSERT_TRUE(start_sweeper(gate, abort, t.server, 1ms));
    const bool swept = drive(*rt, wait_for_size(t.server, 1));
    abort.request_abort();
    drive(*rt, gate.close());
    const std::string out = testing::internal::GetCapturedStdout();
    zendrova_io::log::configure_from_env();
    EXPECT_TRUE(swept);
    size_t events = 0;
    for (size_t pos = 0;
         (pos = out.find("sweep reclaimed stale entries", pos)) != std::string::npos; ++pos) {
        ++events;
    }
    EXPECT_EQ(events, 1u) << out;
    EXPECT_NE(out.find("DEBUG zendrovad::lock_server: lock_server: sweep reclaimed stale entries "
                       "reclaimed=3"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace zendrovad
