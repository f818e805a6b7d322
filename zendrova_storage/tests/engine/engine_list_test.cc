// Engine::list over several erasure sets: paging with a limit and markers returns every
// key exactly once, whatever the keys and wherever the pages end; missing buckets and
// sets that cannot be read are errors, not empty listings.

#include "engine/engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

using Keys = std::vector<std::string>;

class EngineListTest : public EngineTest {
protected:
    // Two nodes of four disks: two sets of four, parity 2.
    void open_two_sets() { open(ClusterShape{2, 4, 4, 2}); }

    void put_all(const Keys& keys) {
        for (const std::string& k : keys) {
            auto r = put("bkt", k, k);
            ASSERT_TRUE(r.has_value()) << k << ": " << r.error().message();
        }
    }

    // Pages through the bucket the way the listing page builder does and returns the
    // concatenated names. Fails the test on an error, a repeated or out-of-order name.
    Keys page_through(const std::string& prefix, size_t limit) {
        Keys out;
        std::optional<std::string> marker;
        for (int guard = 0; guard < 10000; ++guard) {
            auto page = run(engine().list("bkt", prefix, marker, limit));
            EXPECT_TRUE(page.has_value()) << page.error().message();
            if (!page) return out;
            EXPECT_LE(page->objects.size(), limit + 1);
            const size_t take = std::min(page->objects.size(), limit);
            for (size_t i = 0; i < take; ++i) {
                const ObjectInfo& o = page->objects[i];
                if (marker) {
                    EXPECT_GT(o.name, *marker);
                }
                if (!out.empty()) {
                    EXPECT_GT(o.name, out.back());
                }
                EXPECT_TRUE(o.no_inline_data);
                EXPECT_FALSE(o.delete_marker);
                out.push_back(o.name);
            }
            if (page->objects.size() > limit) {
                marker = page->objects[limit - 1].name;
            } else if (page->undecided_after) {
                EXPECT_TRUE(!marker || *page->undecided_after > *marker) << "no progress";
                marker = page->undecided_after;
            } else {
                return out;
            }
        }
        ADD_FAILURE() << "paging did not end";
        return out;
    }

    static Keys expected(Keys keys, const std::string& prefix) {
        Keys out;
        for (auto& k : keys) {
            if (k.compare(0, prefix.size(), prefix) == 0) out.push_back(k);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Keys where walk order and byte order differ ("a/b" walks before "a-c" on a plain
// directory walk) and where pages end between them.
TEST_F(EngineListTest, PagesReturnEveryKeyOnceAtAnyPageSize) {
    open_two_sets();
    const Keys keys = {"a-c", "a/b", "a/b-c", "a/bc", "a.x", "a0", "b-", "b/a/c", "b.c/d", "c-"};
    ASSERT_NO_FATAL_FAILURE(put_all(keys));
    for (const std::string prefix : {"", "a", "a/", "b", "zz"}) {
        for (size_t limit : {1, 2, 3, 7, 1000}) {
            SCOPED_TRACE("prefix '" + prefix + "' limit " + std::to_string(limit));
            EXPECT_EQ(page_through(prefix, limit), expected(keys, prefix));
        }
        SCOPED_TRACE("prefix '" + prefix + "' unlimited");
        auto all = run(engine().list("bkt", prefix, std::nullopt, 0));
        ASSERT_TRUE(all.has_value());
        EXPECT_FALSE(all->undecided_after);
        Keys names;
        for (const auto& o : all->objects) names.push_back(o.name);
        EXPECT_EQ(names, expected(keys, prefix));
    }
}

// Random key sets over "/", "-", "." and letters; every page size gives the sorted set.
TEST_F(EngineListTest, RandomKeySetsPageCompletely) {
    std::mt19937 rng(20261213);
    const std::string alphabet = "ab-./";
    for (int round = 0; round < 2; ++round) {
        open_two_sets();
        std::set<std::string> chosen;
        while (chosen.size() < 40) {
            std::string k;
            const size_t len = 1 + rng() % 6;
            for (size_t i = 0; i < len; ++i) k.push_back(alphabet[rng() % alphabet.size()]);
            if (!validate_object_key(k)) continue;
            // An object cannot sit inside another object's path.
            bool nests = false;
            for (const std::string& other : chosen) {
                if (other.compare(0, k.size() + 1, k + "/") == 0 ||
                    k.compare(0, other.size() + 1, other + "/") == 0) {
                    nests = true;
                }
            }
            if (!nests) chosen.insert(k);
        }
        const Keys keys(chosen.begin(), chosen.end());
        ASSERT_NO_FATAL_FAILURE(put_all(keys));
        for (size_t limit : {1, 2, 5}) {
            for (const std::string prefix : {"", "a", "a-", "b/"}) {
                SCOPED_TRACE("round " + std::to_string(round) + " prefix '" + prefix + "' limit " +
                             std::to_string(limit));
                EXPECT_EQ(page_through(prefix, limit), expected(keys, prefix));
            }
        }
    }
}

TEST_F(EngineListTest, MissingBucketAndUnreadableSetsAreErrors) {
    open_two_sets();
    ASSERT_NO_FATAL_FAILURE(put_all({"k1", "k2", "k3", "k4", "k5", "k6"}));

    auto missing = run(engine().list("nobucket", "", std::nullopt, 10));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StorageErrorKind::BucketNotFound);
    auto system = run(engine().list(".zendrova.multipart", "", std::nullopt, 10));
    ASSERT_FALSE(system.has_value());
    EXPECT_EQ(system.error().kind(), StorageErrorKind::InvalidBucketName);

    ASSERT_TRUE(run(engine().create_bucket("empty", new_bucket_meta())).has_value());
    auto empty = run(engine().list("empty", "", std::nullopt, 10));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->objects.empty());
    EXPECT_FALSE(empty->undecided_after);

    // Two of four disks of set 1 down: quorum 2 still lists everything.
    const IoError down = IoError::io_kind(zendrova_io::OsErrorKind::ConnectionRefused);
    h().fault(4).fail("walk_dir", down);
    h().fault(5).fail("walk_dir", down);
    auto degraded = run(engine().list("bkt", "", std::nullopt, 0));
    ASSERT_TRUE(degraded.has_value()) << degraded.error().message();
    EXPECT_EQ(degraded->objects.size(), 6u);
    // A third: the set cannot be read, and the listing says so.
    h().fault(6).fail("walk_dir", down);
    auto broken = run(engine().list("bkt", "", std::nullopt, 0));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), StorageErrorKind::InsufficientOnlineDrives);
}

}  // namespace
}  // namespace zendrova_storage::testing
