#pragma once

// A compact JSON writer for the telemetry documents: no spaces or line breaks, members in
// the order they are written, integers in decimal (128-bit ones too), floats in their
// shortest round-trip form. It never fails: text that is not UTF-8 is written with U+FFFD
// in place of each invalid sequence, so every document it produces is well-formed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrovad::hardware_inventory {

using u128 = unsigned __int128;

// `v` in decimal, up to 39 digits, never in exponent form.
std::string u128_to_decimal(u128 v);

// Appends to a caller-owned string, which must outlive the writer. The caller pairs every
// begin_* with its end_* and writes a key before each member value; the writer adds the
// commas and colons.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The member name of the next value; escaped like a string value.
    void key(std::string_view name);

    void string(std::string_view text);
    void u64(uint64_t v);
    void i64(int64_t v);
    void u128(hardware_inventory::u128 v);
    // Non-finite values (infinities, NaN) are written as null.
    void f64(double v);
    void boolean(bool v);
    void null();

    // An absent value is written as null.
    template <typename T, typename Write>
    void optional(const std::optional<T>& v, Write write) {
        if (v) {
            (this->*write)(*v);
        } else {
            null();
        }
    }

private:
    void before_value();

    std::string& out_;
    // One entry per open object or array: whether it already holds a member.
    std::vector<bool> filled_;
    bool after_key_ = false;
};

// Appends `text` as a JSON string literal: quotes, the standard escapes for '"', '\\' and
// the control characters, UTF-8 kept as it is and invalid sequences as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zendrovad::hardware_inventory
