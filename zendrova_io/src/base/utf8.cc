/*
 * Finds the first byte sequence in a string that is not well-formed UTF-8, and builds both
 * validation and lossy repair on that one scan. The scan reports how many leading bytes are good
 * and, unless the text merely ends too early, how many bytes to skip. Repair runs the scan again
 * on what is left after each fault. A separate lookup measures a white space character at the
 * front of a string.
 */
#include "zendrova_io/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zendrova_io {

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (const auto fault = utf8_fault(s)) {
        out.append(s.substr(0, fault->valid_up_to));
        out.append("\xEF\xBF\xBD");
        if (!fault->error_len) return out;  // cut off inside its last character
        // Skips just the rejected bytes, so good text right after them survives: for 41 E2 28 the
        // scan gives valid_up_to 1 and error_len 1, and the 28 is kept.
        s.remove_prefix(fault->valid_up_to + *fault->error_len);
    }
    out.append(s);
    return out;
}

std::optional<Utf8Fault> utf8_fault(std::string_view s) {
    const auto* begin = reinterpret_cast<const uint8_t*>(s.data());
    const auto* p = begin;
    const auto* end = p + s.size();
    while (p < end) {
        // Eight ASCII bytes at a time.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            // The mask tests the top bit of all eight bytes at once, so byte order does not
            // matter.
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The sequence length and the range its first continuation byte must fall in;
        // the narrow ranges exclude overlong forms, surrogates and values past U+10FFFF.
        size_t n;
        uint8_t lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            n = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return Utf8Fault{static_cast<size_t>(p - begin), 1};
        }
        for (size_t k = 1; k < n; ++k) {
            if (p + k >= end) return Utf8Fault{static_cast<size_t>(p - begin), std::nullopt};
            const uint8_t b = p[k];
            // k counts the lead byte and the continuation bytes already accepted. It leaves out b,
            // which may start a character of its own.
            if (b < lo || b > hi) return Utf8Fault{static_cast<size_t>(p - begin), k};
            lo = 0x80;
            hi = 0xbf;
        }
        p += n;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !utf8_fault(s).has_value(); }

size_t white_space_len(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    // What remains to be tested is three bytes long, so a shorter string cannot match.
    if (s.size() < 3) return 0;
    const uint32_t cp = (uint32_t{c} << 16) | (uint32_t{b(1)} << 8) | b(2);
    switch (cp) {
        case 0xe19a80:  // U+1680
        case 0xe280a8:  // U+2028
        case 0xe280a9:  // U+2029
        case 0xe280af:  // U+202F
        case 0xe2819f:  // U+205F
        case 0xe38080:  // U+3000
            return 3;
        default:
            break;
    }
    if (c == 0xe2 && b(1) == 0x80 && b(2) >= 0x80 && b(2) <= 0x8a) return 3;  // U+2000..200A
    return 0;
}

}  // namespace zendrova_io
