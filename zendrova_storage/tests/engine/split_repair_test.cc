// What a reader may take back of a version the disks of a set do not agree on, and what
// it must leave alone. A set of 6 disks (4 + 2): two disks away stand for a node that is
// down; a disk that holds an older record again stands for one that lost its last writes
// (or was put back from an older image). The disks away are even ones and the lagging
// one is odd, so that with every odd disk behind the internode RPC the lagging disk
// answers through it while the others fail as a node that is down does. A version that was
// acknowledged is never taken back, whatever two disks are away and whichever one lags; a commit
// that stopped half way is taken back only once more disks than the parity count show the older
// state. A writer whose lock lapsed while its commit was slow does not acknowledge it.
// A set of 12 disks (8 + 4) holds three states, left by a PUT and its retry both cut: they
// settle from the newest down once every disk answers, each disk going back only as far
// as its own backup reaches, or stay as they are (503). Blank disks put in place of ones
// that held an acknowledged version look like disks that never saw it: the version stays
// unless they alone make a read quorum.

#include "engine/split_repair.h"

#include "engine/engine_fixture.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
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

    // Commits cut one after another, on a set of 12 disks with 4 parity shards (a read
    // quorum of 8).
    static constexpr size_t kWide = 12;

    struct Files {
        std::optional<std::string> meta;
        std::optional<std::string> backup;
        bool operator==(const Files&) const = default;
    };
    std::string path(size_t i, const std::string& name) {
        return h().at(i, "bkt/" + kKey + "/" + name);
    }
    // Per disk, the key's "obj.meta" and "obj.meta.bkp" (nullopt: no such file).
    std::vector<Files> files() {
        std::vector<Files> out;
        for (size_t i = 0; i < h().disk_count(); ++i) {
            Files f;
            if (fs::exists(path(i, "obj.meta"))) f.meta = slurp(path(i, "obj.meta"));
            if (fs::exists(path(i, "obj.meta.bkp"))) f.backup = slurp(path(i, "obj.meta.bkp"));
            out.push_back(std::move(f));
        }
        return out;
    }
    // The versions a record holds, as (id, data directory, time) each.
    static std::vector<std::tuple<std::string, std::string, uint64_t>> versions(
        const std::optional<std::string>& meta) {
        std::vector<std::tuple<std::string, std::string, uint64_t>> out;
        if (!meta) return out;
        auto records = obj_meta::decode_all(Bytes::copy_from(*meta));
        EXPECT_TRUE(records.has_value());
        if (!records) return out;
        for (const auto& r : *records) out.emplace_back(r.version_id, r.data_dir, r.mod_time_ms);
        return out;
    }

    // Disks [0, count) replaced by blank ones: the bucket's directory there is empty. The
    // bucket's own record, in the system volume, stays readable.
    void blank(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            fs::remove_all(h().at(i, "bkt"));
            fs::create_directory(h().at(i, "bkt"));
        }
    }
    // Disks [0, count) replaced by blank ones as an operator puts them in: the bucket's
    // directory there is empty, and the bucket's own record in the system volume is gone.
    void replace(size_t count) {
        blank(count);
        const std::string record = std::string(kSysVolume) + "/" + Engine::bkt_meta_key("bkt");
        for (size_t i = 0; i < count; ++i) fs::remove_all(h().at(i, record));
    }
    // Per disk, every file of the key (its records and data directories) by its path below
    // the key's directory, with its bytes.
    std::vector<std::map<std::string, std::string>> key_files(const std::string& key = kKey) {
        return h().files_below("bkt/" + key);
    }
    // Version `id` as a disk's "obj.meta" holds it: data directory, time, size, ETag and
    // the MD5 of its inline bytes. Nothing when the disk holds no such version.
    static std::optional<std::tuple<std::string, uint64_t, int64_t, std::string, std::string>>
    record_of(const std::map<std::string, std::string>& files, const std::string& id) {
        auto meta = files.find("obj.meta");
        if (meta == files.end()) return std::nullopt;
        auto records = obj_meta::decode_all(Bytes::copy_from(meta->second));
        EXPECT_TRUE(records.has_value());
        if (!records) return std::nullopt;
        for (const auto& r : *records) {
            if (r.version_id != id) continue;
            std::string inline_bytes;
            if (r.data) inline_bytes = md5_hex(std::string(r.data->front().as_string_view()));
            auto etag = r.metadata.find("etag");
            return std::make_tuple(r.data_dir, r.mod_time_ms, r.size,
                                   etag == r.metadata.end() ? std::string() : etag->second,
                                   inline_bytes);
        }
        return std::nullopt;
    }

    // The next PUT commits on disks [from, to) only (to: the last disk), and its writer
    // dies there: nothing of it is undone.
    void cut_put(size_t from, const std::string& bytes, std::optional<size_t> to = std::nullopt) {
        const size_t n = h().disk_count();
        const IoError gone = IoError::io_custom(OsErrorKind::Other, "process gone");
        for (size_t i = 0; i < n; ++i) {
            if (i < from || i >= to.value_or(n)) h().fault(i).fail("rename_data", gone);
            for (const char* op : {"delete_version", "delete", "rename_file", "update_metadata"})
                h().fault(i).fail(op, gone);
        }
        EXPECT_FALSE(put("bkt", kKey, bytes).has_value());
        for (size_t i = 0; i < n; ++i) bring_back({i});
    }

    // The acknowledged version A on disks [0, a); a PUT cut once its commit reached disks
    // [a, 12) leaves B there (backup: A), and the client's retry, cut too, leaves C on
    // [a + b, 12) (backup: B). No more than the parity count of disks may hold A when the
    // retry comes, or its own settling takes B back first: where A is on more, those disks
    // lost their last writes afterwards (A's record again, no backup). Returns the state of
    // each disk, one letter a disk.
    std::string cut_chain(size_t a, size_t b, bool versioned, const std::string& bytes_a,
                          const std::string& bytes_b, const std::string& bytes_c) {
        open(ClusterShape{1, kWide, kWide, 4});
        if (versioned) {
            auto on = run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled));
            EXPECT_TRUE(on.has_value()) << on.error().message();
        }
        EXPECT_TRUE(put("bkt", kKey, bytes_a).has_value());
        const std::vector<Files> after_a = files();
        const size_t retry_finds_a = std::min<size_t>(a, 4);
        cut_put(retry_finds_a, bytes_b);
        cut_put(a + b, bytes_c);
        for (size_t i = retry_finds_a; i < a; ++i) {
            zendrova_io::testing::spit(path(i, "obj.meta"), *after_a[i].meta);
            fs::remove(path(i, "obj.meta.bkp"));
        }
        return std::string(a, 'A') + std::string(b, 'B') + std::string(kWide - a - b, 'C');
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

    // The slow disks refused the commit: it reached them after the writer's lock lapsed.
    // The reader's lock had the same short lease, never renewed, so on a loaded machine
    // its take-back may outlast it on some of the fast disks, which then refuse the undo
    // and keep the commit, outvoted by a read quorum of the older version (a read takes
    // back only where nothing is elected) until the key's next write replaces it.
    // From here on locks are held as a node holds them, renewed.
    run(engine().stop());
    h_.reset();
    locks_ = zendrovad::LockServer::make();
    h_ = std::make_unique<EngineHarness>(dir_->path(), kShape, locks_, DlockOptions{}, deployment);
    for (int round = 0; round < 2; ++round) expect_served(older);
    const std::vector<std::string> etags = newest_etags();
    for (size_t i = 0; i < kDisks; ++i) {
        if (i < 3 && etags[i] == md5_hex(newer)) continue;
        EXPECT_EQ(etags[i], md5_hex(older)) << "disk " << i;
    }
    const std::string later = test_bytes(3000, 3);
    ASSERT_TRUE(put("bkt", kKey, later).has_value());
    expect_served(later);
    for (const std::string& etag : newest_etags()) EXPECT_EQ(etag, md5_hex(later));
}

