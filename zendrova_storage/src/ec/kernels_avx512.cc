// AVX-512 kernels with GFNI. Multiplying 16-bit symbols by a fixed factor is a 16x16 bit
// matrix, i.e. four 8x8 blocks (low->low, high->low, low->high, high->high), and
// gf2p8affineqb applies an 8x8 bit matrix to every byte, a different matrix per 64-bit
// lane. One 64-byte chunk is one register [32 low bytes | 32 high bytes]; with its halves
// swapped, two affine transforms give the whole product.

#include "ec/gf16.h"
#include "ec/kernels.h"

#include <algorithm>
#include <immintrin.h>
#include <memory>
#include <vector>

#define ZV_AVX512 __attribute__((target("avx512f,avx512bw,gfni")))

namespace zendrova_storage::rs {
namespace {

// The four 8x8 blocks of one factor, in the operand form of gf2p8affineqb: byte 7 - i of a
// block is the row of output bit i, and bit k of a row says whether input bit k feeds it.
struct AffineBlocks {
    uint64_t lo_lo;  // low byte in, low byte out
    uint64_t hi_lo;  // high byte in, low byte out
    uint64_t lo_hi;  // low byte in, high byte out
    uint64_t hi_hi;  // high byte in, high byte out
};

uint64_t block_of(const uint16_t images[16], uint32_t in_shift, uint32_t out_shift) {
    uint64_t block = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        uint64_t row = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            row |= static_cast<uint64_t>((images[k + in_shift] >> (i + out_shift)) & 1u) << k;
        }
        block |= row << (8 * (7 - i));
    }
    return block;
}

std::unique_ptr<AffineBlocks[]> build_affine_blocks() {
    const FieldTables& t = field_tables();
    auto blocks = std::make_unique<AffineBlocks[]>(kFieldSize);
    for (uint32_t e = 0; e < kFieldSize; ++e) {
        uint16_t images[16];
        for (uint32_t k = 0; k < 16; ++k) {
            images[k] = mul_log(t, static_cast<uint16_t>(1u << k), static_cast<uint16_t>(e));
        }
        blocks[e] = AffineBlocks{block_of(images, 0, 0), block_of(images, 8, 0),
                                 block_of(images, 0, 8), block_of(images, 8, 8)};
    }
    return blocks;
}

const AffineBlocks& affine_blocks(uint16_t log_e) {
    // 2 MiB, built once on the first multiply of this path.
    static const std::unique_ptr<AffineBlocks[]> blocks = build_affine_blocks();
    return blocks[log_e];
}

struct Multiplier {
    __m512i same;     // applied to [lo | hi]: lo->lo in the low half, hi->hi in the high half
    __m512i swapped;  // applied to [hi | lo]: hi->lo in the low half, lo->hi in the high half
};

ZV_AVX512 inline Multiplier load_multiplier(uint16_t log_e) {
    const AffineBlocks& b = affine_blocks(log_e);
    const auto ll = [](uint64_t v) { return static_cast<long long>(v); };
    const __m512i same = _mm512_set_epi64(ll(b.hi_hi), ll(b.hi_hi), ll(b.hi_hi), ll(b.hi_hi),
                                          ll(b.lo_lo), ll(b.lo_lo), ll(b.lo_lo), ll(b.lo_lo));
    const __m512i swapped = _mm512_set_epi64(ll(b.lo_hi), ll(b.lo_hi), ll(b.lo_hi), ll(b.lo_hi),
                                             ll(b.hi_lo), ll(b.hi_lo), ll(b.hi_lo), ll(b.hi_lo));
    return Multiplier{same, swapped};
}

ZV_AVX512 inline __m512i mul64(const Multiplier& m, __m512i x) {
    // The zero-masked form: the plain one reads an undefined register in GCC's header.
    const __m512i halves_swapped = _mm512_maskz_shuffle_i64x2(0xFF, x, x, 0x4E);
    return _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(x, m.same, 0),
                            _mm512_gf2p8affine_epi64_epi8(halves_swapped, m.swapped, 0));
}

ZV_AVX512 inline __m512i load(const uint8_t* p) { return _mm512_loadu_si512(p); }

