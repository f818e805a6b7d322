// A node killed again and again while its clients write: once it runs again, the next PUT
// of each key leaves nothing in the key's directory that no record names.

#include "daemon/daemon_fixture.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "zendrova_io/obj_meta.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using CrashLoopTest = DaemonFixture;

constexpr const char* kBucket = "zv-crash-loop";  // as crash_loop_client.py names it

// The entries of the key directory `dir` that neither its "obj.meta" nor its
// "obj.meta.bkp" is or names: temporary files, data directories of no record.
std::vector<std::string> named_by_no_record(const fs::path& dir) {
    std::set<std::string> named;
    for (const char* file : {"obj.meta", "obj.meta.bkp"}) {
        if (!fs::exists(dir / file)) continue;
        named.insert(file);
        const std::string bytes = zendrova_io::testing::slurp(dir / file);
        auto records = zendrova_io::obj_meta::decode_all(zendrova_io::Bytes::copy_from(bytes));
        if (!records) continue;
        for (const auto& r : *records) named.insert(r.data_dir);
    }
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (!named.contains(name)) out.push_back(name);
    }
    return out;
}

// Every entry named by no record, as "disk<i>/<key>/<name>", in every key directory of
// the bucket on the node's `disks` disks.
std::vector<std::string> leftovers(int disks, const std::function<std::string(int)>& disk) {
    std::vector<std::string> out;
    for (int i = 0; i < disks; ++i) {
        const fs::path bucket = fs::path(disk(i)) / kBucket;
        if (!fs::exists(bucket)) continue;
        for (const auto& key : fs::directory_iterator(bucket)) {
            for (const std::string& name : named_by_no_record(key.path())) {
                out.push_back("disk" + std::to_string(i) + "/" + key.path().filename().string() +
                              "/" + name);
            }
        }
    }
    return out;
}

TEST_F(CrashLoopTest, TheNextPutOfAKeyLeavesNothingNoRecordNames) {
    constexpr int kDisks = 4;
    const std::string config = write_config(config_text(kDisks, 2));
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3_port_);
    const std::string script =
        std::string(zendrova_io::testing::build_paths::daemon_test_dir) + "/crash_loop_client.py";
    const auto client = [&](const std::string& phase, int round) {
        return std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", script, endpoint, access_key_, secret_key_,
                                     phase},
            dir() + "/client-" + phase + "-" + std::to_string(round));
    };
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto node = start(config);
        ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
        auto writers = client("write", round);
        // Killed once its writers have PUTs answered, at some moment of their work.
        ASSERT_TRUE(writers->wait_for_output("put ", 120s)) << writers->err();
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 900));
        node->signal(SIGKILL);
        ASSERT_TRUE(node->wait(30s).has_value());
        writers->signal(SIGKILL);
        writers->wait(30s);
    }

    auto node = start(config);
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    const auto disk_dir = [this](int i) { return disk(i); };
    const std::vector<std::string> left = leftovers(kDisks, disk_dir);
    // Flushed before the client's fork, which would write what is buffered once more.
    std::cout << "named by no record after the kills: " << left.size() << std::endl;
    auto again = client("again", 0);
    ASSERT_EQ(again->wait(300s), 0) << again->out() << again->err();
    EXPECT_EQ(leftovers(kDisks, disk_dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace zendrovad::testing