// ---- Commits cut one after another: three states and more. ----

// A version of the key for the planner: `parity` parity shards of 12, erasure-coded in
// `data_dir`.
FileInfo chain_version(const std::string& id, const std::string& data_dir, uint64_t mod_time_ms,
                       uint8_t parity) {
    FileInfo fi = build_file_info("bkt", kKey, 300000, "etag-" + std::to_string(mod_time_ms),
                                  mod_time_ms, std::nullopt, std::nullopt,
                                  single_part_info("etag", 300000, 300000, mod_time_ms));
    fi.version_id = id;
    fi.data_dir = data_dir;
    fi.erasure = default_erasure_info(static_cast<uint8_t>(12 - parity), parity, 12);
    fi.erasure.index = 1;
    return fi;
}

struct PlannedRound {
    std::vector<size_t> disks;
    char version;  // the state whose commit the round takes back
    CommitEffect effect;
};

struct PlanCase {
    const char* name;
    // One letter a disk, in set order. Overwrites of one unversioned key, each replacing
    // the version before and keeping it as the disk's backup: 'A' (no backup: created
    // over no object), 'B' (over A), 'C' (over B), 'D' (over C); 'c' is C without its
    // backup, 'X' another overwrite of A, 'E' an empty version over A. Versions added one
    // after another: '1' (created), '2' (beside 1), '3' (beside 2 and 1); 'e' an empty
    // version beside 1. '-': no record of the key. The set has as many disks as letters.
    std::string disks;
    size_t parity;           // the set's
    uint8_t version_parity;  // the versions'
    std::vector<PlannedRound> rounds;
};

