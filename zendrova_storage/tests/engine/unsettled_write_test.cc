// A write over a key that holds a commit its writer left on some disks only (a half-made
// PUT or completion, cut after 3 of 6 disks committed, over an acknowledged version). The
// disks that committed keep the version before as their backup, and a take-back needs that
// backup: a write that then fails on one disk must not use it up, or the version before,
// acknowledged and readable until then, is unreadable for good. The write settles the key
// first; a key with nothing to settle costs the write no take-back.

#include "engine/engine_fixture.h"
#include "zendrova_io/out_of_descriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zendrova_storage::testing {
namespace {

constexpr size_t kDisks = 6;
constexpr size_t kParity = 2;
constexpr size_t kCommitted = kDisks / 2;
const std::string kKey = "dir/u";

// The operations a disk that cannot be reached fails at once.
constexpr const char* kDiskOps[] = {
    "read_version", "read_file",      "read_file_stream", "rename_data", "delete_version",
    "delete",       "rename_file",    "update_metadata",  "list_dir",    "stat_vol",
    "check_file",   "write_metadata", "make_dir_all",     "walk_dir",
};
// What a writer that dies in its commit no longer does: its own undo and clean-up.
constexpr const char* kUndoOps[] = {"delete_version", "delete", "rename_file", "update_metadata"};

// The write that is cut, and the write that then fails on one disk.
enum class Write { kPut, kCompletion };

class UnsettledWriteTest : public EngineTest {
protected:
    void open_set() { open(ClusterShape{1, kDisks, kDisks, kParity}); }

    FaultDisk& disk(size_t i) { return h().fault(h().set_positions("bkt", kKey)[i]); }

    // The writer of the next commit dies once `committed` disks (first in set order) made it.
    void die_after(size_t committed) {
        const IoError gone = IoError::io_custom(OsErrorKind::Other, "process gone");
        for (size_t i = 0; i < kDisks; ++i) {
            if (i >= committed) disk(i).fail("rename_data", gone);
            for (const char* op : kUndoOps) disk(i).fail(op, gone);
        }
    }
    void heal_all() {
        for (size_t i = 0; i < kDisks; ++i) {
            for (const char* op : kDiskOps) disk(i).heal(op);
        }
    }
    void cut_off(size_t i) {
        const IoError refused = IoError::io_kind(OsErrorKind::ConnectionRefused);
        for (const char* op : kDiskOps) disk(i).fail(op, refused);
    }

    // An upload of the key with one part; its parts as a completion lists them.
    std::pair<std::string, std::vector<CompletePart>> new_upload(const std::string& bytes) {
        auto id = run(engine().create_multipart_upload("bkt", kKey, std::nullopt));
        EXPECT_TRUE(id.has_value()) << id.error().message();
        if (!id) return {};
        auto body = body_of(bytes);
        auto part = run(engine().upload_part("bkt", kKey, *id, 1, bytes.size(), *body));
        EXPECT_TRUE(part.has_value()) << part.error().message();
        if (!part) return {};
        return {*id, {{1, part->etag}}};
    }

    Result<ObjectInfo, StorageError> complete(const std::string& id,
                                              const std::vector<CompletePart>& parts) {
        return run(engine().complete_multipart_upload("bkt", kKey, id, parts));
    }

    // `older` acknowledged as the key's version, then a completion of an upload of `cut`
    // whose writer died once kCommitted disks made its commit. Returns the upload, for a
    // retry of the completion.
    std::pair<std::string, std::vector<CompletePart>> cut_completion_over(const std::string& older,
                                                                          const std::string& cut) {
        EXPECT_TRUE(put("bkt", kKey, older).has_value());
        auto upload = new_upload(cut);
        EXPECT_FALSE(upload.first.empty());
        die_after(kCommitted);
        EXPECT_FALSE(complete(upload.first, upload.second).has_value());
        heal_all();
        return upload;
    }

    void expect_reads(const std::string& bytes) {
        auto got = get("bkt", kKey);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->size(), bytes.size());
        EXPECT_EQ(md5_hex(*got), md5_hex(bytes));
    }
};

struct FailingCase {
    Write cut;            // the write cut after kCommitted disks
    Write failing;        // the write after it that fails on `failing_disk`
    size_t failing_disk;  // in set order: among the disks that committed the cut write or not
    size_t older_size;    // the acknowledged version before (inline or erasure-coded)
    size_t failing_size;  // a failing PUT's body
};

// The version before the cut write stays readable through a write that fails on one disk,
// which is not acknowledged; the cut completion, tried again, then succeeds whole.
TEST_F(UnsettledWriteTest, AFailingWriteOverACutCommitKeepsTheVersionBefore) {
    const FailingCase cases[] = {
        {Write::kCompletion, Write::kPut, 5, 3000, 2000},
        {Write::kCompletion, Write::kPut, 0, 200000, 2000},
        {Write::kCompletion, Write::kPut, 4, 3000, 300000},
        {Write::kPut, Write::kPut, 5, 3000, 2000},
        {Write::kPut, Write::kPut, 1, 200000, 300000},
        {Write::kCompletion, Write::kCompletion, 5, 3000, 0},
        {Write::kCompletion, Write::kCompletion, 2, 200000, 0},
    };
    for (const FailingCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.cut == Write::kPut ? "PUT" : "completion") << " cut, then a "
                     << (c.failing == Write::kPut ? "PUT" : "completion") << " failing on disk "
                     << c.failing_disk << ", older " << c.older_size << " bytes");
        open_set();
        const std::string older = test_bytes(c.older_size, 1);
        ASSERT_TRUE(put("bkt", kKey, older).has_value());

        const std::string cut_bytes = test_bytes(70000, 2);
        std::string id;
        std::vector<CompletePart> parts;
        if (c.cut == Write::kCompletion) {
            std::tie(id, parts) = new_upload(cut_bytes);
            ASSERT_FALSE(id.empty());
            die_after(kCommitted);
            EXPECT_FALSE(complete(id, parts).has_value());
        } else {
            die_after(kCommitted);
            EXPECT_FALSE(put("bkt", kKey, cut_bytes).has_value());
        }
        heal_all();

        disk(c.failing_disk)
            .fail("rename_data", IoError::io_custom(OsErrorKind::Other, "bad disk"));
        if (c.failing == Write::kPut) {
            EXPECT_FALSE(put("bkt", kKey, test_bytes(c.failing_size, 3)).has_value());
        } else {
            EXPECT_FALSE(complete(id, parts).has_value());
        }
        heal_all();
        expect_reads(older);

        if (c.cut == Write::kCompletion) {
            auto done = complete(id, parts);
            ASSERT_TRUE(done.has_value()) << done.error().message();
            expect_reads(cut_bytes);
        }
        const std::string later = test_bytes(1000, 4);
        ASSERT_TRUE(put("bkt", kKey, later).has_value());
        expect_reads(later);
    }
}

