#include "zendrova_io/runtime/task.h"

#include "support/runtime_support.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace zendrova_io {
namespace {

using namespace std::chrono_literals;

using testing::make_runtime;

Task<int> value_of(int v) { co_return v; }

Task<int> add(int a, int b) {
    int x = co_await value_of(a);
    int y = co_await value_of(b);
    co_return x + y;
}

TEST(TaskTest, NestedTasksReturnValues) {
    Runtime rt = make_runtime();
    EXPECT_EQ(rt.block_on(add(2, 3)), 5);
}

Task<void> record(std::vector<std::string>* log, std::string name) {
    log->push_back(name + ":start");
    co_await sleep(0ms);
    log->push_back(name + ":end");
}

Task<void> lazy_root(std::vector<std::string>* log) {
    Task<void> t = record(log, "child");
    log->push_back("created");  // a task does nothing until awaited
    co_await t;
    log->push_back("awaited");
}

TEST(TaskTest, TasksAreLazyAndResumeTheirAwaiter) {
    Runtime rt = make_runtime();
    std::vector<std::string> log;
    rt.block_on(lazy_root(&log));
    EXPECT_EQ(log, (std::vector<std::string>{"created", "child:start", "child:end", "awaited"}));
}

// A long chain of synchronous completions must not grow the stack (symmetric transfer).
Task<int> countdown(int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += co_await value_of(1);
    co_return sum;
}

TEST(TaskTest, LongSynchronousChainsDoNotOverflow) {
    Runtime rt = make_runtime();
    EXPECT_EQ(rt.block_on(countdown(200000)), 200000);
}

Task<Result<int, std::string>> fails_if(bool fail) {
    if (fail) co_return unexpected(std::string("refused"));
    co_return 7;
}

Task<Result<int, std::string>> uses_try(bool fail) {
    ZV_CO_TRY(int v, co_await fails_if(fail));
    co_return v * 2;
}

TEST(TaskTest, ErrorsTravelAsValues) {
    Runtime rt = make_runtime();
    auto ok = rt.block_on(uses_try(false));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 14);
    auto bad = rt.block_on(uses_try(true));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "refused");
}

Task<int> throws() {
    throw std::runtime_error("boom");
    co_return 0;
}

TEST(TaskTest, EscapedExceptionReachesBlockOn) {
    Runtime rt = make_runtime();
    EXPECT_THROW(rt.block_on(throws()), std::runtime_error);
}

Task<void> push_after(std::vector<int>* out, int v, std::chrono::milliseconds d) {
    co_await sleep(d);
    out->push_back(v);
}

Task<void> push_at(std::vector<int>* out, int v, MonoTime when) {
    co_await sleep_until(when);
    out->push_back(v);
}

Task<void> spawn_and_wait(std::vector<int>* out) {
    // Deadlines well ahead of the start, so that a slow machine cannot let one pass
    // before its task has even started.
    MonoTime base = std::chrono::steady_clock::now() + 200ms;
    spawn(push_at(out, 3, base + 30ms));
    spawn(push_at(out, 1, base));
    spawn(push_at(out, 2, base + 10ms));
    out->push_back(0);  // spawned tasks start only at the loop's next turn
    co_await sleep_until(base + 60ms);
}

TEST(RuntimeTest, SpawnedTasksRunConcurrentlyInDeadlineOrder) {
    Runtime rt = make_runtime();
    std::vector<int> out;
    rt.block_on(spawn_and_wait(&out));
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
}

Task<void> spawn_forever(int* finished) {
    spawn(push_after(nullptr, 0, 3600s));  // would crash if it ever ran to the end
    ++*finished;
    co_return;
}

TEST(RuntimeTest, BlockOnDoesNotWaitForSpawnedTasks) {
    Runtime rt = make_runtime();
    int finished = 0;
    rt.block_on(spawn_forever(&finished));
    EXPECT_EQ(finished, 1);
}

Task<void> sleeps(std::chrono::milliseconds d) { co_await sleep(d); }

