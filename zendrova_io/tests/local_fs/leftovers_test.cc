// What writes leave behind: the start-up sweep of a system volume, and removals on a disk
// that lost its trash.

#include "local_fs/test_support.h"
#include "zendrova_io/out_of_descriptors.h"

#include <chrono>
#include <fcntl.h>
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

}  // namespace
}  // namespace zendrova_io::testing