TEST(PlanChainTest, SettlesFromTheNewestStateDownOnlyToAReadQuorum) {
    constexpr CommitEffect kReplaced = CommitEffect::Replaced;
    constexpr CommitEffect kAdded = CommitEffect::Added;
    constexpr CommitEffect kCreated = CommitEffect::Created;
    const PlanCase cases[] = {
        // C goes (8 disks hold older states); B stays (A on 4, no more than the parity
        // count): B is read on 8 disks.
        {"4/4/4", "AAAABBBBCCCC", 4, 4, {{{8, 9, 10, 11}, 'C', kReplaced}}},
        {"3/4/5", "AAABBBBCCCCC", 4, 4, {{{7, 8, 9, 10, 11}, 'C', kReplaced}}},
        {"3/3/6", "AAABBBCCCCCC", 4, 4, {{{6, 7, 8, 9, 10, 11}, 'C', kReplaced}}},
        {"interleaved", "CABCABCABCAB", 4, 4, {{{0, 3, 6, 9}, 'C', kReplaced}}},
        // B must go too (A on 5), but C's disks hold B now without a backup of A.
        {"5/4/3", "AAAAABBBBCCC", 4, 4, {}},
        {"6/3/3", "AAAAAABBBCCC", 4, 4, {}},
        // Versions that have parity 6: A on 6 disks may lag behind B.
        {"6/3/3 of versions with parity 6", "AAAAAABBBCCC", 4, 6, {{{9, 10, 11}, 'C', kReplaced}}},
        // Versions that have parity 2: B would end on 8 disks, short of their quorum of 10.
        {"4/4/4 of versions with parity 2", "AAAABBBBCCCC", 4, 2, {}},
        // Added versions go without a backup: the disks of 3 take back both.
        {"versioned 5/4/3",
         "111112222333",
         4,
         4,
         {{{9, 10, 11}, '3', kAdded}, {{5, 6, 7, 8, 9, 10, 11}, '2', kAdded}}},
        {"versioned 4/4/4", "111122223333", 4, 4, {{{8, 9, 10, 11}, '3', kAdded}}},
        {"four states 2/2/3/5", "AABBCCCDDDDD", 4, 4, {{{7, 8, 9, 10, 11}, 'D', kReplaced}}},
        // C on 6 disks must go once D is back on them, and those have no backup of B.
        {"four states 3/3/3/3", "AAABBBCCCDDD", 4, 4, {}},
        // Not a chain: two overwrites of A, or one disk of C that cannot step back.
        {"two successors of A", "AAAABBBBXXXX", 4, 4, {}},
        {"a disk of C without its backup", "AAAABBBBcCCC", 4, 4, {}},
        // Two states, one on a read quorum: nothing to take back; or one state.
        {"B on a read quorum", "AAAABBBBBBBB", 4, 4, {}},
        {"one state", "CCCCCCCCCCCC", 4, 4, {}},
        // Disks without a record hold the oldest state, "no object", and count as older
        // than every other; they are never taken back.
        {"none 4 / A 4 / B 4", "----AAAABBBB", 4, 4, {{{8, 9, 10, 11}, 'B', kReplaced}}},
        {"none 4 / A 6 / B 2", "----AAAAAABB", 4, 4, {{{10, 11}, 'B', kReplaced}}},
        {"none 4 / B 4 / C 4", "BB--CCBB--CC", 4, 4, {{{4, 5, 10, 11}, 'C', kReplaced}}},
        {"versioned none 4 / 1 4 / 2 4", "----11112222", 4, 4, {{{8, 9, 10, 11}, '2', kAdded}}},
        {"none 8 / A 4: A goes whole", "--------AAAA", 4, 4, {{{8, 9, 10, 11}, 'A', kCreated}}},
        {"none 6 / A 6", "------AAAAAA", 4, 4, {}},
        // Down to no object only where the disks without a record make a read quorum on
        // their own (8 of 12): fewer may be blank disks put in place of ones that held an
        // acknowledged version. A would end on 7 disks, short of its quorum: nothing goes.
        {"none 5 / A 4 / B 3: A cannot go", "-----AAAABBB", 4, 4, {}},
        {"versioned none 5 / 1 4 / 2 3: 1 cannot go", "-----1111222", 4, 4, {}},
        {"none 5 / A 7", "-----AAAAAAA", 4, 4, {}},
        {"none 7 / A 5", "-------AAAAA", 4, 4, {}},
        {"none 8 / A 1 / B 3: both go",
         "--------ABBB",
         4,
         4,
         {{{9, 10, 11}, 'B', kReplaced}, {{8, 9, 10, 11}, 'A', kCreated}}},
        {"6 disks: none 3 / A 3", "---AAA", 2, 2, {}},
        {"6 disks: none 4 / A 2", "----AA", 2, 2, {{{4, 5}, 'A', kCreated}}},
        {"6 disks: none 2 / B 2 / C 2", "--BBCC", 2, 2, {{{4, 5}, 'C', kReplaced}}},
        // An empty version reads on n - n / 2 disks (6 of 12, 3 of 6): it stays, however
        // many hold the state before.
        {"A 5 / E over A 7", "AAAAAEEEEEEE", 4, 4, {}},
        {"A 6 / E over A 6", "AAAAAAEEEEEE", 4, 4, {}},
        {"A 7 / E over A 5: E goes", "AAAAAAAEEEEE", 4, 4, {{{7, 8, 9, 10, 11}, 'E', kReplaced}}},
        {"versioned 1 5 / e beside 1 7", "11111eeeeeee", 4, 4, {}},
        {"none 2 / A 3 / E over A 7", "--AAAEEEEEEE", 4, 4, {}},
        {"6 disks: A 3 / E over A 3", "AAAEEE", 2, 2, {}},
        // B replaced A there: its disks step back to A, not to no object.
        {"none 5 / B 4 / C 3", "-----BBBBCCC", 4, 4, {}},
        // A on 4 disks: no more than the parity count lack it.
        {"none 4 / A 8", "----AAAAAAAA", 4, 4, {}},
        // Versions with parity 6: A ends on 6 disks, but as many hold no record, which a
        // read takes for a missing key.
        {"none 6 / A 4 / B 2 of versions with parity 6", "------AAAABB", 4, 6, {}},
        {"none 6 / A 6 of versions with parity 6", "------AAAAAA", 4, 6, {}},
        // Two objects each created over nothing: not a chain.
        {"none 4 / A 4 / 1 4", "----AAAA1111", 4, 4, {}},
        {"no record anywhere", "------------", 4, 4, {}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t p = c.version_parity;
        const FileInfo a = chain_version("null", "dir-a", 100, p);
        const FileInfo b = chain_version("null", "dir-b", 200, p);
        const FileInfo cc = chain_version("null", "dir-c", 300, p);
        const FileInfo d = chain_version("null", "dir-d", 400, p);
        const FileInfo x = chain_version("null", "dir-x", 250, p);
        const FileInfo v1 = chain_version("v1", "dir-1", 100, p);
        const FileInfo v2 = chain_version("v2", "dir-2", 200, p);
        const FileInfo v3 = chain_version("v3", "dir-3", 300, p);
        FileInfo empty = chain_version("null", "dir-e", 500, p);
        empty.size = 0;
        FileInfo v_empty = chain_version("ve", "dir-ve", 500, p);
        v_empty.size = 0;
        const auto state_of = [&](char letter) -> KeyState {
            switch (letter) {
                case 'A':
                    return {{a}, std::nullopt};
                case 'B':
                    return {{b}, std::vector<FileInfo>{a}};
                case 'C':
                    return {{cc}, std::vector<FileInfo>{b}};
                case 'c':
                    return {{cc}, std::nullopt};
                case 'D':
                    return {{d}, std::vector<FileInfo>{cc}};
                case 'X':
                    return {{x}, std::vector<FileInfo>{a}};
                case '1':
                    return {{v1}, std::nullopt};
                case '2':
                    return {{v2, v1}, std::nullopt};
                case '3':
                    return {{v3, v2, v1}, std::nullopt};
                case 'E':
                    return {{empty}, std::vector<FileInfo>{a}};
                case 'e':
                    return {{v_empty, v1}, std::nullopt};
                case '-':
                    return {};
            }
            ADD_FAILURE() << "no state " << letter;
            return {};
        };
        std::vector<KeyState> disks;
        for (char letter : c.disks) disks.push_back(state_of(letter));

        const std::vector<std::vector<TakeBack>> plan = plan_chain(disks, c.parity);
        ASSERT_EQ(plan.size(), c.rounds.size());
        for (size_t r = 0; r < plan.size(); ++r) {
            SCOPED_TRACE(::testing::Message() << "round " << r);
            const KeyState state = state_of(c.rounds[r].version);
            const FileInfo& taken = state.versions.front();
            std::vector<size_t> positions;
            for (const TakeBack& t : plan[r]) {
                positions.push_back(t.disk);
                EXPECT_TRUE(same_version(t.record, taken)) << "disk " << t.disk;
                EXPECT_EQ(t.effect, c.rounds[r].effect) << "disk " << t.disk;
            }
            EXPECT_EQ(positions, c.rounds[r].disks);
        }
    }
}

struct ChainCase {
    const char* name;
    bool versioned;
    size_t a, b;  // disks of A and of B; C on the rest
    bool erasure_coded;
    char read;  // the state every read serves after the first ('-': 503, nothing changes)
};

// Every disk answers: the first read settles what the rule allows, and every read serves
// that version; or nothing changes and every read answers 503.
TEST_F(SplitRepairTest, ThreeStatesSettleAsFarAsTheDisksOwnBackupsReach) {
    const ChainCase cases[] = {
        {"4/4/4: C goes back to B, the first refused attempt", false, 4, 4, false, 'B'},
        {"4/4/4 erasure-coded", false, 4, 4, true, 'B'},
        {"3/4/5: the newest on 5", false, 3, 4, false, 'B'},
        {"3/3/6: the newest on 6", false, 3, 3, true, 'B'},
        {"5/4/3: B must go, C's disks cannot go back two steps", false, 5, 4, false, '-'},
        {"6/3/3", false, 6, 3, true, '-'},
        {"versioned 4/4/4", true, 4, 4, true, 'B'},
        {"versioned 5/4/3: both added versions go", true, 5, 4, false, 'A'},
        {"versioned 6/3/3", true, 6, 3, true, 'A'},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t size = c.erasure_coded ? 300000 : 4096;
        const std::map<char, std::string> bytes = {{'A', test_bytes(size, 1)},
                                                   {'B', test_bytes(size + 1, 2)},
                                                   {'C', test_bytes(size + 2, 3)}};
        const std::string letters =
            cut_chain(c.a, c.b, c.versioned, bytes.at('A'), bytes.at('B'), bytes.at('C'));
        const std::vector<Files> before = files();
        // What each disk holds once the read settled the key.
        std::string after = letters;
        for (char& l : after) {
            if (c.read == 'A' || (c.read == 'B' && l == 'C')) l = c.read;
        }

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(::testing::Message() << "read " << round);
            auto got = get("bkt", kKey);
            auto head = run(engine().stat("bkt", kKey));
            if (c.read == '-') {
                ASSERT_FALSE(got.has_value());
                EXPECT_TRUE(unavailable(got.error())) << got.error().message();
                ASSERT_FALSE(head.has_value());
                EXPECT_TRUE(unavailable(head.error())) << head.error().message();
                continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(md5_hex(*got), md5_hex(bytes.at(c.read)));
            ASSERT_TRUE(head.has_value()) << head.error().message();
            EXPECT_EQ(head->etag, md5_hex(bytes.at(c.read)));
        }

        const std::vector<Files> now = files();
        for (size_t i = 0; i < kWide; ++i) {
            SCOPED_TRACE(::testing::Message()
                         << "disk " << i << ", " << letters[i] << " to " << after[i]);
            if (after[i] == letters[i]) {
                EXPECT_EQ(now[i], before[i]);
                continue;
            }
            const size_t holder = letters.find(after[i]);
            EXPECT_EQ(versions(now[i].meta), versions(before[holder].meta));
            // A replaced version comes back from the backup, which is used up; an added one
            // is removed beside a backup left as it was.
            if (c.versioned) {
                EXPECT_EQ(now[i].backup, before[i].backup);
            } else {
                EXPECT_FALSE(now[i].backup.has_value());
            }
        }
    }
}

enum class Silence { kUnreachable, kFailing, kUnreadableUnderTheLock };

struct SilentChainCase {
    const char* name;
    size_t disk;  // even: a local disk also when odd disks are behind the internode RPC
    Silence how;
};

// One disk is silent or failing: nothing changes and every read answers 503; once it
// answers again, the next read settles the key.
TEST_F(SplitRepairTest, ThreeStatesStayAsTheyAreWhileADiskCannotTell) {
    const SilentChainCase cases[] = {
        {"a disk of C cannot be reached", 10, Silence::kUnreachable},
        {"a disk of A fails with EIO", 0, Silence::kFailing},
        {"a disk of B answers the read but not the reads under the lock", 4,
         Silence::kUnreadableUnderTheLock},
    };
    for (const SilentChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes_b = test_bytes(4097, 2);
        const std::string letters =
            cut_chain(4, 4, false, test_bytes(4096, 1), bytes_b, test_bytes(4098, 3));
        const std::vector<Files> before = files();

        const IoError eio = IoError::from_errno(EIO);
        switch (c.how) {
            case Silence::kUnreachable:
                cut_off({c.disk});
                break;
            case Silence::kFailing:
                h().fault(c.disk).fail("read_version", eio);
                h().fault(c.disk).fail("read_file", eio);
                break;
            case Silence::kUnreadableUnderTheLock:
                h().fault(c.disk).fail("read_file", eio);
                break;
        }
        for (int round = 0; round < 2; ++round) {
            auto got = get("bkt", kKey);
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(unavailable(got.error())) << got.error().message();
            auto head = run(engine().stat("bkt", kKey));
            ASSERT_FALSE(head.has_value());
            EXPECT_TRUE(unavailable(head.error())) << head.error().message();
        }
        EXPECT_EQ(files(), before);

        bring_back({c.disk});
        expect_served(bytes_b);
        const std::vector<Files> now = files();
        for (size_t i = 0; i < kWide; ++i) {
            SCOPED_TRACE(::testing::Message() << "disk " << i);
            if (letters[i] != 'C') {
                EXPECT_EQ(now[i], before[i]);
            } else {
                EXPECT_EQ(now[i].meta, before[i].backup);
                EXPECT_FALSE(now[i].backup.has_value());
            }
        }
        const std::string later = test_bytes(1000, 4);
        ASSERT_TRUE(put("bkt", kKey, later).has_value());
        expect_served(later);
    }
}

// ---- Disks without a record of the key: the oldest state, "no object". ----

struct NoRecordCase {
    const char* name;
    bool versioned;
    bool over_a;  // B replaced (or was added beside) an acknowledged A, since lost with the disks
                  // that hold no record
    size_t none;  // disks [0, none) hold no record of the key
    size_t b;     // B on [none, none + b), C over B (or beside it) on the rest
    bool erasure_coded;
    char read;  // what every read serves once every disk answers: 'B', or '0' for no object
    size_t disks = 12;
    size_t parity = 4;
};

// A PUT cut once its commit reached some disks (B), its retry cut too (C), and disks that
// never saw either: the first read that every disk answers settles the key, each disk
// going back only as far as its own backup reaches, disks without a record never touched.
// While one disk cannot be reached nothing changes.
TEST_F(SplitRepairTest, DisksWithoutARecordHoldTheOldestState) {
    const NoRecordCase cases[] = {
        {"none 4 / B 4 / C over B 4: C goes, B is read", false, false, 4, 4, false, 'B'},
        {"the same, erasure-coded", false, false, 4, 4, true, 'B'},
        {"none 4 / B 6 / C over B 2", false, false, 4, 6, true, 'B'},
        {"none 4 / B over A 4 / C over B 4", false, true, 4, 4, false, 'B'},
        {"versioned none 4 / B 4 / C beside B 4", true, false, 4, 4, false, 'B'},
        {"versioned none 4 / B 6 / C beside B 2", true, false, 4, 6, true, 'B'},
        {"versioned none 4 / B beside A 4 / C beside B 4", true, true, 4, 4, true, 'B'},
        {"none 8 / B 4: B goes, no object", false, false, 8, 4, false, '0'},
        {"versioned none 8 / B 4, erasure-coded", true, false, 8, 4, true, '0'},
        {"6 disks: none 2 / B 2 / C over B 2", false, false, 2, 2, false, 'B', 6, 2},
        {"6 disks: versioned none 2 / B 2 / C beside B 2", true, false, 2, 2, true, 'B', 6, 2},
        {"6 disks: none 4 / B 2", false, false, 4, 2, true, '0', 6, 2},
        {"6 disks: versioned none 4 / B 2", true, false, 4, 2, false, '0', 6, 2},
    };
    for (const NoRecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.disks;
        const size_t silent = n - 1;
        const size_t size = c.erasure_coded ? 300000 : 4096;
        const std::map<char, std::string> bytes = {{'A', test_bytes(size, 1)},
                                                   {'B', test_bytes(size + 1, 2)},
                                                   {'C', test_bytes(size + 2, 3)}};
        open(ClusterShape{1, n, n, c.parity});
        if (c.versioned) {
            auto on = run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled));
            ASSERT_TRUE(on.has_value()) << on.error().message();
        }
        if (c.over_a) ASSERT_TRUE(put("bkt", kKey, bytes.at('A')).has_value());
        cut_put(c.none, bytes.at('B'));
        if (c.none + c.b < n) cut_put(c.none + c.b, bytes.at('C'));
        for (size_t i = 0; i < c.none; ++i) fs::remove_all(h().at(i, "bkt/" + kKey));
        const std::string letters =
            std::string(c.none, '-') + std::string(c.b, 'B') + std::string(n - c.none - c.b, 'C');
        const std::vector<Files> before = files();
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(before[i].meta.has_value(), letters[i] != '-') << "disk " << i;
        }

        // One disk away: no read is served, and nothing changes.
        cut_off({silent});
        for (int round = 0; round < 2; ++round) {
            auto got = get("bkt", kKey);
            ASSERT_FALSE(got.has_value());
            if (c.read == '0') {
                EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectNotFound)
                    << got.error().message();
            } else {
                EXPECT_TRUE(unavailable(got.error())) << got.error().message();
            }
        }
        EXPECT_EQ(files(), before);
        bring_back({silent});

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(::testing::Message() << "read " << round);
            auto got = get("bkt", kKey);
            auto head = run(engine().stat("bkt", kKey));
            if (c.read == '0') {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectNotFound)
                    << got.error().message();
                ASSERT_FALSE(head.has_value());
                EXPECT_EQ(head.error().kind(), StorageErrorKind::ObjectNotFound)
                    << head.error().message();
                continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(md5_hex(*got), md5_hex(bytes.at('B')));
            ASSERT_TRUE(head.has_value()) << head.error().message();
            EXPECT_EQ(head->etag, md5_hex(bytes.at('B')));
        }

        const std::vector<Files> now = files();
        const size_t holder_of_b = letters.find('B');
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(::testing::Message() << "disk " << i << ", " << letters[i]);
            if (letters[i] == '-' || (letters[i] == 'B' && c.read == 'B')) {
                EXPECT_EQ(now[i], before[i]);
            } else if (c.read == '0') {
                // The object B created there is gone whole.
                EXPECT_EQ(now[i], Files{});
                EXPECT_FALSE(fs::exists(h().at(i, "bkt/" + kKey)));
            } else if (c.versioned) {
                // C, added beside B, is removed; the backup stays as it was.
                EXPECT_EQ(versions(now[i].meta), versions(before[holder_of_b].meta));
                EXPECT_EQ(now[i].backup, before[i].backup);
            } else {
                // C replaced B: B comes back from the backup, which is used up.
                EXPECT_EQ(now[i].meta, before[i].backup);
                EXPECT_FALSE(now[i].backup.has_value());
            }
        }
        const std::string later = test_bytes(1000, 4);
        ASSERT_TRUE(put("bkt", kKey, later).has_value());
        expect_served(later);
    }
}

