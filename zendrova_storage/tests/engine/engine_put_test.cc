#include "engine/disk_faults.h"
#include "engine/engine_fixture.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/out_of_descriptors.h"
#include "zendrova_io/rpc/messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1048576;

// A failure on one disk of the set, at any step of a put, fails the put with that disk's
// error and leaves the previous version readable, no staged data and no new version
// anywhere.
TEST_F(EngineTest, OneFailingDiskKeepsThePreviousVersion) {
    enum class Step { kOpen, kWrite, kCommit };
    const struct {
        const char* name;
        Step step;
        size_t size;
        const char* error;
    } cases[] = {
        {"shard file cannot be created", Step::kOpen, 3 * kMiB,
         "io: Permission denied (os error 13)"},
        {"shard write fails in the second stripe", Step::kWrite, 5 * kMiB,
         "io: No space left on device (os error 28)"},
        {"commit fails, erasure-coded", Step::kCommit, 3 * kMiB,
         "io: Input/output error (os error 5)"},
        {"commit fails, inline", Step::kCommit, 1000, "io: Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(4, 2);
        const std::string before = test_bytes(200000, 1);
        ASSERT_TRUE(put("bkt", "k", before).has_value());
        const size_t victim = 2;
        switch (c.step) {
            case Step::kOpen:
                h().fault(victim).fail("create_file_writer", IoError::from_errno(EACCES));
                break;
            case Step::kWrite:
                h().disk(victim).fail_writes_after(kMiB, IoError::from_errno(ENOSPC));
                break;
            case Step::kCommit:
                h().fault(victim).fail("rename_data", IoError::from_errno(EIO));
                break;
        }
        auto failed = put("bkt", "k", test_bytes(c.size, 2));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), c.error);
        EXPECT_EQ(get("bkt", "k").value(), before);
        EXPECT_EQ(staging_entries(), 0u);
        for (size_t i = 0; i < h().disk_count(); ++i) {
            // Only the first version's data directory is left under the object.
            size_t dirs = 0;
            for (const auto& e : fs::directory_iterator(h().at(i, "bkt/k")))
                dirs += e.is_directory();
            EXPECT_EQ(dirs, 1u) << "disk " << i;
        }
    }
}

// When two disks fail the same stripe, the lower position's error is reported.
TEST_F(EngineTest, LowestFailingDiskNamesTheWriteError) {
    open(4, 2);
    h().disk(3).fail_writes_after(0, IoError::from_errno(EIO));
    h().disk(1).fail_writes_after(0, IoError::from_errno(ENOSPC));
    auto failed = put("bkt", "k", test_bytes(3 * kMiB));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "io: No space left on device (os error 28)");
    EXPECT_EQ(staging_entries(), 0u);
}

// A lease that lapses while the body streams stops the put just before its commit:
// nothing is committed and nothing staged remains.
TEST_F(EngineTest, LockLostDuringTheBodyPreventsTheCommit) {
    open(4, 2);
    const std::string before = test_bytes(5000, 9);
    ASSERT_TRUE(put("bkt", "k", before).has_value());
    // A second engine over the same disks whose leases lapse 20 ms after the grant.
    DlockOptions lapsing;
    lapsing.refresh_interval = std::chrono::hours(1);  // no renewal comes in time
    lapsing.lease = std::chrono::milliseconds(20);
    EngineHarness other(dir_->path(), ClusterShape{1, 4, 4, 2}, locks_, lapsing);

    // Half the body, a pause longer than the lease, the rest.
    struct SlowBody final : ByteStream {
        std::vector<Bytes> chunks;
        size_t next = 0;
        Task<Result<Bytes, IoError>> read() override {
            if (next == 1) co_await zendrova_io::sleep(std::chrono::milliseconds(60));
            if (next >= chunks.size()) co_return Bytes();
            co_return chunks[next++];
        }
    };
    for (size_t size : {size_t{1000}, size_t{3 * kMiB}}) {
        SCOPED_TRACE(size);
        const std::string data = test_bytes(size, 10);
        SlowBody body;
        body.chunks = {Bytes::copy_from(std::string_view(data).substr(0, size / 2)),
                       Bytes::copy_from(std::string_view(data).substr(size / 2))};
        auto r = run(other.engine().put("bkt", "k", size, body, std::nullopt));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "lock lost on obj:bkt/k");
        EXPECT_EQ(get("bkt", "k").value(), before);
        EXPECT_EQ(staging_entries(), 0u);
        run(other.engine().idle());  // the dropped lock's release
    }
}

