// A disk opened with a lease table applies an operation that changes a key's versions
// only while the table holds the operation's lock; a refused one changes nothing.

#include "test_support.h"
#include "zendrova_io/lease_table.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_io::testing {
namespace {

// A lease table holding exactly the (resource, owner) pairs the test grants.
class GrantedLeases final : public LeaseTable {
public:
    void grant(const WriteLock& lock) {
        std::lock_guard g(mu_);
        held_.insert({lock.resource, lock.uid});
    }
    void revoke(const WriteLock& lock) {
        std::lock_guard g(mu_);
        held_.erase({lock.resource, lock.uid});
    }
    // Holds `lock` for the next `answers` questions about it only: a lease that lapses
    // while an operation under it is under way.
    void lapse_after(const WriteLock& lock, int answers) {
        std::lock_guard g(mu_);
        held_.insert({lock.resource, lock.uid});
        answers_left_[{lock.resource, lock.uid}] = answers;
    }
    bool holds(std::string_view resource, std::string_view uid) const override {
        std::lock_guard g(mu_);
        const std::pair<std::string, std::string> key{std::string(resource), std::string(uid)};
        if (auto left = answers_left_.find(key); left != answers_left_.end()) {
            if (left->second == 0) return false;
            --left->second;
        }
        return held_.contains(key);
    }

private:
    mutable std::mutex mu_;
    std::set<std::pair<std::string, std::string>> held_;
    mutable std::map<std::pair<std::string, std::string>, int> answers_left_;
};

const WriteLock kHeld{"b/k", "writer-now"};
const WriteLock kLapsed{"b/k", "writer-before"};

class WriteLockTest : public BucketTest {
protected:
    void SetUp() override {
        BucketTest::SetUp();
        // The same disk again, answering to the table.
        backend_.reset();
        auto b = LocalFsBackend::open(root_, leases_);
        ASSERT_TRUE(b.has_value()) << b.error().message();
        backend_.emplace(std::move(b).value());
        leases_->grant(kHeld);
    }

    // Every file below the bucket's object `key` with its content: what a refused operation
    // must leave as it was.
    std::vector<std::pair<std::string, std::string>> object_files(const std::string& key = "k") {
        std::vector<std::pair<std::string, std::string>> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(obj(key), ec);
             !ec && it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), obj(key)).string();
            out.emplace_back(rel, it->is_regular_file() ? slurp(it->path()) : std::string("/"));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<GrantedLeases> leases_ = std::make_shared<GrantedLeases>();
};

TEST_F(WriteLockTest, AnOperationWhoseLockIsNotHeldChangesNothing) {
    // b/k holds V1 (data kD1), committed under the lock; V2 is staged.
    ASSERT_TRUE(commit("k", make_version(kV1, 1000, kD1), "up-1").has_value());
    const FileInfo v2 = make_version(kV2, 2000, kD2);
    stage_data_dir("up-2", kD2);
    const std::vector<std::pair<std::string, std::string>> before = object_files();

    const struct {
        const char* name;
        std::function<Result<void, IoError>(const WriteLock&)> op;
    } ops[] = {
        {"commit",
         [&](const WriteLock& l) -> Result<void, IoError> {
             auto r = run(disk().rename_data(kStaging, "up-2", v2, "b", "k", l));
             if (!r) return unexpected(std::move(r).error());
             return {};
         }},
        {"whole delete",
         [&](const WriteLock& l) {
             return run(disk().delete_version("b", "k", FileInfo{}, false, DeleteOptions{}, l));
         }},
        {"undo of the commit",
         [&](const WriteLock& l) {
             return run(disk().delete_version("b", "k", make_version(kV1, 1000, kD1), false,
                                              DeleteOptions{false, true, CommitEffect::Created},
                                              l));
         }},
        {"batch delete",
         [&](const WriteLock& l) -> Result<void, IoError> {
             auto r = run(disk().delete_batch("b", {"k"}, true, {l}));
             if (!r) return unexpected(std::move(r).error());
             return std::move(r->at(0));
         }},
    };
    for (const WriteLock& refused : {kLapsed, WriteLock{"b/other", kHeld.uid}}) {
        for (const auto& o : ops) {
            SCOPED_TRACE(std::string(o.name) + " under " + refused.resource + "/" + refused.uid);
            Result<void, IoError> r = o.op(refused);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), IoError::lock_not_held(refused.resource));
            EXPECT_EQ(object_files(), before);
            // The staged version is still whole where its writer left it.
            EXPECT_EQ(slurp(at(std::string(kStaging) + "/up-2/" + kD2 + "/part.1")), "shard-bytes");
            EXPECT_FALSE(fs::exists(obj("k/obj.meta.bkp")));
        }
    }

    // Under the held lock the same commit lands.
    ASSERT_TRUE(run(disk().rename_data(kStaging, "up-2", v2, "b", "k", kHeld)).has_value());
    EXPECT_EQ(stored_ids(obj("k/obj.meta")), (std::vector<std::string>{kV2, kV1}));
}

