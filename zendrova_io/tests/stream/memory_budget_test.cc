// The response budget: charges net of what a reader holds, bounded waits, grants in order
// with begun answers first and newcomers before connections that already hold memory, the
// room a begun answer keeps, and waits that end on cancellation.

#include "zendrova_io/stream/memory_budget.h"

#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zendrova_io {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

std::shared_ptr<BudgetShare> share_of(std::size_t process, std::size_t connection,
                                      Duration wait = kDefaultBudgetWait) {
    return std::make_shared<BudgetShare>(BudgetLimits{process, connection, wait});
}

class MemoryBudgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = create_runtime();
        ASSERT_TRUE(rt.has_value()) << rt.error().message();
        rt_.emplace(std::move(rt).value());
    }
    void TearDown() override {
        EXPECT_EQ(response_memory_in_use(), 0u);
        EXPECT_EQ(response_budget_waiters(), 0u);
    }

    std::optional<Runtime> rt_;
};

// A charge counts net of what its reader holds: a reader's own bytes never refuse it,
// while everyone else's do, in the connection's share and in the process's budget alike.
TEST_F(MemoryBudgetTest, ChargesCountNetOfWhatTheReaderHolds) {
    const struct {
        const char* name;
        std::size_t process, connection;
        std::size_t mine;    // what the asking reader holds
        std::size_t shared;  // what another reader of the same connection holds
        std::size_t other;   // what a reader of another connection holds
        std::size_t ask;
        bool fits;
    } cases[] = {
        {"own bytes beyond the share", 64 * kMiB, 8 * kMiB, 10 * kMiB, 0, 0, 8 * kMiB, true},
        {"own bytes beyond the process", 8 * kMiB, 8 * kMiB, 8 * kMiB, 0, 0, 4 * kMiB, true},
        {"a sibling's bytes fill the share", 64 * kMiB, 8 * kMiB, 2 * kMiB, 6 * kMiB, 0, 4 * kMiB,
         false},
        {"a sibling leaves room", 64 * kMiB, 8 * kMiB, 2 * kMiB, 4 * kMiB, 0, 4 * kMiB, true},
        {"another connection fills the process", 8 * kMiB, 8 * kMiB, 4 * kMiB, 0, 6 * kMiB,
         4 * kMiB, false},
        {"another connection leaves room", 16 * kMiB, 8 * kMiB, 4 * kMiB, 0, 6 * kMiB, 4 * kMiB,
         true},
        {"others hold nothing: one charge beyond every limit", 8 * kMiB, 8 * kMiB, 1 * kMiB, 0, 0,
         32 * kMiB, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = share_of(c.process, c.connection);
        auto me = conn->reader();
        auto sibling = conn->reader();
        auto elsewhere = share_of(c.process, c.connection)->reader();
        MemoryCharge held = me->force(c.mine);
        MemoryCharge sibling_held = sibling->force(c.shared);
        MemoryCharge other_held = elsewhere->force(c.other);
        EXPECT_EQ(conn->used(), c.mine + c.shared);
        std::optional<MemoryCharge> got = me->try_charge(c.ask);
        EXPECT_EQ(got.has_value(), c.fits);
        // The connection's own charges (the server's) count everything its readers hold.
        if (c.mine + c.shared > c.connection) {
            EXPECT_FALSE(conn->try_charge(1).has_value());
        }
        got.reset();
        held.release();
        sibling_held.release();
        other_held.release();
        me->end();  // the room a reader keeps goes back when it ends
        EXPECT_EQ(conn->used(), 0u);
    }
}

Task<Result<MemoryCharge, IoError>> ask(std::shared_ptr<BudgetShare> s, std::size_t n) {
    co_return co_await s->charge(n);
}

// A reader that holds more than its share asks for its next round and gets it at once:
// it never waits on its own bytes.
TEST_F(MemoryBudgetTest, AReaderNeverWaitsOnItsOwnBytes) {
    auto conn = share_of(16 * kMiB, 16 * kMiB);
    auto me = conn->reader();
    std::vector<MemoryCharge> rounds;
    for (int i = 0; i < 4; ++i) {
        auto got = rt_->block_on(timeout(1s, ask(me, 12 * kMiB)));
        ASSERT_TRUE(got.has_value()) << "round " << i << " waited";
        ASSERT_TRUE(got->has_value()) << got->error().message();
        rounds.push_back(std::move(*got).value());
    }
    EXPECT_EQ(conn->used(), 48 * kMiB);
    rounds.clear();
}

// A wait that finds no room ends after the share's wait bound with its own error, and
// counts as a waiter while it waits; a wait whose scope is cancelled ends at once with
// the cancellation's error. Neither holds anything afterwards.
TEST_F(MemoryBudgetTest, WaitsEndTimedOutOrCancelled) {
    auto holder = share_of(8 * kMiB, 8 * kMiB)->reader();
    MemoryCharge all = holder->force(8 * kMiB);
    auto waiter = share_of(8 * kMiB, 8 * kMiB, 100ms)->reader();

    const auto probe = [](std::size_t* seen) -> Task<void> {
        co_await sleep(20ms);
        *seen = response_budget_waiters();
    };
    std::size_t seen = 0;
    const auto started = std::chrono::steady_clock::now();
    auto both = rt_->block_on([&]() -> Task<Result<MemoryCharge, IoError>> {
        spawn(probe(&seen));
        co_return co_await ask(waiter, kMiB);
    }());
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(seen, 1u);
    ASSERT_FALSE(both.has_value());
    EXPECT_TRUE(is_response_memory_timeout(both.error()));
    EXPECT_EQ(both.error().message(), response_memory_timed_out().message());
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(waiter->used(), 0u);

    // Cancelled by its caller's time-out long before its own bound.
    auto patient = share_of(8 * kMiB, 8 * kMiB, 60s)->reader();
    auto cut = rt_->block_on(timeout(50ms, ask(patient, kMiB)));
    EXPECT_FALSE(cut.has_value());
    EXPECT_EQ(response_budget_waiters(), 0u);
    // The error a caller that outlives the cancellation sees is its own kind.
    EXPECT_FALSE(is_response_memory_timeout(response_memory_cancelled()));
    EXPECT_TRUE(response_memory_cancelled().cancelled());
    all.release();
}

Task<void> take_in_turn(std::shared_ptr<BudgetShare> s, std::size_t n, std::string name,
                        std::vector<std::string>* order, std::vector<MemoryCharge>* kept) {
    auto got = co_await s->charge(n);
    if (!got) co_return;
    order->push_back(std::move(name));
    kept->push_back(std::move(got).value());
}

// Lets the loop run until `done()` holds or a generous limit passes, so that a loaded
// machine cannot make a grant look late; what must not happen is still judged after a
// short sleep.
template <typename F>
Task<void> until(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) co_await sleep(1ms);
}
// Bytes that come back go to the waiters whose connection holds nothing first, whatever
// their arrival: the queued streams of a connection that holds memory cannot retake every
// byte before a newcomer gets any.
TEST_F(MemoryBudgetTest, NewcomersAreServedBeforeConnectionsThatHoldMemory) {
    constexpr std::size_t kBudget = 16 * kMiB;
    auto busy = share_of(kBudget, kBudget);
    MemoryCharge held = busy->reader()->force(kBudget);
    auto fresh = share_of(kBudget, kBudget);
    std::vector<std::string> order;
    std::vector<MemoryCharge> kept;
    rt_->block_on([&]() -> Task<void> {
        // The busy connection's second stream asks first, then a newcomer.
        spawn(take_in_turn(busy->reader(), 8 * kMiB, "busy", &order, &kept));
        co_await until([] { return response_budget_waiters() == 1; });
        spawn(take_in_turn(fresh->reader(), 8 * kMiB, "fresh", &order, &kept));
        co_await until([] { return response_budget_waiters() == 2; });
        EXPECT_EQ(response_budget_waiters(), 2u);
        // Room for one of them.
        (void)held.take(8 * kMiB);
        co_await until([&] { return !order.empty(); });
        co_await sleep(5ms);
        EXPECT_EQ(order, std::vector<std::string>{"fresh"});
        held.release();
        co_await until([&] { return order.size() == 2; });
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"fresh", "busy"}));
    kept.clear();
}

