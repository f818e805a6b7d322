#pragma once

// The per-byte work of the coder: XOR and multiply-accumulate over runs of 64-byte chunks
// (32 symbols each: their low bytes, then their high bytes). Everything else in the coder
// is scalar bookkeeping. Several implementations exist; the fastest one the CPU supports
// is chosen once at run time, and every one computes the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zendrova_storage::rs {

// Every `len` is a non-zero multiple of 64. Pointers need no particular alignment.
// `log_e` is the logarithm of the factor and is never the zero-factor mark of the skew
// table (the transforms use a plain XOR for those butterflies).
struct Kernels {
    std::string_view name;
    // dst ^= src
    void (*xor_into)(uint8_t* dst, const uint8_t* src, size_t len);
    // dst = src * exp(log_e); dst may equal src.
    void (*mul)(uint8_t* dst, const uint8_t* src, size_t len, uint16_t log_e);
    // The forward butterfly: a ^= b * exp(log_e); b ^= a.
    void (*fft_butterfly)(uint8_t* a, uint8_t* b, size_t len, uint16_t log_e);
    // The inverse butterfly: b ^= a; a ^= b * exp(log_e).
    void (*ifft_butterfly)(uint8_t* a, uint8_t* b, size_t len, uint16_t log_e);
    // The inverse butterfly from separate inputs: b' = a ^ b; a' = a ^ b' * exp(log_e),
    // or a' = a when log_e is the skew table's zero-factor mark. Stores (a', b') into
    // (out_a, out_b), or XORs them in when `accumulate`. Inputs may equal their outputs.
    void (*ifft_butterfly_from)(const uint8_t* a, const uint8_t* b, uint8_t* out_a, uint8_t* out_b,
                                size_t len, uint16_t log_e, bool accumulate);
    // dst[o] = sum over s of coef[o * nsrc + s] * src[s], for o < ndst. `coef` holds field
    // values (not logarithms); a zero coefficient drops its term. No dst may overlap a src.
    // Each source chunk is read once per group of outputs, so this beats a pass per term.
    void (*dot)(uint8_t* const* dst, size_t ndst, const uint8_t* const* src, size_t nsrc,
                const uint16_t* coef, size_t len);
};

enum class KernelKind : uint8_t { Scalar, Avx2, Avx512Gfni };

// The portable implementation, straight from the logarithm tables.
const Kernels& scalar_kernels();
// AVX2 nibble-table lookups (pshufb). Requires AVX2.
const Kernels& avx2_kernels();
// AVX-512 with GFNI affine transforms. Requires AVX512F, AVX512BW and GFNI.
const Kernels& avx512_gfni_kernels();

bool kernel_supported(KernelKind kind);
const Kernels& kernels_of(KernelKind kind);

// The kernels every coder uses: the best supported one, unless a test forced another.
const Kernels& active_kernels();

// Forces the kernels the coder uses from now on (tests compare every path against the
// known-answer vectors). The kind must be supported. Not for concurrent use with coding.
void set_kernel_for_testing(KernelKind kind);
// Back to the automatic choice.
void reset_kernel_for_testing();

}  // namespace zendrova_storage::rs
