#pragma once

// The Reed-Solomon erasure coder over GF(2^16): a systematic code computed with the
// additive FFT in the novel polynomial basis (Lin, Chung and Han). Its parity bytes are
// stored in shard files, so the construction is fixed: field and Cantor basis (gf16.h),
// transform evaluation points and skew factors, the high-rate and low-rate encodings, and
// the 64-byte symbol layout (32 low bytes, then the same 32 symbols' high bytes).
//
// Shards are `unit` bytes long, unit non-zero and even. A unit that is not a multiple of 64
// ends in a short chunk of t = unit mod 64 bytes: t/2 low bytes, then t/2 high bytes.
//
// Failures are returned as a short description of the coder's own; the erasure codec
// prefixes it with the operation that failed.

#include "zendrova_io/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zendrova_storage::rs {

// The shape of one code: counts, unit and the encoding form that (d, p) selects.
struct Geometry {
    size_t originals = 0;        // d
    size_t recoveries = 0;       // p
    size_t unit = 0;             // bytes per shard
    size_t originals_pow2 = 0;   // D = d rounded up to a power of two
    size_t recoveries_pow2 = 0;  // P = p rounded up to a power of two
    bool high_rate = false;

    // Checks the limits (d, p >= 1; min(D, P) + max(d, p) <= 65536; unit even, non-zero)
    // and chooses the form: high rate when D > P, or D = P and d <= p.
    static zendrova_io::Result<Geometry, std::string> make(size_t originals, size_t recoveries,
                                                           size_t unit);
};

// Computes the p recovery shards of d original shards.
// Usage: create, add_original d times in order, encode.
class Encoder {
public:
    static zendrova_io::Result<Encoder, std::string> create(size_t originals, size_t recoveries,
                                                            size_t unit);

    // Adds the next original shard (unit bytes). The encoder keeps only the pointer: the
    // bytes must stay alive and unchanged until encode returns.
    zendrova_io::Result<void, std::string> add_original(std::span<const uint8_t> shard);

    // Writes recovery shard j into out[j] for j = 0 to p - 1; `out` holds exactly p spans of
    // unit bytes each, none overlapping an original. Fails when fewer than d originals were
    // added. On failure the contents of `out` are unspecified.
    zendrova_io::Result<void, std::string> encode(std::span<const std::span<uint8_t>> out) const;

    const Geometry& geometry() const { return geometry_; }

private:
    explicit Encoder(Geometry g) : geometry_(g) {}

    Geometry geometry_;
    std::vector<const uint8_t*> originals_;
};

// Restores missing original shards from any d of the d + p shards.
// Usage: create, add the shards that survive (each index at most once), decode.
class Decoder {
public:
    static zendrova_io::Result<Decoder, std::string> create(size_t originals, size_t recoveries,
                                                            size_t unit);

    // Adds original shard i < d. Keeps only the pointer, as Encoder::add_original.
    zendrova_io::Result<void, std::string> add_original(size_t index,
                                                        std::span<const uint8_t> shard);
    // Adds recovery shard j < p. Keeps only the pointer.
    zendrova_io::Result<void, std::string> add_recovery(size_t index,
                                                        std::span<const uint8_t> shard);

    // Whether original i was added (and so is not restored).
    bool has_original(size_t index) const { return originals_[index] != nullptr; }

    // Restores every original i that was not added into out[i]; `out` holds d spans, each
    // of unit bytes for a missing original (entries of added originals are ignored and may
    // be empty). Fails when fewer than d shards were added in total. When every original
    // was added there is nothing to restore and no work is done.
    zendrova_io::Result<void, std::string> decode(std::span<const std::span<uint8_t>> out) const;

    const Geometry& geometry() const { return geometry_; }

private:
    explicit Decoder(Geometry g)
        : geometry_(g), originals_(g.originals, nullptr), recoveries_(g.recoveries, nullptr) {}

    Geometry geometry_;
    std::vector<const uint8_t*> originals_;
    std::vector<const uint8_t*> recoveries_;
};

// How the decoder computes: through the transforms on every byte, or, for few missing
// shards, through dot products whose coefficients the transforms give (the same bytes).
// Auto picks the cheaper one per call; tests force each in turn. Not for concurrent use
// with coding.
enum class Strategy : uint8_t { Auto, Transform, Direct };
void set_strategy_for_testing(Strategy strategy);

// The erasure locator of the decoder, for tests: for a list of erased positions (every
// position not listed holds a shard or a known zero) returns, for each x below `end`, the
// logarithm of prod over erased y != x of (w(x) + w(y)), computed with two Walsh-Hadamard
// transforms over the logarithm table. When `erase_from_end` is set, every position from
// `end` on counts as erased as well.
std::vector<uint16_t> erasure_locator_logs(std::span<const size_t> erased, size_t end,
                                           bool erase_from_end);

}  // namespace zendrova_storage::rs
