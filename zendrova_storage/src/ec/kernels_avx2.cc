// AVX2 kernels. Multiplying by a fixed factor is linear over GF(2) in the 16 input bits, so
// each of the symbol's four nibbles indexes a 16-entry table of partial products; one byte
// shuffle performs 32 such lookups at once. The chunk layout (32 low bytes, then 32 high
// bytes) makes one chunk exactly two 256-bit registers.

#include "ec/gf16.h"
#include "ec/kernels.h"

#include <algorithm>
#include <immintrin.h>
#include <memory>
#include <vector>

// Enables AVX2 for the marked functions alone, so the rest of the file needs no special compiler
// flag. A caller must have checked the CPU before entering one of them.
#define ZV_AVX2 __attribute__((target("avx2")))

namespace zendrova_storage::rs {
namespace {

// Partial products of one factor: lo[q][v] / hi[q][v] are the low / high byte of
// (v << 4q) * factor, for nibble position q = 0..3 (low byte's two nibbles, then the high
// byte's) and nibble value v.
struct NibbleTables {
    // The 16-byte alignment is required by _mm_load_si128, which faults on an unaligned address.
    alignas(16) uint8_t lo[4][16];
    alignas(16) uint8_t hi[4][16];
};

// Fills one table set per logarithm. Only the 16 single-bit products go through mul_log; the
// others follow by XOR because multiplication is linear. For nibble value 5 (binary 0101) the
// product is basis[0] ^ basis[2].
std::unique_ptr<NibbleTables[]> build_nibble_tables() {
    const FieldTables& t = field_tables();
    auto tables = std::make_unique<NibbleTables[]>(kFieldSize);
    for (uint32_t e = 0; e < kFieldSize; ++e) {
        NibbleTables& nt = tables[e];
        for (uint32_t q = 0; q < 4; ++q) {
            uint16_t basis[4];
            for (uint32_t b = 0; b < 4; ++b) {
                basis[b] =
                    mul_log(t, static_cast<uint16_t>(1u << (4 * q + b)), static_cast<uint16_t>(e));
            }
            for (uint32_t v = 0; v < 16; ++v) {
                uint16_t prod = 0;
                for (uint32_t b = 0; b < 4; ++b) {
                    if (v & (1u << b)) prod ^= basis[b];
                }
                nt.lo[q][v] = static_cast<uint8_t>(prod);
                nt.hi[q][v] = static_cast<uint8_t>(prod >> 8);
            }
        }
    }
    return tables;
}

// The logarithm is the index, and every uint16_t value has an entry. Entry 65535 multiplies by 1,
// since exp[65535] is 1, so a caller for whom 65535 means a zero factor must branch before coming
// here.
const NibbleTables& nibble_tables(uint16_t log_e) {
    // 8 MiB, built once on the first multiply of this path.
    static const std::unique_ptr<NibbleTables[]> tables = build_nibble_tables();
    return tables[log_e];
}

// One factor's tables widened to 256 bits. Both 128-bit halves hold the same 16 bytes, because the
// byte shuffle looks up within each half separately.
struct Multiplier {
    __m256i lo[4];
    __m256i hi[4];
};

// Called once per kernel call, ahead of the chunk loop, so that the loop itself does no table
// loads from memory by logarithm.
ZV_AVX2 inline Multiplier load_multiplier(uint16_t log_e) {
    const NibbleTables& nt = nibble_tables(log_e);
    Multiplier m;
    for (int q = 0; q < 4; ++q) {
        m.lo[q] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo[q])));
        m.hi[q] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi[q])));
    }
    return m;
}

