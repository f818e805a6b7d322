// Writes in a three-node cluster (one disk each, one erasure set) whose third node's wall
// clock is 10 s behind the others', then 10 s ahead: every write through every node takes
// its lock and answers 200 at once. Internode calls accept clocks up to their token window
// (60 s) apart; nothing in a lock call may ask for closer clocks.

#include "cluster/cluster_fixture.h"
#include "support/build_paths.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <link.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBucket = "zv-clocks";
constexpr int kSkewed = 2;

// The sanitizer runtime this test process runs with, if any: a daemon of the same build
// needs it ahead of every other preloaded library.
std::string asan_runtime() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libasan.so")) {
                *static_cast<std::string*>(out) = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

class ClockSkewTest : public ClusterFixture {
protected:
    // Starts node `i` with its wall clock moved by `shift` (CLOCK_REALTIME, gettimeofday and
    // time; its monotonic clocks keep the machine's).
    void start_shifted(int i, std::chrono::milliseconds shift) {
        const std::string runtime = asan_runtime();
        start(i, {{"LD_PRELOAD", (runtime.empty() ? "" : runtime + ":") +
                                     zendrova_io::testing::build_paths::clock_shift_lib},
                  {"ZV_CLOCK_SHIFT_MS", std::to_string(shift.count())}});
    }

    // One S3 request through node `via`, signed by curl, with `body` (a file) as its
    // payload when given; its response head goes to `head` when given.
    CurlReply s3(int via, const std::string& method, const std::string& path,
                 const std::string& body = "", const std::string& head = "") {
        std::vector<std::string> args{"-X",          method,
                                      "--aws-sigv4", "aws:amz:us-east-1:s3",
                                      "--user",      access_key_ + ":" + secret_key_,
                                      "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
        if (!body.empty()) {
            args.push_back("--data-binary");
            args.push_back("@" + body);
        }
        if (!head.empty()) {
            args.push_back("-D");
            args.push_back(head);
        }
        args.push_back(nodes_[via].s3_url() + path);
        return curl(dir(), std::move(args));
    }

    // How far node `via`'s wall clock is ahead of this process's, in whole seconds, read
    // from the Date of one of its responses; nothing when it sent none.
    std::optional<long> clock_ahead(int via) {
        const std::string head = dir() + "/head";
        const time_t before = ::time(nullptr);
        (void)s3(via, "HEAD", std::string("/") + kBucket, "", head);
        std::ifstream in(head);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("date:", 0) != 0 && line.rfind("Date:", 0) != 0) continue;
            std::tm tm{};
            if (::strptime(line.c_str() + 5, " %a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) break;
            return static_cast<long>(::timegm(&tm) - before);
        }
        return std::nullopt;
    }

    // A PUT of k through node `via` with `body`: its status and S3 error code ("" for a
    // success), and how long it took.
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

    std::string logs() const {
        std::string all;
        for (const Node& n : nodes_) {
            if (n.process) all += n.process->out() + n.process->err();
        }
        return all;
    }
};

// Each offset: a few writes of one key through every node in turn, each answered 200
// well within the lock time-out (30 s; the bound is a correctness bound on a loaded
// machine, not a measure), and the last one reads back through another node.
TEST_F(ClockSkewTest, WritesThroughEveryNodeDoNotDependOnItsClock) {
    constexpr auto kPrompt = 15s;
    constexpr int kRounds = 2;
    make_cluster(3, 1, 1);
    start(0);
    start(1);
    start_shifted(kSkewed, -10s);
    ASSERT_TRUE(wait_all("cluster bootstrap complete", 180s));
    ASSERT_EQ(s3(0, "PUT", std::string("/") + kBucket).status, 200) << logs();

    int n = 0;
    for (const auto shift : {-10s, 10s}) {
        SCOPED_TRACE("node 3's clock moved by " + std::to_string(shift.count()) + " s");
        if (shift != -10s) {
            nodes_[kSkewed].process->signal(SIGTERM);
            ASSERT_TRUE(nodes_[kSkewed].process->wait(60s).has_value());
            start_shifted(kSkewed, shift);
            ASSERT_TRUE(
                nodes_[kSkewed].process->wait_for_output("cluster bootstrap complete", 180s))
                << logs();
            // Its peers find it again by themselves (a dial every second): wait for that
            // before timing anything.
            std::string back;
            const std::string body = dir() + "/warm";
            std::ofstream(body) << "warm";
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (back != "200" && std::chrono::steady_clock::now() < until) {
                if (!back.empty()) std::this_thread::sleep_for(250ms);
                back = put(0, body).outcome;
            }
            ASSERT_EQ(back, "200") << logs();
        }
        const std::optional<long> ahead = clock_ahead(kSkewed);
        ASSERT_TRUE(ahead.has_value());
        EXPECT_NEAR(*ahead, shift.count(), 2) << "the node's clock was not moved";

        std::string last;
        for (int round = 0; round < kRounds; ++round) {
            for (int via = 0; via < 3; ++via) {
                SCOPED_TRACE("through node " + std::to_string(via + 1));
                last = std::string(3000 + n, static_cast<char>('a' + n % 26));
                const std::string body = dir() + "/body" + std::to_string(n++);
                std::ofstream(body) << last;
                const Put p = put(via, body);
                EXPECT_EQ(p.outcome, "200") << logs();
                EXPECT_LT(p.took, kPrompt);
            }
        }
        const CurlReply read = s3(0, "GET", std::string("/") + kBucket + "/k");
        EXPECT_EQ(read.status, 200);
        EXPECT_EQ(read.body, last);
    }
}

}  // namespace
}  // namespace zendrovad::testing
