#include "zendrova_io/runtime/channel.h"

#include "support/runtime_support.h"
#include "zendrova_io/clock.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_io {
namespace {

using namespace std::chrono_literals;

using testing::make_runtime;

Task<void> produce(Rc<Channel<int>> ch, int n, std::vector<std::string>* log) {
    for (int i = 0; i < n; ++i) {
        auto r = co_await ch->send(i);
        log->push_back(r ? "sent " + std::to_string(i) : "send failed " + std::to_string(i));
    }
    ch->close();
}

Task<void> consume(Rc<Channel<int>> ch, std::vector<std::string>* log) {
    for (;;) {
        std::optional<int> v = co_await ch->recv();
        if (!v) break;
        log->push_back("got " + std::to_string(*v));
    }
    log->push_back("closed");
}

TEST(ChannelTest, SenderSuspendsWhenFullAndOrderIsKept) {
    Runtime rt = make_runtime();
    auto ch = make_rc<Channel<int>>(2);
    std::vector<std::string> log;
    testing::drive(rt, when_all(produce(ch, 4, &log), consume(ch, &log)));
    // The producer fills both slots and suspends on the third value; the consumer drains
    // what is queued (waking the producer), and sees the close only after the last value.
    std::vector<std::string> got_values, sent_values;
    for (auto& l : log) (l.rfind("got", 0) == 0 ? got_values : sent_values).push_back(l);
    EXPECT_EQ(got_values, (std::vector<std::string>{"got 0", "got 1", "got 2", "got 3"}));
    EXPECT_EQ(log.front(), "sent 0");
    EXPECT_EQ(log[1], "sent 1");
    EXPECT_EQ(log.back(), "closed");
}

Task<std::vector<std::string>> close_semantics() {
    std::vector<std::string> out;
    Channel<std::string> ch(3);
    auto a = co_await ch.send("a");
    auto b = co_await ch.send("b");
    out.push_back(a && b ? "queued" : "send failed");
    ch.close();
    auto late = co_await ch.send("c");
    out.push_back(late ? "late send accepted" : late.error().message());
    for (int i = 0; i < 3; ++i) {
        std::optional<std::string> v = co_await ch.recv();
        out.push_back(v ? *v : "nullopt");
    }
    co_return out;
}

TEST(ChannelTest, RecvAfterCloseDrainsThenReportsClosed) {
    Runtime rt = make_runtime();
    EXPECT_EQ(rt.block_on(close_semantics()),
              (std::vector<std::string>{"queued", "channel closed", "a", "b", "nullopt"}));
}

Task<void> close_later(Channel<int>* ch) {
    co_await sleep(2ms);
    ch->close();
}

Task<std::optional<int>> wait_recv(Channel<int>* ch) { co_return co_await ch->recv(); }

Task<bool> wait_send(Channel<int>* ch, int v) {
    auto r = co_await ch->send(v);
    co_return r.has_value();
}

TEST(ChannelTest, CloseWakesSuspendedWaiters) {
    Runtime rt = make_runtime();
    {
        Channel<int> ch(1);
        auto [got, _] = testing::drive(rt, when_all(wait_recv(&ch), close_later(&ch)));
        EXPECT_FALSE(got.has_value());
    }
    {
        Channel<int> ch(1);
        auto [first, second, _] =
            testing::drive(rt, when_all(wait_send(&ch, 1), wait_send(&ch, 2), close_later(&ch)));
        EXPECT_TRUE(first);    // queued
        EXPECT_FALSE(second);  // suspended on a full channel, then closed
        EXPECT_EQ(ch.size(), 1u);
    }
}

Task<bool> recv_with_timeout(Channel<int>* ch) {
    Task<std::optional<int>> wait = wait_recv(ch);
    auto r = co_await timeout(2ms, std::move(wait));
    co_return !r.has_value();
}

Task<bool> send_with_timeout(Channel<int>* ch) {
    Task<bool> wait = wait_send(ch, 7);
    auto r = co_await timeout(2ms, std::move(wait));
    co_return !r.has_value();
}

TEST(ChannelTest, TimeoutEndsAWait) {
    Runtime rt = make_runtime();
    Channel<int> ch(1);
    EXPECT_TRUE(rt.block_on(recv_with_timeout(&ch)));
    EXPECT_TRUE(rt.block_on(wait_send(&ch, 1)));
    EXPECT_TRUE(rt.block_on(send_with_timeout(&ch)));  // full: the second send waits
    // The channel is intact: the first value is there, the timed-out one is not.
    EXPECT_EQ(rt.block_on(wait_recv(&ch)), std::optional<int>(1));
    EXPECT_EQ(ch.size(), 0u);
}

// Two tasks ping-pong forever, so the ready queue never empties; the loop must still
// look at its timers (every 32 polls) and let the sleeper end the test.
Task<void> ping(Rc<Channel<int>> in, Rc<Channel<int>> out, int* rounds) {
    for (;;) {
        std::optional<int> v = co_await in->recv();
        if (!v) co_return;
        ++*rounds;
        auto r = co_await out->send(*v + 1);
        if (!r) co_return;
    }
}

Task<int> busy_loop_with_timer() {
    auto a = make_rc<Channel<int>>(1);
    auto b = make_rc<Channel<int>>(1);
    int rounds = 0;
    spawn(ping(a, b, &rounds));
    spawn(ping(b, a, &rounds));
    auto r = co_await a->send(0);
    (void)r;
    // Once the pair is running, the ready queue is never empty again: only a timer
    // checked between polls can bring this task back.
    while (rounds == 0) co_await sleep(1ms);
    co_await sleep(2ms);
    a->close();
    b->close();
    co_return rounds;
}

TEST(RuntimeTest, TimersFireWhileTasksStayReady) {
    Runtime rt = make_runtime();
    EXPECT_GT(rt.block_on(busy_loop_with_timer()), 0);
}

TEST(RcTest, CountsAndDestroysOnce) {
    struct Counted {
        int* alive;
        explicit Counted(int* a) : alive(a) { ++*alive; }
        ~Counted() { --*alive; }
    };
    int alive = 0;
    {
        Rc<Counted> a = make_rc<Counted>(&alive);
        EXPECT_EQ(alive, 1);
        Rc<Counted> b = a;
        EXPECT_EQ(a.use_count(), 2u);
        Rc<Counted> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(c.use_count(), 2u);
        a = Rc<Counted>();
        EXPECT_EQ(alive, 1);
        EXPECT_EQ(c.use_count(), 1u);
    }
    EXPECT_EQ(alive, 0);
}

TEST(ClockTest, WallClockUnitsAgree) {
    uint64_t ms = now_ms();
    uint64_t ns = now_nanos();
    EXPECT_GT(ms, 1600000000000u);  // after 2020
    EXPECT_LE(ms, ns / 1000000);
    auto first = mono_now();
    auto second = mono_now();
    EXPECT_LE(first, second);
}

}  // namespace
}  // namespace zendrova_io
