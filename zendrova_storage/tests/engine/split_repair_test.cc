// What a reader may take back of a version the disks of a set do not agree on, and what
// it must leave alone. A set of 6 disks (4 + 2): two disks away stand for a node that is
// down; a disk that holds an older record again stands for one that lost its last writes
// (or was put back from an older image). The disks away are even ones and the lagging
// one is odd, so that with every odd disk behind the internode RPC the lagging disk
// answers through it while the others fail as a node that is down does. A version that was
// acknowledged is never taken back, whatever two disks are away and whichever one lags; a commit
// that stopped half way is taken back only once more disks than the parity count show the older
// state. A writer whose lock lapsed while its commit was slow does not acknowledge it.

#include "engine/engine_fixture.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kDisks = 6;
constexpr size_t kParity = 2;
const ClusterShape kShape{1, kDisks, kDisks, kParity};
const std::string kKey = "dir/k";
constexpr size_t kLagging = 1;

// The operations a disk that cannot be reached fails at once.
constexpr const char* kDiskOps[] = {
    "read_version", "read_file",      "read_file_stream", "rename_data", "delete_version",
    "delete",       "rename_file",    "update_metadata",  "list_dir",    "stat_vol",
    "check_file",   "write_metadata", "make_dir_all",     "walk_dir",
};

// What a read gave: the bytes, or why it failed.
bool unavailable(const StorageError& e) {
    return e.kind() == StorageErrorKind::InsufficientOnlineDrives ||
           e.kind() == StorageErrorKind::InconsistentMetadata;
}

class SplitRepairTest : public EngineTest {
protected:
    void cut_off(const std::vector<size_t>& disks) {
        const IoError refused = IoError::io_kind(OsErrorKind::ConnectionRefused);
        for (size_t i : disks) {
            for (const char* op : kDiskOps) h().fault(i).fail(op, refused);
        }
    }
    void bring_back(const std::vector<size_t>& disks) {
        for (size_t i : disks) {
            for (const char* op : kDiskOps) h().fault(i).heal(op);
        }
    }

    // The ETag of the newest version on each disk of the set.
    std::vector<std::string> newest_etags() {
        std::vector<std::string> out;
        for (size_t pos : h().set_positions("bkt", kKey)) {
            auto newest = run(h().disk(pos).read_version("", "bkt", kKey, std::nullopt, false));
            out.push_back(newest ? newest->metadata["etag"] : newest.error().message());
        }
        return out;
    }

    // A read of the key (by `version` when given) serves `bytes` or fails as a read with
    // too few disks does; never anything else.
    void expect_served_or_unavailable(const std::string& bytes,
                                      std::optional<std::string> version = std::nullopt) {
        auto got = get("bkt", kKey, std::nullopt, std::move(version));
        if (got) {
            EXPECT_EQ(md5_hex(*got), md5_hex(bytes));
        } else {
            EXPECT_TRUE(unavailable(got.error())) << got.error().message();
        }
    }

    void expect_served(const std::string& bytes,
                       std::optional<std::string> version = std::nullopt) {
        auto got = get("bkt", kKey, std::nullopt, std::move(version));
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(md5_hex(*got), md5_hex(bytes));
    }
};

struct LaggingCase {
    bool versioned;
    bool erasure_coded;
    std::vector<size_t> away;  // disks that cannot be reached at the first reads
};

