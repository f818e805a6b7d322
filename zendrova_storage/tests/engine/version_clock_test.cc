// The versions of a key stay in write order when a write goes through a node whose clock
// is behind the one that wrote the key's newest version: a read serves the last
// acknowledged version, never an older one.

#include "engine/engine_fixture.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/out_of_descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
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

    // Disks [0, count) replaced by blank ones: the bucket's directory there is empty. The
    // bucket's own record, in the system volume, stays readable.
    void blank(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            std::filesystem::remove_all(h().at(i, "bkt"));
            std::filesystem::create_directory(h().at(i, "bkt"));
        }
    }

    // Per disk, every file of the key by its path below the key's directory, with its bytes.
    std::vector<std::map<std::string, std::string>> key_files(const std::string& key) {
        return h().files_below("bkt/" + key);
    }

    // Version `id` as a disk's "obj.meta" (in `files`) holds it: time, size, ETag and the
    // MD5 of its inline bytes. Nothing when the disk holds no such version.
    static std::optional<std::tuple<uint64_t, int64_t, std::string, std::string>> version_in(
        const std::map<std::string, std::string>& files, const std::string& id) {
        auto meta = files.find("obj.meta");
        if (meta == files.end()) return std::nullopt;
        auto records = zendrova_io::obj_meta::decode_all(Bytes::copy_from(meta->second));
        EXPECT_TRUE(records.has_value());
        if (!records) return std::nullopt;
        for (const auto& r : *records) {
            if (r.version_id != id) continue;
            std::string inline_bytes;
            if (r.data) inline_bytes = md5_hex(r.data->front().as_string_view());
            auto etag = r.metadata.find("etag");
            return std::make_tuple(r.mod_time_ms, r.size,
                                   etag == r.metadata.end() ? std::string() : etag->second,
                                   inline_bytes);
        }
        return std::nullopt;
    }
};

// What a client is told to retry (503): the disks cannot say now.
bool answers_unavailable(const StorageError& e) {
    switch (e.kind()) {
        case StorageErrorKind::InsufficientOnlineDrives:
        case StorageErrorKind::InconsistentMetadata:
        case StorageErrorKind::QuorumLost:
            return true;
        case StorageErrorKind::Io:
            return zendrova_io::is_out_of_descriptors(*e.io_error());
        default:
            return false;
    }
}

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

enum class Failure { kTimeOut, kIoError, kNoDescriptor };

struct OutvotedCase {
    const char* name;
    size_t disks, parity;
    size_t blank;         // disks [0, blank) replaced by blank ones after A was acknowledged
    int64_t a_writer_ms;  // the clock of A's writer, against the right one
    Failure failure;      // of one of A's disks, when the next write asks it
    Kind kind;            // of the next write
};

