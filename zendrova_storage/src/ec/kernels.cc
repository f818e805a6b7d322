/*
 * Picks the kernel table for this CPU, trying the widest instruction set first, and caches the
 * pointer in one atomic that all callers share. The test hooks overwrite or clear that pointer,
 * and a cleared pointer makes the next active_kernels call choose again.
 */
#include "ec/kernels.h"

#include "zendrova_io/assert.h"

#include <atomic>

namespace zendrova_storage::rs {
namespace {

const Kernels* best_kernels() {
    if (kernel_supported(KernelKind::Avx512Gfni)) return &avx512_gfni_kernels();
    if (kernel_supported(KernelKind::Avx2)) return &avx2_kernels();
    return &scalar_kernels();
}

// The chosen kernels; nullptr until the first coder asks (or a test forces a kind).
std::atomic<const Kernels*> g_active{nullptr};

}  // namespace

bool kernel_supported(KernelKind kind) {
    switch (kind) {
        case KernelKind::Scalar:
            return true;
        case KernelKind::Avx2:
            return __builtin_cpu_supports("avx2");
        case KernelKind::Avx512Gfni:
            // All three features are required, because the kernels use byte-wide AVX-512
            // operations as well as GFNI.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("gfni");
    }
    return false;
}

const Kernels& kernels_of(KernelKind kind) {
    switch (kind) {
        case KernelKind::Scalar:
            return scalar_kernels();
        case KernelKind::Avx2:
            return avx2_kernels();
        case KernelKind::Avx512Gfni:
            return avx512_gfni_kernels();
    }
    ZV_PANIC("unknown kernel kind");
}

const Kernels& active_kernels() {
    const Kernels* k = g_active.load(std::memory_order_acquire);
    if (k == nullptr) {
        k = best_kernels();
        // Threads that see nullptr together may each choose, but they reach the same static table,
        // so the repeated store is harmless.
        g_active.store(k, std::memory_order_release);
    }
    return *k;
}

void set_kernel_for_testing(KernelKind kind) {
    ZV_ASSERT(kernel_supported(kind), "forced erasure kernel not supported by this CPU");
    g_active.store(&kernels_of(kind), std::memory_order_release);
}

void reset_kernel_for_testing() { g_active.store(nullptr, std::memory_order_release); }

}  // namespace zendrova_storage::rs