ZV_AVX512 inline void store(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

ZV_AVX512 void avx512_xor(uint8_t* dst, const uint8_t* src, size_t len) {
    for (size_t c = 0; c < len; c += 64) {
        store(dst + c, _mm512_xor_si512(load(dst + c), load(src + c)));
    }
}

ZV_AVX512 void avx512_mul(uint8_t* dst, const uint8_t* src, size_t len, uint16_t log_e) {
    const Multiplier m = load_multiplier(log_e);
    for (size_t c = 0; c < len; c += 64) store(dst + c, mul64(m, load(src + c)));
}

ZV_AVX512 void avx512_fft_butterfly(uint8_t* a, uint8_t* b, size_t len, uint16_t log_e) {
    const Multiplier m = load_multiplier(log_e);
    for (size_t c = 0; c < len; c += 64) {
        const __m512i y = load(b + c);
        const __m512i x = _mm512_xor_si512(load(a + c), mul64(m, y));
        store(a + c, x);
        store(b + c, _mm512_xor_si512(y, x));
    }
}

ZV_AVX512 void avx512_ifft_butterfly(uint8_t* a, uint8_t* b, size_t len, uint16_t log_e) {
    const Multiplier m = load_multiplier(log_e);
    for (size_t c = 0; c < len; c += 64) {
        const __m512i x = load(a + c);
        const __m512i y = _mm512_xor_si512(load(b + c), x);
        store(b + c, y);
        store(a + c, _mm512_xor_si512(x, mul64(m, y)));
    }
}

template <bool kMul, bool kAccumulate>
ZV_AVX512 void ifft_from_loop(const uint8_t* a, const uint8_t* b, uint8_t* out_a, uint8_t* out_b,
                              size_t len, const Multiplier& m) {
    for (size_t c = 0; c < len; c += 64) {
        const __m512i x = load(a + c);
        const __m512i y = _mm512_xor_si512(load(b + c), x);
        __m512i z = x;
        if constexpr (kMul) z = _mm512_xor_si512(z, mul64(m, y));
        if constexpr (kAccumulate) {
            store(out_b + c, _mm512_xor_si512(load(out_b + c), y));
            store(out_a + c, _mm512_xor_si512(load(out_a + c), z));
        } else {
            store(out_b + c, y);
            store(out_a + c, z);
        }
    }
}

ZV_AVX512 void avx512_ifft_butterfly_from(const uint8_t* a, const uint8_t* b, uint8_t* out_a,
                                          uint8_t* out_b, size_t len, uint16_t log_e,
                                          bool accumulate) {
    if (log_e == kSkewZero) {
        const Multiplier none{_mm512_setzero_si512(), _mm512_setzero_si512()};
        accumulate ? ifft_from_loop<false, true>(a, b, out_a, out_b, len, none)
                   : ifft_from_loop<false, false>(a, b, out_a, out_b, len, none);
        return;
    }
    const Multiplier m = load_multiplier(log_e);
    accumulate ? ifft_from_loop<true, true>(a, b, out_a, out_b, len, m)
               : ifft_from_loop<true, false>(a, b, out_a, out_b, len, m);
}

// The matrices of one (output, source) pair, as plain words: vector storage is not
// guaranteed 64-byte alignment, so they are read with unaligned loads.
struct PairWords {
    uint64_t same[8];
    uint64_t swapped[8];
};

// G outputs at once over [begin, end) of every source; the accumulators stay in registers.
// mats[s * G + g] belongs to source s and output g.
template <size_t G>
ZV_AVX512 void dot_group(uint8_t* const* dst, const uint8_t* const* src, size_t nsrc,
                         const PairWords* mats, size_t begin, size_t end) {
    for (size_t c = begin; c < end; c += 64) {
        __m512i acc[G];
#pragma GCC unroll 4
        for (size_t g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
        for (size_t s = 0; s < nsrc; ++s) {
            const __m512i x = load(src[s] + c);
            const __m512i y = _mm512_maskz_shuffle_i64x2(0xFF, x, x, 0x4E);
            const PairWords* m = mats + s * G;
#pragma GCC unroll 4
            for (size_t g = 0; g < G; ++g) {
                acc[g] = _mm512_ternarylogic_epi64(
                    acc[g], _mm512_gf2p8affine_epi64_epi8(x, _mm512_loadu_si512(m[g].same), 0),
                    _mm512_gf2p8affine_epi64_epi8(y, _mm512_loadu_si512(m[g].swapped), 0), 0x96);
            }
        }
#pragma GCC unroll 4
        for (size_t g = 0; g < G; ++g) store(dst[g] + c, acc[g]);
    }
}

ZV_AVX512 void avx512_dot(uint8_t* const* dst, size_t ndst, const uint8_t* const* src, size_t nsrc,
                          const uint16_t* coef, size_t len) {
    constexpr size_t kGroup = 4;
    // Columns of 4 KiB: every group of outputs finds the sources' bytes still in cache.
    constexpr size_t kColumns = 4096;
    // Per group of outputs, its pairs' matrices in (source, output) order.
    std::vector<PairWords> mats(ndst * nsrc, PairWords{});
    for (size_t o0 = 0; o0 < ndst; o0 += kGroup) {
        const size_t group = std::min(kGroup, ndst - o0);
        for (size_t s = 0; s < nsrc; ++s) {
            for (size_t g = 0; g < group; ++g) {
                const uint16_t value = coef[(o0 + g) * nsrc + s];
                if (value == 0) continue;  // the zero matrix
                const AffineBlocks& b = affine_blocks(field_tables().log[value]);
                PairWords& w = mats[o0 * nsrc + s * group + g];
                for (int q = 0; q < 4; ++q) {
                    w.same[q] = b.lo_lo;
                    w.same[q + 4] = b.hi_hi;
                    w.swapped[q] = b.hi_lo;
                    w.swapped[q + 4] = b.lo_hi;
                }
            }
        }
    }
    for (size_t begin = 0; begin < len; begin += kColumns) {
        const size_t end = std::min(len, begin + kColumns);
        for (size_t o0 = 0; o0 < ndst; o0 += kGroup) {
            const PairWords* m = mats.data() + o0 * nsrc;
            switch (std::min(kGroup, ndst - o0)) {
                case 1:
                    dot_group<1>(dst + o0, src, nsrc, m, begin, end);
                    break;
                case 2:
                    dot_group<2>(dst + o0, src, nsrc, m, begin, end);
                    break;
                case 3:
                    dot_group<3>(dst + o0, src, nsrc, m, begin, end);
                    break;
                default:
                    dot_group<4>(dst + o0, src, nsrc, m, begin, end);
                    break;
            }
        }
    }
}

}  // namespace

const Kernels& avx512_gfni_kernels() {
    static const Kernels k{"avx512-gfni",
                           avx512_xor,
                           avx512_mul,
                           avx512_fft_butterfly,
                           avx512_ifft_butterfly,
                           avx512_ifft_butterfly_from,
                           avx512_dot};
    return k;
}

}  // namespace zendrova_storage::rs
