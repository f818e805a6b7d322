// The walk of a volume: keys in the order S3 lists them, marker, prefix and limit.

#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace zendrova_io::testing {
namespace {

class WalkTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        ASSERT_TRUE(run(disk().make_vol("b")).has_value());
    }

    void put(const std::string& key) {
        ASSERT_TRUE(
            run(disk().update_metadata("b", key, make_version(kV1, 1000, "", key), UpdateOptions{}))
                .has_value());
    }

    std::vector<std::string> walk(std::string dir, bool recursive, std::string prefix,
                                  std::optional<std::string> marker, std::optional<size_t> limit) {
        auto r = run(disk().walk_dir("b", std::move(dir), recursive, std::move(prefix),
                                     std::move(marker), limit));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        std::vector<std::string> keys;
        if (r) {
            for (const auto& [key, fi] : *r) {
                EXPECT_EQ(key, fi.name);
                EXPECT_FALSE(fi.data.has_value());  // walks never carry inline data
                keys.push_back(key);
            }
        }
        return keys;
    }
};

using Keys = std::vector<std::string>;

TEST_F(WalkTest, KeysComeOutInWholeKeyByteOrder) {
    for (const char* key : {"a-c", "a/b", "a/c/d", "a0", "b/1", "b/2", "b-x", "bz", "c"}) put(key);
    // Neither an object inside an object, nor a damaged object, nor a plain file, nor an
    // entry whose record lies out of its directory (a link from "b" up to the object "a0")
    // is listed. (The object inside is planted by hand: the disk refuses to write one.)
    fs::create_directories(at("b/a0/inner"));
    fs::copy_file(at("b/a0/obj.meta"), at("b/a0/inner/obj.meta"));
    spit(at("b/damaged/obj.meta"), "garbage");
    spit(at("b/plain-file"), "x");
    fs::create_directory_symlink("../a0", at("b/b/link"));

    const Keys all = {"a-c", "a/b", "a/c/d", "a0", "b-x", "b/1", "b/2", "bz", "c"};
    const struct {
        const char* name;
        std::string prefix;
        std::optional<std::string> marker;
        std::optional<size_t> limit;
        Keys expected;
    } cases[] = {
        {"everything", "", std::nullopt, std::nullopt, all},
        {"marker on an object",
         "",
         "a-c",
         std::nullopt,
         {"a/b", "a/c/d", "a0", "b-x", "b/1", "b/2", "bz", "c"}},
        {"marker inside a directory",
         "",
         "a/b",
         std::nullopt,
         {"a/c/d", "a0", "b-x", "b/1", "b/2", "bz", "c"}},
        {"marker naming a directory",
         "",
         "a/",
         std::nullopt,
         {"a/b", "a/c/d", "a0", "b-x", "b/1", "b/2", "bz", "c"}},
        {"marker before a directory's keys",
         "",
         "b",
         std::nullopt,
         {"b-x", "b/1", "b/2", "bz", "c"}},
        {"marker deep in a directory", "", "b/1", std::nullopt, {"b/2", "bz", "c"}},
        {"marker past everything", "", "d", std::nullopt, {}},
        {"prefix of a directory", "a/", std::nullopt, std::nullopt, {"a/b", "a/c/d"}},
        {"prefix across siblings", "a", std::nullopt, std::nullopt, {"a-c", "a/b", "a/c/d", "a0"}},
        {"prefix b", "b", std::nullopt, std::nullopt, {"b-x", "b/1", "b/2", "bz"}},
        {"prefix b/", "b/", std::nullopt, std::nullopt, {"b/1", "b/2"}},
        {"prefix deeper than a directory", "a/c", std::nullopt, std::nullopt, {"a/c/d"}},
        {"prefix matching nothing", "q", std::nullopt, std::nullopt, {}},
        {"limit 1", "", std::nullopt, 1, {"a-c"}},
        {"limit 0", "", std::nullopt, 0, {}},
        {"prefix, marker and limit", "b", "b-x", 2, {"b/1", "b/2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk("", true, c.prefix, c.marker, c.limit), c.expected);
    }
}

// A large level is put in order and classified only as far as a walk gets, batch by
// batch: whatever the marker and limit, a walk returns exactly the slice of the whole listing they
// select, with objects, directories that sort between them and directories holding no object
// falling on every side of the batches' edges.
TEST_F(WalkTest, LimitedWalksAreSlicesOfTheWholeListing) {
    Keys all;
    for (int i = 0; i < 120; ++i) {
        char stem[8];
        std::snprintf(stem, sizeof stem, "k%03d", i);
        const std::string k = stem;
        all.push_back(k + "-a");  // sorts after the object k and before the directory k/
        if (i % 3 == 0) all.push_back(k);
        if (i % 3 == 1) all.push_back(k + "/x");
        if (i % 3 == 2) fs::create_directories(at("b/" + k + "/empty"));
    }
    // Made out of order, so that the level's names come out of order from any file system
    // (some yield them in creation order).
    std::shuffle(all.begin(), all.end(), std::mt19937(7));
    for (const std::string& k : all) put(k);
    std::sort(all.begin(), all.end());
    ASSERT_EQ(walk("", true, "", std::nullopt, std::nullopt), all);

    const std::optional<std::string> markers[] = {std::nullopt, "k000", "k001",   "k001/x",
                                                  "k040-a",     "k077", "k119-a", "k2"};
    for (const auto& marker : markers) {
        const auto from = marker ? std::upper_bound(all.begin(), all.end(), *marker) : all.begin();
        for (size_t limit : {1, 2, 31, 32, 33, 47, 100, 1000}) {
            SCOPED_TRACE((marker ? *marker : "no marker") + " limit " + std::to_string(limit));
            const size_t n = std::min<size_t>(limit, static_cast<size_t>(all.end() - from));
            EXPECT_EQ(walk("", true, "", marker, limit), Keys(from, from + n));
        }
    }
}

// A walk that finds nothing in batch after batch (directories holding no object) puts the
// rest of the level in order at once, and still takes its keys in order: 40 keys, each
// followed in name order by 14 directories holding no object, so that a page of them
// takes far more batches than the walk selects the smallest names for.
TEST_F(WalkTest, LevelOfEmptyDirectoriesAroundTheKeys) {
    Keys all;
    Keys names;
    for (int i = 0; i < 40; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%03d", i);
        all.push_back(key);
        names.push_back(key);
        for (int j = 0; j < 14; ++j) names.push_back(std::string(key) + "_" + std::to_string(j));
    }
    std::shuffle(names.begin(), names.end(), std::mt19937(7));
    for (const std::string& n : names) {
        if (n.size() == 4) {
            put(n);
        } else {
            fs::create_directories(at("b/" + n));
        }
    }
    for (size_t limit : {1, 3, 8, 21, 40}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        EXPECT_EQ(walk("", true, "", std::nullopt, limit), Keys(all.begin(), all.begin() + limit));
    }
    EXPECT_EQ(walk("", true, "", "k019", 8), Keys(all.begin() + 20, all.begin() + 28));
}

TEST_F(WalkTest, NonRecursiveAndStartDirectory) {
    for (const char* key : {"a", "b/1", "b/2", "b/deep/3", "c"}) put(key);
    EXPECT_EQ(walk("", false, "", std::nullopt, std::nullopt), (Keys{"a", "c"}));
    EXPECT_EQ(walk("b", false, "", std::nullopt, std::nullopt), (Keys{"b/1", "b/2"}));
    EXPECT_EQ(walk("b/", true, "", std::nullopt, std::nullopt), (Keys{"b/1", "b/2", "b/deep/3"}));
    EXPECT_EQ(walk("missing", true, "", std::nullopt, std::nullopt), (Keys{}));
    EXPECT_EQ(run(disk().walk_dir("nope", "", true, "", std::nullopt, std::nullopt)).error().kind(),
              IoErrorKind::VolumeNotFound);
}

TEST_F(WalkTest, WalkRecordsAreTheNewestVersions) {
    ASSERT_TRUE(run(disk().rename_data(".zendrova.staging", "s1",
                                       make_version(kV1, 1000, "", "old"), "b", "k", {}))
                    .has_value());
    ASSERT_TRUE(run(disk().rename_data(".zendrova.staging", "s2",
                                       make_version(kV2, 2000, "", "new"), "b", "k", {}))
                    .has_value());
    auto r = run(disk().walk_dir("b", "", true, "", std::nullopt, std::nullopt));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].second.version_id, kV2);
    EXPECT_EQ((*r)[0].second.num_versions, 2);
}

}  // namespace
}  // namespace zendrova_io::testing
