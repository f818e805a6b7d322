#include "zendrova_io/purge.h"

#include "purge/purge_queue.h"
#include "support/temp_dir.h"
#include "zendrova_io/runtime/descriptors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <errno.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrova_io::purge {
namespace {

namespace fs = std::filesystem;
using zendrova_io::testing::TempDir;

void write_file(const std::string& path, const std::string& content = "x") {
    std::ofstream(path) << content;
}

// A small tree: dir/{f, sub/{g, deeper/h}}.
void make_tree(const std::string& dir) {
    fs::create_directories(dir + "/sub/deeper");
    write_file(dir + "/f");
    write_file(dir + "/sub/g");
    write_file(dir + "/sub/deeper/h");
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

// Runs first in this binary (tests run in declaration order): the worker is not started
// yet, so an offered path is dropped and stays where it is.
TEST(PurgeGlobalTest, EnqueueBeforeInitDropsThePath) {
    TempDir tmp("zv-purge");
    std::string entry = tmp.path() + "/0123456789abcdef0123456789abcdef";
    make_tree(entry);
    try_enqueue(entry);
    register_drive(tmp.path());
    EXPECT_TRUE(fs::exists(entry + "/sub/deeper/h"));
}

TEST(RemoveTreeTest, RemovesWhatTheTrashCanHold) {
    TempDir tmp("zv-purge");
    std::string outside = tmp.path() + "/outside";
    make_tree(outside);

    const struct {
        const char* name;
        void (*make)(const std::string& path, const std::string& outside);
        int expected;
    } cases[] = {
        {"directory tree", [](const std::string& p, const std::string&) { make_tree(p); }, 0},
        {"empty directory",
         [](const std::string& p, const std::string&) { fs::create_directory(p); }, 0},
        {"plain file", [](const std::string& p, const std::string&) { write_file(p); }, 0},
        {"symlink to a directory",
         [](const std::string& p, const std::string& o) { fs::create_directory_symlink(o, p); }, 0},
        {"tree holding a symlink",
         [](const std::string& p, const std::string& o) {
             make_tree(p);
             fs::create_directory_symlink(o, p + "/sub/link");
         },
         0},
        {"missing path", [](const std::string&, const std::string&) {}, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp.path() + "/victim";
        c.make(path, outside);
        EXPECT_EQ(remove_tree(path), c.expected);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        // Symbolic links are removed themselves; what they point to stays whole.
        EXPECT_TRUE(fs::exists(outside + "/sub/deeper/h"));
    }
}

TEST(RemoveTreeTest, ReportsAnUnremovableTree) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    TempDir tmp("zv-purge");
    std::string entry = tmp.path() + "/locked";
    make_tree(entry);
    ::chmod((entry + "/sub").c_str(), 0500);
    EXPECT_EQ(remove_tree(entry), EACCES);
    ::chmod((entry + "/sub").c_str(), 0700);
}

TEST(PurgeQueueTest, FullQueueRefusesAndTheDrainedWorkerSweepsAgain) {
    TempDir tmp("zv-purge");
    std::string trash = tmp.path() + "/trash";
    fs::create_directory(trash);
    for (const char* name : {"aaaa", "bbbb", "cccc", "dddd", "eeee"}) make_tree(trash + "/" + name);
    write_file(trash + "/plain");

    PurgeQueue queue(2);
    ASSERT_TRUE(sweep_dir(queue, trash));
    EXPECT_EQ(queue.size(), 2u);  // four of the six entries were refused

    // The worker's turns: each removes one path; once the queue has drained it lists the
    // trash again and picks up what was refused, until nothing is left.
    std::string path;
    int turns = 0;
    while (queue.try_pop(path)) {
        purge_one(queue, path);
        ASSERT_LT(++turns, 100);
    }
    EXPECT_TRUE(entries(trash).empty());
    EXPECT_TRUE(queue.take_rescan_dirs_if_idle().empty());
}

// A removal takes its directories from the process's descriptor budget: while the budget
// is full the path is left for later (nothing removed, nothing warned), and once room is
// back the same path goes.
TEST(PurgeQueueTest, RemovalWaitsForRoomInTheDescriptorBudget) {
    TempDir tmp("zv-purge");
    const std::string entry = tmp.path() + "/trash/0123";
    make_tree(entry);
    PurgeQueue queue(4);
    {
        std::optional<DescriptorGrant> all =
            DescriptorGrant::try_take(descriptor_budget() - descriptors_taken());
        ASSERT_TRUE(all.has_value());
        EXPECT_EQ(purge_one(queue, entry), Purged::Later);
        EXPECT_TRUE(fs::exists(entry + "/sub/deeper/h"));
    }
    EXPECT_EQ(purge_one(queue, entry), Purged::Done);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(descriptors_taken(), 0u);
}

// Descriptors the process holds beside its budget can run out too: a removal that the
// system refuses one (EMFILE) is left for later, not failed, and goes once descriptors
// are back.
TEST(PurgeQueueTest, RemovalOutOfDescriptorsIsTriedAgain) {
    TempDir tmp("zv-purge");
    const std::string entry = tmp.path() + "/trash/4567";
    make_tree(entry);
    PurgeQueue queue(4);
    descriptor_budget();  // read while the limit is the process's own

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held.push_back(fd);
    const int exhausted = errno;
    const Purged starved = purge_one(queue, entry);
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_EQ(exhausted, EMFILE);
    EXPECT_EQ(starved, Purged::Later);
    EXPECT_TRUE(fs::exists(entry + "/sub/deeper/h"));
    EXPECT_EQ(purge_one(queue, entry), Purged::Done);
    EXPECT_FALSE(fs::exists(entry));
}

TEST(PurgeQueueTest, RescanWaitsForTheBacklog) {
    PurgeQueue queue(1);
    std::string a = "/t/trash/a", b = "/t/trash/b";
    EXPECT_EQ(queue.try_push(std::move(a)), PurgeQueue::Push::Queued);
    EXPECT_EQ(queue.try_push(std::move(b)), PurgeQueue::Push::Full);
    EXPECT_EQ(b, "/t/trash/b");  // a refused path is left to the caller
    EXPECT_TRUE(queue.take_rescan_dirs_if_idle().empty());
    std::string out;
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_EQ(out, "/t/trash/a");
    EXPECT_EQ(queue.take_rescan_dirs_if_idle(), std::vector<std::string>{"/t/trash"});
    EXPECT_TRUE(queue.take_rescan_dirs_if_idle().empty());
}

TEST(PurgeQueueTest, MissingTrashIsNotListed) {
    PurgeQueue queue(4);
    EXPECT_FALSE(sweep_dir(queue, "/var/tmp/zv-purge-does-not-exist/trash"));
    EXPECT_EQ(queue.size(), 0u);
}

int purge_threads() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "quib-purge") ++n;
    }
    return n;
}

bool wait_until_gone(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(fs::symlink_status(path))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(PurgeGlobalTest, WorkerEmptiesTheTrash) {
    init_purge_worker();
    init_purge_worker();
    EXPECT_EQ(purge_threads(), 1);

    TempDir tmp("zv-purge");
    std::string trash = tmp.path() + "/.zendrova.trash";
    fs::create_directory(trash);
    make_tree(trash + "/11111111111111111111111111111111");
    write_file(trash + "/stray-file");

    // Leftovers of an earlier run are picked up by the sweep; a new entry by try_enqueue.
    register_drive(trash);
    register_drive(trash);  // a second runtime sweeping the same disk
    std::string fresh = trash + "/22222222222222222222222222222222";
    make_tree(fresh);
    try_enqueue(fresh);

    for (const char* name :
         {"11111111111111111111111111111111", "stray-file", "22222222222222222222222222222222"}) {
        EXPECT_TRUE(wait_until_gone(trash + "/" + name)) << name;
    }
    register_drive(tmp.path() + "/missing-trash");  // nothing to list: no effect
}

}  // namespace
}  // namespace zendrova_io::purge
