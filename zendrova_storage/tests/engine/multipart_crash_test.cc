// A multipart completion whose process dies part-way, stopped after each step of every
// disk of the set: the data directory of links to the upload's parts placed under the
// object, the record that names it, the removal of the upload. Every later disk call of
// the dead writer fails (its undo and clean-up included). A fresh engine over the same
// disks then finds the upload completable: completing it again with the same parts
// succeeds and reads whole, also after a read of the key, after a part was uploaded
// again, and after another write of the key. Once completed nothing of the upload is
// left in the multipart volume, and the key takes writes and deletes.

#include "engine/engine_fixture.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kDisks = 6;
constexpr size_t kParity = 2;
constexpr size_t kReadQuorum = kDisks - kParity;
constexpr size_t kMinPart = 5 * 1048576;

struct CutPoint {
    size_t committed;         // disks (first in set order) whose commit is whole
    size_t placed;            // the disks after those whose commit stopped once the data
                              // directory was under the object, no record naming it
    size_t cleaned;           // committed disks (first) that also removed the upload
    bool over_old = false;    // the key held an object before the completion
    bool read_first = false;  // a GET of the key comes before the completion is retried
    bool part_again = false;  // the last part is uploaded again, other bytes, before it
    bool other_list = false;  // the retry lists other parts than the completion that died
    bool read_after = false;  // a GET of the key after the part uploaded again
};

class MultipartCrashTest : public EngineTest {
protected:
    void open_set() { open(ClusterShape{1, kDisks, kDisks, kParity}); }

