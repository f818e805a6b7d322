// A writer that dies in the middle of a commit: after k of the set's disks have committed,
// every later disk call of the writer fails (the commit of the rest, its undo, the
// clean-up), as if the process was gone. A fresh engine over the same disks then reads
// the key whole, as the version before the commit, or as the new one where enough disks
// hold it for a read to elect it; never as an error. Where the disks split evenly (no
// version elected), the first request that reads the key (GET, HEAD, a conditional PUT's
// check, a DELETE) takes the unfinished commit back; an upload whose completion it was
// gets its data back and can be completed again. Writes and deletes of the key work
// afterwards.

#include "engine/engine_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

constexpr size_t kDisks = 6;
constexpr size_t kParity = 2;
constexpr size_t kReadQuorum = kDisks - kParity;

// The commit a writer dies in.
enum class Commit {
    kInlineOverwrite,        // unversioned, inline over inline: the backup holds the old record
    kErasureCodedOverwrite,  // unversioned, erasure-coded over erasure-coded: old data dirs
    kNewVersion,             // versioning enabled: a version added beside the old one, no backup
    kMultipartCompletion,    // unversioned: an upload's data directory becomes the object
};

// The request that first reads the key after the restart.
enum class FirstRead { kGet, kHead, kConditionalPut, kDelete };

struct CrashPoint {
    size_t committed;  // disks (first in set order) whose commit is done
    FirstRead first;
};

class CommitCrashTest : public EngineTest {
protected:
    // Every disk call of the writer fails from now on, except the commits of the first
    // `committed` disks of the key's set.
    void die_after(size_t committed, const std::string& key) {
        const IoError gone = IoError::io_custom(OsErrorKind::Other, "process gone");
        const std::vector<size_t> set = h().set_positions("bkt", key);
        for (size_t i = 0; i < set.size(); ++i) {
            if (i >= committed) h().fault(set[i]).fail("rename_data", gone);
            for (const char* op : {"delete_version", "delete_", "rename_file", "update_metadata"}) {
                h().fault(set[i]).fail(op, gone);
            }
        }
    }

    // A fresh engine and lock table over the same disks, as after a restart.
    void restart() {
        const zendrova_io::Uuid deployment = engine().config().deployment_id;
        run(engine().stop());
        h_.reset();
        locks_ = zendrovad::LockServer::make();
        h_ = std::make_unique<EngineHarness>(dir_->path(), ClusterShape{1, kDisks, kDisks, kParity},
                                             locks_, DlockOptions{}, deployment);
    }

    // The key reads whole as `bytes`, by GET and by HEAD.
    void expect_reads(const std::string& key, const std::string& bytes) {
        auto got = get("bkt", key);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(md5_hex(*got), md5_hex(bytes));
        auto head = run(engine().stat("bkt", key));
        ASSERT_TRUE(head.has_value()) << head.error().message();
        EXPECT_EQ(head->size, bytes.size());
    }

    void walk_crash_points(Commit commit);
};