TEST_F(EngineTest, PutIntoMissingBucketIsBucketNotFoundAndReadsNothing) {
    open(4, 2);
    struct CountingBody final : ByteStream {
        int reads = 0;
        Task<Result<Bytes, IoError>> read() override {
            ++reads;
            co_return Bytes::copy_from(std::string_view("x"));
        }
    } body;
    auto r = run(engine().put("nosuch", "k", 1, body, std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::BucketNotFound);
    EXPECT_EQ(r.error().message(), "bucket not found: nosuch");
    EXPECT_EQ(body.reads, 0);
}

// A conditional put sees the newest version as it stands under the key's lock: a key
// never written, or removed, is given as no version; a condition that fails writes
// nothing and reads no byte of the body.
TEST_F(EngineTest, PutPreconditionIsJudgedOnTheNewestVersion) {
    open(4, 2);
    const auto absent = [](const ObjectInfo* current) { return current == nullptr; };
    struct CountingBody final : ByteStream {
        int reads = 0;
        Task<Result<Bytes, IoError>> read() override {
            ++reads;
            co_return Bytes::copy_from(std::string_view("y"));
        }
    };
    const auto put_if = [&](const std::string& key, Engine::WritePrecondition condition,
                            int* reads = nullptr) {
        CountingBody body;
        auto r = run(engine().put("bkt", key, 1, body, std::nullopt, std::move(condition)));
        if (reads != nullptr) *reads = body.reads;
        return r;
    };

    ASSERT_TRUE(put_if("k", absent).has_value());  // nothing there yet
    int reads = -1;
    auto refused = put_if("k", absent, &reads);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::PreconditionFailed);
    EXPECT_EQ(refused.error().message(), "precondition failed: bkt/k");
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(get("bkt", "k").value(), "y");

    // The condition sees the version that is there: its ETag and size.
    ASSERT_TRUE(put("bkt", "k", "abc").has_value());
    std::string seen;
    auto matched = put_if("k", [&](const ObjectInfo* current) {
        seen = current ? current->etag + "/" + std::to_string(current->size) : "none";
        return current != nullptr;
    });
    ASSERT_TRUE(matched.has_value());
    EXPECT_EQ(seen, "900150983cd24fb0d6963f7d28e17f72/3");  // MD5 of "abc"

    ASSERT_TRUE(run(engine().delete_("bkt", "k")).has_value());
    EXPECT_TRUE(put_if("k", absent).has_value());  // removed: nothing there again
}

// A declared size above the largest object is refused before the lock, any disk or any
// body byte: near 2^64 the stripe count wrapped, so one stripe of a 3 MiB body was
// stored as an object whose record failed to encode. The largest object itself passes
// the check (and fails here for the body that ends early). Nothing is stored, no lock is
// left held, and the key takes the body at its own size at once.
TEST_F(EngineTest, ADeclaredSizeAboveTheLargestObjectIsRefusedBeforeAnything) {
    open(4, 2);  // 2 data shards: a stripe is 2 MiB
    const std::string data = test_bytes(3 * kMiB, 5);
    for (const auto& c : kDeclaredSizesRefused) {
        SCOPED_TRACE(c.what);
        std::vector<size_t> calls_before;
        for (size_t i = 0; i < h().disk_count(); ++i) {
            calls_before.push_back(h().fault(i).calls().size());
        }
        CountedBody body(data, kMiB);
        auto r = run(engine().put("bkt", "k", c.size, body, std::nullopt));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        if (c.kind == StorageErrorKind::EntityTooLarge) {
            EXPECT_EQ(r.error().message(), "size " + std::to_string(c.size) +
                                               " above the largest object of 5497558138880 bytes");
            EXPECT_EQ(body.reads, 0);
            for (size_t i = 0; i < h().disk_count(); ++i) {
                EXPECT_EQ(h().fault(i).calls().size(), calls_before[i]) << "disk " << i;
            }
        }
        EXPECT_EQ(run(engine().stat("bkt", "k")).error().kind(), StorageErrorKind::ObjectNotFound);
        EXPECT_EQ(staging_entries(), 0u);
        run(engine().idle());  // the release of a lock the put took
        EXPECT_EQ(locks_->size(), 0u);
        CountedBody again(data, kMiB);
        auto whole = run(engine().put("bkt", "k", data.size(), again, std::nullopt));
        ASSERT_TRUE(whole.has_value()) << whole.error().message();
        EXPECT_EQ(whole->size, data.size());
        EXPECT_EQ(whole->etag, md5_hex(data));
        EXPECT_EQ(get("bkt", "k").value(), data);
        ASSERT_TRUE(run(engine().delete_("bkt", "k")).has_value());
    }
}