// A disk of the older state cannot be reached when a PUT comes over a cut completion: the
// rest cannot tell the cut commit from an acknowledged one, and the PUT, which needs every
// disk, would only commit and undo on the others. It is refused before its commit; once the
// disk is back, the version before reads whole and the completion succeeds.
TEST_F(UnsettledWriteTest, AWriteThatCannotReachADiskLeavesACutCommitAsItIs) {
    open_set();
    const std::string older = test_bytes(3000, 1);
    const std::string cut_bytes = test_bytes(70000, 2);
    auto [id, parts] = cut_completion_over(older, cut_bytes);
    ASSERT_FALSE(id.empty());

    cut_off(4);  // even: a local disk also when odd disks are behind the internode RPC
    auto refused = put("bkt", kKey, test_bytes(2000, 3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::InsufficientOnlineDrives)
        << refused.error().message();
    heal_all();

    expect_reads(older);
    auto done = complete(id, parts);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    expect_reads(cut_bytes);
}

// One disk cannot tell what it holds of the key: its probe, its reads and its commit fail
// with an error that is not "not found" (an I/O error, or the node out of descriptors).
// The other disks show the cut commit; the write takes it back where it can and, since one
// disk could not tell, commits nothing (503: the client retries). Once the disk answers
// again, the version before reads whole, and the cut completion, tried again, succeeds.
struct SilentDiskCase {
    const char* name;
    int err;             // what the disk answers
    Write failing;       // the write over the cut completion
    size_t silent_disk;  // in set order: among the disks that committed the cut write or not
};

TEST_F(UnsettledWriteTest, AWriteOverACutCommitThatADiskCannotTellAboutCommitsNothing) {
    // What the disk fails: its read of the key's newest version (the place probe's) and
    // the commit.
    constexpr const char* kSilentOps[] = {"read_version", "rename_data"};
    const SilentDiskCase cases[] = {
        {"EIO on a disk of the older state, PUT", EIO, Write::kPut, 4},
        {"EIO on a disk of the cut commit, PUT", EIO, Write::kPut, 1},
        {"EIO on a disk of the older state, completion", EIO, Write::kCompletion, 3},
        {"EMFILE on a disk of the older state, PUT", EMFILE, Write::kPut, 5},
        {"EMFILE on a disk of the cut commit, completion", EMFILE, Write::kCompletion, 0},
    };
    for (const SilentDiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_set();
        const std::string older = test_bytes(200000, 1);
        const std::string cut_bytes = test_bytes(70000, 2);
        auto [id, parts] = cut_completion_over(older, cut_bytes);
        ASSERT_FALSE(id.empty());

        const IoError error = IoError::from_errno(c.err);
        for (const char* op : kSilentOps) disk(c.silent_disk).fail(op, error);
        auto refused =
            c.failing == Write::kPut ? put("bkt", kKey, test_bytes(2000, 3)) : complete(id, parts);
        ASSERT_FALSE(refused.has_value());
        // 503 either way: the node out of descriptors is busy (SlowDown), a disk that
        // cannot answer is one the write cannot do without.
        if (c.err == EMFILE) {
            ASSERT_NE(refused.error().io_error(), nullptr) << refused.error().message();
            EXPECT_TRUE(zendrova_io::is_out_of_descriptors(*refused.error().io_error()))
                << refused.error().message();
        } else {
            EXPECT_EQ(refused.error().kind(), StorageErrorKind::InsufficientOnlineDrives)
                << refused.error().message();
        }
        for (const char* op : kSilentOps) disk(c.silent_disk).heal(op);

        expect_reads(older);
        auto done = complete(id, parts);
        ASSERT_TRUE(done.has_value()) << done.error().message();
        expect_reads(cut_bytes);
    }
}

// A write over a key whose disks agree takes nothing back: it reads no backup at all.
TEST_F(UnsettledWriteTest, AWriteOverASettledKeyTakesNothingBack) {
    open_set();
    ASSERT_TRUE(put("bkt", kKey, test_bytes(3000, 1)).has_value());
    auto [id, parts] = new_upload(test_bytes(70000, 2));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(complete(id, parts).has_value());
    const std::string later = test_bytes(2000, 3);
    ASSERT_TRUE(put("bkt", kKey, later).has_value());
    expect_reads(later);
    for (size_t i = 0; i < kDisks; ++i) {
        for (const std::string& call : disk(i).calls()) {
            EXPECT_FALSE(call.ends_with("/obj.meta.bkp")) << "disk " << i << ": " << call;
        }
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