// Waits are granted in arrival order within their precedence, and nobody passes a waiter
// that waits for room in the process's budget: not a smaller waiter behind it, not a new
// ask that would fit. A waiter held back only by its own connection's share holds back no
// one else. Answers that have begun go before those that have not, whatever their arrival.
TEST_F(MemoryBudgetTest, GrantsInOrderWithBegunAnswersFirst) {
    constexpr std::size_t kBudget = 16 * kMiB;
    MemoryCharge held = share_of(kBudget, kBudget)->reader()->force(13 * kMiB);
    // A connection at its own share, whose second stream waits on its first one.
    auto full = share_of(kBudget, 2 * kMiB);
    MemoryCharge full_held = full->reader()->force(2 * kMiB);
    // A begun answer.
    auto begun = share_of(kBudget, kBudget)->reader();
    MemoryCharge begun_held = begun->force(kMiB);
    begun->begin();
    std::vector<std::string> order;
    std::vector<MemoryCharge> kept;
    const auto fresh = [&] { return share_of(kBudget, kBudget)->reader(); };
    rt_->block_on([&]() -> Task<void> {
        spawn(take_in_turn(full->reader(), kMiB, "own-share", &order, &kept));
        co_await until([] { return response_budget_waiters() == 1; });
        spawn(take_in_turn(fresh(), 6 * kMiB, "big", &order, &kept));
        co_await until([] { return response_budget_waiters() == 2; });
        spawn(take_in_turn(fresh(), 2 * kMiB, "small", &order, &kept));
        co_await until([] { return response_budget_waiters() == 3; });
        spawn(take_in_turn(begun, 4 * kMiB, "begun", &order, &kept));
        co_await until([] { return response_budget_waiters() == 4; });
        EXPECT_EQ(response_budget_waiters(), 4u);
        // Room for the begun answer only: the big one waits, the small one does not pass it.
        (void)held.take(4 * kMiB);
        co_await until([&] { return !order.empty(); });
        co_await sleep(5ms);
        EXPECT_EQ(order, std::vector<std::string>{"begun"});
        // A new ask that would fit waits behind the big one too.
        (void)held.take(4 * kMiB);
        spawn(take_in_turn(fresh(), kMiB, "late", &order, &kept));
        co_await until([] { return response_budget_waiters() == 4; });
        co_await sleep(5ms);
        EXPECT_EQ(order, std::vector<std::string>{"begun"});
        // Room for all but the connection at its share, which the others pass.
        held.release();
        co_await until([&] { return order.size() >= 4; });
        co_await sleep(5ms);
        EXPECT_EQ(order, (std::vector<std::string>{"begun", "big", "small", "late"}));
        // It moves as soon as its own connection's bytes go.
        full_held.release();
        co_await until([&] { return order.size() == 5; });
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"begun", "big", "small", "late", "own-share"}));
    kept.clear();
    { MemoryCharge gone = std::move(begun_held); }
    begun.reset();
}

