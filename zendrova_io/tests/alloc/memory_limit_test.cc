/*
 * Runs find_memory_limit against made-up hosts, each a small /proc and cgroup tree in its own
 * scratch directory. A table gives the files to write and the expected result; one loop builds
 * each host, calls the function, and checks both the byte count and the name of the source that
 * supplied it. A last case covers a directory with nothing to read.
 */
#include "zendrova_io/alloc/memory_limit.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zendrova_io {
namespace {

using testing::spit;
using testing::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;
// Equals 2^63 - 4096, far above the MemTotal used below, so a group holding it must not win over
// the host's memory.
constexpr const char* kV1Unlimited = "9223372036854771712";

// A /proc and a cgroup tree under one scratch directory: the cases write the files a host
// of each kind shows, with mount points inside the scratch directory.
struct Host {
    struct File {
        std::string path;  // under the scratch directory
        // Written without the final newline, which the loop adds to each file.
        std::string text;
    };
    std::string name;
    std::string cgroup;     // /proc/self/cgroup
    std::string mountinfo;  // with "@" for the scratch directory
    std::vector<File> files;
    uint64_t want_bytes;
    // Checked as well as the number, so that a right value taken from the wrong file still fails.
    std::string want_source;  // under the scratch directory, or "MemTotal"
};

// Replaces each occurrence of a non-empty pattern. The search resumes after the inserted text, so
// a replacement that contains the pattern cannot loop forever.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

TEST(MemoryLimitTest, FindsTheSmallestLimitOfEitherHierarchy) {
    const std::string meminfo = "MemTotal:       24000000 kB\nMemFree:        1000 kB\n";
    // 24000000 kB times 1024, the byte count expected when no cgroup limit is smaller.
    const std::string host_total = "24576000000";
    // A hybrid host: the memory controller is mounted as v1, with a v2 tree beside it under
    // unified. Cases using these mounts can therefore set limits in either hierarchy.
    const std::string v1_mounts =
        "31 22 0:28 / @/sys/fs/cgroup rw - tmpfs tmpfs rw\n"
        "35 31 0:32 / @/sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "41 31 0:38 / @/sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const std::string v2_mounts = "30 22 0:27 / @/sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    // Each row expects the smallest value among the group, its parents and MemTotal. On the hybrid
    // host, 4 GiB in v1 and 3 GiB in v2 give 3 GiB from the v2 file. A 64 GiB limit is 68719476736
    // bytes, above 24576000000, so MemTotal wins. In the row whose mount root is /ctr, that prefix
    // is removed from the group path /ctr/x, which leaves x below the mount point.
    const std::vector<Host> hosts = {
        {"no limit anywhere (v1 writes its maximum)",
         "4:memory:/a/b\n0::/\n",
         v1_mounts,
         {{"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", kV1Unlimited},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", kV1Unlimited}},
         std::stoull(host_total),
         "MemTotal"},
        {"v1 limit on the group",
         "9:name=systemd:/\n4:memory:/a/b\n3:cpuset:/\n0::/\n",
         v1_mounts,
         {{"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", std::to_string(kGiB)},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", kV1Unlimited}},
         kGiB,
         "sys/fs/cgroup/memory/a/b/memory.limit_in_bytes"},
        {"v1 limit on a parent only",
         "4:memory:/a/b\n",
         v1_mounts,
         {{"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", kV1Unlimited},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", std::to_string(2 * kGiB)}},
         2 * kGiB,
         "sys/fs/cgroup/memory/a/memory.limit_in_bytes"},
        {"v1 hierarchical limit the kernel reports",
         "4:memory:/a/b\n",
         v1_mounts,
         {{"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", kV1Unlimited},
          {"sys/fs/cgroup/memory/a/b/memory.stat",
           "cache 0\nhierarchical_memory_limit " + std::to_string(3 * kGiB) + "\n"}},
         3 * kGiB,
         "sys/fs/cgroup/memory/a/b/memory.stat"},
        {"v1 controller mounted with others, group under the mount's root",
         "4:cpu,memory:/ctr/x\n",
         "35 31 0:32 /ctr @/sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
         {{"sys/fs/cgroup/cpu,memory/x/memory.limit_in_bytes", std::to_string(kGiB / 2)}},
         kGiB / 2,
         "sys/fs/cgroup/cpu,memory/x/memory.limit_in_bytes"},
        {"v2 limit on the group",
         "0::/svc/node\n",
         v2_mounts,
         {{"sys/fs/cgroup/svc/node/memory.max", std::to_string(kGiB)},
          {"sys/fs/cgroup/svc/memory.max", "max"}},
         kGiB,
         "sys/fs/cgroup/svc/node/memory.max"},
        {"v2 limit on a parent",
         "0::/svc/node\n",
         v2_mounts,
         {{"sys/fs/cgroup/svc/node/memory.max", "max"},
          {"sys/fs/cgroup/svc/memory.max", std::to_string(5 * kGiB)}},
         5 * kGiB,
         "sys/fs/cgroup/svc/memory.max"},
        {"limit above the host's memory",
         "0::/svc\n",
         v2_mounts,
         {{"sys/fs/cgroup/svc/memory.max", std::to_string(64 * kGiB)}},
         std::stoull(host_total),
         "MemTotal"},
        {"hybrid host: the smaller of v1 and v2",
         "4:memory:/a\n0::/b\n",
         v1_mounts,
         {{"sys/fs/cgroup/memory/a/memory.limit_in_bytes", std::to_string(4 * kGiB)},
          {"sys/fs/cgroup/unified/b/memory.max", std::to_string(3 * kGiB)}},
         3 * kGiB,
         "sys/fs/cgroup/unified/b/memory.max"},
    };
    for (const Host& h : hosts) {
        SCOPED_TRACE(h.name);
        // A fresh directory for each host keeps one row's limit files from being found by the
        // next.
        TempDir dir("memory-limit");
        const std::string& root = dir.path();
        spit(root + "/proc/meminfo", meminfo);
        spit(root + "/proc/self/cgroup", h.cgroup);
        // Mount points become absolute paths inside the scratch directory, so the lookup follows
        // them there instead of to the real cgroup tree of the machine running the test.
        spit(root + "/proc/self/mountinfo", replace_all(h.mountinfo, "@", root));
        for (const Host::File& f : h.files) spit(root + "/" + f.path, f.text + "\n");

        // Only the proc directory is passed in; the cgroup files have to be located through the
        // mountinfo written above.
        const MemoryLimit got = find_memory_limit(root + "/proc");
        EXPECT_EQ(got.bytes, h.want_bytes);
        if (h.want_source == "MemTotal") {
            // For host memory the source is a phrase naming the meminfo file, while a cgroup limit
            // is reported as the bare path.
            EXPECT_EQ(got.source, "MemTotal of " + root + "/proc/meminfo");
        } else {
            EXPECT_EQ(got.source, root + "/" + h.want_source);
        }
    }
}

// No proc files are written, so neither MemTotal nor a cgroup can be read; the result is 0 bytes
// with the source "unknown", not a failure.
TEST(MemoryLimitTest, NothingReadableIsUnknown) {
    TempDir dir("memory-limit");
    const MemoryLimit got = find_memory_limit(dir.path() + "/proc");
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_EQ(got.source, "unknown");
}

}  // namespace
}  // namespace zendrova_io
