// The node agent of a serving zendrovad: its thread, its port and its failures, which
// never stop the node.

#include "daemon/daemon_fixture.h"

#include <chrono>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;

using TelemetryTest = DaemonFixture;

// GETs `url` with curl speaking HTTP/1.1 only; the body, or nothing on failure.
std::optional<std::string> curl_get(const std::string& url, const std::string& scratch) {
    // With --fail an HTTP error status becomes a non-zero exit, so an error page is never returned
    // as the body. -sS hides the progress meter but keeps error text for the failure message, and
    // the 20 second limit lets curl give up by itself before the 30 second wait does.
    Child curl({"/usr/bin/curl", "-sS", "--http1.1", "--max-time", "20", "--fail", url},
               scratch + "/curl");
    const auto status = curl.wait(30s);
    // An empty optional also differs from 0, so a curl that gave no exit status is reported here
    // too.
    if (status != 0) {
        ADD_FAILURE() << url << ": " << curl.err();
        return std::nullopt;
    }
    return curl.out();
}

TEST_F(TelemetryTest, ServesTheSnapshotBesideTheNode) {
    const uint16_t port = free_port();
    // The metrics URL names port 1 on loopback, where no server is expected. The snapshot must
    // still be served, with kv_cache null.
    auto node = start(write_config(config_text()),
                      {{"ZENDROVA_TELEMETRY_ADDR", "127.0.0.1:" + std::to_string(port)},
                       {"ZENDROVA_VLLM_METRICS_URL", "http://127.0.0.1:1/metrics"}});
    // curl_get() tries just once, so the agent has to be listening before it is called.
    ASSERT_TRUE(node->wait_for_output("node agent serving", 60s)) << node->out();
    const auto body =
        curl_get("http://127.0.0.1:" + std::to_string(port) + "/v1/telemetry/zendrova", dir());
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->starts_with("{\"schema_version\":\"1.2\",")) << *body;
    EXPECT_NE(body->find("\"mode\":\"storage\",\"transport\":\"h2\""), std::string::npos);
    EXPECT_NE(body->find("\"kv_cache\":null"), std::string::npos);
    EXPECT_NE(body->find("\"peers\":[]"), std::string::npos);
    // Nothing secret is reported.
    EXPECT_EQ(body->find(secret_key_), std::string::npos);
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
}

TEST_F(TelemetryTest, TakenPortLeavesTheNodeServing) {
    PortHolder taken(true);
    auto node = start(write_config(config_text()),
                      {{"ZENDROVA_TELEMETRY_ADDR", "127.0.0.1:" + std::to_string(taken.port())}});
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    ASSERT_TRUE(node->wait_for_output(
        "ERROR zendrovad::node_agent: node agent exited: Address already in use (os error 98)\n",
        30s))
        << node->out();
    // Checked after the agent's error line has appeared; any earlier, it would not show that the
    // node outlives its agent.
    EXPECT_TRUE(node->running());
}

// A node agent that cannot start ends runtime 0 with its own text, no context around it.
TEST_F(TelemetryTest, AgentThatCannotStartEndsStartUp) {
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        // 65535 is the highest port, so the next one, 65536, does not exist. That case sets no
        // telemetry address, which leaves the agent to look for a port beside the RPC port. The
        // other case keeps the fixture's port, read while the table is built and so before the
        // loop overwrites it.
        uint16_t rpc_port;
        std::string text;
    } cases[] = {
        {"a host name as the address",
         {{"ZENDROVA_TELEMETRY_ADDR", "localhost:9"}},
         rpc_port_,
         "runtime exited: invalid socket address syntax runtime_id=0\n"},
        {"no port beside the rpc port",
         {},
         65535,
         "runtime exited: rpc port has no adjacent telemetry port runtime_id=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rpc_port_ = c.rpc_port;
        auto node = start(write_config(config_text()), c.env);
        const auto status = node->wait(60s);
        // Separates a node that gave no exit status from one that ended, and guards the
        // dereference below.
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_NE(node->out().find(c.text), std::string::npos) << node->out() << node->err();
    }
}

}  // namespace
}  // namespace zendrovad::testing
