#include "zendrova_io/runtime/descriptors.h"

#include "support/runtime_support.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sys/resource.h>
#include <tuple>
#include <utility>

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

}  // namespace
}  // namespace zendrova_io::testing
