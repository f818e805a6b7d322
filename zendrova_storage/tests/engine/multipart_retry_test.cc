// A multipart completion whose commit misses its quorum: the key keeps what it held, the
// upload stays on every disk exactly as it was (session record, parts, sidecars), and the
// same completion succeeds once the failing disks are sound again. A completion with a
// part not whole on every disk is refused with an answer the client can act on.

#include "engine/engine_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMinPart = 5 * 1048576;

// How a disk's commit fails.
enum class Failure {
    kRefused,       // the disk answers rename_data with an error and touches nothing
    kBucketGone,    // the bucket's volume is missing on the disk: fails before staging
    kDataDirTaken,  // a directory is in the way of the version's data directory under
                    // the object: fails once the data directory is made and the record
                    // staged
};

class MultipartRetryTest : public EngineTest {
protected:
    // Every file under the upload's directory on disk i, by relative path, with the MD5
    // of its content.
    std::map<std::string, std::string> upload_tree(size_t i, const std::string& key,
                                                   const std::string& id) {
        std::map<std::string, std::string> out;
        const fs::path root = h().at(i, ".zendrova.multipart/bkt/" + key + "/" + id);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file()) {
                out[fs::relative(it->path(), root).string()] = md5_hex(slurp(it->path()));
            }
        }
        return out;
    }

    void inject(Failure how, size_t disk) {
        switch (how) {
            case Failure::kRefused:
                h().fault(disk).fail("rename_data",
                                     IoError::io_custom(OsErrorKind::Other, "disk on fire"));
                break;
            case Failure::kBucketGone:
                fs::rename(h().at(disk, "bkt"), h().at(disk, "bkt.away"));
                break;
            case Failure::kDataDirTaken:
                h().fault(disk).occupy_data_dirs();
                break;
        }
    }

    // Makes the disk sound again; false when the failure cannot be lifted.
    bool lift(Failure how, size_t disk) {
        switch (how) {
            case Failure::kRefused:
                return false;
            case Failure::kBucketGone:
                fs::rename(h().at(disk, "bkt.away"), h().at(disk, "bkt"));
                return true;
            case Failure::kDataDirTaken:
                h().fault(disk).free_data_dirs();
                return true;
        }
        return false;
    }
};

