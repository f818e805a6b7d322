#include "zendrova_io/runtime/frame_alloc.h"

#include "support/runtime_support.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zendrova_io {
namespace {

bool aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0;
}

TEST(FrameAllocTest, SizesAcrossClassesAndBeyond) {
    const struct {
        std::size_t size;
        bool cached;  // with the cache on
    } cases[] = {
        {1, true},
        {kFrameGranule, true},
        {kFrameGranule + 1, true},
        {1000, true},
        {kFrameMaxCached - 1, true},
        {kFrameMaxCached, true},
        {kFrameMaxCached + 1, false},
        {100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::size_t cls = frame_class(c.size);
        const bool cached = kFrameCacheEnabled && c.cached;
        void* p = frame_alloc(c.size);
        ASSERT_TRUE(aligned(p));
        std::memset(p, 0xab, c.size);  // the whole size is usable
        const std::size_t before = frame_cache_blocks(cls);
        frame_free(p, c.size);
        EXPECT_EQ(frame_cache_blocks(cls), before + (cached ? 1 : 0));
        // The next frame of the class takes the block just freed.
        void* q = frame_alloc(c.size);
        if (cached) EXPECT_EQ(q, p);
        EXPECT_EQ(frame_cache_blocks(cls), before);
        std::memset(q, 0xcd, c.size);
        frame_free(q, c.size);
    }
}

TEST(FrameAllocTest, EachClassKeepsAtMostItsCap) {
    for (const std::size_t cls : {std::size_t{0}, std::size_t{7}, kFrameClasses - 1}) {
        SCOPED_TRACE(cls);
        const std::size_t size = frame_class_size(cls);
        const std::size_t cap = frame_cache_cap(cls);
        // Drain what earlier tests left, so the count starts at zero.
        std::vector<void*> held;
        while (frame_cache_blocks(cls) > 0) held.push_back(frame_alloc(size));
        for (std::size_t i = 0; i < cap + 10; ++i) held.push_back(frame_alloc(size));
        for (void* p : held) frame_free(p, size);
        EXPECT_EQ(frame_cache_blocks(cls), kFrameCacheEnabled ? cap : 0);
    }
    EXPECT_GE(frame_cache_cap(kFrameClasses - 1), kFrameCacheMinBlocks);
    EXPECT_EQ(frame_cache_cap(0), kFrameCacheBytesPerClass / kFrameGranule);
}

TEST(FrameAllocTest, FramesFreedOnAnotherThreadJoinItsCache) {
    constexpr std::size_t kSize = 300;
    const std::size_t cls = frame_class(kSize);
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(frame_alloc(kSize));
    const std::size_t here = frame_cache_blocks(cls);
    std::size_t there_before = 99, there_after = 99, reused = 0;
    std::thread([&] {
        there_before = frame_cache_blocks(cls);
        for (void* p : blocks) frame_free(p, kSize);
        there_after = frame_cache_blocks(cls);
        // This thread's next frames of the class are the blocks it took in.
        for (int i = 0; i < 8; ++i) {
            void* p = frame_alloc(kSize);
            for (void* b : blocks) reused += p == b ? 1 : 0;
            frame_free(p, kSize);
        }
        // The thread exits holding them: its exit gives them back.
    }).join();
    EXPECT_EQ(there_before, 0u);
    EXPECT_EQ(there_after, kFrameCacheEnabled ? 8u : 0u);
    EXPECT_EQ(reused, kFrameCacheEnabled ? 8u : 0u);
    EXPECT_EQ(frame_cache_blocks(cls), here);
}

// Frees one block from its destructor, which runs at its thread's exit after the
// thread's cache was given back (thread-exit destructors run in reverse order of
// construction): the block must go to the allocator, not into the list that is gone.
struct LateFree {
    void* block = nullptr;
    std::atomic<std::size_t>* cached_after = nullptr;
    ~LateFree() {
        if (block == nullptr) return;
        frame_free(block, 100);
        cached_after->store(frame_cache_blocks(frame_class(100)));
    }
};

TEST(FrameAllocTest, FreesAfterTheThreadsCacheIsGoneBypassIt) {
    std::atomic<std::size_t> cached_after{99};
    std::thread([&] {
        static thread_local LateFree late;  // constructed before the thread's cache hook
        late.block = frame_alloc(100);
        late.cached_after = &cached_after;
        frame_free(frame_alloc(100), 100);  // the cache's first use on this thread
    }).join();
    EXPECT_EQ(cached_after.load(), 0u);
}

Task<std::string> spell(int n) {
    std::string s(static_cast<std::size_t>(n), 'z');
    co_return s;
}

Task<std::size_t> spell_many(int n) {
    std::size_t total = 0;
    for (int i = 0; i < n; ++i) {
        Task<std::string> t = spell(i);
        total += (co_await std::move(t)).size();
    }
    co_return total;
}

// Task frames made on one thread and destroyed on another, both running tasks too.
TEST(FrameAllocTest, TaskFramesMovingBetweenThreads) {
    std::vector<Task<std::size_t>> made;
    for (int i = 0; i < 200; ++i) made.push_back(spell_many(i % 7));
    std::size_t total = 0;
    std::thread([&] {
        Runtime rt = testing::make_runtime();
        for (Task<std::size_t>& t : made) total += rt.block_on(std::move(t));
        made.clear();
    }).join();
    Runtime rt = testing::make_runtime();
    total += rt.block_on(spell_many(50));
    // spell_many(k) totals k(k-1)/2: 28 rounds of k = 0..6 (35 each), then k = 0..3,
    // then k = 50.
    EXPECT_EQ(total, 28u * 35 + 4 + 1225);
}

}  // namespace
}  // namespace zendrova_io