// A begun answer keeps the room of the most it held since it began: what it gives back
// stays its own, newer waiters cannot take it, and its next round up to that mark is
// granted at once while they wait. The room goes back to everyone when the reader's share
// ends.
TEST_F(MemoryBudgetTest, ABegunAnswerKeepsItsRoom) {
    constexpr std::size_t kBudget = 8 * kMiB;
    auto reader = share_of(kBudget, kBudget)->reader();
    std::vector<std::string> order;
    std::vector<MemoryCharge> kept;
    rt_->block_on([&]() -> Task<void> {
        auto first = co_await reader->charge(4 * kMiB);
        EXPECT_TRUE(first.has_value());
        reader->begin();
        MemoryCharge other = share_of(kBudget, kBudget)->reader()->force(4 * kMiB);
        spawn(take_in_turn(share_of(kBudget, kBudget)->reader(), 2 * kMiB, "newer", &order, &kept));
        co_await until([] { return response_budget_waiters() == 1; });
        // Its round went to its client and comes back: kept, not given to the waiter.
        { MemoryCharge sent = std::move(first).value(); }
        co_await sleep(5ms);
        EXPECT_TRUE(order.empty());
        EXPECT_EQ(reader->kept(), 4 * kMiB);
        EXPECT_EQ(response_memory_in_use(), kBudget);
        // Its next round comes from its room, at once, though someone waits.
        std::optional<MemoryCharge> next = reader->try_charge(4 * kMiB);
        EXPECT_TRUE(next.has_value());
        EXPECT_EQ(reader->kept(), 0u);
        // A part of the round given back is kept too.
        (void)next->take(kMiB);
        EXPECT_EQ(reader->kept(), kMiB);
        next.reset();
        EXPECT_EQ(reader->kept(), 4 * kMiB);
        // The reader ends: its room goes to the waiter.
        reader.reset();
        co_await until([&] { return !order.empty(); });
        EXPECT_EQ(order, std::vector<std::string>{"newer"});
        other.release();
    }());
    kept.clear();
}

