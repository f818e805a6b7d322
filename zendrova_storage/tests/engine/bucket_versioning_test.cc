#include "engine/engine_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_storage::testing {
namespace {

using Listed = std::vector<std::pair<std::string, uint64_t>>;
using zendrova_io::VersioningStatus;

TEST_F(EngineTest, ListBucketsInByteOrderWithCreationTimes) {
    open(ClusterShape{2, 3, 3, 1}, false);
    auto none = run(engine().list_buckets());
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_TRUE(none->empty());

    BucketMeta meta;
    for (const char* name : {"aab", "aa.b", "aa-b"}) {
        meta.created_ms = meta.versioning_updated_ms = 1000 + name[2];
        ASSERT_TRUE(run(engine().create_bucket(name, meta)).has_value());
    }
    // A volume that one disk alone holds, without a record: listed, with time 0.
    ASSERT_TRUE(run(h().disk(4).make_vol("stray")).has_value());

    auto got = run(engine().list_buckets());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(
        *got,
        (Listed{{"aa-b", 1000 + '-'}, {"aa.b", 1000 + '.'}, {"aab", 1000 + 'b'}, {"stray", 0}}));
}

TEST_F(EngineTest, ListBucketsNeedsOneAnsweringDisk) {
    open(ClusterShape{1, 4, 4, 2});
    // Three disks fail: the one that answers is enough.
    for (size_t i = 0; i < 3; ++i)
        h().fault(i).fail("list_vols", IoError::invalid_argument("disk broke"));
    auto got = run(engine().list_buckets());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].first, "bkt");
    EXPECT_GT((*got)[0].second, 0u);

    // Every disk fails: the last one's error.
    h().fault(3).fail("list_vols", IoError::unsupported("list_vols"));
    got = run(engine().list_buckets());
    ASSERT_FALSE(got.has_value());
    ASSERT_NE(got.error().io_error(), nullptr);
    EXPECT_EQ(got.error().io_error()->kind(), zendrova_io::IoErrorKind::Unsupported);
}

TEST_F(EngineTest, VersioningMovesBetweenEnabledAndSuspended) {
    open(ClusterShape{1, 4, 4, 2});
    auto before = run(engine().get_bucket_meta("bkt"));
    ASSERT_TRUE(before.has_value());
    auto status = run(engine().get_bucket_versioning("bkt"));
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, VersioningStatus::Unversioned);

    for (VersioningStatus s : {VersioningStatus::Enabled, VersioningStatus::Suspended,
                               VersioningStatus::Suspended, VersioningStatus::Enabled}) {
        SCOPED_TRACE(zendrova_io::versioning_status_name(s));
        auto put = run(engine().put_bucket_versioning("bkt", s));
        ASSERT_TRUE(put.has_value()) << put.error().message();
        status = run(engine().get_bucket_versioning("bkt"));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, s);
    }
    auto after = run(engine().get_bucket_meta("bkt"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->created_ms, before->created_ms);
    EXPECT_EQ(after->object_lock_enabled, before->object_lock_enabled);
    EXPECT_GE(after->versioning_updated_ms, before->versioning_updated_ms);
    // The lock was let go on the way out: another bucket-wide change gets it.
    EXPECT_TRUE(run(engine().delete_bucket("bkt", true)).has_value());
}

TEST_F(EngineTest, VersioningOfMissingOrInvalidBuckets) {
    open(ClusterShape{1, 4, 4, 2});
    const struct {
        const char* bucket;
        StorageErrorKind want;
    } cases[] = {{"nobucket", StorageErrorKind::BucketNotFound},
                 {"Bad_Name", StorageErrorKind::InvalidBucketName},
                 {".zendrova.sys", StorageErrorKind::InvalidBucketName}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        auto put = run(engine().put_bucket_versioning(c.bucket, VersioningStatus::Enabled));
        ASSERT_FALSE(put.has_value());
        EXPECT_EQ(put.error().kind(), c.want);
        auto get = run(engine().get_bucket_versioning(c.bucket));
        ASSERT_FALSE(get.has_value());
        EXPECT_EQ(get.error().kind(), c.want);
    }
}

