// Keys never nest, also when writers of related keys race. PUTs of "p" and "p/c" take
// different locks, so both pass the check before the upload; each disk then lets at most
// one of them commit, and a PUT that some disk refused is undone everywhere else.

#include "engine/engine_fixture.h"
#include "zendrova_io/runtime/when_all.h"

#include <barrier>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;
using PutResult = Result<ObjectInfo, StorageError>;

// One write of a raced round.
struct Attempt {
    std::string key;
    std::string bytes;
    std::optional<PutResult> result;
};

Task<std::tuple<PutResult, PutResult>> put_both(Engine* engine, std::string k1, std::string b1,
                                                std::string k2, std::string b2) {
    std::unique_ptr<ByteStream> body1 = body_of(b1);
    std::unique_ptr<ByteStream> body2 = body_of(b2);
    Task<PutResult> p1 = engine->put("bkt", k1, b1.size(), *body1, std::nullopt);
    Task<PutResult> p2 = engine->put("bkt", k2, b2.size(), *body2, std::nullopt);
    co_return co_await zendrova_io::when_all(std::move(p1), std::move(p2));
}

// An upload of `key` of one part, completed at once while a PUT of `other` runs.
Task<std::tuple<PutResult, PutResult>> complete_racing_put(Engine* engine, std::string key,
                                                           std::string bytes, std::string other,
                                                           std::string other_bytes) {
    Task<Result<std::string, StorageError>> create =
        engine->create_multipart_upload("bkt", key, std::nullopt);
    Result<std::string, StorageError> id = co_await std::move(create);
    if (!id)
        co_return std::tuple<PutResult, PutResult>(unexpected(id.error()), unexpected(id.error()));
    std::unique_ptr<ByteStream> part_body = body_of(bytes);
    Task<Result<zendrova_io::ObjectPartInfo, StorageError>> upload =
        engine->upload_part("bkt", key, *id, 1, bytes.size(), *part_body);
    Result<zendrova_io::ObjectPartInfo, StorageError> part = co_await std::move(upload);
    if (!part) {
        co_return std::tuple<PutResult, PutResult>(unexpected(part.error()),
                                                   unexpected(part.error()));
    }
    std::unique_ptr<ByteStream> body = body_of(other_bytes);
    Task<PutResult> complete =
        engine->complete_multipart_upload("bkt", key, *id, {{1, part->etag}});
    Task<PutResult> put = engine->put("bkt", other, other_bytes.size(), *body, std::nullopt);
    co_return co_await zendrova_io::when_all(std::move(complete), std::move(put));
}

class NestingRaceTest : public EngineTest {
protected:
    // The directories that hold "obj.meta" below the bucket on disk `i`, as keys.
    std::set<std::string> objects_on_disk(size_t i) {
        std::set<std::string> out;
        const std::string bucket = h().at(i, "bkt");
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(bucket, ec);
             !ec && it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == "obj.meta") {
                out.insert(fs::relative(it->path().parent_path(), bucket).string());
            }
        }
        return out;
    }

    // The invariant after a raced round: at most one of the keys holds an object; a
    // write that succeeded is readable with its bytes, listed, and on every disk; one
    // that failed was refused as a key in conflict and left nothing anywhere. Then the
    // round's objects are deleted.
    void check_and_clear(const std::vector<Attempt>& round) {
        std::set<std::string> stored;
        for (const Attempt& a : round) {
            SCOPED_TRACE(a.key);
            ASSERT_TRUE(a.result.has_value());
            const PutResult& r = *a.result;
            if (r) {
                stored.insert(a.key);
                auto got = get("bkt", a.key);
                ASSERT_TRUE(got.has_value()) << got.error().message();
                EXPECT_TRUE(*got == a.bytes) << "the stored bytes differ";
            } else {
                EXPECT_EQ(r.error().kind(), StorageErrorKind::KeyConflict) << r.error().message();
                auto got = get("bkt", a.key);
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectNotFound);
            }
        }
        EXPECT_LE(stored.size(), 1u) << "both keys hold an object";
        auto page = run(engine().list("bkt", "", std::nullopt, 0));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        std::set<std::string> listed;
        for (const ObjectInfo& o : page->objects) listed.insert(o.name);
        EXPECT_EQ(listed, stored);
        for (size_t i = 0; i < h().disk_count(); ++i) {
            SCOPED_TRACE("disk " + std::to_string(i));
            EXPECT_EQ(objects_on_disk(i), stored);
        }
        EXPECT_EQ(staging_entries(), 0u);
        for (const std::string& key : stored) {
            auto deleted = run(engine().delete_("bkt", key));
            ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
        }
        // Before another thread's engine asks for the locks of these keys.
        run(engine().idle());
    }
};