// Names that could leave their place on disk are refused before any lock or disk is used.
TEST_F(EngineTest, HostileNamesAreRefusedBeforeAnyDiskIsTouched) {
    open(4, 2);
    const std::vector<size_t> calls_before = [&] {
        std::vector<size_t> v;
        for (size_t i = 0; i < h().disk_count(); ++i) v.push_back(h().fault(i).calls().size());
        return v;
    }();
    const struct {
        std::string bucket;
        std::string key;
        StorageErrorKind kind;
    } cases[] = {
        {"bkt", "", StorageErrorKind::InvalidObjectKey},
        {"bkt", std::string(1025, 'k'), StorageErrorKind::InvalidObjectKey},
        {"bkt", std::string("a\0b", 3), StorageErrorKind::InvalidObjectKey},
        {"bkt", "/etc/passwd", StorageErrorKind::InvalidObjectKey},
        {"bkt", "a//b", StorageErrorKind::InvalidObjectKey},
        {"bkt", "a/", StorageErrorKind::InvalidObjectKey},
        {"bkt", ".", StorageErrorKind::InvalidObjectKey},
        {"bkt", "..", StorageErrorKind::InvalidObjectKey},
        {"bkt", "a/../../x", StorageErrorKind::InvalidObjectKey},
        {"bkt", "a/./b", StorageErrorKind::InvalidObjectKey},
        {"bkt", "obj.meta", StorageErrorKind::InvalidObjectKey},
        {"bkt", "a/obj.meta.bkp", StorageErrorKind::InvalidObjectKey},
        // Not UTF-8: a lone continuation byte, a truncated sequence, an overlong "/", a
        // surrogate. Such a key could be stored but never listed.
        {"bkt",
         "a\x80"
         "b",
         StorageErrorKind::InvalidObjectKey},
        {"bkt", "dir/\xe2\x82", StorageErrorKind::InvalidObjectKey},
        {"bkt",
         "a\xc0\xaf"
         "b",
         StorageErrorKind::InvalidObjectKey},
        {"bkt", "\xed\xa0\x80", StorageErrorKind::InvalidObjectKey},
        // A segment longer than a directory entry's name.
        {"bkt", std::string(256, 's'), StorageErrorKind::KeyTooLong},
        {"bkt", "a/" + std::string(256, 's') + "/b", StorageErrorKind::KeyTooLong},
        {".zendrova.sys", "buckets/bkt/.metadata.bin", StorageErrorKind::InvalidBucketName},
        {".zendrova.staging", "k", StorageErrorKind::InvalidBucketName},
        {"..", "k", StorageErrorKind::InvalidBucketName},
        {" bkt", "k", StorageErrorKind::InvalidBucketName},
        {"bkt ", "k", StorageErrorKind::InvalidBucketName},
        {"a/b", "k", StorageErrorKind::InvalidBucketName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bucket \"" + c.bucket + "\" key \"" + c.key.substr(0, 40) + "\"");
        auto p = put(c.bucket, c.key, "data");
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().kind(), c.kind);
        auto g = run(engine().get_versioned(c.bucket, c.key, std::nullopt, std::nullopt));
        ASSERT_FALSE(g.has_value());
        EXPECT_EQ(g.error().kind(), c.kind);
        auto s = run(engine().stat(c.bucket, c.key));
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), c.kind);
        auto sv = run(engine().stat_version(c.bucket, c.key, "null"));
        ASSERT_FALSE(sv.has_value());
        EXPECT_EQ(sv.error().kind(), c.kind);
    }
    for (size_t i = 0; i < h().disk_count(); ++i) {
        EXPECT_EQ(h().fault(i).calls().size(), calls_before[i]) << "disk " << i;
    }
    EXPECT_EQ(locks_->size(), 0u);
    // Near misses are ordinary keys.
    for (const char* key : {"obj.metadata", "a/.hidden", "...", "x/obj.meta2", "a b/c",
                            "caf\xc3\xa9/\xf0\x9f\x93\xb7"}) {
        EXPECT_TRUE(put("bkt", key, "v").has_value()) << key;
    }
}

