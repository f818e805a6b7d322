// Metadata writes, version reads, the version commit and its undo.

#include "test_support.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/uuid.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zendrova_io::testing {
namespace {

// The lock of a write no lock protects (this disk answers to no lease table anyway);
// named, since g++ 12 frees a braced temporary of a co_await expression twice.
const WriteLock kNoLock;

using namespace std::string_literals;

class CommitTest : public BucketTest {
protected:
    // Undoes the commit of `fi`, which did `effect` on the disk.
    Result<void, IoError> undo(const std::string& key, const FileInfo& fi, CommitEffect effect) {
        return run(
            disk().delete_version("b", key, fi, false, DeleteOptions{false, true, effect}, {}));
    }

    // Commits `fi` as b/<key> and returns what the commit did (Created if it failed).
    CommitEffect committed(const std::string& key, const FileInfo& fi,
                           const std::string& staging = "up-1") {
        auto r = commit(key, fi, staging);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r ? r->effect : CommitEffect::Created;
    }
};

TEST_F(CommitTest, NewObjectLayout) {
    FileInfo fi = make_version(kV1, 1000, kD1);
    auto r = commit("photos/a.jpg", fi);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->old_data_dir, "");
    EXPECT_EQ(r->effect, CommitEffect::Created);
    EXPECT_TRUE(r->sign.empty());
    EXPECT_EQ(dir_names(obj("photos/a.jpg")), (std::vector<std::string>{kD1, "obj.meta"}));
    EXPECT_EQ(slurp(obj("photos/a.jpg/") + kD1 + "/part.1"), "shard-bytes");
    // The staging directory is gone, and nothing temporary is left anywhere.
    EXPECT_TRUE(dir_names(at(kStaging)).empty());
    EXPECT_EQ(stored_ids(obj("photos/a.jpg/obj.meta")), std::vector<std::string>{kV1});

    auto back = run(disk().read_version("", "b", "photos/a.jpg", std::nullopt, false));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->name, "photos/a.jpg");
    EXPECT_EQ(back->volume, "b");
    EXPECT_EQ(back->data_dir, kD1);
    EXPECT_EQ(back->num_versions, 1);
}

TEST_F(CommitTest, ReplacingAVersionKeepsAByteExactBackup) {
    ASSERT_TRUE(commit("k", make_version("null", 1000, kD1)).has_value());
    std::string before = slurp(obj("k/obj.meta"));

    auto r = commit("k", make_version("null", 2000, kD2));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->old_data_dir, kD1);
    EXPECT_EQ(r->effect, CommitEffect::Replaced);
    EXPECT_EQ(slurp(obj("k/obj.meta.bkp")), before);
    EXPECT_EQ(stored_ids(obj("k/obj.meta")), std::vector<std::string>{"null"});
    // The replaced version's data stays until the engine removes it.
    EXPECT_EQ(dir_names(obj("k")),
              (std::vector<std::string>{kD1, kD2, "obj.meta", "obj.meta.bkp"}));

    // The empty id and "null" name the same version: replaced again, not added. The backup
    // before was exchanged for the new one and is gone once the commit is done.
    before = slurp(obj("k/obj.meta"));
    r = commit("k", make_version("", 3000, kD3));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->old_data_dir, kD2);
    EXPECT_EQ(r->effect, CommitEffect::Replaced);
    EXPECT_EQ(stored_ids(obj("k/obj.meta")).size(), 1u);
    EXPECT_EQ(slurp(obj("k/obj.meta.bkp")), before);
    EXPECT_EQ(dir_names(obj("k")),
              (std::vector<std::string>{kD1, kD2, kD3, "obj.meta", "obj.meta.bkp"}));
}

