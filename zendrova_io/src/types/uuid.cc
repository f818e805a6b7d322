/*
 * Converts 16-byte UUIDs to and from text and draws random ones through libuuid. Parsing picks the
 * spelling by length, then by braces or prefix, and hands the bare digits to one shared loop;
 * anything else gives nullopt. Formatting writes lower-case digits, with or without dashes.
 */
#include "zendrova_io/uuid.h"

#include "zendrova_io/ascii.h"

#include <uuid.h>

namespace zendrova_io {
namespace {

// Reads 32 hexadecimal digits, with dashes exactly at the dashed form's places when
// `dashed` is set.
std::optional<Uuid> parse_digits(std::string_view s, bool dashed) {
    // No bounds are checked here: the caller must pass exactly 32 characters, or 36 when dashed.
    Uuid u;
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        // The index counts bytes, not characters, so the dashes are expected at text offsets 8,
        // 13, 18 and 23.
        if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (s[at] != '-') return std::nullopt;
            ++at;
        }
        const int hi = ascii_hex_value(s[at]);
        const int lo = ascii_hex_value(s[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        at += 2;
    }
    return u;
}

}  // namespace

Uuid Uuid::new_v4() {
    Uuid u;
    uuid_t raw;
    // Reads the kernel's random source; version and variant bits are set by libuuid.
    uuid_generate_random(raw);
    static_assert(sizeof(raw) == 16);
    for (size_t i = 0; i < 16; ++i) u.bytes[i] = raw[i];
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() == 32) return parse_digits(text, false);
    if (text.size() == 36) return parse_digits(text, true);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return parse_digits(text.substr(1, 36), true);
    }
    // 45 is the 9-character prefix plus the 36-character dashed form; the prefix must be in lower
    // case.
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        return parse_digits(text.substr(9), true);
    }
    return std::nullopt;
}

bool Uuid::is_nil() const {
    for (uint8_t b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

std::string format_uuid_hex(const std::array<uint8_t, 16>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Starting with 36 dashes means that skipping a position below leaves the separator already in
    // place.
    std::string s(36, '-');
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
        s[at++] = kHex[bytes[i] >> 4];
        s[at++] = kHex[bytes[i] & 0xf];
    }
    return s;
}

std::string Uuid::to_string() const { return format_uuid_hex(bytes); }

std::string Uuid::to_simple_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(32, '0');
    for (size_t i = 0; i < 16; ++i) {
        s[2 * i] = kHex[bytes[i] >> 4];
        s[2 * i + 1] = kHex[bytes[i] & 0xf];
    }
    return s;
}

}  // namespace zendrova_io
