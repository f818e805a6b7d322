// Volumes, plain files, checks, listings and the format record of one local disk.

#include "test_support.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace zendrova_io::testing {
namespace {

using namespace std::string_literals;

// The whole vector is compared, so an extra entry left in the root by open would fail this as
// surely as a missing one. The second half opens a root that already holds a file and requires its
// content to survive.
TEST_F(BackendTest, OpenLaysOutTheDiskAndIsIdempotent) {
    EXPECT_EQ(dir_names(root_),
              (std::vector<std::string>{".zendrova.multipart", ".zendrova.staging", ".zendrova.sys",
                                        ".zendrova.trash"}));
    spit(at("photos/keep"), "x");
    auto again = LocalFsBackend::open(root_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(slurp(at("photos/keep")), "x");
    EXPECT_EQ(again->label(), "local_fs:" + root_);
}

// None of the three levels `new`, `new/parent` and the root exists beforehand, so open has to
// create the parents as well, and they get the same mode as the disk's own directories.
TEST_F(BackendTest, OpenMakesEveryMissingDirectoryPrivate) {
    const std::string root = at("new/parent/disk");
    ASSERT_TRUE(LocalFsBackend::open(root).has_value());
    for (const std::string& dir :
         {at("new"), at("new/parent"), root, root + "/.zendrova.trash", root + "/.zendrova.sys",
          root + "/.zendrova.staging", root + "/.zendrova.multipart"}) {
        SCOPED_TRACE(dir);
        struct stat st;
        // ASSERT rather than EXPECT: `st` is uninitialised, and after a failed stat the mode check
        // below would read garbage.
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky
        // bits. A private directory has st_mode 040700, which gives 0700; either 0755 or 01700
        // would fail.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST_F(BackendTest, OpenFailsWhereTheRootCannotBeMade) {
    // A regular file stands where the new root needs a parent directory, so the directory cannot
    // be created even by a privileged user. The failure is reported as Io, not as a bad argument.
    spit(at("file"), "x");
    auto b = LocalFsBackend::open(at("file/disk"));
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), IoErrorKind::Io);
}

TEST_F(BackendTest, VolumeOperationsAndTheirErrors) {
    ASSERT_TRUE(run(disk().make_vol("photos")).has_value());
    spit(at("photos/obj/obj.meta"), "m");
    ASSERT_TRUE(run(disk().make_vol("empty")).has_value());
    spit(at("regular"), "x");

    struct Case {
        const char* name;
        Result<void, IoError> result;
        // Empty means that the operation must succeed.
        std::optional<IoErrorKind> expected;
    };
    // Each operation runs while its case is being pushed, not in the loop below, so the order of
    // the pushes is the order in which the disk changes. `photos` must still hold its object when
    // the unforced delete is tried.
    std::vector<Case> cases;
    cases.push_back({"make existing", run(disk().make_vol("photos")), IoErrorKind::VolumeExists});
    cases.push_back({"make empty name", run(disk().make_vol("")), IoErrorKind::InvalidArgument});
    cases.push_back({"make with slash", run(disk().make_vol("a/b")), IoErrorKind::InvalidArgument});
    cases.push_back({"make dot-dot", run(disk().make_vol("..")), IoErrorKind::InvalidArgument});
    cases.push_back(
        {"delete non-empty", run(disk().delete_vol("photos", false)), IoErrorKind::VolumeNotEmpty});
    cases.push_back(
        {"delete missing", run(disk().delete_vol("nope", false)), IoErrorKind::VolumeNotFound});
    // Force overrides only the check for emptiness; a volume that does not exist is still an
    // error.
    cases.push_back({"force-delete missing", run(disk().delete_vol("nope", true)),
                     IoErrorKind::VolumeNotFound});
    cases.push_back({"delete empty", run(disk().delete_vol("empty", false)), std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            ASSERT_FALSE(c.result.has_value());
            EXPECT_EQ(c.result.error().kind(), *c.expected);
        } else {
            EXPECT_TRUE(c.result.has_value()) << c.result.error().message();
        }
    }
    auto empty_name = run(disk().make_vol(""));
    // The quotes in the message keep an empty name visible to whoever reads it.
    EXPECT_EQ(empty_name.error().message(), "invalid argument: volume \"\"");

    // Two different refusals: a well-formed name with no directory behind it is VolumeNotFound,
    // and that includes a regular file in the root, while a malformed name is InvalidArgument.
    const struct {
        const char* volume;
        std::optional<IoErrorKind> expected;
    } stats[] = {{"photos", std::nullopt},
                 {"nope", IoErrorKind::VolumeNotFound},
                 {"regular", IoErrorKind::VolumeNotFound},
                 {"..", IoErrorKind::InvalidArgument}};
    for (const auto& c : stats) {
        SCOPED_TRACE(c.volume);
        auto r = run(disk().stat_vol(c.volume));
        if (c.expected) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), *c.expected);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->name, c.volume);
        }
    }

    // Forced removal moves the whole bucket into the trash with one rename.
    ASSERT_TRUE(run(disk().delete_vol("photos", true)).has_value());
    // The same volume, with the same object in it, was refused with VolumeNotEmpty above; the
    // force flag is the only difference.
    EXPECT_FALSE(fs::exists(at("photos")));
}