    // The writer dies at `point`: the disks' calls fail from there on.
    void die_at(const CutPoint& point, const std::string& key) {
        const IoError gone = IoError::io_custom(OsErrorKind::Other, "process gone");
        const std::vector<size_t> set = h().set_positions("bkt", key);
        for (size_t i = 0; i < set.size(); ++i) {
            FaultDisk& disk = h().fault(set[i]);
            if (i >= point.committed + point.placed) {
                disk.fail("rename_data", gone);
            } else if (i >= point.committed) {
                disk.place_data_then_fail(gone);
            }
            if (i >= point.cleaned) disk.fail("delete", gone);
            for (const char* op : {"delete_version", "rename_file", "update_metadata"}) {
                disk.fail(op, gone);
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

    Result<ObjectPartInfo, StorageError> upload(const std::string& key, const std::string& id,
                                                uint32_t number, const std::string& bytes) {
        auto body = body_of(bytes);
        return run(engine().upload_part("bkt", key, id, number, bytes.size(), *body));
    }

    void expect_reads(const std::string& key, const std::string& bytes) {
        auto got = get("bkt", key);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->size(), bytes.size());
        EXPECT_EQ(md5_hex(*got), md5_hex(bytes));
    }

    static std::string etag_of(const std::vector<CompletePart>& parts) {
        std::vector<std::string> etags;
        for (const CompletePart& p : parts) etags.push_back(p.etag);
        return multipart_etag(etags);
    }

    // Files of the upload left on any disk of the set: its directory in the multipart
    // volume, and sidecars beside the object's parts.
    std::vector<std::string> upload_leftovers(const std::string& key, const std::string& id) {
        std::vector<std::string> out;
        for (size_t pos : h().set_positions("bkt", key)) {
            const std::string upload = h().at(pos, ".zendrova.multipart/bkt/" + key + "/" + id);
            if (fs::exists(upload)) out.push_back(upload);
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(h().at(pos, "bkt/" + key), ec);
                 !ec && it != fs::recursive_directory_iterator(); ++it) {
                const std::string name = it->path().filename().string();
                if (name.starts_with("part.") && name.ends_with(".meta")) {
                    out.push_back(it->path().string());
                }
            }
        }
        return out;
    }
};

TEST_F(MultipartCrashTest, ACutCompletionIsCompleteOrCompletable) {
    const CutPoint points[] = {
        // Cut in the commits: none, some or all disks placed the data, some committed.
        {0, 0, 0},
        {0, 1, 0},
        {0, kDisks, 0},
        {0, kDisks, 0, false, true},
        {0, kDisks, 0, true, true},
        {1, 0, 0},
        {1, 5, 0},
        {2, 2, 0, true},
        {3, 0, 0, false, true},
        {3, 3, 0},
        {3, 3, 0, true, true},
        {4, 0, 0},
        {4, 2, 0, false, true},
        {4, 2, 0, true},
        {5, 1, 0},
        {5, 0, 0, false, true},
        // Parts uploaded again after the cut, beside the placed data.
        {0, kDisks, 0, false, false, true},
        {2, 4, 0, true, false, true},
        {4, 2, 0, false, true, true},
        // A read that takes the half-made completion back, after a part was uploaded again.
        {3, 3, 0, false, false, true, false, true},
        {3, 3, 0, true, false, true, false, true},
        // Cut after every disk committed: in the removal of the upload.
        {kDisks, 0, 0},
        {kDisks, 0, 0, true, true},
        {kDisks, 0, 1},
        {kDisks, 0, 2, false, true},
        {kDisks, 0, 3},
        {kDisks, 0, 3, false, false, false, true},
        {kDisks, 0, 4},
        {kDisks, 0, kDisks},
        {kDisks, 0, 0, false, false, false, true},
    };
    const std::string key = "dir/m";
    const std::string old_bytes = test_bytes(3000, 9);
    for (const CutPoint& point : points) {
        SCOPED_TRACE(::testing::Message()
                     << "committed " << point.committed << ", placed " << point.placed
                     << ", cleaned " << point.cleaned << ", over old " << point.over_old
                     << ", read first " << point.read_first << ", part again " << point.part_again
                     << ", other list " << point.other_list << ", read after " << point.read_after);
        open_set();
        if (point.over_old) ASSERT_TRUE(put("bkt", key, old_bytes).has_value());
        auto id = run(engine().create_multipart_upload("bkt", key, std::nullopt));
        ASSERT_TRUE(id.has_value()) << id.error().message();
        // Two parts (the first of the least size there is) where every disk placed the data
        // or a part is uploaded again; elsewhere one small part keeps the walk cheap.
        const bool two_parts = point.placed == kDisks || point.part_again;
        const std::string head_bytes = two_parts ? test_bytes(kMinPart, 1) : std::string();
        std::string last = test_bytes(70000, 2);
        std::vector<CompletePart> parts;
        if (two_parts) {
            auto p1 = upload(key, *id, 1, head_bytes);
            ASSERT_TRUE(p1.has_value()) << p1.error().message();
            parts.push_back({1, p1->etag});
        }
        const uint32_t last_number = two_parts ? 2 : 1;
        auto p2 = upload(key, *id, last_number, last);
        ASSERT_TRUE(p2.has_value()) << p2.error().message();
        parts.push_back({last_number, p2->etag});
        const std::vector<CompletePart> first_parts = parts;

        die_at(point, key);
        const bool acknowledged =
            run(engine().complete_multipart_upload("bkt", key, *id, parts)).has_value();
        EXPECT_EQ(acknowledged, point.committed == kDisks);
        restart();

        if (point.read_first) {
            // Elected where a read quorum committed; below that the key reads as before.
            auto got = get("bkt", key);
            if (point.committed >= kReadQuorum) {
                ASSERT_TRUE(got.has_value()) << got.error().message();
                EXPECT_EQ(md5_hex(*got), md5_hex(head_bytes + last));
            } else if (point.over_old) {
                ASSERT_TRUE(got.has_value()) << got.error().message();
                EXPECT_EQ(md5_hex(*got), md5_hex(old_bytes));
            } else {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectNotFound);
            }
        }
        if (point.part_again) {
            last = test_bytes(90000, 3);
            auto again = upload(key, *id, last_number, last);
            ASSERT_TRUE(again.has_value()) << again.error().message();
            parts.back().etag = again->etag;
            if (point.read_after) {
                auto got = get("bkt", key);
                if (got.has_value()) EXPECT_EQ(md5_hex(*got), md5_hex(old_bytes));
            }
        }
        if (point.other_list) parts.front().part_number += 1;

        auto retried = run(engine().complete_multipart_upload("bkt", key, *id, parts));
        // Every disk answers: with the upload's record on no more than half of them no
        // majority can ever hold it again, and the upload is gone.
        const bool upload_gone = 2 * point.cleaned >= kDisks;
        if (upload_gone) {
            // The completion that died stands, and asked again with the same parts it
            // gives that completion's answer (the key holds what it made); with other
            // parts there is no such upload. Either way what its removal left goes.
            if (parts == first_parts) {
                ASSERT_TRUE(retried.has_value()) << retried.error().message();
                EXPECT_EQ(retried->etag, etag_of(parts));
            } else {
                ASSERT_FALSE(retried.has_value());
                EXPECT_EQ(retried.error().kind(), StorageErrorKind::NoSuchUpload)
                    << retried.error().message();
            }
            EXPECT_EQ(upload_leftovers(key, *id), std::vector<std::string>{});
            parts = first_parts;
        } else if (point.other_list || point.cleaned > 0) {
            // A part the upload never had; or the upload's removal began on some disks
            // (the completion that died had proven its commit), which no longer hold the
            // parts: the client is told to upload them again, and can complete then.
            ASSERT_FALSE(retried.has_value());
            EXPECT_EQ(retried.error().kind(), StorageErrorKind::InvalidPart)
                << retried.error().message();
            parts = first_parts;
            if (point.cleaned > 0) {
                if (two_parts) {
                    auto p1 = upload(key, *id, 1, head_bytes);
                    ASSERT_TRUE(p1.has_value()) << p1.error().message();
                }
                auto again = upload(key, *id, last_number, last);
                ASSERT_TRUE(again.has_value()) << again.error().message();
            }
            retried = run(engine().complete_multipart_upload("bkt", key, *id, parts));
        }
        if (!upload_gone) {
            ASSERT_TRUE(retried.has_value()) << retried.error().message();
            EXPECT_EQ(retried->etag, etag_of(parts));
            EXPECT_EQ(retried->size, head_bytes.size() + last.size());
            EXPECT_EQ(upload_leftovers(key, *id), std::vector<std::string>{});
        }
        expect_reads(key, head_bytes + last);
        auto head = run(engine().stat("bkt", key));
        ASSERT_TRUE(head.has_value()) << head.error().message();
        EXPECT_EQ(head->etag, etag_of(parts));
        if (upload_gone) {
            auto late = upload(key, *id, 3, "x");
            ASSERT_FALSE(late.has_value());
            EXPECT_EQ(late.error().kind(), StorageErrorKind::NoSuchUpload)
                << late.error().message();
        }

        const std::string later = test_bytes(1000, 4);
        ASSERT_TRUE(put("bkt", key, later).has_value());
        expect_reads(key, later);
        auto deleted = run(engine().delete_("bkt", key));
        ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
        auto gone = get("bkt", key);
        ASSERT_FALSE(gone.has_value());
        EXPECT_EQ(gone.error().kind(), StorageErrorKind::ObjectNotFound);
    }
}