// (lo, hi) *= factor, for 32 symbols.
ZV_AVX2 inline void mul32(const Multiplier& m, __m256i& lo, __m256i& hi) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i n0 = _mm256_and_si256(lo, mask);
    // There is no per-byte shift, so 16-bit lanes are shifted and the mask drops the bits that
    // cross over from the neighbouring byte. Lane 0xAB12 becomes 0x0AB1, then 0x0A01: the upper
    // nibbles A and 1, each in its own byte.
    const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
    const __m256i n2 = _mm256_and_si256(hi, mask);
    const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
    // Each input nibble affects both product bytes, so all four nibble vectors are looked up in
    // the lo tables and again in the hi tables, and the results are XORed.
    __m256i plo =
        _mm256_xor_si256(_mm256_shuffle_epi8(m.lo[0], n0), _mm256_shuffle_epi8(m.lo[1], n1));
    __m256i phi =
        _mm256_xor_si256(_mm256_shuffle_epi8(m.hi[0], n0), _mm256_shuffle_epi8(m.hi[1], n1));
    plo = _mm256_xor_si256(plo, _mm256_shuffle_epi8(m.lo[2], n2));
    phi = _mm256_xor_si256(phi, _mm256_shuffle_epi8(m.hi[2], n2));
    // lo and hi are overwritten only here, after all four nibble vectors have been taken from
    // them.
    lo = _mm256_xor_si256(plo, _mm256_shuffle_epi8(m.lo[3], n3));
    hi = _mm256_xor_si256(phi, _mm256_shuffle_epi8(m.hi[3], n3));
}

