/*
 * Checks the 16-bit Reed-Solomon coder in layers: the field tables and the Walsh-Hadamard
 * transform, then the byte kernels, then the Encoder and Decoder. The lower layers are compared
 * with direct field arithmetic or the scalar kernels, the coders with known vectors and round
 * trips through the encode and decode helpers. The kernel and the decoding strategy are settings
 * kept outside the coder objects, so a test that changes them has to put the automatic choice
 * back.
 */
#include "ec/rs_coder.h"

#include "ec/gf16.h"
#include "ec/kernels.h"
#include "ec/rs_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zendrova_storage::rs {
namespace {

using testing::kRsVectors;
using testing::load_rs_vector;
using testing::survivor_sets;

using Shards = std::vector<std::vector<uint8_t>>;

// A path the CPU lacks is left out, so on such a machine the tests pass without having run it.
std::vector<KernelKind> supported_kernels() {
    std::vector<KernelKind> kinds;
    for (KernelKind k : {KernelKind::Scalar, KernelKind::Avx2, KernelKind::Avx512Gfni}) {
        if (kernel_supported(k)) kinds.push_back(k);
    }
    return kinds;
}

// Runs the body once per kernel path this CPU supports and, when `strategies` is set, per
// way of decoding (transforms on every byte, or dot products); then restores the
// automatic choices.
template <class Fn>
void for_each_kernel(Fn&& fn, bool strategies = false) {
    for (KernelKind kind : supported_kernels()) {
        for (Strategy strategy : {Strategy::Transform, Strategy::Direct}) {
            // Without strategies each kernel runs once, with Transform; with it, two supported
            // kernels give four runs.
            if (!strategies && strategy == Strategy::Direct) continue;
            set_kernel_for_testing(kind);
            set_strategy_for_testing(strategy);
            SCOPED_TRACE(std::string("kernel ") + std::string(kernels_of(kind).name) +
                         (!strategies                    ? ""
                          : strategy == Strategy::Direct ? ", direct"
                                                         : ", transform"));
            fn();
        }
    }
    // A failed ASSERT in a lambda body returns from that lambda alone, so this point is still
    // reached and later tests get the automatic choices.
    reset_kernel_for_testing();
    set_strategy_for_testing(Strategy::Auto);
}

// Shards are added without an index, so their order in data is their slot order. The parity starts
// as 0xEE to make a byte that the encoder leaves unwritten show up in comparisons. The spans point
// into parity, which must not be resized before encode.
Shards encode(size_t d, size_t p, const Shards& data) {
    const size_t unit = data[0].size();
    auto enc = Encoder::create(d, p, unit);
    EXPECT_TRUE(enc.has_value());
    for (const auto& s : data) EXPECT_TRUE(enc->add_original(s).has_value());
    Shards parity(p, std::vector<uint8_t>(unit, 0xEE));
    std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
    EXPECT_TRUE(enc->encode(out).has_value());
    return parity;
}

// Decodes from the slots in `survivors` and returns all d data shards.
Shards decode(size_t d, size_t p, const Shards& all, const std::vector<size_t>& survivors) {
    const size_t unit = all[0].size();
    auto dec = Decoder::create(d, p, unit);
    EXPECT_TRUE(dec.has_value());
    for (size_t s : survivors) {
        // Slot numbers count data first, then parity, while the decoder numbers recovery shards
        // from 0: with d = 3, slot 4 is recovery shard 1.
        auto r = s < d ? dec->add_original(s, all[s]) : dec->add_recovery(s - d, all[s]);
        EXPECT_TRUE(r.has_value());
    }
    Shards restored(d, std::vector<uint8_t>(unit, 0xEE));
    std::vector<std::span<uint8_t>> out(restored.begin(), restored.end());
    auto r = dec->decode(out);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    for (size_t i = 0; i < d; ++i) {
        // Slots that were given are filled from the input, so a caller's comparison really tests
        // the restored ones. A missing slot that decode left unwritten would still hold 0xEE.
        if (dec->has_original(i)) restored[i] = all[i];
    }
    return restored;
}

TEST(FieldTablesTest, KnownValues) {
    const FieldTables& t = field_tables();
    EXPECT_EQ(t.log[0], 65535);
    EXPECT_EQ(t.log[1], 0);
    const uint16_t logs[] = {21845, 43690, 17476, 4369};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.log[2 + i], logs[i]) << i;
    const uint16_t exps[] = {0x4690, 0x65D8, 0x62D0, 0x5734};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.exp[1 + i], exps[i]) << i;
    EXPECT_EQ(t.exp[0], 1);
    // Exponents count modulo 65535, so exponent 65535 is exponent 0 again and gives 1.
    EXPECT_EQ(t.exp[65535], 1);
    for (uint32_t x = 1; x < kFieldSize; ++x) ASSERT_EQ(t.exp[t.log[x]], x);

    const uint16_t skew[] = {65535, 65535, 21845, 65535, 17476, 21845,
                             34952, 65535, 56797, 17476, 30583, 21845};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(t.skew[k], skew[k]) << k;
    EXPECT_EQ(t.skew[65534], 43173);
    int zero_marks = 0;
    for (uint32_t k = 0; k < kModulus; ++k) {
        // Marks may sit just where k + 1 is a power of two: 3 gives 4 & 3 = 0, but 5 gives 6 & 5 =
        // 4. Below 65535 those positions are 0, 1, 3, 7 and so on up to 32767, which makes 16.
        if (t.skew[k] == kSkewZero) {
            ++zero_marks;
            EXPECT_EQ((k + 1) & k, 0u) << "zero factor away from 2^m - 1 at " << k;
        }
    }
    EXPECT_EQ(zero_marks, 16);

    const uint16_t walsh[] = {8105, 48770, 36820, 13876};
    // Reduced first, because 0 and 65535 stand for the same exponent.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.log_walsh[1 + i] % kModulus, walsh[i]) << i;
}

