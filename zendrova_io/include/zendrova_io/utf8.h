#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zendrova_io {

// True when `s` is strict UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. Used wherever a name or text from outside must be valid before it is kept
// (metadata strings, directory entries, environment values, internode texts).
bool is_valid_utf8(std::string_view s);

// Where a text stops being strict UTF-8.
struct Utf8Fault {
    // Bytes from the start that form valid UTF-8.
    size_t valid_up_to = 0;
    // Length of the invalid sequence found at `valid_up_to` (1 to 3 bytes), or nothing
    // when the text ends inside a sequence that could still have become valid.
    std::optional<size_t> error_len;

    bool operator==(const Utf8Fault&) const = default;
};

// The first fault of `s` by the rules of is_valid_utf8, or nothing for valid text. The
// invalid sequence is the longest run that starts like a valid sequence: an impossible
// lead byte counts 1, a lead followed by a bad continuation counts up to that byte.
std::optional<Utf8Fault> utf8_fault(std::string_view s);

// `s` with each invalid sequence, as utf8_fault delimits it, replaced by one U+FFFD, and a
// text cut off inside its last character ending in one U+FFFD; valid text comes back
// unchanged. For texts from outside that are shown or written somewhere that must be UTF-8
// (log fields, JSON, decoded signature components) and may not be refused.
std::string utf8_lossy(std::string_view s);

// The length in bytes of the Unicode White_Space character (UTF-8) at the start of `s`, or
// 0 when `s` does not start with one. Bytes that are not UTF-8 are never white space.
size_t white_space_len(std::string_view s);

}  // namespace zendrova_io