TEST(RuntimeTest, SleepWaitsAtLeastItsDuration) {
    Runtime rt = make_runtime();
    auto start = std::chrono::steady_clock::now();
    rt.block_on(sleeps(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

Task<int> after(int v, std::chrono::milliseconds d) {
    co_await sleep(d);
    co_return v;
}

Task<Result<int, std::string>> maybe_after(int v, std::chrono::milliseconds d) {
    co_await sleep(d);
    if (v < 0) co_return unexpected(std::string("disk ") + std::to_string(-v) + " failed");
    co_return v;
}

// Sets `*mine` as it begins and gives `v` once `*peer` is set: of two such tasks each
// ends only when they run side by side. One run after the other's end waits in vain (up
// to a bound) and gives -1.
Task<int> meet(int v, bool* mine, const bool* peer) {
    *mine = true;
    const MonoTime until = std::chrono::steady_clock::now() + 30s;
    while (!*peer && std::chrono::steady_clock::now() < until) co_await sleep(1ms);
    co_return *peer ? v : -1;
}

TEST(WhenAllTest, KeepsIndexOrderWhateverTheFinishOrder) {
    Runtime rt = make_runtime();
    std::vector<Task<int>> tasks;
    tasks.push_back(after(10, 30ms));
    tasks.push_back(after(20, 0ms));
    tasks.push_back(value_of(30));
    tasks.push_back(after(40, 10ms));
    std::vector<int> got = rt.block_on(when_all(std::move(tasks)));
    EXPECT_EQ(got, (std::vector<int>{10, 20, 30, 40}));
    // All run at once, not one after another: two tasks that each wait for the other to
    // begin both end.
    bool first_began = false;
    bool second_began = false;
    std::vector<Task<int>> pair;
    pair.push_back(meet(1, &first_began, &second_began));
    pair.push_back(meet(2, &second_began, &first_began));
    EXPECT_EQ(rt.block_on(when_all(std::move(pair))), (std::vector<int>{1, 2}));
}

TEST(WhenAllTest, MixedResultsAreKeptPerIndex) {
    Runtime rt = make_runtime();
    std::vector<Task<Result<int, std::string>>> tasks;
    tasks.push_back(maybe_after(1, 5ms));
    tasks.push_back(maybe_after(-2, 0ms));
    tasks.push_back(maybe_after(3, 1ms));
    tasks.push_back(maybe_after(-4, 2ms));
    auto got = rt.block_on(when_all(std::move(tasks)));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0] && *got[0] == 1);
    ASSERT_FALSE(got[1]);
    EXPECT_EQ(got[1].error(), "disk 2 failed");
    EXPECT_TRUE(got[2] && *got[2] == 3);
    ASSERT_FALSE(got[3]);
    EXPECT_EQ(got[3].error(), "disk 4 failed");
}

TEST(WhenAllTest, EmptyAndVoidAndFixedForms) {
    Runtime rt = make_runtime();
    EXPECT_TRUE(rt.block_on(when_all(std::vector<Task<int>>{})).empty());

    std::vector<int> order;
    std::vector<Task<void>> voids;
    voids.push_back(push_after(&order, 2, 5ms));
    voids.push_back(push_after(&order, 1, 0ms));
    rt.block_on(when_all(std::move(voids)));
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    auto [a, b, c] = rt.block_on(when_all(after(1, 3ms), value_of(2), sleeps(1ms)));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    (void)c;
}

// Counts itself among the tasks running while it sleeps, noting the most at once; an odd
// `v` fails. It stays running until `full` tasks have been seen at once (or a generous
// bound passes), so that on a slow machine no task ends before the last of a full width
// has started.
Task<Result<int, std::string>> counted(int v, int* running, int* most, int full) {
    *most = std::max(*most, ++*running);
    for (int waited = 0; *most < full && waited < 10'000; ++waited) {
        co_await sleep(std::chrono::milliseconds(1));
    }
    co_await sleep(std::chrono::milliseconds(1 + v % 3));
    --*running;
    if (v % 2 != 0) co_return unexpected("task " + std::to_string(v) + " failed");
    co_return v;
}

// The bounded form keeps index order and each task's failure its own, with no more than
// its width of the tasks running at once (a width of zero runs one).
TEST(WhenAllTest, BoundedRunsAtMostItsWidthAtOnce) {
    Runtime rt = make_runtime();
    for (const size_t width : {size_t{0}, size_t{1}, size_t{3}, size_t{20}}) {
        SCOPED_TRACE(width);
        int running = 0;
        int most = 0;
        std::vector<Task<Result<int, std::string>>> tasks;
        const int full = static_cast<int>(std::clamp<size_t>(width, 1, 10));
        for (int v = 0; v < 10; ++v) tasks.push_back(counted(v, &running, &most, full));
        auto got = rt.block_on(when_all_bounded(std::move(tasks), width));
        ASSERT_EQ(got.size(), 10u);
        for (int v = 0; v < 10; ++v) {
            if (v % 2 == 0) {
                EXPECT_TRUE(got[v] && *got[v] == v) << v;
            } else {
                ASSERT_FALSE(got[v]) << v;
                EXPECT_EQ(got[v].error(), "task " + std::to_string(v) + " failed");
            }
        }
        EXPECT_EQ(most, full);
    }
    EXPECT_TRUE(rt.block_on(when_all_bounded(std::vector<Task<int>>{}, 4)).empty());
}

Task<int> join_value() {
    JoinHandle<int> h = spawn_joinable(after(5, 1ms));
    auto r = co_await h;
    co_return r ? *r : -1;
}

Task<std::string> join_panicked() {
    JoinHandle<int> h = spawn_joinable(throws());
    auto r = co_await h;
    if (r) co_return "no error";
    co_return r.error().message();
}

Task<Result<int, JoinError>> await_join(JoinHandle<int>* h) { co_return co_await *h; }

Task<std::string> join_with_timeout() {
    JoinHandle<int> h = spawn_joinable(after(5, 20ms));
    Task<Result<int, JoinError>> wait = await_join(&h);
    auto cut = co_await timeout(1ms, std::move(wait));
    if (cut) co_return "the wait was not cut short";
    auto full = co_await h;  // the task went on; the handle can still be awaited
    co_return full ? std::to_string(*full) : full.error().message();
}

TEST(JoinHandleTest, ReportsValueAndAbnormalEnd) {
    Runtime rt = make_runtime();
    EXPECT_EQ(rt.block_on(join_value()), 5);
    EXPECT_EQ(rt.block_on(join_panicked()), "task panicked: boom");
    EXPECT_EQ(rt.block_on(join_with_timeout()), "5");
}

Task<Result<int, TimedOut>> time_limited(std::chrono::milliseconds limit,
                                         std::chrono::milliseconds work) {
    Task<int> inner = after(9, work);
    co_return co_await timeout(limit, std::move(inner));
}

TEST(TimeoutTest, SleepBeyondTheLimitTimesOut) {
    Runtime rt = make_runtime();
    auto start = std::chrono::steady_clock::now();
    auto late = rt.block_on(time_limited(10ms, 3600s));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), TimedOut{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    auto early = rt.block_on(time_limited(3600s, 1ms));
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, 9);
}

// Nested timeouts: the outer, shorter one reaches the inner task.
Task<bool> nested_timeouts() {
    Task<Result<int, TimedOut>> inner = time_limited(3600s, 3600s);
    auto r = co_await timeout(5ms, std::move(inner));
    co_return !r.has_value();
}

TEST(TimeoutTest, OuterTimeoutCancelsInnerScope) {
    Runtime rt = make_runtime();
    EXPECT_TRUE(rt.block_on(nested_timeouts()));
}

struct Flag {
    int* count;
    ~Flag() { ++*count; }
};

Task<void> hold_forever(int* started, int* destroyed) {
    Flag f{destroyed};
    ++*started;
    co_await sleep(3600s);
}

Task<void> spawn_holders(int* destroyed) {
    int started = 0;
    spawn(hold_forever(&started, destroyed));
    spawn(hold_forever(&started, destroyed));
    while (started < 2) co_await sleep(1ms);
}

TEST(RuntimeTest, DestroyingRuntimeDestroysPendingTasks) {
    int destroyed = 0;
    {
        Runtime rt = make_runtime();
        rt.block_on(spawn_holders(&destroyed));
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace zendrova_io