TEST(FieldTablesTest, MultiplyIsAFieldProduct) {
    const FieldTables& t = field_tables();
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        const uint16_t a = rng(), b = rng(), c = rng();
        const uint16_t lb = t.log[b];
        // mul_log takes its second factor as a logarithm. log[0] is 65535, which counts as
        // exponent 0, so a zero b would multiply by one. A caller has to handle a zero factor in
        // that place itself.
        if (b == 0) continue;
        // Commutes and distributes over XOR (addition).
        EXPECT_EQ(mul_log(t, a, lb), b == 0 ? 0 : mul_log(t, b, t.log[a]) * (a != 0));
        EXPECT_EQ(mul_log(t, static_cast<uint16_t>(a ^ c), lb),
                  mul_log(t, a, lb) ^ mul_log(t, c, lb));
        EXPECT_EQ(mul_log(t, a, kModulus), a);  // 65535 is the exponent 0
    }
}

TEST(FieldTablesTest, WalshHadamardIsItsOwnInverse) {
    std::vector<uint16_t> v(kFieldSize);
    std::mt19937 rng(3);
    for (auto& x : v) x = rng() % kModulus;
    const std::vector<uint16_t> orig = v;
    // Two passes multiply each value by the length, 65536, which is 1 modulo 65535, so the input
    // comes back without a division.
    fwht(v.data());
    fwht(v.data());
    for (size_t i = 0; i < kFieldSize; ++i) ASSERT_EQ(v[i] % kModulus, orig[i]) << i;

    // Skipping the zero tail gives the same transform.
    std::vector<uint16_t> a(kFieldSize, 0), b(kFieldSize, 0);
    for (size_t i = 0; i < 40; ++i) a[i] = b[i] = rng() % kModulus;
    // 40 is the number of leading entries that may be non-zero; the full transform of the same
    // input is the reference.
    fwht(a.data(), kFieldSize, 40);
    fwht(b.data());
    for (size_t i = 0; i < kFieldSize; ++i) ASSERT_EQ(a[i] % kModulus, b[i] % kModulus) << i;
}