// The room a reader keeps follows its latest grant and its pace: a round smaller than its
// room gives the rest back, and lower_room gives back what its next rounds no longer need.
TEST_F(MemoryBudgetTest, TheRoomFollowsTheLatestRoundAndThePace) {
    constexpr std::size_t kBudget = 64 * kMiB;
    auto reader = share_of(kBudget, kBudget)->reader();
    std::optional<MemoryCharge> round = reader->try_charge(8 * kMiB);
    ASSERT_TRUE(round.has_value());
    reader->begin();
    round.reset();
    EXPECT_EQ(reader->kept(), 8 * kMiB);
    // A smaller round: its room is taken, the rest goes back.
    round = reader->try_charge(2 * kMiB);
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(reader->kept(), 0u);
    EXPECT_EQ(response_memory_in_use(), 2 * kMiB);
    // Its client takes half of it; its pace needs a round of one more MiB only.
    (void)round->take(kMiB);
    EXPECT_EQ(reader->kept(), kMiB);
    reader->lower_room(kMiB);
    EXPECT_EQ(reader->kept(), 0u);
    EXPECT_EQ(response_memory_in_use(), kMiB);
    round.reset();
    EXPECT_EQ(reader->kept(), kMiB);
    reader->end();
    EXPECT_EQ(response_memory_in_use(), 0u);
}

// A begun reader that asks for its next round while its client has not taken its last one
// waits on its own client only: a newcomer on another thread is served from the room that
// comes back there, and when the reader's wait reaches its bound it gets the round beyond
// the budget instead of failing. An ask beyond what it holds still fails at the bound.
TEST_F(MemoryBudgetTest, BegunReadersWaitingOnTheirOwnClientHoldNobodyBack) {
    constexpr std::size_t kBudget = 16 * kMiB;
    MemoryCharge others = share_of(kBudget, kBudget)->reader()->force(13 * kMiB);
    auto slow = share_of(kBudget, kBudget, 500ms)->reader();
    // Its last round, which its client has not taken yet.
    std::optional<MemoryCharge> last = slow->force(4 * kMiB);
    slow->begin();
    std::vector<std::string> order;
    std::vector<MemoryCharge> kept;
    std::optional<Result<MemoryCharge, IoError>> newcomer;
    rt_->block_on([&]() -> Task<void> {
        spawn(take_in_turn(slow, 4 * kMiB, "slow", &order, &kept));
        co_await until([] { return response_budget_waiters() == 1; });
        // Another thread: a newcomer waits, then room comes back there.
        std::thread elsewhere([&] {
            auto rt = create_runtime();
            ASSERT_TRUE(rt.has_value());
            newcomer = rt->block_on([&]() -> Task<Result<MemoryCharge, IoError>> {
                auto asker = share_of(kBudget, kBudget, 400ms)->reader();
                spawn([](MemoryCharge* from) -> Task<void> {
                    co_await sleep(20ms);
                    (void)from->take(3 * kMiB);
                }(&others));
                co_return co_await asker->charge(kMiB);
            }());
        });
        elsewhere.join();
        co_await until([&] { return !order.empty(); });
    }());
    ASSERT_TRUE(newcomer.has_value());
    EXPECT_TRUE(newcomer->has_value()) << "the newcomer was held back";
    ASSERT_EQ(order, std::vector<std::string>{"slow"});
    newcomer.reset();
    kept.clear();
    last.reset();
    slow->end();

    // The budget full, its wait ends at its bound with the round, past the budget.
    auto patient = share_of(kBudget, kBudget, 100ms)->reader();
    last = patient->try_charge(4 * kMiB);
    ASSERT_TRUE(last.has_value());
    patient->begin();
    MemoryCharge more = share_of(kBudget, kBudget)->reader()->force(3 * kMiB);
    auto got = rt_->block_on(ask(patient, 4 * kMiB));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(response_memory_in_use(), kBudget + 5 * kMiB);
    got = Result<MemoryCharge, IoError>(MemoryCharge());
    last.reset();
    patient->end();

    // Asking more than it holds, it is cut at the bound as any other ask.
    auto greedy = share_of(kBudget, kBudget, 100ms)->reader();
    last = greedy->force(4 * kMiB);
    greedy->begin();
    auto failed = rt_->block_on(ask(greedy, 8 * kMiB));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(is_response_memory_timeout(failed.error()));
    last.reset();
    greedy->end();
    more.release();
    others.release();
}

}  // namespace
}  // namespace zendrova_io