// The root also holds the disk's own `.zendrova.*` directories, so the expected pair shows that
// these are left out along with the plain file and the link.
TEST_F(BackendTest, ListVolsShowsBucketDirectoriesOnly) {
    ASSERT_TRUE(run(disk().make_vol("b1")).has_value());
    ASSERT_TRUE(run(disk().make_vol("b2")).has_value());
    spit(at("plain-file"), "x");
    // Relative: a link stays beneath the root only that way (an absolute one never does).
    fs::create_directory_symlink("b1", at("link-to-b1"));
    auto vols = run(disk().list_vols());
    ASSERT_TRUE(vols.has_value());
    std::vector<std::string> names;
    for (const auto& v : *vols) names.push_back(v.name);
    // Sorted here so that the test does not depend on the order in which list_vols returns the
    // names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b1", "b2"}));
    // A link is a volume to stat_vol, though list_vols leaves it out.
    EXPECT_TRUE(run(disk().stat_vol("link-to-b1")).has_value());
}

TEST_F(BackendTest, ListVolsOfAMissingRootIsEmpty) {
    // The root goes away under a disk that is already open. The listing then succeeds with no
    // volumes instead of failing.
    fs::remove_all(root_);
    auto vols = run(disk().list_vols());
    ASSERT_TRUE(vols.has_value());
    EXPECT_TRUE(vols->empty());
}

TEST_F(BackendTest, ListDir) {
    ASSERT_TRUE(run(disk().make_vol("b")).has_value());
    spit(at("b/d/x"), "1");
    spit(at("b/d/.hidden"), "1");
    fs::create_directory(at("b/d/sub"));
    // A count of 0 means no limit: all three entries come back, the dot file and the subdirectory
    // included.
    auto all = run(disk().list_dir("b", "d", 0));
    ASSERT_TRUE(all.has_value());
    std::sort(all->begin(), all->end());
    EXPECT_EQ(*all, (std::vector<std::string>{".hidden", "sub", "x"}));
    // Only the size is checked, since which of the three names is returned depends on the
    // directory's order.
    auto one = run(disk().list_dir("b", "d", 1));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->size(), 1u);
    // A missing directory inside an existing volume reads as empty, whereas a missing volume,
    // checked last, is an error. Callers can therefore not use list_dir to tell an empty directory
    // from an absent one.
    auto missing = run(disk().list_dir("b", "nothing-here", 0));
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());
    EXPECT_EQ(run(disk().list_dir("nope", "", 0)).error().kind(), IoErrorKind::VolumeNotFound);
}

