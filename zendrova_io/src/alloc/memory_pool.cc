#include "zendrova_io/alloc/memory_pool.h"

#include "zendrova_io/log.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace zendrova_io {
namespace {

constexpr std::string_view kLogTarget = "zendrova_io::alloc::memory_pool";

std::atomic<MemoryPool*> g_pool{nullptr};
std::once_flag g_pool_once;

void install(MemoryPoolConfig config) {
    std::call_once(g_pool_once, [&] {
        // Never destroyed: buffers may come back from any thread until the very end.
        g_pool.store(new MemoryPool(config), std::memory_order_release);
    });
}

}  // namespace

MemoryPool::MemoryPool(MemoryPoolConfig config)
    : memory_limit_(config.memory_limit), idle_limit_(config.idle_limit), enabled_(config.enabled) {
    // A queue without room would make every return a free and the pool useless.
    const size_t capacity = std::max<size_t>(config.bucket_capacity, 1);
    for (auto& q : queues_) q = std::make_unique<BoundedQueue<AlignedBuffer>>(capacity);
    if (enabled_) {
        ZV_LOG_INFO(kLogTarget, "MemoryPool initialised",
                    {{"num_buckets", kNumBuckets},
                     {"memory_limit", memory_limit_},
                     {"bucket_capacity", capacity},
                     {"idle_limit", idle_limit_}});
    } else {
        ZV_LOG_INFO(kLogTarget, "MemoryPool disabled (enabled=false in config)");
    }
}

void MemoryPool::init_pool(MemoryPoolConfig config) { zendrova_io::init_pool(config); }

std::optional<size_t> MemoryPool::best_fit(size_t size) {
    auto it = std::lower_bound(kBucketSizes.begin(), kBucketSizes.end(), size);
    if (it == kBucketSizes.end()) return std::nullopt;
    return static_cast<size_t>(it - kBucketSizes.begin());
}

uint64_t MemoryPool::pool_current_size() const {
    uint64_t total = 0;
    for (size_t i = 0; i < kNumBuckets; ++i) {
        total += in_use_[i].value.load(std::memory_order_relaxed) * kBucketSizes[i];
    }
    return total;
}

MemoryPool::Acquired MemoryPool::acquire_buffer(size_t size) {
    if (!enabled_) return {allocate_aligned_buffer(size), false};
    const std::optional<size_t> idx = best_fit(size);
    if (!idx) return {allocate_aligned_buffer(size), false};
    const size_t class_size = kBucketSizes[*idx];
    std::atomic<uint64_t>& in_use = in_use_[*idx].value;

    if (std::optional<AlignedBuffer> idle = queues_[*idx]->try_pop()) {
        if (idle->capacity() >= size) {
            in_use.fetch_add(1, std::memory_order_relaxed);
            idle->clear();
            return {std::move(*idle), true};
        }
        // A buffer that grew between classes waits in the next larger class and may
        // still be short of this request: replace it. No limit test on this path.
        ZV_LOG_WARN(kLogTarget, "pool buffer too small, reallocating",
                    {{"bucket_idx", *idx},
                     {"bucket_size", class_size},
                     {"buf_capacity", idle->capacity()},
                     {"requested", size}});
        idle.reset();
        in_use.fetch_add(1, std::memory_order_relaxed);
        return {allocate_aligned_buffer(class_size), true};
    }

    // The pool grows only here: other classes' idle buffers beyond the idle limit go
    // first, their pages back to the heap, which can make this buffer of them. (Summing
    // the idle bytes reads every class's queue; a reuse, by far the common case, never
    // does.)
    if (idle_bytes() > idle_limit_) trim_idle(idle_limit_);

    // Counted only on a miss, so a reuse costs one dequeue and one increment. The test
    // and the increment are separate steps: racing misses may pass the limit by up to
    // one class size each.
    const uint64_t handed_out = pool_current_size();
    if (class_size + handed_out > memory_limit_) {
        ZV_LOG_TRACE(kLogTarget, "pool at limit, allocating externally",
                     {{"requested", class_size}, {"in_use", handed_out}, {"limit", memory_limit_}});
        return {allocate_aligned_buffer(class_size), false};
    }
    in_use.fetch_add(1, std::memory_order_relaxed);
    return {allocate_aligned_buffer(class_size), true};
}

void MemoryPool::release_buffer(AlignedBuffer buf, size_t acquired_capacity, bool pooled) {
    ZV_ASSERT(buf.data() != nullptr, "release_buffer of a buffer without storage");
    if (!enabled_) return;  // `buf` is freed on the way out
    if (pooled) {
        if (std::optional<size_t> idx = best_fit(acquired_capacity)) {
            in_use_[*idx].value.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    const std::optional<size_t> idx = best_fit(buf.capacity());
    if (!idx) return;
    if (!queues_[*idx]->try_push(buf)) {
        ZV_LOG_TRACE(kLogTarget, "pool bucket full, dropping return",
                     {{"bucket_size", kBucketSizes[*idx]}});
    }
}

uint64_t MemoryPool::idle_bytes() const {
    uint64_t total = 0;
    for (size_t i = 0; i < kNumBuckets; ++i) total += idle(i) * kBucketSizes[i];
    return total;
}

uint64_t MemoryPool::trim_idle(uint64_t keep) {
    uint64_t idle = idle_bytes();
    uint64_t freed = 0;
    for (size_t i = kNumBuckets; i-- > 0 && idle > keep;) {
        while (idle > keep) {
            std::optional<AlignedBuffer> buf = queues_[i]->try_pop();
            if (!buf) break;
            idle -= std::min<uint64_t>(idle, kBucketSizes[i]);
            freed += kBucketSizes[i];
        }
    }
    return freed;
}

void init_pool(MemoryPoolConfig config) { install(config); }

MemoryPool& memory_pool() {
    MemoryPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) [[unlikely]] {
        install(MemoryPoolConfig{});
        pool = g_pool.load(std::memory_order_acquire);
    }
    return *pool;
}

void return_to_pool(AlignedBuffer buf, size_t acquired_capacity) {
    memory_pool().release_buffer(std::move(buf), acquired_capacity, true);
}

}  // namespace zendrova_io
