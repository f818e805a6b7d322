// Version promotion over a set of temporary disks, its undo below quorum, and the
// cleanup of the source path.

#include "engine/promote.h"

#include "engine/set_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

using namespace std::chrono_literals;

// Commits staged data and multipart uploads into a bucket over temporary disks, then checks the
// directories and records left on each disk. Tests write shards below a source path straight to
// the file system, arm a FaultDisk where a step has to fail, run the promotion and read back
// through inner(), the backend beneath it. Reopening the disks within one test keeps their
// directories but builds new FaultDisks, so objects survive into the next round of a loop while
// armed failures and call logs do not.
constexpr const char* kStaging = ".zendrova.staging";
constexpr const char* kMultipart = ".zendrova.multipart";

// GoogleTest builds a new fixture for each test, so no test sees objects or armed failures from
// another.
class PromoteTest : public SetFixture {
protected:
    // These commits hold no lock: proving one is the lock tests' concern.
    CommitScope unlocked_;
};

// The quorum equals the disk count here, so a single disk that does not commit would fail the
// promotion.
TEST_F(PromoteTest, AllDisksCommit) {
    open_disks(4);
    stage(kStaging, "tmp-1", kD1);
    auto done = run(promote_versions(set(), kStaging, "tmp-1", records("k", kV1, 1000, kD1), "b",
                                     "k", 4, unlocked_));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto fi = run(disk(i).inner().read_version("", "b", "k", std::nullopt, false));
        ASSERT_TRUE(fi.has_value());
        EXPECT_EQ(fi->version_id, kV1);
        // Disk positions count from 0 and erasure indexes from 1: disk 0 must hold index 1 and
        // disk 3 index 4. A record sent to the wrong disk shows here.
        EXPECT_EQ(fi->erasure.index, i + 1);
        EXPECT_EQ(slurp(at(i, std::string("b/k/") + kD1 + "/part.1")), "shard" + std::to_string(i));
        // The whole source path has to go, not just the data directory that moved out of it.
        EXPECT_FALSE(exists(at(i, std::string(kStaging) + "/tmp-1")));
    }
}

// Puts "null" on kD1, adds kV2 on kD2, then replaces "null". Only the last step leaves a directory
// that no version names, so only kD1 may be removed.
TEST_F(PromoteTest, ReplacedVersionsLoseOnlyTheirOwnDataDirectory) {
    open_disks(4);
    stage(kStaging, "tmp-1", kD1);
    ASSERT_TRUE(run(promote_versions(set(), kStaging, "tmp-1", records("k", "null", 1000, kD1), "b",
                                     "k", 4, unlocked_)));
    // A newer version with another id keeps the first one and its data.
    stage(kStaging, "tmp-2", kD2);
    ASSERT_TRUE(run(promote_versions(set(), kStaging, "tmp-2", records("k", kV2, 2000, kD2), "b",
                                     "k", 4, unlocked_)));
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(exists(at(i, std::string("b/k/") + kD1)));

    // Replacing "null" with an inline version supersedes its data directory.
    ASSERT_TRUE(run(promote_versions(set(), kStaging, "tmp-3", records("k", "null", 3000, ""), "b",
                                     "k", 4, unlocked_)));
    // Nothing was staged under tmp-3: the inline version carries its bytes in the record, so it
    // commits without a source directory.
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(exists(at(i, std::string("b/k/") + kD1)));
        EXPECT_TRUE(exists(at(i, std::string("b/k/") + kD2)));
        // Ids come newest first, so "null" at 3000 stands before kV2 at 2000. It appears once
        // because the new record took the place of the one from 1000.
        EXPECT_EQ(state("k")[i].ids, (std::vector<std::string>{"null", kV2}));
    }
}

// A disk may name as superseded the very directory the commit has just put in place. Removing it
// would destroy the new version's shard on that disk.
TEST_F(PromoteTest, ReportedOldDataDirectoryEqualToTheNewOneIsKept) {
    open_disks(4);
    stage(kStaging, "tmp-1", kD1);
    // Disks 0 and 2 report kD1, the directory being committed; disks 1 and 3 report an empty name.
    for (size_t i = 0; i < 4; ++i) disk(i).report_old_data_dir(i % 2 == 0 ? kD1 : "");
    ASSERT_TRUE(run(promote_versions(set(), kStaging, "tmp-1", records("k", kV1, 1000, kD1), "b",
                                     "k", 4, unlocked_)));
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(exists(at(i, std::string("b/k/") + kD1 + "/part.1")));
        // A logged removal reads as the word delete, the volume and the path, so this prefix
        // matches removals in the bucket and lets those in the staging volume through. The log is
        // checked as well as the files because a delete that was tried and failed would leave the
        // files in place.
        for (const std::string& call : disk(i).calls()) {
            EXPECT_FALSE(call.starts_with("delete b ")) << call;
        }
    }
}

