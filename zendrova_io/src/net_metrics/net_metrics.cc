/*
 * Counts calls between nodes by transport and call class, and renders the counts as text with TYPE
 * lines and labelled samples. The free functions observe and add_bytes check the environment
 * switch and pass on to the shared REGISTRY, whose cells hold relaxed atomic counters. render
 * walks the cells, skips unused ones and turns the per-range latency buckets into running totals.
 */
#include "zendrova_io/net_metrics.h"

#include <cstdlib>
#include <string_view>

namespace zendrova_io::net_metrics {

Registry REGISTRY;

namespace {

// Takes a plain index because render loops over numbers; an index without a name gives an empty
// label.
constexpr std::string_view transport_label(size_t t) {
    switch (static_cast<NetTransport>(t)) {
        case NetTransport::Rdma:
            return "rdma";
        case NetTransport::H2:
            return "h2";
    }
    return "";
}

constexpr std::string_view class_label(size_t c) {
    switch (static_cast<CallClass>(c)) {
        case CallClass::Unary:
            return "unary";
        case CallClass::ReadStream:
            return "read_stream";
        case CallClass::WriteStream:
            return "write_stream";
    }
    return "";
}

// Relaxed is enough since each counter stands alone. Two loads may therefore show different
// moments while calls are being counted.
uint64_t load(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// `extra` goes straight behind `labels` within the braces, so it must be empty or start with a
// comma.
void sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view extra, uint64_t value) {
    out += name;
    out += '{';
    out += labels;
    out += extra;
    out += "} ";
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

void Registry::observe(NetTransport t, CallClass c, std::chrono::nanoseconds latency, bool failed) {
    CallCounters& cell = this->cell(t, c);
    // Zero and negative durations count as 0, and the division rounds down: 1999 ns is 1 us.
    const uint64_t us = latency.count() <= 0 ? 0 : static_cast<uint64_t>(latency.count()) / 1000;
    cell.ops.fetch_add(1, std::memory_order_relaxed);
    if (failed) cell.errors.fetch_add(1, std::memory_order_relaxed);
    cell.latency_sum_us.fetch_add(us, std::memory_order_relaxed);
    // Finds the first bound that is not below `us`, so bounds are inclusive. Were they 100 and
    // 200, then 100 would go to slot 0, 150 to slot 1 and 201 to slot 2. The array thus needs one
    // slot more than there are bounds.
    size_t b = 0;
    while (b < kLatencyBoundsUs.size() && us > kLatencyBoundsUs[b]) ++b;
    cell.buckets[b].fetch_add(1, std::memory_order_relaxed);
}

void Registry::add_bytes(NetTransport t, CallClass c, uint64_t n) {
    cell(t, c).bytes.fetch_add(n, std::memory_order_relaxed);
}

// Metrics are on unless the value is exactly "0"; an unset variable, an empty value or "false"
// leaves them on.
bool switch_from_env_value(const char* value) {
    return value == nullptr || std::string_view(value) != "0";
}

bool enabled() {
    // Read once, on the first call; later changes to the environment have no effect.
    static const bool on = switch_from_env_value(std::getenv("ZENDROVA_METRICS"));
    return on;
}

void observe(NetTransport t, CallClass c, std::chrono::nanoseconds latency, bool failed) {
    if (!enabled()) return;
    REGISTRY.observe(t, c, latency, failed);
}

void add_bytes(NetTransport t, CallClass c, uint64_t n) {
    if (n == 0 || !enabled()) return;
    REGISTRY.add_bytes(t, c, n);
}

std::string render(const Registry& registry) {
    std::string out;
    out.reserve(8 * 1024);
    out += "# TYPE zendrova_internode_ops_total counter\n";
    out += "# TYPE zendrova_internode_errors_total counter\n";
    out += "# TYPE zendrova_internode_bytes_total counter\n";
    out += "# TYPE zendrova_internode_latency_us histogram\n";
    for (size_t t = 0; t < kTransports; ++t) {
        for (size_t c = 0; c < kCallClasses; ++c) {
            const CallCounters& cell =
                registry.cell(static_cast<NetTransport>(t), static_cast<CallClass>(c));
            const uint64_t ops = load(cell.ops);
            const uint64_t bytes = load(cell.bytes);
            // Both are tested because add_bytes can run for a cell that has no finished call yet.
            if (ops == 0 && bytes == 0) continue;
            std::string labels = "transport=\"";
            labels += transport_label(t);
            labels += "\",class=\"";
            labels += class_label(c);
            labels += '"';
            sample(out, "zendrova_internode_ops_total", labels, "", ops);
            sample(out, "zendrova_internode_errors_total", labels, "", load(cell.errors));
            sample(out, "zendrova_internode_bytes_total", labels, "", bytes);
            // Each bucket sample includes all lower ones: slots holding 3, 2 and 1 render as 3, 5
            // and 6.
            uint64_t running = 0;
            for (size_t b = 0; b < kLatencyBoundsUs.size(); ++b) {
                running += load(cell.buckets[b]);
                sample(out, "zendrova_internode_latency_us_bucket", labels,
                       ",le=\"" + std::to_string(kLatencyBoundsUs[b]) + "\"", running);
            }
            running += load(cell.buckets[kLatencyBoundsUs.size()]);
            sample(out, "zendrova_internode_latency_us_bucket", labels, ",le=\"+Inf\"", running);
            sample(out, "zendrova_internode_latency_us_sum", labels, "", load(cell.latency_sum_us));
            // Uses the bucket total rather than `ops`, so the count agrees with the +Inf sample
            // even if calls arrive during rendering.
            sample(out, "zendrova_internode_latency_us_count", labels, "", running);
        }
    }
    return out;
}

std::string render() { return render(REGISTRY); }

}  // namespace zendrova_io::net_metrics