// ---- Disks replaced by blank ones. ----

// What a read answers, as the election votes.
enum class Vote { kServed, kMissing, kUnavailable };

struct ReplacedCase {
    size_t disks, parity;
    size_t blank;  // disks [0, blank) replaced by blank ones: the keys' records on the rest
    Vote data;     // what a read of a version with data answers then
    Vote empty;    // and of an empty version
    bool erased;   // the blank disks make a read quorum of "not found": the keys go
};

// Versions acknowledged on every disk, then more disks than the parity count replaced by
// blank ones: a blank disk cannot be told from one that never saw the commit. A version
// stays on every disk that holds it, through reads and writes, unless the blank disks alone
// make a read quorum; a read answers as the election votes (missing where at least half the
// disks answer "not found", else unavailable); an empty version that reads stays readable.
// Each key stands for one way to meet the blank disks: a read first, a PUT first (in a
// versioned bucket), an empty version.
TEST_F(SplitRepairTest, ReplacedDisksKeepEveryVersionThatMissingDisksCannotOutvote) {
    const ReplacedCase cases[] = {
        {12, 4, 5, Vote::kUnavailable, Vote::kServed, false},
        {12, 4, 6, Vote::kMissing, Vote::kMissing, false},
        {12, 4, 8, Vote::kMissing, Vote::kMissing, true},
        {6, 2, 3, Vote::kMissing, Vote::kMissing, false},
        {6, 2, 4, Vote::kMissing, Vote::kMissing, true},
    };
    const std::string read_first = "read/first";
    const std::string put_first = "put/first";
    const std::string empty = "empty/version";
    const auto expect_vote = [&](Vote vote, const std::string& key, const std::string& bytes,
                                 std::optional<std::string> version = std::nullopt) {
        auto got = get("bkt", key, std::nullopt, std::move(version));
        switch (vote) {
            case Vote::kServed:
                ASSERT_TRUE(got.has_value()) << got.error().message();
                EXPECT_EQ(md5_hex(*got), md5_hex(bytes));
                break;
            case Vote::kMissing:
                ASSERT_FALSE(got.has_value());
                EXPECT_TRUE(got.error().kind() == StorageErrorKind::ObjectNotFound ||
                            got.error().kind() == StorageErrorKind::VersionNotFound)
                    << got.error().message();
                break;
            case Vote::kUnavailable:
                ASSERT_FALSE(got.has_value());
                EXPECT_TRUE(unavailable(got.error())) << got.error().message();
                break;
        }
    };
    // On every disk that was not replaced, the version's record and its data directory's
    // files as they were.
    const auto expect_kept = [&](const ReplacedCase& c, const std::string& key,
                                 const std::vector<std::map<std::string, std::string>>& before,
                                 const std::string& id) {
        const auto now = key_files(key);
        for (size_t i = c.blank; i < c.disks; ++i) {
            SCOPED_TRACE(::testing::Message() << "disk " << i);
            const auto record = record_of(before[i], id);
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record_of(now[i], id), record);
            for (const auto& [file, bytes] : before[i]) {
                if (file.starts_with("obj.meta")) continue;
                auto kept = now[i].find(file);
                ASSERT_NE(kept, now[i].end()) << file;
                EXPECT_TRUE(kept->second == bytes) << file;
            }
        }
    };
    for (const ReplacedCase& c : cases) {
        for (const bool versioned : {false, true}) {
            for (const bool erasure_coded : {false, true}) {
                // Where the blank disks erase the keys, as they did before, one kind will do.
                if (c.erased && versioned != erasure_coded) continue;
                SCOPED_TRACE(::testing::Message()
                             << c.disks << " disks, parity " << c.parity << ", " << c.blank
                             << " blank, versioned " << versioned << ", erasure-coded "
                             << erasure_coded);
                open(ClusterShape{1, c.disks, c.disks, c.parity});
                if (versioned) {
                    auto on = run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled));
                    ASSERT_TRUE(on.has_value()) << on.error().message();
                }
                const size_t size = erasure_coded ? 300000 : 4096;
                const std::string bytes_a = test_bytes(size, 1);
                const std::string bytes_d = test_bytes(size + 1, 2);
                std::map<std::string, std::string> ids;
                for (const auto& [key, bytes] :
                     {std::pair{read_first, bytes_a}, std::pair{put_first, bytes_a},
                      std::pair{empty, std::string()}}) {
                    auto acked = put("bkt", key, bytes);
                    ASSERT_TRUE(acked.has_value()) << acked.error().message();
                    ids[key] = acked->version_id;
                }
                blank(c.blank);
                std::map<std::string, std::vector<std::map<std::string, std::string>>> before;
                for (const std::string& key : {read_first, put_first, empty}) {
                    before[key] = key_files(key);
                }
                const auto expect_unchanged = [&](const std::string& key) {
                    if (c.erased) {
                        for (const auto& files : key_files(key)) EXPECT_TRUE(files.empty());
                    } else {
                        EXPECT_TRUE(key_files(key) == before[key]);
                    }
                };

                // A read first: what the election votes, and nothing changes.
                for (int round = 0; round < 2; ++round) {
                    SCOPED_TRACE(::testing::Message() << "read " << round);
                    ASSERT_NO_FATAL_FAILURE(expect_vote(c.data, read_first, bytes_a));
                    if (versioned) {
                        ASSERT_NO_FATAL_FAILURE(
                            expect_vote(c.data, read_first, bytes_a, ids[read_first]));
                    }
                }
                expect_unchanged(read_first);

                // A PUT first: committed past every version any disk holds, and the earlier
                // one keeps its records. The writer's clock is behind the one that wrote
                // the earlier version: only the disks' records can place the new one.
                if (versioned) {
                    SCOPED_TRACE("a PUT first");
                    engine().set_clock_offset_ms(-3'600'000);
                    auto d = put("bkt", put_first, bytes_d);
                    engine().set_clock_offset_ms(0);
                    ASSERT_TRUE(d.has_value()) << d.error().message();
                    ASSERT_NO_FATAL_FAILURE(expect_vote(Vote::kServed, put_first, bytes_d));
                    ASSERT_NO_FATAL_FAILURE(
                        expect_vote(Vote::kServed, put_first, bytes_d, d->version_id));
                    ASSERT_NO_FATAL_FAILURE(
                        expect_vote(c.data, put_first, bytes_a, ids[put_first]));
                    if (!c.erased) expect_kept(c, put_first, before[put_first], ids[put_first]);
                    const auto now = key_files(put_first);
                    for (size_t i = 0; i < c.disks; ++i) {
                        SCOPED_TRACE(::testing::Message() << "disk " << i);
                        auto meta = now[i].find("obj.meta");
                        ASSERT_NE(meta, now[i].end());
                        const auto held = versions(meta->second);
                        ASSERT_FALSE(held.empty());
                        EXPECT_EQ(std::get<0>(held.front()), d->version_id);
                        for (const auto& v : held) {
                            EXPECT_LE(std::get<2>(v), std::get<2>(held.front()));
                        }
                    }
                }

                // An empty version: it reads on fewer disks, and a PUT over it keeps it.
                if (erasure_coded) continue;
                SCOPED_TRACE("an empty version");
                ASSERT_NO_FATAL_FAILURE(expect_vote(c.empty, empty, ""));
                expect_unchanged(empty);
                if (!versioned) continue;
                auto d = put("bkt", empty, bytes_d);
                ASSERT_TRUE(d.has_value()) << d.error().message();
                ASSERT_NO_FATAL_FAILURE(expect_vote(Vote::kServed, empty, bytes_d));
                ASSERT_NO_FATAL_FAILURE(expect_vote(c.empty, empty, "", ids[empty]));
                if (!c.erased) expect_kept(c, empty, before[empty], ids[empty]);
            }
        }
    }
}