ZV_AVX2 inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ZV_AVX2 inline void store(uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

ZV_AVX2 void avx2_xor(uint8_t* dst, const uint8_t* src, size_t len) {
    // Each step handles a full 64-byte chunk with no tail loop, which relies on len being a
    // multiple of 64.
    for (size_t c = 0; c < len; c += 64) {
        store(dst + c, _mm256_xor_si256(load(dst + c), load(src + c)));
        store(dst + c + 32, _mm256_xor_si256(load(dst + c + 32), load(src + c + 32)));
    }
}

ZV_AVX2 void avx2_mul(uint8_t* dst, const uint8_t* src, size_t len, uint16_t log_e) {
    const Multiplier m = load_multiplier(log_e);
    for (size_t c = 0; c < len; c += 64) {
        // Both halves are loaded before either is stored, which is what lets dst equal src.
        __m256i lo = load(src + c);
        __m256i hi = load(src + c + 32);
        mul32(m, lo, hi);
        store(dst + c, lo);
        store(dst + c + 32, hi);
    }
}

// Computes a' = a ^ b * factor and then b' = b ^ a'. The product uses the old b, so b is kept in
// blo and bhi while mul32 works on copies.
ZV_AVX2 void avx2_fft_butterfly(uint8_t* a, uint8_t* b, size_t len, uint16_t log_e) {
    const Multiplier m = load_multiplier(log_e);
    for (size_t c = 0; c < len; c += 64) {
        const __m256i blo = load(b + c);
        const __m256i bhi = load(b + c + 32);
        __m256i plo = blo;
        __m256i phi = bhi;
        mul32(m, plo, phi);
        const __m256i alo = _mm256_xor_si256(load(a + c), plo);
        const __m256i ahi = _mm256_xor_si256(load(a + c + 32), phi);
        store(a + c, alo);
        store(a + c + 32, ahi);
        // Uses the new a, not the one loaded from memory; avx2_ifft_butterfly relies on this to
        // recover b as b' ^ a'.
        store(b + c, _mm256_xor_si256(blo, alo));
        store(b + c + 32, _mm256_xor_si256(bhi, ahi));
    }
}

// Undoes avx2_fft_butterfly for the same log_e by running its steps backwards: b' ^ a' gives back
// b, and XORing b * factor into a' gives back a. The product must therefore be taken from the
// updated b.
ZV_AVX2 void avx2_ifft_butterfly(uint8_t* a, uint8_t* b, size_t len, uint16_t log_e) {
    const Multiplier m = load_multiplier(log_e);
    for (size_t c = 0; c < len; c += 64) {
        const __m256i alo = load(a + c);
        const __m256i ahi = load(a + c + 32);
        const __m256i blo = _mm256_xor_si256(load(b + c), alo);
        const __m256i bhi = _mm256_xor_si256(load(b + c + 32), ahi);
        store(b + c, blo);
        store(b + c + 32, bhi);
        __m256i plo = blo;
        __m256i phi = bhi;
        mul32(m, plo, phi);
        store(a + c, _mm256_xor_si256(alo, plo));
        store(a + c + 32, _mm256_xor_si256(ahi, phi));
    }
}

// The nibble tables of a coefficient given as a field value; zero gives all-zero tables.
const NibbleTables& tables_of_value(uint16_t value) {
    // Zero cannot go through the logarithm: log[0] is 65535, whose tables multiply by 1, so the
    // source would be added in instead of dropped.
    static const NibbleTables zero{};
    return value == 0 ? zero : nibble_tables(field_tables().log[value]);
}

// Broadcasts a table at the point of use. With four outputs, dot_group already keeps eight
// accumulators, four nibble vectors and the mask live, 13 of the 16 AVX2 registers, which leaves
// no room to hold the tables.
ZV_AVX2 inline __m256i table(const uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// G outputs at once over [begin, end) of every source; the accumulators stay in registers.
// tables[s * G + g] belongs to source s and output g.
template <size_t G>
ZV_AVX2 void dot_group(uint8_t* const* dst, const uint8_t* const* src, size_t nsrc,
                       const NibbleTables* const* tables, size_t begin, size_t end) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    for (size_t c = begin; c < end; c += 64) {
        __m256i acc_lo[G], acc_hi[G];
#pragma GCC unroll 4
        // Starting from zero means the outputs are overwritten, not added to. With no sources they
        // become all zero.
        for (size_t g = 0; g < G; ++g) acc_lo[g] = acc_hi[g] = _mm256_setzero_si256();
        for (size_t s = 0; s < nsrc; ++s) {
            const __m256i lo = load(src[s] + c);
            const __m256i hi = load(src[s] + c + 32);
            // The nibbles depend on the source alone, so they are split once here and shared by
            // all G outputs.
            const __m256i n0 = _mm256_and_si256(lo, mask);
            const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
            const __m256i n2 = _mm256_and_si256(hi, mask);
            const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
#pragma GCC unroll 4
            for (size_t g = 0; g < G; ++g) {
                const NibbleTables& nt = *tables[s * G + g];
                __m256i plo = _mm256_xor_si256(_mm256_shuffle_epi8(table(nt.lo[0]), n0),
                                               _mm256_shuffle_epi8(table(nt.lo[1]), n1));
                __m256i phi = _mm256_xor_si256(_mm256_shuffle_epi8(table(nt.hi[0]), n0),
                                               _mm256_shuffle_epi8(table(nt.hi[1]), n1));
                plo = _mm256_xor_si256(plo, _mm256_shuffle_epi8(table(nt.lo[2]), n2));
                phi = _mm256_xor_si256(phi, _mm256_shuffle_epi8(table(nt.hi[2]), n2));
                plo = _mm256_xor_si256(plo, _mm256_shuffle_epi8(table(nt.lo[3]), n3));
                phi = _mm256_xor_si256(phi, _mm256_shuffle_epi8(table(nt.hi[3]), n3));
                acc_lo[g] = _mm256_xor_si256(acc_lo[g], plo);
                acc_hi[g] = _mm256_xor_si256(acc_hi[g], phi);
            }
        }
#pragma GCC unroll 4
        for (size_t g = 0; g < G; ++g) {
            store(dst[g] + c, acc_lo[g]);
            store(dst[g] + c + 32, acc_hi[g]);
        }
    }
}

// Works in two passes: it first resolves every coefficient to its nibble tables, then runs
// dot_group over column ranges, so no logarithm lookup happens per chunk.
ZV_AVX2 void avx2_dot(uint8_t* const* dst, size_t ndst, const uint8_t* const* src, size_t nsrc,
                      const uint16_t* coef, size_t len) {
    // Must match the largest dot_group case in the switch below.
    constexpr size_t kGroup = 4;
    // Bytes of every source handled before moving on, so that successive output groups reread data
    // that is still in cache. It must stay a multiple of 64: a len of 10240 is cut into 4096, 4096
    // and 2048, all whole chunks.
    constexpr size_t kColumns = 4096;
    std::vector<const NibbleTables*> tables(ndst * nsrc);
    for (size_t o0 = 0; o0 < ndst; o0 += kGroup) {
        const size_t group = std::min(kGroup, ndst - o0);
        for (size_t s = 0; s < nsrc; ++s) {
            for (size_t g = 0; g < group; ++g) {
                // Reorders coef from one row per output to the source-by-source order in which
                // dot_group reads. Earlier groups fill o0 * nsrc entries. With 6 outputs and 3
                // sources, the second group starts at 12 and has two outputs, so output 5 with
                // source 0 reads coef[15] and is stored at 13.
                tables[o0 * nsrc + s * group + g] = &tables_of_value(coef[(o0 + g) * nsrc + s]);
            }
        }
    }
    for (size_t begin = 0; begin < len; begin += kColumns) {
        const size_t end = std::min(len, begin + kColumns);
        for (size_t o0 = 0; o0 < ndst; o0 += kGroup) {
            const NibbleTables* const* t = tables.data() + o0 * nsrc;
            // Turns the run-time group size into a template argument. Only the last group can be
            // smaller than 4: 6 outputs run as 4 and then 2.
            switch (std::min(kGroup, ndst - o0)) {
                case 1:
                    dot_group<1>(dst + o0, src, nsrc, t, begin, end);
                    break;
                case 2:
                    dot_group<2>(dst + o0, src, nsrc, t, begin, end);
                    break;
                case 3:
                    dot_group<3>(dst + o0, src, nsrc, t, begin, end);
                    break;
                default:
                    dot_group<4>(dst + o0, src, nsrc, t, begin, end);
                    break;
            }
        }
    }
}

// Shared body of the four out-of-place inverse butterflies. The flags are compile-time, so the
// chunk loop carries no branch for them, and m is not read when kMul is false.
template <bool kMul, bool kAccumulate>
ZV_AVX2 void ifft_from_loop(const uint8_t* a, const uint8_t* b, uint8_t* out_a, uint8_t* out_b,
                            size_t len, const Multiplier& m) {
    for (size_t c = 0; c < len; c += 64) {
        const __m256i alo = load(a + c);
        const __m256i ahi = load(a + c + 32);
        const __m256i blo = _mm256_xor_si256(load(b + c), alo);
        const __m256i bhi = _mm256_xor_si256(load(b + c + 32), ahi);
        // z begins as a, so without the multiply the first output is simply a, as a zero factor
        // demands.
        __m256i zlo = alo;
        __m256i zhi = ahi;
        if constexpr (kMul) {
            __m256i plo = blo;
            __m256i phi = bhi;
            mul32(m, plo, phi);
            zlo = _mm256_xor_si256(zlo, plo);
            zhi = _mm256_xor_si256(zhi, phi);
        }
        if constexpr (kAccumulate) {
            // Everything needed from a and b is already in registers by now, so an output may be
            // the same buffer as its input.
            store(out_b + c, _mm256_xor_si256(load(out_b + c), blo));
            store(out_b + c + 32, _mm256_xor_si256(load(out_b + c + 32), bhi));
            store(out_a + c, _mm256_xor_si256(load(out_a + c), zlo));
            store(out_a + c + 32, _mm256_xor_si256(load(out_a + c + 32), zhi));
        } else {
            store(out_b + c, blo);
            store(out_b + c + 32, bhi);
            store(out_a + c, zlo);
            store(out_a + c + 32, zhi);
        }
    }
}

ZV_AVX2 void avx2_ifft_butterfly_from(const uint8_t* a, const uint8_t* b, uint8_t* out_a,
                                      uint8_t* out_b, size_t len, uint16_t log_e, bool accumulate) {
    // The mark has to be caught before load_multiplier, which would treat 65535 as a factor of 1
    // and XOR b' into a'.
    if (log_e == kSkewZero) {
        const Multiplier none{};
        accumulate ? ifft_from_loop<false, true>(a, b, out_a, out_b, len, none)
                   : ifft_from_loop<false, false>(a, b, out_a, out_b, len, none);
        return;
    }
    const Multiplier m = load_multiplier(log_e);
    accumulate ? ifft_from_loop<true, true>(a, b, out_a, out_b, len, m)
               : ifft_from_loop<true, false>(a, b, out_a, out_b, len, m);
}

}  // namespace

const Kernels& avx2_kernels() {
    // The initialisers are positional and must follow the field order of Kernels. The two in-place
    // butterflies have the same signature, so swapping them would still compile and give wrong
    // bytes.
    static const Kernels k{"avx2",
                           avx2_xor,
                           avx2_mul,
                           avx2_fft_butterfly,
                           avx2_ifft_butterfly,
                           avx2_ifft_butterfly_from,
                           avx2_dot};
    return k;
}

}  // namespace zendrova_storage::rs
