/*
 * Checks that Result holds either a value or an error, that the ZV_TRY macros pass errors up, and
 * that reading the absent side ends the process.
 */
#include "zendrova_io/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zendrova_io {
namespace {

struct Narrow {
    int code;
};
struct Wide {
    // Not explicit, so a Narrow converts by itself; the added 100 proves that this constructor
    // ran, turning 7 into 107.
    Wide(Narrow n) : code(n.code + 100) {}
    int code;
};

Result<int, Narrow> parse(bool ok) {
    if (!ok) return unexpected(Narrow{7});
    return 42;
}

Result<std::string, Wide> chain(bool ok) {
    ZV_TRY(int v, parse(ok));
    return std::to_string(v);
}

Result<void, Wide> chain_void(bool ok) {
    ZV_TRY_VOID(parse(ok));
    return {};
}

TEST(ResultTest, TryPropagatesAndConvertsErrors) {
    auto good = chain(true);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "42");

    auto bad = chain(false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 107);

    EXPECT_TRUE(chain_void(true));
    EXPECT_EQ(chain_void(false).error().code, 107);
}

TEST(ResultTest, HoldsMoveOnlyValues) {
    Result<std::unique_ptr<int>, Narrow> r = std::make_unique<int>(5);
    ASSERT_TRUE(r);
    // A unique_ptr cannot be copied, so value() on an rvalue has to move it out.
    std::unique_ptr<int> p = std::move(r).value();
    EXPECT_EQ(*p, 5);
    EXPECT_EQ(parse(false).value_or(3), 3);
}

TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
    EXPECT_DEATH((void)parse(false).value(), "Result holds an error");
    EXPECT_DEATH((void)parse(true).error(), "Result holds a value");
}

}  // namespace
}  // namespace zendrova_io
