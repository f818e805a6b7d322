// Background work under a gate, and the races between a time limit and a result.

#include "runtime/reactor.h"
#include "support/runtime_support.h"
#include "zendrova_io/runtime/channel.h"
#include "zendrova_io/runtime/gate.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>
#include <liburing.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrova_io {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;

// Puts the awaiting task back at the end of the ready queue.
struct Yield {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { detail::schedule(h); }
    void await_resume() const noexcept {}
};

Task<void> nothing() { co_return; }

// ---- A result that arrived before the limit passed is never turned into TimedOut.

using RecvOutcome = Result<Result<std::size_t, SysError>, TimedOut>;

Task<RecvOutcome> recv_within(int fd, Duration limit) {
    std::vector<std::byte> buf(16);
    Task<Result<std::size_t, SysError>> rd = recv(fd, buf);
    co_return co_await timeout(limit, std::move(rd));
}

// The byte arrives while the receiver waits; the loop is then kept busy past the limit,
// so the limit is found expired only after the receive has completed.
Task<RecvOutcome> recv_racing_the_limit(int rd, int wr) {
    JoinHandle<RecvOutcome> receiver = spawn_joinable(recv_within(rd, 10ms));
    (void)co_await nop();  // the receiver now waits in the kernel
    EXPECT_EQ(::send(wr, "x", 1, 0), 1);
    std::this_thread::sleep_for(40ms);
    auto joined = co_await receiver;
    co_return std::move(joined).value();
}

TEST(TimeoutRaceTest, ReceivedBytesAreNeverLost) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Runtime rt = make_runtime();
    RecvOutcome r = rt.block_on(recv_racing_the_limit(sv[0], sv[1]));
    char left = 0;
    ssize_t still_there = ::recv(sv[0], &left, 1, MSG_DONTWAIT);
    if (r) {
        ASSERT_TRUE(r->has_value()) << r->error().message();
        EXPECT_EQ(**r, 1u);
        EXPECT_EQ(still_there, -1);
    } else {
        // Cut short in the kernel: then the byte must still be in the socket.
        EXPECT_EQ(still_there, 1) << "the receive timed out but consumed the byte";
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

using ValueOutcome = Result<std::optional<int>, TimedOut>;

Task<ValueOutcome> take_within(Channel<int>* ch, Duration limit) {
    Task<std::optional<int>> take = [](Channel<int>* c) -> Task<std::optional<int>> {
        co_return co_await c->recv();
    }(ch);
    co_return co_await timeout(limit, std::move(take));
}

// The value is handed to the waiting receiver; more tasks than one loop turn polls are
// queued before it, so the loop checks its timers (the limit having passed) before the
// receiver runs.
Task<ValueOutcome> handoff_racing_the_limit(Channel<int>* ch) {
    JoinHandle<ValueOutcome> receiver = spawn_joinable(take_within(ch, 10ms));
    (void)co_await nop();
    for (int i = 0; i < 2 * detail::kEventInterval; ++i) spawn(nothing());
    auto sent = co_await ch->send(7);
    EXPECT_TRUE(sent);
    std::this_thread::sleep_for(40ms);
    auto joined = co_await receiver;
    co_return std::move(joined).value();
}

TEST(TimeoutRaceTest, ValueTakenFromAChannelIsNeverLost) {
    Runtime rt = make_runtime();
    Channel<int> ch(1);
    ValueOutcome r = rt.block_on(handoff_racing_the_limit(&ch));
    if (r) {
        EXPECT_EQ(*r, std::optional<int>(7));
    } else {
        EXPECT_EQ(ch.size(), 1u) << "the wait timed out but the value is gone";
    }
}

Task<Result<void, TimedOut>> sleep_within(Duration sleep_for, Duration limit) {
    co_return co_await timeout(limit, sleep(sleep_for));
}

TEST(TimeoutRaceTest, AnOperationCutShortIsStillTimedOut) {
    Runtime rt = make_runtime();
    EXPECT_FALSE(rt.block_on(sleep_within(1h, 5ms)));
    EXPECT_TRUE(rt.block_on(sleep_within(1ms, 1h)));
}

// ---- Reaping never walks the same completions twice.

int g_refusals_left = 0;

// Takes the completions the kernel holds back, then refuses the submission like a kernel
// pushing back on a full completion ring.
int refuse_submission(io_uring* ring) {
    if (g_refusals_left > 0) {
        --g_refusals_left;
        io_uring_get_events(ring);
        return -EBUSY;
    }
    return io_uring_submit(ring);
}

Task<void> spin(const bool* stop) {
    while (!*stop) co_await Yield{};
}

Task<void> fill_submission_ring() {
    std::vector<Task<Result<void, SysError>>> ops;
    for (unsigned i = 0; i < detail::kRingEntries; ++i) ops.push_back(nop());
    (void)co_await when_all(std::move(ops));
}

struct ReapRace {
    int first = 0;
    int second = 0;
};

// A blocking call ends while the submission ring is full and the kernel refuses to take
// it: the eventfd completion is reaped, the read of the next one needs a submission entry,
// and getting it must not reap the same completions again.
Task<ReapRace> reap_with_full_ring() {
    auto release_first = std::make_shared<std::atomic<bool>>(false);
    auto release_second = std::make_shared<std::atomic<bool>>(false);
    auto wait_for = [](std::shared_ptr<std::atomic<bool>> flag, int value) {
        return [flag, value] {
            while (!flag->load()) std::this_thread::sleep_for(1ms);
            return value;
        };
    };
    JoinHandle<int> first = spawn_joinable(run_blocking(wait_for(release_first, 1)));
    JoinHandle<int> second = spawn_joinable(run_blocking(wait_for(release_second, 2)));
    (void)co_await nop();  // both calls are with the worker

    bool stop = false;
    detail::reactor().submit_override = refuse_submission;
    g_refusals_left = 2;
    spawn(spin(&stop));  // keeps the loop from waiting, so the full ring is not flushed
    JoinHandle<void> filled = spawn_joinable(fill_submission_ring());
    release_first->store(true);
    std::this_thread::sleep_for(20ms);  // the worker ends the first call meanwhile
    ReapRace out;
    auto one = co_await first;
    detail::reactor().submit_override = nullptr;
    out.first = one ? *one : -1;
    release_second->store(true);
    auto two = co_await second;
    out.second = two ? *two : -1;
    (void)co_await filled;
    stop = true;
    co_return out;
}

TEST(ReactorTest, ReapingIsNotReentered) {
    Runtime rt = make_runtime();
    ReapRace r = rt.block_on(reap_with_full_ring());
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, 2);
}

