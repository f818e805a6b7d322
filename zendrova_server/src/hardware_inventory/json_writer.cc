/*
 * Builds JSON text by appending to one string, adding commas and escapes as the calls arrive. A
 * stack holds a flag for each open container, telling whether it has an element yet, and
 * after_key_ marks a key that awaits its value. Values and container openers pass through
 * before_value, which decides on the comma from both. Inside an object, callers write a key before
 * each value.
 */
#include "zendrovad/hardware_inventory/json_writer.h"

#include "zendrova_io/assert.h"
#include "zendrova_io/utf8.h"

#include <charconv>
#include <cmath>

namespace zendrovad::hardware_inventory {

// Fills the buffer from its end, lowest digit first. The largest value has 39 digits, so 40
// suffice, and the do-while makes zero come out as "0".
std::string u128_to_decimal(u128 v) {
    char digits[40];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, digits + sizeof digits);
}

namespace {

void append_escaped_valid(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[static_cast<unsigned char>(c) >> 4];
                    out += kHex[static_cast<unsigned char>(c) & 0xf];
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    if (zendrova_io::is_valid_utf8(text)) {
        append_escaped_valid(out, text);
    } else {
        append_escaped_valid(out, zendrova_io::utf8_lossy(text));
    }
    out += '"';
}

// For [1,2] the first value finds the flag false and sets it, and the second finds it true and
// adds the comma. A value after a key adds none, and neither does one at top level.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!filled_.empty()) {
        if (filled_.back()) out_ += ',';
        filled_.back() = true;
    }
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    // Pushed after before_value, so that the comma is settled in the parent container.
    filled_.push_back(false);
}

void JsonWriter::end_object() {
    ZV_ASSERT(!filled_.empty() && !after_key_, "unbalanced JSON document");
    filled_.pop_back();
    out_ += '}';
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    filled_.push_back(false);
}

void JsonWriter::end_array() {
    ZV_ASSERT(!filled_.empty() && !after_key_, "unbalanced JSON document");
    filled_.pop_back();
    out_ += ']';
}

void JsonWriter::key(std::string_view name) {
    ZV_ASSERT(!filled_.empty() && !after_key_, "unbalanced JSON document");
    // Runs before after_key_ is set, so the comma lands ahead of the key.
    before_value();
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
}

void JsonWriter::u64(uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::i64(int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::u128(hardware_inventory::u128 v) {
    before_value();
    out_ += u128_to_decimal(v);
}

void JsonWriter::f64(double v) {
    // JSON has no NaN or infinity. This comes first because null() calls before_value itself, and
    // a second call could add a stray comma.
    if (!std::isfinite(v)) {
        null();
        return;
    }
    before_value();
    // The shortest text that reads back as the same double; it may use an exponent
    // ("1e+20"), which is valid JSON.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

}  // namespace zendrovad::hardware_inventory
