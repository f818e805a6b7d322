/*
 * Turns successive readings of a Prometheus text page into a history of growth per sample.
 * Cumulative counters are parsed from the page, reduced to their increase since the previous
 * reading, and pushed into two rings in step, so the same index in both means the same sample. A
 * snapshot unrolls the rings and is then written as JSON.
 */
#include "zendrovad/node_agent/history.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zendrovad::node_agent {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Calls `f` with every line of `page`, trimmed (a line feed ends a line; the carriage
// return of a CRLF ending goes with the trimming).
template <typename F>
void for_each_line(std::string_view page, F f) {
    while (!page.empty()) {
        const size_t nl = page.find('\n');
        const std::string_view line = page.substr(0, nl);
        f(trim(line));
        // Without this exit npos + 1 would wrap to 0, and an unterminated last line would repeat
        // forever.
        if (nl == std::string_view::npos) break;
        page.remove_prefix(nl + 1);
    }
}

// The next white-space-separated token of `s`, consumed from it; empty at the end.
std::string_view next_token(std::string_view& s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && !is_space(s[n])) ++n;
    const std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// The whole text must be the number, so "12x" gives nothing. std::from_chars refuses a leading
// plus sign, hence its removal, but accepts "nan" and "inf", which counter_of filters out.
std::optional<double> parse_f64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    uint64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Adds up one metric over its label sets: x{a="1"} 3 and x{a="2"} 4 give 7. A timestamp after the
// value is ignored. Negative, non-finite or unreadable values are skipped, and with no usable
// sample the result is empty, not 0.
std::optional<uint64_t> counter_of(std::string_view page, std::string_view name) {
    double sum = 0;
    bool found = false;
    for_each_line(page, [&](std::string_view line) {
        if (line.empty() || line.front() == '#') return;
        const std::string_view series = next_token(line);
        const std::string_view metric = series.substr(0, series.find('{'));
        if (metric != name) return;
        const auto value = parse_f64(next_token(line));
        if (!value || !std::isfinite(*value) || *value < 0) return;
        sum += *value;
        found = true;
    });
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // Doubles this large are rounded, so a total just below 2^64 can arrive as exactly 2^64 and is
    // clamped; a larger one is rejected. Both tests must precede the cast, which is undefined for
    // a value that does not fit.
    if (!found || !(sum <= kTwoTo64)) return std::nullopt;
    if (sum >= kTwoTo64) return kU64Max;
    return static_cast<uint64_t>(sum);
}

}  // namespace

// Unrolls the ring from head_: with five slots and head_ at 2 the order is 2, 3, 4, 0, 1.
std::vector<uint64_t> BucketRing::to_vector() const {
    std::vector<uint64_t> out;
    out.reserve(kBucketCount);
    out.insert(out.end(), buckets_.begin() + static_cast<std::ptrdiff_t>(head_), buckets_.end());
    out.insert(out.end(), buckets_.begin(), buckets_.begin() + static_cast<std::ptrdiff_t>(head_));
    return out;
}

// The current reading always becomes the new baseline. Readings 100, 130, 20, 50 give growths of
// 30, 0 and 30. An absent reading clears the baseline, so the one after it gives 0 too.
uint64_t counter_delta(std::optional<uint64_t>& previous, std::optional<uint64_t> current) {
    uint64_t delta = 0;
    if (previous && current && *current >= *previous) delta = *current - *previous;
    previous = current;
    return delta;
}

void TelemetryHistory::record(std::optional<uint64_t> requests_total,
                              std::optional<uint64_t> served_blocks,
                              std::optional<uint64_t> block_size) {
    const uint64_t requests = counter_delta(last_requests_total_, requests_total);
    const uint64_t blocks = counter_delta(last_served_blocks_, served_blocks);
    // Without a block size the tokens stay 0, yet the block baseline has already moved on, so
    // those blocks are not counted later.
    uint64_t cached_tokens = 0;
    if (block_size && __builtin_mul_overflow(blocks, *block_size, &cached_tokens)) {
        cached_tokens = kU64Max;
    }
    requests_served_.push(requests);
    cached_tokens_served_.push(cached_tokens);
    if (samples_collected_ < kBucketCount) ++samples_collected_;
}

TelemetryHistorySnapshot TelemetryHistory::snapshot() const {
    TelemetryHistorySnapshot s;
    s.samples_collected = samples_collected_;
    s.requests_served = requests_served_.to_vector();
    s.cached_tokens_served = cached_tokens_served_.to_vector();
    return s;
}

std::optional<uint64_t> prometheus_counter(std::string_view page,
                                           std::initializer_list<std::string_view> names) {
    // The names are alternatives in order of preference: the first with a value wins, even a value
    // of 0, and they are never summed.
    for (std::string_view name : names) {
        if (auto v = counter_of(page, name)) return v;
    }
    return std::nullopt;
}

std::optional<uint64_t> prometheus_cache_block_size(std::string_view page) {
    constexpr std::string_view kPrefix = "vllm:cache_config_info{";
    constexpr std::string_view kLabel = "block_size=\"";
    std::optional<uint64_t> seen;
    bool conflicting = false;
    for_each_line(page, [&](std::string_view line) {
        if (!line.starts_with(kPrefix)) return;
        const size_t at = line.find(kLabel);
        if (at == std::string_view::npos) return;
        std::string_view rest = line.substr(at + kLabel.size());
        const size_t close = rest.find('"');
        if (close == std::string_view::npos) return;
        const auto value = parse_u64(rest.substr(0, close));
        if (!value || *value == 0) return;
        // Rows that repeat one size agree, but 16 followed by 32 makes the answer empty, and the
        // flag stays set whatever follows.
        if (seen && *seen != *value) conflicting = true;
        seen = *value;
    });
    if (conflicting) return std::nullopt;
    return seen;
}

void write_json(hardware_inventory::JsonWriter& w, const TelemetryHistorySnapshot& h) {
    w.begin_object();
    w.key("interval_seconds");
    w.u64(h.interval_seconds);
    w.key("bucket_count");
    w.u64(h.bucket_count);
    w.key("samples_collected");
    w.u64(h.samples_collected);
    w.key("requests_served");
    w.begin_array();
    for (uint64_t v : h.requests_served) w.u64(v);
    w.end_array();
    w.key("cached_tokens_served");
    w.begin_array();
    for (uint64_t v : h.cached_tokens_served) w.u64(v);
    w.end_array();
    w.end_object();
}

}  // namespace zendrovad::node_agent
