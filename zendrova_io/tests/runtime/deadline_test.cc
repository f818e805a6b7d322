// The deadline of the test helpers: a hung asynchronous test step fails with a message.

#include "support/runtime_support.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace zendrova_io {
namespace {

using namespace std::chrono_literals;

Task<int> answer() { co_return 42; }
// Waits far longer than any deadline (a cancellation ends the sleep).
Task<void> hung() { co_await sleep(1h); }

TEST(TestDeadlineTest, AStepThatEndsGivesItsValue) {
    Runtime rt = testing::make_runtime();
    EXPECT_EQ(testing::drive(rt, answer()), 42);
}

TEST(TestDeadlineTest, AHungStepIsCancelledAndFailsWithTheTestsName) {
    Runtime rt = testing::make_runtime();
    try {
        testing::drive(rt, hung(), 1s);
        ADD_FAILURE() << "a hung step returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "TestDeadlineTest.AHungStepIsCancelledAndFailsWithTheTestsName: async test "
                  "step still running after 1 s (cancelled)");
    }
    // The runtime stays usable for the next step.
    EXPECT_EQ(testing::drive(rt, answer()), 42);
}

TEST(TestDeadlineDeathTest, TheWatchdogEndsAProcessThatDoesNotReturn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            testing::Watchdog::instance().arm(std::chrono::steady_clock::now() + 100ms,
                                              "stuck in a blocking call");
            std::this_thread::sleep_for(30s);
        },
        "FATAL: stuck in a blocking call");
}

}  // namespace
}  // namespace zendrova_io
