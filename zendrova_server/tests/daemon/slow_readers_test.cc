// Clients that read an answer slowly: one that keeps a steady pace above the progress rule
// gets its whole object however long it reads, over HTTP/1.1, HTTP/2 and TLS, even just
// above the rule's floor; one that takes nothing still has its answer ended.

#include "daemon/daemon_fixture.h"
#include "support/build_paths.h"

#include <chrono>
#include <cstdlib>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;

// An object well beyond what the node's socket and the client's receive buffer hold
// together, so that the node waits on the client for most of it.
constexpr const char* kObjectBytes = "12582912";
// The progress rule of the nodes: 8 KiB within every 2 s (4 KB/s).
constexpr const char* kLimits = "[s3_limits]\nmin_send_bytes = 8192\nmin_send_window_secs = 2\n";
// The slow readers' pace (five times the rule's), and how long they keep it: a few
// windows.
constexpr const char* kRate = "20000";
constexpr const char* kSlowSecs = "5";
// How long a client that takes nothing waits before it reads the rest: more than the
// two windows its kernel's receive buffer can carry it through.
constexpr const char* kStallSecs = "6";

class SlowReadersTest : public DaemonFixture {
protected:
    // A node with the progress rule `limits`; over TLS (a self-signed certificate) when
    // asked.
    std::unique_ptr<Child> start_node(bool tls, const char* limits = kLimits) {
        std::string text = config_text(6, 2) + limits;
        if (tls) {
            const std::string cmd =
                "cd " + dir() +
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                " -keyout s3.key -out s3.pem -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) return nullptr;
            text += "[s3_tls]\ncert_path = \"" + dir() + "/s3.pem\"\nkey_path = \"" + dir() +
                    "/s3.key\"\n";
        }
        scheme_ = tls ? "https" : "http";
        return start(write_config(text));
    }

    // Starts slow_reader_client.py against the node with `args`.
    std::unique_ptr<Child> start_client(std::vector<std::string> args) {
        std::vector<std::string> argv{
            "/usr/bin/python3",
            std::string(zendrova_io::testing::build_paths::daemon_test_dir) +
                "/slow_reader_client.py",
            scheme_ + "://127.0.0.1:" + std::to_string(s3_port_), access_key_, secret_key_};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(std::move(argv),
                                       dir() + "/client" + std::to_string(clients_++));
    }

    // Waits for a client to end: its output; its errors too when it failed.
    static std::string finish(Child& client) {
        const std::optional<int> status = client.wait(120s);
        EXPECT_EQ(status, 0) << client.out() << client.err();
        return client.out();
    }

    // Runs slow_reader_client.py against the node with `args`; its output on failure.
    std::string run_client(std::vector<std::string> args) {
        return finish(*start_client(std::move(args)));
    }

    // Steady slow reads over each protocol end whole, and nothing is cut; then a client
    // that takes nothing has its answer cut, for its stalling.
    void slow_and_stalled(Child& node, const std::vector<std::string>& protocols) {
        ASSERT_TRUE(node.wait_for_output("cluster bootstrap complete", 60s)) << node.out();
        run_client({"put", kObjectBytes});
        for (const std::string& proto : protocols) {
            SCOPED_TRACE(proto);
            EXPECT_NE(run_client({"read", proto, kRate, kSlowSecs}).find("ok "), std::string::npos);
        }
        EXPECT_EQ(node.out().find("response body cut"), std::string::npos) << node.out();

        EXPECT_NE(run_client({"stall", kStallSecs}).find("cut "), std::string::npos);
        EXPECT_TRUE(node.wait_for_output("client took fewer than min_send_bytes", 30s))
            << node.out();
    }

    std::string scheme_ = "http";
    int clients_ = 0;
};

TEST_F(SlowReadersTest, ASteadySlowReaderGetsItsWholeObject) {
    std::unique_ptr<Child> node = start_node(false);
    slow_and_stalled(*node, {"h1", "h2"});
}

TEST_F(SlowReadersTest, ASteadySlowReaderGetsItsWholeObjectOverTls) {
    std::unique_ptr<Child> node = start_node(true);
    ASSERT_NE(node, nullptr) << "openssl could not make a certificate";
    slow_and_stalled(*node, {"h1"});
}

// At the floor the rule has by default (64 KiB within a window, here one of 5 s: 13.1 kB/s),
// a reader taking 1.5 times the floor, over each protocol at once, with its system's own
// receive buffer: its TCP acknowledges its bytes in steps of a loopback segment, just
// under 64 KiB, so a window can end just before a step. It still gets its whole object.
TEST_F(SlowReadersTest, AReaderJustAboveTheFloorIsNeverCut) {
    constexpr const char* kFloorLimits =
        "[s3_limits]\nmin_send_bytes = 65536\nmin_send_window_secs = 5\n";
    constexpr const char* kAboveTheFloor = "19660";
    // Three windows: a reader cut by the steps of its acknowledgements was cut within two.
    constexpr const char* kSecs = "15";
    std::unique_ptr<Child> node = start_node(false, kFloorLimits);
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    run_client({"put", kObjectBytes});
    std::unique_ptr<Child> h1 = start_client({"read", "h1", kAboveTheFloor, kSecs, "0"});
    std::unique_ptr<Child> h2 = start_client({"read", "h2", kAboveTheFloor, kSecs, "0"});
    EXPECT_NE(finish(*h1).find("ok "), std::string::npos);
    EXPECT_NE(finish(*h2).find("ok "), std::string::npos);
    EXPECT_EQ(node->out().find("response body cut"), std::string::npos) << node->out();
}

}  // namespace
}  // namespace zendrovad::testing