TEST_F(CommitTest, NewVersionsAreKeptNewestFirstWithoutBackup) {
    ASSERT_TRUE(commit("k", make_version(kV1, 1000, kD1)).has_value());
    EXPECT_EQ(committed("k", make_version(kV2, 3000, "", "inline!")), CommitEffect::Added);
    // Same time as kV2: stored after it.
    ASSERT_TRUE(commit("k", make_version(kV3, 3000, kD3)).has_value());
    EXPECT_EQ(stored_ids(obj("k/obj.meta")), (std::vector<std::string>{kV2, kV3, kV1}));
    EXPECT_FALSE(fs::exists(obj("k/obj.meta.bkp")));

    auto newest = run(disk().read_version("", "b", "k", std::nullopt, true));
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->version_id, kV2);
    ASSERT_TRUE(newest->data.has_value());
    EXPECT_EQ((*newest->data)[0].as_string_view(), "inline!");
    EXPECT_EQ(newest->num_versions, 3);
    auto without = run(disk().read_version("", "b", "k", std::nullopt, false));
    EXPECT_FALSE(without->data.has_value());
}

TEST_F(CommitTest, ReadVersionComparesIdsAsBytes) {
    ASSERT_TRUE(commit("k", make_version(kV1, 1000, kD1)).has_value());
    ASSERT_TRUE(commit("k", make_version("null", 2000, kD2)).has_value());
    std::string upper = kV1;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string no_dashes = kV1;
    std::erase(no_dashes, '-');
    const struct {
        std::string asked;
        std::string found;  // empty: FileVersionNotFound
    } cases[] = {
        {kV1, kV1},   {upper, kV1}, {no_dashes, kV1},  {"null", "null"},
        {"", "null"}, {kV3, ""},    {"not-an-id", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto r = run(disk().read_version("", "b", "k", c.asked, false));
        if (c.found.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), IoErrorKind::FileVersionNotFound);
            EXPECT_EQ(r.error().message(), "file version not found: b/k@" + c.asked);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->version_id, c.found);
        }
    }
}

TEST_F(CommitTest, ReadVersionErrors) {
    spit(obj("damaged/obj.meta"), "this is not a metadata file");
    spit(obj("plain"), "x");
    const struct {
        const char* volume;
        const char* path;
        std::optional<std::string> version;
        IoErrorKind kind;
        const char* message_prefix;
    } cases[] = {
        {"b", "missing", std::nullopt, IoErrorKind::FileNotFound, "file not found: b/missing"},
        {"nope", "k", std::nullopt, IoErrorKind::VolumeNotFound, "volume not found: nope"},
        {"b", "damaged", std::nullopt, IoErrorKind::CorruptMetadata,
         "corrupt obj.meta at b/damaged: "},
        {"b", "damaged", kV1, IoErrorKind::CorruptMetadata, "corrupt obj.meta at b/damaged: "},
        // A key whose path runs through a file: the disk holds no such object.
        {"b", "plain", std::nullopt, IoErrorKind::FileNotFound, "file not found: b/plain"},
        {"b", "plain/k", std::nullopt, IoErrorKind::FileNotFound, "file not found: b/plain/k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.volume) + "/" + c.path);
        auto r = run(disk().read_version("", c.volume, c.path, c.version, false));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_TRUE(r.error().message().starts_with(c.message_prefix)) << r.error().message();
    }
}

TEST_F(CommitTest, CommitRefusalsChangeNothing) {
    ASSERT_TRUE(commit("k", make_version(kV1, 1000, kD1)).has_value());
    std::string before = slurp(obj("k/obj.meta"));
    FileInfo bad_dir = make_version(kV2, 2000, "../../../escape");
    FileInfo upper_dir = make_version(kV2, 2000, "1A2B3C4D-0000-4000-8000-000000000002");
    FileInfo no_time = make_version(kV2, 0, kD2);
    spit(obj("corrupt/obj.meta"), "garbage");

    const struct {
        const char* name;
        Result<RenameDataResp, IoError> r;
        IoErrorKind kind;
    } cases[] = {
        {"bucket as source",
         run(disk().rename_data("photos", "s", make_version(kV2, 2000), "b", "k", {})),
         IoErrorKind::InvalidArgument},
        {"data dir that is a path", run(disk().rename_data(kStaging, "s", bad_dir, "b", "k", {})),
         IoErrorKind::InvalidArgument},
        {"data dir not canonical", run(disk().rename_data(kStaging, "s", upper_dir, "b", "k", {})),
         IoErrorKind::InvalidArgument},
        {"record the codec refuses", run(disk().rename_data(kStaging, "s", no_time, "b", "k", {})),
         IoErrorKind::Encode},
        {"missing bucket",
         run(disk().rename_data(kStaging, "s", make_version(kV2, 2000), "nope", "k", {})),
         IoErrorKind::VolumeNotFound},
        {"damaged metadata",
         run(disk().rename_data(kStaging, "s", make_version(kV2, 2000), "b", "corrupt", {})),
         IoErrorKind::CorruptMetadata},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.r.has_value());
        EXPECT_EQ(c.r.error().kind(), c.kind);
    }
    EXPECT_EQ(cases[0].r.error().message(),
              "invalid argument: rename_data: src_volume must be a system volume (got photos)");
    EXPECT_EQ(slurp(obj("k/obj.meta")), before);
    EXPECT_EQ(slurp(obj("corrupt/obj.meta")), "garbage");
}