TEST(ErasureLocatorTest, MatchesTheDirectProduct) {
    const FieldTables& t = field_tables();
    const struct {
        std::vector<size_t> erased;
        size_t end;
        bool erase_from_end;
    } cases[] = {
        {{1, 3}, 6, false},
        {{0, 2, 5, 7, 9}, 12, false},
        {{2}, 10, true},
        {{0, 1, 2, 3}, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        // Entry x is the sum, modulo 65535, of log[x ^ y] over the erased positions y other than
        // x. For erased 1 and 3, x = 0 gives log[1] + log[3] = 0 + 43690, and x = 1 gives log[1 ^
        // 3] = log[2] = 21845.
        const std::vector<uint16_t> got = erasure_locator_logs(c.erased, c.end, c.erase_from_end);
        ASSERT_EQ(got.size(), c.end);
        std::vector<bool> erased(kFieldSize, false);
        for (size_t y : c.erased) erased[y] = true;
        // With this flag the positions from end up to the field size count as erased too, although
        // the result still has just end entries.
        if (c.erase_from_end) {
            for (size_t y = c.end; y < kFieldSize; ++y) erased[y] = true;
        }
        for (size_t x = 0; x < c.end; ++x) {
            uint32_t sum = 0;
            for (size_t y = 0; y < kFieldSize; ++y) {
                // y = x is skipped since x ^ x is 0, which has no logarithm.
                if (erased[y] && y != x) sum = add_mod(sum, t.log[x ^ y]);
            }
            EXPECT_EQ(got[x] % kModulus, sum % kModulus) << "x = " << x;
        }
    }
}

TEST(KernelsTest, EveryPathComputesTheScalarBytes) {
    const Kernels& ref = scalar_kernels();
    std::mt19937 rng(11);
    const size_t len = 64 * 37;
    std::vector<uint8_t> a0(len), b0(len);
    for (KernelKind kind : supported_kernels()) {
        const Kernels& k = kernels_of(kind);
        SCOPED_TRACE(std::string(k.name));
        // 0 and 65534 are the ends of the true exponents. 65535 is the extra code that log[0] and
        // skew[0] hold, so it is tried by itself.
        for (uint16_t e : {uint16_t{0}, uint16_t{1}, uint16_t{65534}, uint16_t{65535},
                           static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())}) {
            SCOPED_TRACE(e);
            for (auto& x : a0) x = rng();
            for (auto& x : b0) x = rng();
            // A butterfly changes both buffers, so the reference and the tested path each start
            // from their own copy of the same input.
            auto a1 = a0, b1 = b0, a2 = a0, b2 = b0;
            ref.fft_butterfly(a1.data(), b1.data(), len, e);
            k.fft_butterfly(a2.data(), b2.data(), len, e);
            EXPECT_EQ(a1, a2);
            EXPECT_EQ(b1, b2);
            a1 = a0, b1 = b0, a2 = a0, b2 = b0;
            ref.ifft_butterfly(a1.data(), b1.data(), len, e);
            k.ifft_butterfly(a2.data(), b2.data(), len, e);
            EXPECT_EQ(a1, a2);
            EXPECT_EQ(b1, b2);
            ref.mul(a1.data(), b0.data(), len, e);
            k.mul(a2.data(), b0.data(), len, e);
            EXPECT_EQ(a1, a2);
            k.mul(b1.data(), b1.data(), len, e);  // in place
            ref.mul(b2.data(), b2.data(), len, e);
            EXPECT_EQ(b1, b2);
            a1 = a0;
            k.xor_into(a1.data(), b0.data(), len);
            for (size_t i = 0; i < len; ++i) ASSERT_EQ(a1[i], a0[i] ^ b0[i]);
        }
        // Dot products with 1 to 9 outputs (past one group of four) over 7 sources, zero
        // coefficients included.
        std::vector<std::vector<uint8_t>> src(7, std::vector<uint8_t>(len));
        std::vector<const uint8_t*> src_ptrs;
        for (auto& v : src) {
            for (auto& x : v) x = rng();
            src_ptrs.push_back(v.data());
        }
        for (size_t outputs : {1, 4, 9}) {
            SCOPED_TRACE(outputs);
            std::vector<uint16_t> coef(outputs * src.size());
            // Around a third of the coefficients are 0. Unlike the exponents above, these are
            // field elements, not logarithms.
            for (auto& c : coef) c = rng() % 3 == 0 ? 0 : static_cast<uint16_t>(rng());
            // The two sides start with different bytes, 0 and 0xAA, so they agree just when dot
            // overwrites its outputs and doesn't add to them.
            std::vector<std::vector<uint8_t>> want(outputs, std::vector<uint8_t>(len)),
                got(outputs, std::vector<uint8_t>(len, 0xAA));
            std::vector<uint8_t*> want_ptrs, got_ptrs;
            for (size_t o = 0; o < outputs; ++o) {
                want_ptrs.push_back(want[o].data());
                got_ptrs.push_back(got[o].data());
            }
            ref.dot(want_ptrs.data(), outputs, src_ptrs.data(), src.size(), coef.data(), len);
            k.dot(got_ptrs.data(), outputs, src_ptrs.data(), src.size(), coef.data(), len);
            EXPECT_EQ(want, got);
        }
        // The scalar dot product against the field arithmetic, for one symbol.
        const FieldTables& t = field_tables();
        const uint16_t c0 = 0x1234, c1 = 0xBEEF;
        const uint16_t coef[] = {c0, c1};
        std::vector<uint8_t> dst(len);
        uint8_t* dst_ptr = dst.data();
        ref.dot(&dst_ptr, 1, src_ptrs.data(), 2, coef, len);
        // In a 64-byte chunk the 32 low bytes come first and the 32 high bytes after them, so
        // symbol 0 is made of bytes 0 and 32.
        const uint16_t s0 = src[0][0] | src[0][32] << 8, s1 = src[1][0] | src[1][32] << 8;
        const uint16_t sum = mul_log(t, s0, t.log[c0]) ^ mul_log(t, s1, t.log[c1]);
        EXPECT_EQ(dst[0] | dst[32] << 8, sum);
    }
}

