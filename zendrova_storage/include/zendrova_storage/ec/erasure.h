#pragma once

// The erasure codec of the engine: one object's data and parity shard counts, and the two
// operations that turn one stripe of object bytes into shards and a set of surviving
// shards back into the stripe's data shards.
//
// Vocabulary: d data shards, p parity shards, n = d + p (the disks of the erasure set). A
// stripe is d x unit bytes; slot i < d holds bytes [i x unit, (i + 1) x unit) of it and is
// stored unchanged (the code is systematic); slot d + j holds parity shard j. The engine
// uses unit = 1 MiB; the codec accepts any unit that is non-zero and even.
//
// The parity bytes are stored in every shard file, so the code is fixed: Reed-Solomon
// over GF(2^16) (polynomial 0x1002D, Cantor basis), encoded with the additive FFT in the
// novel polynomial basis, 64-byte symbol chunks (32 low bytes, then 32 high bytes), and a
// high-rate or low-rate form chosen from (d, p). Parity from any other construction would
// decode into wrong bytes without an error, since nothing on the read path verifies
// restored data.
//
// Failures are IoError values of kind Io whose platform error has kind Other and carries
// the codec's fixed text (OsError::message()); callers wrap that text in their own errors.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zendrova_storage {

// A plain copyable value: both counts are at least 1 (it is only built by create). It
// holds no coder state; every call builds its own coder and drops it before returning.
// Runs synchronously on the calling thread; shares only the process-wide buffer pool and
// the coder's read-only tables, so any thread may use any Erasure.
class Erasure {
public:
    // Fails with "EC requires data_shards>=1 and parity_shards>=1 (got {d}+{p})" when a
    // count is 0.
    static zendrova_io::Result<Erasure, zendrova_io::IoError> create(size_t data_shards,
                                                                     size_t parity_shards);

    size_t data_shards() const { return data_shards_; }
    size_t parity_shards() const { return parity_shards_; }
    size_t total_shards() const { return data_shards_ + parity_shards_; }

    // Cuts `stripe` into d data shards and computes the p parity shards: returns n chunks in
    // slot order. The data chunks are slices of `stripe` (no copy; they keep its storage
    // alive); each parity chunk owns a pooled buffer of unit bytes. The stripe's length must
    // be a non-zero multiple of d whose quotient (the unit) is even. Errors:
    //   "encode_stripe: stripe len {len} not divisible by {d} data shards"
    //   "encode_stripe: shard unit {unit} must be even"
    //   "RS encoder new: ", "RS add original {i}: ", "RS encode: " + the coder's description
    zendrova_io::Result<std::vector<zendrova_io::Bytes>, zendrova_io::IoError> encode_stripe(
        const zendrova_io::Bytes& stripe) const;

    // Returns the d data shards (slots 0 to d - 1, in order) from `shards`, the n slots of one
    // stripe (std::nullopt for a shard that could not be read). When every data slot is
    // present they are returned as given: no coder work, no copy, no length check. Otherwise
    // the missing data shards are restored from any d present shards of `unit` bytes into
    // pooled buffers; present data chunks are returned as given. Errors:
    //   "decode_stripe: expected {n} shard slots, got {len}"
    //   "decode_stripe: shard unit {unit} must be non-zero and even"
    //   "decode_stripe: original shard {i} len {len} != unit {unit}"
    //   "decode_stripe: recovery shard {slot} len {len} != unit {unit}"
    //   "RS decoder new: ", "RS add original {i}: ", "RS add recovery {slot}: ",
    //   "RS decode: " (fewer than d shards present) + the coder's description
    zendrova_io::Result<std::vector<zendrova_io::Bytes>, zendrova_io::IoError> decode_stripe(
        std::vector<std::optional<zendrova_io::Bytes>> shards, size_t unit) const;

private:
    Erasure(size_t data_shards, size_t parity_shards)
        : data_shards_(data_shards), parity_shards_(parity_shards) {}

    size_t data_shards_;
    size_t parity_shards_;
};

// The per-disk byte count recorded for an object of `size` bytes over `data_shards` data
// shards: ceil(size / data_shards) rounded up to an even number. REQUIRES: data_shards >= 1.
uint64_t shard_size(uint64_t size, size_t data_shards);

}  // namespace zendrova_storage
