#pragma once

#include "zendrova_io/obj_meta.h"

#include <optional>
#include <string_view>

namespace zendrova_io::local_fs {

// The 16 bytes of a version or data directory id, or nullopt for a text that is no id.
// Ids are compared this way, never as text: "" and "null" are one id, and so are the
// upper- and lower-case forms of the same UUID.
inline std::optional<obj_meta::Id16> id_bytes(std::string_view text) {
    auto parsed = obj_meta::parse_uuid_bytes(text, "version_id");
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace zendrova_io::local_fs
