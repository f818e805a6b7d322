#pragma once

#include "zendrova_io/error.h"
#include "zendrova_io/types.h"
#include "zendrova_storage/hash.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zendrova_storage {

// The pieces of the quorum election of a version record. Every function takes the n
// answers of one read of an erasure set, entry i being disk i's answer in set order:
// `errors[i]` is the disk's error or nullptr when it answered with a record, `records[i]`
// the record or nullptr. All are pure, never fail and may run on any thread.

struct DominantError {
    size_t count;                // disks that reported this kind
    zendrova_io::IoError error;  // a copy of the first error of that kind in set order
};

// The most frequent error kind among the answers; the texts inside the errors play no
// part. `IoError::Io` of the kinds connection refused and timed out is not counted: an
// unreachable disk says nothing about the object. Nothing when no error was counted.
// Among kinds with equal counts, the one seen first in set order wins.
std::optional<DominantError> dominant_error(std::span<const zendrova_io::IoError* const> errors);

// The parity count the records agree on. Only records with a usable erasure layout
// vote; a delete marker or an empty object votes for n / 2, any other record for its
// `parity_blocks`. A value v qualifies when at least n - v records voted for it; the
// qualifying value with the most votes wins. Nothing when no value qualifies.
std::optional<uint8_t> common_parity(std::span<const zendrova_io::FileInfo* const> records,
                                     size_t n);

// The non-empty "etag" metadata value carried by the most records, when at least
// `quorum` records carry it; nothing otherwise.
std::optional<std::string> common_etag(std::span<const zendrova_io::FileInfo* const> records,
                                       size_t quorum);

// BLAKE3 digest of the fields that decoding a version depends on: version id, time,
// "etag", delete flag, part numbers and sizes and, for a version with data, its erasure
// geometry. The disk's own shard index is left out, so copies of one version on
// different disks hash alike.
Blake3Digest decode_contract_hash(const zendrova_io::FileInfo& record);

// True when `a` and `b` agree on every field decode_contract_hash reads (an absent "etag"
// only matches an absent one), so that their digests are equal without computing the
// second. False says nothing about the digests.
bool same_decode_contract(const zendrova_io::FileInfo& a, const zendrova_io::FileInfo& b);

// An independent copy; for `IoError::Io`, a fresh platform error of the same kind, error
// number and display text, reported by a peer's client where it was (its inner source is
// not kept).
zendrova_io::IoError clone_io_error(const zendrova_io::IoError& e);

// True when the record's layout is usable: at least one data block, no more parity than
// data blocks, one distribution entry per shard, and a shard index from 1 to d + p.
bool erasure_is_valid(const zendrova_io::FileInfo& record);

}  // namespace zendrova_storage
