#pragma once

// The data path of an erasure-coded write, from a request body to the shard files of an
// erasure set: stripes are cut from the body, hashed, encoded and written one per disk,
// then every shard file is finished under a quorum. Knows nothing of files, staging
// names, locks or versions; the object write and the part upload wrap it.

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrova_storage/ec/erasure.h"
#include "zendrova_storage/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zendrova_storage {

// What a stripe write hands back: the MD5 of the body bytes placed into stripes (32
// lowercase hex digits), the writers, in set order, ready to be finished, and the check
// values of the shard blocks in the stored form of zendrova_storage/ec/block_check.h
// (stripe by stripe, slot by slot; empty when they were not asked for).
struct StripeWriteResult {
    std::string etag;
    std::vector<zendrova_io::ByteSinkPtr> writers;
    std::vector<uint8_t> block_checks;
};

// The stripes that carry `size` body bytes in stripes of `stripe_bytes`: the size divided
// by the stripe, rounded up, and at least one (an empty body is one stripe of zeros).
// Exact for every size: nothing wraps. REQUIRES: stripe_bytes > 0.
uint64_t stripe_count(uint64_t size, size_t stripe_bytes);

// Reads `size` bytes of `body` stripe by stripe (stripe_count(size, stripe_bytes) stripes
// of `stripe_bytes`, the last one zero-filled), encodes each with `codec` and writes
// shard i to writers[i], all n writes of a stripe at once. With `block_checks`, the
// CRC32C of every shard block written is taken while its write runs. A stripe's body
// bytes are copied once, into one pooled buffer; the data shards are views of it.
// The next body chunk is read only after every shard of the previous stripe is written,
// and nothing is read once `size` bytes have arrived (excess bytes of that chunk are
// dropped).
//
// Errors end the write at once; the writers are then dropped unfinished:
//  - the body's read error, as BodyFailed (the caller's input, not a disk);
//  - the body ending early: BodyFailed of Io(UnexpectedEof) "EC put: source ended at
//    {got}/{size}";
//  - the codec refusing the stripe: Io InvalidArgument "EC encode: {codec text}";
//  - failed shard writes: Io, the error of the lowest failing disk position of that
//    stripe.
// A result is handed back only once exactly `size` body bytes went into the stripes.
// `body` is lent for the duration of the call. REQUIRES: writers.size() ==
// codec.total_shards(); stripe_bytes == codec.data_shards() x the shard unit.
zendrova_io::Task<zendrova_io::Result<StripeWriteResult, StorageError>> encode_and_write_stripes(
    std::vector<zendrova_io::ByteSinkPtr> writers, Erasure codec, zendrova_io::ByteStream& body,
    uint64_t size, size_t stripe_bytes, bool block_checks);

// Which disk errors a quorum counts like successes.
using HarmlessError = std::function<bool(const zendrova_io::IoError&)>;

// Reduces per-disk results (in set order) against a quorum: success when the successes
// plus the harmless errors reach `quorum`. Otherwise the errors are grouped by kind (texts
// disregarded) and the first error of the largest group is returned; on equal counts the
// kind whose first occurrence lies latest in set order wins. Without any error (fewer
// results than the quorum): InvalidArgument "no results". Pure.
zendrova_io::Result<void, zendrova_io::IoError> require_quorum(
    const std::vector<zendrova_io::Result<void, zendrova_io::IoError>>& results, size_t quorum,
    const HarmlessError& harmless);

// Finishes every writer at once (each dropped as soon as its own finish returns) and
// reduces the results with require_quorum, nothing harmless. Consumes the writers.
zendrova_io::Task<zendrova_io::Result<void, zendrova_io::IoError>> finalize_sinks_quorum(
    std::vector<zendrova_io::ByteSinkPtr> writers, size_t quorum);

}  // namespace zendrova_storage
