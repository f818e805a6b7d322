/*
 * Keeps values in memory across a fixed set of shards, each a hash map under its own reader-writer
 * lock, with a keyed hash of the key choosing the shard. A put copies the caller's bytes into a
 * pooled buffer and hands them to put_chunk, which reserves their charge in one atomic total
 * shared by the shards before it touches the map. When the budget has no room, the put is refused;
 * it evicts no other entry.
 */
#include "zendrovad/s3/in_memory_store.h"

#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/alloc/memory_pool.h"
#include "zendrova_storage/hash.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

namespace zendrovad::s3 {

using zendrova_io::Bytes;

namespace {

uint64_t random_u64() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::shared_ptr<InMemoryStore> InMemoryStore::make() {
    Limits limits;
    limits.budget_bytes = zendrova_io::memory_pool().memory_limit() / 4;
    return std::make_shared<InMemoryStore>(limits);
}

InMemoryStore::InMemoryStore(Limits limits)
    : limits_(limits),
      k0_(random_u64()),
      k1_(random_u64()),
      shards_(std::make_unique<std::array<Shard, kShards>>()) {}

// Small values are charged a floor of 4096 bytes: 10 bytes cost 4096, 5000 bytes cost 5000.
// put_chunk adds the key's length on top.
uint64_t InMemoryStore::charge_for(uint64_t size) { return std::max<uint64_t>(size, 4096); }

InMemoryStore::Shard& InMemoryStore::shard_for(std::string_view key) const {
    return (*shards_)[zendrova_storage::siphash24(k0_, k1_, key) % kShards];
}

std::optional<Bytes> InMemoryStore::get(std::string_view key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock guard(shard.lock);
    const auto it = shard.map.find(std::string(key));
    if (it == shard.map.end()) return std::nullopt;
    // The value is copied out while the shared lock is held, because a put may replace the entry
    // as soon as the lock is gone.
    return it->second.value;
}

InMemoryStore::PutOutcome InMemoryStore::put(std::string key, std::span<const uint8_t> bytes) {
    if (bytes.size() > limits_.max_value_bytes) return PutOutcome::TooLarge;
    zendrova_io::PooledBuffer buf = zendrova_io::PooledBuffer::with_capacity(bytes.size());
    buf.extend_from_slice(bytes);
    Bytes value = std::move(buf).freeze();
    return put_chunk(std::move(key), std::move(value), charge_for(bytes.size()));
}

InMemoryStore::PutOutcome InMemoryStore::put_chunk(std::string key, Bytes value, uint64_t charge) {
    if (value.size() > limits_.max_value_bytes) return PutOutcome::TooLarge;
    // The key is held as long as the value: its bytes count against the budget too, or
    // long keys with tiny values would hold memory the budget never sees.
    charge = std::max<uint64_t>(charge, value.size()) + key.size();
    Shard& shard = shard_for(key);
    Bytes replaced;  // dropped after the lock is released
    {
        std::unique_lock guard(shard.lock);
        auto it = shard.map.find(key);
        const uint64_t old_charge = it == shard.map.end() ? 0 : it->second.charge;
        // Reserve the difference in the shared total; other shards may be changing it.
        uint64_t used = used_.load(std::memory_order_relaxed);
        // A failed exchange reloads `used`, so the sum and the budget test are redone on the fresh
        // total. With 10000 used, replacing a charge of 4100 by 5004 asks for 10904. `old_charge`
        // stays right throughout because the shard lock is held.
        while (true) {
            const uint64_t next = used - old_charge + charge;
            // A charge that does not grow passes even over budget. A refusal leaves the map and
            // the total untouched, so the old value stays readable.
            if (charge > old_charge && next > limits_.budget_bytes) return PutOutcome::OverBudget;
            if (used_.compare_exchange_weak(used, next, std::memory_order_relaxed)) break;
        }
        if (it == shard.map.end()) {
            shard.map.emplace(std::move(key), Entry{std::move(value), charge});
        } else {
            replaced = std::exchange(it->second.value, std::move(value));
            it->second.charge = charge;
        }
    }
    return PutOutcome::Stored;
}

}  // namespace zendrovad::s3