TEST_F(CommitTest, DataDirectoryMoveNeedsItsSourceOrItsAbsence) {
    // Inline: the metadata is committed and nothing is moved.
    ASSERT_TRUE(commit("inline", make_version(kV1, 1000, "", "abc")).has_value());
    EXPECT_EQ(dir_names(obj("inline")), std::vector<std::string>{"obj.meta"});
    // Erasure-coded with the data directory already under the object (a commit of the same
    // version cut short after the move): only the metadata is committed.
    spit(obj(std::string("moved/") + kD1 + "/part.1"), "shard-bytes");
    ASSERT_TRUE(
        run(disk().rename_data(kStaging, "none", make_version(kV1, 1000, kD1), "b", "moved", {}))
            .has_value());
    EXPECT_EQ(dir_names(obj("moved")), (std::vector<std::string>{kD1, "obj.meta"}));
    // Erasure-coded with no shard on this disk: no record may name data the disk does not
    // hold. The commit fails, and neither a new key nor a version it would replace changes.
    auto absent = run(
        disk().rename_data(kStaging, "none", make_version(kV1, 1000, kD2), "b", "a/absent", {}));
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind(), IoErrorKind::FileNotFound);
    EXPECT_FALSE(fs::exists(obj("a")));
    const std::string before = slurp(obj("moved/obj.meta"));
    auto replacing =
        run(disk().rename_data(kStaging, "none", make_version(kV1, 2000, kD2), "b", "moved", {}));
    ASSERT_FALSE(replacing.has_value());
    EXPECT_EQ(replacing.error().kind(), IoErrorKind::FileNotFound);
    EXPECT_EQ(slurp(obj("moved/obj.meta")), before);
    EXPECT_EQ(dir_names(obj("moved")), (std::vector<std::string>{kD1, "obj.meta"}));

    // A staged entry that is there but unusable is an error, not a silent skip.
    spit(at(std::string(kStaging) + "/odd/" + kD2), "a file, not a directory");
    auto r = run(disk().rename_data(kStaging, "odd", make_version(kV2, 1000, kD2), "b", "odd", {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::Io);
    EXPECT_FALSE(fs::exists(obj("odd/obj.meta")));
}

// The files below `dir`, by relative path, with their content.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
        out[fs::relative(it->path(), dir).string()] =
            it->is_regular_file() ? slurp(it->path()) : "/";
    }
    return out;
}

