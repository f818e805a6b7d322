#pragma once

// Heap-allocation counting for the benchmarks that report allocations per operation: the
// replaced global operator new counts every allocation of the process, and `measure` times
// a call and divides the allocations it made by the calls.
//
// The replacement operators are plain (non-inline) definitions, as the language requires:
// include this header in exactly one source file of a benchmark executable.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zendrova_bench {

inline std::atomic<uint64_t> g_allocations{0};

}  // namespace zendrova_bench

// Every allocation of the process goes through these: count them.
void* operator new(std::size_t n) {
    zendrova_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t al) {
    zendrova_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    const size_t a = static_cast<size_t>(al);
    if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) { return operator new(n, al); }
// The nothrow forms go through the counting ones, as the library's own do; defined here
// too because a sanitizer's replacements of them would otherwise hand out memory that the
// frees below do not own (std::stable_sort takes its buffer through them).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return operator new(n, al);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t& t) noexcept {
    return operator new(n, al, t);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace zendrova_bench {

struct Measure {
    double ns_per_op;
    double allocs_per_op;
};

// The best of `rounds` rounds, each about `round_seconds` long and calling `fn` in batches
// of `batch` between clock reads (larger batches for cheaper calls), after one warm-up call.
template <class Fn>
Measure measure(Fn&& fn, int rounds, double round_seconds, int batch) {
    using Clock = std::chrono::steady_clock;
    fn();  // warm-up
    Measure best{1e300, 0};
    for (int round = 0; round < rounds; ++round) {
        size_t ops = 0;
        const uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
        const auto start = Clock::now();
        std::chrono::duration<double> elapsed{};
        do {
            for (int i = 0; i < batch; ++i) fn();
            ops += static_cast<size_t>(batch);
            elapsed = Clock::now() - start;
        } while (elapsed.count() < round_seconds);
        const double ns = elapsed.count() * 1e9 / static_cast<double>(ops);
        const double allocs =
            static_cast<double>(g_allocations.load(std::memory_order_relaxed) - allocs_before) /
            static_cast<double>(ops);
        if (ns < best.ns_per_op) best = {ns, allocs};
    }
    return best;
}

}  // namespace zendrova_bench