// An object's directory holds its versions only: a key below an object, or a key that
// would enclose stored objects, is refused; siblings with a common text prefix are not.
TEST_F(EngineTest, KeysDoNotNestInsideObjects) {
    open(4, 2);
    ASSERT_TRUE(put("bkt", "a", "parent").has_value());
    ASSERT_TRUE(put("bkt", "x/y/z", test_bytes(200000)).has_value());
    const struct {
        const char* key;
        const char* in_the_way;  // nullptr: stored
    } cases[] = {
        {"a/b", "a"},       {"a/b/c", "a"},    {"x/y", "x/y/z"}, {"x", "x/y/z"},
        {"a", nullptr},     {"ab", nullptr},   {"a-b", nullptr}, {"x/y/z", nullptr},
        {"x/y/w", nullptr}, {"x/yz", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto r = put("bkt", c.key, test_bytes(c.in_the_way == nullptr ? 300000 : 10));
        if (c.in_the_way == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), std::string("object key ") + c.key +
                                               " cannot be stored: the object " + c.in_the_way +
                                               " is in its way (keys do not nest)");
        }
    }
    EXPECT_EQ(get("bkt", "a").value().size(), 300000u);
    EXPECT_EQ(staging_entries(), 0u);
}

TEST_F(EngineTest, DotFilesAndUuidNamesAreOrdinaryKeysThatDoNotNest) {
    open(4, 2);
    const std::string uuid = "0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a51";
    for (const std::string& below : {std::string("dir/.env"), "u/" + uuid, "deep/.a/" + uuid}) {
        SCOPED_TRACE(below);
        ASSERT_TRUE(put("bkt", below, "child").has_value());
        const std::string above = below.substr(0, below.find('/'));
        auto r = put("bkt", above, "parent");
        ASSERT_FALSE(r.has_value()) << "an object was stored over " << below;
        EXPECT_EQ(r.error().kind(), StorageErrorKind::KeyConflict);
        EXPECT_EQ(r.error().as<StorageError::KeyConflict>()->conflicting, below);
    }
    auto page = run(engine().list("bkt", "", std::nullopt, 0));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    std::vector<std::string> names;
    for (const auto& o : page->objects) names.push_back(o.name);
    EXPECT_EQ(names, (std::vector<std::string>{"deep/.a/" + uuid, "dir/.env", "u/" + uuid}));
}

TEST_F(EngineTest, VersionedBucketKeepsEveryVersion) {
    open(4, 2);
    BucketMeta meta = new_bucket_meta();
    meta.versioning_status = VersioningStatus::Enabled;
    ASSERT_TRUE(run(engine().put_bucket_meta("bkt", meta)).has_value());
    std::vector<std::pair<std::string, std::string>> versions;  // id, bytes
    for (size_t size : {size_t{10}, size_t{3 * kMiB}, size_t{0}, size_t{200000}}) {
        const std::string data = test_bytes(size, size + 1);
        auto info = put("bkt", "k", data);
        ASSERT_TRUE(info.has_value()) << info.error().message();
        ASSERT_EQ(info->version_id.size(), 36u);
        versions.emplace_back(info->version_id, data);
    }
    for (const auto& [id, data] : versions) {
        SCOPED_TRACE(id);
        auto st = run(engine().stat_version("bkt", "k", id));
        ASSERT_TRUE(st.has_value()) << st.error().message();
        EXPECT_EQ(st->size, data.size());
        auto back = get("bkt", "k", std::nullopt, id);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(md5_hex(*back), md5_hex(data));
    }
    EXPECT_EQ(run(engine().stat("bkt", "k"))->version_id, versions.back().first);
    auto missing = run(engine().stat_version("bkt", "k", "0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a51"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "version not found: bkt/k@0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a51");

    // Unversioned again: every put replaces the one "null" version and keeps the others.
    meta.versioning_status = VersioningStatus::Suspended;
    ASSERT_TRUE(run(engine().put_bucket_meta("bkt", meta)).has_value());
    ASSERT_TRUE(put("bkt", "k", test_bytes(2 * kMiB, 1)).has_value());
    ASSERT_TRUE(put("bkt", "k", "last").has_value());
    EXPECT_EQ(get("bkt", "k", std::nullopt, "null").value(), "last");
    auto records =
        zendrova_io::obj_meta::decode_all(Bytes::copy_from(slurp(h().at(0, "bkt/k/obj.meta"))));
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->size(), versions.size() + 1);
}

