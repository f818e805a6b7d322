#pragma once

// Percent-decoding of URI components. The strict mode, which refuses a malformed escape,
// is the router's (http/router.h); the lossy mode here is the one the request signature
// reads a query with, and what must agree with it reads the query the same way.

#include "zendrova_io/ascii.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace zendrova_io {

// Percent-decoding in its lossy mode, as the request signature reads a query: each "%"
// followed by two hexadecimal digits becomes the byte they spell; any other "%", and "+",
// stay as they are. Writes the decoded bytes to `out`, which has room for `text.size()`
// bytes (never more are written), and returns how many it wrote.
constexpr std::size_t percent_decode_lossy(std::string_view text, char* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && ascii_hex_value(text[i + 1]) >= 0 &&
            ascii_hex_value(text[i + 2]) >= 0) {
            out[n++] =
                static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2]));
            i += 2;
        } else {
            out[n++] = text[i];
        }
    }
    return n;
}

// As percent_decode_lossy, into a new string.
inline std::string percent_decode_lossy(std::string_view text) {
    std::string out(text.size(), '\0');
    out.resize(percent_decode_lossy(text, out.data()));
    return out;
}

}  // namespace zendrova_io
