// Crash safety of the version commit: a writer process is killed at random moments while
// it commits, replaces and removes versions; after every kill each "obj.meta" on the disk
// must decode, and every version it lists must have its data directory; and once each key
// is committed again, its directory holds nothing that no record names.

#include "support/retry_eintr.h"
#include "support/runtime_support.h"
#include "test_support.h"

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zendrova_io::testing {
namespace {

// No lease table: the commits carry no lock (named: see commit_test.cc).
const WriteLock kNoLock;

constexpr const char* kRootEnv = "ZV_CRASH_WRITER_ROOT";
constexpr int kObjects = 4;

// One step of the writer, as the engine would take it: stage the shard file through a
// sink, commit, then remove the data directories the commit superseded or found unnamed.
Task<Result<void, IoError>> write_one(LocalFsBackend* disk, std::string key, FileInfo fi,
                                      std::string staging) {
    if (!fi.data_dir.empty()) {
        auto sink = co_await disk->create_file_writer(".zendrova.staging",
                                                      staging + "/" + fi.data_dir + "/part.1", 10);
        if (!sink) co_return unexpected(sink.error());
        ZV_CO_TRY_VOID(co_await (*sink)->write_all(Bytes::copy_from(std::string("0123456789"))));
        ZV_CO_TRY_VOID(co_await (*sink)->finish());
    }
    ZV_CO_TRY(RenameDataResp resp,
              co_await disk->rename_data(".zendrova.staging", staging, fi, "b", key, kNoLock));
    if (!resp.old_data_dir.empty()) {
        ZV_CO_TRY_VOID(co_await disk->delete_("b", key + "/" + resp.old_data_dir, true));
    }
    for (const std::string& dir : resp.unnamed_data_dirs.value_or(std::vector<std::string>{})) {
        ZV_CO_TRY_VOID(co_await disk->delete_("b", key + "/" + dir, true));
    }
    co_return Result<void, IoError>{};
}

Task<void> delete_object(LocalFsBackend* disk, int object) {
    const FileInfo whole_object;
    const DeleteOptions remove{false, false};
    std::string key = "obj-" + std::to_string(object) + "/k";
    (void)co_await disk->delete_version("b", key, whole_object, false, remove, kNoLock);
}

Task<void> writer_loop(LocalFsBackend* disk, uint64_t seed) {
    std::mt19937_64 rng(seed);
    uint64_t clock = 1;
    // Named: g++ 12 frees a braced temporary of a co_await expression twice.
    const DeleteOptions undo{false, true};
    for (;;) {
        int object = static_cast<int>(rng() % kObjects);
        std::string key = "obj-" + std::to_string(object) + "/k";
        uint64_t pick = rng() % 10;
        if (pick == 0) {
            co_await delete_object(disk, object);
            continue;
        }
        // New versions, replacements of the null version, inline and erasure-coded ones.
        std::string vid = pick < 4 ? "null" : new_uuid_string();
        std::string data_dir = pick % 2 == 0 ? new_uuid_string() : "";
        FileInfo fi = make_version(vid, clock++, data_dir, data_dir.empty() ? "inline" : "");
        auto r = co_await write_one(disk, key, fi, "w-" + new_uuid_string());
        if (r && pick == 9) {
            // A commit that the set failed to agree on is taken back.
            (void)co_await disk->delete_version("b", key, fi, false, undo, kNoLock);
        }
        // Keep objects small: a long history only slows the commits down.
        auto latest = co_await disk->read_version("", "b", key, std::nullopt, false);
        if (latest && latest->num_versions > 6) co_await delete_object(disk, object);
    }
}

// The writer process: runs until it is killed. Only active when started by the test
// below, which passes the disk root through the environment.
TEST(CrashWriter, Run) {
    const char* root = std::getenv(kRootEnv);
    if (root == nullptr) GTEST_SKIP() << "started by CrashTest only";
    auto rt = create_runtime();
    ASSERT_TRUE(rt.has_value());
    auto disk = LocalFsBackend::open(root);
    ASSERT_TRUE(disk.has_value());
    spit(std::string(root) + "/ready", "1");
    rt->block_on(writer_loop(&disk.value(), static_cast<uint64_t>(::getpid())));
}

struct Checked {
    int objects = 0;
    int versions = 0;
};

// Every "obj.meta" under the bucket decodes, and every data directory it names exists
// (also for an object whose delete was cut short).
Checked check_disk(const std::string& root) {
    Checked c;
    for (const auto& e : fs::recursive_directory_iterator(root + "/b")) {
        if (e.path().filename() != "obj.meta") continue;
        SCOPED_TRACE(e.path().string());
        auto records = obj_meta::decode_all(Bytes::copy_from(slurp(e.path())));
        EXPECT_TRUE(records.has_value()) << (records ? "" : records.error().message());
        if (!records) continue;
        ++c.objects;
        for (const auto& r : *records) {
            ++c.versions;
            if (r.data_dir.empty()) continue;
            fs::path data = e.path().parent_path() / r.data_dir;
            EXPECT_TRUE(fs::is_directory(data)) << "missing " << data;
            EXPECT_EQ(slurp(data / "part.1"), "0123456789");
        }
    }
    return c;
}

// The data directories "obj.meta" or "obj.meta.bkp" in `dir` names.
std::set<std::string> named_dirs(const fs::path& dir) {
    std::set<std::string> named;
    for (const char* file : {"obj.meta", "obj.meta.bkp"}) {
        if (!fs::exists(dir / file)) continue;
        auto records = obj_meta::decode_all(Bytes::copy_from(slurp(dir / file)));
        if (!records) continue;
        for (const auto& r : *records) named.insert(r.data_dir);
    }
    return named;
}

// Commits a version of every key once more, as the next write of the key would, and
// checks that its directory then holds nothing that no record names: no temporary backup,
// no data directory that neither "obj.meta" nor "obj.meta.bkp" names.
void commit_again_and_check(const std::string& root, uint64_t clock) {
    auto rt = create_runtime();
    ASSERT_TRUE(rt.has_value());
    auto disk = LocalFsBackend::open(root);
    ASSERT_TRUE(disk.has_value());
    for (int object = 0; object < kObjects; ++object) {
        const std::string key = "obj-" + std::to_string(object) + "/k";
        SCOPED_TRACE(key);
        const FileInfo fi = make_version("null", clock, new_uuid_string());
        auto r = drive(*rt, write_one(&disk.value(), key, fi, "again-" + new_uuid_string()));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        const fs::path dir = fs::path(root) / "b" / key;
        const std::set<std::string> named = named_dirs(dir);
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename();
            EXPECT_FALSE(name.starts_with(".obj.meta.bkp.")) << "left: " << name;
            if (e.is_directory())
                EXPECT_TRUE(named.contains(name)) << "named by no record: " << name;
        }
    }
}

// Waits up to a minute until one of `paths` exists.
template <class... Paths>
bool wait_for(const Paths&... paths) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(fs::exists(paths) || ...)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(CrashTest, EveryKillLeavesDecodableMetadataWithItsData) {
    TempDir tmp("zv-localfs");
    std::string root = tmp.path() + "/disk";
    {
        auto rt = create_runtime();
        ASSERT_TRUE(rt.has_value());
        auto disk = LocalFsBackend::open(root);
        ASSERT_TRUE(disk.has_value());
        ASSERT_TRUE(drive(*rt, disk->make_vol("b")).has_value());
    }
    std::string exe = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=CrashWriter.Run";
    std::string env_root = std::string(kRootEnv) + "=" + root;
    std::string env_log = "ZENDROVA_LOG=off";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env_root.data());
    envp.push_back(env_log.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), filter.data(), nullptr};

    std::random_device rd;
    unsigned seed = rd();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int max_objects = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(root + "/ready");
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        bool ready = wait_for(root + "/ready");
        // Kill it somewhere in the middle of its work, once it has committed a version (a
        // loaded machine can take long to get the first object in, and an object's
        // directory appears before its first commit).
        if (ready) {
            wait_for(root + "/b/obj-0/k/obj.meta", root + "/b/obj-1/k/obj.meta",
                     root + "/b/obj-2/k/obj.meta", root + "/b/obj-3/k/obj.meta");
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 120));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        retry_eintr([&] { return ::waitpid(pid, &status, 0); });
        ASSERT_TRUE(ready) << "the writer did not start";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
        Checked c = check_disk(root);
        max_objects = std::max(max_objects, c.objects);
        // Later than every version the writer made (its clock counts its commits).
        commit_again_and_check(root, uint64_t{1} << 40);
    }
    // The writer got far enough to leave objects behind.
    EXPECT_GT(max_objects, 0);
}

}  // namespace
}  // namespace zendrova_io::testing