// Two runtime threads, each with its own backends over the same directories, put the
// same key at once; the object lock orders them, and every disk ends with one and the
// same version of it.
TEST(EngineConcurrencyTest, ConcurrentPutsOfOneKeyLeaveOneConsistentVersion) {
    TempDir dir("zv-engine");
    auto locks = zendrovad::LockServer::make();
    const ClusterShape shape{1, 4, 4, 2};
    {
        auto rt = create_runtime();
        ASSERT_TRUE(rt.has_value());
        EngineHarness h(dir.path(), shape, locks);
        BucketMeta meta;
        ASSERT_TRUE(rt->block_on(h.engine().create_bucket("bkt", meta)).has_value());
        rt->block_on(h.engine().idle());
    }
    constexpr int kRounds = 4;
    std::vector<std::string> failures[2];
    auto writer = [&](int who) {
        auto rt = create_runtime();
        if (!rt) {
            failures[who].push_back(rt.error().message());
            return;
        }
        EngineHarness h(dir.path(), shape, locks);
        for (int round = 0; round < kRounds; ++round) {
            // Sizes on both sides of the inline limit, so the versions replace each
            // other's data directories too.
            const size_t size = (round + who) % 2 == 0 ? 3 * kMiB + who : 5000 + who;
            const std::string data = test_bytes(size, 100 * who + round);
            auto body = body_of(data, 256 * 1024);
            auto r = rt->block_on(h.engine().put("bkt", "shared", size, *body, std::nullopt));
            if (!r) failures[who].push_back(r.error().message());
            // A dropped lock is released by a task of the loop: wait for it, as a serving
            // runtime would let it run, before the loop stops.
            rt->block_on(h.engine().idle());
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    a.join();
    b.join();
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();

    auto rt = create_runtime();
    ASSERT_TRUE(rt.has_value());
    EngineHarness h(dir.path(), shape, locks);
    std::string first_meta_etag;
    for (size_t i = 0; i < h.disk_count(); ++i) {
        auto records = zendrova_io::obj_meta::decode_all(
            Bytes::copy_from(slurp(h.at(i, "bkt/shared/obj.meta"))));
        ASSERT_TRUE(records.has_value()) << "disk " << i;
        ASSERT_EQ(records->size(), 1u) << "disk " << i;
        const auto& r = records->front();
        if (i == 0) first_meta_etag = r.metadata.at("etag");
        EXPECT_EQ(r.metadata.at("etag"), first_meta_etag) << "disk " << i;
        // At most the winner's data directory remains.
        size_t dirs = 0;
        for (const auto& e : fs::directory_iterator(h.at(i, "bkt/shared")))
            dirs += e.is_directory();
        EXPECT_EQ(dirs, r.data_dir.empty() ? 0u : 1u) << "disk " << i;
    }
    auto got = rt->block_on(h.engine().get("bkt", "shared"));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    auto bytes = rt->block_on(drain(*got->stream));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(md5_hex(*bytes), first_meta_etag);
}

// A write that fails for any reason leaves nothing in any disk's staging volume: a client
// that goes away mid-body, a body whose digest check fails on its last read, a disk that
// lost its contents (its trash included). Object writes and part uploads, inline and
// erasure-coded sizes.
TEST_F(EngineTest, AFailedWriteLeavesNoStagedFiles) {
    // Delivers `good` bytes, then fails every read.
    struct BrokenBody final : ByteStream {
        std::string good;
        IoError error;
        bool sent = false;
        BrokenBody(std::string g, IoError e) : good(std::move(g)), error(std::move(e)) {}
        Task<Result<Bytes, IoError>> read() override {
            if (!sent && !good.empty()) {
                sent = true;
                co_return Bytes::copy_from(good);
            }
            co_return unexpected(error);
        }
    };
    enum class Fault { kClientGone, kBadDigest, kWipedDisk };
    const struct {
        const char* name;
        Fault fault;
    } faults[] = {
        {"client gone", Fault::kClientGone},
        {"bad digest", Fault::kBadDigest},
        {"disk lost its contents", Fault::kWipedDisk},
    };
    for (const auto& f : faults) {
        for (const bool part : {false, true}) {
            for (const size_t size : {size_t{1000}, size_t{3 * kMiB}}) {
                SCOPED_TRACE(std::string(f.name) + (part ? ", part " : ", object ") +
                             std::to_string(size));
                // A part is never inline: its small size stands for a one-stripe part.
                open(4, 2);
                std::string upload;
                if (part) {
                    auto id = run(engine().create_multipart_upload("bkt", "k", std::nullopt));
                    ASSERT_TRUE(id.has_value()) << id.error().message();
                    upload = *id;
                }
                const std::string data = test_bytes(size, 3);
                std::unique_ptr<ByteStream> body;
                switch (f.fault) {
                    case Fault::kClientGone:
                        body = std::make_unique<BrokenBody>(data.substr(0, size / 2),
                                                            IoError::from_errno(ECONNRESET));
                        break;
                    case Fault::kBadDigest:
                        body = std::make_unique<BrokenBody>(
                            data.substr(0, size - 1),
                            IoError::invalid_argument("Content-MD5 does not match"));
                        break;
                    case Fault::kWipedDisk:
                        for (const auto& e : fs::directory_iterator(h().at(2, ""))) {
                            fs::remove_all(e.path());
                        }
                        body = body_of(data);
                        break;
                }
                bool failed = false;
                if (part) {
                    auto r = run(engine().upload_part("bkt", "k", upload, 1, size, *body));
                    failed = !r.has_value();
                } else {
                    auto r = run(engine().put("bkt", "k", size, *body, std::nullopt));
                    failed = !r.has_value();
                }
                // A part upload tolerates one wiped disk (the upload's directory is made
                // again there); whatever the outcome, nothing may stay in staging.
                if (!(part && f.fault == Fault::kWipedDisk)) EXPECT_TRUE(failed);
                EXPECT_EQ(staging_entries(), 0u);
            }
        }
    }
}

// A disk whose node cannot be reached (refused, dropped or silent connections) fails every
// write that needs it as an unavailable disk, so that the client is told to come back
// rather than of a server fault: object writes inline and erasure-coded, bucket creation,
// and each step of a multipart upload.
TEST_F(EngineTest, AnUnreachableDiskFailsWritesAsAnUnavailableDisk) {
    // As the client of the disk's node reports them.
    const IoError kinds[] = {
        IoError::io_peer(zendrova_io::OsErrorKind::ConnectionRefused,
                         "connect failed: Connection refused"),
        IoError::io_peer(zendrova_io::OsErrorKind::ConnectionAborted, "peer body channel closed"),
        IoError::io_peer(zendrova_io::OsErrorKind::TimedOut, "peer timed out: ping"),
    };
    const char* kOps[] = {"create_file_writer", "rename_data", "update_metadata", "make_vol",
                          "make_dir_all",       "rename_file", "write_file"};
    for (const IoError& down : kinds) {
        SCOPED_TRACE(down.message());
        open(4, 2);
        auto id = run(engine().create_multipart_upload("bkt", "mp", std::nullopt));
        ASSERT_TRUE(id.has_value()) << id.error().message();
        auto first = body_of(test_bytes(1000, 1));
        auto part = run(engine().upload_part("bkt", "mp", *id, 1, 1000, *first));
        ASSERT_TRUE(part.has_value()) << part.error().message();
        for (const char* op : kOps) h().fault(3).fail(op, down);

        std::vector<std::pair<std::string, Result<void, StorageError>>> writes;
        const auto record = [&](std::string what, const auto& r) {
            Result<void, StorageError> outcome;
            if (!r) outcome = unexpected(r.error());
            writes.emplace_back(std::move(what), std::move(outcome));
        };
        record("inline put", put("bkt", "small", test_bytes(1000, 2)));
        record("erasure-coded put", put("bkt", "large", test_bytes(3 * kMiB, 3)));
        record("bucket creation", run(engine().create_bucket("other", new_bucket_meta())));
        record("upload creation", run(engine().create_multipart_upload("bkt", "k", std::nullopt)));
        auto second = body_of(test_bytes(1000, 4));
        record("part upload", run(engine().upload_part("bkt", "mp", *id, 2, 1000, *second)));
        record("completion", run(engine().complete_multipart_upload(
                                 "bkt", "mp", *id, {CompletePart{1, part->etag}})));
        for (const auto& [what, r] : writes) {
            SCOPED_TRACE(what);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), StorageErrorKind::InsufficientOnlineDrives)
                << r.error().message();
            EXPECT_NE(r.error().message().find("cannot be reached"), std::string::npos)
                << r.error().message();
        }
    }
}