TEST_F(WriteLockTest, EachStepThatChangesWhatReadersSeeAsksTheTable) {
    // A commit that creates the object leaves no directory behind when refused.
    stage_data_dir("up-new", kD1);
    auto created = run(disk().rename_data(kStaging, "up-new", make_version(kV1, 1000, kD1), "b",
                                          "new/key", kLapsed));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind(), IoErrorKind::LockNotHeld);
    EXPECT_FALSE(fs::exists(obj("new")));

    // Each form of the undo: the backup restored, the record rewritten, the object removed.
    const auto first = make_version(kV1, 1000, kD1);
    auto made = commit("k", first, "up-1");
    ASSERT_TRUE(made.has_value());
    const FileInfo replacing = make_version(kV1, 1500, kD2);  // same id: leaves a backup
    stage_data_dir("up-2", kD2);
    auto replaced = run(disk().rename_data(kStaging, "up-2", replacing, "b", "k", kHeld));
    ASSERT_TRUE(replaced.has_value());
    ASSERT_TRUE(fs::exists(obj("k/obj.meta.bkp")));
    const FileInfo added = make_version(kV2, 2000, kD3);
    stage_data_dir("up-3", kD3);
    auto beside = run(disk().rename_data(kStaging, "up-3", added, "b", "k", kHeld));
    ASSERT_TRUE(beside.has_value());
    const auto undo = [&](const FileInfo& fi, const RenameDataResp& answer, const WriteLock& l) {
        return run(disk().delete_version("b", "k", fi, false,
                                         DeleteOptions{false, true, answer.effect}, l));
    };
    const std::vector<std::pair<std::string, std::string>> before = object_files();
    for (const auto& [undone, answer] :
         {std::pair{added, *beside}, std::pair{replacing, *replaced}}) {
        SCOPED_TRACE(undone.version_id);
        auto r = undo(undone, answer, kLapsed);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), IoErrorKind::LockNotHeld);
        EXPECT_EQ(object_files(), before);
    }
    // Held: the added version goes (the record rewritten), then the replaced one comes back
    // from the backup, then the undo of the object's first commit removes it.
    ASSERT_TRUE(undo(added, *beside, kHeld).has_value());
    EXPECT_EQ(stored_ids(obj("k/obj.meta")), std::vector<std::string>{kV1});
    ASSERT_TRUE(undo(replacing, *replaced, kHeld).has_value());
    auto restored = run(disk().read_version("", "b", "k", std::nullopt, false));
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->mod_time_ms, 1000u);
    leases_->revoke(kHeld);
    EXPECT_EQ(undo(first, *made, kHeld).error().kind(), IoErrorKind::LockNotHeld);
    EXPECT_TRUE(fs::exists(obj("k/obj.meta")));
    leases_->grant(kHeld);
    ASSERT_TRUE(undo(first, *made, kHeld).has_value());
    EXPECT_FALSE(fs::exists(obj("k")));
}

// A commit of a version over another writer's commit of the same version that is not
// settled yet (still under way, or cut by a crash): the disk holds that commit's record and
// its backup, the version before, which that commit's undo or a take-back needs. A commit
// that gives up there, refused or failing at any step, leaves both byte for byte as they
// were and nothing of its own; the version before then comes back whole.
TEST_F(WriteLockTest, ACommitThatGivesUpLeavesTheRecordAndItsBackupAsTheyWere) {
    const std::string key = "p/k";
    const WriteLock first{"b/p/k", "writer-first"};
    const WriteLock other{"b/p/k", "writer-other"};
    const struct {
        const char* name;
        std::function<void()> arrange;  // for the other writer's commit
        WriteLock lock;                 // the other writer's
        IoErrorKind refusal;
    } cases[] = {
        {"refused at once", [] {}, other, IoErrorKind::LockNotHeld},
        {"lock lapsed under way", [&] { leases_->lapse_after(other, 1); }, other,
         IoErrorKind::LockNotHeld},
        {"an object above", [&] { spit(obj("p/obj.meta"), "in the way"); }, kHeld,
         IoErrorKind::FileAlreadyExists},
        {"no data on this disk", [&] { fs::remove_all(at(std::string(kStaging) + "/up-other")); },
         kHeld, IoErrorKind::FileNotFound},
        {"staged data unusable",
         [&] {
             fs::remove_all(at(std::string(kStaging) + "/up-other/") + kD3);
             spit(at(std::string(kStaging) + "/up-other/") + kD3, "not a directory");
         },
         kHeld, IoErrorKind::Io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(obj("p"));
        leases_->grant(first);
        // The version before, then the first writer's commit over it: its record and the
        // backup of the version before.
        stage_data_dir("up-0", kD1);
        ASSERT_TRUE(
            run(disk().rename_data(kStaging, "up-0", make_version("null", 1000, kD1), "b", key, {}))
                .has_value());
        const FileInfo unsettled = make_version("null", 2000, kD2);
        stage_data_dir("up-first", kD2);
        auto replaced = run(disk().rename_data(kStaging, "up-first", unsettled, "b", key, first));
        ASSERT_TRUE(replaced.has_value());
        ASSERT_EQ(replaced->effect, CommitEffect::Replaced);
        const std::string record = slurp(obj(key + "/obj.meta"));
        const std::string backup = slurp(obj(key + "/obj.meta.bkp"));
        const auto before = object_files(key);

        stage_data_dir("up-other", kD3);
        c.arrange();
        auto r = run(disk().rename_data(kStaging, "up-other", make_version("null", 3000, kD3), "b",
                                        key, c.lock));
        ASSERT_FALSE(r.has_value()) << "committed";
        EXPECT_EQ(r.error().kind(), c.refusal) << r.error().message();
        EXPECT_EQ(slurp(obj(key + "/obj.meta")), record);
        EXPECT_EQ(slurp(obj(key + "/obj.meta.bkp")), backup);
        EXPECT_EQ(object_files(key), before);
        fs::remove(obj("p/obj.meta"));

        // The first writer's undo puts the version before back.
        ASSERT_TRUE(run(disk().delete_version("b", key, unsettled, false,
                                              DeleteOptions{false, true, replaced->effect}, first))
                        .has_value());
        auto back = run(disk().read_version("", "b", key, std::nullopt, false));
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->mod_time_ms, 1000u);
        EXPECT_EQ(back->data_dir, kD1);
        fs::remove_all(at(std::string(kStaging) + "/up-other"));
    }
}

