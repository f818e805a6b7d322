#include "zendrova_io/runtime/descriptors.h"

#include "support/runtime_support.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <tuple>
#include <utility>
#include <vector>

namespace zendrova_io::testing {
namespace {

using namespace std::chrono_literals;

// A budget of exactly `n` descriptors, from the process's own limit.
void budget_of(size_t n) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_GT(lim.rlim_cur, n);
    configure_descriptor_budget(static_cast<size_t>(lim.rlim_cur) - n);
    ASSERT_EQ(descriptor_budget(), n);
}

// Grants take what fits and give it back as they go, moved or released.
TEST(DescriptorBudgetTest, GrantsTakeWhatFitsAndGiveItBack) {
    budget_of(10);
    ASSERT_EQ(descriptors_taken(), 0u);
    std::optional<DescriptorGrant> six = DescriptorGrant::try_take(6);
    ASSERT_TRUE(six.has_value());
    EXPECT_FALSE(DescriptorGrant::try_take(5).has_value());
    {
        std::optional<DescriptorGrant> rest = DescriptorGrant::try_take(4);
        ASSERT_TRUE(rest.has_value());
        EXPECT_EQ(descriptors_taken(), 10u);
        EXPECT_FALSE(DescriptorGrant::try_take(1).has_value());
        DescriptorGrant moved = std::move(*rest);
        EXPECT_EQ(rest->count(), 0u);
        EXPECT_EQ(descriptors_taken(), 10u);
    }
    EXPECT_EQ(descriptors_taken(), 6u);
    six->release();
    EXPECT_EQ(descriptors_taken(), 0u);
    EXPECT_FALSE(DescriptorGrant::try_take(11).has_value());
}

Task<std::optional<DescriptorGrant>> give_back_later(DescriptorGrant held, Duration after) {
    co_await sleep(after);
    held.release();
    co_return std::nullopt;
}

// A request that finds no room waits for descriptors given back within its wait, and is
// turned away when none come.
TEST(DescriptorBudgetTest, TakingWaitsBrieflyForRoom) {
    budget_of(8);
    Runtime rt = make_runtime();
    std::optional<DescriptorGrant> all = DescriptorGrant::try_take(8);
    ASSERT_TRUE(all.has_value());

    auto none = drive(rt, take_descriptors(3, 30ms));
    EXPECT_FALSE(none.has_value());

    auto [freed, taken] =
        drive(rt, when_all(give_back_later(std::move(*all), 50ms), take_descriptors(3, 10s)));
    EXPECT_FALSE(freed.has_value());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->count(), 3u);
}

// A request is admitted only while the budget has room for its peak, though it takes
// less; an ask counts net of what its caller holds.
TEST(DescriptorBudgetTest, AsksNeedRoomForTheirPeakNetOfWhatTheyHold) {
    budget_of(10);
    Runtime rt = make_runtime();
    std::optional<DescriptorGrant> socket = DescriptorGrant::try_take(1);
    auto body = drive(rt, take_descriptors(DescriptorAsk{3, 6, 0}, 0ms));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->count(), 3u);
    EXPECT_EQ(descriptors_taken(), 4u);
    EXPECT_EQ(descriptors_taken_by_requests(), 3u);
    // 4 taken: a second body of 3 has no room for a peak of 7.
    EXPECT_FALSE(drive(rt, take_descriptors(DescriptorAsk{3, 7, 0}, 20ms)).has_value());
    // The first one's commit: the rest of its peak, beside what it holds.
    auto rest = drive(rt, take_descriptors(DescriptorAsk{3, 3, body->count()}, 0ms));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(descriptors_taken(), 7u);
    rest->release();
    body->release();
    socket->release();
    EXPECT_EQ(descriptors_taken(), 0u);
    EXPECT_EQ(descriptors_taken_by_requests(), 0u);
}

// An ask above the whole budget waits until no other request holds descriptors (sockets
// of connections aside), then runs alone: nothing else is admitted until it is done. One
// that holds part of its charge itself never waits for that part.
TEST(DescriptorBudgetTest, AnAskAboveTheBudgetRunsAlone) {
    budget_of(8);
    Runtime rt = make_runtime();
    std::optional<DescriptorGrant> socket = DescriptorGrant::try_take(1);
    auto other = drive(rt, take_descriptors(2, 0ms));
    ASSERT_TRUE(other.has_value());

    EXPECT_FALSE(drive(rt, take_descriptors(12, 30ms)).has_value());
    auto [freed, alone] =
        drive(rt, when_all(give_back_later(std::move(*other), 50ms), take_descriptors(12, 10s)));
    EXPECT_FALSE(freed.has_value());
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(descriptors_taken(), 13u);
    EXPECT_FALSE(DescriptorGrant::try_take(1).has_value());
    EXPECT_FALSE(drive(rt, take_descriptors(1, 20ms)).has_value());
    // Its own commit, on top of what it holds: still alone, so it proceeds at once.
    auto commit = drive(rt, take_descriptors(DescriptorAsk{5, 5, alone->count()}, 0ms));
    ASSERT_TRUE(commit.has_value());
    commit->release();
    alone->release();
    EXPECT_EQ(descriptors_taken(), 1u);
    EXPECT_TRUE(drive(rt, take_descriptors(7, 0ms)).has_value());
}

