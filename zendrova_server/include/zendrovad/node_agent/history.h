#pragma once

// The vLLM history: two fixed rings of 30-second buckets covering 24 hours (inference
// requests vLLM finished, KV-cache tokens this node served), fed by the sampler from two
// figures of vLLM's Prometheus page and the KV engine's served-blocks counter.

#include "zendrovad/hardware_inventory/json_writer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace zendrovad::node_agent {

inline constexpr uint64_t kBucketIntervalSeconds = 30;
inline constexpr size_t kBucketCount = 2880;

// The request-success counter's names, in order of preference.
inline constexpr std::string_view kRequestCounterNames[] = {"vllm:request_success_total",
                                                            "vllm:request_success"};

// A fixed ring of kBucketCount buckets, oldest first; created full of zeros.
class BucketRing {
public:
    // Drops the oldest bucket and appends `value` as the newest. Allocates nothing.
    void push(uint64_t value) {
        buckets_[head_] = value;
        if (++head_ == kBucketCount) head_ = 0;
    }
    // The i-th bucket counted from the oldest.
    uint64_t at(size_t i) const { return buckets_[(head_ + i) % kBucketCount]; }
    // Every bucket, oldest first.
    std::vector<uint64_t> to_vector() const;

private:
    std::array<uint64_t, kBucketCount> buckets_{};
    size_t head_ = 0;  // the position of the oldest bucket
};

// The history as one snapshot request saw it.
struct TelemetryHistorySnapshot {
    uint64_t interval_seconds = kBucketIntervalSeconds;
    uint64_t bucket_count = kBucketCount;
    uint64_t samples_collected = 0;
    std::vector<uint64_t> requests_served;       // kBucketCount values, oldest first
    std::vector<uint64_t> cached_tokens_served;  // kBucketCount values, oldest first

    bool operator==(const TelemetryHistorySnapshot&) const = default;
};

// The increase of a monotonic counter since its previous reading: current − previous
// when both are known and the counter did not go backwards, else 0. `previous` always
// becomes `current` (also when that is none), so an increase is never attributed across
// a tick without a reading.
uint64_t counter_delta(std::optional<uint64_t>& previous, std::optional<uint64_t> current);

// One history per agent; not synchronised itself (the agent keeps it behind a mutex).
// Both rings always hold kBucketCount buckets, and a position of one ring belongs to the
// same tick as that position of the other.
class TelemetryHistory {
public:
    // Records one tick: the request and cached-token increases since the previous tick
    // (cached tokens = served blocks × block size, saturating; 0 without a block size).
    // Constant time; allocates nothing.
    void record(std::optional<uint64_t> requests_total, std::optional<uint64_t> served_blocks,
                std::optional<uint64_t> block_size);
    // A copy of both rings (oldest first) and the tick count; the history is unchanged.
    TelemetryHistorySnapshot snapshot() const;

    uint64_t samples_collected() const { return samples_collected_; }

private:
    BucketRing requests_served_;
    BucketRing cached_tokens_served_;
    std::optional<uint64_t> last_requests_total_;
    std::optional<uint64_t> last_served_blocks_;
    uint64_t samples_collected_ = 0;
};

// The value of a Prometheus counter in `page`: for each name in order, the sum of every
// finite, non-negative sample of a series of exactly that metric name, truncated to an
// integer (saturating); the first name with a sample at most 2^64 wins. None when no name
// yields one.
std::optional<uint64_t> prometheus_counter(std::string_view page,
                                           std::initializer_list<std::string_view> names);

// The KV block size vLLM advertises in the block_size="N" label of its
// vllm:cache_config_info lines: the one non-zero value they agree on, else none.
std::optional<uint64_t> prometheus_cache_block_size(std::string_view page);

// Writes `h` as the history object: interval, bucket count, samples, both arrays.
void write_json(hardware_inventory::JsonWriter& w, const TelemetryHistorySnapshot& h);

}  // namespace zendrovad::node_agent
