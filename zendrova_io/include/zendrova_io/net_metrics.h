#pragma once

// Counters of this node's calls to its peers: how many, how many failed, how many bytes
// moved and how long they took, per transport and per call class. One process-wide
// registry shared by every runtime thread without a lock (each change is one atomic
// addition), zero at start and never reset; `render` writes it as Prometheus text for the
// S3 metrics page, which appends it last.
//
// Recording is switched off for the whole process when the environment variable
// ZENDROVA_METRICS holds exactly "0"; the variable is read once, by the first recording
// call on any thread. `render` works either way (off: only the four TYPE lines).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zendrova_io::net_metrics {

enum class NetTransport : uint8_t { Rdma, H2 };
enum class CallClass : uint8_t { Unary, ReadStream, WriteStream };

inline constexpr size_t kTransports = 2;
inline constexpr size_t kCallClasses = 3;

// The upper bounds, in microseconds, of the latency buckets; one more bucket takes every
// latency above the last bound.
inline constexpr std::array<uint64_t, 8> kLatencyBoundsUs = {50,    200,    1000,   5000,
                                                             20000, 100000, 500000, 5000000};

// The counters of one (transport, class) cell.
struct CallCounters {
    std::atomic<uint64_t> ops{0};     // finished calls
    std::atomic<uint64_t> errors{0};  // finished calls that failed
    std::atomic<uint64_t> bytes{0};   // bytes moved
    std::atomic<uint64_t> latency_sum_us{0};
    // One per bound of kLatencyBoundsUs (not cumulative), then the overflow bucket.
    std::array<std::atomic<uint64_t>, kLatencyBoundsUs.size() + 1> buckets{};
};

// The table of cells, transport outer, class inner. Thread-safe.
class Registry {
public:
    CallCounters& cell(NetTransport t, CallClass c) {
        return cells_[static_cast<size_t>(t)][static_cast<size_t>(c)];
    }
    const CallCounters& cell(NetTransport t, CallClass c) const {
        return cells_[static_cast<size_t>(t)][static_cast<size_t>(c)];
    }

    // Counts one finished call: ops, errors when `failed`, the latency's whole
    // microseconds (fractions dropped) in the sum and in the first bucket whose bound is
    // at least that, or the overflow bucket.
    void observe(NetTransport t, CallClass c, std::chrono::nanoseconds latency, bool failed);
    // Adds `n` to the cell's bytes.
    void add_bytes(NetTransport t, CallClass c, uint64_t n);

private:
    std::array<std::array<CallCounters, kCallClasses>, kTransports> cells_;
};

// The process's registry.
extern Registry REGISTRY;

// Whether recording is on: false only when ZENDROVA_METRICS was exactly "0" at the first
// call (`value` null: the variable is not set).
bool switch_from_env_value(const char* value);
bool enabled();

// Record into REGISTRY when recording is on; otherwise do nothing. `add_bytes` with 0
// does nothing.
void observe(NetTransport t, CallClass c, std::chrono::nanoseconds latency, bool failed);
void add_bytes(NetTransport t, CallClass c, uint64_t n);

// `registry` (REGISTRY by default) as Prometheus text: the four "# TYPE" lines, then for
// each cell with calls or bytes, in index order, its ops, errors and bytes samples and
// its latency histogram with cumulative buckets. Counters are read one by one, so a page
// written while calls finish may show a cell slightly out of step with itself.
std::string render(const Registry& registry);
std::string render();

}  // namespace zendrova_io::net_metrics