TEST_F(CommitTest, ACompletionLinksTheListedPartsAndLeavesTheUploadWhole) {
    constexpr const char* kMultipart = ".zendrova.multipart";
    const std::string upload = "b/k/upload-1";
    // The upload: its session record naming its data directory, three parts with sidecars.
    ASSERT_TRUE(run(disk().update_metadata(kMultipart, upload, make_version("null", 500, kD1),
                                           UpdateOptions{}))
                    .has_value());
    const std::string parts_dir = at(std::string(kMultipart) + "/" + upload + "/" + kD1);
    for (const char* n : {"1", "2", "3"}) {
        spit(parts_dir + "/part." + n, std::string("shard ") + n);
        spit(parts_dir + "/part." + n + ".meta", std::string("sidecar ") + n);
    }
    const auto before = tree(at(std::string(kMultipart) + "/" + upload));

    // Parts 1 and 3 listed, into a new data directory of the version's own.
    FileInfo fi = make_version(kV1, 1000, kD2);
    fi.parts[0].number = 1;
    fi.parts.push_back(fi.parts[0]);
    fi.parts[1].number = 3;
    auto done = run(disk().rename_data(kMultipart, upload, fi, "b", "k", kNoLock));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(dir_names(obj("k")), (std::vector<std::string>{kD2, "obj.meta"}));
    EXPECT_EQ(dir_names(obj("k/") + kD2), (std::vector<std::string>{"part.1", "part.3"}));
    for (const char* n : {"1", "3"}) {
        // The same file, not a copy.
        EXPECT_TRUE(fs::equivalent(obj("k/") + kD2 + "/part." + n, parts_dir + "/part." + n));
    }
    EXPECT_EQ(stored_ids(obj("k/obj.meta")), std::vector<std::string>{kV1});
    EXPECT_EQ(tree(at(std::string(kMultipart) + "/" + upload)), before);

    // Its undo takes only the links away.
    EXPECT_EQ(done->effect, CommitEffect::Created);
    ASSERT_TRUE(undo("k", fi, done->effect).has_value());
    EXPECT_FALSE(fs::exists(obj("k")));
    EXPECT_EQ(tree(at(std::string(kMultipart) + "/" + upload)), before);

    // A listed part the upload lacks (over a new key, and over the object as it stands):
    // refused, and nothing changed anywhere.
    ASSERT_TRUE(commit("old", make_version("null", 900, kD3)).has_value());
    const auto old_before = tree(obj("old"));
    FileInfo lacking = make_version("null", 2000, kD2);
    lacking.parts.push_back(lacking.parts[0]);
    lacking.parts[1].number = 4;
    for (const char* key : {"k", "old"}) {
        SCOPED_TRACE(key);
        auto refused = run(disk().rename_data(kMultipart, upload, lacking, "b", key, kNoLock));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), IoErrorKind::FileNotFound);
        EXPECT_EQ(tree(at(std::string(kMultipart) + "/" + upload)), before);
    }
    EXPECT_FALSE(fs::exists(obj("k")));
    EXPECT_EQ(tree(obj("old")), old_before);

    // No upload there, or a version naming the upload's own data directory: refused.
    auto absent = run(disk().rename_data(kMultipart, "b/k/upload-2", fi, "b", "k", kNoLock));
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind(), IoErrorKind::FileNotFound);
    auto same = run(
        disk().rename_data(kMultipart, upload, make_version(kV1, 1000, kD1), "b", "k", kNoLock));
    ASSERT_FALSE(same.has_value());
    EXPECT_EQ(same.error().kind(), IoErrorKind::InvalidArgument);
    EXPECT_EQ(tree(at(std::string(kMultipart) + "/" + upload)), before);
    EXPECT_FALSE(fs::exists(obj("k")));
}

TEST_F(CommitTest, WriteMetadataLeavesOneVersion) {
    for (const char* v : {kV1, kV2, kV3}) {
        ASSERT_TRUE(commit("k", make_version(v, 1000 + v[35], "", "x")).has_value());
    }
    EXPECT_EQ(stored_ids(obj("k/obj.meta")).size(), 3u);
    ASSERT_TRUE(run(disk().write_metadata("", "b", "k", make_version(kV1, 5000))).has_value());
    EXPECT_EQ(stored_ids(obj("k/obj.meta")), std::vector<std::string>{kV1});
    ASSERT_TRUE(run(disk().update_metadata(".zendrova.multipart", "b/k/upload",
                                           make_version(kV2, 5000), UpdateOptions{}))
                    .has_value());
    EXPECT_EQ(stored_ids(at(".zendrova.multipart/b/k/upload/obj.meta")),
              std::vector<std::string>{kV2});
    auto refused = run(disk().update_metadata("b", "k", make_version(kV2, 0), UpdateOptions{}));
    EXPECT_EQ(refused.error().kind(), IoErrorKind::Encode);
    EXPECT_EQ(dir_names(obj("k")), std::vector<std::string>{"obj.meta"});
}