// Both orders of start, an object below and two levels below, inline and erasure-coded.
TEST_F(NestingRaceTest, RacingPutsOfRelatedKeysNeverBothLand) {
    open(6, 2);
    const std::pair<const char*, const char*> pairs[] = {{"p", "p/c"}, {"p/c/d", "p"}};
    for (int round = 0; round < 48; ++round) {
        const auto& [first, second] = pairs[round % 2];
        const size_t size = round % 4 < 2 ? 100 : kInlineThreshold + 4096;
        SCOPED_TRACE("round " + std::to_string(round) + ": " + first + " then " + second);
        std::vector<Attempt> attempts{{first, test_bytes(size, 2 * round), std::nullopt},
                                      {second, test_bytes(size, 2 * round + 1), std::nullopt}};
        auto [r1, r2] = run(put_both(&engine(), attempts[0].key, attempts[0].bytes, attempts[1].key,
                                     attempts[1].bytes));
        attempts[0].result = std::move(r1);
        attempts[1].result = std::move(r2);
        check_and_clear(attempts);
        if (HasFatalFailure()) return;
    }
}

// A multipart completion commits through the same check.
TEST_F(NestingRaceTest, AnUploadCompletedWhileARelatedPutRunsNeverNests) {
    open(6, 2);
    for (int round = 0; round < 16; ++round) {
        const bool upload_below = round % 2 == 0;
        const std::string upload_key = upload_below ? "p/c" : "p";
        const std::string put_key = upload_below ? "p" : "p/c";
        SCOPED_TRACE("round " + std::to_string(round) + ": upload " + upload_key);
        std::vector<Attempt> attempts{
            {upload_key, test_bytes(1000, round), std::nullopt},
            {put_key, test_bytes(round % 4 < 2 ? 50 : 200000, round), std::nullopt}};
        auto [completed, put] = run(complete_racing_put(
            &engine(), attempts[0].key, attempts[0].bytes, attempts[1].key, attempts[1].bytes));
        attempts[0].result = std::move(completed);
        attempts[1].result = std::move(put);
        check_and_clear(attempts);
        if (HasFatalFailure()) return;
    }
}

// The runtimes of one node each have their own backends of the same disks: PUTs arriving
// on two of them at once must exclude each other as well.
TEST_F(NestingRaceTest, RacingPutsOnTwoRuntimesNeverBothLand) {
    open(6, 2);
    constexpr int kRounds = 40;
    const std::string keys[2] = {"p", "p/c"};
    std::vector<Attempt> rounds[kRounds];
    for (int round = 0; round < kRounds; ++round) {
        const size_t size = round % 2 == 0 ? 100 : kInlineThreshold + 4096;
        for (int side = 0; side < 2; ++side) {
            rounds[round].push_back({keys[side], test_bytes(size, 2 * round + side), std::nullopt});
        }
    }
    std::barrier sync(3);
    const std::string root = dir_->path();
    auto runtime = [&](int side) {
        Runtime rt = zendrova_io::testing::make_runtime();
        EngineHarness node(root, ClusterShape{1, 6, 6, 2}, locks_);
        for (int round = 0; round < kRounds; ++round) {
            Attempt& a = rounds[round][side];
            sync.arrive_and_wait();
            std::unique_ptr<ByteStream> body = body_of(a.bytes);
            a.result = zendrova_io::testing::drive(
                rt, node.engine().put("bkt", a.key, a.bytes.size(), *body, std::nullopt));
            // The lock goes back in the background, on this thread's loop.
            zendrova_io::testing::drive(rt, node.engine().idle());
            sync.arrive_and_wait();  // the round is checked and cleared
            sync.arrive_and_wait();
        }
    };
    std::thread t0(runtime, 0), t1(runtime, 1);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        check_and_clear(rounds[round]);
        sync.arrive_and_wait();
    }
    t0.join();
    t1.join();
}