// V1 then V2 acknowledged; disk 1 then holds V1's record again. Two disks away leave 3
// disks with V2 and 1 with V1: no read quorum for either, and no evidence that V2 was
// never acknowledged (a lagging disk looks like one that never committed it).
TEST_F(SplitRepairTest, AcknowledgedVersionOverALaggingDiskIsNeverTakenBack) {
    const LaggingCase cases[] = {
        {false, false, {2, 4}}, {false, true, {2, 4}}, {true, false, {2, 4}},
        {true, true, {2, 4}},   {false, false, {}},    {true, true, {}},
    };
    for (const LaggingCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "versioned " << c.versioned << ", erasure-coded "
                                          << c.erasure_coded << ", disks away " << c.away.size());
        open(kShape);
        if (c.versioned) {
            auto on = run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled));
            ASSERT_TRUE(on.has_value()) << on.error().message();
        }
        const std::string v1 = test_bytes(c.erasure_coded ? 300000 : 4096, 1);
        const std::string v2 = test_bytes(c.erasure_coded ? 200000 : 5000, 2);
        auto first = put("bkt", kKey, v1);
        ASSERT_TRUE(first.has_value()) << first.error().message();
        const std::string meta = h().at(kLagging, "bkt/" + kKey + "/obj.meta");
        const std::string lagging_meta = slurp(meta);
        auto second = put("bkt", kKey, v2);
        ASSERT_TRUE(second.has_value()) << second.error().message();

        // The disk lost its last writes: V1's record, no backup beside it.
        {
            std::ofstream out(meta, std::ios::binary | std::ios::trunc);
            out << lagging_meta;
        }
        fs::remove(meta + ".bkp");
        cut_off(c.away);

        for (int round = 0; round < 2; ++round) {
            expect_served_or_unavailable(v2);
            if (c.versioned) expect_served_or_unavailable(v2, second->version_id);
            auto head = run(engine().stat("bkt", kKey));
            if (head) EXPECT_EQ(head->etag, md5_hex(v2));
        }

        bring_back(c.away);
        expect_served(v2);
        if (c.versioned) {
            expect_served(v2, second->version_id);
            expect_served(v1, first->version_id);
        }
        const std::vector<std::string> etags = newest_etags();
        for (size_t i = 0; i < kDisks; ++i) {
            if (i != kLagging) EXPECT_EQ(etags[i], md5_hex(v2)) << "disk " << i;
        }
    }
}

// How the first read of an unfinished commit ends.
enum class First { kOlder, kUnavailable };

struct UnfinishedCase {
    size_t committed;          // the first disks of the set whose commit is done
    std::vector<size_t> away;  // disks that cannot be reached at the first read
    First first;
    bool newer_after;  // once every disk is back, the newer version is elected
    bool agree_after;  // and every disk holds the older version as its newest
};

// An overwrite that stopped after some disks committed it (never acknowledged): taken
// back by the first read where more disks than the parity count answer with the older
// state; otherwise left alone (the read fails) until enough disks answer.
TEST_F(SplitRepairTest, UnfinishedCommitIsTakenBackOnlyOnEnoughEvidence) {
    const UnfinishedCase cases[] = {
        // 1 newer and 3 older answer: taken back on disk 0.
        {1, {2, 4}, First::kOlder, false, true},
        // 2 newer and 2 older answer: neither is elected, nothing is taken back.
        {2, {2, 4}, First::kUnavailable, false, false},
        // An even split, every disk answering.
        {3, {}, First::kOlder, false, true},
        // 2 newer and 2 older answer; once all answer, the even split is taken back.
        {3, {2, 4}, First::kUnavailable, false, true},
        // 1 newer and 3 older answer: taken back on disk 1; disks 0 and 2 keep it, below
        // a read quorum.
        {3, {0, 2}, First::kOlder, false, false},
        // 2 newer and 2 older answer; once all answer, the newer holds a read quorum.
        {4, {0, 2}, First::kUnavailable, true, false},
    };
    for (const UnfinishedCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "committed " << c.committed << ", disks away "
                                          << (c.away.empty() ? std::string("none")
                                                             : std::to_string(c.away[0]) + "," +
                                                                   std::to_string(c.away[1])));
        open(kShape);
        const std::string older = test_bytes(4096, 1);
        const std::string newer = test_bytes(5000, 2);
        ASSERT_TRUE(put("bkt", kKey, older).has_value());

        // The writer dies after `committed` disks: nothing of it is undone.
        const IoError gone = IoError::io_custom(OsErrorKind::Other, "process gone");
        for (size_t i = 0; i < kDisks; ++i) {
            if (i >= c.committed) h().fault(i).fail("rename_data", gone);
            for (const char* op : {"delete_version", "delete", "rename_file", "update_metadata"})
                h().fault(i).fail(op, gone);
        }
        EXPECT_FALSE(put("bkt", kKey, newer).has_value());
        for (size_t i = 0; i < kDisks; ++i) {
            for (const char* op :
                 {"rename_data", "delete_version", "delete", "rename_file", "update_metadata"})
                h().fault(i).heal(op);
        }

        cut_off(c.away);
        if (c.first == First::kOlder) {
            expect_served(older);
        } else {
            auto got = get("bkt", kKey);
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(unavailable(got.error())) << got.error().message();
        }
        bring_back(c.away);
        expect_served(c.newer_after ? newer : older);
        if (c.agree_after) {
            for (const std::string& etag : newest_etags()) EXPECT_EQ(etag, md5_hex(older));
        }
        const std::string later = test_bytes(1000, 3);
        ASSERT_TRUE(put("bkt", kKey, later).has_value());
        expect_served(later);
    }
}