// What the budget holds in the tests below: one connection's socket and a write admitted
// for 4 now with 6 more kept for its commit.
class CommitReserveTest : public ::testing::Test {
protected:
    void SetUp() override {
        budget_of(20);
        socket_ = DescriptorGrant::try_take(1);
        ASSERT_TRUE(socket_.has_value());
        write_ = drive(rt_, admit_descriptors(4, 6, 0ms));
        ASSERT_TRUE(write_.has_value());
        ASSERT_EQ(descriptors_taken(), 5u);
        ASSERT_EQ(descriptors_reserved(), 6u);
    }
    void TearDown() override {
        write_.reset();
        socket_.reset();
        EXPECT_EQ(descriptors_taken(), 0u);
        EXPECT_EQ(descriptors_reserved(), 0u);
    }

    Runtime rt_ = make_runtime();
    std::optional<DescriptorGrant> socket_;
    std::optional<DescriptorAdmission> write_;
};

// A newcomer is admitted only while what is taken, the reserve (or its own rest, when
// larger) and what it takes now fit: 5 taken and 6 reserved leave 9 of 20.
TEST_F(CommitReserveTest, NewcomersFitBesideTheReserve) {
    const struct {
        const char* name;
        size_t take;
        size_t rest;
        bool admitted;
    } cases[] = {
        {"plain, fits", 9, 0, true},
        {"plain, one too many", 10, 0, false},
        {"rest below the reserve", 9, 2, true},
        {"rest below the reserve, one too many", 10, 2, false},
        {"rest above the reserve, fits", 3, 12, true},
        {"rest above the reserve, one too many", 3, 13, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = drive(rt_, admit_descriptors(c.take, c.rest, 0ms));
        EXPECT_EQ(a.has_value(), c.admitted);
        if (a) {
            EXPECT_EQ(descriptors_reserved(), std::max<size_t>(6, c.rest));
        }
        a.reset();
        if (c.rest == 0) {
            // A plain grant, and a connection's socket, the same.
            EXPECT_EQ(drive(rt_, take_descriptors(c.take, 0ms)).has_value(), c.admitted);
            EXPECT_EQ(DescriptorGrant::try_take(c.take).has_value(), c.admitted);
        }
    }
    EXPECT_EQ(descriptors_reserved(), 6u);
}

// However many newcomers come, an admitted write draws its rest at once; what it gave
// back of its first step (shrink_to) is taken again by newcomers, never its rest.
TEST_F(CommitReserveTest, AnAdmittedWriteDrawsItsRestWhileNewcomersArrive) {
    DescriptorGrant before_body = write_->shrink_to(1);
    EXPECT_EQ(before_body.count(), 3u);
    EXPECT_EQ(write_->held(), 1u);
    before_body.release();
    std::vector<DescriptorGrant> newcomers;
    while (auto g = drive(rt_, take_descriptors(1, 0ms))) newcomers.push_back(std::move(*g));
    EXPECT_EQ(newcomers.size(), 12u);  // 20 less the socket, the write's 1 and its 6
    EXPECT_FALSE(DescriptorGrant::try_take(1).has_value());
    EXPECT_TRUE(drive(rt_, write_->draw_rest(0ms)));
    EXPECT_EQ(write_->held(), 7u);
    EXPECT_EQ(write_->rest(), 0u);
    EXPECT_EQ(descriptors_reserved(), 0u);
    EXPECT_EQ(descriptors_taken(), 20u);
}

Task<std::optional<DescriptorGrant>> take_after(Duration after, size_t n, Duration wait) {
    co_await sleep(after);
    Task<std::optional<DescriptorGrant>> take = take_descriptors(n, wait);
    co_return co_await std::move(take);
}

Task<void> release_later(DescriptorAdmission* a, Duration after) {
    co_await sleep(after);
    a->release();
}

// Two admitted writes whose rests the one reserve covers: the second's draw waits for the
// first's commit to end, not for newcomers, who are kept out meanwhile.
TEST_F(CommitReserveTest, ADrawWaitsOnlyForOtherDraws) {
    auto second = drive(rt_, admit_descriptors(2, 6, 0ms));
    ASSERT_TRUE(second.has_value());
    std::vector<DescriptorGrant> newcomers;
    while (auto g = drive(rt_, take_descriptors(1, 0ms))) newcomers.push_back(std::move(*g));
    EXPECT_EQ(descriptors_taken(), 14u);
    ASSERT_TRUE(drive(rt_, write_->draw_rest(0ms)));
    EXPECT_EQ(descriptors_taken(), 20u);
    auto [released, newcomer, second_drawn] = drive(
        rt_,
        when_all(release_later(&*write_, 60ms), take_after(20ms, 1, 0ms), second->draw_rest(10s)));
    (void)released;
    EXPECT_FALSE(newcomer.has_value());
    EXPECT_TRUE(second_drawn);
    EXPECT_EQ(second->held(), 8u);
    second.reset();
    newcomers.clear();
}

using Events = std::vector<std::string>;

// An admission of `take` now and `rest` later that records when it is admitted, draws its
// rest after `hold`, holds that as long, and records its end.
Task<bool> admit_and_run(Events* events, std::string name, size_t take, size_t rest, Duration after,
                         Duration hold) {
    co_await sleep(after);
    Task<std::optional<DescriptorAdmission>> admit = admit_descriptors(take, rest, 10s);
    std::optional<DescriptorAdmission> a = co_await std::move(admit);
    if (!a) co_return false;
    events->push_back(name + " admitted");
    co_await sleep(hold);
    Task<bool> draw = a->draw_rest(0ms);
    if (!co_await std::move(draw)) co_return false;
    events->push_back(name + " drew");
    co_await sleep(hold);
    a->release();
    events->push_back(name + " done");
    co_return true;
}

// A charge above the whole budget waits for the requests in flight, and newcomers wait
// behind it rather than pass it: in flight, a write (its commit drawn while the charge
// waits) and a plain grant; the charge (12 of a budget of 10) is admitted once both end,
// draws at once above the budget, and the newcomer that came after it runs after it. Two
// such charges run in their order of arrival.
TEST(DescriptorBudgetTest, AChargeAboveTheBudgetIsNotPassedByNewcomers) {
    budget_of(10);
    Runtime rt = make_runtime();
    std::optional<DescriptorGrant> socket = DescriptorGrant::try_take(1);
    auto plain = drive(rt, take_descriptors(2, 0ms));
    ASSERT_TRUE(plain.has_value());
    Events events;
    auto [in_flight, released, alone, second, newcomer] =
        drive(rt, when_all(admit_and_run(&events, "write", 2, 3, 0ms, 40ms),
                           give_back_later(std::move(*plain), 60ms),
                           admit_and_run(&events, "alone", 4, 8, 10ms, 20ms),
                           admit_and_run(&events, "second alone", 11, 0, 20ms, 20ms),
                           admit_and_run(&events, "newcomer", 1, 0, 30ms, 0ms)));
    (void)released;
    EXPECT_TRUE(in_flight);
    EXPECT_TRUE(alone);
    EXPECT_TRUE(second);
    EXPECT_TRUE(newcomer);
    const Events expected = {"write admitted",        "write drew",        "write done",
                             "alone admitted",        "alone drew",        "alone done",
                             "second alone admitted", "second alone drew", "second alone done",
                             "newcomer admitted",     "newcomer drew",     "newcomer done"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(descriptors_taken(), 1u);
    EXPECT_EQ(descriptors_reserved(), 0u);
}

// A charge above the budget that finds no moment alone in its wait leaves the queue:
// newcomers are admitted again. A wait whose scope is cancelled ends then, not at its
// deadline.
TEST(DescriptorBudgetTest, AChargeAboveTheBudgetThatTimesOutLetsNewcomersIn) {
    budget_of(10);
    Runtime rt = make_runtime();
    auto held = drive(rt, take_descriptors(2, 0ms));
    ASSERT_TRUE(held.has_value());
    auto [alone, newcomer] =
        drive(rt, when_all(admit_descriptors(4, 8, 40ms), take_after(10ms, 1, 10s)));
    EXPECT_FALSE(alone.has_value());
    EXPECT_TRUE(newcomer.has_value());

    const auto started = std::chrono::steady_clock::now();
    auto cut = drive(rt, timeout(30ms, admit_descriptors(4, 8, 10s)));
    EXPECT_TRUE(!cut || !cut->has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(drive(rt, take_descriptors(1, 0ms)).has_value());
}

}  // namespace
}  // namespace zendrova_io::testing