// A disk that refuses the commit after the check before the upload passed (here the check
// cannot see the object in the way on that disk) makes the PUT an invalid key, and the
// disks that did commit take it back: the version the PUT would have replaced, or the one
// it would have added a version beside, stays whole.
TEST_F(NestingRaceTest, ARefusalAtCommitKeepsTheOlderVersion) {
    for (const bool versioned : {false, true}) {
        SCOPED_TRACE(versioned ? "versioned" : "unversioned");
        open(6, 2);
        if (versioned) {
            BucketMeta meta = new_bucket_meta();
            meta.versioning_status = VersioningStatus::Enabled;
            ASSERT_TRUE(run(engine().put_bucket_meta("bkt", meta)).has_value());
        }
        const std::string old_bytes = test_bytes(kInlineThreshold + 4096, 7);
        ASSERT_TRUE(put("bkt", "p/c", old_bytes).has_value());
        std::vector<std::string> before;
        for (size_t i = 0; i < h().disk_count(); ++i) {
            before.push_back(slurp(h().at(i, "bkt/p/c/obj.meta")));
        }
        // On one disk an object "p" is in the way, and the check before the upload gets
        // no answer from that disk.
        const size_t blind = h().set_positions("bkt", "p/c")[3];
        fs::copy_file(h().at(blind, "bkt/p/c/obj.meta"), h().at(blind, "bkt/p/obj.meta"));
        h().fault(blind).fail("check_file", IoError::from_errno(EIO));

        auto r = put("bkt", "p/c", test_bytes(kInlineThreshold + 4096, 8));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), StorageErrorKind::KeyConflict) << r.error().message();
        EXPECT_EQ(r.error().message(),
                  "object key p/c cannot be stored: the object p is in its way (keys do not nest)");

        h().fault(blind).heal("check_file");
        fs::remove(h().at(blind, "bkt/p/obj.meta"));
        for (size_t i = 0; i < h().disk_count(); ++i) {
            SCOPED_TRACE("disk " + std::to_string(i));
            EXPECT_TRUE(slurp(h().at(i, "bkt/p/c/obj.meta")) == before[i]);
        }
        auto got = get("bkt", "p/c");
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(*got == old_bytes);
        EXPECT_EQ(staging_entries(), 0u);
    }
}

// Every entry below the bucket on disk `i`, a directory's path ending in "/", with a file's
// content.
std::map<std::string, std::string> bucket_tree(EngineHarness& h, size_t i) {
    std::map<std::string, std::string> out;
    const std::string bucket = h.at(i, "bkt");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(bucket, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), bucket).string();
        if (it->is_directory()) {
            out[rel + "/"];
        } else {
            out[rel] = slurp(it->path().string());
        }
    }
    return out;
}