// The bucket's record on fewer of its set's disks than a read needs (disks replaced by
// blank ones beyond the parity count) while the disks hold the bucket's volume: the bucket
// exists, as HeadBucket says, and every call that needs its record answers "not now",
// never that the bucket or its record is missing. Once the record is back every call goes
// through; a bucket that was deleted, or never made, is missing once every disk says so.
TEST_F(EngineTest, ABucketWhoseRecordIsOutOfReachIsNeverCalledMissing) {
    constexpr size_t kDisks = 6;
    open(ClusterShape{1, kDisks, kDisks, 2});
    ASSERT_TRUE(run(engine().create_bucket("gone", new_bucket_meta())).has_value());
    ASSERT_TRUE(run(engine().delete_bucket("gone", false)).has_value());
    // An upload begun before, of an unversioned bucket: its completion reads the record.
    auto upload = run(engine().create_multipart_upload("bkt", "up", std::nullopt));
    ASSERT_TRUE(upload.has_value()) << upload.error().message();
    auto part_body = body_of("part");
    auto part = run(engine().upload_part("bkt", "up", *upload, 1, 4, *part_body));
    ASSERT_TRUE(part.has_value()) << part.error().message();
    const std::vector<CompletePart> parts = {{1, part->etag}};

    // Each call that reads the bucket's record, by its result's error (none: it went
    // through).
    const auto calls = [&](const std::string& bucket) {
        std::vector<std::pair<std::string, std::optional<StorageError>>> out;
        const auto add = [&](const char* name, const auto& r) {
            out.emplace_back(name,
                             r.has_value() ? std::nullopt : std::optional<StorageError>(r.error()));
        };
        auto body = body_of("x");
        add("put", run(engine().put(bucket, "k", 1, *body, std::nullopt)));
        add("create upload", run(engine().create_multipart_upload(bucket, "k2", std::nullopt)));
        add("get versioning", run(engine().get_bucket_versioning(bucket)));
        add("put versioning",
            run(engine().put_bucket_versioning(bucket, VersioningStatus::Suspended)));
        if (bucket == "bkt") {
            add("complete", run(engine().complete_multipart_upload(bucket, "up", *upload, parts)));
        }
        return out;
    };

    const std::string record = std::string(kSysVolume) + "/" + Engine::bkt_meta_key("bkt");
    for (size_t i = 0; i < kDisks / 2; ++i) {
        std::filesystem::rename(h().at(i, record), h().at(i, "record-away"));
    }
    EXPECT_TRUE(run(engine().stat_bucket("bkt")).has_value());
    for (int round = 0; round < 2; ++round) {
        for (const auto& [name, error] : calls("bkt")) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->kind(), StorageErrorKind::InsufficientOnlineDrives)
                << error->message();
        }
    }
    for (const std::string bucket : {"gone", "never"}) {
        for (const auto& [name, error] : calls(bucket)) {
            SCOPED_TRACE(bucket + " " + name);
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->kind(), StorageErrorKind::BucketNotFound) << error->message();
        }
    }

    // A disk that cannot be reached may hold a bucket the others lack: a write into it, and
    // the versioning calls, are refused for now, as HeadBucket is.
    h().fault(0).fail("stat_vol", IoError::io_kind(OsErrorKind::ConnectionRefused));
    for (const auto& [name, error] : calls("never")) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), StorageErrorKind::InsufficientOnlineDrives) << error->message();
    }
    h().fault(0).heal("stat_vol");

    for (size_t i = 0; i < kDisks / 2; ++i) {
        std::filesystem::rename(h().at(i, "record-away"), h().at(i, record));
    }
    for (const auto& [name, error] : calls("bkt")) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(error.has_value()) << error->message();
    }
    auto status = run(engine().get_bucket_versioning("bkt"));
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, VersioningStatus::Suspended);
    for (const auto& [key, bytes] : {std::pair{"k", "x"}, std::pair{"up", "part"}}) {
        auto got = get("bkt", key);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, bytes);
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
