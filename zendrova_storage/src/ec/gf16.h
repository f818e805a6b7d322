#pragma once

// Arithmetic of GF(2^16) as the erasure coder needs it: the field is built on the
// reduction polynomial x^16 + x^5 + x^3 + x^2 + 1 (0x1002D) and every symbol is written
// in the Cantor basis below, so that the additive FFT's evaluation points are simply the
// symbols' indices. Parity bytes on disk depend on every constant here.

#include <cstddef>
#include <cstdint>

namespace zendrova_storage::rs {

inline constexpr uint32_t kFieldBits = 16;
inline constexpr uint32_t kFieldSize = 1u << kFieldBits;  // 65536 symbols
inline constexpr uint32_t kModulus = kFieldSize - 1;      // order of the multiplicative group
inline constexpr uint32_t kPolynomial = 0x1002D;

// A logarithm of 65535 stands for the exponent 0 (x * exp(65535) = x); in the skew table
// it marks a zero factor instead (the butterfly then has no multiply).
inline constexpr uint16_t kSkewZero = 0xFFFF;

// (a + b) mod 65535, as a residue in 0..65535 (65535 and 0 are the same residue).
inline uint16_t add_mod(uint32_t a, uint32_t b) {
    const uint32_t s = a + b;
    return static_cast<uint16_t>((s + (s >> 16)) & 0xFFFF);
}

// (a - b) mod 65535, as a residue in 0..65535.
inline uint16_t sub_mod(uint32_t a, uint32_t b) { return add_mod(a, kModulus - b); }

// The coder's read-only tables. Built once per process on first use (thread-safe) and never
// written afterwards.
struct FieldTables {
    uint16_t log[kFieldSize];        // log[x] for x in Cantor form; log[0] = 65535
    uint16_t exp[kFieldSize];        // exp[e], with exp[65535] = exp[0] = 1
    uint16_t skew[kModulus];         // log of the normalised subspace polynomials (skew factors)
    uint16_t log_walsh[kFieldSize];  // Walsh-Hadamard transform of log with entry 0 set to 0
};

const FieldTables& field_tables();

// x * exp(log_e); x = 0 gives 0.
inline uint16_t mul_log(const FieldTables& t, uint16_t x, uint16_t log_e) {
    return x == 0 ? 0 : t.exp[add_mod(t.log[x], log_e)];
}

// In-place fast Walsh-Hadamard transform of `n` residues mod 65535 (n a power of two).
// Over all 65536 entries it is its own inverse, because 65536 = 1 (mod 65535). Entries at
// or after `nonzero_prefix` must be zero on entry; blocks of them are skipped.
void fwht(uint16_t* v, size_t n, size_t nonzero_prefix);
inline void fwht(uint16_t* v) { fwht(v, kFieldSize, kFieldSize); }

}  // namespace zendrova_storage::rs