// A disk that lost a bucket's volume (or everything) makes writes of that bucket fail as
// an unavailable disk, never as a missing bucket: the bucket still answers reads and
// stays created, and the log names the disk. Object writes, inline and erasure-coded, and
// an upload's completion.
TEST_F(EngineTest, AVolumeMissingOnOneDiskFailsWritesAsAnUnavailableDisk) {
    enum class Loss { kBucketVolume, kEverything };
    enum class Write { kPut, kComplete };
    const struct {
        const char* name;
        Loss loss;
        Write write;
        size_t size;
    } cases[] = {
        {"bucket volume, inline put", Loss::kBucketVolume, Write::kPut, 1000},
        {"bucket volume, erasure-coded put", Loss::kBucketVolume, Write::kPut, 3 * kMiB},
        {"bucket volume, completion", Loss::kBucketVolume, Write::kComplete, 3 * kMiB},
        {"whole disk, inline put", Loss::kEverything, Write::kPut, 1000},
        {"whole disk, erasure-coded put", Loss::kEverything, Write::kPut, 3 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(4, 2);
        const std::string old = test_bytes(5000, 7);
        ASSERT_TRUE(put("bkt", "old", old).has_value());
        std::string upload;
        std::vector<CompletePart> parts;
        if (c.write == Write::kComplete) {
            auto id = run(engine().create_multipart_upload("bkt", "k", std::nullopt));
            ASSERT_TRUE(id.has_value()) << id.error().message();
            upload = *id;
            auto body = body_of(test_bytes(c.size, 2));
            auto part = run(engine().upload_part("bkt", "k", upload, 1, c.size, *body));
            ASSERT_TRUE(part.has_value()) << part.error().message();
            parts.push_back(CompletePart{1, part->etag});
        }
        if (c.loss == Loss::kBucketVolume) {
            fs::remove_all(h().at(2, "bkt"));
        } else {
            for (const auto& e : fs::directory_iterator(h().at(2, ""))) fs::remove_all(e.path());
        }

        ::testing::internal::CaptureStdout();
        Result<ObjectInfo, StorageError> written = unexpected(StorageError::lock_timeout(""));
        if (c.write == Write::kPut) {
            written = put("bkt", "k", test_bytes(c.size, 3));
        } else {
            written = run(engine().complete_multipart_upload("bkt", "k", upload, parts));
        }
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), StorageErrorKind::InsufficientOnlineDrives)
            << written.error().message();
        EXPECT_NE(written.error().message().find("volume"), std::string::npos)
            << written.error().message();
        EXPECT_NE(log.find("disk fault failed a request"), std::string::npos) << log;
        std::string root = h().at(2, "");
        root.pop_back();
        EXPECT_NE(log.find("local_fs:" + root), std::string::npos) << log;

        // The bucket is still there for reads and for a new CreateBucket.
        auto meta = run(engine().get_bucket_meta("bkt"));
        EXPECT_TRUE(meta.has_value()) << meta.error().message();
        auto again = run(engine().create_bucket("bkt", new_bucket_meta()));
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind(), StorageErrorKind::BucketExists);
        auto read = get("bkt", "old");
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, old);
        EXPECT_EQ(staging_entries(), 0u);
    }
}