// A read of the key once `disk` has begun writing a sidecar of part `number` of the upload
// (its shard is in place by then).
Task<Result<std::string, StorageError>> read_once_sidecar_begun(Engine* engine, std::string key,
                                                                FaultDisk* disk, uint32_t number) {
    using namespace std::chrono_literals;
    const std::string sidecar = "/part." + std::to_string(number) + ".meta";
    const auto begun = [&] {
        for (const std::string& call : disk->calls()) {
            if (call.starts_with("write_file .zendrova.multipart ") && call.ends_with(sidecar)) {
                return true;
            }
        }
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!begun() && std::chrono::steady_clock::now() < give_up) {
        co_await zendrova_io::sleep(1ms);
    }
    Task<Result<std::string, StorageError>> read = read_whole(*engine, "bkt", std::move(key));
    co_return co_await std::move(read);
}

Task<std::tuple<Result<ObjectPartInfo, StorageError>, Result<std::string, StorageError>>>
upload_while_read(Engine* engine, std::string key, std::string id, uint32_t number,
                  std::string bytes, FaultDisk* watched) {
    std::unique_ptr<ByteStream> body = body_of(bytes);
    Task<Result<ObjectPartInfo, StorageError>> up =
        engine->upload_part("bkt", key, id, number, bytes.size(), *body);
    Task<Result<std::string, StorageError>> read =
        read_once_sidecar_begun(engine, key, watched, number);
    co_return co_await zendrova_io::when_all(std::move(up), std::move(read));
}