// The undo of a commit takes back that commit and nothing else.
TEST_F(CommitTest, UndoRestoresExactlyWhatTheCommitReplaced) {
    ASSERT_TRUE(commit("k", make_version(kV1, 1000, kD1)).has_value());
    ASSERT_TRUE(commit("k", make_version("null", 2000, kD2)).has_value());
    std::string before = slurp(obj("k/obj.meta"));
    FileInfo replacing = make_version("null", 3000, kD3);
    const CommitEffect effect = committed("k", replacing);
    ASSERT_EQ(effect, CommitEffect::Replaced);

    ASSERT_TRUE(undo("k", replacing, effect).has_value());
    EXPECT_EQ(slurp(obj("k/obj.meta")), before);
    // The new data is in the trash; the replaced version's data is readable again.
    EXPECT_EQ(dir_names(obj("k")), (std::vector<std::string>{kD1, kD2, "obj.meta"}));
    auto v = run(disk().read_version("", "b", "k", "null", false));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data_dir, kD2);
}

TEST_F(CommitTest, UndoOfAnAddedVersionKeepsTheOthers) {
    // An earlier replacement left a backup behind; it must not come back.
    ASSERT_TRUE(commit("k", make_version("null", 1000, kD1)).has_value());
    ASSERT_TRUE(commit("k", make_version("null", 2000, kD2)).has_value());
    ASSERT_TRUE(commit("k", make_version(kV1, 3000, "", "inline")).has_value());
    FileInfo added = make_version(kV2, 4000, kD3);
    const CommitEffect effect = committed("k", added);
    ASSERT_EQ(effect, CommitEffect::Added);

    ASSERT_TRUE(undo("k", added, effect).has_value());
    EXPECT_EQ(stored_ids(obj("k/obj.meta")), (std::vector<std::string>{kV1, "null"}));
    auto null_version = run(disk().read_version("", "b", "k", "null", false));
    EXPECT_EQ(null_version->data_dir, kD2);
    EXPECT_FALSE(fs::exists(obj("k/") + kD3));
    EXPECT_TRUE(fs::exists(obj("k/") + kD2));
}

TEST_F(CommitTest, UndoOfTheFirstCommitRemovesTheObject) {
    FileInfo first = make_version(kV1, 1000, kD1);
    const CommitEffect effect = committed("a/b/c", first);
    ASSERT_EQ(effect, CommitEffect::Created);
    // What a completion cut after its links left beside it goes with the object.
    spit(obj("a/b/c/") + kD2 + "/part.1", "linked");
    ASSERT_TRUE(undo("a/b/c", first, effect).has_value());
    EXPECT_FALSE(fs::exists(obj("a")));
    // A second undo, or one of a commit that never happened here, changes nothing.
    EXPECT_EQ(undo("a/b/c", first, effect).error().kind(), IoErrorKind::FileNotFound);
    ASSERT_TRUE(commit("k", make_version(kV1, 1000, kD1)).has_value());
    std::string before = slurp(obj("k/obj.meta"));
    for (const CommitEffect never :
         {CommitEffect::Created, CommitEffect::Added, CommitEffect::Replaced}) {
        ASSERT_TRUE(undo("k", make_version(kV2, 2000, kD2), never).has_value());
        EXPECT_EQ(slurp(obj("k/obj.meta")), before);
    }
}