// Whole-file reads start with one read into a 64 KiB buffer: files that leave room in it,
// fill it exactly, or go past it all come back whole.
TEST_F(BackendTest, ReadFileReturnsWholeFilesOfEverySize) {
    ASSERT_TRUE(run(disk().make_vol("b")).has_value());
    // 65535 leaves one byte free in the 65536-byte buffer, 65536 fills it without showing whether
    // more follows, and 65537 leaves one byte for a further read. 131072 is exactly two buffers,
    // and 300001 is four buffers and 37857 bytes.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                        size_t{131072}, size_t{300001}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // The pattern repeats every 23 bytes, which does not divide 65536, so blocks that were
        // swapped or read twice cannot match. Byte 0 is 'a', while byte 65536 is 'j' because 65536
        // % 23 is 9.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
        const std::string name = "sized/" + std::to_string(size);
        ASSERT_TRUE(run(disk().write_file("b", name, Bytes::copy_from(content))).has_value());
        auto read = run(disk().read_file("b", name));
        // Two layers: the outer value says that the read worked, the inner one that the file
        // exists.
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->size(), size);
        // EXPECT_TRUE on the comparison keeps a mismatch from printing up to 300001 bytes twice.
        EXPECT_TRUE((*read)->as_string_view() == content);
    }
}

TEST_F(BackendTest, PlainFileOperationsAndTheirErrors) {
    ASSERT_TRUE(run(disk().make_vol("b")).has_value());
    Bytes content = Bytes::copy_from("sidecar bytes"s);
    // Neither `up` nor `up/1` exists yet; write_file makes the directories on the way to its
    // target.
    ASSERT_TRUE(run(disk().write_file("b", "up/1/part.1.meta", content)).has_value());
    EXPECT_EQ(slurp(at("b/up/1/part.1.meta")), "sidecar bytes");
    auto read = run(disk().read_file("b", "up/1/part.1.meta"));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->as_string_view(), "sidecar bytes");
    // For read_file an absent file is a successful answer with nothing in it. check_file,
    // verify_file and rename_file report FileNotFound for the same situation, as the cases below
    // show.
    EXPECT_FALSE(run(disk().read_file("b", "up/1/missing")).value().has_value());
    // No temporary file is left beside the target.
    EXPECT_EQ(dir_names(at("b/up/1")), std::vector<std::string>{"part.1.meta"});

    ASSERT_TRUE(run(disk().make_dir_all("b", "up/2/deep")).has_value());
    EXPECT_TRUE(fs::is_directory(at("b/up/2/deep")));
    EXPECT_TRUE(run(disk().check_file("b", "up/2")).has_value());  // a directory counts
    EXPECT_TRUE(run(disk().verify_file("b", "up/1/part.1.meta", FileInfo{})).has_value());

    // The target's parents `moved/x` are missing too, so rename_file has to create them.
    ASSERT_TRUE(run(disk().rename_file("b", "up/1/part.1.meta", "b", "moved/x/y")).has_value());
    EXPECT_EQ(slurp(at("b/moved/x/y")), "sidecar bytes");

    struct Case {
        const char* name;
        Result<void, IoError> result;
        IoErrorKind expected;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"check missing", run(disk().check_file("b", "nope")), IoErrorKind::FileNotFound});
    cases.push_back({"verify missing", run(disk().verify_file("b", "nope", FileInfo{})),
                     IoErrorKind::FileNotFound});
    cases.push_back({"rename missing source", run(disk().rename_file("b", "nope", "b", "x")),
                     IoErrorKind::FileNotFound});
    cases.push_back({"rename from missing volume", run(disk().rename_file("nope", "a", "b", "x")),
                     IoErrorKind::VolumeNotFound});
    cases.push_back({"write into missing volume",
                     run(disk().write_file("nope", "a", Bytes::copy_from("x"s))),
                     IoErrorKind::VolumeNotFound});
    cases.push_back({"make dir in missing volume", run(disk().make_dir_all("nope", "a")),
                     IoErrorKind::VolumeNotFound});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error().kind(), c.expected);
    }
    // Kept out of the table because read_file's result carries a value and Case holds only void
    // results. Unlike an absent file, an absent volume is an error here.
    EXPECT_EQ(run(disk().read_file("nope", "a")).error().kind(), IoErrorKind::VolumeNotFound);
    auto not_found = run(disk().check_file("b", "nope"));
    EXPECT_EQ(not_found.error().message(), "file not found: b/nope");
}