TEST_F(MultipartRetryTest, FailedCompletionKeepsTheUploadForARetry) {
    const struct {
        const char* name;
        bool versioned;               // the bucket keeps every version
        bool previous;                // the key holds an object before the completion
        std::vector<size_t> failing;  // disks whose commit fails; the others commit
        Failure how;
        const char* error;  // the completion's error text; nullptr: any Io error
    } cases[] = {
        {"one disk refuses, new key", false, false, {1}, Failure::kRefused, "io: disk on fire"},
        {"one disk refuses, over a previous version",
         false,
         true,
         {3},
         Failure::kRefused,
         "io: disk on fire"},
        {"bucket gone on one disk, new key",
         false,
         false,
         {2},
         Failure::kBucketGone,
         "insufficient online drives for bkt/dir/obj: volume bkt not found on disk 2 of the "
         "set"},
        {"one disk fails after staging, over a previous version",
         false,
         true,
         {3},
         Failure::kDataDirTaken,
         nullptr},
        {"two of four commit, over a previous version",
         false,
         true,
         {0, 2},
         Failure::kBucketGone,
         "insufficient online drives for bkt/dir/obj: volume bkt not found on disk 0 of the "
         "set"},
        {"versioned bucket, bucket gone on one disk",
         true,
         true,
         {1},
         Failure::kBucketGone,
         "insufficient online drives for bkt/dir/obj: volume bkt not found on disk 1 of the "
         "set"},
    };
    const std::string p1 = test_bytes(kMinPart, 1);
    const std::string p2 = test_bytes(1000, 2);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(4, 2);
        if (c.versioned) {
            BucketMeta meta = new_bucket_meta();
            meta.versioning_status = VersioningStatus::Enabled;
            ASSERT_TRUE(run(engine().put_bucket_meta("bkt", meta)).has_value());
        }
        const std::string key = "dir/obj";
        const std::string prev = test_bytes(300000, 7);
        std::optional<ObjectInfo> prev_info;
        if (c.previous) {
            auto put_prev = put("bkt", key, prev);
            ASSERT_TRUE(put_prev.has_value()) << put_prev.error().message();
            prev_info = *put_prev;
        }

        auto id = run(engine().create_multipart_upload("bkt", key, "text/plain"));
        ASSERT_TRUE(id.has_value()) << id.error().message();
        auto b1 = body_of(p1, 1 << 20);
        auto b2 = body_of(p2);
        auto r1 = run(engine().upload_part("bkt", key, *id, 1, p1.size(), *b1));
        auto r2 = run(engine().upload_part("bkt", key, *id, 2, p2.size(), *b2));
        ASSERT_TRUE(r1 && r2);
        const std::vector<CompletePart> parts{{1, r1->etag}, {2, r2->etag}};

        std::vector<std::map<std::string, std::string>> before;
        for (size_t i = 0; i < 4; ++i) before.push_back(upload_tree(i, key, *id));
        ASSERT_EQ(before[0].size(), 5u);  // session record, two parts, two sidecars
        std::string data_dir = before[0].begin()->first;
        data_dir = data_dir.substr(0, data_dir.find('/'));

        for (size_t d : c.failing) inject(c.how, d);
        auto failed = run(engine().complete_multipart_upload("bkt", key, *id, parts));
        ASSERT_FALSE(failed.has_value());
        if (c.error != nullptr) {
            EXPECT_EQ(failed.error().message(), c.error);
        } else {
            EXPECT_EQ(failed.error().kind(), StorageErrorKind::Io);
        }

        // The upload is back on every disk byte for byte; the object holds none of it.
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(upload_tree(i, key, *id), before[i]);
            EXPECT_FALSE(fs::exists(h().at(i, "bkt/" + key + "/" + data_dir)));
        }

        bool lifted = true;
        for (size_t d : c.failing) lifted = lift(c.how, d) && lifted;
        // The key reads as it did before (with every disk back, where that can be).
        auto now = get("bkt", key);
        if (c.previous) {
            ASSERT_TRUE(now.has_value()) << now.error().message();
            EXPECT_EQ(md5_hex(*now), md5_hex(prev));
            auto st = run(engine().stat("bkt", key));
            ASSERT_TRUE(st.has_value()) << st.error().message();
            EXPECT_EQ(st->etag, prev_info->etag);
            EXPECT_EQ(st->version_id, prev_info->version_id);
        } else {
            ASSERT_FALSE(now.has_value());
            EXPECT_EQ(now.error().kind(), StorageErrorKind::ObjectNotFound);
        }

        if (!lifted) continue;
        auto done = run(engine().complete_multipart_upload("bkt", key, *id, parts));
        ASSERT_TRUE(done.has_value()) << done.error().message();
        EXPECT_EQ(done->size, p1.size() + p2.size());
        auto back = get("bkt", key);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(md5_hex(*back), md5_hex(p1 + p2));
        auto st = run(engine().stat("bkt", key));
        ASSERT_TRUE(st.has_value()) << st.error().message();
        EXPECT_EQ(done->etag, multipart_etag({r1->etag, r2->etag}));
        EXPECT_EQ(st->etag, done->etag);
        if (c.versioned) {
            // The earlier version stays beside the new one.
            auto old = get("bkt", key, std::nullopt, prev_info->version_id);
            ASSERT_TRUE(old.has_value()) << old.error().message();
            EXPECT_EQ(md5_hex(*old), md5_hex(prev));
        }
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_FALSE(fs::exists(h().at(i, ".zendrova.multipart/bkt/" + key + "/" + *id)))
                << "session left on disk " << i;
        }
    }
}

// How a listed part is not whole on one disk of the set at a completion.
enum class Lack {
    kShard,         // its shard file is gone from the upload
    kUpload,        // the whole upload is gone from the disk (a disk replaced)
    kSidecar,       // its sidecar is gone
    kNoAnswer,      // the disk does not answer the check
    kLostAtCommit,  // whole at the check, gone when the disk commits
    kBadSidecar     // its sidecar is there but does not decode
};

