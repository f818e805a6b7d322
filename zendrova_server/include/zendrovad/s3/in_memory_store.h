#pragma once

// The node's in-memory key-value store of byte values behind the cache routes. One store
// per process, shared by every runtime thread through a std::shared_ptr; nothing of it
// reaches a disk or another node, and it is lost when the process ends.
//
// Thread-safe: the map is split into shards, each behind its own reader-writer lock, held
// only for one lookup or insertion. A key's shard comes from SipHash keyed with random
// keys drawn when the store is made, so neither shard nor order can be predicted.
//
// Memory is bounded twice: a value above `max_value_bytes` is refused, and the bytes held
// by all entries together (each value charged at least 4096, the smallest pooled buffer,
// plus the bytes of its key) never exceed `budget_bytes`; a write that would go past it is
// refused and changes nothing.
// There is no eviction, expiry or deletion: a key keeps its value until a later write.

#include "zendrova_io/alloc/bytes.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zendrovad::s3 {

class InMemoryStore {
public:
    struct Limits {
        uint64_t max_value_bytes = 64ull << 20;
        uint64_t budget_bytes = 1ull << 30;
    };
    // A value's size is first checked against the limit, then the store's room.
    enum class PutOutcome { Stored, TooLarge, OverBudget };

    // An empty store with the default limits: 64 MiB per value and a quarter of the
    // buffer pool's memory limit in total.
    static std::shared_ptr<InMemoryStore> make();
    explicit InMemoryStore(Limits limits);
    InMemoryStore(const InMemoryStore&) = delete;
    InMemoryStore& operator=(const InMemoryStore&) = delete;

    // The stored value, sharing its bytes with the store and every other reader, or
    // nothing for a key never written.
    std::optional<zendrova_io::Bytes> get(std::string_view key) const;

    // Stores a copy of `bytes` (in a pooled buffer of at least 4096 bytes) under `key`,
    // replacing an earlier value, whose memory goes back when its last reader is done.
    PutOutcome put(std::string key, std::span<const uint8_t> bytes);
    // Stores `value` as it is (already frozen by the caller), charging it `charge`
    // bytes (at least its size) plus the key's. The copy-free half of put().
    PutOutcome put_chunk(std::string key, zendrova_io::Bytes value, uint64_t charge);

    // The bytes charged to the entries held now.
    uint64_t used_bytes() const { return used_.load(std::memory_order_relaxed); }
    const Limits& limits() const { return limits_; }

    // What a value of `size` bytes is charged: the pooled buffer it occupies.
    static uint64_t charge_for(uint64_t size);

private:
    static constexpr size_t kShards = 64;
    struct Entry {
        zendrova_io::Bytes value;
        uint64_t charge = 0;
    };
    struct Shard {
        mutable std::shared_mutex lock;
        std::unordered_map<std::string, Entry> map;
    };

    Shard& shard_for(std::string_view key) const;

    Limits limits_;
    uint64_t k0_;
    uint64_t k1_;
    std::unique_ptr<std::array<Shard, kShards>> shards_;
    std::atomic<uint64_t> used_{0};
};

}  // namespace zendrovad::s3
