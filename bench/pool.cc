// Acquire and release of 1 MiB buffers through the process-wide pool, against the
// system allocator (aligned_alloc/free of the same size and alignment), on 1 and on 8
// threads. Each acquired buffer gets one byte written, so memory the allocator hands out
// as fresh address space pays for its first page as it would in use.
//
// Each round runs every thread for a fixed time and counts operations; pool and
// allocator rounds alternate, and the median round of each side is compared, so a
// round that happens to catch the allocator in a good or a bad state does not decide
// the result. Prints one ratio per thread count: pool throughput over allocator
// throughput (above 1: the pool is faster).
//
// glibc serves an aligned 1 MiB request either from its per-thread arenas or, near its
// dynamic mmap threshold, by mmap/munmap with fresh pages each time; which one it does
// shifts with its history. The second pair of ratios pins the allocator to its arenas
// (mmap and trim thresholds raised), its best case for this loop.
#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/alloc/memory_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <thread>
#include <vector>

namespace {

using zendrova_io::PooledBuffer;
constexpr size_t kSize = 1048576;
constexpr int kRounds = 5;
constexpr auto kRoundTime = std::chrono::milliseconds(600);

// Keeps the compiler from dropping the writes and the buffers.
std::atomic<uint64_t> g_sink{0};

uint64_t pool_loop(const std::atomic<bool>& stop) {
    uint64_t ops = 0;
    uint64_t sum = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i, ++ops) {
            PooledBuffer b = PooledBuffer::with_capacity(kSize);
            b.spare_capacity()[0] = static_cast<uint8_t>(ops);
            sum += b.spare_capacity()[0];
        }
    }
    g_sink.fetch_add(sum, std::memory_order_relaxed);
    return ops;
}

uint64_t malloc_loop(const std::atomic<bool>& stop) {
    uint64_t ops = 0;
    uint64_t sum = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i, ++ops) {
            auto* p = static_cast<volatile uint8_t*>(std::aligned_alloc(4096, kSize));
            if (p == nullptr) std::abort();
            p[0] = static_cast<uint8_t>(ops);
            sum += p[0];
            std::free(const_cast<uint8_t*>(p));
        }
    }
    g_sink.fetch_add(sum, std::memory_order_relaxed);
    return ops;
}

// Operations per second of `loop` on `threads` threads over one round.
double throughput(uint64_t (*loop)(const std::atomic<bool>&), int threads) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> workers;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] { total.fetch_add(loop(stop)); });
    }
    std::this_thread::sleep_for(kRoundTime);
    stop.store(true);
    for (auto& w : workers) w.join();
    std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
    return static_cast<double>(total.load()) / secs.count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void compare(const char* name, int threads) {
    std::vector<double> pool;
    std::vector<double> sys;
    for (int r = 0; r < kRounds; ++r) {
        sys.push_back(throughput(malloc_loop, threads));
        pool.push_back(throughput(pool_loop, threads));
    }
    const double p = median(pool);
    const double m = median(sys);
    std::printf(
        "%s threads=%d median pool=%.0f ops/s aligned_alloc=%.0f ops/s"
        " (allocator rounds: min %.0f max %.0f)\n",
        name, threads, p, m, *std::min_element(sys.begin(), sys.end()),
        *std::max_element(sys.begin(), sys.end()));
    std::printf("ratio %s_%dt %.3f\n", name, threads, p / m);
}

}  // namespace

int main() {
    zendrova_io::init_pool(zendrova_io::MemoryPoolConfig{});
    compare("pool_vs_malloc", 1);
    compare("pool_vs_malloc", 8);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    compare("pool_vs_tuned_malloc", 1);
    compare("pool_vs_tuned_malloc", 8);
    return 0;
}