// An undo takes away only what it can give back: where the disk no longer holds what the
// commit found, it fails and leaves the record, its backup and the data as they are.
TEST_F(CommitTest, AnUndoThatCannotGiveBackWhatItTookRemovesNothing) {
    const struct {
        const char* name;
        // Leaves b/k with the commit of the returned version on top, as `effect` says.
        std::function<FileInfo()> setup;
        CommitEffect effect;
    } cases[] = {
        {"replaced, its backup gone",
         [this] {
             EXPECT_TRUE(commit("k", make_version("null", 1000, kD1)).has_value());
             FileInfo fi = make_version("null", 2000, kD2);
             EXPECT_EQ(committed("k", fi, "up-2"), CommitEffect::Replaced);
             fs::remove(obj("k/obj.meta.bkp"));
             return fi;
         },
         CommitEffect::Replaced},
        {"replaced, the record changed since",
         [this] {
             // Another version came after it: the backup no longer matches the record.
             EXPECT_TRUE(commit("k", make_version("null", 1000, kD1)).has_value());
             FileInfo fi = make_version("null", 2000, kD2);
             EXPECT_EQ(committed("k", fi, "up-2"), CommitEffect::Replaced);
             EXPECT_EQ(committed("k", make_version(kV1, 3000, "", "x"), "up-3"),
                       CommitEffect::Added);
             return fi;
         },
         CommitEffect::Replaced},
        {"added, left alone",
         [this] {
             // The version it was added beside was itself taken back since.
             FileInfo first = make_version(kV1, 1000, kD1);
             EXPECT_EQ(committed("k", first), CommitEffect::Created);
             FileInfo fi = make_version(kV2, 2000, kD2);
             EXPECT_EQ(committed("k", fi, "up-2"), CommitEffect::Added);
             EXPECT_TRUE(undo("k", first, CommitEffect::Created).has_value());
             EXPECT_EQ(stored_ids(obj("k/obj.meta")), std::vector<std::string>{kV2});
             return fi;
         },
         CommitEffect::Added},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(obj("k"));
        const FileInfo fi = c.setup();
        const std::map<std::string, std::string> before = tree(obj("k"));
        auto r = undo("k", fi, c.effect);
        ASSERT_FALSE(r.has_value()) << "undone";
        EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidArgument) << r.error().message();
        EXPECT_EQ(tree(obj("k")), before);
        auto newest = run(disk().read_version("", "b", "k", std::nullopt, false));
        ASSERT_TRUE(newest.has_value()) << newest.error().message();
    }
}

