/*
 * Computes CRC32C values for shard blocks and keeps them as one packed byte string per part.
 * Values are appended to a hash, which is wrapped in a record with its part number and algorithm;
 * PartBlockChecks later indexes such a hash by stripe and slot. The hash can also be turned into
 * lowercase hex text and back.
 */
#include "zendrova_storage/ec/block_check.h"

#include "zendrova_io/assert.h"
#include "zendrova_io/crc32c.h"

#include <utility>

namespace zendrova_storage {

uint32_t block_check(std::span<const uint8_t> bytes) { return zendrova_io::crc32c(bytes); }

// The running value passes from chunk to chunk, so chunk order matters; no chunks at all give 0.
uint32_t block_check(std::span<const zendrova_io::Bytes> chunks) {
    uint32_t value = 0;
    for (const zendrova_io::Bytes& c : chunks) value = zendrova_io::crc32c_extend(value, c.span());
    return value;
}

// Most significant byte first: 0x01020304 is stored as 01 02 03 04. PartBlockChecks::expected
// rebuilds values in this order, so the two must change together.
void append_block_check(std::vector<uint8_t>& hash, uint32_t value) {
    hash.push_back(static_cast<uint8_t>(value >> 24));
    hash.push_back(static_cast<uint8_t>(value >> 16));
    hash.push_back(static_cast<uint8_t>(value >> 8));
    hash.push_back(static_cast<uint8_t>(value));
}

// The first match wins. The result points into erasure.checksums, so it must not outlive or
// survive a reallocation of that vector.
const zendrova_io::ChecksumInfo* find_block_checks(const zendrova_io::ErasureInfo& erasure,
                                                   int32_t part_number) {
    for (const zendrova_io::ChecksumInfo& c : erasure.checksums) {
        if (c.part_number == part_number && c.algorithm == kBlockCheckAlgorithm) return &c;
    }
    return nullptr;
}

zendrova_io::ChecksumInfo make_block_checks(int32_t part_number, std::vector<uint8_t> hash) {
    zendrova_io::ChecksumInfo c;
    c.part_number = part_number;
    c.algorithm = std::string(kBlockCheckAlgorithm);
    c.hash = std::move(hash);
    return c;
}

zendrova_io::ChecksumInfo make_inline_checks(std::span<const zendrova_io::Bytes> data) {
    std::vector<uint8_t> hash;
    append_block_check(hash, block_check(data));
    return make_block_checks(1, std::move(hash));
}

PartBlockChecks::PartBlockChecks(std::vector<uint8_t> hash, size_t slots)
    : hash_(std::move(hash)), slots_(slots) {
    // Testing slots_ first keeps the modulo from dividing by zero. An empty hash passes, as zero
    // stripes.
    ZV_ASSERT(slots_ > 0 && hash_.size() % (slots_ * 4) == 0,
              "PartBlockChecks: the hash must hold 4 bytes per slot of every stripe");
}

uint32_t PartBlockChecks::expected(size_t stripe, size_t slot) const {
    // With 6 slots, stripe 2 slot 1 starts at byte (2 * 6 + 1) * 4 = 52.
    const size_t at = (stripe * slots_ + slot) * 4;
    // The slot needs its own test: slot 6 of 6 in stripe 0 would otherwise read stripe 1's slot 0.
    ZV_ASSERT(slot < slots_ && at + 4 <= hash_.size(), "PartBlockChecks: block out of range");
    return uint32_t{hash_[at]} << 24 | uint32_t{hash_[at + 1]} << 16 |
           uint32_t{hash_[at + 2]} << 8 | uint32_t{hash_[at + 3]};
}

std::string block_checks_to_text(std::span<const uint8_t> hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(hash.size() * 2);
    for (uint8_t b : hash) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xf]);
    }
    return out;
}

// Uppercase digits are refused; empty text gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> block_checks_from_text(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // An even length keeps text[i + 1] in range below.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace zendrova_storage