// Version A acknowledged on every disk, then disks replaced by blank ones that outvote it
// (its key reads as absent) while A's records stay on the others. The next write of the key
// comes through a node whose clock is an hour behind A's writer, while one of A's disks
// cannot tell its newest version (a time-out, an I/O error, no descriptor): only the disks'
// records can place the new version past A, so it is refused (503) and commits nothing, or
// lands past A. Either way A keeps every record through the next reads, and once the disk
// answers again the write lands past A. An A dated a year ahead (its writer's clock ran
// ahead) is gone past the same way, however far: dated before it, the new version would
// sit below A on A's disks, where the next read would take A for a commit added over it.
TEST_F(VersionClockTest, AWriteADiskCannotPlaceNeverLandsBelowAVersionItHolds) {
    constexpr int64_t kYear = 365LL * 24 * 3'600'000;
    const OutvotedCase cases[] = {
        {"6 disks, 3 blank, a time-out, put", 6, 2, 3, 0, Failure::kTimeOut, Kind::InlinePut},
        {"6 disks, 3 blank, a time-out, completion", 6, 2, 3, 0, Failure::kTimeOut,
         Kind::Completion},
        {"12 disks, 6 blank, a time-out, put", 12, 4, 6, 0, Failure::kTimeOut, Kind::InlinePut},
        {"12 disks, 6 blank, a time-out, completion", 12, 4, 6, 0, Failure::kTimeOut,
         Kind::Completion},
        {"6 disks, 3 blank, an I/O error, conditional put", 6, 2, 3, 0, Failure::kIoError,
         Kind::ConditionalPut},
        {"12 disks, 6 blank, an I/O error, completion", 12, 4, 6, 0, Failure::kIoError,
         Kind::Completion},
        {"6 disks, 3 blank, no descriptor, completion", 6, 2, 3, 0, Failure::kNoDescriptor,
         Kind::Completion},
        {"12 disks, 6 blank, no descriptor, put", 12, 4, 6, 0, Failure::kNoDescriptor,
         Kind::InlinePut},
        {"6 disks, 3 blank, A a year ahead, a time-out, put", 6, 2, 3, kYear, Failure::kTimeOut,
         Kind::InlinePut},
    };
    const std::map<Failure, IoError> errors = {
        {Failure::kTimeOut, IoError::io_custom(OsErrorKind::TimedOut, "peer timed out: ping")},
        {Failure::kIoError, IoError::from_errno(EIO)},
        {Failure::kNoDescriptor, IoError::from_errno(EMFILE)},
    };
    const std::string key = "k";
    for (const OutvotedCase& c : cases) {
        const IoError& error = errors.at(c.failure);
        SCOPED_TRACE(c.name);
        open(ClusterShape{1, c.disks, c.disks, c.parity});
        ASSERT_TRUE(run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled)));
        engine().set_clock_offset_ms(c.a_writer_ms);
        auto a = put("bkt", key, data_of(Kind::InlinePut, 1));
        ASSERT_TRUE(a.has_value()) << a.error().message();
        blank(c.blank);
        const auto before = key_files(key);
        const auto expect_a_kept = [&] {
            const auto now = key_files(key);
            for (size_t i = c.blank; i < c.disks; ++i) {
                SCOPED_TRACE(::testing::Message() << "disk " << i);
                const auto kept = version_in(before[i], a->version_id);
                ASSERT_TRUE(kept.has_value());
                EXPECT_EQ(version_in(now[i], a->version_id), kept);
            }
        };

        // An odd disk, so that with remote disks it answers through the RPC.
        const size_t silent = c.blank | 1;
        engine().set_clock_offset_ms(-3'600'000);
        h().fault(silent).fail_in("read_version", "bkt", error);
        auto refused = write(c.kind, key, 2);
        h().fault(silent).heal("read_version");
        if (refused) {
            EXPECT_GT(refused->mod_time_ms, a->mod_time_ms);
        } else {
            EXPECT_TRUE(answers_unavailable(refused.error())) << refused.error().message();
            EXPECT_TRUE(key_files(key) == before);
        }
        // The next read settles what it finds, A and all.
        auto got = get("bkt", key);
        if (refused) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_TRUE(*got == data_of(c.kind, 2));
        }
        ASSERT_NO_FATAL_FAILURE(expect_a_kept());

        // The disk answers again: the write lands past A, on every disk.
        auto landed = write(c.kind, key, 3);
        ASSERT_TRUE(landed.has_value()) << landed.error().message();
        EXPECT_GT(landed->mod_time_ms, a->mod_time_ms);
        got = get("bkt", key);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(*got == data_of(c.kind, 3));
        ASSERT_NO_FATAL_FAILURE(expect_a_kept());
        for (size_t i = 0; i < c.disks; ++i) {
            SCOPED_TRACE(::testing::Message() << "disk " << i);
            const std::vector<std::string> ids = ids_on_disk(i, key);
            ASSERT_FALSE(ids.empty());
            EXPECT_EQ(ids.front(), landed->version_id);
        }
        engine().set_clock_offset_ms(0);
    }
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
