/*
 * Checks the steps that turn raw readings into telemetry history: counter deltas, values picked
 * out of a Prometheus text page, the ring of buckets with its JSON form, and the loop that paces
 * the ticks. The delta and page tests are tables of inputs and expected results. The history tests
 * feed record() tick by tick and compare snapshot(), whose newest bucket is last. The pacing test
 * runs on a clock held in a struct, so 165 s of schedule pass without waiting.
 */
#include "zendrovad/node_agent/history.h"

#include "support/runtime_support.h"
#include "zendrovad/node_agent/agent.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zendrovad::node_agent {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
using Opt = std::optional<uint64_t>;

// A delta needs two readings in rising order: 15 then 22 gives 7, while a missing reading on
// either side or a fall such as 500 to 3 gives 0. The widest step, 0 to kMax, must come through
// without overflow.
TEST(CounterDeltaTest, Rules) {
    const struct {
        const char* name;
        Opt previous;
        Opt current;
        uint64_t delta;
    } cases[] = {
        {"first reading", std::nullopt, 10, 0},
        {"increase", 15, 22, 7},
        {"unchanged", 22, 22, 0},
        {"counter went backwards (restart)", 500, 3, 0},
        {"no current reading", 22, std::nullopt, 0},
        {"neither", std::nullopt, std::nullopt, 0},
        {"whole range", 0, kMax, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since counter_delta overwrites its first argument and the table is const.
        Opt previous = c.previous;
        EXPECT_EQ(counter_delta(previous, c.current), c.delta);
        // The stored reading always becomes the current one, even when that is none.
        EXPECT_EQ(previous, c.current);
    }
}

TEST(PrometheusTest, RequestCounter) {
    const struct {
        const char* name;
        std::string page;
        Opt value;
    } cases[] = {
        {"series of one metric add up",
         "# HELP vllm:request_success_total done\n"
         "# TYPE vllm:request_success_total counter\n"
         "vllm:request_success_total{finished_reason=\"stop\"} 10\n"
         "vllm:request_success_total{finished_reason=\"length\"} 5\n",
         15},
        {"the older name when the first is missing", "vllm:request_success 9\n", 9},
        {"the first name wins", "vllm:request_success 9\nvllm:request_success_total 4\n", 4},
        {"sum truncated at the end",
         "vllm:request_success_total{a=\"x\"} 1.5\n"
         "vllm:request_success_total{a=\"y\"} 1.6\n",
         3},
        {"negative, infinite and NaN ignored; second name tried",
         "vllm:request_success_total -1\nvllm:request_success_total +Inf\n"
         "vllm:request_success_total NaN\nvllm:request_success 6\n",
         6},
        {"a longer metric name and comments are other metrics",
         "vllm:request_success_total_created 1.7e9\n#vllm:request_success_total 3\n", std::nullopt},
        {"a label value with a space splits the line", "vllm:request_success_total{a=\"x y\"} 3\n",
         std::nullopt},
        {"timestamps ignored, CRLF and indentation trimmed",
         "  vllm:request_success_total 12 1700000000000\r\n", 12},
        {"exponent form", "vllm:request_success_total 1.2e3\n", 1200},
        {"missing value", "vllm:request_success_total\n", std::nullopt},
        {"2^64 saturates", "vllm:request_success_total 18446744073709551616\n", kMax},
        {"beyond 2^64 is no value", "vllm:request_success_total 1e30\n", std::nullopt},
        {"empty page", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            prometheus_counter(c.page, {"vllm:request_success_total", "vllm:request_success"}),
            c.value);
    }
}

// The size is read from a label, not from the sample's value, and comes back when the usable lines
// agree: 16 and 16 give 16, 16 and 32 give none. A 0 is passed over rather than taken as
// disagreement, so 0 and 8 give 8.
TEST(PrometheusTest, CacheBlockSize) {
    const struct {
        const char* name;
        std::string page;
        Opt value;
    } cases[] = {
        {"one line", "vllm:cache_config_info{block_size=\"16\",gpu=\"0.9\"} 1.0\n", 16},
        {"agreeing lines",
         "vllm:cache_config_info{block_size=\"16\"} 1\n"
         "vllm:cache_config_info{x=\"1\",block_size=\"16\"} 1\n",
         16},
        {"disagreeing lines",
         "vllm:cache_config_info{block_size=\"16\"} 1\n"
         "vllm:cache_config_info{block_size=\"32\"} 1\n",
         std::nullopt},
        {"zero ignored",
         "vllm:cache_config_info{block_size=\"0\"} 1\n"
         "vllm:cache_config_info{block_size=\"8\"} 1\n",
         8},
        {"leading plus", "vllm:cache_config_info{block_size=\"+4\"} 1\n", 4},
        {"unquoted", "vllm:cache_config_info{block_size=16} 1\n", std::nullopt},
        {"unclosed quote", "vllm:cache_config_info{block_size=\"16} 1\n", std::nullopt},
        {"not a number", "vllm:cache_config_info{block_size=\"big\"} 1\n", std::nullopt},
        {"other metric", "vllm:other{block_size=\"16\"} 1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prometheus_cache_block_size(c.page), c.value);
    }
}

// The newest `n` buckets of a ring, oldest first.
std::vector<uint64_t> newest(const std::vector<uint64_t>& ring, size_t n) {
    // Needs n no larger than the ring, or the start would lie before its first element.
    return std::vector<uint64_t>(ring.end() - static_cast<std::ptrdiff_t>(n), ring.end());
}

// Both counters are remembered from tick to tick on their own. Blocks going from 100 to 103 give 3
// * 16 = 48 tokens. The next reading, 110, yields no tokens without a block size but is still
// stored, so 111 then adds 1 * 16 = 16 and not 8 * 16 = 128.
TEST(TelemetryHistoryTest, TicksBecomeBuckets) {
    TelemetryHistory h;
    TelemetryHistorySnapshot s = h.snapshot();
    EXPECT_EQ(s.samples_collected, 0u);
    // Before the first record the snapshot already has its full length, filled with zeros;
    // samples_collected is what tells an unused bucket from a quiet one.
    EXPECT_EQ(s.requests_served, std::vector<uint64_t>(kBucketCount, 0));
    EXPECT_EQ(s.cached_tokens_served, std::vector<uint64_t>(kBucketCount, 0));

    // (requests total, served blocks, block size) per tick, and the buckets they give.
    const struct {
        Opt requests, blocks, block_size;
        uint64_t want_requests, want_tokens;
    } ticks[] = {
        {15, 100, 16, 0, 0},             // no previous reading yet
        {22, 103, 16, 7, 48},            // 3 blocks of 16 tokens
        {22, 110, std::nullopt, 0, 0},   // no block size: blocks still taken
        {std::nullopt, 111, 16, 0, 16},  // vLLM unreachable: requests reset
        {30, 111, 16, 0, 0},             // ... so the next tick counts 0
        {3, 111, 16, 0, 0},              // vLLM restarted
        {5, kMax, 2, 2, kMax},           // tokens saturate
    };
    for (const auto& t : ticks) h.record(t.requests, t.blocks, t.block_size);
    s = h.snapshot();
    EXPECT_EQ(s.samples_collected, std::size(ticks));
    std::vector<uint64_t> want_requests, want_tokens;
    for (const auto& t : ticks) {
        want_requests.push_back(t.want_requests);
        want_tokens.push_back(t.want_tokens);
    }
    EXPECT_EQ(newest(s.requests_served, std::size(ticks)), want_requests);
    EXPECT_EQ(newest(s.cached_tokens_served, std::size(ticks)), want_tokens);
    EXPECT_EQ(s.requests_served.size(), kBucketCount);
    // The bucket just before the seven recorded ones, index 2880 - 7 - 1 = 2872, must still be
    // untouched.
    EXPECT_EQ(s.requests_served[kBucketCount - std::size(ticks) - 1], 0u);
}

TEST(TelemetryHistoryTest, RingKeepsTheNewestDay) {
    TelemetryHistory h;
    // Runs i from 0 to 2885, which is 2886 ticks: six more than the ring holds, so the oldest six
    // drop out and samples_collected stops at 2880.
    for (uint64_t i = 0; i <= kBucketCount + 5; ++i) h.record(i * 2, std::nullopt, std::nullopt);
    const TelemetryHistorySnapshot s = h.snapshot();
    EXPECT_EQ(s.samples_collected, kBucketCount);
    // Every kept tick added 2; the very first tick (delta 0) has left the ring.
    EXPECT_EQ(s.requests_served, std::vector<uint64_t>(kBucketCount, 2));
}

TEST(TelemetryHistoryTest, JsonForm) {
    TelemetryHistory h;
    h.record(1, std::nullopt, std::nullopt);
    h.record(4, std::nullopt, std::nullopt);
    std::string out;
    hardware_inventory::JsonWriter w(out);
    write_json(w, h.snapshot());
    std::string zeros;
    // Gives 2879 zeros, leaving the last place for the newest bucket: 4 - 1 = 3 requests, and 0
    // tokens as no blocks were recorded.
    for (size_t i = 0; i + 1 < kBucketCount; ++i) zeros += "0,";
    EXPECT_EQ(out,
              "{\"interval_seconds\":30,\"bucket_count\":2880,\"samples_collected\":2,"
              "\"requests_served\":[" +
                  zeros + "3],\"cached_tokens_served\":[" + zeros + "0]}");
}

// A clock that only moves when a tick or a sleep moves it.
struct FakeClock {
    zendrova_io::MonoTime now{};
    std::vector<zendrova_io::Duration> sleeps_until;  // deadlines, relative to the start

    // Both functions hold a pointer to this object, so it must outlive the SamplerClock it
    // returns. A sleep notes its deadline and jumps there at once.
    SamplerClock clock() {
        return SamplerClock{
            [this] { return now; },
            [this](zendrova_io::MonoTime at) -> zendrova_io::Task<void> {
                sleeps_until.push_back(at - zendrova_io::MonoTime{});
                // A deadline already behind leaves the time alone, so a sleep cannot turn the
                // clock back.
                if (at > now) now = at;
                co_return;
            },
        };
    }
};

TEST(SamplerTest, LateTickIsNotCaughtUp) {
    using std::chrono::seconds;
    FakeClock fake;
    std::vector<zendrova_io::Duration> tick_starts;
    // The second tick takes 75 s (a slow vLLM); the others take 1 s.
    std::function<zendrova_io::Task<void>()> tick = [&]() -> zendrova_io::Task<void> {
        tick_starts.push_back(fake.now - zendrova_io::MonoTime{});
        // The start is pushed first, so size() is 2 during the second tick: it begins at 30 s and
        // leaves the clock at 105 s.
        fake.now += tick_starts.size() == 2 ? seconds(75) : seconds(1);
        co_return;
    };
    auto rt = zendrova_io::testing::make_runtime();
    // Four ticks have three sleeps between them, and none follows the last. The third start is 105
    // + 30 = 135 s; that tick takes 1 s, so the fourth keeps to the interval and starts at 135 +
    // 30 = 165 s.
    zendrova_io::testing::drive(rt, run_ticks(fake.clock(), tick, 4));
    // First at once, then every 30 s; after the late tick (ended at 106 s) the next one
    // runs 30 s after its end, not at once for the missed 60 s and 90 s slots.
    EXPECT_EQ(tick_starts, (std::vector<zendrova_io::Duration>{seconds(0), seconds(30),
                                                               seconds(135), seconds(165)}));
    EXPECT_EQ(fake.sleeps_until,
              (std::vector<zendrova_io::Duration>{seconds(30), seconds(135), seconds(165)}));
}

}  // namespace
}  // namespace zendrovad::node_agent
