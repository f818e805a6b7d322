// A serving zendrovad: its runtime threads, and S3 through the real clients across a
// restart.

#include "daemon/daemon_fixture.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <set>
#include <sstream>
#include <sys/resource.h>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;

using ServingTest = DaemonFixture;

using zendrova_io::testing::slurp;

// The value of one "Name:\t..." line of a /proc status file.
std::string status_field(const std::string& status, const std::string& name) {
    const size_t at = status.find(name + ":\t");
    if (at == std::string::npos) return {};
    const size_t start = at + name.size() + 2;
    return status.substr(start, status.find('\n', start) - start);
}

// Runs the client script for one phase; its output is kept in the test log on failure.
int run_clients(const std::string& endpoint, const std::string& access, const std::string& secret,
                const std::string& scratch, const std::string& phase) {
    Child client({"/usr/bin/python3", std::string(ZV_DAEMON_TEST_DIR) + "/s3_client.py", endpoint,
                  access, secret, scratch, phase, "objects"},
                 scratch + "/client-" + phase);
    const auto status = client.wait(600s);
    if (status != 0) {
        ADD_FAILURE() << client.out() << client.err();
    }
    return status.value_or(-1);
}

TEST_F(ServingTest, OnePinnedRuntimeThreadPerPhysicalCore) {
    auto node = start(write_config(config_text()));
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    const std::string out = node->out();
    const size_t at = out.find("num_runtimes=");
    ASSERT_NE(at, std::string::npos) << out;
    const int runtimes = std::stoi(out.substr(at + 13));

    std::set<std::string> seen;
    const std::string task_dir = "/proc/" + std::to_string(node->pid()) + "/task";
    DIR* d = ::opendir(task_dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string status = slurp(task_dir + "/" + e->d_name + "/status");
        const std::string name = status_field(status, "Name");
        if (!name.starts_with("runtime-")) continue;
        SCOPED_TRACE(name);
        seen.insert(name);
        // Pinned to exactly one CPU.
        const std::string cpus = status_field(status, "Cpus_allowed_list");
        EXPECT_EQ(cpus.find_first_of(",-"), std::string::npos) << cpus;
    }
    ::closedir(d);
    EXPECT_EQ(static_cast<int>(seen.size()), runtimes);
    for (int i = 0; i < runtimes; ++i) EXPECT_TRUE(seen.count("runtime-" + std::to_string(i)));
}

TEST_F(ServingTest, DescriptorLimitIsRaisedToTheHardLimit) {
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    if (ours.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    // The node inherits a soft limit below the hard one.
    rlimit lowered = ours;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto node = start(write_config(config_text()));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
    ASSERT_TRUE(node->wait_for_output("descriptor limit raised", 60s)) << node->out();
    const std::string limits = slurp("/proc/" + std::to_string(node->pid()) + "/limits");
    const size_t at = limits.find("Max open files");
    ASSERT_NE(at, std::string::npos) << limits;
    std::istringstream line(limits.substr(at + std::string("Max open files").size()));
    uint64_t soft = 0, hard = 0;
    line >> soft >> hard;
    EXPECT_EQ(soft, hard) << limits;
    EXPECT_EQ(hard, static_cast<uint64_t>(ours.rlim_max));
}

// Buckets and objects (a 100 MiB multipart upload among them) through the aws command
// line and boto3, kept across a restart.
TEST_F(ServingTest, S3ClientsAcrossARestart) {
    const std::string config = write_config(config_text(6, 2));
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3_port_);
    {
        auto node = start(config);
        ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
        ASSERT_EQ(run_clients(endpoint, access_key_, secret_key_, dir(), "write"), 0);
        node->signal(SIGTERM);
        ASSERT_TRUE(node->wait(30s).has_value());
    }
    auto again = start(config);
    ASSERT_TRUE(again->wait_for_output("cluster bootstrap complete", 60s)) << again->out();
    EXPECT_EQ(run_clients(endpoint, access_key_, secret_key_, dir(), "check"), 0);
}

}  // namespace
}  // namespace zendrovad::testing
