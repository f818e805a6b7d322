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
// turned away when none come, or at once when it asks for more than the whole budget.
TEST(DescriptorBudgetTest, TakingWaitsBrieflyForRoom) {
    budget_of(8);
    Runtime rt = make_runtime();
    std::optional<DescriptorGrant> all = DescriptorGrant::try_take(8);
    ASSERT_TRUE(all.has_value());

    auto none = drive(rt, take_descriptors(3, 30ms));
    EXPECT_FALSE(none.has_value());
    const auto start = std::chrono::steady_clock::now();
    auto too_many = drive(rt, take_descriptors(9, 10s));
    EXPECT_FALSE(too_many.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    auto [freed, taken] =
        drive(rt, when_all(give_back_later(std::move(*all), 50ms), take_descriptors(3, 10s)));
    EXPECT_FALSE(freed.has_value());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->count(), 3u);
}

}  // namespace
}  // namespace zendrova_io::testing
