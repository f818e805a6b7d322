/*
 * Checks the shared, read-only view type Bytes: copies and slices point into one storage, a vector
 * or a custom owner can be adopted, and the storage lives until the last view goes. Sharing is
 * proved by comparing data pointers, and lifetime by dropping the parent view or by counting owner
 * destructions across threads.
 */
#include "zendrova_io/alloc/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zendrova_io {
namespace {

TEST(BytesTest, EmptyAndCopies) {
    Bytes empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.as_string_view(), "");
    EXPECT_EQ(empty, Bytes::copy_from(std::string_view()));

    Bytes a = Bytes::copy_from(std::string_view("hello world"));
    Bytes b = a;
    EXPECT_EQ(a.data(), b.data());  // a copy shares the storage
    EXPECT_EQ(a.use_count(), 2u);
    EXPECT_EQ(b, Bytes::copy_from(std::string_view("hello world")));
    // Differs from the original only in the last byte, so a comparison that stops early would fail
    // here.
    EXPECT_NE(b, Bytes::copy_from(std::string_view("hello worle")));
}

TEST(BytesTest, FromVectorTakesStorageWithoutCopy) {
    std::vector<uint8_t> v{1, 2, 3, 4};
    // Taken before the move, since the vector can't be asked for its old address afterwards.
    const uint8_t* p = v.data();
    Bytes b = Bytes::from_vector(std::move(v));
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(b.to_vector(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(BytesTest, SliceSharesStorageAndOutlivesParent) {
    // Declared outside the block so that it is the only view left once the parent is destroyed.
    Bytes s;
    {
        Bytes whole = Bytes::copy_from(std::string_view("0123456789"));
        s = whole.slice(3, 4);
        EXPECT_EQ(s.data(), whole.data() + 3);
        // An offset equal to the size is valid when the length is zero.
        EXPECT_EQ(whole.slice(10, 0).size(), 0u);
        EXPECT_EQ(whole.slice(0, 10), whole);
    }
    EXPECT_EQ(s.as_string_view(), "3456");
    EXPECT_EQ(s.slice(1, 2).as_string_view(), "45");
}

TEST(BytesDeathTest, SliceOutOfRangeEndsProcess) {
    Bytes b = Bytes::copy_from(std::string_view("abc"));
    // Offset 2 is inside the 3 bytes, but 2 + 2 = 4 runs past the end.
    EXPECT_DEATH((void)b.slice(2, 2), "slice out of range");
    // A zero length does not excuse an offset that is itself past the end.
    EXPECT_DEATH((void)b.slice(4, 0), "slice out of range");
}

// The owner is destroyed exactly once, by whichever thread drops the last view.
TEST(BytesTest, OwnerDestroyedOnceWhenLastViewDropsOnAnyThread) {
    struct Owner {
        std::vector<uint8_t> bytes;
        std::atomic<int>* destroyed;
        Owner(std::vector<uint8_t> b, std::atomic<int>* d) : bytes(std::move(b)), destroyed(d) {}
        // Clears the source's counter pointer, so that moved-from temporaries are not counted and
        // only the final holder adds one.
        Owner(Owner&& o) noexcept
            : bytes(std::move(o.bytes)), destroyed(std::exchange(o.destroyed, nullptr)) {}
        ~Owner() {
            if (destroyed) destroyed->fetch_add(1);
        }
    };
    std::atomic<int> destroyed{0};
    {
        Bytes b =
            Bytes::from_owner(Owner(std::vector<uint8_t>(4096, 7), &destroyed),
                              [](const Owner& o) { return std::span<const uint8_t>(o.bytes); });
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([copy = b] {
                for (int i = 0; i < 1000; ++i) {
                    // The largest slice starts at 999 and ends at 1095, well within the 4096
                    // bytes.
                    Bytes part = copy.slice(i % 4000, 96);
                    ASSERT_EQ(part[0], 7);
                }
            });
        }
        for (auto& t : threads) t.join();
        // The threads' views are finished, but b still holds the owner until the block closes.
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace zendrova_io