// A read that starts once `disk` has begun its commit (or, should the writer never get
// there, after half a minute) and the writer's lease has run out: it finds the commit on
// some disks only and takes the key's lock, which the writer no longer holds on the table.
Task<Result<std::string, StorageError>> read_once_lapsed(Engine* engine, FaultDisk* disk,
                                                         zendrova_io::Duration after) {
    const auto committing = [disk] {
        for (const std::string& call : disk->calls()) {
            if (call.starts_with("rename_data bkt ")) return true;
        }
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!committing() && std::chrono::steady_clock::now() < give_up) {
        co_await zendrova_io::sleep(2ms);
    }
    co_await zendrova_io::sleep(after);
    Task<Result<std::string, StorageError>> read = read_whole(*engine, "bkt", kKey);
    co_return co_await std::move(read);
}

Task<std::tuple<Result<ObjectInfo, StorageError>, Result<std::string, StorageError>>>
write_while_read(Engine* engine, std::string bytes, FaultDisk* slow_disk,
                 zendrova_io::Duration after) {
    std::unique_ptr<ByteStream> body = body_of(bytes);
    Task<Result<ObjectInfo, StorageError>> write =
        engine->put("bkt", kKey, bytes.size(), *body, std::nullopt);
    Task<Result<std::string, StorageError>> read = read_once_lapsed(engine, slow_disk, after);
    co_return co_await zendrova_io::when_all(std::move(write), std::move(read));
}

// The writer's lock lapses (no renewal comes) while three of its disks commit slowly; a
// reader meanwhile takes the key's lock and takes the half-made commit back. The writer
// must not acknowledge, and no later read may serve what it wrote.
TEST_F(SplitRepairTest, WriterWhoseLockLapsedDuringItsCommitDoesNotAcknowledge) {
    open(kShape);
    const std::string older = test_bytes(4096, 1);
    const std::string newer = test_bytes(5000, 2);
    ASSERT_TRUE(put("bkt", kKey, older).has_value());

    // The same disks under locks whose lease is short and never renewed.
    constexpr auto kLease = 1000ms;
    DlockOptions lock_options;
    lock_options.refresh_interval = std::chrono::hours(1);
    lock_options.lease = kLease;
    const zendrova_io::Uuid deployment = engine().config().deployment_id;
    run(engine().stop());
    h_.reset();
    locks_ = zendrovad::LockServer::with_validity(kLease);
    h_ = std::make_unique<EngineHarness>(dir_->path(), kShape, locks_, lock_options, deployment);
    for (size_t i = 3; i < kDisks; ++i) h().fault(i).slow("rename_data", 2500ms);

    auto [written, seen] = run(write_while_read(&engine(), newer, &h().fault(3), kLease + 300ms));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), StorageErrorKind::LockLost) << written.error().message();
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    EXPECT_EQ(md5_hex(*seen), md5_hex(older));

    for (size_t i = 3; i < kDisks; ++i) h().fault(i).heal("rename_data");
    // The rest of the commit landed after the take-back; it was never acknowledged, so
    // the next reader takes it back too, and the key keeps reading as before.
    for (int round = 0; round < 2; ++round) expect_served(older);
    for (const std::string& etag : newest_etags()) EXPECT_EQ(etag, md5_hex(older));
}

}  // namespace
}  // namespace zendrova_storage::testing
