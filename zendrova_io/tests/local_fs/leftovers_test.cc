// What writes leave behind: the start-up sweep of a system volume, removals on a disk that
// lost its trash, and what a crash leaves in a key's directory, which the key's next
// commit, take-back or delete clears.

#include "local_fs/test_support.h"
#include "zendrova_io/out_of_descriptors.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zendrova_io::testing {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// Sets the modification time of `path` to `ago` before now.
void age(const std::string& path, system_clock::duration ago) {
    const time_t when = system_clock::to_time_t(system_clock::now() - ago);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Only what nothing touched since before the cut-off goes: an old entry whose newest
// file is fresh belongs to a write still running.
TEST_F(BackendTest, StartUpSweepTakesOnlyEntriesUntouchedSinceTheCutOff) {
    const std::string staging = at(".zendrova.staging");
    struct Entry {
        const char* name;
        bool dir;
        bool old_top;
        bool old_inside;
        bool swept;
    };
    const Entry entries[] = {
        {"old-dir", true, true, true, true},
        {"old-file", false, true, true, true},
        {"fresh-dir", true, false, false, false},
        {"old-dir-fresh-shard", true, true, false, false},
        {"fresh-dir-old-shard", true, false, true, false},
    };
    for (const Entry& e : entries) {
        const std::string top = staging + "/" + e.name;
        if (!e.dir) {
            spit(top, "x");
        } else {
            fs::create_directories(top + "/data");
            spit(top + "/data/part.1", "shard");
            if (e.old_inside) {
                age(top + "/data/part.1", hours(2));
                age(top + "/data", hours(2));
            }
        }
        if (e.old_top) age(top, hours(2));
    }

    auto swept = disk().sweep_stale(".zendrova.staging", system_clock::now() - hours(1));
    ASSERT_TRUE(swept.has_value()) << swept.error().message();
    EXPECT_EQ(*swept, 2u);
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(staging + "/" + std::string(e.name)), !e.swept);
    }
    // A volume that is not there has nothing to sweep; a name outside the disk is refused.
    EXPECT_EQ(disk().sweep_stale("nosuch", system_clock::now()).value(), 0u);
    EXPECT_EQ(disk().sweep_stale("..", system_clock::now()).error().kind(),
              IoErrorKind::InvalidArgument);
}

// A write whose client trickles its body may leave its shard file untouched for longer
// than the cut-off: its open writer keeps the entry from the sweep, however old its files
// look; once the writer is gone, the entry is a leftover like any other.
TEST_F(BackendTest, SweepPassesEntriesAWriterHolds) {
    const std::string staging = at(".zendrova.staging");
    auto sink = run(disk().create_file_writer(".zendrova.staging", "slow/data/part.1", 10));
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    ASSERT_TRUE(run((*sink)->write_all(Bytes::copy_from(std::string_view("12345")))).has_value());
    for (const char* p : {"slow/data/part.1", "slow/data", "slow"})
        age(staging + "/" + p, hours(2));

    auto swept = disk().sweep_stale(".zendrova.staging", system_clock::now() - hours(1));
    ASSERT_TRUE(swept.has_value()) << swept.error().message();
    EXPECT_EQ(*swept, 0u);
    EXPECT_TRUE(fs::exists(staging + "/slow/data/part.1"));

    sink->reset();
    swept = disk().sweep_stale(".zendrova.staging", system_clock::now() - hours(1));
    ASSERT_TRUE(swept.has_value()) << swept.error().message();
    EXPECT_EQ(*swept, 1u);
    EXPECT_FALSE(fs::exists(staging + "/slow"));
}

