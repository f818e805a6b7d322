// Three nodes of four disks each, in one erasure set of 12 disks with 4 parity shards, driven
// through every node with the S3 clients: what one node writes the others read, and a node
// that dies, stops or comes back mid-request costs at most that request, never bytes.

#include "cluster/cluster_fixture.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBucket = "zv-cluster";

class ThreeNodesTest : public ClusterFixture {
protected:
    void start_cluster() {
        make_cluster(3, 4, 4);
        for (int i = 0; i < 3; ++i) start(i);
        ASSERT_TRUE(wait_all("cluster bootstrap complete", 180s));
    }

    // Restarts node i after it was killed, and waits until it serves again.
    void restart(int i) {
        ASSERT_TRUE(nodes_[i].process->wait(30s).has_value());
        start(i);
        ASSERT_TRUE(nodes_[i].process->wait_for_output("cluster bootstrap complete", 180s))
            << nodes_[i].process->out() << nodes_[i].process->err();
    }

    void kill(int i) {
        nodes_[i].process->signal(SIGKILL);
        ASSERT_TRUE(nodes_[i].process->wait(30s).has_value());
    }

    // Starts the client script with `args` after the credentials and the scratch directory.
    std::unique_ptr<Child> client(std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(ZV_CLUSTER_TEST_DIR) + "/cluster_client.py",
                                      access_key_, secret_key_, dir()};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::remove(dir() + "/go");
        return std::make_unique<Child>(argv, dir() + "/client" + std::to_string(clients_++));
    }

    // Runs the client script to its end; its standard output, or "" (and a failure) when it
    // failed or ran past `limit`.
    std::string run(std::vector<std::string> args, std::chrono::seconds limit = 180s) {
        auto c = client(std::move(args));
        const auto status = c->wait(limit);
        if (status != 0) {
            ADD_FAILURE() << "client " << (status ? "exited " + std::to_string(*status) : "hung")
                          << ": " << c->out() << c->err();
            return "";
        }
        return c->out();
    }

    // Lets a paused client go on.
    void go() { std::ofstream(dir() + "/go") << "go"; }

    // What a node's disks hold in their staging volume beyond the multipart uploads.
    std::vector<std::string> staged(int i) const {
        std::vector<std::string> found;
        for (const std::string& disk : nodes_[i].disks) {
            const fs::path staging = fs::path(disk) / ".zendrova.staging";
            if (!fs::exists(staging)) continue;
            for (const auto& e : fs::recursive_directory_iterator(staging)) {
                if (e.is_regular_file()) found.push_back(e.path().string());
            }
        }
        return found;
    }

    int clients_ = 0;
};

TEST_F(ThreeNodesTest, EveryNodeReadsWhatAnyNodeWrote) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    std::vector<std::string> args{"roundtrip", kBucket};
    for (const Node& n : nodes_) args.push_back(n.s3_url());
    EXPECT_EQ(run(args, 400s), "ok roundtrip\n");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(staged(i), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace zendrovad::testing
