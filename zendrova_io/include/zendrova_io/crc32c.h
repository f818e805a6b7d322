#pragma once

#include <cstdint>
#include <span>

namespace zendrova_io {

// CRC32C (Castagnoli, reflected, initial value and final xor 0xFFFFFFFF): the check
// value of "123456789" is 0xE3069283. Hardware-accelerated; pure and thread-safe.
uint32_t crc32c(std::span<const uint8_t> bytes);

// The CRC32C of A followed by `bytes`, given `prior` = crc32c(A): a value computed over
// pieces equals the one over the whole. crc32c_extend(0, b) == crc32c(b).
uint32_t crc32c_extend(uint32_t prior, std::span<const uint8_t> bytes);

}  // namespace zendrova_io