// The clean-up of a write that failed because the process ran out of descriptors still
// removes its staging: a file or a directory directly in a system volume goes without a
// descriptor of its own.
TEST_F(BackendTest, StagingIsRemovedWithoutDescriptorsToSpare) {
    fs::create_directories(at(".zendrova.staging/tmp1/data"));
    spit(at(".zendrova.staging/tmp1/data/part.1"), "shard");
    spit(at(".zendrova.staging/loose"), "x");
    // The same kinds of calls once before: the sanitizers check an object's dynamic type
    // through a pipe the first time, and then remember it.
    fs::create_directories(at(".zendrova.staging/warm/data"));
    spit(at(".zendrova.staging/warm-file"), "x");
    (void)run(disk().check_file(".zendrova.sys", "x"));
    ASSERT_TRUE(run(disk().delete_(".zendrova.staging", "warm", true)).has_value());
    ASSERT_TRUE(run(disk().delete_(".zendrova.staging", "warm-file", false)).has_value());
    (void)run(disk().delete_(".zendrova.staging", "nosuch", true));
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    // Not one descriptor more: the limit at what is open, its gaps filled, so every open
    // fails with EMFILE.
    rlimit none = ours;
    none.rlim_cur = open_now;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    auto proof = run(disk().check_file(".zendrova.sys", "x"));
    auto dir = run(disk().delete_(".zendrova.staging", "tmp1", true));
    auto file = run(disk().delete_(".zendrova.staging", "loose", false));
    auto missing = run(disk().delete_(".zendrova.staging", "nosuch", true));
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);

    ASSERT_FALSE(proof.has_value());
    EXPECT_TRUE(is_out_of_descriptors(proof.error())) << proof.error().message();
    EXPECT_TRUE(dir.has_value()) << dir.error().message();
    EXPECT_TRUE(file.has_value()) << file.error().message();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), IoErrorKind::FileNotFound);
    EXPECT_EQ(dir_names(at(".zendrova.staging")), std::vector<std::string>{});
}

// A disk that lost its contents, trash included, can still remove what a failed write
// staged on it.
TEST_F(BackendTest, RecursiveDeleteWorksWithoutTheTrash) {
    fs::create_directories(at(".zendrova.staging/tmp1/data"));
    spit(at(".zendrova.staging/tmp1/data/part.1"), "shard");
    fs::remove_all(at(".zendrova.trash"));
    auto r = run(disk().delete_(".zendrova.staging", "tmp1", true));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(fs::exists(at(".zendrova.staging/tmp1")));
    EXPECT_TRUE(fs::is_directory(at(".zendrova.trash")));
}

// Data directories no record names: a cut commit's, and a second one.
constexpr const char* kLeft = "1a2b3c4d-0000-4000-8000-0000000000f1";
constexpr const char* kLeft2 = "1a2b3c4d-0000-4000-8000-0000000000f2";
// A commit's backup under its temporary name, as a commit killed before it put it in
// place leaves it.
constexpr const char* kTempBackup = ".obj.meta.bkp.0123456789abcdef0123456789abcdef.tmp";

class KeyLeftoversTest : public BucketTest {
protected:
    // A data directory with a shard file under b/<key>, no record naming it.
    void leave_data_dir(const std::string& key, const std::string& dir) {
        spit(obj(key + "/" + dir + "/part.1"), "shard-bytes");
    }
    void leave_temp_backup(const std::string& key) {
        spit(obj(key + "/" + kTempBackup), "a backup no commit put in place");
    }
    // Commits `fi` as b/<key> and fails the test unless it lands; the directory it
    // superseded stays, as when the writer died before the commit was acknowledged.
    RenameDataResp commit_ok(const std::string& key, const FileInfo& fi) {
        auto r = commit(key, fi, "up-" + std::to_string(++staged_));
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r ? *r : RenameDataResp{};
    }
    int staged_ = 0;
    std::error_code ec_;
};

