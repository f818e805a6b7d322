// Object deletion (single and batch) and bucket stat and deletion: a delete reports
// success only when the object is gone from every disk of its set, and a bucket delete
// never loses what it was not asked to remove.

#include "engine/engine_fixture.h"
#include "engine/objects_above.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;

const IoError kDown = IoError::io_kind(zendrova_io::OsErrorKind::ConnectionRefused);

TEST_F(EngineTest, DeleteRemovesEveryVersionOnEveryDisk) {
    open(4, 2);
    ASSERT_TRUE(put("bkt", "dir/k", "v1").has_value());
    ASSERT_TRUE(put("bkt", "dir/k", test_bytes(300000)).has_value());  // an erasure-coded one

    ASSERT_TRUE(run(engine().delete_("bkt", "dir/k")).has_value());
    for (size_t i = 0; i < h().disk_count(); ++i) {
        EXPECT_FALSE(fs::exists(h().at(i, "bkt/dir/k"))) << i;
    }
    auto again = run(engine().delete_("bkt", "dir/k"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "object not found: bkt/dir/k");

    auto no_bucket = run(engine().delete_("nob", "k"));
    ASSERT_FALSE(no_bucket.has_value());
    EXPECT_EQ(no_bucket.error().kind(), StorageErrorKind::BucketNotFound);
    auto bad_key = run(engine().delete_("bkt", "../k"));
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_EQ(bad_key.error().kind(), StorageErrorKind::InvalidObjectKey);
}

// A completion cut after it linked its parts under the key (no record names that data
// directory), then a DELETE of the key: the key's whole directory goes on every disk,
// the cut completion's links with it.
TEST_F(EngineTest, DeleteTakesWhatACutCompletionLeftUnderTheKey) {
    open(4, 2);
    ASSERT_TRUE(put("bkt", "dir/k", test_bytes(300000, 1)).has_value());
    auto id = run(engine().create_multipart_upload("bkt", "dir/k", std::nullopt));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    const std::string part = test_bytes(200000, 2);
    auto body = body_of(part);
    auto uploaded = run(engine().upload_part("bkt", "dir/k", *id, 1, part.size(), *body));
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message();
    for (size_t i = 0; i < h().disk_count(); ++i) {
        h().fault(i).place_data_then_fail(
            IoError::io_custom(zendrova_io::OsErrorKind::Other, "cut"));
    }
    ASSERT_FALSE(run(engine().complete_multipart_upload("bkt", "dir/k", *id, {{1, uploaded->etag}}))
                     .has_value());
    size_t left = 0;
    for (size_t i = 0; i < h().disk_count(); ++i) {
        for (const auto& e : fs::directory_iterator(h().at(i, "bkt/dir/k"))) {
            left += e.path().filename() != "obj.meta";
        }
    }
    ASSERT_GT(left, 4u) << "the cut left no data directory under the key";

    ASSERT_TRUE(run(engine().delete_("bkt", "dir/k")).has_value());
    for (size_t i = 0; i < h().disk_count(); ++i) {
        EXPECT_FALSE(fs::exists(h().at(i, "bkt/dir"))) << i;
    }
}

// A key whose directory holds what a crash left of its writes (data directories and a
// temporary backup) but no record, on every disk: its next DELETE (or DeleteObjects)
// answers as for a missing key and leaves nothing of it; its next PUT leaves only what
// the new record names.
TEST_F(EngineTest, WhatACrashLeftUnderAKeyWithoutARecordGoesWithItsNextWrite) {
    enum class Next { kDelete, kDeleteObjects, kPut };
    for (const Next next : {Next::kDelete, Next::kDeleteObjects, Next::kPut}) {
        SCOPED_TRACE(static_cast<int>(next));
        open(4, 2);
        for (size_t i = 0; i < h().disk_count(); ++i) {
            for (const char* dir :
                 {"1a2b3c4d-0000-4000-8000-0000000000f1", "1a2b3c4d-0000-4000-8000-0000000000f2"}) {
                zendrova_io::testing::spit(h().at(i, std::string("bkt/dir/k/") + dir + "/part.1"),
                                           "cut");
            }
            zendrova_io::testing::spit(
                h().at(i, "bkt/dir/k/.obj.meta.bkp.0123456789abcdef0123456789abcdef.tmp"), "x");
        }
        const std::string body = test_bytes(300000, 4);
        switch (next) {
            case Next::kDelete: {
                auto r = run(engine().delete_("bkt", "dir/k"));
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectNotFound);
                break;
            }
            case Next::kDeleteObjects: {
                auto r = run(engine().delete_objects("bkt", {"dir/k"}));
                ASSERT_EQ(r.size(), 1u);
                EXPECT_TRUE(r[0].has_value()) << r[0].error().message();
                break;
            }
            case Next::kPut:
                ASSERT_TRUE(put("bkt", "dir/k", body).has_value());
                break;
        }
        for (size_t i = 0; i < h().disk_count(); ++i) {
            SCOPED_TRACE(i);
            if (next != Next::kPut) {
                EXPECT_FALSE(fs::exists(h().at(i, "bkt/dir"))) << i;
                continue;
            }
            auto fi = run(h().disk(i).read_version("", "bkt", "dir/k", std::nullopt, false));
            ASSERT_TRUE(fi.has_value()) << fi.error().message();
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(h().at(i, "bkt/dir/k"))) {
                names.push_back(e.path().filename());
            }
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{fi->data_dir, "obj.meta"}));
        }
        if (next == Next::kPut) EXPECT_EQ(get("bkt", "dir/k").value_or(""), body);
    }
}

