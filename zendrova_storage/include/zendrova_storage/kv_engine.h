#pragma once

// The KV-cache service of a kv-mode node: answers the requests of POST "/v1/kv" through
// its shared-memory slab, which it creates on the first attach that names a slot size and
// keeps for the life of the process. The engine and its slab stay on the kv runtime
// thread; only its metrics record is read from other threads (the node agent).

#include "zendrova_io/kv.h"
#include "zendrova_io/rpc/kv_messages.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zendrova_storage {

// A copy of the engine's counters at one moment. The slab's figures are present only once
// a slab has served a sizing request (attached).
struct KvEngineStats {
    uint64_t configured_capacity_bytes = 0;
    bool attached = false;
    std::optional<uint32_t> slot_bytes;
    std::optional<uint32_t> slot_count;
    std::optional<uint32_t> used_slots;
    uint64_t used_bytes = 0;  // used_slots × slot_bytes when attached, else 0
    uint64_t served_blocks = 0;

    bool operator==(const KvEngineStats&) const = default;
};

// The engine's counters. Written by the kv runtime thread, read by any thread without a
// lock; each field is read on its own, so a snapshot taken during an update may mix old
// and new values.
class KvEngineMetrics {
public:
    explicit KvEngineMetrics(uint64_t configured_capacity_bytes)
        : configured_capacity_bytes_(configured_capacity_bytes) {}

    KvEngineStats snapshot() const;

    // Copies the slab's geometry and bound count, then marks the engine attached.
    void update(const zendrova_io::kv::KvSlab& slab);
    // Adds `n` logical blocks served, saturating at 2^64 - 1.
    void record_served_blocks(uint64_t n);

private:
    const uint64_t configured_capacity_bytes_;
    std::atomic<uint64_t> served_blocks_{0};
    std::atomic<uint32_t> slot_bytes_{0};
    std::atomic<uint32_t> slot_count_{0};
    std::atomic<uint32_t> used_slots_{0};
    std::atomic<bool> attached_{false};
};

// The first 32 bytes of every key name its logical block.
inline constexpr size_t kLogicalIdBytes = 32;
using LogicalBlockId = std::array<uint8_t, kLogicalIdBytes>;

// The logical block id of every key, in order; nothing when any key is shorter than 32
// bytes.
std::optional<std::vector<LogicalBlockId>> logical_block_ids(
    std::span<const std::vector<uint8_t>> keys);

// The number of distinct logical blocks all of whose keys hit (`slots[i]` is the answer
// for `ids[i]`); 0 when the two lists differ in length.
uint64_t successful_logical_blocks(std::span<const LogicalBlockId> ids,
                                   std::span<const std::optional<uint32_t>> slots);

// "512 B", "1.5 KiB", "1.0 GiB", "1024.0 TiB": below 1024 the byte count, else one
// decimal in the largest unit up to TiB that keeps the figure at least 1.
std::string human_bytes(uint64_t n);

class KvEngine {
public:
    // An engine without a slab. `capacity_bytes` sizes the slab to come;
    // `reserve_ttl_secs` is the lifetime of a reservation.
    static std::shared_ptr<KvEngine> new_tcp(uint64_t capacity_bytes, uint64_t reserve_ttl_secs);

    // `pool_limit`: the most bytes the slab's slot bookkeeping may take (a share of the
    // host's memory; tests pass a smaller one).
    KvEngine(uint64_t capacity_bytes, uint64_t reserve_ttl_secs,
             uint64_t pool_limit = zendrova_io::kv::pool_memory_limit());

    // The metrics record, shared with whoever reads it on other threads.
    std::shared_ptr<KvEngineMetrics> metrics() const { return metrics_; }

    // Answers one request; never fails (every failure is a KvResponse::Error). An attach
    // with a slot size creates the slab when there is none (a failed creation is answered
    // "kv slab create: <error>" and tried again by the next attach); an attach of size 0
    // before then is discovery; any other request before then is refused. Logs one INFO
    // line per store, lookup and read.
    zendrova_io::rpc::KvResponse serve_tcp(const zendrova_io::rpc::KvRequest& request);

    // The slab, null before the first successful sizing attach.
    zendrova_io::kv::KvSlab* slab() const { return slab_.get(); }

    // The number of slots a slab of `slot_bytes` slots gets from `capacity_bytes`: the
    // quotient, at least 1; nothing when it does not fit 32 bits.
    static std::optional<uint32_t> slot_count_for(uint64_t capacity_bytes, uint32_t slot_bytes);

private:
    // Creates the slab; the error reply when that fails.
    std::optional<zendrova_io::rpc::KvResponse> create_slab(uint32_t slot_bytes);

    std::unique_ptr<zendrova_io::kv::KvSlab> slab_;
    uint64_t capacity_bytes_;
    std::shared_ptr<KvEngineMetrics> metrics_;
    uint64_t reserve_ttl_secs_;
    uint64_t pool_limit_;
};

}  // namespace zendrova_storage
