#pragma once

// Check values of the stored bytes of a version, so that a read never uses a shard block
// that changed on disk.
//
// A shard block is one slot's unit of one stripe of one part: the 1 MiB (the whole unit,
// zero padding included) that slot i's shard file holds for that stripe. When a stripe is
// written, the CRC32C of each of its n shard blocks is taken. A part's values are stored
// as one ChecksumInfo entry in the version's erasure layout, which every disk's copy of
// the metadata carries, so any copy describes every shard's blocks:
//   part_number  the part's number;
//   algorithm    kBlockCheckAlgorithm;
//   hash         for each stripe of the part in order, for each slot 0 .. n - 1, the
//                CRC32C of that shard block as 4 bytes, most significant first
//                (stripes x n x 4 bytes).
// An inline version has one entry for part 1 whose hash is the CRC32C of its whole inline
// data (4 bytes); every disk holds that data whole.
//
// A version without an entry of this algorithm for a part (written before these values
// existed, or by a writer with the checks off) reads that part unverified, exactly as
// before. Entries of any other algorithm are carried unchanged and never read.
//
// During a multipart upload a part's values travel in its sidecar, as the entry
// kSidecarBlockCheckKey of the part's `checksums` text map (the hash in lowercase hex),
// until the completion moves them into the version's erasure layout.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_storage {

inline constexpr std::string_view kBlockCheckAlgorithm = "crc32c-blocks";
inline constexpr std::string_view kSidecarBlockCheckKey = "zendrova-crc32c-blocks";

// The check value of one block of bytes (CRC32C). Pure.
uint32_t block_check(std::span<const uint8_t> bytes);
// The check value of bytes given as chunks, as if they were one block. Pure.
uint32_t block_check(std::span<const zendrova_io::Bytes> chunks);

// Appends `value` to `hash` as 4 bytes, most significant first.
void append_block_check(std::vector<uint8_t>& hash, uint32_t value);

// The entry that describes part `part_number`: the first of kBlockCheckAlgorithm with
// that number, or nullptr when the version has none. Points into `erasure`.
const zendrova_io::ChecksumInfo* find_block_checks(const zendrova_io::ErasureInfo& erasure,
                                                   int32_t part_number);

// A new entry for `part_number`.
zendrova_io::ChecksumInfo make_block_checks(int32_t part_number, std::vector<uint8_t> hash);
// The entry of an inline version: part 1, the check value of its inline bytes, given as
// the chunks it is stored from.
zendrova_io::ChecksumInfo make_inline_checks(std::span<const zendrova_io::Bytes> data);

// The stored check values of one erasure-coded part, read through a stripe and a slot.
// REQUIRES (checked always): hash.size() == stripes x slots x 4 for the part's stripe
// count; the caller checks that with expected_hash_size first.
class PartBlockChecks {
public:
    PartBlockChecks(std::vector<uint8_t> hash, size_t slots);

    // The stored value of slot `slot` in stripe `stripe` (counted from the part's start).
    uint32_t expected(size_t stripe, size_t slot) const;
    // True when `bytes` carry the stored value of (stripe, slot).
    bool matches(size_t stripe, size_t slot, std::span<const uint8_t> bytes) const {
        return block_check(bytes) == expected(stripe, slot);
    }
    size_t stripes() const { return hash_.size() / (slots_ * 4); }

private:
    std::vector<uint8_t> hash_;
    size_t slots_;
};

// The hash length an entry for a part of `stripes` stripes over `slots` shards has.
inline size_t expected_hash_size(uint64_t stripes, size_t slots) {
    return static_cast<size_t>(stripes) * slots * 4;
}

// The sidecar form of a part's hash (lowercase hex), and back: nothing for a text that is
// not an even count of hex digits.
std::string block_checks_to_text(std::span<const uint8_t> hash);
std::optional<std::vector<uint8_t>> block_checks_from_text(std::string_view text);

}  // namespace zendrova_storage