// A read takes a cut completion back while the last part is being uploaded again, its
// sidecar writes slow: the take-back must leave the upload alone, so that no older shard
// ever lands under the newer sidecar. The completion with the new part then reads whole
// with two disks away.
TEST_F(MultipartCrashTest, ATakeBackDuringAPartUploadKeepsTheNewerPartWhole) {
    using namespace std::chrono_literals;
    const std::string key = "dir/m";
    open_set();
    const std::string old_bytes = test_bytes(3000, 9);
    ASSERT_TRUE(put("bkt", key, old_bytes).has_value());
    auto id = run(engine().create_multipart_upload("bkt", key, std::nullopt));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    const std::string head_bytes = test_bytes(kMinPart, 1);
    auto p1 = upload(key, *id, 1, head_bytes);
    auto p2 = upload(key, *id, 2, test_bytes(70000, 2));
    ASSERT_TRUE(p1 && p2);

    // Half the disks committed, the other half moved the data: a read takes it back.
    die_at(CutPoint{kDisks / 2, kDisks / 2, 0}, key);
    ASSERT_FALSE(
        run(engine().complete_multipart_upload("bkt", key, *id, {{1, p1->etag}, {2, p2->etag}}))
            .has_value());
    restart();

    const std::vector<size_t> set = h().set_positions("bkt", key);
    for (size_t pos : set) h().fault(pos).slow("write_file", 400ms);
    const std::string last = test_bytes(90000, 3);
    auto [again, seen] =
        run(upload_while_read(&engine(), key, *id, 2, last, &h().fault(set.front())));
    for (size_t pos : set) h().fault(pos).heal("write_file");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    EXPECT_EQ(md5_hex(*seen), md5_hex(old_bytes));

    const std::vector<CompletePart> parts{{1, p1->etag}, {2, again->etag}};
    auto done = run(engine().complete_multipart_upload("bkt", key, *id, parts));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->etag, etag_of(parts));
    // Every pair of disks away: the other four must hold the object whole.
    const IoError refused = IoError::io_kind(OsErrorKind::ConnectionRefused);
    for (size_t a = 0; a < kDisks; ++a) {
        for (size_t b = a + 1; b < kDisks; ++b) {
            SCOPED_TRACE(::testing::Message() << "away " << a << ", " << b);
            for (size_t away : {a, b}) {
                for (const char* op : {"read_version", "read_file", "read_file_stream"}) {
                    h().fault(set[away]).fail(op, refused);
                }
            }
            expect_reads(key, head_bytes + last);
            for (size_t away : {a, b}) {
                for (const char* op : {"read_version", "read_file", "read_file_stream"}) {
                    h().fault(set[away]).heal(op);
                }
            }
        }
    }
}

// A DELETE of the key once `disk` holds the placement of a part (its shard's move into the
// upload), then the held placements let through on `disks`.
Task<Result<void, StorageError>> delete_once_placing(Engine* engine, std::string key,
                                                     std::vector<FaultDisk*> disks) {
    using namespace std::chrono_literals;
    const auto placing = [&] {
        for (const std::string& call : disks.front()->calls()) {
            if (call.starts_with("rename_file .zendrova.multipart ")) return true;
        }
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!placing() && std::chrono::steady_clock::now() < give_up) {
        co_await zendrova_io::sleep(1ms);
    }
    Task<Result<void, StorageError>> removal = engine->delete_("bkt", std::move(key));
    Result<void, StorageError> removed = co_await std::move(removal);
    for (FaultDisk* d : disks) d->let_through("rename_file");
    co_return removed;
}

Task<std::tuple<Result<ObjectPartInfo, StorageError>, Result<void, StorageError>>>
upload_while_deleted(Engine* engine, std::string key, std::string id, uint32_t number,
                     std::string bytes, std::vector<FaultDisk*> disks) {
    std::unique_ptr<ByteStream> body = body_of(bytes);
    Task<Result<ObjectPartInfo, StorageError>> up =
        engine->upload_part("bkt", key, id, number, bytes.size(), *body);
    Task<Result<void, StorageError>> removal = delete_once_placing(engine, key, std::move(disks));
    co_return co_await zendrova_io::when_all(std::move(up), std::move(removal));
}