// A commit clears what the key's writes left that no record names, and touches nothing a
// record or the backup names: another commit's temporary backup goes at once; a data
// directory that neither the new record nor the backup names is answered, to go once the
// commit is acknowledged, also one only the backup the commit replaced named.
TEST_F(KeyLeftoversTest, ACommitClearsWhatNoRecordNames) {
    const struct {
        const char* name;
        std::function<void(const std::string& key)> arrange;
        FileInfo version;
        std::vector<std::string> unnamed;  // answered for removal once acknowledged
        std::vector<std::string> after;    // the key's directory right after the commit
    } cases[] = {
        {"a killed commit's temporary backup",
         [&](const std::string& key) {
             commit_ok(key, make_version("null", 1000, kD1));
             leave_temp_backup(key);
         },
         make_version("null", 2000, kD2),
         {},
         {kD1, kD2, "obj.meta", "obj.meta.bkp"}},
        {"the data directory only the replaced backup names",
         [&](const std::string& key) {
             commit_ok(key, make_version("null", 1000, kD1));
             commit_ok(key, make_version("null", 2000, kD2));
         },
         make_version("null", 3000, kD3),
         {kD1},
         {kD1, kD2, kD3, "obj.meta", "obj.meta.bkp"}},
        {"a cut commit's data directory beside the versions",
         [&](const std::string& key) {
             commit_ok(key, make_version(kV1, 1000, kD1));
             leave_data_dir(key, kLeft);
         },
         make_version(kV2, 2000, kD2),
         {kLeft},
         {kD1, kD2, kLeft, "obj.meta"}},
        {"data and a temporary backup but no record",
         [&](const std::string& key) {
             leave_data_dir(key, kLeft);
             leave_data_dir(key, kLeft2);
             leave_temp_backup(key);
         },
         make_version(kV1, 1000, kD1),
         {kLeft, kLeft2},
         {kD1, kLeft, kLeft2, "obj.meta"}},
        {"the data directory the backup it keeps names",
         [&](const std::string& key) {
             commit_ok(key, make_version("null", 1000, kD1));
             commit_ok(key, make_version("null", 2000, kD2));
         },
         make_version(kV3, 3000, kD3),
         {},
         {kD1, kD2, kD3, "obj.meta", "obj.meta.bkp"}},
        {"what is no data directory",
         [&](const std::string& key) {
             commit_ok(key, make_version(kV1, 1000, kD1));
             spit(obj(key + "/notes/part.1"), "x");
             spit(obj(key + "/notes.txt"), "x");
         },
         make_version(kV2, 2000, kD2),
         {},
         {kD1, kD2, "notes", "notes.txt", "obj.meta"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "p/k" + std::to_string(n++);
        c.arrange(key);
        std::vector<std::string> unnamed =
            commit_ok(key, c.version).unnamed_data_dirs.value_or(std::vector<std::string>{});
        std::sort(unnamed.begin(), unnamed.end());
        EXPECT_EQ(unnamed, c.unnamed);
        std::vector<std::string> after = c.after;
        std::sort(after.begin(), after.end());
        EXPECT_EQ(dir_names(obj(key)), after);
        EXPECT_EQ(stored_ids(obj(key + "/obj.meta")).front(), c.version.version_id);
    }
}

// A writer killed inside a commit leaves its new backup under its temporary name (or, once
// it exchanged the two, the backup before under that name) in the key's directory, which
// may hold nothing else: the key's object went since, or the commit made the directory
// for a first version. The key's next commit removes such a backup, in a bucket volume and
// in the system volume alike (whose records, a bucket's, are written without a write lock
// or the key's place, and never taken back), and an empty directory becomes the object's;
// the object then reads. (The key's next delete takes them and the directory: see
// ADeleteOfAKeyWithoutARecordTakesWhatItsWritesLeft.)
TEST_F(KeyLeftoversTest, ACutCommitsTemporaryBackupGoesWithTheKeysNextCommit) {
    const struct {
        const char* name;
        const char* volume;
        bool record;       // the key holds a version
        bool temp_backup;  // and a cut commit's temporary backup
    } cases[] = {
        {"a temporary backup beside the record", "b", true, true},
        {"a temporary backup alone in the key's directory", "b", false, true},
        {"an empty key directory", "b", false, false},
        {"a temporary backup beside a system record", ".zendrova.sys", true, true},
        {"a temporary backup alone in a system key's directory", ".zendrova.sys", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string volume = c.volume;
        const std::string key = volume == "b"
                                    ? "p/cut" + std::to_string(n)
                                    : "buckets/cut" + std::to_string(n) + "/.metadata.bin";
        const std::string dir = root_ + "/" + volume + "/" + key;
        ++n;
        const auto commit_in = [&](const FileInfo& fi) {
            return run(disk().rename_data(kStaging, "up-" + std::to_string(++staged_), fi, volume,
                                          key, {}));
        };
        if (c.record) {
            ASSERT_TRUE(commit_in(make_version("null", 1000, "", "before")).has_value());
        }
        fs::create_directories(dir);
        if (c.temp_backup) spit(dir + "/" + kTempBackup, "a backup no commit put in place");

        auto committed = commit_in(make_version("null", 2000, "", "after"));
        ASSERT_TRUE(committed.has_value()) << committed.error().message();
        std::vector<std::string> after{"obj.meta"};
        if (c.record) after.push_back("obj.meta.bkp");
        EXPECT_EQ(dir_names(dir), after);
        auto read = run(disk().read_version("", volume, key, std::nullopt, true));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(read->mod_time_ms, 2000u);
    }
}

// A take-back clears what no record names as it changes the record: the version before
// comes back from the backup, or only the added version goes, and what a crash left
// goes with the taken-back version's data.
TEST_F(KeyLeftoversTest, ATakeBackClearsWhatNoRecordNames) {
    // Replaced: the backup comes back. The cut commit's data directory was there before
    // the commit taken back, the temporary backup came after it.
    commit_ok("r", make_version("null", 1000, kD1));
    leave_data_dir("r", kLeft);
    const FileInfo replacing = make_version("null", 2000, kD2);
    const RenameDataResp replaced = commit_ok("r", replacing);
    ASSERT_EQ(replaced.effect, CommitEffect::Replaced);
    leave_temp_backup("r");
    ASSERT_TRUE(run(disk().delete_version("b", "r", replacing, false,
                                          DeleteOptions{false, true, replaced.effect}, {}))
                    .has_value());
    EXPECT_EQ(dir_names(obj("r")), (std::vector<std::string>{kD1, "obj.meta"}));

    // Added: only that version goes; the backup stays, and so does what it names.
    commit_ok("a", make_version("null", 1000, kLeft2));
    commit_ok("a", make_version("null", 2000, kD1));  // the backup names kLeft2
    leave_data_dir("a", kLeft);
    const FileInfo adding = make_version(kV2, 3000, kD2);
    const RenameDataResp added = commit_ok("a", adding);
    ASSERT_EQ(added.effect, CommitEffect::Added);
    leave_temp_backup("a");
    ASSERT_TRUE(run(disk().delete_version("b", "a", adding, false,
                                          DeleteOptions{false, true, added.effect}, {}))
                    .has_value());
    EXPECT_EQ(dir_names(obj("a")),
              (std::vector<std::string>{kD1, kLeft2, "obj.meta", "obj.meta.bkp"}));
    EXPECT_EQ(stored_ids(obj("a/obj.meta")), std::vector<std::string>{"null"});
}

// A delete of a key whose directory holds what its writes left but no record: all of it
// goes, and the directory with it (its empty parents too); a directory that is also the
// way to keys below keeps them. The answer is that of a key without an object.
TEST_F(KeyLeftoversTest, ADeleteOfAKeyWithoutARecordTakesWhatItsWritesLeft) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool batch;
        std::vector<std::string> kept;  // what stays of b/p/k, relative to it
        bool bucket_keeps_p;
    } cases[] = {
        {"data directories",
         [&] {
             leave_data_dir("p/k", kLeft);
             leave_data_dir("p/k", kLeft2);
         },
         false,
         {},
         false},
        {"a backup, a temporary backup and data, by a batch",
         [&] {
             leave_data_dir("p/k", kLeft);
             leave_temp_backup("p/k");
             spit(obj("p/k/obj.meta.bkp"), "a backup without its record");
         },
         true,
         {},
         false},
        {"an empty directory", [&] { fs::create_directories(obj("p/k")); }, false, {}, false},
        {"the way to keys below",
         [&] {
             commit_ok("p/k/sub", make_version(kV1, 1000, "", "below"));
             commit_ok(std::string("p/k/") + kD3, make_version(kV1, 1000, "", "named as data"));
             commit_ok(std::string("p/k/") + kD2 + "/deeper", make_version(kV1, 1000, "", "x"));
             leave_data_dir("p/k", kLeft);
             leave_temp_backup("p/k");
         },
         false,
         {kD2, kD3, "sub"},
         true},
        {"a neighbour",
         [&] { commit_ok("p/j", make_version(kV1, 1000, "", "j")); },
         false,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(obj("p"));
        c.arrange();
        Result<void, IoError> r{};
        if (c.batch) {
            auto batch = run(disk().delete_batch("b", {"p/k"}, true, {WriteLock{}}));
            ASSERT_TRUE(batch.has_value()) << batch.error().message();
            r = std::move(batch->at(0));
        } else {
            r = run(disk().delete_version("b", "p/k", FileInfo{}, false, DeleteOptions{}, {}));
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), IoError::file_not_found("b", "p/k"));
        EXPECT_EQ(dir_names(obj("p/k")), c.kept);
        EXPECT_EQ(fs::exists(obj("p")), c.bucket_keeps_p);
        // The objects below are whole.
        for (const auto& e : fs::recursive_directory_iterator(obj("p"), ec_)) {
            if (e.path().filename() != "obj.meta") continue;
            const std::string key = fs::relative(e.path().parent_path(), obj("")).string();
            EXPECT_TRUE(run(disk().read_version("", "b", key, std::nullopt, true)).has_value())
                << key;
        }
    }
}

// A batch of many keys removes at most its width at a time: with only a few descriptors
// more than one batch holds at most to spare, every key goes, objects with their data and
// keys without a record (deep, each looked at above) with what their writes left.
TEST_F(KeyLeftoversTest, ABatchOfManyKeysHoldsFewDescriptorsAtOnce) {
    // Twice as many stored keys as a batch removes at once (its width follows the budget).
    const size_t stored = 2 * delete_batch_width();
    std::vector<std::string> keys;
    for (size_t i = 0; i < stored; ++i) {
        keys.push_back("p/" + std::to_string(i) + "/k");
        commit_ok(keys.back(), make_version(kV1, 1000, kD1));
    }
    for (int i = 0; i < 8; ++i) {
        keys.push_back("q/a/b/c/d/e/f/g/h/" + std::to_string(i));
        leave_data_dir(keys.back(), kLeft);
    }
    // Each kind of call once before: the sanitizers check an object's dynamic type through a
    // pipe the first time, and then remember it.
    commit_ok("w/k", make_version(kV1, 1000, kD1));
    leave_data_dir("w/a/b/k", kLeft);
    ASSERT_TRUE(run(disk().delete_batch("b", {"w/k", "w/a/b/k"}, true, std::vector<WriteLock>(2)))
                    .has_value());
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    // Room for what one batch holds, and a few for the purge of what it moves to the trash:
    // the gaps below filled, and exactly that many left.
    const size_t kSpare = delete_batch_descriptors() + 8;
    rlimit low = ours;
    low.rlim_cur = open_now + kSpare;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    for (size_t i = 0; i < kSpare && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    auto batch = run(disk().delete_batch("b", keys, true, std::vector<WriteLock>(keys.size())));
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);

    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    ASSERT_EQ(batch->size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        if (i < stored) {
            EXPECT_TRUE((*batch)[i].has_value()) << (*batch)[i].error().message();
        } else {
            // A key without a record is answered as one without an object, which it is.
            ASSERT_FALSE((*batch)[i].has_value());
            EXPECT_EQ((*batch)[i].error().kind(), IoErrorKind::FileNotFound);
        }
        EXPECT_FALSE(fs::exists(obj(keys[i]))) << "left on the disk";
    }
}

// A key inside an object's directory has no record of its own, and its directory looks like
// a key's leftovers (shard files only), but it is the object's: a delete of it, single or
// in a batch, removes nothing and answers as for a key without an object. Whatever the
// directory is to the object: the data directory of its version, the one its backup names,
// one no record names (the object's next write removes it), at any depth of the key.
TEST_F(KeyLeftoversTest, ADeleteInsideAnObjectRemovesNothing) {
    const struct {
        const char* object;
        const char* dir;  // the key deleted is object + "/" + dir
    } cases[] = {
        {"a", kD2},
        {"a", kD1},
        {"a", kLeft},
        {"x/y", kD2},
    };
    // Every entry below the bucket volume, a file with its content.
    const auto tree = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(obj(""))) {
            const std::string rel = fs::relative(e.path(), obj("")).string();
            out[rel] = e.is_directory() ? "<dir>" : slurp(e.path().string());
        }
        return out;
    };
    for (const bool batch : {false, true}) {
        for (const auto& c : cases) {
            const std::string key = std::string(c.object) + "/" + c.dir;
            SCOPED_TRACE(key + (batch ? " by a batch" : ""));
            for (const auto& e : fs::directory_iterator(obj(""))) fs::remove_all(e.path());
            commit_ok(c.object, make_version("null", 1000, kD1));
            commit_ok(c.object, make_version("null", 2000, kD2));  // the backup names kD1
            leave_data_dir(c.object, kLeft);
            ASSERT_EQ(dir_names(obj(c.object)),
                      (std::vector<std::string>{kD1, kD2, kLeft, "obj.meta", "obj.meta.bkp"}));
            const std::map<std::string, std::string> before = tree();

            Result<void, IoError> r{};
            if (batch) {
                auto answers = run(disk().delete_batch("b", {key}, true, {WriteLock{}}));
                ASSERT_TRUE(answers.has_value()) << answers.error().message();
                r = std::move(answers->at(0));
            } else {
                r = run(disk().delete_version("b", key, FileInfo{}, false, DeleteOptions{}, {}));
            }
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), IoError::file_not_found("b", key));
            EXPECT_EQ(tree(), before);
        }
    }
}

}  // namespace
}  // namespace zendrova_io::testing