TEST(RsCoderTest, SmallLowRateExample) {
    // d = 3, p = 5 with 64-byte shards of 0x01, 0x02, 0x03: every symbol of parity shard j
    // is the same value.
    const uint16_t expected[] = {0x0F9C, 0x0C9F, 0x0D9E, 0x0E9D, 0x08AF};
    for_each_kernel([&] {
        const Shards data = {std::vector<uint8_t>(64, 1), std::vector<uint8_t>(64, 2),
                             std::vector<uint8_t>(64, 3)};
        const Shards parity = encode(3, 5, data);
        for (size_t j = 0; j < 5; ++j) {
            // Parity 0 is 0x0F9C: 32 bytes of 0x9C, then 32 bytes of 0x0F.
            std::vector<uint8_t> want(64, static_cast<uint8_t>(expected[j]));
            std::memset(want.data() + 32, expected[j] >> 8, 32);
            EXPECT_EQ(parity[j], want) << "parity " << j;
        }
    });
}

TEST(RsCoderTest, EncodesTheKnownAnswerVectors) {
    // The strategies flag stays off because it selects between ways of decoding, and this test
    // encodes.
    for_each_kernel([] {
        for (const auto& v : kRsVectors) {
            SCOPED_TRACE(v.file());
            const Shards all = load_rs_vector(v);
            ASSERT_FALSE(all.empty());
            const Shards data(all.begin(), all.begin() + v.d);
            const Shards parity = encode(v.d, v.p, data);
            for (size_t j = 0; j < v.p; ++j) EXPECT_EQ(parity[j], all[v.d + j]) << "parity " << j;
        }
    });
}

TEST(RsCoderTest, DecodesTheKnownAnswerVectorsFromAnyDSurvivors) {
    for_each_kernel(
        [] {
            for (const auto& v : kRsVectors) {
                SCOPED_TRACE(v.file());
                const Shards all = load_rs_vector(v);
                ASSERT_FALSE(all.empty());
                const Shards data(all.begin(), all.begin() + v.d);
                // Fewer sets for the large units: each decode runs the whole pipeline.
                const size_t limit = v.unit > 4096 ? 16 : 256;
                for (const auto& survivors : survivor_sets(v.d, v.p, limit, limit > 16 ? 24 : 6)) {
                    std::string which;
                    for (size_t s : survivors) which += std::to_string(s) + " ";
                    SCOPED_TRACE("survivors " + which);
                    const Shards restored = decode(v.d, v.p, all, survivors);
                    for (size_t i = 0; i < v.d; ++i)
                        ASSERT_EQ(restored[i], data[i]) << "slot " << i;
                }
            }
        },
        /*strategies=*/true);
}

