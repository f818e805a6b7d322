#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zendrova_io {

// A 16-byte UUID. The one place in the project that makes random ids: version ids,
// data directory names and the deployment id all come from Uuid::new_v4().
struct Uuid {
    std::array<uint8_t, 16> bytes{};

    // A new random UUID, version 4 (RFC 4122 variant), from the system's random source.
    // Safe to call from any thread.
    static Uuid new_v4();
    // The all-zero UUID.
    static Uuid nil() { return Uuid{}; }
    // Parses the dashed 8-4-4-4-12 form, the 32-digit form, the braced dashed form and
    // the "urn:uuid:" form; hexadecimal digits in either case. Anything else: nullopt.
    static std::optional<Uuid> parse(std::string_view text);

    bool is_nil() const;
    // The 36-character lowercase dashed form.
    std::string to_string() const;
    // 32 lowercase hexadecimal digits without dashes.
    std::string to_simple_string() const;

    bool operator==(const Uuid&) const = default;
};

// The 36-character lowercase dashed form of 16 bytes (8-4-4-4-12 digits).
std::string format_uuid_hex(const std::array<uint8_t, 16>& bytes);

// A new random version 4 UUID in its 36-character lowercase dashed form.
inline std::string new_uuid_string() { return Uuid::new_v4().to_string(); }

}  // namespace zendrova_io
