// What a node does when clients would take more descriptors than it has, and with what
// writes that died leave in its staging volumes while it runs.

#include "daemon/daemon_fixture.h"

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AdmissionTest : public DaemonFixture {
protected:
    // Entries left in the staging volumes of the node's `disks` disks.
    size_t staged(int disks) {
        size_t n = 0;
        for (int i = 0; i < disks; ++i) {
            std::error_code ec;
            for (auto it = fs::directory_iterator(disk(i) + "/.zendrova.staging", ec);
                 !ec && it != fs::directory_iterator(); it.increment(ec)) {
                ++n;
            }
        }
        return n;
    }
};

// 140 PUTs that trickle their bodies, at a descriptor limit of 1024 where each holds a
// shard file per disk and its commit several directories and files more: the node admits
// what its descriptors allow and answers the rest 503 SlowDown at once, never runs out of
// descriptors (so no disk is blamed for it either), and keeps no staging; the admitted
// ones are stored whole.
TEST_F(AdmissionTest, SlowPutsBeyondTheDescriptorsAreRefusedWithSlowDown) {
    const int disks = 6;
    const std::string config = write_config(config_text(disks, 2));
    Child node({"/usr/bin/prlimit", "--nofile=1024:1024", ZENDROVAD_PATH, "--config", config},
               dir() + "/node", {{"NO_COLOR", "1"}});
    ASSERT_TRUE(node.wait_for_output("cluster bootstrap complete", 60s)) << node.out();
    Child client({"/usr/bin/python3", std::string(ZV_DAEMON_TEST_DIR) + "/slow_puts_client.py",
                  "http://127.0.0.1:" + std::to_string(s3_port_), access_key_, secret_key_, "140"},
                 dir() + "/slow-client");
    EXPECT_EQ(client.wait(300s), 0) << client.out() << client.err() << node.out();
    const std::string out = node.out();
    EXPECT_EQ(out.find("disk fault failed a request"), std::string::npos) << out;
    EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
    EXPECT_EQ(staged(disks), 0u);
}

// An entry a write left in a staging volume when its writer died (here: made by hand and
// dated back) goes into the trash while the node runs, at the sweep interval; an entry
// touched lately stays.
TEST_F(AdmissionTest, OrphanedStagingIsSweptWithoutARestart) {
    const int disks = 4;
    auto node = start(write_config(config_text(disks, 2) + "staging_sweep_secs = 1\n"));
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    const std::string staging = disk(1) + "/.zendrova.staging";
    fs::create_directories(staging + "/orphan/data");
    fs::create_directories(staging + "/fresh/data");
    for (const char* entry : {"orphan", "fresh"}) {
        std::ofstream(staging + "/" + entry + "/data/part.1") << "shard";
    }
    const struct timespec hour_ago[2] = {{std::time(nullptr) - 3600, 0},
                                         {std::time(nullptr) - 3600, 0}};
    for (const char* p : {"orphan/data/part.1", "orphan/data", "orphan"}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (staging + "/" + p).c_str(), hour_ago, 0), 0) << p;
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (fs::exists(staging + "/orphan") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(fs::exists(staging + "/orphan")) << node->out();
    EXPECT_TRUE(fs::exists(staging + "/fresh/data/part.1"));
    EXPECT_TRUE(node->wait_for_output("staging leftovers swept", 10s)) << node->out();
}

}  // namespace
}  // namespace zendrovad::testing
