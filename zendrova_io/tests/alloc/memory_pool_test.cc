#include "zendrova_io/alloc/memory_pool.h"

#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/alloc/system_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrova_io {
namespace {

constexpr size_t kMiB = 1048576;

TEST(AlignedBufferTest, AllocationRoundsUpAndAligns) {
    const struct {
        size_t size;
        size_t capacity;
    } cases[] = {
        {0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {10000, 12288},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        AlignedBuffer b = allocate_aligned_buffer(c.size);
        EXPECT_EQ(b.capacity(), c.capacity);
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 4096, 0u);
    }
}

TEST(AlignedBufferTest, GrowthKeepsContentsAndAlignment) {
    AlignedBuffer b = allocate_aligned_buffer(4096);
    std::vector<uint8_t> first(3000, 0xab);
    b.extend_from_slice(first);
    EXPECT_EQ(b.capacity(), 4096u);  // fits: no growth
    std::vector<uint8_t> second(2000, 0xcd);
    b.extend_from_slice(second);
    EXPECT_EQ(b.capacity(), 8192u);  // twice the capacity beats 5000
    std::vector<uint8_t> third(20000, 0xef);
    b.extend_from_slice(third);
    EXPECT_EQ(b.capacity(), 25000u);  // size + n beats twice the capacity
    EXPECT_EQ(b.size(), 25000u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 4096, 0u);
    EXPECT_EQ(b.data()[2999], 0xab);
    EXPECT_EQ(b.data()[3000], 0xcd);
    EXPECT_EQ(b.data()[4999], 0xcd);
    EXPECT_EQ(b.data()[5000], 0xef);
    EXPECT_EQ(b.data()[24999], 0xef);
}

TEST(MemoryPoolTest, BestFit) {
    const struct {
        size_t size;
        std::optional<size_t> idx;
    } cases[] = {
        {0, 0},
        {1, 0},
        {4096, 0},
        {4097, 1},
        {5000, 1},
        {524288, 7},
        {524289, 8},
        {786432, 8},
        {786433, 9},
        {1048576, 9},
        {402653185, 27},
        {536870912, 27},
        {536870913, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(MemoryPool::best_fit(c.size), c.idx);
    }
    for (size_t i = 1; i < MemoryPool::kNumBuckets; ++i) {
        EXPECT_LT(MemoryPool::kBucketSizes[i - 1], MemoryPool::kBucketSizes[i]);
        EXPECT_EQ(MemoryPool::kBucketSizes[i] % 4096, 0u);
    }
}

// Which class serves a request, what capacity it gets, whether it counts, and where the
// buffer waits after its return.
TEST(MemoryPoolTest, AcquireChoosesClassAndReturnQueuesIt) {
    const struct {
        size_t size;
        size_t capacity;
        std::optional<size_t> idx;  // none: a plain buffer
    } cases[] = {
        {0, 4096, 0},
        {5000, 8192, 1},
        {786432, 786432, 8},
        {786433, 1048576, 9},
        {536870912, 536870912, 27},
        {536870913, 536875008, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        MemoryPool pool(MemoryPoolConfig{.memory_limit = 1ull << 40});
        MemoryPool::Acquired got = pool.acquire_buffer(c.size);
        EXPECT_EQ(got.buf.capacity(), c.capacity);
        EXPECT_EQ(got.buf.size(), 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(got.buf.data()) % 4096, 0u);
        EXPECT_EQ(got.pooled, c.idx.has_value());
        EXPECT_EQ(pool.pool_current_size(), c.idx ? c.capacity : 0);
        if (!c.idx) continue;
        EXPECT_EQ(pool.in_use(*c.idx), 1u);
        const uint8_t* p = got.buf.data();
        pool.release_buffer(std::move(got.buf), c.capacity, true);
        EXPECT_EQ(pool.in_use(*c.idx), 0u);
        EXPECT_EQ(pool.idle(*c.idx), 1u);
        // Taken again, unchanged.
        MemoryPool::Acquired again = pool.acquire_buffer(c.size);
        EXPECT_EQ(again.buf.data(), p);
        EXPECT_TRUE(again.pooled);
    }
}

// Trimming frees the largest idle buffers first, down to what it is told to keep, and
// leaves buffers in use alone.
TEST(MemoryPoolTest, TrimFreesIdleBuffersLargestFirst) {
    MemoryPool pool(MemoryPoolConfig{.memory_limit = 1ull << 40});
    std::vector<MemoryPool::Acquired> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(pool.acquire_buffer(kMiB));
    for (int i = 0; i < 4; ++i) taken.push_back(pool.acquire_buffer(65536));
    MemoryPool::Acquired kept = pool.acquire_buffer(kMiB);
    for (MemoryPool::Acquired& a : taken) {
        const size_t cap = a.buf.capacity();
        pool.release_buffer(std::move(a.buf), cap, true);
    }
    EXPECT_EQ(pool.idle_bytes(), 3 * kMiB + 4 * 65536);
    const struct {
        uint64_t keep;
        uint64_t freed;
        uint64_t idle_after;
    } steps[] = {
        {5 * kMiB, 0, 3 * kMiB + 4 * 65536},
        {2 * kMiB + 300000, kMiB, 2 * kMiB + 4 * 65536},
        {300000, 2 * kMiB, 4 * 65536},
        {0, 4 * 65536, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.keep);
        EXPECT_EQ(pool.trim_idle(s.keep), s.freed);
        EXPECT_EQ(pool.idle_bytes(), s.idle_after);
    }
    EXPECT_EQ(pool.pool_current_size(), kMiB);
    pool.release_buffer(std::move(kept.buf), kMiB, true);
}

// Resident memory, from /proc/self/statm.
uint64_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What trimming frees leaves the process once the heap hands its free pages back (the
// sanitizers' allocator keeps freed memory in quarantine, so only plain builds can tell).
TEST(MemoryPoolTest, TrimmedBuffersLeaveTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "freed memory stays in the sanitizer's quarantine";
#endif
    MemoryPool pool(MemoryPoolConfig{.memory_limit = 1ull << 40, .idle_limit = 1ull << 40});
    std::vector<MemoryPool::Acquired> taken;
    for (int i = 0; i < 64; ++i) {
        taken.push_back(pool.acquire_buffer(4 * kMiB));
        std::memset(taken.back().buf.data(), 1, 4 * kMiB);
    }
    for (MemoryPool::Acquired& a : taken) {
        const size_t cap = a.buf.capacity();
        pool.release_buffer(std::move(a.buf), cap, true);
    }
    const uint64_t before = resident_bytes();
    EXPECT_EQ(pool.trim_idle(0), 256 * kMiB);
    return_free_memory();
    const uint64_t after = resident_bytes();
    EXPECT_GE(before, after + 200 * kMiB) << "before " << before << ", after " << after;
}

// Returns are kept whatever their class; a request whose class has nothing idle first
// frees other classes' idle buffers, largest first, down to the idle limit, and a request
// served from idle frees nothing.
TEST(MemoryPoolTest, ANewBufferFreesIdleBuffersBeyondTheIdleLimit) {
    MemoryPool pool(MemoryPoolConfig{.idle_limit = 3 * kMiB});
    const size_t one = MemoryPool::best_fit(kMiB).value();
    const size_t two = MemoryPool::best_fit(2 * kMiB).value();
    std::vector<MemoryPool::Acquired> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(pool.acquire_buffer(kMiB));
    taken.push_back(pool.acquire_buffer(2 * kMiB));
    for (MemoryPool::Acquired& a : taken) {
        const size_t cap = a.buf.capacity();
        pool.release_buffer(std::move(a.buf), cap, true);
    }
    EXPECT_EQ(pool.idle_bytes(), 6 * kMiB);

    MemoryPool::Acquired reused = pool.acquire_buffer(kMiB);
    EXPECT_TRUE(reused.pooled);
    EXPECT_EQ(pool.idle_bytes(), 5 * kMiB);

    MemoryPool::Acquired fresh = pool.acquire_buffer(4 * kMiB);
    EXPECT_TRUE(fresh.pooled);
    EXPECT_EQ(pool.idle(two), 0u);
    EXPECT_EQ(pool.idle(one), 3u);
    EXPECT_EQ(pool.idle_bytes(), 3 * kMiB);
    EXPECT_EQ(pool.pool_current_size(), 5 * kMiB);
    pool.release_buffer(std::move(reused.buf), kMiB, true);
    pool.release_buffer(std::move(fresh.buf), 4 * kMiB, true);
    EXPECT_EQ(pool.idle_bytes(), 8 * kMiB);
}

// Whatever the order of requests and returns across classes, the pool (in use and idle)
// never holds more than the most it had in use at once plus the idle limit.
TEST(MemoryPoolTest, PoolHoldsAtMostItsPeakInUsePlusTheIdleLimit) {
    constexpr uint64_t kIdleLimit = 8 * kMiB;
    MemoryPool pool(MemoryPoolConfig{.idle_limit = kIdleLimit});
    const size_t sizes[] = {65536, kMiB, 2 * kMiB, 4 * kMiB, 6 * kMiB};
    std::mt19937 rng(7);
    std::vector<MemoryPool::Acquired> held;
    uint64_t peak = 0;
    for (int step = 0; step < 5000; ++step) {
        // Loads that move between classes: a phase favours one size and grows or shrinks.
        const size_t phase = static_cast<size_t>(step / 250);
        const bool grow = held.empty() || (rng() % 100) < (phase % 2 == 0 ? 65u : 35u);
        if (grow) {
            const size_t size =
                rng() % 4 == 0 ? sizes[rng() % std::size(sizes)] : sizes[phase % std::size(sizes)];
            held.push_back(pool.acquire_buffer(size));
            peak = std::max(peak, pool.pool_current_size());
        } else {
            const size_t at = rng() % held.size();
            MemoryPool::Acquired a = std::move(held[at]);
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
            const size_t cap = a.buf.capacity();
            pool.release_buffer(std::move(a.buf), cap, true);
        }
        ASSERT_LE(pool.pool_current_size() + pool.idle_bytes(), peak + kIdleLimit)
            << "at step " << step;
    }
    for (MemoryPool::Acquired& a : held) {
        const size_t cap = a.buf.capacity();
        pool.release_buffer(std::move(a.buf), cap, true);
    }
}

// Buffers dropped by one thread serve the next thread's buffers from the same pages, in
// whatever sizes it asks, so that threads taking turns hold about one turn's memory
// rather than one per thread (the heap otherwise keeps freed pages for the thread that
// made them). Only plain builds have the heap whose arenas this is about.
TEST(AlignedBufferTest, ThreadsTakingTurnsReuseOnePeak) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has no arenas and keeps freed memory";
#endif
    constexpr size_t kTurn = 96 * kMiB;
    const size_t sizes[] = {kMiB, 2 * kMiB, 4 * kMiB, 1536 * 1024, 3 * kMiB, 6 * kMiB};
    // All threads live until the last turn has been measured (the heap hands the arena of
    // a thread that ended to the next one to start), and each takes its turn after the one
    // before it.
    std::atomic<size_t> turn{0};
    const auto wait_for = [&turn](size_t want) {
        for (size_t now = turn.load(); now != want; now = turn.load()) turn.wait(now);
    };
    const uint64_t before = resident_bytes();
    uint64_t after = 0;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        threads.emplace_back([&, i] {
            wait_for(i);
            {
                std::vector<AlignedBuffer> held;
                for (size_t made = 0; made < kTurn; made += sizes[i]) {
                    held.push_back(allocate_aligned_buffer(sizes[i]));
                    std::memset(held.back().data(), 1, sizes[i]);
                }
            }
            if (i + 1 == std::size(sizes)) after = resident_bytes();
            turn.store(i + 1);
            turn.notify_all();
            wait_for(std::size(sizes));
        });
    }
    for (std::thread& t : threads) t.join();
    const uint64_t grown = after - std::min(before, after);
    EXPECT_LT(grown, 2 * kTurn) << "resident grew by " << grown / kMiB << " MiB over "
                                << std::size(sizes) << " turns of " << kTurn / kMiB << " MiB";
}

// A buffer acquired in class 0 that grew to 10000 bytes waits in the 16384-byte class.
TEST(MemoryPoolTest, GrownBufferWaitsInClassOfItsCapacity) {
    const struct {
        size_t request;
        bool reused;
    } cases[] = {{9000, true}, {16000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        MemoryPool pool(MemoryPoolConfig{});
        MemoryPool::Acquired got = pool.acquire_buffer(4096);
        ASSERT_TRUE(got.pooled);
        std::vector<uint8_t> bytes(10000, 1);
        got.buf.extend_from_slice(bytes);
        ASSERT_EQ(got.buf.capacity(), 10000u);
        const uint8_t* grown = got.buf.data();
        pool.release_buffer(std::move(got.buf), 4096, true);
        EXPECT_EQ(pool.in_use(0), 0u);
        EXPECT_EQ(pool.idle(0), 0u);
        EXPECT_EQ(pool.idle(2), 1u);

        MemoryPool::Acquired next = pool.acquire_buffer(c.request);
        EXPECT_TRUE(next.pooled);
        EXPECT_EQ(next.buf.size(), 0u);
        EXPECT_EQ(pool.in_use(2), 1u);
        EXPECT_EQ(pool.idle(2), 0u);
        if (c.reused) {
            EXPECT_EQ(next.buf.data(), grown);
            EXPECT_EQ(next.buf.capacity(), 10000u);
        } else {
            EXPECT_EQ(next.buf.capacity(), 16384u);
        }
    }
}

TEST(MemoryPoolTest, LimitServesPlainBuffersUntilOneReturns) {
    MemoryPool pool(MemoryPoolConfig{.memory_limit = 8192});
    MemoryPool::Acquired a = pool.acquire_buffer(4096);
    MemoryPool::Acquired b = pool.acquire_buffer(4096);
    ASSERT_TRUE(a.pooled && b.pooled);
    EXPECT_EQ(pool.pool_current_size(), 8192u);

    MemoryPool::Acquired over = pool.acquire_buffer(4096);
    EXPECT_FALSE(over.pooled);
    EXPECT_EQ(over.buf.capacity(), 4096u);
    EXPECT_EQ(pool.in_use(0), 2u);
    // A larger class at the limit gets a plain buffer of the class size.
    MemoryPool::Acquired big = pool.acquire_buffer(5000);
    EXPECT_FALSE(big.pooled);
    EXPECT_EQ(big.buf.capacity(), 8192u);

    const uint8_t* returned = a.buf.data();
    pool.release_buffer(std::move(a.buf), 4096, true);
    MemoryPool::Acquired again = pool.acquire_buffer(4096);
    EXPECT_TRUE(again.pooled);
    EXPECT_EQ(again.buf.data(), returned);
    EXPECT_EQ(pool.in_use(0), 2u);
}

TEST(MemoryPoolTest, DisabledPoolHandsOutPlainBuffersAndKeepsNone) {
    MemoryPool pool(MemoryPoolConfig{.enabled = false});
    const struct {
        size_t size;
        size_t capacity;
    } cases[] = {
        {0, 4096},
        {1, 4096},
        {5000, 8192},
        {786433, 790528},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        MemoryPool::Acquired got = pool.acquire_buffer(c.size);
        EXPECT_FALSE(got.pooled);
        EXPECT_EQ(got.buf.capacity(), c.capacity);
        pool.release_buffer(std::move(got.buf), c.capacity, true);
    }
    for (size_t i = 0; i < MemoryPool::kNumBuckets; ++i) {
        EXPECT_EQ(pool.idle(i), 0u);
        EXPECT_EQ(pool.in_use(i), 0u);
    }
}

TEST(MemoryPoolTest, FullClassQueueFreesTheReturn) {
    // 0 is taken as 1: a pool that could keep no buffer at all would be useless.
    for (size_t capacity : {0u, 1u}) {
        SCOPED_TRACE(capacity);
        MemoryPool pool(MemoryPoolConfig{.bucket_capacity = capacity});
        EXPECT_EQ(pool.bucket_capacity(), 1u);
        MemoryPool::Acquired a = pool.acquire_buffer(4096);
        MemoryPool::Acquired b = pool.acquire_buffer(4096);
        const uint8_t* first = a.buf.data();
        pool.release_buffer(std::move(a.buf), 4096, true);
        pool.release_buffer(std::move(b.buf), 4096, true);
        EXPECT_EQ(pool.in_use(0), 0u);
        EXPECT_EQ(pool.idle(0), 1u);
        EXPECT_EQ(pool.acquire_buffer(4096).buf.data(), first);
    }
}

TEST(MemoryPoolTest, ReusesOldestIdleBufferFirst) {
    MemoryPool pool(MemoryPoolConfig{});
    std::vector<MemoryPool::Acquired> held;
    std::vector<const uint8_t*> order;
    for (int i = 0; i < 3; ++i) held.push_back(pool.acquire_buffer(8192));
    for (auto& h : held) {
        order.push_back(h.buf.data());
        pool.release_buffer(std::move(h.buf), 8192, true);
    }
    for (const uint8_t* p : order) EXPECT_EQ(pool.acquire_buffer(8192).buf.data(), p);
}

TEST(MemoryPoolTest, GlobalPoolKeepsItsFirstSettings) {
    MemoryPool& first = memory_pool();
    EXPECT_TRUE(first.enabled());
    EXPECT_EQ(first.memory_limit(), 4294967296u);
    EXPECT_EQ(first.bucket_capacity(), 8192u);
    init_pool(MemoryPoolConfig{.memory_limit = 1, .bucket_capacity = 2, .enabled = false});
    MemoryPool::init_pool(MemoryPoolConfig{.enabled = false});
    EXPECT_EQ(&memory_pool(), &first);
    EXPECT_TRUE(memory_pool().enabled());
    EXPECT_EQ(memory_pool().memory_limit(), 4294967296u);
}

// Many threads acquiring and returning buffers of a few classes at once, with queues too
// small to keep them all: the counters end at zero and nothing leaks (ASan checks).
TEST(MemoryPoolTest, ConcurrentAcquireAndReleaseBalance) {
    MemoryPool pool(MemoryPoolConfig{.memory_limit = 64 * 4096, .bucket_capacity = 4});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&pool, t] {
            std::vector<MemoryPool::Acquired> held;
            for (int i = 0; i < 3000; ++i) {
                const size_t size = 4096u << ((i + t) % 3);
                MemoryPool::Acquired got = pool.acquire_buffer(size);
                ASSERT_GE(got.buf.capacity(), size);
                got.buf.data()[0] = static_cast<uint8_t>(i);  // touch it: it must be ours
                held.push_back(std::move(got));
                if (held.size() > 5 || i % 7 == 0) {
                    for (auto& h : held) {
                        const size_t cap = h.buf.capacity();
                        if (h.pooled) pool.release_buffer(std::move(h.buf), cap, true);
                    }
                    held.clear();
                }
            }
            for (auto& h : held) {
                const size_t cap = h.buf.capacity();
                if (h.pooled) pool.release_buffer(std::move(h.buf), cap, true);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < MemoryPool::kNumBuckets; ++i) {
        EXPECT_EQ(pool.in_use(i), 0u);
        EXPECT_LE(pool.idle(i), 4u);
    }
}

}  // namespace
}  // namespace zendrova_io