TEST_F(CommitTest, DeleteOperationsAndTheirErrors) {
    ASSERT_TRUE(commit("x/one", make_version(kV1, 1000, kD1)).has_value());
    ASSERT_TRUE(commit("x/one", make_version(kV2, 2000, kD2), "up-2").has_value());
    ASSERT_TRUE(commit("x/two", make_version(kV1, 1000, "", "inline")).has_value());
    ASSERT_TRUE(commit("x/sub/three", make_version(kV1, 1000, kD3)).has_value());
    spit(obj("damaged/obj.meta"), "garbage");
    fs::create_directories(obj("damaged/") + kD1);

    auto batch = run(
        disk().delete_batch("b", {"x/one", "missing", "x/two"}, true, std::vector<WriteLock>(3)));
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_TRUE((*batch)[0].has_value());
    EXPECT_EQ((*batch)[1].error().kind(), IoErrorKind::FileNotFound);
    EXPECT_TRUE((*batch)[2].has_value());
    EXPECT_FALSE(fs::exists(obj("x/one")));
    // x/ still holds another object, so the pruning stops below it.
    EXPECT_EQ(dir_names(obj("x")), std::vector<std::string>{"sub"});
    EXPECT_EQ(
        run(disk().delete_batch("nope", {"k"}, true, std::vector<WriteLock>(1))).error().kind(),
        IoErrorKind::VolumeNotFound);

    // A damaged "obj.meta" is removed, and the key's directory with it.
    ASSERT_TRUE(run(disk().delete_version("b", "damaged", FileInfo{}, false, DeleteOptions{}, {}))
                    .has_value());
    EXPECT_FALSE(fs::exists(obj("damaged")));

    spit(obj("plain/file"), "1");
    fs::create_directories(obj("plain/emptydir"));
    const struct {
        const char* name;
        Result<void, IoError> r;
        std::optional<IoErrorKind> kind;
    } cases[] = {
        {"missing path", run(disk().delete_("b", "nope", false)), IoErrorKind::FileNotFound},
        {"non-empty dir without recursive", run(disk().delete_("b", "x", false)), IoErrorKind::Io},
        {"missing volume", run(disk().delete_("nope", "x", true)), IoErrorKind::VolumeNotFound},
        {"version of missing object",
         run(disk().delete_version("b", "nope", FileInfo{}, false, DeleteOptions{}, {})),
         IoErrorKind::FileNotFound},
        {"file", run(disk().delete_("b", "plain/file", true)), std::nullopt},
        {"empty dir", run(disk().delete_("b", "plain/emptydir", false)), std::nullopt},
        {"tree", run(disk().delete_("b", "x", true)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind) {
            ASSERT_FALSE(c.r.has_value());
            EXPECT_EQ(c.r.error().kind(), *c.kind);
        } else {
            EXPECT_TRUE(c.r.has_value()) << c.r.error().message();
        }
    }
    EXPECT_FALSE(fs::exists(obj("x")));
    EXPECT_EQ(dir_names(obj("plain")), std::vector<std::string>{});
}

// Watches an object while it is deleted: at every turn the disk must hold the whole object
// (its "obj.meta" and every data directory it names) or no object at all, as a crash at
// that point would leave it.
Task<void> watch_object(std::string dir, const bool* done, std::vector<std::string>* broken) {
    while (!*done) {
        std::error_code ec;
        std::string bytes = fs::exists(dir + "/obj.meta", ec) ? slurp(dir + "/obj.meta") : "";
        if (!bytes.empty()) {
            auto records = obj_meta::decode_all(Bytes::copy_from(bytes));
            if (records) {
                for (const auto& r : *records) {
                    if (!r.data_dir.empty() && !fs::is_directory(dir + "/" + r.data_dir, ec)) {
                        broken->push_back(r.data_dir);
                    }
                }
            }
        }
        (void)co_await nop();
    }
}

Task<Result<void, IoError>> delete_watched(LocalFsBackend* disk, std::string dir,
                                           std::vector<std::string>* broken) {
    bool done = false;
    JoinHandle<void> watcher = spawn_joinable(watch_object(dir, &done, broken));
    // Named: g++ 12 frees a braced temporary of a co_await expression twice.
    const DeleteOptions whole{};
    const FileInfo any;
    auto r = co_await disk->delete_version("b", "k", any, false, whole, kNoLock);
    done = true;
    (void)co_await watcher;
    co_return r;
}

TEST_F(CommitTest, AnObjectDeleteNeverLeavesMetadataNamingGoneData) {
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        FileInfo fi = make_version(new_uuid_string(), 1000 + i, new_uuid_string());
        ASSERT_TRUE(commit("k", fi, "up-" + std::to_string(i)).has_value());
    }
    std::vector<std::string> broken;
    ASSERT_TRUE(run(delete_watched(&disk(), obj("k"), &broken)).has_value());
    EXPECT_EQ(broken, std::vector<std::string>{}) << "metadata named moved data directories";
    EXPECT_FALSE(fs::exists(obj("k")));
}

struct RaceRound {
    bool committed = false;
    bool deleted = false;
};

Task<RaceRound> commit_racing_volume_delete(LocalFsBackend* disk, FileInfo fi, bool force) {
    Task<Result<RenameDataResp, IoError>> commit =
        disk->rename_data(".zendrova.staging", "up-race", fi, "b", "dir/k", {});
    Task<Result<void, IoError>> remove = disk->delete_vol("b", force);
    auto [c, d] = co_await when_all(std::move(commit), std::move(remove));
    co_return RaceRound{c.has_value(), d.has_value()};
}

