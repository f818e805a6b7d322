#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zendrovad/lock_server.h"

namespace zendrovad {
namespace {

using namespace std::chrono_literals;

// A lock table on a hand-moved clock.
struct ManualTable {
    LockServer::Clock::time_point now{std::chrono::hours(1)};
    std::shared_ptr<LockServer> server =
        LockServer::with_validity(60s, [this] { return now; });
};

TEST(LockServerTest, OutcomesByEntryState) {
    // Each row puts the table into a state, then runs one operation as "me".
    enum class State { Absent, LiveMine, LiveOther, LapsedMine, LapsedOther };
    enum class Op { Acquire, Refresh, Release };
    const struct {
        State state;
        Op op;
        bool answer;            // acquire/refresh result (release has none)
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
            case Op::Acquire: EXPECT_EQ(s.acquire("r", "me"), c.answer); break;
            case Op::Refresh: EXPECT_EQ(s.refresh("r", "me"), c.answer); break;
            case Op::Release: s.release("r", "me"); break;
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

}  // namespace
}  // namespace zendrovad
