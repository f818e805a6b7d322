#pragma once

// base64url (RFC 4648 section 5) without "=" fill: the form of upload ids and of the
// internode stream-write's parameter header.

#include "zendrova_io/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_io {

// The text of `bytes`, unfilled.
std::string base64url_encode(std::span<const uint8_t> bytes);
inline std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes of `text`, refusing "=" fill, characters outside the alphabet, impossible
// lengths and non-zero trailing bits (so every byte string has exactly one text); the
// error describes the fault.
Result<std::vector<uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace zendrova_io
