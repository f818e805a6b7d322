// A write acknowledges only under a lock that the lock table still holds for it once its
// commit has ended. The table here forgets the writer while the commit is held on half of
// the disks: its entry lapses (the table's clock passes the lease while the writer's own
// clock does not) or the table starts empty (a lock node that restarted). A read
// meanwhile takes the key's lock and takes the half-made commit back. Whatever the
// writer answers, what it acknowledged reads whole ever after, and what it did not
// acknowledge never costs the version it would have replaced.

#include "engine/engine_fixture.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zendrova_storage::testing {
namespace {

using namespace std::chrono_literals;
using zendrovad::LockServer;

constexpr size_t kDisks = 6;
const ClusterShape kShape{1, kDisks, kDisks, 2};
const std::string kKey = "dir/k";
// The disks of the set whose commit waits until the lock is lost (and the read is done).
constexpr size_t kHeldFrom = 3;

enum class Op { kPut, kComplete, kDelete, kDeleteObjects };

struct LostLockCase {
    const char* name;
    Op op;
    size_t size;            // of the new object (the upload's one part for kComplete)
    const char* commit_op;  // the disk operation of the op's commit
    bool restart;           // the table starts empty; otherwise the entry only lapses
    bool read_meanwhile;    // a read comes while the commit is held
};

// The write under test: success or why it was not acknowledged.
Task<Result<void, StorageError>> write(Engine* e, Op op, std::string bytes, std::string upload,
                                       std::string part_etag) {
    switch (op) {
        case Op::kPut: {
            std::unique_ptr<ByteStream> body = body_of(bytes);
            Task<Result<ObjectInfo, StorageError>> put =
                e->put("bkt", kKey, bytes.size(), *body, std::nullopt);
            Result<ObjectInfo, StorageError> done = co_await std::move(put);
            if (!done) co_return unexpected(std::move(done).error());
            co_return Result<void, StorageError>{};
        }
        case Op::kComplete: {
            Task<Result<ObjectInfo, StorageError>> complete =
                e->complete_multipart_upload("bkt", kKey, upload, {{1, part_etag}});
            Result<ObjectInfo, StorageError> done = co_await std::move(complete);
            if (!done) co_return unexpected(std::move(done).error());
            co_return Result<void, StorageError>{};
        }
        case Op::kDelete: {
            Task<Result<void, StorageError>> del = e->delete_("bkt", kKey);
            co_return co_await std::move(del);
        }
        case Op::kDeleteObjects: {
            Task<std::vector<Result<void, StorageError>>> del =
                e->delete_objects("bkt", std::vector<std::string>{kKey});
            std::vector<Result<void, StorageError>> each = co_await std::move(del);
            co_return std::move(each.at(0));
        }
    }
    co_return Result<void, StorageError>{};
}

// Whether the commit is done on the disks before `held_from` (their newest record is no
// longer the one with `older_etag`) and held on every disk from there on.
Task<bool> commit_half_done(EngineHarness* h, const char* commit_op, std::string older_etag,
                            size_t held_from = kHeldFrom) {
    const std::string held = std::string(commit_op) + " bkt";
    for (size_t i = held_from; i < kDisks; ++i) {
        const std::vector<std::string>& calls = h->fault(i).calls();
        if (std::none_of(calls.begin(), calls.end(),
                         [&](const std::string& call) { return call.starts_with(held); })) {
            co_return false;
        }
    }
    for (size_t i = 0; i < held_from; ++i) {
        Task<Result<FileInfo, IoError>> read =
            h->fault(i).inner().read_version("", "bkt", kKey, std::nullopt, false);
        Result<FileInfo, IoError> newest = co_await std::move(read);
        if (newest && newest->metadata["etag"] == older_etag) co_return false;
    }
    co_return true;
}

struct Meanwhile {
    bool half_done = false;
    std::optional<Result<std::string, StorageError>> seen;  // the read's, when one came
};

// Waits until the commit is half done, then makes the table forget the writer, reads the
// key when the case says so, and lets the held disks commit.
Task<Meanwhile> lose_the_lock(EngineHarness* h, LockServer* locks,
                              std::shared_ptr<LockServer::Duration> table_shift,
                              const LostLockCase* c, std::string older_etag) {
    Meanwhile out;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        Task<bool> look = commit_half_done(h, c->commit_op, older_etag);
        out.half_done = co_await std::move(look);
        if (out.half_done) break;
        co_await zendrova_io::sleep(2ms);
    }
    // The table's clock passes the writer's lease; the writer's own clock does not.
    *table_shift += locks->validity() + 1s;
    if (c->restart) locks->expire_old();
    if (c->read_meanwhile) {
        Task<Result<std::string, StorageError>> read = read_whole(h->engine(), "bkt", kKey);
        out.seen = co_await std::move(read);
    }
    for (size_t i = kHeldFrom; i < kDisks; ++i) h->fault(i).let_through(c->commit_op);
    co_return out;
}

