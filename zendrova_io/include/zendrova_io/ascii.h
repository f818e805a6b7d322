#pragma once

// ASCII text helpers for protocol words (header names and values, query keys, level names):
// case folding and trimming that never depend on the locale and leave every byte outside
// ASCII as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace zendrova_io {

// `c` lower-cased when it is an ASCII capital letter, else `c` itself.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
constexpr int ascii_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `s` with its ASCII capital letters lower-cased.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Whether `a` and `b` are equal when ASCII letters compare without case.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Blanks are space and horizontal tab (HTTP's optional white space); spaces are those two
// and line feed, vertical tab, form feed and carriage return (the C locale's isspace).
inline constexpr std::string_view kAsciiBlanks = " \t";
inline constexpr std::string_view kAsciiSpaces = " \t\n\v\f\r";

// `s` without the characters of `set` at its start.
constexpr std::string_view trim_start(std::string_view s, std::string_view set) {
    const std::size_t b = s.find_first_not_of(set);
    return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

// `s` without the characters of `set` at both ends.
constexpr std::string_view trim(std::string_view s, std::string_view set) {
    s = trim_start(s, set);
    return s.substr(0, s.find_last_not_of(set) + 1);
}

// `s` without the blanks at both ends.
constexpr std::string_view trim_blank(std::string_view s) { return trim(s, kAsciiBlanks); }

// `s` without the spaces at both ends.
constexpr std::string_view trim_space(std::string_view s) { return trim(s, kAsciiSpaces); }

}  // namespace zendrova_io