// ---- A tie where the parity count is half the set. ----

struct HalfSetCase {
    size_t disks, parity;
};

// Layouts whose parity count is half the set (a mirror of two disks among them): the
// parity count of blank disks leaves exactly as many disks without a record as hold one.
constexpr HalfSetCase kHalfSets[] = {{2, 1}, {4, 2}, {6, 3}, {16, 8}};

// Versions acknowledged on every disk, then the parity count of disks replaced by blank
// ones, the bucket's own record with them: every version reads whole, by its id and as the
// newest, the listing and the bucket's versioning answer as before, and every write is
// taken; the disks that were kept lose nothing.
TEST_F(SplitRepairTest, HalfTheSetReplacedWithinTheParityCountCostsNothing) {
    const std::map<std::string, std::vector<std::string>> written = {
        {"inline", {test_bytes(4096, 1), test_bytes(5000, 2)}},
        {"coded", {test_bytes(300000, 3), test_bytes(200000, 4)}},
        {"empty", {std::string(), std::string()}},
    };
    for (const HalfSetCase& c : kHalfSets) {
        SCOPED_TRACE(::testing::Message() << c.disks << " disks, parity " << c.parity);
        open(ClusterShape{1, c.disks, c.disks, c.parity});
        auto on = run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled));
        ASSERT_TRUE(on.has_value()) << on.error().message();
        std::map<std::string, std::vector<std::string>> ids;
        for (const auto& [key, versions] : written) {
            for (const std::string& bytes : versions) {
                auto acked = put("bkt", key, bytes);
                ASSERT_TRUE(acked.has_value()) << acked.error().message();
                ids[key].push_back(acked->version_id);
            }
        }
        replace(c.parity);
        std::map<std::string, std::vector<std::map<std::string, std::string>>> before;
        for (const auto& [key, versions] : written) before[key] = key_files(key);

        // Every version by its id, and the newest (`latest`, when given).
        const auto expect_whole = [&](std::optional<std::string> latest_bytes) {
            for (const auto& [key, versions] : written) {
                SCOPED_TRACE(key);
                auto latest = get("bkt", key);
                ASSERT_TRUE(latest.has_value()) << latest.error().message();
                EXPECT_EQ(md5_hex(*latest), md5_hex(latest_bytes.value_or(versions.back())));
                for (size_t v = 0; v < versions.size(); ++v) {
                    auto by_id = get("bkt", key, std::nullopt, ids[key][v]);
                    ASSERT_TRUE(by_id.has_value()) << by_id.error().message();
                    EXPECT_EQ(md5_hex(*by_id), md5_hex(versions[v]));
                }
            }
        };
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(::testing::Message() << "read " << round);
            ASSERT_NO_FATAL_FAILURE(expect_whole(std::nullopt));
            auto listed = run(engine().list("bkt", "", std::nullopt, 0));
            ASSERT_TRUE(listed.has_value()) << listed.error().message();
            std::vector<std::string> names;
            for (const ObjectInfo& o : listed->objects) names.push_back(o.name);
            EXPECT_EQ(names, (std::vector<std::string>{"coded", "empty", "inline"}));
            auto status = run(engine().get_bucket_versioning("bkt"));
            ASSERT_TRUE(status.has_value()) << status.error().message();
            EXPECT_EQ(*status, VersioningStatus::Enabled);
        }
        for (const auto& [key, versions] : written) {
            SCOPED_TRACE(key);
            const auto now = key_files(key);
            for (size_t i = c.parity; i < c.disks; ++i) {
                EXPECT_TRUE(now[i] == before[key][i]) << "disk " << i;
            }
        }

        // Writes: a new key, and a version over every key, the earlier ones kept.
        const std::string later = test_bytes(7000, 5);
        for (const std::string key : {"new", "inline", "coded", "empty"}) {
            SCOPED_TRACE(key);
            auto acked = put("bkt", key, later);
            ASSERT_TRUE(acked.has_value()) << acked.error().message();
        }
        auto fresh = get("bkt", "new");
        ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
        EXPECT_EQ(md5_hex(*fresh), md5_hex(later));
        ASSERT_NO_FATAL_FAILURE(expect_whole(later));
        auto again = run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled));
        EXPECT_TRUE(again.has_value()) << again.error().message();
    }
}