// A completion cut after half the disks committed (the others hold its data directory
// unnamed), over an older object; then another write of the key, which may replace or
// remove the half-made version without taking it back first; then the client's retry of
// the completion with the parts it was acknowledged. The upload kept its parts all along:
// the retry succeeds and reads whole, and so does every version acknowledged meanwhile.
TEST_F(MultipartCrashTest, ARetryAfterAnotherWriteCompletesWithTheAcknowledgedParts) {
    enum class Then { kPut, kDeleteObjects, kDeleteDuringPartUpload, kVersionedPut };
    const struct {
        const char* name;
        Then then;
    } cases[] = {
        {"PUT over the key", Then::kPut},
        {"DeleteObjects naming the key", Then::kDeleteObjects},
        {"DELETE while part 1 is uploaded again, its placement held",
         Then::kDeleteDuringPartUpload},
        {"PUT beside it in a bucket that keeps versions", Then::kVersionedPut},
    };
    const std::string key = "dir/m";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_set();
        if (c.then == Then::kVersionedPut) {
            BucketMeta meta = new_bucket_meta();
            meta.versioning_status = VersioningStatus::Enabled;
            ASSERT_TRUE(run(engine().put_bucket_meta("bkt", meta)).has_value());
        }
        const std::string old_bytes = test_bytes(3000, 9);
        ASSERT_TRUE(put("bkt", key, old_bytes).has_value());
        auto id = run(engine().create_multipart_upload("bkt", key, std::nullopt));
        ASSERT_TRUE(id.has_value()) << id.error().message();
        std::string head_bytes = test_bytes(kMinPart, 1);
        const std::string last = test_bytes(70000, 2);
        auto p1 = upload(key, *id, 1, head_bytes);
        auto p2 = upload(key, *id, 2, last);
        ASSERT_TRUE(p1 && p2);
        std::vector<CompletePart> parts{{1, p1->etag}, {2, p2->etag}};

        die_at(CutPoint{kDisks / 2, kDisks / 2, 0}, key);
        ASSERT_FALSE(run(engine().complete_multipart_upload("bkt", key, *id, parts)).has_value());
        restart();

        const std::string other = test_bytes(4000, 5);
        std::optional<ObjectInfo> put_info;
        switch (c.then) {
            case Then::kPut:
            case Then::kVersionedPut: {
                auto written = put("bkt", key, other);
                ASSERT_TRUE(written.has_value()) << written.error().message();
                put_info = *written;
                expect_reads(key, other);
                break;
            }
            case Then::kDeleteObjects: {
                auto deleted = run(engine().delete_objects("bkt", {key}));
                ASSERT_EQ(deleted.size(), 1u);
                ASSERT_TRUE(deleted[0].has_value()) << deleted[0].error().message();
                break;
            }
            case Then::kDeleteDuringPartUpload: {
                std::vector<FaultDisk*> set;
                for (size_t pos : h().set_positions("bkt", key)) {
                    h().fault(pos).hold("rename_file");
                    set.push_back(&h().fault(pos));
                }
                head_bytes = test_bytes(kMinPart, 3);
                auto [again, deleted] =
                    run(upload_while_deleted(&engine(), key, *id, 1, head_bytes, set));
                ASSERT_TRUE(again.has_value()) << again.error().message();
                ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
                parts.front().etag = again->etag;
                break;
            }
        }
        if (c.then == Then::kDeleteObjects || c.then == Then::kDeleteDuringPartUpload) {
            auto gone = get("bkt", key);
            ASSERT_FALSE(gone.has_value());
            EXPECT_EQ(gone.error().kind(), StorageErrorKind::ObjectNotFound)
                << gone.error().message();
        }

        auto retried = run(engine().complete_multipart_upload("bkt", key, *id, parts));
        ASSERT_TRUE(retried.has_value()) << retried.error().message();
        EXPECT_EQ(retried->etag, etag_of(parts));
        expect_reads(key, head_bytes + last);
        EXPECT_EQ(upload_leftovers(key, *id), std::vector<std::string>{});
        if (c.then == Then::kVersionedPut) {
            auto older = get("bkt", key, std::nullopt, put_info->version_id);
            ASSERT_TRUE(older.has_value()) << older.error().message();
            EXPECT_EQ(md5_hex(*older), md5_hex(other));
        }
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