// A key whose path runs through a file on the disks cannot hold an object there: here the
// file is the shard of a data directory that a crash left under "a" with no record naming
// it, and the key names that file, or a key below it. The write, whole or a completion,
// is refused as a key under an object is, stores nothing, leaves every disk's bucket as it
// was, and blames no disk: the disks answered about the key, not about themselves. Where
// only some disks hold the file, the others would take the commit; they give it back, as
// when an object is in the way on one disk only.
TEST_F(EngineTest, AKeyThroughAFileIsRefusedAndBlamesNoDisk) {
    const std::string dd = "4c4b7f1e-2a41-4f0e-9d0a-3f1c6f5a9b21";
    const std::string file = "a/" + dd + "/part.1";
    enum class Write { kInline, kErasureCoded, kComplete };
    const struct {
        const char* name;
        std::string key;
        Write write;
        size_t disks_with_file;  // the first ones of the set's six
    } cases[] = {
        {"inline PUT of the file's key", file, Write::kInline, 6},
        {"erasure-coded PUT of the file's key", file, Write::kErasureCoded, 6},
        {"completion to the file's key", file, Write::kComplete, 6},
        {"PUT of a key below the file", file + "/b", Write::kErasureCoded, 6},
        {"completion to a key below the file", file + "/b", Write::kComplete, 6},
        {"inline PUT with the file on three disks", file, Write::kInline, 3},
        {"erasure-coded PUT with the file on one disk", file, Write::kErasureCoded, 1},
        {"completion with the file on two disks", file, Write::kComplete, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(6, 2);
        std::vector<std::map<std::string, std::string>> before;
        for (size_t i = 0; i < h().disk_count(); ++i) {
            if (i < c.disks_with_file) {
                fs::create_directories(h().at(i, "bkt/a/" + dd));
                std::ofstream(h().at(i, "bkt/" + file)) << "shard of disk " << i;
            }
            before.push_back(bucket_tree(h(), i));
        }
        std::vector<CompletePart> parts;
        std::string upload;
        if (c.write == Write::kComplete) {
            auto id = run(engine().create_multipart_upload("bkt", c.key, std::nullopt));
            ASSERT_TRUE(id.has_value()) << id.error().message();
            upload = *id;
            auto body = body_of(test_bytes(1000, 1));
            auto part = run(engine().upload_part("bkt", c.key, upload, 1, 1000, *body));
            ASSERT_TRUE(part.has_value()) << part.error().message();
            parts.push_back(CompletePart{1, part->etag});
        }

        ::testing::internal::CaptureStdout();
        Result<ObjectInfo, StorageError> written = unexpected(StorageError::lock_timeout(""));
        if (c.write == Write::kComplete) {
            written = run(engine().complete_multipart_upload("bkt", c.key, upload, parts));
        } else {
            const size_t size = c.write == Write::kInline ? 100 : kInlineThreshold + 4096;
            written = put("bkt", c.key, test_bytes(size, 2));
        }
        const std::string log = ::testing::internal::GetCapturedStdout();

        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), StorageErrorKind::KeyConflict)
            << written.error().message();
        EXPECT_NE(written.error().message().find("the object " + file + " is in its way"),
                  std::string::npos)
            << written.error().message();
        EXPECT_EQ(log.find("disk fault"), std::string::npos) << log;
        auto page = run(engine().list("bkt", "", std::nullopt, 0));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        EXPECT_TRUE(page->objects.empty());
        for (size_t i = 0; i < h().disk_count(); ++i) {
            SCOPED_TRACE("disk " + std::to_string(i));
            EXPECT_EQ(bucket_tree(h(), i), before[i]);
        }
        EXPECT_EQ(staging_entries(), 0u);
    }
}