struct TieCase {
    size_t disks, parity;
    bool half;  // the parity count is half the set: a tie does not outvote the records
};

// Half the set's disks without a record beside a read quorum of records, in each way the
// two can meet: versions acknowledged on every disk and then half the set replaced by blank
// ones (the parity count, where it is half the set), a version of no data or a delete
// marker among them; an acknowledged DELETE before the disks were replaced; a create and a
// delete cut once half the set had made them, neither of them acknowledged. Where the
// parity count is half the set the records read; elsewhere half the set is beyond it, and
// the vote stands as it was. A cut commit may read either way, never as unavailable, and
// the next write over it is taken.
TEST_F(SplitRepairTest, ATieOfNotFoundNeverOutvotesAReadQuorum) {
    const TieCase cases[] = {
        {2, 1, true}, {4, 2, true}, {6, 3, true}, {16, 8, true}, {6, 2, false}, {12, 4, false},
    };
    const std::string bytes = test_bytes(4096, 1);
    const std::string coded = test_bytes(300000, 2);
    const std::string later = test_bytes(5000, 3);
    const auto expect_missing = [&](const std::string& key) {
        auto got = get("bkt", key);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectNotFound) << got.error().message();
    };
    const auto expect_served_or_missing = [&](const std::string& key, const std::string& want) {
        auto got = get("bkt", key);
        if (got) {
            EXPECT_EQ(md5_hex(*got), md5_hex(want));
        } else {
            EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectNotFound)
                << got.error().message();
        }
    };
    for (const TieCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.disks << " disks, parity " << c.parity);
        open(ClusterShape{1, c.disks, c.disks, c.parity});
        const size_t half = c.disks / 2;
        for (const auto& [key, body] :
             {std::pair{"acked/inline", bytes}, std::pair{"acked/coded", coded},
              std::pair{"acked/empty", std::string()}, std::pair{"acked/marker", std::string()},
              std::pair{"deleted", bytes}}) {
            auto acked = put("bkt", key, body);
            ASSERT_TRUE(acked.has_value()) << acked.error().message();
        }
        // The empty version turned into a delete marker on every disk.
        for (size_t i = 0; i < c.disks; ++i) {
            auto fi = run(
                h().fault(i).inner().read_version("", "bkt", "acked/marker", std::nullopt, false));
            ASSERT_TRUE(fi.has_value()) << fi.error().message();
            fi->deleted = true;
            fi->parts.clear();
            fi->data.reset();
            auto written = run(h().fault(i).inner().write_metadata("", "bkt", "acked/marker", *fi));
            ASSERT_TRUE(written.has_value()) << written.error().message();
        }
        auto deleted = run(engine().delete_("bkt", "deleted"));
        ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
        // Beyond the parity count the bucket's own record stays: it is not what is asked.
        if (c.half) {
            replace(half);
        } else {
            blank(half);
        }

        // A create cut once half the set had made it, and a delete cut so.
        cut_put(half, bytes);
        const std::string cut_delete = "cut/delete";
        ASSERT_TRUE(put("bkt", cut_delete, bytes).has_value());
        const IoError gone = IoError::io_custom(OsErrorKind::Other, "process gone");
        for (size_t i = 0; i < half; ++i) h().fault(i).fail("delete_version", gone);
        EXPECT_FALSE(run(engine().delete_("bkt", cut_delete)).has_value());
        for (size_t i = 0; i < half; ++i) h().fault(i).heal("delete_version");

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(::testing::Message() << "read " << round);
            if (c.half) {
                for (const auto& [key, body] :
                     {std::pair{"acked/inline", bytes}, std::pair{"acked/coded", coded},
                      std::pair{"acked/empty", std::string()}}) {
                    auto got = get("bkt", key);
                    ASSERT_TRUE(got.has_value()) << key << ": " << got.error().message();
                    EXPECT_EQ(md5_hex(*got), md5_hex(body)) << key;
                }
                auto marker = run(engine().stat("bkt", "acked/marker"));
                ASSERT_TRUE(marker.has_value()) << marker.error().message();
                EXPECT_TRUE(marker->delete_marker);
            } else {
                for (const char* key : {"acked/inline", "acked/coded", "acked/empty"}) {
                    SCOPED_TRACE(key);
                    ASSERT_NO_FATAL_FAILURE(expect_missing(key));
                }
                auto marker = run(engine().stat("bkt", "acked/marker"));
                ASSERT_FALSE(marker.has_value());
                EXPECT_EQ(marker.error().kind(), StorageErrorKind::ObjectNotFound)
                    << marker.error().message();
            }
            ASSERT_NO_FATAL_FAILURE(expect_missing("deleted"));
            ASSERT_NO_FATAL_FAILURE(expect_served_or_missing(kKey, bytes));
            ASSERT_NO_FATAL_FAILURE(expect_served_or_missing(cut_delete, bytes));
        }

        for (const std::string key : {kKey, cut_delete, std::string("deleted")}) {
            SCOPED_TRACE(key);
            auto acked = put("bkt", key, later);
            ASSERT_TRUE(acked.has_value()) << acked.error().message();
            auto got = get("bkt", key);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(md5_hex(*got), md5_hex(later));
        }
    }
}