// A disk that cannot answer fails the delete before anything is removed: the object
// stays readable. A disk that fails the removal itself fails the delete too.
TEST_F(EngineTest, DeleteWithAFailingDiskIsReportedAndTheObjectStaysReadable) {
    open(4, 2);
    const std::string data = test_bytes(200000, 3);
    ASSERT_TRUE(put("bkt", "k", data).has_value());

    h().fault(2).fail("read_version", kDown);
    h().fault(2).fail("delete_version", kDown);
    auto r = run(engine().delete_("bkt", "k"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::InsufficientOnlineDrives);
    auto back = get("bkt", "k");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, data);

    // The removal failing on one disk after the others removed theirs: still a failure.
    open(4, 2);
    ASSERT_TRUE(put("bkt", "k", "small").has_value());
    h().fault(1).fail("delete_version", IoError::io_kind(zendrova_io::OsErrorKind::Other));
    auto late = run(engine().delete_("bkt", "k"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), StorageErrorKind::Io);
    EXPECT_TRUE(fs::exists(h().at(1, "bkt/k/obj.meta")));
}

TEST_F(EngineTest, DeleteObjectsOfManyKeysAcrossSets) {
    open(ClusterShape{2, 4, 4, 2});
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back("k/" + std::to_string(i));
    // Half of them exist; the others are deleted "successfully" as absent keys.
    for (int i = 0; i < 1000; i += 2) ASSERT_TRUE(put("bkt", keys[i], keys[i]).has_value());
    keys.push_back("bad//key");

    auto results = run(engine().delete_objects("bkt", keys));
    ASSERT_EQ(results.size(), keys.size());
    for (size_t i = 0; i < 1000; ++i) EXPECT_TRUE(results[i].has_value()) << keys[i];
    ASSERT_FALSE(results[1000].has_value());
    EXPECT_EQ(results[1000].error().kind(), StorageErrorKind::InvalidObjectKey);
    auto left = run(engine().list("bkt", "", std::nullopt, 0));
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->objects.empty());

    EXPECT_TRUE(run(engine().delete_objects("bkt", {})).empty());
    auto no_bucket = run(engine().delete_objects("nob", {"a"}));
    ASSERT_EQ(no_bucket.size(), 1u);
    ASSERT_FALSE(no_bucket[0].has_value());
    EXPECT_EQ(no_bucket[0].error().kind(), StorageErrorKind::BucketNotFound);
}

// Keys of a set with a disk down fail and stay readable; keys of the healthy set go.
TEST_F(EngineTest, DeleteObjectsFailsTheKeysOfASetThatCannotAnswer) {
    open(ClusterShape{2, 4, 4, 2});
    std::vector<std::string> keys;
    for (int i = 0; i < 16; ++i) {
        keys.push_back("key" + std::to_string(i));
        ASSERT_TRUE(put("bkt", keys.back(), keys.back()).has_value());
    }
    h().fault(5).fail("stat_vol", kDown);  // disk 1 of set 1
    h().fault(5).fail("delete_batch", kDown);
    auto results = run(engine().delete_objects("bkt", keys));
    ASSERT_EQ(results.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        const size_t set = engine().config().set_index_for("bkt", keys[i]);
        EXPECT_EQ(results[i].has_value(), set == 0);
        auto st = run(engine().stat("bkt", keys[i]));
        EXPECT_EQ(st.has_value(), set == 1);
    }
}

