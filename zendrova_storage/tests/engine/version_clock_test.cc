// The versions of a key stay in write order when a write goes through a node whose clock
// is behind the one that wrote the key's newest version: a read serves the last
// acknowledged version, never an older one.

#include "engine/engine_fixture.h"
#include "zendrova_io/obj_meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

using zendrova_io::VersioningStatus;

constexpr int64_t kBehindMs = -10'000;

enum class Kind { InlinePut, StripedPut, ConditionalPut, Completion };

struct Case {
    const char* name;
    Kind kind;
    VersioningStatus status;  // of the writes after the first
};

class VersionClockTest : public EngineTest {
protected:
    Result<ObjectInfo, StorageError> write(Kind kind, const std::string& key, uint64_t seed) {
        const size_t size = kind == Kind::StripedPut ? engine().inline_threshold() + 4096 : 1000;
        const std::string data = test_bytes(size, seed);
        switch (kind) {
            case Kind::InlinePut:
            case Kind::StripedPut:
                return put("bkt", key, data);
            case Kind::ConditionalPut: {
                // A precondition reads the newest version already: its time is taken from
                // that read.
                auto body = body_of(data);
                return run(engine().put("bkt", key, data.size(), *body, std::nullopt,
                                        [](const ObjectInfo*) { return true; }));
            }
            case Kind::Completion: {
                auto id = run(engine().create_multipart_upload("bkt", key, std::nullopt));
                if (!id) return unexpected(std::move(id).error());
                auto body = body_of(data);
                auto part = run(engine().upload_part("bkt", key, *id, 1, data.size(), *body));
                if (!part) return unexpected(std::move(part).error());
                return run(engine().complete_multipart_upload("bkt", key, *id, {{1, part->etag}}));
            }
        }
        return unexpected(StorageError(IoError::invalid_argument("unknown kind")));
    }

    std::string data_of(Kind kind, uint64_t seed) {
        return test_bytes(kind == Kind::StripedPut ? engine().inline_threshold() + 4096 : 1000,
                          seed);
    }

    // The version ids of disk i's record of bucket/key, in the order its versions are kept.
    std::vector<std::string> ids_on_disk(size_t i, const std::string& key) {
        auto records = zendrova_io::obj_meta::decode_all(
            Bytes::copy_from(slurp(h().at(i, "bkt/" + key + "/obj.meta"))));
        EXPECT_TRUE(records.has_value());
        std::vector<std::string> ids;
        if (!records) return ids;
        uint64_t previous = UINT64_MAX;
        for (const auto& r : *records) {
            EXPECT_LT(r.mod_time_ms, previous) << "disk " << i << " " << r.version_id;
            previous = r.mod_time_ms;
            ids.push_back(r.version_id);
        }
        return ids;
    }
};