Task<std::tuple<Result<void, StorageError>, Meanwhile>> write_while_lost(
    EngineHarness* h, LockServer* locks, std::shared_ptr<LockServer::Duration> table_shift,
    const LostLockCase* c, std::string bytes, std::string upload, std::string part_etag,
    std::string older_etag) {
    Task<Result<void, StorageError>> writing =
        write(&h->engine(), c->op, std::move(bytes), std::move(upload), std::move(part_etag));
    Task<Meanwhile> losing = lose_the_lock(h, locks, std::move(table_shift), c, older_etag);
    co_return co_await zendrova_io::when_all(std::move(writing), std::move(losing));
}

class LockProofTest : public EngineTest {
protected:
    // A fresh cluster whose one lock table reads a clock the test can move forward.
    void open_with_table_clock() {
        h_.reset();
        dir_.emplace("zv-engine");
        table_shift_ = std::make_shared<LockServer::Duration>(LockServer::Duration::zero());
        std::shared_ptr<LockServer::Duration> shift = table_shift_;
        locks_ = LockServer::with_validity(LockServer::kDefaultValidity,
                                           [shift] { return LockServer::Clock::now() + *shift; });
        h_ = std::make_unique<EngineHarness>(dir_->path(), kShape, locks_);
        auto made = run(engine().create_bucket("bkt", new_bucket_meta()));
        ASSERT_TRUE(made.has_value()) << made.error().message();
    }

    std::shared_ptr<LockServer::Duration> table_shift_;
};

TEST_F(LockProofTest, AWriteWhoseLockTheTableLostDuringItsCommitIsNotAcknowledged) {
    const LostLockCase cases[] = {
        {"PUT inline, entry lapses", Op::kPut, 5000, "rename_data", false, true},
        {"PUT erasure-coded, entry lapses", Op::kPut, 200000, "rename_data", false, true},
        {"PUT erasure-coded, table restarts", Op::kPut, 200000, "rename_data", true, true},
        {"completion, entry lapses", Op::kComplete, 200000, "rename_data", false, true},
        {"DELETE, table restarts", Op::kDelete, 0, "delete_version", true, false},
        {"DeleteObjects, table restarts", Op::kDeleteObjects, 0, "delete_batch", true, false},
    };
    for (const LostLockCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_with_table_clock();
        // The version a commit replaces has a data directory of its own: an overwrite that
        // removed it before its lock was confirmed would leave the key unreadable.
        const std::string older = test_bytes(300000, 1);
        ASSERT_TRUE(put("bkt", kKey, older).has_value());
        const std::string newer = test_bytes(c.size, 2);
        std::string upload;
        std::string part_etag;
        if (c.op == Op::kComplete) {
            auto id = run(engine().create_multipart_upload("bkt", kKey, std::nullopt));
            ASSERT_TRUE(id.has_value()) << id.error().message();
            upload = *id;
            auto body = body_of(newer);
            auto part = run(engine().upload_part("bkt", kKey, upload, 1, newer.size(), *body));
            ASSERT_TRUE(part.has_value()) << part.error().message();
            part_etag = part->etag;
        }
        for (size_t i = kHeldFrom; i < kDisks; ++i) h().fault(i).hold(c.commit_op);

        auto [written, meanwhile] = run(write_while_lost(&h(), locks_.get(), table_shift_, &c,
                                                         newer, upload, part_etag, md5_hex(older)));
        ASSERT_TRUE(meanwhile.half_done);
        if (meanwhile.seen) {
            // The read found the commit on half of the disks and took it back.
            ASSERT_TRUE(meanwhile.seen->has_value()) << meanwhile.seen->error().message();
            EXPECT_EQ(md5_hex(**meanwhile.seen), md5_hex(older));
        }
        EXPECT_FALSE(written.has_value()) << "acknowledged under a lock the table lost";
        if (!written) {
            EXPECT_EQ(written.error().kind(), StorageErrorKind::LockLost)
                << written.error().message();
        }

        const bool deletes = c.op == Op::kDelete || c.op == Op::kDeleteObjects;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            auto got = get("bkt", kKey);
            if (deletes) {
                // Not acknowledged, a delete may still have happened; the key never reads
                // as anything but the older version or absent.
                if (got) {
                    EXPECT_FALSE(written.has_value());
                    EXPECT_EQ(md5_hex(*got), md5_hex(older));
                } else {
                    EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectNotFound)
                        << got.error().message();
                }
            } else {
                ASSERT_TRUE(got.has_value()) << got.error().message();
                EXPECT_EQ(md5_hex(*got), md5_hex(written ? newer : older));
            }
        }
    }
}