// Dies in `commit` after each disk's step in turn, with each kind of first reader where
// the disks split evenly.
void CommitCrashTest::walk_crash_points(Commit commit) {
    const CrashPoint points[] = {
        {0, FirstRead::kGet},    {1, FirstRead::kGet},  {2, FirstRead::kGet},
        {3, FirstRead::kGet},    {3, FirstRead::kHead}, {3, FirstRead::kConditionalPut},
        {3, FirstRead::kDelete}, {4, FirstRead::kGet},  {5, FirstRead::kGet},
        {6, FirstRead::kGet},
    };
    const std::string key = "dir/k";
    for (const CrashPoint& point : points) {
        SCOPED_TRACE(::testing::Message() << "committed " << point.committed << ", first read "
                                          << static_cast<int>(point.first));
        open(ClusterShape{1, kDisks, kDisks, kParity});
        if (commit == Commit::kNewVersion) {
            auto versioned = run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled));
            ASSERT_TRUE(versioned.has_value()) << versioned.error().message();
        }
        const bool small =
            commit == Commit::kInlineOverwrite || commit == Commit::kMultipartCompletion;
        const std::string old_bytes = test_bytes(small ? 4096 : 300000, 1);
        const std::string new_bytes = test_bytes(small ? 65536 : 200000, 2);
        ASSERT_TRUE(put("bkt", key, old_bytes).has_value());

        std::string upload_id;
        std::vector<CompletePart> parts;
        if (commit == Commit::kMultipartCompletion) {
            auto id = run(engine().create_multipart_upload("bkt", key, std::nullopt));
            ASSERT_TRUE(id.has_value()) << id.error().message();
            upload_id = *id;
            auto body = body_of(new_bytes);
            auto part =
                run(engine().upload_part("bkt", key, upload_id, 1, new_bytes.size(), *body));
            ASSERT_TRUE(part.has_value()) << part.error().message();
            parts.push_back(CompletePart{1, part->etag});
        }

        die_after(point.committed, key);
        bool acknowledged = false;
        if (commit == Commit::kMultipartCompletion) {
            acknowledged =
                run(engine().complete_multipart_upload("bkt", key, upload_id, parts)).has_value();
        } else {
            acknowledged = put("bkt", key, new_bytes).has_value();
        }
        EXPECT_EQ(acknowledged, point.committed == kDisks);
        restart();

        // Where a read quorum holds the new version it is elected as it is; below that
        // the old one is served, an even split being repaired by the first reader.
        const std::string& expected = point.committed >= kReadQuorum ? new_bytes : old_bytes;
        switch (point.first) {
            case FirstRead::kGet:
                break;
            case FirstRead::kHead: {
                auto head = run(engine().stat("bkt", key));
                ASSERT_TRUE(head.has_value()) << head.error().message();
                EXPECT_EQ(head->etag, md5_hex(expected));
                break;
            }
            case FirstRead::kConditionalPut: {
                std::optional<std::string> seen;
                auto body = body_of(expected);
                auto written = run(engine().put("bkt", key, expected.size(), *body, std::nullopt,
                                                [&](const ObjectInfo* current) {
                                                    if (current != nullptr) seen = current->etag;
                                                    return true;
                                                }));
                ASSERT_TRUE(written.has_value()) << written.error().message();
                EXPECT_EQ(seen, md5_hex(expected));
                break;
            }
            case FirstRead::kDelete: {
                auto deleted = run(engine().delete_("bkt", key));
                ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
                break;
            }
        }
        if (point.first == FirstRead::kDelete) {
            auto gone = get("bkt", key);
            ASSERT_FALSE(gone.has_value());
            EXPECT_EQ(gone.error().kind(), StorageErrorKind::ObjectNotFound);
        } else {
            expect_reads(key, expected);
        }
        if (point.committed == kDisks / 2 && point.first != FirstRead::kDelete) {
            // Taken back on the disks that had committed: every disk agrees again.
            for (size_t pos : h().set_positions("bkt", key)) {
                auto newest = run(h().disk(pos).read_version("", "bkt", key, std::nullopt, false));
                ASSERT_TRUE(newest.has_value()) << newest.error().message();
                EXPECT_EQ(newest->metadata["etag"], md5_hex(expected));
            }
        }

        if (commit == Commit::kMultipartCompletion && point.committed < kDisks) {
            // The upload is whole again: completing it again succeeds.
            auto again = run(engine().complete_multipart_upload("bkt", key, upload_id, parts));
            ASSERT_TRUE(again.has_value()) << again.error().message();
            expect_reads(key, new_bytes);
        }

        const std::string later = test_bytes(1000, 3);
        ASSERT_TRUE(put("bkt", key, later).has_value());
        expect_reads(key, later);
        auto deleted = run(engine().delete_("bkt", key));
        ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
        auto gone = get("bkt", key);
        ASSERT_FALSE(gone.has_value());
        EXPECT_EQ(gone.error().kind(), StorageErrorKind::ObjectNotFound);
    }
}

TEST_F(CommitCrashTest, InlineOverwrite) { walk_crash_points(Commit::kInlineOverwrite); }

TEST_F(CommitCrashTest, ErasureCodedOverwrite) {
    walk_crash_points(Commit::kErasureCodedOverwrite);
}

TEST_F(CommitCrashTest, NewVersionInAVersionedBucket) { walk_crash_points(Commit::kNewVersion); }

TEST_F(CommitCrashTest, MultipartCompletion) { walk_crash_points(Commit::kMultipartCompletion); }

}  // namespace
}  // namespace zendrova_storage::testing