// What no record names under the key once the commit is in place goes only once the
// commit is acknowledged, as the version it replaced: a crash's leftover, and the data
// directory of an older version that only the backup the commit replaces named (the
// removal after the commit before it was lost). A commit that is not acknowledged
// removes none of it.
TEST_F(PromoteTest, WhatNoRecordNamesUnderTheKeyGoesOnceTheCommitIsAcknowledged) {
    const std::string kLeft = "1a2b3c4d-0000-4000-8000-0000000000f1";
    // Both rounds use key "k" in the same directories, so the second starts on the object the
    // first one left. Its first promotion replaces that "null" version again.
    for (const bool acknowledged : {true, false}) {
        SCOPED_TRACE(acknowledged ? "acknowledged" : "one disk fails its commit");
        open_disks(4);
        stage(kStaging, "tmp-1", kD1);
        ASSERT_TRUE(run(promote_versions(set(), kStaging, "tmp-1", records("k", "null", 1000, kD1),
                                         "b", "k", 4, unlocked_)));
        // With delete failing, the next commit still succeeds but cannot remove kD1, which stays
        // behind although the current record names kD2.
        for (size_t i = 0; i < 4; ++i) {
            disk(i).fail("delete", IoError::io_custom(OsErrorKind::Other, "lost"));
        }
        stage(kStaging, "tmp-2", kD2);
        ASSERT_TRUE(run(promote_versions(set(), kStaging, "tmp-2", records("k", "null", 2000, kD2),
                                         "b", "k", 4, unlocked_)));
        for (size_t i = 0; i < 4; ++i) {
            disk(i).heal("delete");
            ASSERT_TRUE(exists(at(i, std::string("b/k/") + kD1))) << i;
            // A directory that no record has ever named, as an interrupted commit could leave it.
            spit(at(i, "b/k/" + kLeft + "/part.1"), "cut");
        }
        // Four commits are needed, so one failing disk is enough to keep the promotion from being
        // acknowledged.
        if (!acknowledged) disk(3).fail("rename_data", IoError::io_custom(OsErrorKind::Other, "x"));
        std::vector<size_t> calls_before;
        // The logs already hold calls from the two promotions that set the scene; only entries
        // after this point belong to the one under test.
        for (size_t i = 0; i < 4; ++i) calls_before.push_back(disk(i).calls().size());

        stage(kStaging, "tmp-3", kD3);
        auto done = run(promote_versions(set(), kStaging, "tmp-3", records("k", "null", 3000, kD3),
                                         "b", "k", 4, unlocked_));
        ASSERT_EQ(done.has_value(), acknowledged);
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            std::vector<std::string> dropped;
            const std::vector<std::string>& calls = disk(i).calls();
            for (size_t c = calls_before[i]; c < calls.size(); ++c) {
                // The prefix is 9 characters long, so what is left is the path below the bucket,
                // such as "k/" followed by the directory name.
                if (calls[c].starts_with("delete b ")) dropped.push_back(calls[c].substr(9));
            }
            if (!acknowledged) {
                // This holds for disks 0 to 2 as well, whose own commit was not made to fail:
                // undoing it must not show up as a delete in the bucket.
                EXPECT_EQ(dropped, std::vector<std::string>{}) << "removed before acknowledged";
                continue;
            }
            // The order of removals is not part of the contract. Sorted, kLeft comes last, as its
            // name differs from the others first where it has an "f" and they have a "0".
            std::sort(dropped.begin(), dropped.end());
            // Comparing whole lists also catches a directory removed twice. kD2 belonged to the
            // version just replaced, kD1 to the one before it.
            EXPECT_EQ(dropped, (std::vector<std::string>{std::string("k/") + kD1,
                                                         std::string("k/") + kD2, "k/" + kLeft}));
            for (const std::string& gone : {std::string(kD1), std::string(kD2), kLeft}) {
                EXPECT_FALSE(exists(at(i, "b/k/" + gone))) << gone;
            }
            EXPECT_TRUE(exists(at(i, std::string("b/k/") + kD3 + "/part.1")));
        }
    }
}

// What lies under b/k before the promotion that may fail.
enum class Before { kNothing, kOtherVersion, kSameVersionId };

