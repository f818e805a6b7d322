#pragma once

#include "zendrova_io/alloc/aligned_buffer.h"
#include "zendrova_io/alloc/bounded_queue.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace zendrova_io {

// Settings of the process-wide buffer pool (the `memory_pool` configuration section).
// A default-constructed value holds the default settings.
struct MemoryPoolConfig {
    // Pooled buffers are created only while the bytes handed out stay within this.
    uint64_t memory_limit = 4294967296;
    // Idle buffers each size class can hold. A 0 is taken as 1: a class queue always
    // has room for one buffer.
    size_t bucket_capacity = 8192;
    // The idle bytes, all classes together, that may stay when a new buffer is made: a
    // request that finds its class empty first frees idle buffers beyond this. Idle
    // buffers serve only their own class, so without it a load that moves between classes
    // would keep every class's peak at once, together well beyond the most ever in use;
    // with it the pool, in use and idle, holds at most that most plus this.
    uint64_t idle_limit = 64 * 1024 * 1024;
    // When false every request gets a plain aligned buffer, freed when its owner is done.
    bool enabled = true;
};

// A pool of 4096-aligned buffers sorted into 28 size classes (4 KiB to 512 MiB). Each
// class keeps its returned buffers in a bounded lock-free queue and reuses them oldest
// first. New pooled buffers are made only while the bytes handed out stay within the
// memory limit; a request at the limit, one above the largest class and every request
// of a disabled pool get a plain buffer instead. The pool never refuses a request.
//
// Thread-safe without locks: any thread may acquire and release. Idle buffers stay until
// a request that makes a new buffer frees those beyond the idle limit, trim_idle frees
// them or the pool is destroyed.
class MemoryPool {
public:
    static constexpr size_t kNumBuckets = 28;
    static constexpr std::array<size_t, kNumBuckets> kBucketSizes = {
        4096,     8192,      16384,     32768,     65536,     131072,    262144,
        524288,   786432,    1048576,   1572864,   2097152,   4194304,   6291456,
        8388608,  10485760,  12582912,  16777216,  25165824,  33554432,  50331648,
        67108864, 100663296, 134217728, 201326592, 268435456, 402653184, 536870912,
    };

    // Creates the 28 class queues (also when disabled) and logs the settings.
    explicit MemoryPool(MemoryPoolConfig config);
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // Installs the process-wide pool with `config` unless it exists already, in which
    // case nothing changes. Start-up calls this on the main thread before any other
    // thread starts. Same as the free function init_pool.
    static void init_pool(MemoryPoolConfig config);

    struct Acquired {
        AlignedBuffer buf;  // length 0, capacity at least the size asked for
        bool pooled;        // counted in in_use and to be handed back by release_buffer
    };
    // An empty buffer with room for at least `size` bytes; never fails (the process
    // ends when the system has no memory left).
    Acquired acquire_buffer(size_t size);

    // Takes `buf` back: uncounts it from the class of `acquired_capacity` when `pooled`,
    // then queues it in the class of its present capacity, or frees it when that
    // class is full or there is no such class. REQUIRES: buf owns storage.
    void release_buffer(AlignedBuffer buf, size_t acquired_capacity, bool pooled);

    // The index of the smallest class of at least `size` bytes; none above 512 MiB.
    static std::optional<size_t> best_fit(size_t size);

    // The bytes handed out: the sum over classes of in_use times the class size.
    uint64_t pool_current_size() const;

    bool enabled() const { return enabled_; }
    uint64_t memory_limit() const { return memory_limit_; }
    uint64_t idle_limit() const { return idle_limit_; }
    size_t bucket_capacity() const { return queues_[0]->capacity(); }
    // Pooled buffers of class `idx` handed out and not yet returned.
    uint64_t in_use(size_t idx) const { return in_use_[idx].value.load(std::memory_order_relaxed); }
    // Idle buffers waiting in class `idx` (exact only when no other thread uses the pool).
    size_t idle(size_t idx) const { return queues_[idx]->approx_size(); }
    // The bytes of all idle buffers (approximate while other threads use the pool).
    uint64_t idle_bytes() const;
    // Frees idle buffers, largest classes first, until the idle bytes are at most `keep`;
    // returns the bytes freed. Buffers returned meanwhile by other threads may stay.
    uint64_t trim_idle(uint64_t keep);

private:
    struct alignas(64) Counter {
        std::atomic<uint64_t> value{0};
    };

    std::array<Counter, kNumBuckets> in_use_;
    std::array<std::unique_ptr<BoundedQueue<AlignedBuffer>>, kNumBuckets> queues_;
    const uint64_t memory_limit_;
    const uint64_t idle_limit_;
    const bool enabled_;
};

// Installs the process-wide pool (see MemoryPool::init_pool). Safe when threads race:
// one initialiser runs and the others wait for its result.
void init_pool(MemoryPoolConfig config);

// The process-wide pool, created with the default settings when nothing has installed
// one yet. It lives until the process ends.
MemoryPool& memory_pool();

// Hands a pooled buffer back to the process-wide pool (pooled flag set);
// `acquired_capacity` is the capacity it had when it was acquired.
void return_to_pool(AlignedBuffer buf, size_t acquired_capacity);

}  // namespace zendrova_io
