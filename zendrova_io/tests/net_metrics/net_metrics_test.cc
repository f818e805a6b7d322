/*
 * Checks the recording of call metrics by transport and call class, and the Prometheus text page
 * that render builds from them. The page tests fill a local Registry, so their counts start at
 * zero and do not mix. The free functions observe and add_bytes work on one registry shared by the
 * process and obey an environment switch, which is why they run in child processes here.
 */
#include "zendrova_io/net_metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace zendrova_io::net_metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// render prints these lines even with nothing recorded, so a page equal to this constant means an
// untouched registry.
const std::string kTypes =
    "# TYPE zendrova_internode_ops_total counter\n"
    "# TYPE zendrova_internode_errors_total counter\n"
    "# TYPE zendrova_internode_bytes_total counter\n"
    "# TYPE zendrova_internode_latency_us histogram\n";

TEST(NetMetricsTest, EmptyRegistryRendersOnlyTheTypeLines) {
    Registry reg;
    EXPECT_EQ(render(reg), kTypes);
}

TEST(NetMetricsTest, PageIsExact) {
    Registry reg;
    // Bucket edges: exactly a bound lands in it, one above goes to the next; a fraction of
    // a microsecond is dropped (200.999 us is 200); above the last bound only +Inf counts it.
    reg.observe(NetTransport::H2, CallClass::Unary, microseconds(50), false);
    // The flag marks a failed call: it raises the error count, and the call still counts as an
    // operation and is timed.
    reg.observe(NetTransport::H2, CallClass::Unary, microseconds(51), true);
    reg.observe(NetTransport::H2, CallClass::Unary, nanoseconds(200999), false);
    // The sum adds whole microseconds: 50 + 51 + 200 + 5000001 = 5000302.
    reg.observe(NetTransport::H2, CallClass::Unary, microseconds(5000001), false);
    reg.add_bytes(NetTransport::H2, CallClass::Unary, 700);
    // A read stream records bytes only.
    reg.add_bytes(NetTransport::H2, CallClass::ReadStream, 4096);

    const std::string unary = "transport=\"h2\",class=\"unary\"";
    const std::string read = "transport=\"h2\",class=\"read_stream\"";
    // Buckets are cumulative: le="50" holds one call, le="200" adds the 51 and 200 us calls for
    // three, and the later bounds stay at three until +Inf reaches the total of four.
    const std::string expected =
        kTypes +  //
        "zendrova_internode_ops_total{" + unary + "} 4\n" + "zendrova_internode_errors_total{" +
        unary + "} 1\n" + "zendrova_internode_bytes_total{" + unary + "} 700\n" +
        "zendrova_internode_latency_us_bucket{" + unary + ",le=\"50\"} 1\n" +
        "zendrova_internode_latency_us_bucket{" + unary + ",le=\"200\"} 3\n" +
        "zendrova_internode_latency_us_bucket{" + unary + ",le=\"1000\"} 3\n" +
        "zendrova_internode_latency_us_bucket{" + unary + ",le=\"5000\"} 3\n" +
        "zendrova_internode_latency_us_bucket{" + unary + ",le=\"20000\"} 3\n" +
        "zendrova_internode_latency_us_bucket{" + unary + ",le=\"100000\"} 3\n" +
        "zendrova_internode_latency_us_bucket{" + unary + ",le=\"500000\"} 3\n" +
        "zendrova_internode_latency_us_bucket{" + unary + ",le=\"5000000\"} 3\n" +
        "zendrova_internode_latency_us_bucket{" + unary + ",le=\"+Inf\"} 4\n" +
        "zendrova_internode_latency_us_sum{" + unary + "} 5000302\n" +
        "zendrova_internode_latency_us_count{" + unary + "} 4\n" + "zendrova_internode_ops_total{" +
        read + "} 0\n" + "zendrova_internode_errors_total{" + read + "} 0\n" +
        "zendrova_internode_bytes_total{" + read + "} 4096\n" +
        "zendrova_internode_latency_us_bucket{" + read + ",le=\"50\"} 0\n" +
        "zendrova_internode_latency_us_bucket{" + read + ",le=\"200\"} 0\n" +
        "zendrova_internode_latency_us_bucket{" + read + ",le=\"1000\"} 0\n" +
        "zendrova_internode_latency_us_bucket{" + read + ",le=\"5000\"} 0\n" +
        "zendrova_internode_latency_us_bucket{" + read + ",le=\"20000\"} 0\n" +
        "zendrova_internode_latency_us_bucket{" + read + ",le=\"100000\"} 0\n" +
        "zendrova_internode_latency_us_bucket{" + read + ",le=\"500000\"} 0\n" +
        "zendrova_internode_latency_us_bucket{" + read + ",le=\"5000000\"} 0\n" +
        "zendrova_internode_latency_us_bucket{" + read + ",le=\"+Inf\"} 0\n" +
        "zendrova_internode_latency_us_sum{" + read + "} 0\n" +
        "zendrova_internode_latency_us_count{" + read + "} 0\n";
    EXPECT_EQ(render(reg), expected);
}

TEST(NetMetricsTest, CellsFollowIndexOrder) {
    Registry reg;
    // Recorded in the reverse of the expected order, so a page in insertion order would fail.
    reg.observe(NetTransport::H2, CallClass::WriteStream, microseconds(1), false);
    reg.observe(NetTransport::Rdma, CallClass::ReadStream, microseconds(1), false);
    const std::string page = render(reg);
    const auto rdma =
        page.find("zendrova_internode_ops_total{transport=\"rdma\",class=\"read_stream\"}");
    const auto h2 =
        page.find("zendrova_internode_ops_total{transport=\"h2\",class=\"write_stream\"}");
    // npos is the largest size_t, so without these checks a missing h2 line would still satisfy
    // the final comparison.
    ASSERT_NE(rdma, std::string::npos);
    ASSERT_NE(h2, std::string::npos);
    EXPECT_LT(rdma, h2);
}

TEST(NetMetricsTest, SwitchIsOffOnlyForExactlyZero) {
    EXPECT_TRUE(switch_from_env_value(nullptr));
    EXPECT_FALSE(switch_from_env_value("0"));
    // Nothing is trimmed or parsed as a number: "00" and " 0" differ from "0" and so leave metrics
    // on, as does a value that is not UTF-8.
    for (const char* v : {"", "00", " 0", "0 ", "false", "1", "\xff"}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(switch_from_env_value(v));
    }
}

// The switch is read once per process, so each setting runs in a process of its own.
TEST(NetMetricsDeathTest, EnvironmentSwitchGovernsTheProcessRegistry) {
    // The threadsafe style runs the test binary afresh for the child, so a switch already read in
    // the parent is not inherited as it would be after a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child alone, so the parent's environment stays unchanged. The variable has to be
    // set before the first recording call, and the result travels back as the exit status.
    const auto record_and_check = [](const char* value, bool counted) {
        ::setenv("ZENDROVA_METRICS", value, 1);
        observe(NetTransport::H2, CallClass::Unary, microseconds(10), true);
        add_bytes(NetTransport::H2, CallClass::WriteStream, 5);
        // With the switch off, neither recording call may leave a trace on the page.
        const bool ok = counted ? render() != kTypes : render() == kTypes;
        ::_exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(record_and_check("0", false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(record_and_check("00", true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zendrova_io::net_metrics
