// What writes leave behind: the start-up sweep of a system volume, and removals on a disk
// that lost its trash.

#include "local_fs/test_support.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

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