TEST(ReactorTest, KernelFeaturesAreCheckedAtSetUp) {
    io_uring_probe* probe = io_uring_get_probe();
    if (probe == nullptr) GTEST_SKIP() << "the kernel cannot describe its io_uring";
    const unsigned all = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP;
    EXPECT_EQ(detail::missing_ring_feature(all, *probe), "");
    EXPECT_EQ(detail::missing_ring_feature(IORING_FEAT_NODROP, *probe),
              "the extended wait argument");
    probe->ops[IORING_OP_OPENAT2].flags &= ~IO_URING_OP_SUPPORTED;
    EXPECT_EQ(detail::missing_ring_feature(all, *probe), "the openat2 operation");
    probe->last_op = IORING_OP_NOP;
    EXPECT_EQ(detail::missing_ring_feature(all, *probe), "the read operation");
    io_uring_free_probe(probe);
    // This kernel offers everything: the runtime starts.
    EXPECT_TRUE(create_runtime());
}

// ---- Gates and abort sources.

Task<void> sleep_then_mark(Duration d, int* done) {
    co_await sleep(d);
    ++*done;
}

// A loop in the shape every background loop has: waits under the abort scope, checks
// the request at each turn.
Task<void> ticker(AbortSource* abort, int* turns) {
    while (!abort->abort_requested()) {
        Task<void> wait = sleep(1h);
        co_await wait.under_scope(abort->scope());
        ++*turns;
    }
}

struct GateRun {
    int done = 0;
    std::size_t count_before = 0;
    std::size_t count_after = 0;
    bool spawned_after_close = true;
};

Task<GateRun> close_waits_for_tasks() {
    GateRun out;
    Gate gate;
    for (Duration d : {3ms, 1ms, 5ms}) EXPECT_TRUE(gate.spawn(sleep_then_mark(d, &out.done)));
    out.count_before = gate.count();
    co_await gate.close();
    out.count_after = gate.count();
    out.spawned_after_close = gate.spawn(sleep_then_mark(1ms, &out.done));
    co_return out;
}

TEST(GateTest, CloseWaitsForEveryTaskAndRefusesNewOnes) {
    Runtime rt = make_runtime();
    GateRun r = rt.block_on(close_waits_for_tasks());
    EXPECT_EQ(r.count_before, 3u);
    EXPECT_EQ(r.done, 3);
    EXPECT_EQ(r.count_after, 0u);
    EXPECT_FALSE(r.spawned_after_close);
}

Task<int> abort_then_close() {
    AbortSource abort;
    Gate gate;
    int turns = 0;
    EXPECT_TRUE(gate.spawn(ticker(&abort, &turns)));
    (void)co_await nop();
    abort.request_abort();
    auto closed = co_await timeout(10s, gate.close());
    EXPECT_TRUE(closed) << "the loop did not see the abort";
    co_return turns;
}

TEST(GateTest, AbortThenCloseStopsALoop) {
    Runtime rt = make_runtime();
    EXPECT_EQ(rt.block_on(abort_then_close()), 1);
}

Task<bool> idle_leaves_the_gate_open(Gate gate) {
    int done = 0;
    EXPECT_TRUE(gate.spawn(sleep_then_mark(1ms, &done)));
    co_await gate.idle();
    EXPECT_EQ(done, 1);
    co_return gate.spawn(nothing());
}

Task<Result<void, TimedOut>> close_within(Gate gate, Duration limit) {
    co_return co_await timeout(limit, gate.close());
}

TEST(GateTest, IdleWaitsWithoutClosingAndATimeoutEndsAWait) {
    Runtime rt = make_runtime();
    Gate gate;
    EXPECT_TRUE(rt.block_on(idle_leaves_the_gate_open(gate)));
    rt.block_on(gate.idle());
    EXPECT_EQ(gate.count(), 0u);

    // A task that never ends: the wait for it is cut short by its time limit.
    EXPECT_TRUE(gate.spawn(sleep(1h)));
    EXPECT_FALSE(rt.block_on(close_within(gate, 5ms)));
    EXPECT_EQ(gate.count(), 1u);
}

TEST(GateTest, RuntimeTeardownEmptiesTheGate) {
    Gate gate;
    {
        Runtime rt = make_runtime();
        EXPECT_TRUE(gate.spawn(sleep(1h)));
        rt.block_on(nothing());
        EXPECT_EQ(gate.count(), 1u);
    }
    EXPECT_EQ(gate.count(), 0u);
}

}  // namespace
}  // namespace zendrova_io
