#include "zendrova_io/alloc/buffer.h"

#include "zendrova_io/alloc/memory_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace zendrova_io {
namespace {

constexpr size_t kMiB = 1048576;

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// These tests share the process-wide pool, so they compare its counters before and after.
TEST(PooledBufferTest, WithCapacityTakesAtLeastOnePage) {
    const struct {
        size_t size;
        size_t capacity;
        size_t idx;
    } cases[] = {
        {0, 4096, 0}, {1, 4096, 0}, {4096, 4096, 0}, {5000, 8192, 1}, {kMiB, kMiB, 9},
    };
    MemoryPool& pool = memory_pool();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const uint64_t before = pool.in_use(c.idx);
        {
            PooledBuffer b = PooledBuffer::with_capacity(c.size);
            EXPECT_TRUE(b.pooled());
            EXPECT_GE(b.capacity(), c.capacity);
            EXPECT_EQ(b.acquired_capacity(), b.capacity());
            EXPECT_EQ(b.size(), 0u);
            EXPECT_EQ(pool.in_use(c.idx), before + 1);
        }
        EXPECT_EQ(pool.in_use(c.idx), before);
    }
}

TEST(PooledBufferTest, FillSpareCapacityThenSetLength) {
    PooledBuffer b = PooledBuffer::with_capacity(4096);
    std::span<uint8_t> spare = b.spare_capacity();
    ASSERT_EQ(spare.size(), b.capacity());
    std::memcpy(spare.data(), "abcdef", 6);
    b.set_len(6);
    b.extend_from_slice(as_bytes("gh"));
    EXPECT_EQ(std::move(b).freeze().as_string_view(), "abcdefgh");
}

// The buffer goes back only when the last view of the frozen chunk is dropped, whatever
// order the views go in; an empty freeze gives it back at once.
TEST(PooledBufferTest, FrozenBufferReturnsWhenLastViewDrops) {
    MemoryPool& pool = memory_pool();
    const size_t idx = 9;  // 1 MiB
    const uint64_t in_use_before = pool.in_use(idx);
    PooledBuffer b = PooledBuffer::with_capacity(kMiB);
    const size_t idle_before = pool.idle(idx);
    const uint8_t* storage = b.data();
    std::vector<uint8_t> fill(kMiB);
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>(i * 7);
    b.extend_from_slice(fill);
    Bytes whole = std::move(b).freeze();
    EXPECT_EQ(b.data(), nullptr);  // moved into the chunk
    EXPECT_EQ(whole.data(), storage);

    Bytes head = whole.slice(0, 100);
    Bytes tail = whole.slice(kMiB - 5, 5);
    whole = Bytes();
    head = Bytes();
    EXPECT_EQ(pool.in_use(idx), in_use_before + 1);
    EXPECT_EQ(pool.idle(idx), idle_before);
    EXPECT_EQ(tail.data()[4], static_cast<uint8_t>((kMiB - 1) * 7));
    tail = Bytes();
    EXPECT_EQ(pool.in_use(idx), in_use_before);
    EXPECT_EQ(pool.idle(idx), idle_before + 1);

    // The same storage comes back out of the pool, once it is the oldest idle buffer.
    if (idle_before == 0) {
        PooledBuffer again = PooledBuffer::with_capacity(kMiB);
        EXPECT_EQ(again.data(), storage);
    }

    const uint64_t class0_before = pool.in_use(0);
    Bytes nothing = PooledBuffer::with_capacity(1).freeze();
    EXPECT_TRUE(nothing.empty());
    EXPECT_EQ(pool.in_use(0), class0_before);
}

TEST(PooledBufferTest, MoveKeepsOneOwner) {
    MemoryPool& pool = memory_pool();
    const uint64_t before = pool.in_use(0);
    PooledBuffer a = PooledBuffer::with_capacity(10);
    PooledBuffer b = std::move(a);
    EXPECT_FALSE(a.pooled());
    EXPECT_TRUE(b.pooled());
    PooledBuffer c = PooledBuffer::with_capacity(10);
    EXPECT_EQ(pool.in_use(0), before + 2);
    c = std::move(b);  // c's own buffer goes back
    EXPECT_EQ(pool.in_use(0), before + 1);
    c = PooledBuffer();
    EXPECT_EQ(pool.in_use(0), before);
}

// Chunks frozen on one thread and dropped on others return their buffers to the shared
// pool; afterwards nothing is counted as handed out.
TEST(PooledBufferTest, ViewsDroppedOnOtherThreadsReturnBuffers) {
    MemoryPool& pool = memory_pool();
    const uint64_t before = pool.pool_current_size();
    std::vector<Bytes> chunks;
    for (int i = 0; i < 64; ++i) {
        PooledBuffer b = PooledBuffer::with_capacity(4096u << (i % 4));
        std::vector<uint8_t> fill(1000, static_cast<uint8_t>(i));
        b.extend_from_slice(fill);
        chunks.push_back(std::move(b).freeze());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([chunks, t] {  // every thread holds a copy of every chunk
            for (size_t i = t; i < chunks.size(); i += 4) {
                ASSERT_EQ(chunks[i].slice(999, 1)[0], static_cast<uint8_t>(i));
            }
        });
    }
    chunks.clear();
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.pool_current_size(), before);
}

}  // namespace
}  // namespace zendrova_io
