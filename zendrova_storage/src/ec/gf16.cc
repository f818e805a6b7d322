#include "ec/gf16.h"

#include <memory>

namespace zendrova_storage::rs {
namespace {

// The Cantor basis: bit b of a symbol's index selects kCantorBasis[b] (a polynomial-basis
// value). With this basis the subspaces spanned by the first m elements are closed under
// the maps the additive FFT needs.
constexpr uint16_t kCantorBasis[kFieldBits] = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};

void build_log_exp(FieldTables& t) {
    // Logarithms in the polynomial basis; x (value 2) generates the multiplicative group.
    auto plog = std::make_unique<uint16_t[]>(kFieldSize);
    uint32_t s = 1;
    for (uint32_t e = 0; e < kModulus; ++e) {
        plog[s] = static_cast<uint16_t>(e);
        s <<= 1;
        if (s & kFieldSize) s ^= kPolynomial;
    }
    plog[0] = kModulus;

    // Cantor index -> polynomial-basis value, then re-index the logarithms by Cantor index.
    auto cantor = std::make_unique<uint16_t[]>(kFieldSize);
    cantor[0] = 0;
    for (uint32_t b = 0; b < kFieldBits; ++b) {
        const uint32_t half = 1u << b;
        for (uint32_t j = 0; j < half; ++j) {
            cantor[j + half] = static_cast<uint16_t>(cantor[j] ^ kCantorBasis[b]);
        }
    }
    for (uint32_t i = 0; i < kFieldSize; ++i) t.log[i] = plog[cantor[i]];
    for (uint32_t i = 1; i < kFieldSize; ++i) t.exp[t.log[i]] = static_cast<uint16_t>(i);
    t.exp[kModulus] = t.exp[0];
}

// Skew factors of the transforms. Entry k holds log Wn_m(w(r)), where m is the number of
// trailing zero bits of k + 1, r = k + 1 - 2^m, w(r) the symbol with Cantor index r, and
// Wn_m the subspace polynomial of the first m basis elements normalised to 1 at w(2^m).
// The entries with r = 0 stay a zero factor (kSkewZero).
void build_skew(FieldTables& t) {
    uint16_t temp[kFieldBits - 1];
    for (uint32_t i = 0; i + 1 < kFieldBits; ++i) temp[i] = static_cast<uint16_t>(1u << (i + 1));

    for (uint32_t k = 0; k < kModulus; ++k) t.skew[k] = 0;
    for (uint32_t m = 0; m + 1 < kFieldBits; ++m) {
        const uint32_t step = 1u << (m + 1);
        t.skew[(1u << m) - 1] = 0;
        // Wn_m is additive, so its values over a coset follow by XOR from the basis images.
        for (uint32_t i = m; i + 1 < kFieldBits; ++i) {
            const uint32_t s = 1u << (i + 1);
            for (uint32_t j = (1u << m) - 1; j < s; j += step) {
                t.skew[j + s] = static_cast<uint16_t>(t.skew[j] ^ temp[i]);
            }
        }
        // Renormalise the remaining images for round m + 1: divide by t_m (t_m + 1).
        const uint16_t norm =
            static_cast<uint16_t>(kModulus - t.log[mul_log(t, temp[m], t.log[temp[m] ^ 1])]);
        for (uint32_t i = m + 1; i + 1 < kFieldBits; ++i) {
            temp[i] = mul_log(t, temp[i], add_mod(t.log[temp[i] ^ 1], norm));
        }
    }
    // Values to logarithms; an entry still 0 becomes log[0] = 65535, the zero-factor mark.
    for (uint32_t k = 0; k < kModulus; ++k) t.skew[k] = t.log[t.skew[k]];
}

void build_log_walsh(FieldTables& t) {
    for (uint32_t i = 0; i < kFieldSize; ++i) t.log_walsh[i] = t.log[i];
    t.log_walsh[0] = 0;
    fwht(t.log_walsh);
}

std::unique_ptr<FieldTables> build_tables() {
    auto t = std::make_unique<FieldTables>();
    build_log_exp(*t);
    build_skew(*t);
    build_log_walsh(*t);
    return t;
}

}  // namespace

const FieldTables& field_tables() {
    // Built on first use; C++ guarantees one thread builds it while others wait.
    static const std::unique_ptr<FieldTables> tables = build_tables();
    return *tables;
}

void fwht(uint16_t* v, size_t n, size_t nonzero_prefix) {
    size_t live = nonzero_prefix;
    for (size_t dist = 1; dist < n; dist <<= 1) {
        const size_t span = dist << 1;
        // Blocks that start at or after `live` hold only zeros and stay zero.
        for (size_t base = 0; base < live; base += span) {
            uint16_t* lo = v + base;
            uint16_t* hi = lo + dist;
            for (size_t i = 0; i < dist; ++i) {
                const uint32_t a = lo[i];
                const uint32_t b = hi[i];
                lo[i] = add_mod(a, b);
                hi[i] = add_mod(a, kModulus - b);
            }
        }
        live = (live + span - 1) / span * span;
    }
}

}  // namespace zendrova_storage::rs