TEST_F(WriteLockTest, ABatchAsksPerKeyAndAnEmptyLockIsNotChecked) {
    ASSERT_TRUE(commit("k", make_version(kV1, 1000, "", "one"), "up-1").has_value());
    ASSERT_TRUE(commit("j", make_version(kV1, 1000, "", "two"), "up-2").has_value());
    ASSERT_TRUE(commit("i", make_version(kV1, 1000, "", "three"), "up-3").has_value());
    auto batch = run(disk().delete_batch("b", {"k", "j", "i"}, true,
                                         {kHeld, WriteLock{"b/j", "gone"}, WriteLock{}}));
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_TRUE((*batch)[0].has_value());
    ASSERT_FALSE((*batch)[1].has_value());
    EXPECT_EQ((*batch)[1].error(), IoError::lock_not_held("b/j"));
    EXPECT_TRUE((*batch)[2].has_value());
    EXPECT_FALSE(fs::exists(obj("k")));
    EXPECT_TRUE(fs::exists(obj("j/obj.meta")));
    EXPECT_FALSE(fs::exists(obj("i")));

    // One lock per path, or the call fails whole.
    auto uneven = run(disk().delete_batch("b", {"j"}, true, {}));
    ASSERT_FALSE(uneven.has_value());
    EXPECT_EQ(uneven.error().kind(), IoErrorKind::InvalidArgument);
    EXPECT_TRUE(fs::exists(obj("j/obj.meta")));
}

// The delete of a key without a record asks the table once it finds what the key's writes
// left there, before it removes any of it; one that finds nothing of the key's (the way to
// a key below) answers as for a key without a directory, whatever the lock.
TEST_F(WriteLockTest, ADeleteOfWhatAKeyWithoutARecordLeftAsksTheTable) {
    const std::string shard = obj(std::string("k/") + kD1 + "/part.1");
    spit(shard, "shard-bytes");
    const auto delete_k = [&](const WriteLock& l) {
        return run(disk().delete_version("b", "k", FileInfo{}, false, DeleteOptions{}, l));
    };
    EXPECT_EQ(delete_k(kLapsed).error(), IoError::lock_not_held(kLapsed.resource));
    EXPECT_EQ(slurp(shard), "shard-bytes");
    EXPECT_EQ(delete_k(kHeld).error(), IoError::file_not_found("b", "k"));
    EXPECT_FALSE(fs::exists(obj("k")));

    ASSERT_TRUE(commit("k/sub", make_version(kV1, 1000, "", "below"), "up-1").has_value());
    EXPECT_EQ(delete_k(kLapsed).error(), IoError::file_not_found("b", "k"));
    EXPECT_TRUE(fs::exists(obj("k/sub/obj.meta")));
}

// A disk opened without a table (tools, tests of the disk alone) applies every operation.
using NoLeaseTableTest = BucketTest;

TEST_F(NoLeaseTableTest, EveryOperationIsApplied) {
    stage_data_dir("up-1", kD1);
    ASSERT_TRUE(
        run(disk().rename_data(kStaging, "up-1", make_version(kV1, 1000, kD1), "b", "k", kLapsed))
            .has_value());
    ASSERT_TRUE(run(disk().delete_version("b", "k", FileInfo{}, false, DeleteOptions{}, kLapsed))
                    .has_value());
    EXPECT_FALSE(fs::exists(obj("k")));
}

}  // namespace
}  // namespace zendrova_io::testing
