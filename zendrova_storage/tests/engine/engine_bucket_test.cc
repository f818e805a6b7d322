/*
 * Exercises creating buckets and reading their records back, checking both what the engine returns
 * and what remains in the disks' directories. A test opens a set of disks, may put volumes on them
 * or make chosen disk calls fail, and then runs the engine call. Creation touches volumes on the
 * disks and a record kept as an object in the system volume, so the failure tests check that
 * neither is left half done.
 */
#include "engine/engine_fixture.h"
#include "zendrova_io/obj_meta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;

// Looks at the directory itself instead of asking the engine, so a leftover volume shows even when
// the engine reports a failure.
bool has_volume(EngineHarness& h, size_t disk, const std::string& name) {
    return fs::is_directory(h.at(disk, name));
}

TEST_F(EngineTest, CreatedBucketReadsBackAndCannotBeCreatedTwice) {
    open(ClusterShape{2, 4, 4, 2}, false);  // two sets: the volume goes to all 8 disks
    BucketMeta meta = new_bucket_meta();
    ASSERT_TRUE(run(engine().create_bucket("photos", meta)).has_value());
    for (size_t i = 0; i < h().disk_count(); ++i) EXPECT_TRUE(has_volume(h(), i, "photos")) << i;
    auto back = run(engine().get_bucket_meta("photos"));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, meta);
    EXPECT_EQ(back->versioning_status, VersioningStatus::Unversioned);

    // A different creation time lets the last read tell a refused second call from one that
    // overwrote the record.
    BucketMeta other = meta;
    other.created_ms += 1000;
    auto again = run(engine().create_bucket("photos", other));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "bucket already exists: photos");
    EXPECT_EQ(run(engine().get_bucket_meta("photos")).value(), meta);

    auto bad = run(engine().create_bucket(" photos", meta));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), StorageErrorKind::InvalidBucketName);
}

// Volumes already on some disks: more than half means the bucket exists (and the
// volumes this call made stay); at most half is a failure that undoes this call's
// volumes and leaves the earlier ones.
TEST_F(EngineTest, CreationOverExistingVolumes) {
    // The limit is strict: 3 of 4 is more than half, while 1 of 2 and 2 of 4 are exactly half and
    // get undone.
    const struct {
        const char* name;
        size_t disks;
        std::vector<size_t> existing;
        const char* error;
        bool volumes_everywhere_after;
    } cases[] = {
        {"three of four", 4, {0, 1, 3}, "bucket already exists: vol", true},
        {"one of two", 2, {1}, "volume already exists: vol", false},
        {"two of four", 4, {0, 2}, "volume already exists: vol", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs disks without the previous case's volumes: the first one leaves vol on
        // all four.
        open(c.disks, 1, false);
        for (size_t i : c.existing)
            ASSERT_TRUE(run(h().fault(i).inner().make_vol("vol")).has_value());
        auto r = run(engine().create_bucket("vol", new_bucket_meta()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
        for (size_t i = 0; i < h().disk_count(); ++i) {
            // With disks 0 and 2 prepared, 1 and 3 must end without the volume; with 0, 1 and 3
            // prepared, the one made on disk 2 stays.
            const bool existed =
                std::find(c.existing.begin(), c.existing.end(), i) != c.existing.end();
            EXPECT_EQ(has_volume(h(), i, "vol"), existed || c.volumes_everywhere_after)
                << "disk " << i;
        }
        // The prepared volumes carry no record and a refused call writes none, so there is nothing
        // to read even where the bucket counts as existing.
        EXPECT_EQ(run(engine().get_bucket_meta("vol")).error().kind(),
                  StorageErrorKind::ObjectNotFound);
    }
}

TEST_F(EngineTest, FailedCreationRemovesItsVolumes) {
    // Disks 1 and 3 cannot make the volume: the later one's error is reported.
    open(4, 2, false);
    // Different errno values show which disk's error came back.
    h().fault(1).fail("make_vol", IoError::from_errno(EACCES));
    h().fault(3).fail("make_vol", IoError::from_errno(EROFS));
    auto r = run(engine().create_bucket("vol", new_bucket_meta()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "io: Read-only file system (os error 30)");
    for (size_t i = 0; i < h().disk_count(); ++i) EXPECT_FALSE(has_volume(h(), i, "vol")) << i;

    // The record cannot be committed: every volume goes again.
    open(4, 2, false);
    // One disk failing here is enough to fail the whole creation.
    h().fault(2).fail("rename_data", IoError::from_errno(EIO));
    auto s = run(engine().create_bucket("vol", new_bucket_meta()));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "io: Input/output error (os error 5)");
    for (size_t i = 0; i < h().disk_count(); ++i) EXPECT_FALSE(has_volume(h(), i, "vol")) << i;
    EXPECT_EQ(staging_entries(), 0u);
}

TEST_F(EngineTest, BucketRecordIsOneInlineNullVersion) {
    open(4, 2);
    BucketMeta meta = new_bucket_meta();
    // Enabled differs from the status a new record starts with, so the read shows that the field
    // is stored. The bucket's versioning does not apply to its own record, whose version stays
    // null.
    meta.versioning_status = VersioningStatus::Enabled;
    ASSERT_TRUE(run(engine().put_bucket_meta("bkt", meta)).has_value());
    EXPECT_EQ(run(engine().get_bucket_meta("bkt")).value(), meta);

    const std::vector<uint8_t> blob = meta.encode().value();
    const std::string key = Engine::bkt_meta_key("bkt");
    for (size_t i : h().set_positions(kSysVolume, key)) {
        auto records = zendrova_io::obj_meta::decode_all(
            Bytes::copy_from(slurp(h().at(i, ".zendrova.sys/" + key + "/obj.meta"))));
        ASSERT_TRUE(records.has_value());
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->front().version_id, "null");
        EXPECT_EQ(records->front().metadata.at("etag"), to_hex(Blake3::hash(blob)));
        EXPECT_TRUE(records->front().data.has_value());
    }

    // A record whose bytes fail their check is refused, not half-read.
    std::vector<uint8_t> damaged = blob;
    damaged[damaged.size() / 2] ^= 0x40;
    // The damaged bytes are stored as a well-formed object of their own, so the object read
    // succeeds and the check inside the bucket record is what refuses them.
    ASSERT_TRUE(run(engine().save_config(std::string(kSysVolume), key, Bytes::from_vector(damaged)))
                    .has_value());
    auto bad = run(engine().get_bucket_meta("bkt"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), StorageErrorKind::Io);
    EXPECT_EQ(bad.error().message().rfind("decode: bucket meta crc mismatch", 0), 0u)
        << bad.error().message();

    auto never = run(engine().get_bucket_meta("nosuch"));
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error().message(),
              "object not found: .zendrova.sys/buckets/nosuch/.metadata.bin");
}

}  // namespace
}  // namespace zendrova_storage::testing
