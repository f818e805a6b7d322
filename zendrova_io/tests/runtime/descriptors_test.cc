#include "zendrova_io/runtime/descriptors.h"

#include "support/runtime_support.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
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
// for 4 now and a peak of 10, its 6 more kept for its commit.
class CommitReserveTest : public ::testing::Test {
protected:
    void SetUp() override {
        budget_of(20);
        socket_ = DescriptorGrant::try_take(1);
        ASSERT_TRUE(socket_.has_value());
        write_ = drive(rt_, admit_descriptors(4, 10, 0ms));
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

// A newcomer is admitted only while what is taken and the larger of its peak and what it
// takes now beside the reserve fit: 5 taken and 6 reserved leave 9 of 20 to take now, and
// 15 for a peak (what it takes now it gives back before it draws the rest of its peak).
TEST_F(CommitReserveTest, NewcomersFitBesideTheReserve) {
    const struct {
        const char* name;
        size_t take;
        size_t peak;
        bool admitted;
    } cases[] = {
        {"plain, fits", 9, 0, true},
        {"plain, one too many", 10, 0, false},
        {"rest below the reserve", 9, 11, true},
        {"rest below the reserve, one too many", 10, 12, false},
        {"rest above the reserve, fits", 3, 15, true},
        {"rest above the reserve, one too many", 3, 16, false},
        {"takes much now and peaks later, fits", 9, 15, true},
        {"takes much now and peaks later, one too many", 9, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = drive(rt_, admit_descriptors(c.take, c.peak, 0ms));
        EXPECT_EQ(a.has_value(), c.admitted);
        if (a) {
            EXPECT_EQ(descriptors_reserved(),
                      std::max<size_t>(6, std::max(c.peak, c.take) - c.take));
        }
        a.reset();
        if (c.peak == 0) {
            // A plain grant, and a connection's socket, the same.
            EXPECT_EQ(drive(rt_, take_descriptors(c.take, 0ms)).has_value(), c.admitted);
            EXPECT_EQ(DescriptorGrant::try_take(c.take).has_value(), c.admitted);
        }
    }
    EXPECT_EQ(descriptors_reserved(), 6u);
}

// However many newcomers come, an admitted write draws its rest at once and reaches its
// peak: what it gave back of its first step (shrink_to) joins the room kept for its rest,
// and newcomers take none of it.
TEST_F(CommitReserveTest, AnAdmittedWriteDrawsItsRestWhileNewcomersArrive) {
    DescriptorGrant before_body = write_->shrink_to(1);
    EXPECT_EQ(before_body.count(), 3u);
    EXPECT_EQ(write_->held(), 1u);
    EXPECT_EQ(write_->rest(), 9u);
    EXPECT_EQ(descriptors_reserved(), 9u);
    before_body.release();
    std::vector<DescriptorGrant> newcomers;
    while (auto g = drive(rt_, take_descriptors(1, 0ms))) newcomers.push_back(std::move(*g));
    EXPECT_EQ(newcomers.size(), 9u);  // 20 less the socket, the write's 1 and its 9
    EXPECT_FALSE(DescriptorGrant::try_take(1).has_value());
    EXPECT_TRUE(drive(rt_, write_->draw_rest(0ms)));
    EXPECT_EQ(write_->held(), 10u);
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
    auto second = drive(rt_, admit_descriptors(2, 8, 0ms));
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

// An admission of `take` now and `peak` at most that records when it is admitted, draws its
// rest after `hold`, holds that as long, and records its end.
Task<bool> admit_and_run(Events* events, std::string name, size_t take, size_t peak, Duration after,
                         Duration hold) {
    co_await sleep(after);
    Task<std::optional<DescriptorAdmission>> admit = admit_descriptors(take, peak, 10s);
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

// Charges above the whole budget run in their order and alone only where they must, and
// take turns with newcomers, in the budget of 10 (one socket): in flight, a write (2 now, 5
// at its commit) and a plain grant. A deep write (4 now, 12 at its commit) comes, and holds
// newcomers back until it is admitted once the plain grant goes; a charge of 11 and a
// newcomer come after it. The newcomer, shut out meanwhile, is then let in before any other
// charge above the budget shuts newcomers out again, and is admitted once the write is done.
// The deep write runs alone from its draw; the charge of 11, which came after it, runs alone
// from its admission once the deep write is done.
TEST(DescriptorBudgetTest, ChargesAboveTheBudgetTakeTurnsWithNewcomers) {
    budget_of(10);
    Runtime rt = make_runtime();
    std::optional<DescriptorGrant> socket = DescriptorGrant::try_take(1);
    auto plain = drive(rt, take_descriptors(2, 0ms));
    ASSERT_TRUE(plain.has_value());
    Events events;
    // Steps far enough apart to keep their order on a loaded machine.
    constexpr Duration u = 50ms;
    auto [in_flight, released, deep, alone, newcomer] =
        drive(rt, when_all(admit_and_run(&events, "write", 2, 5, 0ms, 4 * u),
                           give_back_later(std::move(*plain), 6 * u),
                           admit_and_run(&events, "deep", 4, 12, u, 6 * u),
                           admit_and_run(&events, "alone", 11, 11, 2 * u, u),
                           admit_and_run(&events, "newcomer", 1, 1, 3 * u, 0ms)));
    (void)released;
    EXPECT_TRUE(in_flight);
    EXPECT_TRUE(deep);
    EXPECT_TRUE(alone);
    EXPECT_TRUE(newcomer);
    // The deep write is admitted when the plain grant goes, about when the write ends.
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(
        std::set<std::string>(events.begin(), events.begin() + 4),
        (std::set<std::string>{"write admitted", "write drew", "deep admitted", "write done"}));
    const Events expected = {"newcomer admitted", "newcomer drew",  "newcomer done", "deep drew",
                             "deep done",         "alone admitted", "alone drew",    "alone done"};
    EXPECT_EQ(Events(events.begin() + 4, events.end()), expected);
    EXPECT_EQ(descriptors_taken(), 1u);
    EXPECT_EQ(descriptors_reserved(), 0u);
}

// Keeps trying take_descriptors(1, 0ms) until its answer is `admitted` (bounded).
Task<bool> newcomer_answer_becomes(bool admitted) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        Task<std::optional<DescriptorGrant>> take = take_descriptors(1, 0ms);
        if ((co_await std::move(take)).has_value() == admitted) co_return true;
        if (std::chrono::steady_clock::now() >= until) co_return false;
        co_await sleep(1ms);
    }
}

// What the test below sees while a deep write draws its rest.
struct DrawSeen {
    bool newcomer_held_back_while_it_waits = false;
    bool peer_and_socket_taken_while_it_waits = false;
    bool runs_alone = false;
    bool newcomer_held_back_while_it_runs = false;
    bool peer_taken_while_it_runs = false;
    bool newcomer_admitted_after = false;
};

Task<void> watch_the_draw(DescriptorAdmission* deep, std::vector<DescriptorGrant>* readers,
                          DrawSeen* seen) {
    // Room is there, but the deep write waits for the readers: newcomers wait behind it.
    Task<bool> held_back = newcomer_answer_becomes(false);
    seen->newcomer_held_back_while_it_waits = co_await std::move(held_back);
    Task<std::optional<DescriptorGrant>> peer = take_peer_descriptors(1, 0ms);
    std::optional<DescriptorGrant> peer_step = co_await std::move(peer);
    std::optional<DescriptorGrant> socket = DescriptorGrant::try_take(1);
    seen->peer_and_socket_taken_while_it_waits = peer_step && socket;
    readers->clear();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!deep->alone() && std::chrono::steady_clock::now() < until) co_await sleep(1ms);
    seen->runs_alone = deep->alone() && deep->held() == 32;
    Task<std::optional<DescriptorGrant>> newcomer = take_descriptors(1, 20ms);
    seen->newcomer_held_back_while_it_runs = !(co_await std::move(newcomer)).has_value();
    // Beside the deep write's 32 (above the budget of 20): the two sockets, the peer's step
    // and the one below.
    Task<std::optional<DescriptorGrant>> second_peer = take_peer_descriptors(2, 0ms);
    std::optional<DescriptorGrant> second_step = co_await std::move(second_peer);
    seen->peer_taken_while_it_runs = second_step.has_value();
    deep->release();
    Task<bool> admitted = newcomer_answer_becomes(true);
    seen->newcomer_admitted_after = co_await std::move(admitted);
}

// A deep write (2 now, 30 at its commit, in a budget of 20) is admitted beside others and
// keeps nothing in the reserve. When it draws its rest it waits for the readers in flight,
// newcomers held back behind it (though room is there), then runs alone to its end. Peers'
// steps are taken all along, and connections' sockets while it waits.
TEST(DescriptorBudgetTest, ADeepWriteRunsAloneOnlyFromItsDraw) {
    budget_of(20);
    Runtime rt = make_runtime();
    std::optional<DescriptorGrant> socket = DescriptorGrant::try_take(1);
    auto deep = drive(rt, admit_descriptors(2, 32, 0ms));
    ASSERT_TRUE(deep.has_value());
    EXPECT_FALSE(deep->alone());
    EXPECT_TRUE(deep->draws_alone());
    EXPECT_EQ(descriptors_reserved(), 0u);
    std::vector<DescriptorGrant> readers;
    for (int i = 0; i < 2; ++i) {
        auto g = drive(rt, take_descriptors(3, 0ms));
        ASSERT_TRUE(g.has_value());
        readers.push_back(std::move(*g));
    }
    DrawSeen seen;
    auto [drawn, watched] =
        drive(rt, when_all(deep->draw_rest(10s), watch_the_draw(&*deep, &readers, &seen)));
    (void)watched;
    EXPECT_TRUE(drawn);
    EXPECT_TRUE(seen.newcomer_held_back_while_it_waits);
    EXPECT_TRUE(seen.peer_and_socket_taken_while_it_waits);
    EXPECT_TRUE(seen.runs_alone);
    EXPECT_TRUE(seen.newcomer_held_back_while_it_runs);
    EXPECT_TRUE(seen.peer_taken_while_it_runs);
    EXPECT_TRUE(seen.newcomer_admitted_after);
    EXPECT_EQ(descriptors_taken(), 1u);
}

// A charge above the budget that finds no moment in its wait (to be admitted alone, or to
// draw its rest alone) leaves the queue: the newcomers held back behind it are admitted
// within their own wait, and a deep write that could not draw keeps what it held. A wait
// whose scope is cancelled ends then, not at its deadline.
TEST(DescriptorBudgetTest, AChargeAboveTheBudgetThatTimesOutLetsNewcomersIn) {
    budget_of(10);
    Runtime rt = make_runtime();
    auto held = drive(rt, take_descriptors(2, 0ms));
    ASSERT_TRUE(held.has_value());
    auto [alone, newcomer] =
        drive(rt, when_all(admit_descriptors(11, 11, 40ms), take_after(10ms, 1, 10s)));
    EXPECT_FALSE(alone.has_value());
    EXPECT_TRUE(newcomer.has_value());
    newcomer.reset();

    auto deep = drive(rt, admit_descriptors(2, 14, 0ms));
    ASSERT_TRUE(deep.has_value());
    auto [drawn, after_draw] = drive(rt, when_all(deep->draw_rest(40ms), take_after(10ms, 1, 10s)));
    EXPECT_FALSE(drawn);
    EXPECT_TRUE(after_draw.has_value());
    EXPECT_EQ(deep->held(), 2u);
    EXPECT_TRUE(deep->draws_alone());
    EXPECT_EQ(descriptors_reserved(), 0u);
    deep.reset();

    const auto started = std::chrono::steady_clock::now();
    auto cut = drive(rt, timeout(30ms, admit_descriptors(11, 11, 10s)));
    EXPECT_TRUE(!cut || !cut->has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(drive(rt, take_descriptors(1, 0ms)).has_value());
}

// One that takes more than the budget runs alone from its admission, and only until it
// shrinks within the budget: newcomers are admitted beside it again, and its rest is drawn
// alone once more.
TEST(DescriptorBudgetTest, AChargeThatShrinksWithinTheBudgetStopsRunningAlone) {
    budget_of(10);
    Runtime rt = make_runtime();
    auto big = drive(rt, admit_descriptors(12, 14, 0ms));
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE(big->alone());
    EXPECT_FALSE(drive(rt, take_descriptors(1, 0ms)).has_value());
    DescriptorGrant before_body = big->shrink_to(1);
    EXPECT_EQ(before_body.count(), 11u);
    EXPECT_FALSE(big->alone());
    before_body.release();
    auto beside = drive(rt, take_descriptors(3, 0ms));
    ASSERT_TRUE(beside.has_value());
    EXPECT_FALSE(drive(rt, big->draw_rest(20ms)));
    beside->release();
    EXPECT_TRUE(drive(rt, big->draw_rest(0ms)));
    EXPECT_TRUE(big->alone());
    EXPECT_EQ(big->held(), 14u);
    big.reset();
    EXPECT_EQ(descriptors_taken(), 0u);
}

}  // namespace
}  // namespace zendrova_io::testing