TEST_F(BackendTest, SystemVolumesComeBackOnDemand) {
    // The directory is removed behind the back of a disk that is already open, so the write has to
    // restore it before it can make `s` and the file.
    fs::remove_all(at(".zendrova.staging"));
    ASSERT_TRUE(
        run(disk().write_file(".zendrova.staging", "s/x", Bytes::copy_from("1"s))).has_value());
    EXPECT_EQ(slurp(at(".zendrova.staging/s/x")), "1");
    // A bucket is not recreated: its absence is the answer.
    spit(at("bucket-as-file"), "x");
    EXPECT_EQ(run(disk().check_file("bucket-as-file", "k")).error().kind(),
              IoErrorKind::VolumeNotFound);
}

TEST_F(BackendTest, FormatRecordRoundTrip) {
    // A disk without a format record answers with success and an empty optional, which keeps "not
    // formatted" apart from a record that cannot be read.
    EXPECT_FALSE(run(disk().read_format()).value().has_value());
    FormatJson f;
    f.version = 1;
    f.format = "zendrova";
    f.id = Uuid::new_v4();
    f.set_drive_count = 4;
    f.this_disk = 3;
    ASSERT_TRUE(run(disk().write_format(f)).has_value());
    std::string text = slurp(at(".zendrova.format.json"));
    // The record ends with its closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    auto back = run(disk().read_format());
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, f);

    // An empty object is well-formed JSON, so the refusal comes from the fields it lacks. It must
    // be a Decode error and not pass for a disk without a record.
    spit(at(".zendrova.format.json"), "{}");
    auto bad = run(disk().read_format());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), IoErrorKind::Decode);
    EXPECT_TRUE(bad.error().message().starts_with("decode: format.json: "))
        << bad.error().message();
}

TEST_F(BackendTest, DiskInfoReportsTheRootFileSystem) {
    auto info = run(disk().disk_info());
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_GT(info->total, 0u);
    EXPECT_EQ(info->used, info->total - info->free);
    EXPECT_EQ(info->mount_path, root_);
    // No format record is written in this test; the id is simply the root path, the same string as
    // the mount path.
    EXPECT_EQ(info->id, root_);
}

