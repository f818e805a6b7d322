#pragma once

#include <string_view>

namespace zendrova_io {

// True when `s` is strict UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. Used wherever a name or text from outside must be valid before it is kept
// (metadata strings, directory entries, environment values).
bool is_valid_utf8(std::string_view s);

}  // namespace zendrova_io