struct UnsettledWriteCase {
    const char* name;
    bool settles;  // the PUT's own settling takes B back first
};

// A versioned PUT over a key whose disks agree on no version commits once every disk
// answers: its version is placed past every version any disk holds, reads as the newest,
// and the acknowledged version keeps reading by its id. With a disk away it is refused and
// nothing changes.
TEST_F(SplitRepairTest, AVersionedKeyLeftUnsettledStaysWritable) {
    const UnsettledWriteCase cases[] = {
        // none 4 / A 4 / B beside A 4 (A cut too): B goes back, A then holds a read quorum.
        {"none 4 / A 4 / B beside A 4", true},
        // A acknowledged; B beside A on disks 4-7 and X beside A on 8-11: two successors of
        // one state, which no take-back can settle.
        {"A 4 / B beside A 4 / X beside A 4 (A on every disk)", false},
    };
    for (const UnsettledWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        open(ClusterShape{1, kWide, kWide, 4});
        auto on = run(engine().put_bucket_versioning("bkt", VersioningStatus::Enabled));
        ASSERT_TRUE(on.has_value()) << on.error().message();
        const std::string bytes_a = test_bytes(4096, 1);
        if (c.settles) {
            cut_put(4, bytes_a);
            cut_put(8, test_bytes(4097, 2));
        } else {
            ASSERT_TRUE(put("bkt", kKey, bytes_a).has_value());
            const std::vector<Files> with_a = files();
            cut_put(4, test_bytes(4097, 2), 8);
            const std::vector<Files> with_b = files();
            // X's writer finds A alone (else its settling takes B back first); B's record
            // comes back once X is there, as if B's writer had come back after X's.
            for (size_t i = 4; i < 8; ++i) {
                zendrova_io::testing::spit(path(i, "obj.meta"), *with_a[i].meta);
            }
            cut_put(8, test_bytes(4098, 3));
            for (size_t i = 4; i < 8; ++i) {
                zendrova_io::testing::spit(path(i, "obj.meta"), *with_b[i].meta);
            }
            auto got = get("bkt", kKey);
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(unavailable(got.error())) << got.error().message();
        }
        const std::vector<Files> before = files();
        const std::string id_a = std::get<0>(versions(before[4].meta).back());

        cut_off({0});
        const std::string bytes_d = test_bytes(5000, 4);
        EXPECT_FALSE(put("bkt", kKey, bytes_d).has_value());
        EXPECT_EQ(files(), before);
        bring_back({0});

        auto written = put("bkt", kKey, bytes_d);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        expect_served(bytes_d);
        expect_served(bytes_d, written->version_id);
        expect_served(bytes_a, id_a);
        for (size_t i = 0; i < kWide; ++i) {
            SCOPED_TRACE(::testing::Message() << "disk " << i);
            const auto held = versions(files()[i].meta);
            ASSERT_FALSE(held.empty());
            EXPECT_EQ(std::get<0>(held.front()), written->version_id);
            for (const auto& v : held) EXPECT_LE(std::get<2>(v), std::get<2>(held.front()));
        }
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