// A unit that is not a multiple of 64 ends in a short chunk: its t/2 low bytes, then its
// t/2 high bytes. Coding it must equal coding the same symbols laid out in a full chunk.
TEST(RsCoderTest, ShortFinalChunkUsesTheSplitLayout) {
    std::mt19937 rng(5);
    for_each_kernel(
        [&] {
            for (const auto& [d, p, tail] :
                 {std::tuple{4, 2, 2}, {3, 5, 30}, {6, 2, 62}, {2, 2, 40}}) {
                SCOPED_TRACE(std::to_string(d) + "+" + std::to_string(p) + " tail " +
                             std::to_string(tail));
                // Two full chunks and the tail. Tail 30 makes a unit of 158 whose last chunk has
                // 15 symbols.
                const size_t unit = 128 + tail;
                Shards data(d, std::vector<uint8_t>(unit));
                Shards wide(d, std::vector<uint8_t>(192, 0));
                for (int i = 0; i < d; ++i) {
                    for (auto& x : data[i]) x = rng();
                    // The tail's halves go to where a full chunk keeps its low and high bytes, 128
                    // and 160. For tail 30, bytes 128 to 142 keep their place and bytes 143 to 157
                    // move to 160 to 174. The rest stays 0.
                    std::memcpy(wide[i].data(), data[i].data(), 128);
                    std::memcpy(wide[i].data() + 128, data[i].data() + 128, tail / 2);
                    std::memcpy(wide[i].data() + 160, data[i].data() + 128 + tail / 2, tail / 2);
                }
                const Shards parity = encode(d, p, data);
                const Shards wide_parity = encode(d, p, wide);
                for (int j = 0; j < p; ++j) {
                    // Takes the same positions back out of the wide parity. This works because
                    // each symbol position is coded on its own, so the zero padding doesn't affect
                    // the others.
                    std::vector<uint8_t> want(wide_parity[j].begin(), wide_parity[j].begin() + 128);
                    want.insert(want.end(), wide_parity[j].begin() + 128,
                                wide_parity[j].begin() + 128 + tail / 2);
                    want.insert(want.end(), wide_parity[j].begin() + 160,
                                wide_parity[j].begin() + 160 + tail / 2);
                    EXPECT_EQ(parity[j], want) << "parity " << j;
                }
                Shards all = data;
                all.insert(all.end(), parity.begin(), parity.end());
                std::vector<size_t> survivors;
                // Exactly d slots remain. For 3+5 those are 5, 6 and 7, so all data is rebuilt
                // from the last three parity shards.
                for (int s = p; s < d + p; ++s) survivors.push_back(s);  // lose the first p
                EXPECT_EQ(decode(d, p, all, survivors), data);
            }
        },
        /*strategies=*/true);
}

// Wide codes: the decoder's work grows with pow2(end) slots, the dot-product form is not
// used past 256 inputs, and both forms still restore the data.
TEST(RsCoderTest, WideCodesRoundTrip) {
    std::mt19937 rng(13);
    // 257 is one past the limit of the dot-product form, and its three losses use up all three
    // parity shards.
    for (const auto& [d, p] : {std::pair<size_t, size_t>{300, 20}, {20, 300}, {257, 3}}) {
        SCOPED_TRACE(std::to_string(d) + "+" + std::to_string(p));
        Shards data(d, std::vector<uint8_t>(64));
        for (auto& s : data) {
            for (auto& x : s) x = rng();
        }
        Shards all = data;
        const Shards parity = encode(d, p, data);
        all.insert(all.end(), parity.begin(), parity.end());
        // Lose data shards 0, d / 2 and d - 1 (as far as there is parity for them).
        std::vector<size_t> lost = {0, d / 2, d - 1};
        lost.resize(std::min(lost.size(), p));
        std::vector<size_t> survivors;
        // Hands over everything that is left, which can be more than d: 317 shards for 300+20. The
        // decoder has to cope with the surplus.
        for (size_t s = 0; s < d + p; ++s) {
            if (std::find(lost.begin(), lost.end(), s) == lost.end()) survivors.push_back(s);
        }
        EXPECT_EQ(decode(d, p, all, survivors), data);
    }
}

