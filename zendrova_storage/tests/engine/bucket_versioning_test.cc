#include "engine/engine_fixture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zendrova_storage::testing
