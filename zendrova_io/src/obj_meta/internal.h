#pragma once

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"

#include <cstdint>

namespace zendrova_io::obj_meta {

// The largest body the frame's 32-bit length field can describe.
inline constexpr uint64_t kMaxBodyLen = 0xffffffffull;

// The body length to store for a body of `counted` bytes; an IoError::Encode when the
// 32-bit length field cannot describe it (instead of silently storing a wrapped length).
Result<uint32_t, IoError> body_length_for(uint64_t counted);

}  // namespace zendrova_io::obj_meta
