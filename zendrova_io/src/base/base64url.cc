/*
 * Converts bytes to unpadded base64 in the URL alphabet and back. Both directions shift their
 * input through acc, whose low `bits` bits are those not yet written out. Decoding is strict, so
 * each byte string has exactly one accepted text.
 */
#include "zendrova_io/base64url.h"

#include <fmt/format.h>

namespace zendrova_io {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string base64url_encode(std::span<const uint8_t> bytes) {
    std::string out;
    // The exact length, rounded up: 1 byte takes 2 characters, 2 take 3 and 3 take 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    uint32_t acc = 0;
    int bits = 0;
    for (const uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
        acc &= (1u << bits) - 1;
    }
    // The 2 or 4 bits left over are filled with zeros on the right: byte 0xFF gives values 63 and
    // 48, "_w".
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

Result<std::vector<uint8_t>, std::string> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) {
        return unexpected(fmt::format(
            "invalid length {} (a base64 text never leaves one character over)", text.size()));
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') return unexpected(fmt::format("\"=\" fill at offset {}", i));
        const int v = symbol_value(text[i]);
        if (v < 0) return unexpected(fmt::format("invalid symbol at offset {}", i));
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            // After the loop acc holds just the leftover bits: "_w" leaves 0, while "_x" leaves 1
            // and is refused.
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return unexpected(std::string("non-zero trailing bits"));
    return out;
}

}  // namespace zendrova_io
