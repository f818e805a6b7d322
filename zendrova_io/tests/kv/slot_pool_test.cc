/*
 * Drives a SlotPool through reservations, commits, lookups, releases and clears, and checks both
 * its answers and the slot order it keeps inside. A slot goes from free to reserved by reserve(),
 * and from reserved to bound by commit(), which ties it to a key that lookup() then finds. Short
 * scripted sequences pin down the order of reuse, and a seeded random run compares the key index
 * with a simple model. Both run on g_now, a shared clock each of them sets before building its
 * pool; the tests of lifetimes and large pools leave the pool on its default clock.
 */
#include "zendrova_io/kv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_io::kv {
namespace {

using namespace std::chrono_literals;
using Clock = SlotPool::Clock;

// The tests' clock: moved only by the steps.
Clock::time_point g_now{};
// The pool gets a pointer to this function, so moving g_now lets reservations expire without any
// sleeping.
Clock::time_point test_now() { return g_now; }

// The first byte alone keeps keys 0 to 255 distinct; from 256 on both bytes repeat, so key(256)
// equals key(0). The last byte wraps too: for 40 it is 281 - 256 = 25.
Key key(int i) {
    Key k{};
    k[0] = static_cast<uint8_t>(i);
    k[kKeyBytes - 1] = static_cast<uint8_t>(i * 7 + 1);
    return k;
}

// One operation of a sequence and what it must answer.
struct Step {
    // The operation decides which of the fields below count; the helper functions fill those and
    // leave the rest at their defaults.
    enum class Op { kReserve, kCommit, kLookup, kRelease, kClear, kAdvance } op;
    uint32_t n = 0;  // count, slot, or seconds
    int key = 0;
    // Compared as a whole vector, so the order of the slots matters, and so does an answer shorter
    // than the count asked for.
    std::vector<uint32_t> reserved{};
    bool committed = false;
    // Empty means that the lookup must miss.
    std::optional<uint32_t> found{};
};

Step reserve(uint32_t count, std::vector<uint32_t> want) {
    return {Step::Op::kReserve, count, 0, std::move(want)};
}
Step commit(uint32_t slot, int k, bool want) { return {Step::Op::kCommit, slot, k, {}, want}; }
Step lookup(int k, std::optional<uint32_t> want) {
    return {Step::Op::kLookup, 0, k, {}, false, want};
}
Step release(uint32_t slot) { return {Step::Op::kRelease, slot}; }
Step clear() { return {Step::Op::kClear}; }
Step advance(uint32_t secs) { return {Step::Op::kAdvance, secs}; }

// After the steps: the free ring front to back, the LRU list least recent first, the
// reserved slots in ascending order, and the bound count.
struct Final {
    std::vector<uint32_t> free;
    std::vector<uint32_t> lru;
    std::vector<uint32_t> reserved;
    size_t used;
};

// Each case runs on a fresh pool. In the eviction case, reserve(3) takes 0, 1 and 2, and the
// commits of slot 1 and then slot 0 make the LRU order 1, 0. reserve(5) then answers 3, 1, 0: the
// free slot first, then the bound ones from the least recent. Slot 2 is still reserved and is
// passed over, so only three slots come back, and both evicted keys are forgotten.
TEST(SlotPoolTest, OperationSequences) {
    const struct {
        const char* what;
        uint32_t slots;
        std::vector<Step> steps;
        Final final;
    } cases[] = {
        {"a new pool hands out ascending slots",
         4,
         {reserve(2, {0, 1}), reserve(1, {2})},
         {{3}, {}, {0, 1, 2}, 0}},
        {"a released slot comes back after every slot already free",
         4,
         {reserve(1, {0}), release(0), reserve(4, {1, 2, 3, 0})},
         {{}, {}, {0, 1, 2, 3}, 0}},
        {"reserve(0) returns nothing and reclaims nothing",
         2,
         {reserve(2, {0, 1}), advance(11), reserve(0, {})},
         {{}, {}, {0, 1}, 0}},
        {"expired reservations are reclaimed only when the free ring is short",
         3,
         {reserve(1, {0}), advance(11), reserve(2, {1, 2})},
         {{}, {}, {0, 1, 2}, 0}},
        {"expired reservations go to the back of the ring when it is short",
         3,
         {reserve(2, {0, 1}), advance(11), reserve(2, {2, 0})},
         {{1}, {}, {0, 2}, 0}},
        {"eviction takes the free slot, then bound slots in LRU order, never a reserved one",
         4,
         {reserve(3, {0, 1, 2}), commit(1, 1, true), commit(0, 2, true), reserve(5, {3, 1, 0}),
          lookup(1, std::nullopt), lookup(2, std::nullopt)},
         {{}, {}, {0, 1, 2, 3}, 0}},
        {"every slot reserved and none expired: nothing to hand out",
         2,
         {reserve(2, {0, 1}), advance(9), reserve(1, {})},
         {{}, {}, {0, 1}, 0}},
        {"an expired reservation still commits until a reserve reclaims it",
         2,
         {reserve(1, {0}), advance(11), commit(0, 1, true), lookup(1, 0u)},
         {{1}, {0}, {}, 1}},
        {"after reclamation the commit has no effect",
         2,
         {reserve(2, {0, 1}), advance(11), reserve(1, {0}), commit(1, 1, false),
          lookup(1, std::nullopt)},
         {{1}, {}, {0}, 0}},
        {"re-committing the same slot and key only moves it to the LRU tail",
         3,
         {reserve(2, {0, 1}), commit(0, 1, true), commit(1, 2, true), commit(0, 1, true)},
         {{2}, {1, 0}, {}, 2}},
        {"a bound slot refuses another key, a free one any key",
         3,
         {reserve(1, {0}), commit(0, 1, true), commit(0, 2, false), commit(1, 2, false),
          commit(9, 2, false), lookup(2, std::nullopt)},
         {{1, 2}, {0}, {}, 1}},
        {"committing a bound key to another slot frees its old slot to the back",
         3,
         {reserve(2, {0, 1}), commit(0, 1, true), commit(1, 1, true), lookup(1, 1u)},
         {{2, 0}, {1}, {}, 1}},
        {"a lookup protects its slot from the next eviction",
         2,
         {reserve(2, {0, 1}), commit(0, 1, true), commit(1, 2, true), lookup(1, 0u),
          reserve(1, {1}), lookup(2, std::nullopt), lookup(1, 0u)},
         {{}, {0}, {1}, 1}},
        {"releasing a free slot, an outside number or a slot twice frees once",
         3,
         {release(2), release(3), release(UINT32_MAX - 1), reserve(1, {0}), release(0), release(0)},
         {{1, 2, 0}, {}, {}, 0}},
        {"releasing a bound slot forgets its key",
         3,
         {reserve(2, {0, 1}), commit(0, 1, true), commit(1, 2, true), release(0),
          lookup(1, std::nullopt), lookup(2, 1u)},
         {{2, 0}, {1}, {}, 1}},
        {"clear frees everything in the initial order",
         3,
         {reserve(3, {0, 1, 2}), commit(2, 1, true), release(0), clear(), lookup(1, std::nullopt)},
         {{0, 1, 2}, {}, {}, 0}},
        {"bound and reserved slots keep working after a clear",
         2,
         {reserve(2, {0, 1}), commit(1, 1, true), clear(), reserve(1, {0}), commit(0, 1, true),
          lookup(1, 0u)},
         {{1}, {0}, {}, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts at the same time, whatever the one before advanced. With the lifetime
        // of 10 s below, advance(9) keeps a reservation alive and advance(11) lets it expire.
        g_now = Clock::time_point{} + 1000s;
        SlotPool pool(c.slots, 10s, &test_now);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            switch (s.op) {
                case Step::Op::kReserve:
                    EXPECT_EQ(pool.reserve(s.n), s.reserved);
                    break;
                case Step::Op::kCommit:
                    EXPECT_EQ(pool.commit(s.n, key(s.key)), s.committed);
                    break;
                case Step::Op::kLookup:
                    EXPECT_EQ(pool.lookup(key(s.key)), s.found);
                    break;
                case Step::Op::kRelease:
                    // Nothing is checked here: the effect of a release shows in later steps and in
                    // the final lists.
                    pool.release(s.n);
                    break;
                case Step::Op::kClear:
                    pool.clear();
                    break;
                case Step::Op::kAdvance:
                    g_now += std::chrono::seconds(s.n);
                    break;
            }
        }
        EXPECT_EQ(pool.free_order(), c.final.free);
        EXPECT_EQ(pool.lru_order(), c.final.lru);
        std::vector<uint32_t> reserved;
        // The scan goes by slot number, so the expected list is ascending even where the slots
        // were handed out as 2, 0.
        for (uint32_t s = 0; s < c.slots; ++s) {
            if (pool.state(s) == SlotPool::State::kReserved) reserved.push_back(s);
        }
        EXPECT_EQ(reserved, c.final.reserved);
        EXPECT_EQ(pool.used_slots(), c.final.used);
    }
}

// Many keys through a small index: colliding probe runs must survive deletions from their
// middle (the backward shift), checked against a plain model.
TEST(SlotPoolTest, KeyIndexSurvivesChurn) {
    constexpr uint32_t kSlots = 64;
    g_now = Clock::time_point{} + 1000s;
    SlotPool pool(kSlots, 10s, &test_now);
    std::vector<std::optional<int>> model(kSlots);  // slot -> key number
    uint32_t seed = 12345;
    // The fixed seed gives the same sequence on every run. The comma expression first advances the
    // seed, wrapping modulo 2^32, and then yields 15 of its upper bits.
    auto rnd = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 5000; ++round) {
        // 200 keys compete for 64 slots, so the pool fills up and has to evict.
        const int k = static_cast<int>(rnd() % 200);
        switch (rnd() % 3) {
            case 0: {
                auto got = pool.reserve(1);
                if (got.empty()) break;
                // The slot may have been taken from another key by eviction, so the model forgets
                // that key before the new one is entered.
                model[got[0]].reset();
                // Any earlier holder of k moves here.
                for (auto& m : model) {
                    // An empty entry never equals a number, so only a slot that holds k is reset.
                    if (m == k) m.reset();
                }
                ASSERT_TRUE(pool.commit(got[0], key(k)));
                model[got[0]] = k;
                break;
            }
            case 1: {
                const uint32_t s = rnd() % kSlots;
                // Each reservation is committed within its own round, so the slot here is either
                // bound or free; releasing a free one changes neither side.
                pool.release(s);
                model[s].reset();
                break;
            }
            default:
                break;
        }
        // Probes keys 0, 37, 74, 111, 148 and 185 after every round, also after one that changed
        // nothing. These lookups alter the LRU order, which the model need not follow, as it takes
        // the slot from what reserve() returned.
        for (int probe_key = 0; probe_key < 200; probe_key += 37) {
            std::optional<uint32_t> want;
            for (uint32_t s = 0; s < kSlots; ++s) {
                if (model[s] == probe_key) want = s;
            }
            ASSERT_EQ(pool.lookup(key(probe_key)), want) << "round " << round;
        }
    }
    size_t bound = 0;
    for (const auto& m : model) bound += m.has_value();
    EXPECT_EQ(pool.used_slots(), bound);
}

// A lifetime of 0 expires at once; the longest one never expires and its deadline does
// not overflow the clock.
TEST(SlotPoolTest, ZeroAndLongestReservationLifetimes) {
    {
        SCOPED_TRACE("ttl 0");
        SlotPool pool(2, ttl_from_secs(0));
        EXPECT_EQ(pool.reserve(2), (std::vector<uint32_t>{0, 1}));
        // Both reservations have already expired and the ring is empty, so they are reclaimed in
        // order and slot 0 goes out again.
        EXPECT_EQ(pool.reserve(1), (std::vector<uint32_t>{0}));
        EXPECT_TRUE(pool.commit(0, key(1)));  // reclaimed and reserved again
    }
    {
        SCOPED_TRACE("the longest ttl");
        EXPECT_EQ(ttl_from_secs(UINT64_MAX), Clock::duration::max());
        SlotPool pool(2, ttl_from_secs(UINT64_MAX));
        EXPECT_EQ(pool.reserve(2), (std::vector<uint32_t>{0, 1}));
        // Both slots are still reserved, and neither can expire or be evicted.
        EXPECT_EQ(pool.reserve(1), std::vector<uint32_t>{});
        EXPECT_TRUE(pool.commit(1, key(1)));
    }
    EXPECT_EQ(ttl_from_secs(60), std::chrono::seconds(60));
}

// Pools whose arrays are mapped in huge pages (2 MiB and more) work like small ones.
TEST(SlotPoolTest, LargePoolsWork) {
    constexpr uint32_t kSlots = 100000;  // 5.4 MB of keys, a 1.6 MB index
    SlotPool pool(kSlots, 10s);
    const auto all = pool.reserve(kSlots);
    ASSERT_EQ(all.size(), kSlots);
    // The number takes four bytes here, since key() would repeat after 256 slots.
    auto wide = [](uint32_t i) {
        Key k{};
        std::memcpy(k.data() + 10, &i, sizeof i);
        return k;
    };
    for (uint32_t s = 0; s < kSlots; s += 7) ASSERT_TRUE(pool.commit(s, wide(s)));
    // Slots 0, 7, up to 99995 were bound, which is 100006 / 7 = 14286 after rounding down.
    EXPECT_EQ(pool.used_slots(), (kSlots + 6) / 7);
    EXPECT_EQ(pool.lookup(wide(7000)), 7000u);
    // 7001 is no multiple of 7, so its slot is reserved but its key was never committed.
    EXPECT_EQ(pool.lookup(wide(7001)), std::nullopt);
    pool.release(kSlots - 1);
    // The released slot is the only free one, and it is enough for this request, so nothing is
    // reclaimed or evicted.
    EXPECT_EQ(pool.reserve(1), std::vector<uint32_t>{kSlots - 1});
    pool.clear();
    EXPECT_EQ(pool.reserve(1), std::vector<uint32_t>{0});
}

TEST(SlotPoolTest, MemoryGrowsLinearlyWithSlots) {
    const uint64_t small = SlotPool::memory_bytes(1000);
    const uint64_t large = SlotPool::memory_bytes(1000000);
    // The division rounds down, so the total must stay below 128,000,000 bytes for a million
    // slots.
    EXPECT_LT(large / 1000000, 128u);  // bytes per slot stay bounded
    // A thousand times the slots must cost more than 900 times the memory, so the figure really
    // follows the slot count.
    EXPECT_GT(large, small * 900);
}

}  // namespace
}  // namespace zendrova_io::kv
