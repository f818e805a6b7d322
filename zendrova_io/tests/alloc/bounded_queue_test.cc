#include "zendrova_io/alloc/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zendrova_io {
namespace {

// Fill to capacity, refuse one more, then drain in FIFO order — twice, so the second
// round exercises the wrapped turn counters (capacity 1 has no slack at all).
TEST(BoundedQueueTest, FillRefuseDrainInOrderAcrossRounds) {
    for (size_t capacity : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(capacity);
        BoundedQueue<std::unique_ptr<int>> q(capacity);
        int next = 0;
        for (int round = 0; round < 3; ++round) {
            EXPECT_FALSE(q.try_pop().has_value());
            for (size_t i = 0; i < capacity; ++i) {
                auto v = std::make_unique<int>(next + static_cast<int>(i));
                ASSERT_TRUE(q.try_push(v));
                EXPECT_EQ(v, nullptr);
            }
            auto extra = std::make_unique<int>(-1);
            EXPECT_FALSE(q.try_push(extra));
            ASSERT_NE(extra, nullptr);  // a refused value stays with the caller
            EXPECT_EQ(*extra, -1);
            EXPECT_EQ(q.approx_size(), capacity);
            for (size_t i = 0; i < capacity; ++i) {
                auto v = q.try_pop();
                ASSERT_TRUE(v.has_value());
                EXPECT_EQ(**v, next++);
            }
        }
    }
}

TEST(BoundedQueueTest, DestructorDropsQueuedValues) {
    auto shared = std::make_shared<int>(7);
    {
        BoundedQueue<std::shared_ptr<int>> q(4);
        for (int i = 0; i < 3; ++i) {
            auto copy = shared;
            ASSERT_TRUE(q.try_push(copy));
        }
        EXPECT_EQ(shared.use_count(), 4);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

// Several producers and consumers on a small queue: every value comes out exactly once,
// and each consumer sees any one producer's values in the order they were pushed.
TEST(BoundedQueueTest, ConcurrentProducersAndConsumersLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 20000;
    BoundedQueue<uint64_t> q(16);
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> consumed{0};
    std::atomic<bool> order_ok{true};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&q, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                uint64_t v = static_cast<uint64_t>(p) * kPerProducer + i;
                while (!q.try_push(v)) std::this_thread::yield();
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            std::vector<int64_t> last(kProducers, -1);
            while (consumed.load() < kProducers * kPerProducer) {
                std::optional<uint64_t> v = q.try_pop();
                if (!v) {
                    std::this_thread::yield();
                    continue;
                }
                consumed.fetch_add(1);
                seen[*v].fetch_add(1);
                const int producer = static_cast<int>(*v / kPerProducer);
                const int64_t index = static_cast<int64_t>(*v % kPerProducer);
                if (index <= last[producer]) order_ok = false;
                last[producer] = index;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(order_ok.load());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
    EXPECT_FALSE(q.try_pop().has_value());
}

}  // namespace
}  // namespace zendrova_io