// A process out of descriptors fails a write on whichever disk opens a file next: the
// write fails with that error (the S3 layer answers it 503 SlowDown), no disk is blamed in
// the log, and its staging goes as after any failed write. A peer's, come across the wire
// in its own kind, is the same.
TEST_F(EngineTest, AWriteOutOfDescriptorsBlamesNoDisk) {
    const auto from_peer = [](int err) {
        return zendrova_io::rpc::WireError::from(IoError::from_errno(err)).into_io_error();
    };
    const struct {
        const char* name;
        IoError error;
        bool open;  // when the shard file is opened, else when it is written
    } cases[] = {
        {"EMFILE opening a shard file", IoError::from_errno(EMFILE), true},
        {"ENFILE writing a shard", IoError::from_errno(ENFILE), false},
        {"a peer's EMFILE opening a shard file", from_peer(EMFILE), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(4, 2);
        if (c.open) {
            h().fault(1).fail("create_file_writer", c.error);
        } else {
            h().disk(1).fail_writes_after(kMiB, c.error);
        }
        ::testing::internal::CaptureStdout();
        auto failed = put("bkt", "k", test_bytes(5 * kMiB, 2));
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(failed.has_value());
        ASSERT_NE(failed.error().io_error(), nullptr) << failed.error().message();
        EXPECT_TRUE(zendrova_io::is_out_of_descriptors(*failed.error().io_error()));
        EXPECT_EQ(log.find("disk fault failed a request"), std::string::npos) << log;
        EXPECT_EQ(staging_entries(), 0u);
    }
    EXPECT_FALSE(is_disk_fault(IoError::from_errno(EMFILE)));
    EXPECT_FALSE(is_disk_fault(from_peer(EMFILE)));
    EXPECT_TRUE(is_disk_fault(IoError::from_errno(EIO)));
    EXPECT_TRUE(is_disk_fault(from_peer(EIO)));
}

// A local disk whose file system fails with a connection's error (a network or FUSE file
// system whose own connection died) is at fault as one failing with EIO is: a commit, a
// shard write and a read that it fails name it in the log. A remote disk whose node
// refuses or drops its connections, as the client of that node reports it, is not: the
// node is down or restarting, and none of its disks is to blame.
TEST_F(EngineTest, ALocalDiskFailingWithAConnectionsErrorIsLoggedAsAFault) {
    using zendrova_io::OsErrorKind;
    const struct {
        const char* name;
        IoError error;
        bool logged;
    } errors[] = {
        {"ENOTCONN", IoError::from_errno(ENOTCONN), true},
        {"ECONNRESET", IoError::from_errno(ECONNRESET), true},
        {"EPIPE", IoError::from_errno(EPIPE), true},
        {"ECONNABORTED", IoError::from_errno(ECONNABORTED), true},
        {"EIO", IoError::from_errno(EIO), true},
        {"a peer refusing connections",
         IoError::io_peer(OsErrorKind::ConnectionRefused, "connect failed: Connection refused"),
         false},
        {"a peer dropping the connection",
         IoError::io_peer(OsErrorKind::ConnectionReset, "connection error: reset by peer"), false},
    };
    enum class Step { kCommit, kShardWrite, kRead };
    const struct {
        const char* name;
        Step step;
    } steps[] = {
        {"commit", Step::kCommit},
        {"shard write", Step::kShardWrite},
        {"read", Step::kRead},
    };
    for (const auto& e : errors) {
        for (const auto& s : steps) {
            SCOPED_TRACE(std::string(e.name) + ", " + s.name);
            open(4, 2);
            const std::string label = h().disk(0).label();
            Result<void, StorageError> outcome;
            ::testing::internal::CaptureStdout();
            switch (s.step) {
                case Step::kCommit: {
                    h().fault(0).fail("rename_data", e.error);
                    auto r = put("bkt", "k", test_bytes(1000, 1));
                    if (!r) outcome = unexpected(r.error());
                    break;
                }
                case Step::kShardWrite: {
                    h().disk(0).fail_writes_after(kMiB, e.error);
                    auto r = put("bkt", "k", test_bytes(3 * kMiB, 1));
                    if (!r) outcome = unexpected(r.error());
                    break;
                }
                case Step::kRead: {
                    auto r = put("bkt", "k", test_bytes(1000, 1));
                    if (!r) {
                        outcome = unexpected(r.error());
                        break;
                    }
                    // More disks than the parity count fail alike: the read fails.
                    for (size_t i : {0, 1, 2}) h().fault(i).fail("read_version", e.error);
                    auto got = get("bkt", "k");
                    if (!got) outcome = unexpected(got.error());
                    break;
                }
            }
            const std::string log = ::testing::internal::GetCapturedStdout();
            ASSERT_FALSE(outcome.has_value()) << "the step did not fail";
            if (e.logged) {
                // Only the failing disks are asked to fail, so a line naming the disk is theirs.
                EXPECT_NE(log.find("disk fault failed a request"), std::string::npos)
                    << outcome.error().message() << "\n"
                    << log;
                EXPECT_NE(log.find(label), std::string::npos) << log;
            } else {
                EXPECT_EQ(log.find("disk fault failed a request"), std::string::npos) << log;
            }
        }
    }
}

TEST(DiskFaultLimiterTest, LogsTheFirstFaultThenOneAPeriodPerDisk) {
    using std::chrono::seconds;
    DiskFaultLimiter limiter(seconds(60));
    const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
    EXPECT_EQ(limiter.admit("a", t0), 0u);
    EXPECT_EQ(limiter.admit("a", t0 + seconds(1)), std::nullopt);
    EXPECT_EQ(limiter.admit("b", t0 + seconds(1)), 0u);  // another disk has its own budget
    EXPECT_EQ(limiter.admit("a", t0 + seconds(59)), std::nullopt);
    EXPECT_EQ(limiter.admit("a", t0 + seconds(60)), 2u);  // says what it held back
    EXPECT_EQ(limiter.admit("a", t0 + seconds(61)), std::nullopt);
    EXPECT_EQ(limiter.admit("a", t0 + seconds(200)), 1u);
}

}  // namespace
}  // namespace zendrova_storage::testing