TEST_F(VersionClockTest, WritesThroughAClockBehindStayInWriteOrder) {
    const Case cases[] = {
        {"inline put, versioning enabled", Kind::InlinePut, VersioningStatus::Enabled},
        {"striped put, versioning enabled", Kind::StripedPut, VersioningStatus::Enabled},
        {"conditional put, versioning enabled", Kind::ConditionalPut, VersioningStatus::Enabled},
        {"completion, versioning enabled", Kind::Completion, VersioningStatus::Enabled},
        {"inline put, versioning suspended", Kind::InlinePut, VersioningStatus::Suspended},
        {"striped put, versioning suspended", Kind::StripedPut, VersioningStatus::Suspended},
        {"completion, versioning suspended", Kind::Completion, VersioningStatus::Suspended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(ClusterShape{1, 4, 4, 2});
        ASSERT_TRUE(run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled)));
        // V1 through a node whose clock is right.
        auto v1 = write(c.kind, "k", 1);
        ASSERT_TRUE(v1.has_value()) << v1.error().message();
        if (c.status != VersioningStatus::Enabled) {
            ASSERT_TRUE(run(engine().put_bucket_versioning("bkt", c.status)));
        }
        // V2 and V3 at once after it, through a node 10 s behind.
        engine().set_clock_offset_ms(kBehindMs);
        auto v2 = write(c.kind, "k", 2);
        ASSERT_TRUE(v2.has_value()) << v2.error().message();
        auto v3 = write(c.kind, "k", 3);
        ASSERT_TRUE(v3.has_value()) << v3.error().message();
        EXPECT_GT(v2->mod_time_ms, v1->mod_time_ms);
        EXPECT_GT(v3->mod_time_ms, v2->mod_time_ms);

        auto got = get("bkt", "k");
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(*got == data_of(c.kind, 3));
        auto newest = run(engine().stat("bkt", "k"));
        ASSERT_TRUE(newest.has_value()) << newest.error().message();
        EXPECT_EQ(newest->version_id, v3->version_id);
        EXPECT_EQ(newest->mod_time_ms, v3->mod_time_ms);
        auto first = get("bkt", "k", std::nullopt, v1->version_id);
        ASSERT_TRUE(first.has_value()) << first.error().message();
        EXPECT_TRUE(*first == data_of(c.kind, 1));

        // The versions as every disk keeps them (and a listing of versions gives them),
        // newest first: in write order. A suspended bucket's writes share the one "null".
        std::vector<std::string> expected{v3->version_id, v2->version_id, v1->version_id};
        if (c.status == VersioningStatus::Suspended) {
            EXPECT_EQ(v2->version_id, "null");
            expected = {v3->version_id, v1->version_id};
        } else {
            auto second = get("bkt", "k", std::nullopt, v2->version_id);
            ASSERT_TRUE(second.has_value()) << second.error().message();
            EXPECT_TRUE(*second == data_of(c.kind, 2));
        }
        for (size_t i = 0; i < h().disk_count(); ++i) EXPECT_EQ(ids_on_disk(i, "k"), expected);
    }
}

// Where a key keeps one version only, a write replaces it whatever its clock says and
// reads nothing of the key to pick its time: each disk is asked for the key's newest
// version once, by the check of the key's place, and not again by a read of the key.
TEST_F(VersionClockTest, UnversionedPutReadsNothingOfTheKey) {
    open(ClusterShape{1, 4, 4, 2});
    ASSERT_TRUE(put("bkt", "k", "first").has_value());
    engine().set_clock_offset_ms(kBehindMs);
    const size_t before = h().fault(0).calls().size();
    ASSERT_TRUE(put("bkt", "k", "second").has_value());
    const std::vector<std::string>& calls = h().fault(0).calls();
    EXPECT_EQ(std::count(calls.begin() + static_cast<ptrdiff_t>(before), calls.end(),
                         "read_version bkt k"),
              1);
    EXPECT_EQ(get("bkt", "k").value(), "second");
}

// A record dated at the last representable time (a damaged disk, or a peer's reply that
// says so) leaves no later time for a write of the key: the write is refused, never dated
// before the version it would follow.
TEST_F(VersionClockTest, ANewestVersionAtTheEndOfTimeRefusesTheNextWrite) {
    open(ClusterShape{1, 4, 4, 2});
    ASSERT_TRUE(run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled)));
    ASSERT_TRUE(put("bkt", "k", "first").has_value());
    for (size_t i = 0; i < h().disk_count(); ++i) {
        const std::string meta = h().at(i, "bkt/k/obj.meta");
        auto records = zendrova_io::obj_meta::decode_all(Bytes::copy_from(slurp(meta)));
        ASSERT_TRUE(records.has_value());
        std::vector<zendrova_io::FileInfo> versions;
        for (auto& r : *records) {
            versions.push_back(
                zendrova_io::obj_meta::file_info_from_record(std::move(r), "bkt", "k"));
            versions.back().mod_time_ms = UINT64_MAX;
        }
        auto encoded = zendrova_io::obj_meta::encode_versions(versions);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
        std::string bytes(reinterpret_cast<const char*>(encoded->head.data()),
                          encoded->head.size());
        for (const Bytes& f : encoded->frames) {
            bytes.append(reinterpret_cast<const char*>(f.data()), f.size());
        }
        zendrova_io::testing::spit(meta, bytes);
    }
    auto second = put("bkt", "k", "second");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), StorageErrorKind::InconsistentMetadata)
        << second.error().message();
    EXPECT_EQ(get("bkt", "k").value(), "first");
}

}  // namespace
}  // namespace zendrova_storage::testing