// A key whose lock is held elsewhere is not skipped: it waits like a single delete.
TEST_F(EngineTest, DeleteObjectsWaitsForABusyKey) {
    open(4, 2);
    ASSERT_TRUE(put("bkt", "a", "x").has_value());
    ASSERT_TRUE(put("bkt", "b", "y").has_value());
    auto held = run(engine()
                        .dlock_for_obj("bkt", "b")
                        .acquire(Engine::obj_lock_key("bkt", "b"), kLockAcquireTimeout));
    ASSERT_TRUE(held.has_value());
    // Release the lock from a task while the batch waits for it.
    std::optional<LockGuard> guard(std::move(held).value());
    zendrova_io::spawn([](std::optional<LockGuard>* g) -> Task<void> {
        co_await zendrova_io::sleep(std::chrono::milliseconds(200));
        g->reset();
    }(&guard));
    auto results = run(engine().delete_objects("bkt", {"a", "b"}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].has_value());
    EXPECT_TRUE(results[1].has_value()) << results[1].error().message();
    EXPECT_FALSE(run(engine().stat("bkt", "b")).has_value());
}

// A record of `a` on one disk of four (a disk put back from an older image, or a PUT of
// `a` cut after its first disk) while `a/b` is an object on the other three: `a` does not
// read, so it does not keep `a/b` from its DELETE or DeleteObjects, and `a/b` is gone
// afterwards; the stale record stays, as the disk's own refusal keeps it. Where `a` reads,
// a record of `a/b` inside its directory (on one disk) is a key inside an object: it is
// answered as missing, and nothing of it or of `a` is removed.
TEST_F(EngineTest, OnlyAnObjectAboveThatReadsKeepsAKeyFromItsDelete) {
    const auto record_tree = [&](size_t disk, const std::string& dir) {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(h().at(disk, dir))) {
            if (e.is_regular_file()) {
                files[fs::relative(e.path(), h().at(disk, dir))] =
                    zendrova_io::testing::slurp(e.path());
            }
        }
        return files;
    };
    const auto lay = [&](size_t disk, const std::string& dir,
                         const std::map<std::string, std::string>& files) {
        for (const auto& [rel, bytes] : files) {
            zendrova_io::testing::spit(h().at(disk, dir + "/" + rel), bytes);
        }
    };
    const struct {
        const char* name;
        bool above_reads;
        size_t size;
    } cases[] = {
        {"a stale inline record of a", false, 100},
        {"a stale erasure-coded record of a", false, kInlineThreshold + 4096},
        {"a reads, a/b laid inside it on one disk", true, 100},
    };
    for (const auto& c : cases) {
        for (const bool batch : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (batch ? ", DeleteObjects" : ", DELETE"));
            open(4, 2);
            const std::string below = test_bytes(c.size, 2);
            if (!c.above_reads) {
                // Disk 0 as an old image left it: `a` and nothing of `a/b`.
                ASSERT_TRUE(put("bkt", "a", test_bytes(c.size, 1)).has_value());
                const auto stale = record_tree(0, "bkt/a");
                ASSERT_TRUE(run(engine().delete_("bkt", "a")).has_value());
                ASSERT_TRUE(put("bkt", "a/b", below).has_value());
                fs::remove_all(h().at(0, "bkt/a"));
                lay(0, "bkt/a", stale);
                ASSERT_TRUE(get("bkt", "a/b").has_value());
            } else {
                // Disk 1 keeps a record of `a/b` from before `a` was written over it.
                ASSERT_TRUE(put("bkt", "a/b", below).has_value());
                const auto kept = record_tree(1, "bkt/a/b");
                ASSERT_TRUE(run(engine().delete_("bkt", "a/b")).has_value());
                ASSERT_TRUE(put("bkt", "a", test_bytes(c.size, 1)).has_value());
                lay(1, "bkt/a/b", kept);
            }
            std::vector<std::map<std::string, std::string>> before;
            for (size_t i = 0; i < h().disk_count(); ++i) {
                before.push_back(fs::exists(h().at(i, "bkt/a")) ? record_tree(i, "bkt/a")
                                                                : decltype(before)::value_type{});
            }

            if (batch) {
                auto r = run(engine().delete_objects("bkt", {"a/b"}));
                ASSERT_EQ(r.size(), 1u);
                EXPECT_TRUE(r[0].has_value()) << r[0].error().message();
            } else {
                auto r = run(engine().delete_("bkt", "a/b"));
                if (c.above_reads) {
                    ASSERT_FALSE(r.has_value());
                    EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectNotFound);
                } else {
                    EXPECT_TRUE(r.has_value()) << r.error().message();
                }
            }

            for (size_t i = 0; i < h().disk_count(); ++i) {
                SCOPED_TRACE("disk " + std::to_string(i));
                if (c.above_reads) {
                    EXPECT_EQ(record_tree(i, "bkt/a"), before[i]);
                } else if (i == 0) {
                    EXPECT_EQ(record_tree(i, "bkt/a"), before[i]);
                } else {
                    EXPECT_FALSE(fs::exists(h().at(i, "bkt/a"))) << "a/b left";
                }
            }
            auto gone = get("bkt", "a/b");
            ASSERT_FALSE(gone.has_value());
            EXPECT_EQ(gone.error().kind(), StorageErrorKind::ObjectNotFound)
                << gone.error().message();
            if (c.above_reads) EXPECT_TRUE(get("bkt", "a").has_value());
        }
    }
}