TEST(RsCoderTest, RefusesBadGeometry) {
    // Neither count may be zero. The other refused counts total more than 65536, as 40000+40000
    // does although each part would fit alone. The unit must be non-zero and even. Encoder and
    // Decoder have to give the same text.
    const struct {
        size_t d, p, unit;
        const char* error;
    } cases[] = {
        {0, 2, 64, "unsupported shard count"},
        {4, 0, 64, "unsupported shard count"},
        {65536, 1, 64, "unsupported shard count"},
        {1, 65537, 64, "unsupported shard count"},
        {40000, 40000, 64, "unsupported shard count"},
        {4, 2, 0, "invalid shard size"},
        {4, 2, 65, "invalid shard size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.d) + "+" + std::to_string(c.p) + " unit " +
                     std::to_string(c.unit));
        auto enc = Encoder::create(c.d, c.p, c.unit);
        ASSERT_FALSE(enc.has_value());
        EXPECT_EQ(enc.error(), c.error);
        auto dec = Decoder::create(c.d, c.p, c.unit);
        ASSERT_FALSE(dec.has_value());
        EXPECT_EQ(dec.error(), c.error);
    }
    EXPECT_TRUE(Encoder::create(32768, 32768, 2).has_value());
    EXPECT_TRUE(Geometry::make(65535, 1, 2).has_value());
}

TEST(RsCoderTest, ChoosesTheEncodingForm) {
    // The cases fit this rule: round d and p up to powers of two, and the form is high rate when
    // d's is larger, or when they are equal and d <= p. 5+3 compares 8 with 4 and is high; 3+5
    // compares 4 with 8 and is low; 3+4 and 4+3 tie at 4, so the first is high and the second low.
    const struct {
        size_t d, p;
        bool high;
    } cases[] = {{4, 2, true}, {2, 4, false}, {3, 4, true},  {4, 3, false},
                 {4, 4, true}, {5, 3, true},  {3, 5, false}, {1, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.d) + "+" + std::to_string(c.p));
        auto g = Geometry::make(c.d, c.p, 64);
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->high_rate, c.high);
    }
}

TEST(RsCoderTest, RefusesMisuse) {
    std::vector<uint8_t> shard(64), small(32);
    auto enc = Encoder::create(2, 1, 64);
    ASSERT_TRUE(enc.has_value());
    // A refused shard isn't counted: after this call one good shard still leaves the encoder
    // short, and a second one completes it.
    EXPECT_EQ(enc->add_original(small).error(), "wrong shard size");
    ASSERT_TRUE(enc->add_original(shard).has_value());
    std::vector<uint8_t> parity(64);
    const std::span<uint8_t> out[] = {parity};
    EXPECT_EQ(enc->encode(out).error(), "too few originals");
    ASSERT_TRUE(enc->add_original(shard).has_value());
    EXPECT_EQ(enc->add_original(shard).error(), "too many originals");
    EXPECT_TRUE(enc->encode(out).has_value());

    auto dec = Decoder::create(2, 1, 64);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->add_original(2, shard).error(), "original index out of range");
    EXPECT_EQ(dec->add_recovery(1, shard).error(), "recovery index out of range");
    // These refusals leave the slots free, so the same indexes are accepted later with the right
    // size.
    EXPECT_EQ(dec->add_original(0, small).error(), "wrong shard size");
    EXPECT_EQ(dec->add_recovery(0, small).error(), "wrong shard size");
    ASSERT_TRUE(dec->add_original(0, shard).has_value());
    EXPECT_EQ(dec->add_original(0, shard).error(), "duplicate original shard");
    std::vector<uint8_t> restored(64);
    // Slot 0 was given, so its span can be empty; slot 1 receives the rebuilt shard.
    const std::span<uint8_t> slots[] = {{}, restored};
    // One shard of two isn't enough. The failed decode keeps what was added, so a single recovery
    // shard completes the set.
    EXPECT_EQ(dec->decode(slots).error(), "not enough shards");
    ASSERT_TRUE(dec->add_recovery(0, parity).has_value());
    EXPECT_EQ(dec->add_recovery(0, parity).error(), "duplicate recovery shard");
    EXPECT_TRUE(dec->decode(slots).has_value());
    EXPECT_EQ(restored, shard);
}

}  // namespace
}  // namespace zendrova_storage::rs