// Runs one promotion per row, with chosen disks failing their commit, and compares each disk with
// a snapshot taken before it. Below quorum, disks that had committed must return to that snapshot;
// at quorum or above, the failures are tolerated and only the failed disks keep their old state.
TEST_F(PromoteTest, BelowQuorumUndoesOnlyThisCommit) {
    const IoError kBroken = IoError::io_custom(OsErrorKind::Other, "disk on fire");
    const IoError kFull = IoError::io_custom(OsErrorKind::Other, "no space");
    // The expected texts "obj-4" and "obj-5" contain the row's position in this table, so a row
    // inserted ahead of them changes what they must say.
    const struct {
        const char* name;
        size_t n;
        size_t quorum;
        std::map<size_t, IoError> failing;  // disk position -> its commit error
        Before before;
        std::string src_volume;
        const char* error;  // nullptr: the promotion succeeds
    } cases[] = {
        {"one of four fails, new object",
         4,
         4,
         {{2, kBroken}},
         Before::kNothing,
         kStaging,
         "io: disk on fire"},
        {"one of six fails beside an older version",
         6,
         6,
         {{0, kBroken}},
         Before::kOtherVersion,
         kStaging,
         "io: disk on fire"},
        {"replacing the same version id",
         5,
         5,
         {{4, kFull}},
         Before::kSameVersionId,
         kStaging,
         "io: no space"},
        {"lowest failing position wins",
         6,
         6,
         {{1, kFull}, {3, kBroken}},
         Before::kOtherVersion,
         kStaging,
         "io: no space"},
        {"missing bucket on one disk",
         4,
         4,
         {{1, IoError::volume_not_found("b")}},
         Before::kOtherVersion,
         kStaging,
         "insufficient online drives for b/obj-4: volume b not found on disk 1 of the set"},
        {"quorum above the disk count",
         4,
         5,
         {},
         Before::kOtherVersion,
         kStaging,
         "quorum lost for b/obj-5: 4 of 4 disks committed, 5 needed"},
        {"upload completion below quorum",
         4,
         4,
         {{3, kBroken}},
         Before::kOtherVersion,
         kMultipart,
         "io: disk on fire"},
        {"upload completion within the quorum's slack",
         4,
         3,
         {{1, kBroken}},
         Before::kOtherVersion,
         kMultipart,
         nullptr},
        {"failure within the quorum's slack",
         4,
         3,
         {{2, kBroken}},
         Before::kOtherVersion,
         kStaging,
         nullptr},
        {"quorum zero",
         4,
         0,
         {{0, kBroken}, {1, kBroken}, {2, kBroken}, {3, kBroken}},
         Before::kNothing,
         kStaging,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_disks(c.n);
        // Earlier rows leave their objects in the same directories, so each row needs a key of its
        // own.
        const std::string key = std::string("obj-") + std::to_string(&c - cases);
        const std::string src =
            c.src_volume == kMultipart ? "b/" + key + "/upload-1" : "tmp-" + key;

        // The object as readers know it before: its versions on every disk.
        const std::string old_id = c.before == Before::kSameVersionId ? "null" : kV1;
        // The earlier version is committed with quorum c.n, not c.quorum, because it must be on
        // all disks, and the row that asks for 5 of 4 could not set it up otherwise.
        if (c.before != Before::kNothing) {
            stage(kStaging, "prev", kD1);
            ASSERT_TRUE(
                run(promote_versions(set(), kStaging, "prev", records(key, old_id, 1000, kD1), "b",
                                     key, c.n, unlocked_)));
        }
        const auto before = state(key);

        const std::string new_id = c.before == Before::kSameVersionId ? "null" : kV2;
        // An upload's completion links its part into a data directory of its own; a
        // staged version's data directory moves.
        const bool upload = c.src_volume == kMultipart;
        if (upload) {
            // The session's parts lie in kD3 while the records to commit name kD2, which lets the
            // checks below tell the upload's own files from those the commit made.
            stage_upload(src, kD3);
        } else {
            stage(c.src_volume, src, kD2);
        }
        // In the row with two failures, disk 1 waits 30 ms and disk 3 only 10 ms, yet disk 1's "no
        // space" must be reported. Positions may not exceed 4: that one waits 0 ms, and beyond it
        // the unsigned subtraction would wrap.
        for (const auto& [pos, error] : c.failing) {
            // The lower position fails last, so disk order, not time, picks the error.
            disk(pos).fail("rename_data", error, std::chrono::milliseconds(40 - 10 * pos));
        }
        auto done =
            upload ? run(promote_upload(set(), src, records(key, new_id, 2000, kD2), "b", key,
                                        c.quorum, unlocked_))
                   : run(promote_versions(set(), c.src_volume, src, records(key, new_id, 2000, kD2),
                                          "b", key, c.quorum, unlocked_));

        for (size_t i = 0; i < c.n; ++i) {
            // A staged source goes whether the commit succeeds or not, and on disks that failed
            // too. An upload's source goes only on success.
            if (!upload || c.error == nullptr) {
                EXPECT_FALSE(exists(at(i, c.src_volume + "/" + src)))
                    << "source left on disk " << i;
                continue;
            }
            // A completion that failed leaves its upload whole.
            const std::string parts = at(i, c.src_volume + "/" + src + "/" + kD3);
            EXPECT_EQ(slurp(parts + "/part.1"), "shard" + std::to_string(i));
            EXPECT_EQ(slurp(parts + "/part.1.meta"), "sidecar");
            EXPECT_TRUE(exists(at(i, c.src_volume + "/" + src + "/obj.meta")));
            // The directory the completion made inside the upload for its links must not stay
            // there.
            EXPECT_FALSE(exists(at(i, c.src_volume + "/" + src + "/" + kD2)));
        }
        const auto after = state(key);
        if (c.error == nullptr) {
            ASSERT_TRUE(done.has_value()) << done.error().message();
            for (size_t i = 0; i < c.n; ++i) {
                // A tolerated failure leaves the disk behind the others; the promotion itself does
                // not bring it up to date. With quorum zero all four disks take this branch.
                if (c.failing.contains(i)) {
                    EXPECT_EQ(after[i], before[i]) << "failed disk " << i << " changed";
                } else {
                    ASSERT_TRUE(after[i].newest.has_value());
                    EXPECT_EQ(after[i].newest->version_id, new_id);
                }
            }
            continue;
        }
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message(), c.error);
        // Every disk holds exactly what it held before: the previous version is still the
        // one readers get, with its data, and no other version went with the undo.
        for (size_t i = 0; i < c.n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(after[i], before[i]);
            if (c.before != Before::kNothing) {
                // The snapshot covers records only, so the shard is read separately. For the same
                // version id this shows that kD1 was not dropped when the new record displaced the
                // old one.
                EXPECT_EQ(slurp(at(i, "b/" + key + "/" + kD1 + "/part.1")),
                          "shard" + std::to_string(i));
            }
            EXPECT_FALSE(exists(at(i, "b/" + key + "/" + kD2)));
        }
    }
}