// A write whose lock lapsed while its operations were held on some disks (a frozen node,
// a queue that does not drain); a second writer takes the key and is acknowledged; then
// the held operations land. The disks refuse them (their lock table holds the key for
// the second writer, or for nobody by then): the late writer is not acknowledged, and
// the second writer's version stays whole on every disk.
struct LateWriteCase {
    const char* name;
    Op op;        // kPut or kDelete
    size_t size;  // of the late writer's object (kPut)
    size_t held;  // the last disks of the set, where the late writer's commit waits
};

struct Overtaken {
    bool half_done = false;
    std::optional<Result<ObjectInfo, StorageError>> second;  // the second writer's PUT
};

// Waits until the late writer's commit is done on the first disks and held on the last
// `c->held`, lets its entry lapse in the table, PUTs `second` (its own calls pass the
// held ones), then lets the held calls land.
Task<Overtaken> overtake(EngineHarness* h, LockServer* locks,
                         std::shared_ptr<LockServer::Duration> table_shift, const LateWriteCase* c,
                         const char* commit_op, std::string second, std::string older_etag) {
    Overtaken out;
    const size_t held_from = kDisks - c->held;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        Task<bool> look = commit_half_done(h, commit_op, older_etag, held_from);
        out.half_done = co_await std::move(look);
        if (out.half_done) break;
        co_await zendrova_io::sleep(2ms);
    }
    *table_shift += locks->validity() + 1s;
    for (size_t i = held_from; i < kDisks; ++i) h->fault(i).hold_no_more(commit_op);
    std::unique_ptr<ByteStream> body = body_of(second);
    Task<Result<ObjectInfo, StorageError>> put =
        h->engine().put("bkt", kKey, second.size(), *body, std::nullopt);
    out.second = co_await std::move(put);
    for (size_t i = held_from; i < kDisks; ++i) h->fault(i).let_through(commit_op);
    co_return out;
}

Task<std::tuple<Result<void, StorageError>, Overtaken>> write_then_overtake(
    EngineHarness* h, LockServer* locks, std::shared_ptr<LockServer::Duration> table_shift,
    const LateWriteCase* c, const char* commit_op, std::string first, std::string second,
    std::string older_etag) {
    Task<Result<void, StorageError>> writing = write(&h->engine(), c->op, std::move(first), "", "");
    Task<Overtaken> overtaking = overtake(h, locks, std::move(table_shift), c, commit_op,
                                          std::move(second), std::move(older_etag));
    co_return co_await zendrova_io::when_all(std::move(writing), std::move(overtaking));
}

TEST_F(LockProofTest, TheLateOperationsOfAWriteThatLostItsLockCostTheNextWriterNothing) {
    const LateWriteCase cases[] = {
        {"PUT erasure-coded, held on 3", Op::kPut, 200000, 3},
        {"PUT erasure-coded, held on 4", Op::kPut, 200000, 4},
        {"PUT inline, held on 4", Op::kPut, 5000, 4},
        {"DELETE, held on 3", Op::kDelete, 0, 3},
        {"DELETE, held on 4", Op::kDelete, 0, 4},
    };
    for (const LateWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        open_with_table_clock();
        const std::string older = test_bytes(300000, 1);
        ASSERT_TRUE(put("bkt", kKey, older).has_value());
        const char* commit_op = c.op == Op::kPut ? "rename_data" : "delete_version";
        for (size_t i = kDisks - c.held; i < kDisks; ++i) h().fault(i).hold(commit_op);
        const std::string late = test_bytes(c.size, 2);
        const std::string second = test_bytes(250000, 3);

        auto [written, overtaken] = run(write_then_overtake(
            &h(), locks_.get(), table_shift_, &c, commit_op, late, second, md5_hex(older)));
        ASSERT_TRUE(overtaken.half_done);
        ASSERT_TRUE(overtaken.second.has_value());
        ASSERT_TRUE(overtaken.second->has_value()) << overtaken.second->error().message();
        EXPECT_FALSE(written.has_value()) << "acknowledged under a lock another writer took";
        if (!written) {
            EXPECT_EQ(written.error().kind(), StorageErrorKind::LockLost)
                << written.error().message();
        }

        // Nothing of the late writer landed after the second writer's commit: every disk
        // holds the second writer's version, which reads whole.
        for (size_t i = 0; i < kDisks; ++i) {
            SCOPED_TRACE(i);
            auto newest =
                run(h().fault(i).inner().read_version("", "bkt", kKey, std::nullopt, false));
            ASSERT_TRUE(newest.has_value()) << newest.error().message();
            EXPECT_EQ(newest->metadata["etag"], md5_hex(second));
        }
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            auto got = get("bkt", kKey);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(md5_hex(*got), md5_hex(second));
        }
    }
}

