#include "zendrova_io/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zendrova_io {

std::optional<Utf8Fault> utf8_fault(std::string_view s) {
    const auto* begin = reinterpret_cast<const uint8_t*>(s.data());
    const auto* p = begin;
    const auto* end = p + s.size();
    while (p < end) {
        // Eight ASCII bytes at a time.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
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
            if (b < lo || b > hi) return Utf8Fault{static_cast<size_t>(p - begin), k};
            lo = 0x80;
            hi = 0xbf;
        }
        p += n;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !utf8_fault(s).has_value(); }

}  // namespace zendrova_io