// A bucket delete races a commit into the bucket: once the delete has succeeded the
// volume must stay gone; the commit never creates it again.
TEST_F(CommitTest, ACommitNeverBringsBackARemovedVolume) {
    int deleted_first = 0;
    for (int round = 0; round < 200; ++round) {
        const bool force = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (force ? " force" : ""));
        if (!fs::exists(obj(""))) ASSERT_TRUE(run(disk().make_vol("b")).has_value());
        if (fs::exists(obj("dir"))) fs::remove_all(obj("dir"));
        FileInfo fi = make_version(kV1, 1000 + round, "", "inline");
        RaceRound r = run(commit_racing_volume_delete(&disk(), fi, force));
        if (r.deleted) {
            ++deleted_first;
            ASSERT_FALSE(fs::exists(obj(""))) << "the volume came back after its delete";
        }
        // An emptiness check cannot pass with the object inside.
        if (!force && r.committed) EXPECT_FALSE(r.deleted);
        if (!r.deleted) EXPECT_TRUE(fs::exists(obj("")));
    }
    EXPECT_GT(deleted_first, 0);
}

TEST_F(CommitTest, ObjectDeleteMovesEveryDataDirectoryToTheTrash) {
    ASSERT_TRUE(commit("k", make_version(kV1, 1000, kD1)).has_value());
    ASSERT_TRUE(commit("k", make_version(kV2, 2000, kD2), "up-2").has_value());
    ASSERT_TRUE(commit("k", make_version(kV3, 3000, "", "inline")).has_value());
    ASSERT_TRUE(
        run(disk().delete_version("b", "k", FileInfo{}, false, DeleteOptions{}, {})).has_value());
    EXPECT_FALSE(fs::exists(obj("k")));
    EXPECT_EQ(run(disk().read_version("", "b", "k", std::nullopt, false)).error().kind(),
              IoErrorKind::FileNotFound);
    EXPECT_TRUE(fs::is_directory(obj("")));  // the volume itself stays
}

// Keys never nest in a bucket: the delete of a key's object takes its whole directory,
// also what no record names (a completion's data directory of links left by a cut, a
// backup or temporary file a crash left), then its empty parents; the rest of the bucket
// stays. A system volume, whose records may nest, keeps what lies below a removed record.
TEST_F(CommitTest, ObjectDeleteTakesTheKeysWholeDirectory) {
    ASSERT_TRUE(commit("a/b/k", make_version("null", 1000, kD1)).has_value());
    ASSERT_TRUE(commit("a/b/k", make_version("null", 2000, kD2), "up-2").has_value());
    ASSERT_TRUE(commit("a/j", make_version(kV1, 1000, "", "beside")).has_value());
    spit(obj("a/b/k/") + kD3 + "/part.1", "linked by a cut completion");
    spit(obj("a/b/k/.obj.meta.bkp.0123456789abcdef0123456789abcdef.tmp"), "left by a crash");
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "single");
        if (batch) {
            ASSERT_TRUE(commit("a/b/k", make_version(kV1, 3000, kD1), "up-3").has_value());
            spit(obj("a/b/k/") + kD3 + "/part.1", "linked by a cut completion");
            auto r = run(disk().delete_batch("b", {"a/b/k"}, true, std::vector<WriteLock>(1)));
            ASSERT_TRUE(r.has_value() && r->at(0).has_value());
        } else {
            ASSERT_TRUE(
                run(disk().delete_version("b", "a/b/k", FileInfo{}, false, DeleteOptions{}, {}))
                    .has_value());
        }
        EXPECT_FALSE(fs::exists(obj("a/b")));
        EXPECT_EQ(dir_names(obj("a")), std::vector<std::string>{"j"});
    }

    const std::string sys = at(".zendrova.sys");
    for (const char* path : {"cfg", "cfg/inner"}) {
        ASSERT_TRUE(run(disk().rename_data(kStaging, path, make_version(kV1, 1000, "", "v"),
                                           ".zendrova.sys", path, {}))
                        .has_value());
    }
    ASSERT_TRUE(
        run(disk().delete_version(".zendrova.sys", "cfg", FileInfo{}, false, DeleteOptions{}, {}))
            .has_value());
    EXPECT_FALSE(fs::exists(sys + "/cfg/obj.meta"));
    EXPECT_TRUE(fs::exists(sys + "/cfg/inner/obj.meta"));
}

}  // namespace
}  // namespace zendrova_io::testing
