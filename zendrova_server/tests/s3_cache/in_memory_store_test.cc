#include "zendrovad/s3/in_memory_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zendrovad::s3 {
namespace {

using zendrova_io::Bytes;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(InMemoryStore, KeysAreExactTextAndLaterWritesReplace) {
    InMemoryStore store(InMemoryStore::Limits{});
    EXPECT_FALSE(store.get("k").has_value());
    EXPECT_EQ(store.put("k", bytes_of("first")), InMemoryStore::PutOutcome::Stored);
    EXPECT_EQ(store.put("k", bytes_of("second")), InMemoryStore::PutOutcome::Stored);
    EXPECT_EQ(store.get("k")->as_string_view(), "second");
    EXPECT_FALSE(store.get("K").has_value());
    EXPECT_FALSE(store.get("k ").has_value());

    // An empty value is a value: the key exists from now on.
    EXPECT_EQ(store.put("a/b/", bytes_of("")), InMemoryStore::PutOutcome::Stored);
    ASSERT_TRUE(store.get("a/b/").has_value());
    EXPECT_TRUE(store.get("a/b/")->empty());
}

TEST(InMemoryStore, ReadersShareTheStoredBytes) {
    InMemoryStore store(InMemoryStore::Limits{});
    ASSERT_EQ(store.put("k", bytes_of("payload")), InMemoryStore::PutOutcome::Stored);
    Bytes a = *store.get("k");
    Bytes b = *store.get("k");
    EXPECT_EQ(a.data(), b.data());
    // A replaced value stays readable for whoever holds it.
    ASSERT_EQ(store.put("k", bytes_of("other")), InMemoryStore::PutOutcome::Stored);
    EXPECT_EQ(a.as_string_view(), "payload");
}

TEST(InMemoryStore, ValueLimitAndTotalBudget) {
    InMemoryStore store(InMemoryStore::Limits{.max_value_bytes = 10000, .budget_bytes = 12291});
    const std::string big(10001, 'x');
    EXPECT_EQ(store.put("big", bytes_of(big)), InMemoryStore::PutOutcome::TooLarge);
    EXPECT_FALSE(store.get("big").has_value());
    EXPECT_EQ(store.used_bytes(), 0u);

    // Small values are charged one 4096-byte buffer each, plus their one-byte key: three
    // fit, a fourth does not.
    for (const char* k : {"a", "b", "c"})
        EXPECT_EQ(store.put(k, bytes_of("v")), InMemoryStore::PutOutcome::Stored);
    EXPECT_EQ(store.used_bytes(), 12291u);
    EXPECT_EQ(store.put("d", bytes_of("v")), InMemoryStore::PutOutcome::OverBudget);
    EXPECT_FALSE(store.get("d").has_value());
    // Replacing a value frees its charge first, so a full store still takes new values
    // for old keys; a growing replacement beyond the budget is refused and keeps the old.
    EXPECT_EQ(store.put("a", bytes_of("w")), InMemoryStore::PutOutcome::Stored);
    EXPECT_EQ(store.put("a", bytes_of(std::string(5000, 'y'))),
              InMemoryStore::PutOutcome::OverBudget);
    EXPECT_EQ(store.get("a")->as_string_view(), "w");
    EXPECT_EQ(store.used_bytes(), 12291u);
}

// Keys are held as long as their values: long keys fill the budget as values would.
TEST(InMemoryStore, KeyBytesCountAgainstTheBudget) {
    InMemoryStore store(InMemoryStore::Limits{.budget_bytes = 1 << 20});
    size_t stored = 0;
    for (int i = 0; i < 256; ++i) {
        std::string key = std::to_string(i) + std::string(60000, 'k');
        if (store.put(std::move(key), bytes_of("v")) == InMemoryStore::PutOutcome::Stored) {
            ++stored;
        }
    }
    // Each entry is charged 4096 for its value and about 60 KB for its key: 16 fit in 1 MiB.
    EXPECT_EQ(stored, 16u);
    EXPECT_LE(store.used_bytes(), store.limits().budget_bytes);
}

TEST(InMemoryStore, ThreadsSeeWholeValues) {
    InMemoryStore store(InMemoryStore::Limits{});
    const std::string v1(8192, '1');
    const std::string v2(8192, '2');
    ASSERT_EQ(store.put("shared", bytes_of(v1)), InMemoryStore::PutOutcome::Stored);
    std::vector<std::thread> threads;
    std::atomic<int> torn{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    (void)store.put("shared", bytes_of((i % 2) ? v1 : v2));
                    (void)store.put("k" + std::to_string(t) + "-" + std::to_string(i % 50),
                                    bytes_of("x"));
                } else {
                    const Bytes got = *store.get("shared");
                    if (got.as_string_view() != v1 && got.as_string_view() != v2) ++torn;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
    // Keys: "shared", and "k0-0" … "k2-49" (ten of 4 bytes and forty of 5 per writer).
    EXPECT_EQ(store.used_bytes(), 8192u + 6u + 100u * 4096u + 2u * 240u);
}

}  // namespace
}  // namespace zendrovad::s3