// A completion whose part is not whole on one disk answers what the client can act on:
// InvalidPart naming the part and how many disks hold it (upload it again; a sidecar that
// does not decode counts as missing, on the first disk of the set as on any other), or
// InsufficientOnlineDrives while a disk does not answer; never a commit carried out to
// fail. The key keeps what it held and the upload stays; once the part is uploaded again
// (or the disk answers again) the same completion succeeds and reads whole.
TEST_F(MultipartRetryTest, APartNotWholeOnEveryDiskIsAnsweredSoTheClientCanAct) {
    constexpr size_t kLacking = 3;
    const struct {
        const char* name;
        Lack lack;
        StorageErrorKind kind;
        const char* error;
        size_t disk = kLacking;  // the disk of the set that lacks the part
    } cases[] = {
        {"shard file gone on one disk", Lack::kShard, StorageErrorKind::InvalidPart,
         "invalid part 2: whole on 5 of 6 disks; upload the part again"},
        {"upload gone from one disk", Lack::kUpload, StorageErrorKind::InvalidPart,
         "invalid part 1: whole on 5 of 6 disks; upload the part again"},
        {"sidecar gone on one disk", Lack::kSidecar, StorageErrorKind::InvalidPart,
         "invalid part 2: whole on 5 of 6 disks; upload the part again"},
        {"one disk does not answer", Lack::kNoAnswer, StorageErrorKind::InsufficientOnlineDrives,
         nullptr},
        {"shard file gone between the check and the commit", Lack::kLostAtCommit,
         StorageErrorKind::InvalidPart, nullptr},
        {"sidecar damaged on the first disk", Lack::kBadSidecar, StorageErrorKind::InvalidPart,
         "invalid part 2: whole on 5 of 6 disks; upload the part again", 0},
        {"sidecar damaged on a later disk", Lack::kBadSidecar, StorageErrorKind::InvalidPart,
         "invalid part 2: whole on 5 of 6 disks; upload the part again", 4},
    };
    constexpr size_t kDisks = 6;
    const std::string key = "dir/obj";
    const std::string p1 = test_bytes(kMinPart, 1);
    const std::string p2 = test_bytes(1000, 2);
    const std::string prev = test_bytes(300000, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(kDisks, 2);
        ASSERT_TRUE(put("bkt", key, prev).has_value());
        auto id = run(engine().create_multipart_upload("bkt", key, std::nullopt));
        ASSERT_TRUE(id.has_value()) << id.error().message();
        auto b1 = body_of(p1);
        auto b2 = body_of(p2);
        auto r1 = run(engine().upload_part("bkt", key, *id, 1, p1.size(), *b1));
        auto r2 = run(engine().upload_part("bkt", key, *id, 2, p2.size(), *b2));
        ASSERT_TRUE(r1 && r2);
        const std::vector<CompletePart> parts{{1, r1->etag}, {2, r2->etag}};
        std::string data_dir = upload_tree(0, key, *id).begin()->first;
        data_dir = data_dir.substr(0, data_dir.find('/'));
        const std::string upload_dir = "bkt/" + key + "/" + *id + "/" + data_dir;
        const size_t lacking = c.disk;
        const std::string shard = h().at(lacking, ".zendrova.multipart/" + upload_dir + "/part.2");

        const IoError refused = IoError::io_kind(OsErrorKind::ConnectionRefused);
        switch (c.lack) {
            case Lack::kShard:
                fs::remove(shard);
                break;
            case Lack::kUpload:
                fs::remove_all(h().at(lacking, ".zendrova.multipart/bkt/" + key + "/" + *id));
                break;
            case Lack::kSidecar:
                fs::remove(shard + ".meta");
                break;
            case Lack::kNoAnswer:
                for (const char* op : {"read_file", "check_file"})
                    h().fault(lacking).fail(op, refused);
                break;
            case Lack::kLostAtCommit:
                h().fault(lacking).fail(
                    "rename_data",
                    IoError::file_not_found(".zendrova.multipart", upload_dir + "/part.2"));
                break;
            case Lack::kBadSidecar: {
                std::ofstream damaged(shard + ".meta", std::ios::binary | std::ios::trunc);
                damaged << "\xc1 not a part record";
                break;
            }
        }
        std::vector<std::map<std::string, std::string>> before;
        for (size_t i = 0; i < kDisks; ++i) before.push_back(upload_tree(i, key, *id));

        auto failed = run(engine().complete_multipart_upload("bkt", key, *id, parts));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().message();
        if (c.error != nullptr) EXPECT_EQ(failed.error().message(), c.error);
        if (c.lack == Lack::kLostAtCommit) {
            EXPECT_EQ(failed.error().as<StorageError::InvalidPart>()->part_number, 2u);
        }
        for (size_t i = 0; i < kDisks; ++i) {
            EXPECT_EQ(upload_tree(i, key, *id), before[i]) << "upload changed on disk " << i;
        }
        auto now = get("bkt", key);
        ASSERT_TRUE(now.has_value()) << now.error().message();
        EXPECT_EQ(md5_hex(*now), md5_hex(prev));

        // The client's answer: upload the part again (or wait for the disk).
        h().fault(lacking).heal("read_file");
        h().fault(lacking).heal("check_file");
        h().fault(lacking).heal("rename_data");
        std::vector<CompletePart> again_parts = parts;
        if (c.lack == Lack::kUpload) {
            auto b = body_of(p1);
            auto again = run(engine().upload_part("bkt", key, *id, 1, p1.size(), *b));
            ASSERT_TRUE(again.has_value()) << again.error().message();
            again_parts[0].etag = again->etag;
        }
        if (c.lack != Lack::kNoAnswer) {
            auto b = body_of(p2);
            auto again = run(engine().upload_part("bkt", key, *id, 2, p2.size(), *b));
            ASSERT_TRUE(again.has_value()) << again.error().message();
            again_parts[1].etag = again->etag;
        }
        auto done = run(engine().complete_multipart_upload("bkt", key, *id, again_parts));
        ASSERT_TRUE(done.has_value()) << done.error().message();
        auto back = get("bkt", key);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(md5_hex(*back), md5_hex(p1 + p2));
        for (size_t i = 0; i < kDisks; ++i) {
            EXPECT_FALSE(fs::exists(h().at(i, ".zendrova.multipart/bkt/" + key + "/" + *id)))
                << "session left on disk " << i;
        }
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