// Waits until every disk has been asked `op` on the key more often than `before[i]`, then
// moves the table's clock past every lease and lets those calls go on.
Task<bool> lapse_once_asked(EngineHarness* h, LockServer* locks,
                            std::shared_ptr<LockServer::Duration> table_shift, std::string op,
                            std::vector<size_t> before) {
    const std::string call = op + " bkt " + kKey;
    const auto asked = [&](size_t i) {
        const std::vector<std::string>& calls = h->fault(i).calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call)) > before[i];
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < give_up) {
        all = true;
        for (size_t i = 0; i < kDisks; ++i) all = all && asked(i);
        if (!all) co_await zendrova_io::sleep(2ms);
    }
    *table_shift += locks->validity() + 1s;
    for (size_t i = 0; i < kDisks; ++i) h->fault(i).let_through(op);
    co_return all;
}

Task<std::tuple<Result<void, StorageError>, bool>> write_and_lapse(
    EngineHarness* h, LockServer* locks, std::shared_ptr<LockServer::Duration> table_shift,
    std::string bytes, std::vector<size_t> before) {
    Task<Result<void, StorageError>> writing =
        write(&h->engine(), Op::kPut, std::move(bytes), "", "");
    Task<bool> lapsing =
        lapse_once_asked(h, locks, std::move(table_shift), "check_file", std::move(before));
    co_return co_await zendrova_io::when_all(std::move(writing), std::move(lapsing));
}

// A PUT cut after half of the disks committed it over an acknowledged version (its writer
// died), then a PUT whose lock the table loses while it looks at the key: its take-back and
// its commit are refused on every disk. The refused commit changed nothing there: the disks
// that made the cut commit keep the version before as their backup, so a read takes the
// cut commit back and the version before reads whole, and the next write goes through.
TEST_F(LockProofTest, AWriteRefusedOverACutCommitCostsTheVersionBeforeNothing) {
    for (const size_t older_size : {size_t{3000}, size_t{300000}}) {
        SCOPED_TRACE(older_size);
        open_with_table_clock();
        const std::string older = test_bytes(older_size, 1);
        ASSERT_TRUE(put("bkt", kKey, older).has_value());
        // The cut: its writer commits on the first disks, then is gone (no undo).
        const IoError gone = IoError::io_custom(OsErrorKind::Other, "process gone");
        constexpr const char* kUndoOps[] = {"delete_version", "delete", "rename_file"};
        for (size_t i = 0; i < kDisks; ++i) {
            if (i >= kHeldFrom) h().fault(i).fail("rename_data", gone);
            for (const char* op : kUndoOps) h().fault(i).fail(op, gone);
        }
        EXPECT_FALSE(put("bkt", kKey, test_bytes(70000, 2)).has_value());
        std::vector<size_t> asked;
        for (size_t i = 0; i < kDisks; ++i) {
            for (const char* op : {"rename_data", "delete_version", "delete", "rename_file"}) {
                h().fault(i).heal(op);
            }
            h().fault(i).hold("check_file");
            const std::vector<std::string>& calls = h().fault(i).calls();
            asked.push_back(static_cast<size_t>(
                std::count(calls.begin(), calls.end(), "check_file bkt " + kKey)));
        }

        auto [written, lapsed] =
            run(write_and_lapse(&h(), locks_.get(), table_shift_, test_bytes(2000, 3), asked));
        ASSERT_TRUE(lapsed);
        EXPECT_FALSE(written.has_value()) << "acknowledged under a lock the table lost";

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            auto got = get("bkt", kKey);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(md5_hex(*got), md5_hex(older));
        }
        const std::string later = test_bytes(5000, 4);
        ASSERT_TRUE(put("bkt", kKey, later).has_value());
        auto got = get("bkt", kKey);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(md5_hex(*got), md5_hex(later));
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
