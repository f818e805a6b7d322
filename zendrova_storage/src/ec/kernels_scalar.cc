/*
 * Portable byte-level versions of the erasure-coding kernels, working on one 16-bit symbol at a
 * time through the log tables of the field. Data is laid out in 64-byte chunks holding 32 symbols,
 * and the symbol helpers hide that split from the arithmetic. Factors arrive as logarithms, except
 * in the dot product, which takes plain field values. The functions are reached through the table
 * returned at the end, which has the same shape as the AVX-512 one.
 */
#include "ec/gf16.h"
#include "ec/kernels.h"

namespace zendrova_storage::rs {
namespace {

constexpr size_t kChunk = 64;
constexpr size_t kHalf = 32;

// Addition in the field is XOR, so the chunk layout does not matter here and any length works. The
// other kernels step by whole chunks and need len to be a multiple of 64.
void scalar_xor(uint8_t* dst, const uint8_t* src, size_t len) {
    for (size_t i = 0; i < len; ++i) dst[i] ^= src[i];
}

// Symbol k of a chunk: low byte at k, high byte at k + 32.
inline uint16_t load_symbol(const uint8_t* chunk, size_t k) {
    return static_cast<uint16_t>(chunk[k] | (chunk[k + kHalf] << 8));
}

// For example, 0x1234 stored at k = 5 puts 0x34 in byte 5 and 0x12 in byte 37.
inline void store_symbol(uint8_t* chunk, size_t k, uint16_t v) {
    chunk[k] = static_cast<uint8_t>(v);
    chunk[k + kHalf] = static_cast<uint8_t>(v >> 8);
}

void scalar_mul(uint8_t* dst, const uint8_t* src, size_t len, uint16_t log_e) {
    const FieldTables& t = field_tables();
    for (size_t c = 0; c < len; c += kChunk) {
        for (size_t k = 0; k < kHalf; ++k) {
            store_symbol(dst + c, k, mul_log(t, load_symbol(src + c, k), log_e));
        }
    }
}

// Computes a ^= e * b, then b ^= new a. There is no test for kSkewZero, so callers use plain XOR
// for that skew.
void scalar_fft_butterfly(uint8_t* a, uint8_t* b, size_t len, uint16_t log_e) {
    const FieldTables& t = field_tables();
    for (size_t c = 0; c < len; c += kChunk) {
        for (size_t k = 0; k < kHalf; ++k) {
            const uint16_t y = load_symbol(b + c, k);
            const uint16_t x = static_cast<uint16_t>(load_symbol(a + c, k) ^ mul_log(t, y, log_e));
            store_symbol(a + c, k, x);
            store_symbol(b + c, k, static_cast<uint16_t>(x ^ y));
        }
    }
}

// Undoes the forward butterfly by running its steps backwards: b ^= a first, then a ^= e * new b.
void scalar_ifft_butterfly(uint8_t* a, uint8_t* b, size_t len, uint16_t log_e) {
    const FieldTables& t = field_tables();
    for (size_t c = 0; c < len; c += kChunk) {
        for (size_t k = 0; k < kHalf; ++k) {
            const uint16_t x = load_symbol(a + c, k);
            const uint16_t y = static_cast<uint16_t>(load_symbol(b + c, k) ^ x);
            store_symbol(b + c, k, y);
            store_symbol(a + c, k, static_cast<uint16_t>(x ^ mul_log(t, y, log_e)));
        }
    }
}

void scalar_ifft_butterfly_from(const uint8_t* a, const uint8_t* b, uint8_t* out_a, uint8_t* out_b,
                                size_t len, uint16_t log_e, bool accumulate) {
    const FieldTables& t = field_tables();
    for (size_t c = 0; c < len; c += kChunk) {
        for (size_t k = 0; k < kHalf; ++k) {
            const uint16_t x = load_symbol(a + c, k);
            const uint16_t y = static_cast<uint16_t>(load_symbol(b + c, k) ^ x);
            // kSkewZero marks a zero factor, which has no logarithm, so the product is dropped.
            const uint16_t z =
                log_e == kSkewZero ? x : static_cast<uint16_t>(x ^ mul_log(t, y, log_e));
            if (accumulate) {
                store_symbol(out_a + c, k, static_cast<uint16_t>(load_symbol(out_a + c, k) ^ z));
                store_symbol(out_b + c, k, static_cast<uint16_t>(load_symbol(out_b + c, k) ^ y));
            } else {
                store_symbol(out_a + c, k, z);
                store_symbol(out_b + c, k, y);
            }
        }
    }
}

void scalar_dot(uint8_t* const* dst, size_t ndst, const uint8_t* const* src, size_t nsrc,
                const uint16_t* coef, size_t len) {
    const FieldTables& t = field_tables();
    for (size_t o = 0; o < ndst; ++o) {
        for (size_t c = 0; c < len; c += kChunk) {
            for (size_t k = 0; k < kHalf; ++k) {
                uint16_t acc = 0;
                for (size_t s = 0; s < nsrc; ++s) {
                    const uint16_t f = coef[o * nsrc + s];
                    // Zero has no logarithm, so a zero coefficient must be skipped before the
                    // lookup.
                    if (f != 0) acc ^= mul_log(t, load_symbol(src[s] + c, k), t.log[f]);
                }
                store_symbol(dst[o] + c, k, acc);
            }
        }
    }
}

}  // namespace

const Kernels& scalar_kernels() {
    // Entries are positional, and the two in-place butterflies share a signature, so swapping them
    // would still compile.
    static const Kernels k{"scalar",
                           scalar_xor,
                           scalar_mul,
                           scalar_fft_butterfly,
                           scalar_ifft_butterfly,
                           scalar_ifft_butterfly_from,
                           scalar_dot};
    return k;
}

}  // namespace zendrova_storage::rs