// Every name that reaches the disk is checked: nothing may lead out of the volume or the
// root, whatever operation carries it.
TEST_F(BackendTest, HostileNamesAreRefusedEverywhere) {
    ASSERT_TRUE(run(disk().make_vol("b")).has_value());
    spit(tmp_.path() + "/outside/obj.meta", "precious");
    spit(at("b/k/obj.meta"), "m");

    // The names are judged by their parts, not by where they end up: `../b/k` leads back to a real
    // object in the same volume and is refused all the same. The `s` suffix keeps the bytes after
    // the NUL; a plain literal would be cut to `k`, a valid key.
    const std::string hostile_paths[] = {"../../outside", "../b/k", "/etc/passwd",
                                         "a/./b",         "k/..",   "k\0x"s};
    // The trash is the disk's own: no ordinary operation may write into it or remove it.
    const std::string hostile_volumes[] = {"..", ".", "", "b/k", "/tmp", "b\0"s, ".zendrova.trash"};
    for (const auto& p : hostile_paths) {
        SCOPED_TRACE("path " + p);
        std::vector<IoErrorKind> kinds = {
            run(disk().check_file("b", p)).error().kind(),
            run(disk().delete_("b", p, true)).error().kind(),
            run(disk().write_file("b", p, Bytes::copy_from("x"s))).error().kind(),
            run(disk().read_file("b", p)).error().kind(),
            run(disk().make_dir_all("b", p)).error().kind(),
            run(disk().list_dir("b", p, 0)).error().kind(),
            run(disk().rename_file("b", "k", "b", p)).error().kind(),
            run(disk().read_version("", "b", p, std::nullopt, false)).error().kind(),
            run(disk().read_file_stream("b", p, 0, 4096)).error().kind(),
            run(disk().create_file_writer("b", p, 1)).error().kind(),
            run(disk().delete_version("b", p, FileInfo{}, false, DeleteOptions{}, {}))
                .error()
                .kind(),
            run(disk().update_metadata("b", p, make_version(kV1, 1), UpdateOptions{}))
                .error()
                .kind(),
            run(disk().rename_data(".zendrova.staging", p, make_version(kV1, 1), "b", "k", {}))
                .error()
                .kind(),
            run(disk().rename_data(".zendrova.staging", "s", make_version(kV1, 1), "b", p, {}))
                .error()
                .kind(),
            run(disk().walk_dir("b", p, true, "", std::nullopt, std::nullopt)).error().kind(),
        };
        // The index in the failure message is the position in the list above, counted from 0: 0 is
        // check_file, 6 is rename_file.
        for (size_t i = 0; i < kinds.size(); ++i) {
            EXPECT_EQ(kinds[i], IoErrorKind::InvalidArgument) << "operation " << i;
        }
        // A batch reports a bad path in that path's own slot while the call itself succeeds; a bad
        // volume, tried below, fails the whole call. The vector holds one lock because the batch
        // wants one per path.
        auto batch = run(disk().delete_batch("b", {p}, true, std::vector<WriteLock>(1)));
        ASSERT_TRUE(batch.has_value());
        EXPECT_EQ((*batch)[0].error().kind(), IoErrorKind::InvalidArgument);
    }
    // `"b\0"s` is two bytes long; without the suffix it would be `b`, the volume that exists. The
    // trash has a well-formed name and an existing directory, yet gets the same InvalidArgument.
    for (const auto& v : hostile_volumes) {
        SCOPED_TRACE("volume " + v);
        std::vector<IoErrorKind> kinds = {
            run(disk().make_vol(v)).error().kind(),
            run(disk().stat_vol(v)).error().kind(),
            run(disk().delete_vol(v, true)).error().kind(),
            run(disk().check_file(v, "k")).error().kind(),
            run(disk().read_file(v, "obj.meta")).error().kind(),
            run(disk().delete_batch(v, {"k"}, true, std::vector<WriteLock>(1))).error().kind(),
            run(disk().delete_version(v, "k", make_version(kV1, 1), false,
                                      DeleteOptions{false, true}, {}))
                .error()
                .kind(),
            run(disk().rename_data(".zendrova.staging", "s", make_version(kV1, 1), v, "k", {}))
                .error()
                .kind(),
        };
        for (size_t i = 0; i < kinds.size(); ++i) {
            EXPECT_EQ(kinds[i], IoErrorKind::InvalidArgument) << "operation " << i;
        }
    }
    // An error code alone does not show that nothing happened first, so the file outside, the
    // object, the root and the trash are looked at as well.
    EXPECT_EQ(slurp(tmp_.path() + "/outside/obj.meta"), "precious");
    EXPECT_EQ(slurp(at("b/k/obj.meta")), "m");
    EXPECT_TRUE(fs::exists(root_));
    EXPECT_TRUE(fs::is_directory(at(".zendrova.trash")));
}

