// A serving zendrovad: its runtime threads, and S3 through the real clients across a
// restart.

#include "daemon/daemon_fixture.h"
#include "support/build_paths.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <sched.h>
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
    Child client({"/usr/bin/python3",
                  std::string(zendrova_io::testing::build_paths::daemon_test_dir) + "/s3_client.py",
                  endpoint, access, secret, scratch, phase, "objects"},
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

// The CPUs of a list such as "0-2,5" (Cpus_allowed_list, thread_siblings_list).
std::set<int> cpu_list(const std::string& text) {
    std::set<int> out;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part.empty()) continue;
        const size_t dash = part.find('-');
        const int lo = std::stoi(part.substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
        for (int c = lo; c <= hi; ++c) out.insert(c);
    }
    return out;
}

// Started on two CPUs (as by taskset), the node runs one runtime per core among them and
// every one of its threads keeps to them.
TEST_F(ServingTest, KeepsToTheCpusItWasGiven) {
    std::vector<int> allowed;
    cpu_set_t ours;
    CPU_ZERO(&ours);
    ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &ours)) allowed.push_back(cpu);
    }
    if (allowed.size() < 2) GTEST_SKIP() << "fewer than two CPUs allowed";
    // The last allowed CPU and one of another core where there is one: two runtimes; two
    // hyperthreads of one core: one.
    const int a = allowed.back();
    const std::set<int> siblings = cpu_list(slurp(
        "/sys/devices/system/cpu/cpu" + std::to_string(a) + "/topology/thread_siblings_list"));
    int b = allowed[allowed.size() - 2];
    for (auto it = allowed.rbegin() + 1; it != allowed.rend(); ++it) {
        if (!siblings.count(*it)) {
            b = *it;
            break;
        }
    }
    const std::set<int> given{a, b};
    const int expected = siblings.count(b) ? 1 : 2;

    auto node = start(write_config(config_text()), {}, {}, {b, a});
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    const std::string out = node->out();
    const size_t at = out.find("num_runtimes=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(std::stoi(out.substr(at + 13)), expected) << out;
    EXPECT_NE(out.find("allowed_cpus=[" + std::to_string(b) + ", " + std::to_string(a) + "]"),
              std::string::npos)
        << out;

    std::set<int> runtime_cpus;
    int threads = 0;
    const std::string task_dir = "/proc/" + std::to_string(node->pid()) + "/task";
    DIR* d = ::opendir(task_dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string status = slurp(task_dir + "/" + e->d_name + "/status");
        const std::string name = status_field(status, "Name");
        SCOPED_TRACE(name);
        ++threads;
        const std::set<int> cpus = cpu_list(status_field(status, "Cpus_allowed_list"));
        ASSERT_FALSE(cpus.empty());
        for (int c : cpus) EXPECT_TRUE(given.count(c)) << c;
        if (name.starts_with("runtime-")) {
            EXPECT_EQ(cpus.size(), 1u);
            runtime_cpus.insert(*cpus.begin());
        }
    }
    ::closedir(d);
    EXPECT_GT(threads, expected);  // the runtimes and the others: main, stop, agent, ...
    // One runtime per core: each on a CPU of its own.
    EXPECT_EQ(static_cast<int>(runtime_cpus.size()), expected);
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
