// Locks that a writer gave up on in a three-node cluster (one disk each, one erasure set):
// a lock request that a stopped node took in while its sender waited for it, and that the
// node grants once it runs again, is given back by its sender, so the key does not stay
// locked for a whole lease.

#include "cluster/cluster_fixture.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBucket = "zv-locks";

class StaleLockTest : public ClusterFixture {
protected:
    // One S3 request through node `via`, signed by curl, with `body` (a file) as its
    // payload when given.
    CurlReply s3(int via, const std::string& method, const std::string& path,
                 const std::string& body = "") {
        std::vector<std::string> args{"-X",          method,
                                      "--aws-sigv4", "aws:amz:us-east-1:s3",
                                      "--user",      access_key_ + ":" + secret_key_,
                                      "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
        if (!body.empty()) {
            args.push_back("--data-binary");
            args.push_back("@" + body);
        }
        args.push_back(nodes_[via].s3_url() + path);
        return curl(dir(), std::move(args));
    }

    // A PUT of the object "k" with `body` through node `via`: its status and S3 error code
    // ("" for a success), and how long it took.
    struct Put {
        std::string outcome;
        std::chrono::steady_clock::duration took;
    };
    Put put(int via, const std::string& body) {
        const auto start = std::chrono::steady_clock::now();
        const CurlReply r = s3(via, "PUT", std::string("/") + kBucket + "/k", body);
        Put p{std::to_string(r.status), std::chrono::steady_clock::now() - start};
        const size_t code = r.body.find("<Code>");
        if (code != std::string::npos) {
            p.outcome += " " + r.body.substr(code + 6, r.body.find("</Code>") - code - 6);
        }
        return p;
    }

    std::string log_of(int i) const {
        return nodes_[i].process ? nodes_[i].process->out() + nodes_[i].process->err() : "";
    }
};

// The shape: node 2 (index 1) stops while a PUT of k through node 1 asks it for k's lock;
// the PUT fails (every disk is needed) once node 1 holds node 2 silent, and gives the lock
// back, but node 2 takes the release in only when it runs again, after the request. Then
// node 3 dies. Writes of k must fail at once at node 3's disk (503 ServiceUnavailable),
// not wait for k's lock until the lock time-out (503 SlowDown after 30 s), and succeed
// once node 3 is back. The time bound is a correctness bound on a loaded machine, far
// below the lock time-out, not a measure.
TEST_F(StaleLockTest, ALockRequestItsSenderGaveUpOnIsGivenBack) {
    constexpr auto kPrompt = 20s;
    make_cluster(3, 1, 1);
    for (int i = 0; i < 3; ++i) start(i);
    ASSERT_TRUE(wait_all("cluster bootstrap complete", 180s));
    const std::string body = dir() + "/body";
    const std::string first = dir() + "/first";
    std::ofstream(body) << std::string(5000, 'b');
    std::ofstream(first) << std::string(5000, 'a');
    ASSERT_EQ(s3(0, "PUT", std::string("/") + kBucket).status, 200);
    // Writes on fresh connections give both runtimes of node 1 a connection to node 2, so
    // that the PUT below sends its lock request to node 2 whichever runtime serves it.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(put(0, first).outcome, "200") << log_of(0);

    nodes_[1].process->signal(SIGSTOP);
    const Put frozen = put(0, body);
    EXPECT_EQ(frozen.outcome, "503 ServiceUnavailable") << log_of(0);
    nodes_[1].process->signal(SIGCONT);
    nodes_[2].process->signal(SIGKILL);
    ASSERT_TRUE(nodes_[2].process->wait(30s).has_value());

    for (int via : {0, 1}) {
        SCOPED_TRACE("through node " + std::to_string(via + 1));
        const Put down = put(via, body);
        EXPECT_EQ(down.outcome, "503 ServiceUnavailable") << log_of(0) << log_of(1);
        EXPECT_LT(down.took, kPrompt);
    }

    start(2);
    ASSERT_TRUE(nodes_[2].process->wait_for_output("cluster bootstrap complete", 180s))
        << log_of(2);
    // Its peers find it again by themselves (a probe every reprobe interval). Its lock
    // table counts toward no majority for one lease after its start, so until then a write
    // needs the other two tables, one of which may still hold an entry the stop left.
    std::string back;
    const auto until = std::chrono::steady_clock::now() + 130s;
    while (back != "200" && std::chrono::steady_clock::now() < until) {
        if (!back.empty()) std::this_thread::sleep_for(250ms);
        back = put(0, body).outcome;
    }
    EXPECT_EQ(back, "200") << log_of(0);
    const CurlReply read = s3(1, "GET", std::string("/") + kBucket + "/k");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, std::string(5000, 'b'));
}

}  // namespace
}  // namespace zendrovad::testing