// The look above a key that is not there asks each disk no more calls for a deep key
// than for a shallow one (its walk stops at the first missing directory), and a batch
// asks each disk once about what its keys share above them.
TEST_F(EngineTest, TheLookAboveAMissingKeyDoesNotGrowWithItsDepth) {
    open(4, 2);
    const auto checks_per_disk = [&](const std::function<void()>& del) {
        std::vector<size_t> from;
        for (size_t i = 0; i < h().disk_count(); ++i) from.push_back(h().fault(i).calls().size());
        del();
        std::vector<size_t> checks;
        for (size_t i = 0; i < h().disk_count(); ++i) {
            const std::vector<std::string>& calls = h().fault(i).calls();
            checks.push_back(static_cast<size_t>(
                std::count_if(calls.begin() + static_cast<ptrdiff_t>(from[i]), calls.end(),
                              [](const std::string& c) { return c.starts_with("check_file "); })));
        }
        return checks;
    };
    const auto deep = [](const std::string& top, size_t levels) {
        std::string key = top;
        for (size_t l = 0; l < levels; ++l) key += "/s";
        return key + "/k";
    };
    // Something stored beside the keys, so that the bucket is not empty.
    ASSERT_TRUE(put("bkt", "top/other", "x").has_value());
    std::vector<std::vector<size_t>> single;
    for (const size_t levels : {4, 60, 500}) {
        SCOPED_TRACE(levels);
        const std::string key = deep("top", levels);
        single.push_back(checks_per_disk([&] {
            auto r = run(engine().delete_("bkt", key));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectNotFound);
        }));
        for (size_t n : single.back()) {
            EXPECT_GT(n, 0u);
            EXPECT_LE(n, 2 * kLookCallsPerDisk);
        }
    }
    EXPECT_EQ(single[1], single[2]);

    // A batch of deep keys under distinct tops, none there: a few calls per key and disk.
    std::vector<std::string> keys;
    for (size_t i = 0; i < 50; ++i) keys.push_back(deep("p" + std::to_string(i), 500));
    const std::vector<size_t> batch = checks_per_disk([&] {
        auto r = run(engine().delete_objects("bkt", keys));
        for (const auto& k : r) EXPECT_TRUE(k.has_value()) << k.error().message();
    });
    for (size_t n : batch) EXPECT_LE(n, kLookCallsPerDisk * keys.size());
    // Keys that share what lies above them: that is asked once per disk.
    keys.clear();
    for (size_t i = 0; i < 50; ++i) keys.push_back("top/s/" + std::to_string(i));
    const std::vector<size_t> shared = checks_per_disk([&] {
        auto r = run(engine().delete_objects("bkt", keys));
        for (const auto& k : r) EXPECT_TRUE(k.has_value()) << k.error().message();
    });
    for (size_t n : shared) EXPECT_EQ(n, 2u);
    EXPECT_TRUE(get("bkt", "top/other").has_value());
}

