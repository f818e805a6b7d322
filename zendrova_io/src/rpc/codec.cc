/*
 * Words the failures of the codec and holds the parts of it that deal with text. The `*_text`
 * functions only build and return a message; raising it is left to the caller, as `Writer::text`
 * and `Reader::text` do with `utf8_text`. Both check UTF-8, so invalid text is caught on the way
 * out as well as on the way in. The `debug_*` functions append to a string the caller owns and
 * leave what it already holds.
 */
#include "zendrova_io/rpc/codec.h"

#include "zendrova_io/utf8.h"

#include <string>

namespace zendrova_io::rpc {

std::string eof_text(uint64_t missing) {
    return "unexpected end of input: " + std::to_string(missing) +
           (missing == 1 ? " byte missing" : " bytes missing");
}

std::string marker_text(unsigned field_bits, uint8_t marker) {
    // 0xfe and 0xff announce no width, so they are reported before one is worked out.
    if (marker >= 0xfe) {
        return "integer marker " + std::to_string(marker) + " is reserved (field of " +
               std::to_string(field_bits) + " bits)";
    }
    // Expects a marker of 0xfb or above, since whatever is neither 0xfb nor 0xfc reads as 64 bits.
    // Marker 0xfc for a 16-bit field gives "integer marker 252 announces 32 bits for a field of 16
    // bits".
    const unsigned announced = marker == 0xfb ? 16 : marker == 0xfc ? 32 : 64;
    return "integer marker " + std::to_string(marker) + " announces " + std::to_string(announced) +
           " bits for a field of " + std::to_string(field_bits) + " bits";
}

std::string bool_text(uint8_t byte) {
    return "invalid bool byte " + std::to_string(byte) + ", expected 0 or 1";
}

std::string option_tag_text(uint8_t byte) {
    return "invalid option tag " + std::to_string(byte) + ", expected 0 to 1";
}

std::string utf8_text(std::string_view invalid) {
    const auto fault = utf8_fault(invalid);
    if (!fault) return "text is not UTF-8";
    // No error length means the input stopped mid-sequence: 'a', 0xe2, 0x82 is valid up to byte 1
    // and then ends too early.
    if (!fault->error_len) {
        return "text is not UTF-8: valid up to byte " + std::to_string(fault->valid_up_to) +
               ", then it ends inside a sequence";
    }
    return "text is not UTF-8: valid up to byte " + std::to_string(fault->valid_up_to) +
           ", then an invalid sequence of " + std::to_string(*fault->error_len) +
           (*fault->error_len == 1 ? " byte" : " bytes");
}

std::string variant_index_text(uint64_t index, size_t count) {
    return "invalid value: integer `" + std::to_string(index) +
           "`, expected variant index 0 <= i < " + std::to_string(count);
}

std::string uuid_length_text(uint64_t length) {
    return "UUID parsing failed: invalid length: expected 16 bytes, found " +
           std::to_string(length);
}

namespace detail {

// The first failure is kept and later ones do not replace it. Length and bytes are written even
// for invalid text, so only `failure_` tells that the output is bad. The length counts bytes, not
// characters.
void Writer::text(std::string_view s) {
    if (!failure_ && !is_valid_utf8(s)) failure_ = utf8_text(s);
    varint(s.size());
    raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// `out` is assigned only after the check, so a failed read leaves its old content.
bool Reader::text(std::string& out) {
    std::span<const uint8_t> r;
    if (!run(r)) return false;
    const std::string_view s(reinterpret_cast<const char*>(r.data()), r.size());
    if (!is_valid_utf8(s)) return fail(utf8_text(s));
    out.assign(s);
    return true;
}

void debug_text(std::string& out, std::string_view text) { out += debug_quote(text); }

void debug_numbers(std::string& out, std::span<const uint8_t> bytes) {
    out += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    out += ']';
}

void debug_byte_literal(std::string& out, std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "b\"";
    for (uint8_t b : bytes) {
        switch (b) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                // 0x7f is a control character too, so it is written as \x7f; the two digits are
                // always both present.
                if (b >= 0x20 && b < 0x7f) {
                    out += static_cast<char>(b);
                } else {
                    out += "\\x";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xf];
                }
        }
    }
    out += '"';
}

}  // namespace detail
}  // namespace zendrova_io::rpc