// Every file under `dir` with its content, to see that nothing outside the disk changed.
std::vector<std::string> tree_of(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Paths are kept relative to `dir`: a file `secret` holding `precious` becomes
        // `/secret=precious`, and a directory is its path alone. An added, removed or altered file
        // thus changes the list.
        std::string line = e.path().string().substr(dir.size());
        if (e.is_regular_file()) line += "=" + slurp(e.path());
        out.push_back(line);
    }
    // Directory iteration has no defined order; sorting makes two snapshots comparable.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(BackendTest, SymbolicLinksNeverLeadOutOfAVolume) {
    ASSERT_TRUE(run(disk().make_vol("b")).has_value());
    // A real object, copied outside the disk, where links inside the volume point.
    ASSERT_TRUE(run(disk().write_metadata("", "b", "real", make_version(kV1, 1000, "", "data")))
                    .has_value());
    const std::string outside = tmp_.path() + "/outside";
    fs::create_directories(outside);
    // The copy gives the links a genuine object to lead to. Without it, read_version through a
    // link would fail merely for want of a record and prove nothing about the link.
    fs::copy(at("b/real"), outside + "/obj", fs::copy_options::recursive);
    spit(outside + "/secret", "precious");
    fs::create_directory_symlink(outside, at("b/abs"));          // absolute
    // Resolved from the directory holding the link: the first `..` is the root, the second its
    // parent.
    fs::create_directory_symlink("../../outside", at("b/rel"));  // relative, out
    fs::create_directory_symlink(outside, at("evil"));           // a whole volume
    // Taken once everything outside is in place; any later difference was made by a disk
    // operation.
    const std::vector<std::string> before = tree_of(outside);

    for (std::string link : {"abs", "rel"}) {
        SCOPED_TRACE(link);
        const std::string in = link + "/secret";
        const std::string obj = link + "/obj";
        // True means that the operation did not get through. Only that is required, not a
        // particular error kind.
        std::vector<bool> refused = {
            !run(disk().check_file("b", in)),
            [&] {
                // An absent file is a successful empty answer for read_file, so either that or an
                // error counts as refused.
                auto r = run(disk().read_file("b", in));
                return !r || !r->has_value();
            }(),
            !run(disk().write_file("b", link + "/new", Bytes::copy_from("x"s))),
            !run(disk().make_dir_all("b", link + "/d")),
            !run(disk().create_file_writer("b", link + "/w", 1)),
            !run(disk().read_file_stream("b", in, 0, 4096)),
            !run(disk().delete_("b", in, false)),
            !run(disk().read_version("", "b", obj, std::nullopt, true)),
            !run(disk().write_metadata("", "b", link + "/m", make_version(kV1, 1))),
            !run(disk().rename_file("b", in, "b", "stolen")),
            !run(disk().delete_version("b", obj, FileInfo{}, false, DeleteOptions{}, {})),
            !run(disk().rename_data(".zendrova.staging", "s", make_version(kV2, 2), "b",
                                    link + "/k", {})),
            [&] {
                // As with read_file, an empty listing counts as refused, since it shows no name
                // from outside.
                auto r = run(disk().list_dir("b", link, 0));
                return !r || r->empty();
            }(),
        };
        for (size_t i = 0; i < refused.size(); ++i) {
            EXPECT_TRUE(refused[i]) << "operation " << i << " went through the link";
        }
    }
    // A walk lists the real object only, not the one the links lead to.
    auto walked = run(disk().walk_dir("b", "", true, "", std::nullopt, std::nullopt));
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    std::vector<std::string> names;
    for (const WalkEntry& e : *walked) names.push_back(e.first);
    // Had the links been followed, `abs/obj` and `rel/obj` would stand beside `real`.
    EXPECT_EQ(names, std::vector<std::string>{"real"});
    // A volume that is a link out of the disk is not one.
    EXPECT_FALSE(run(disk().read_file("evil", "secret")).has_value());
    EXPECT_FALSE(run(disk().write_file("evil", "new", Bytes::copy_from("x"s))).has_value());
    // Removing it removes the link, never what it points to.
    (void)run(disk().delete_vol("evil", true));

    // The answer of delete_vol is ignored; what counts is the tree outside. The comparison also
    // covers the loop above, where a write that reported failure but left `new`, `d`, `w` or `m`
    // behind would show as an extra line.
    EXPECT_EQ(tree_of(outside), before);
    // Removing a link removes the link, never what it points to.
    EXPECT_TRUE(run(disk().delete_("b", "abs", true)).has_value());
    // Here the link is the last part of the path and may be deleted; in the loop it was on the way
    // to `secret`, and the delete was refused.
    EXPECT_EQ(tree_of(outside), before);
}

}  // namespace
}  // namespace zendrova_io::testing