TEST_F(EngineTest, StatBucket) {
    open(ClusterShape{2, 4, 4, 2});
    EXPECT_TRUE(run(engine().stat_bucket("bkt")).has_value());
    auto missing = run(engine().stat_bucket("nob"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "bucket not found: nob");
    // On one disk of many is enough.
    fs::create_directory(h().at(6, "solo"));
    EXPECT_TRUE(run(engine().stat_bucket("solo")).has_value());
    // Not found everywhere but one disk failing otherwise: that failure; a disk that
    // cannot be reached may hold the bucket, so that is "not now", whatever else failed.
    h().fault(1).fail("stat_vol", IoError::io_kind(zendrova_io::OsErrorKind::Other));
    auto failing = run(engine().stat_bucket("nob"));
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error().kind(), StorageErrorKind::Io);
    h().fault(5).fail("stat_vol", kDown);
    auto away = run(engine().stat_bucket("nob"));
    ASSERT_FALSE(away.has_value());
    EXPECT_EQ(away.error().kind(), StorageErrorKind::InsufficientOnlineDrives)
        << away.error().message();
    auto bad = run(engine().stat_bucket("Bad_Name"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), StorageErrorKind::InvalidBucketName);
}

TEST_F(EngineTest, DeleteBucketEmptyNonEmptyAndForced) {
    open(ClusterShape{2, 4, 4, 2});
    const auto volume_on_any_disk = [&](const std::string& b) {
        for (size_t i = 0; i < h().disk_count(); ++i) {
            if (fs::exists(h().at(i, b))) return true;
        }
        return false;
    };
    const auto has_record = [&](const std::string& b) {
        return run(engine().get_bucket_meta(b)).has_value();
    };

    // Empty: the volumes and the record go.
    ASSERT_TRUE(run(engine().create_bucket("empty", new_bucket_meta())).has_value());
    ASSERT_TRUE(run(engine().delete_bucket("empty", false)).has_value());
    EXPECT_FALSE(volume_on_any_disk("empty"));
    EXPECT_FALSE(has_record("empty"));
    EXPECT_EQ(run(engine().stat_bucket("empty")).error().kind(), StorageErrorKind::BucketNotFound);
    // A bucket on no disk: nothing to do.
    EXPECT_TRUE(run(engine().delete_bucket("empty", false)).has_value());

    // Not empty, not forced: refused, nothing changes.
    ASSERT_TRUE(put("bkt", "obj", "data").has_value());
    auto refused = run(engine().delete_bucket("bkt", false));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "bucket not empty: bkt");
    EXPECT_TRUE(has_record("bkt"));
    ASSERT_TRUE(get("bkt", "obj").has_value());

    // An object that appears after the check (here: the check reports nothing) is not
    // thrown away: the disk refuses to remove a non-empty volume, the volumes removed
    // are made again and the record stays.
    for (size_t i = 0; i < h().disk_count(); ++i) {
        h().fault(i).fail("list_dir", IoError::volume_not_found("bkt"));
    }
    auto raced = run(engine().delete_bucket("bkt", false));
    ASSERT_FALSE(raced.has_value());
    EXPECT_EQ(raced.error().message(), "volume not empty: bkt");
    for (size_t i = 0; i < h().disk_count(); ++i) EXPECT_TRUE(fs::exists(h().at(i, "bkt"))) << i;
    EXPECT_TRUE(has_record("bkt"));
    auto still = get("bkt", "obj");
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(*still, "data");

    // Forced: everything goes.
    ASSERT_TRUE(run(engine().delete_bucket("bkt", true)).has_value());
    EXPECT_FALSE(volume_on_any_disk("bkt"));
    EXPECT_FALSE(has_record("bkt"));
}

TEST_F(EngineTest, FailedBucketDeleteKeepsTheRecord) {
    open(4, 2);
    h().fault(2).fail("delete_vol", kDown);
    auto r = run(engine().delete_bucket("bkt", false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Io);
    EXPECT_TRUE(run(engine().get_bucket_meta("bkt")).has_value());
    // The bucket is whole again: writes reach every disk.
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(h().at(i, "bkt"))) << i;
    EXPECT_TRUE(put("bkt", "after", "x").has_value());
}

}  // namespace
}  // namespace zendrova_storage::testing