// A key inside an object's directory, named after the object's data directory, holds no
// object: its DELETE answers as for a missing key (the client is told 204) and its
// DeleteObjects entry as deleted, and the object stays whole on every disk, data, record
// and backup byte for byte, and reads back. Also when the engine's look above the key gets
// no answer from any disk: each disk then refuses the removal itself, and blames nobody.
TEST_F(EngineTest, ADeleteInsideAnObjectLeavesItWhole) {
    const std::string no_dir = "4c4b7f1e-2a41-4f0e-9d0a-3f1c6f5a9b21";
    const size_t inline_size = 100;
    const size_t coded_size = kInlineThreshold + 4096;
    const struct {
        const char* name;
        std::string object;
        bool versioned;
        size_t first_size;
        size_t second_size;  // the newest version, written over the first
        bool blind;          // every disk fails the engine's look above the key
    } cases[] = {
        {"erasure-coded", "a", false, coded_size, coded_size, false},
        {"erasure-coded below a prefix, the engine's look blind", "p/a", false, coded_size,
         coded_size, true},
        {"inline", "a", false, inline_size, inline_size, false},
        {"inline, the engine's look blind", "a", false, inline_size, inline_size, true},
        {"inline over an erasure-coded version it keeps", "a", true, coded_size, inline_size,
         false},
        {"inline over an erasure-coded version it keeps, blind", "p/a", true, coded_size,
         inline_size, true},
    };
    for (const auto& c : cases) {
        for (const bool batch : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (batch ? ", DeleteObjects" : ", DELETE"));
            open(6, 2);
            if (c.versioned) {
                BucketMeta meta = new_bucket_meta();
                meta.versioning_status = VersioningStatus::Enabled;
                ASSERT_TRUE(run(engine().put_bucket_meta("bkt", meta)).has_value());
            }
            const std::string newest = test_bytes(c.second_size, 2);
            ASSERT_TRUE(put("bkt", c.object, test_bytes(c.first_size, 1)).has_value());
            ASSERT_TRUE(put("bkt", c.object, newest).has_value());
            // The data directory on the disks (the newest version's, or the one the older
            // version keeps); an inline object has none, and the key names none there.
            std::string data_dir = no_dir;
            for (const auto& e : fs::directory_iterator(h().at(0, "bkt/" + c.object))) {
                if (e.is_directory()) data_dir = e.path().filename();
            }
            ASSERT_EQ(data_dir == no_dir, c.second_size == inline_size && !c.versioned);
            std::vector<std::map<std::string, std::string>> before;
            for (size_t i = 0; i < h().disk_count(); ++i) {
                if (!c.versioned) {
                    ASSERT_TRUE(fs::exists(h().at(i, "bkt/" + c.object + "/obj.meta.bkp"))) << i;
                }
                before.push_back(bucket_tree(h(), i));
            }
            if (c.blind) {
                for (size_t i = 0; i < h().disk_count(); ++i) {
                    h().fault(i).fail("check_file", IoError::from_errno(EIO));
                }
            }

            const std::string key = c.object + "/" + data_dir;
            std::vector<size_t> calls_before;
            for (size_t i = 0; i < h().disk_count(); ++i) {
                calls_before.push_back(h().fault(i).calls().size());
            }
            ::testing::internal::CaptureStdout();
            if (batch) {
                auto r = run(engine().delete_objects("bkt", {key}));
                ASSERT_EQ(r.size(), 1u);
                EXPECT_TRUE(r[0].has_value()) << r[0].error().message();
            } else {
                auto r = run(engine().delete_("bkt", key));
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectNotFound)
                    << r.error().message();
            }
            const std::string log = ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(log.find("disk fault"), std::string::npos) << log;

            for (size_t i = 0; i < h().disk_count(); ++i) {
                h().fault(i).heal("check_file");
                SCOPED_TRACE("disk " + std::to_string(i));
                EXPECT_EQ(bucket_tree(h(), i), before[i]);
                // The engine's look keeps the removal from the disks; only a blind one
                // leaves it to them.
                size_t removals = 0;
                const std::vector<std::string>& calls = h().fault(i).calls();
                for (size_t n = calls_before[i]; n < calls.size(); ++n) {
                    removals += calls[n].starts_with("delete_version ") ||
                                calls[n].starts_with("delete_batch ");
                }
                EXPECT_EQ(removals, c.blind ? 1u : 0u);
            }
            auto got = get("bkt", c.object);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_TRUE(*got == newest) << "the object's bytes differ";
        }
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