// open_disks creates only the volume "b", so all four disks lack this one. That gives
// BucketNotFound, whereas one disk without the volume gives the insufficient drives error in the
// table above.
TEST_F(PromoteTest, MissingBucketEverywhere) {
    open_disks(4);
    stage(kStaging, "tmp-1", kD1);
    auto done = run(promote_versions(set(), kStaging, "tmp-1", records("k", kV1, 1000, kD1),
                                     "nobucket", "k", 4, unlocked_));
    ASSERT_FALSE(done.has_value());
    ASSERT_NE(done.error().as<StorageError::BucketNotFound>(), nullptr);
    EXPECT_EQ(done.error().as<StorageError::BucketNotFound>()->bucket, "nobucket");
    // The source is cleaned up even though no disk could commit.
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(exists(at(i, std::string(kStaging) + "/tmp-1")));
}

TEST_F(PromoteTest, CleanupRemovesThePathWhereverItIsAndIgnoresFailures) {
    open_disks(4);
    stage(kStaging, "tmp-1", kD1);
    disk(1).fail("delete", IoError::io_custom(OsErrorKind::Other, "unreachable"));
    run(cleanup_src(set(), kStaging, "tmp-1"));
    for (size_t i = 0; i < 4; ++i) {
        // Only disk 1, whose delete fails, keeps the path; the others are cleaned regardless, and
        // cleanup_src returns no error to check.
        EXPECT_EQ(exists(at(i, std::string(kStaging) + "/tmp-1")), i == 1) << i;
    }
    // A path no disk holds.
    run(cleanup_src(set(), kStaging, "never-made"));
    for (size_t i = 0; i < 4; ++i) {
        // Disk 1 must have received this call too, so its earlier failure does not exclude it from
        // later cleanups.
        EXPECT_EQ(disk(i).calls().back(), std::string("delete ") + kStaging + " never-made");
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
