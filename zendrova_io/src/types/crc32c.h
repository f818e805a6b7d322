#pragma once

#include <cstdint>
#include <span>

namespace zendrova_io {

// CRC32C (Castagnoli, reflected, initial value and final xor 0xFFFFFFFF): the check
// value of "123456789" is 0xE3069283.
uint32_t crc32c(std::span<const uint8_t> bytes);

}  // namespace zendrova_io
