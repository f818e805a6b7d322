/*
 * Reads MessagePack values from a byte range through a cursor, p_, that advances towards end_. A
 * read looks at the marker byte under the cursor, checks that the input holds the whole value,
 * then moves past it. Faults end in fail, which records a message and exhausts the input, so
 * callers just return false and the error is picked up from the reader later. Arrays and maps are
 * entered with a count; the caller reads that many entries and then calls leave to give back the
 * nesting level. The map helpers at the end are built from these same reads.
 */
#include "zendrova_io/msgpack.h"

#include "zendrova_io/utf8.h"

#include <algorithm>
#include <string>

namespace zendrova_io::msgpack {
namespace {

// Big-endian, so each step shifts the earlier bytes up: 0x01 0x02 with width 2 gives 258. The
// caller must have checked that `width` bytes, at most 8, are there.
uint64_t load_be(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

Type type_of(uint8_t m) {
    // The range tests run in ascending order and lean on each other: once both fixint ranges are
    // gone, "m <= 0x8f" can only mean 0x80 to 0x8f. Moving one of them changes what the next one
    // matches.
    if (m <= 0x7f || m >= 0xe0) return Type::Int;
    if (m <= 0x8f) return Type::Map;
    if (m <= 0x9f) return Type::Array;
    if (m <= 0xbf) return Type::Str;
    switch (m) {
        case 0xc0:
            return Type::Nil;
        case 0xc1:
            return Type::Invalid;
        case 0xc2:
        case 0xc3:
            return Type::Bool;
        case 0xc4:
        case 0xc5:
        case 0xc6:
            return Type::Bin;
        case 0xc7:
        case 0xc8:
        case 0xc9:
            return Type::Ext;
        case 0xca:
        case 0xcb:
            return Type::Float;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf:
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3:
            return Type::Int;
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8:
            return Type::Ext;
        case 0xd9:
        case 0xda:
        case 0xdb:
            return Type::Str;
        case 0xdc:
        case 0xdd:
            return Type::Array;
        default:
            return Type::Map;  // 0xde, 0xdf
    }
}

std::string_view type_name(Type t) {
    switch (t) {
        case Type::Nil:
            return "nil";
        case Type::Bool:
            return "boolean";
        case Type::Int:
            return "integer";
        case Type::Float:
            return "float";
        case Type::Str:
            return "string";
        case Type::Bin:
            return "binary string";
        case Type::Array:
            return "array";
        case Type::Map:
            return "map";
        case Type::Ext:
            return "extension";
        case Type::Invalid:
            return "reserved byte 0xc1";
    }
    // Reached by a value that has no case above, so a message can still be built.
    return "?";
}

// ---- faults ----------------------------------------------------------------------------

bool Reader::fail(std::string msg) {
    // The first fault wins: later ones are mostly follow-ups of the cursor standing at the end.
    // The constant false lets a read end with "return fail(...)".
    if (error_.msg.empty()) error_.msg = std::move(msg);
    p_ = end_;  // every later read fails at once
    return false;
}

bool Reader::fail_eof() {
    // The message is built before fail moves the cursor, so it names the place where the read
    // stopped.
    return fail("unexpected end of input at offset " + std::to_string(position()));
}

bool Reader::fail_type(std::string_view expected, Type found) {
    return fail("invalid type at offset " + std::to_string(position()) + ": expected " +
                std::string(expected) + ", found " + std::string(type_name(found)));
}

bool Reader::fail_range(std::string_view target, bool negative, uint64_t raw) {
    // `raw` holds the two's complement bits when `negative` is set, so all ones print as -1 and
    // not as 18446744073709551615. The integer is already consumed here, hence "before offset".
    const std::string value =
        negative ? std::to_string(static_cast<int64_t>(raw)) : std::to_string(raw);
    return fail("integer " + value + " out of range for " + std::string(target) +
                " before offset " + std::to_string(position()));
}

bool Reader::fail_missing_field(std::string_view name) {
    return fail("missing field \"" + std::string(name) + "\"");
}

bool Reader::fail_duplicate_field(std::string_view name) {
    return fail("duplicate field \"" + std::string(name) + "\" before offset " +
                std::to_string(position()));
}

bool Reader::fail_too_many_values(uint64_t got, size_t max) {
    return fail("positional record has " + std::to_string(got) + " values, at most " +
                std::to_string(max) + " expected");
}

// ---- values ----------------------------------------------------------------------------

// The length in `width` big-endian bytes behind the marker at p_; consumes both.
bool Reader::read_len(int width, uint64_t& n) {
    // Marker and length are checked together, so a failed read never takes the marker alone. For
    // 0xda 0x01 0x00 the width is 2, n becomes 256 and the cursor moves 3 bytes, onto the first
    // byte of the payload.
    if (remaining() < static_cast<size_t>(1 + width)) return fail_eof();
    n = load_be(p_ + 1, width);
    p_ += 1 + width;
    return true;
}

// Gives the value as 64 raw bits plus a sign flag, so one routine serves the full signed and
// unsigned ranges. Fitting it into a narrower target is left to the caller.
bool Reader::read_raw_int(bool& negative, uint64_t& raw) {
    if (p_ == end_) return fail_eof();
    const uint8_t m = *p_;
    if (m <= 0x7f) {
        ++p_;
        negative = false;
        raw = m;
        return true;
    }
    if (m >= 0xe0) {
        ++p_;
        negative = true;
        // Going through int8_t extends the sign: 0xff becomes -1, so raw is all ones.
        raw = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)));
        return true;
    }
    if (m >= 0xcc && m <= 0xcf) {
        negative = false;
        // The low marker bits give the width as a power of two: 0xcc is 1 byte, 0xce is 4, 0xcf is
        // 8.
        return read_len(1 << (m - 0xcc), raw);
    }
    if (m >= 0xd0 && m <= 0xd3) {
        const int width = 1 << (m - 0xd0);
        uint64_t u;
        if (!read_len(width, u)) return false;
        // load_be fills the upper bits with zeros, so the sign has to be taken from the stored
        // width. 0xd1 0xff 0x38 loads as 65336 and becomes -200 through int16_t.
        int64_t v;
        switch (width) {
            case 1:
                v = static_cast<int8_t>(u);
                break;
            case 2:
                v = static_cast<int16_t>(u);
                break;
            case 4:
                v = static_cast<int32_t>(u);
                break;
            default:
                v = static_cast<int64_t>(u);
                break;
        }
        // A signed marker may carry a positive value, so the sign comes from the value: 0xd0 0x05
        // is reported as a plain 5.
        negative = v < 0;
        raw = static_cast<uint64_t>(v);
        return true;
    }
    return fail_type("integer", type_of(m));
}

bool Reader::read_bool(bool& out) {
    if (p_ == end_) return fail_eof();
    if (*p_ == 0xc2 || *p_ == 0xc3) {
        out = *p_++ == 0xc3;
        return true;
    }
    return fail_type("boolean", type_of(*p_));
}

// The view points into the input and is valid only as long as that buffer. UTF-8 is not checked
// here; read_text_slow does that.
bool Reader::read_str_view_slow(std::string_view& out) {
    if (p_ == end_) return fail_eof();
    const uint8_t m = *p_;
    uint64_t n;
    if (m >= 0xa0 && m <= 0xbf) {
        n = m & 0x1f;
        ++p_;
    } else if (m >= 0xd9 && m <= 0xdb) {
        if (!read_len(1 << (m - 0xd9), n)) return false;
    } else {
        return fail_type("string", type_of(m));
    }
    // The length comes from the input, so it is compared with what is left before a view is made
    // over it.
    if (remaining() < n) return fail_eof();
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
}

bool Reader::read_text_slow(std::string& out) {
    // Taken before the read, so a UTF-8 fault names the start of the string and not its end. `out`
    // is assigned only after the check and keeps its old content on failure.
    const size_t at = position();
    std::string_view s;
    if (!read_str_view(s)) return false;
    if (!is_valid_utf8(s)) return fail("invalid UTF-8 in string at offset " + std::to_string(at));
    out.assign(s);
    return true;
}

// Accepts a bin value or an array of integers that each fit a byte. `out` is cleared first, so
// after a fault it is empty or holds the elements read so far.
bool Reader::read_bytes_slow(std::vector<uint8_t>& out) {
    out.clear();
    if (p_ == end_) return fail_eof();
    const uint8_t m = *p_;
    if (m >= 0xc4 && m <= 0xc6) {
        uint64_t n;
        if (!read_len(1 << (m - 0xc4), n)) return false;
        if (remaining() < n) return fail_eof();
        out.assign(p_, p_ + n);
        p_ += n;
        return true;
    }
    // Tested ahead of enter_array so that the message says "byte array" instead of "array".
    if (type_of(m) != Type::Array) return fail_type("byte array", type_of(m));
    uint64_t n;
    if (!enter_array(n)) return false;
    // Every element takes at least one byte: never reserve beyond what the input holds.
    out.reserve(std::min<uint64_t>(n, remaining()));
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t b;
        if (!read_int(b)) return false;
        out.push_back(b);
    }
    leave();
    return true;
}

bool Reader::read_bytes16(std::array<uint8_t, 16>& out) {
    // The writer's form: array16 of 16 elements, each a positive fixint or 0xcc and the
    // byte (at most 35 bytes). Falls back to the general path on anything else.
    if (remaining() >= 35 && p_[0] == 0xdc && p_[1] == 0x00 && p_[2] == 0x10 &&
        depth_ < max_depth_) {
        // The 35 bytes checked above cover the 3 header bytes and 16 elements of 2 bytes, so the
        // loop needs no bounds test. The depth test stands in for the one in enter_array, which
        // this path does not call.
        const uint8_t* q = p_ + 3;
        size_t i = 0;
        for (; i < 16; ++i) {
            if (*q <= 0x7f) {
                out[i] = *q++;
            } else if (*q == 0xcc) {
                out[i] = q[1];
                q += 2;
            } else {
                break;
            }
        }
        // The cursor moves only when all 16 elements matched. Otherwise the general path starts
        // again at the marker and overwrites what was put into `out`.
        if (i == 16) {
            p_ = q;
            return true;
        }
    }
    if (p_ == end_) return fail_eof();
    const uint8_t m = *p_;
    const size_t at = position();
    uint64_t n;
    if (m >= 0xc4 && m <= 0xc6) {
        if (!read_len(1 << (m - 0xc4), n)) return false;
        if (n == 16) {
            if (remaining() < 16) return fail_eof();
            std::memcpy(out.data(), p_, 16);
            p_ += 16;
            return true;
        }
    } else {
        if (type_of(m) != Type::Array) return fail_type("byte array", type_of(m));
        if (!enter_array(n)) return false;
        // Any other count falls through to the length fault at the end, which names the marker's
        // offset saved in `at`.
        if (n == 16) {
            for (size_t i = 0; i < 16; ++i) {
                // The writer's forms first: a positive fixint, or 0xcc and the byte.
                if (remaining() >= 2 && *p_ == 0xcc) {
                    out[i] = p_[1];
                    p_ += 2;
                } else if (!read_int(out[i])) {
                    return false;
                }
            }
            leave();
            return true;
        }
    }
    return fail("invalid length " + std::to_string(n) + " at offset " + std::to_string(at) +
                ": expected 16 bytes");
}

// `count` is the number of elements, or of key and value pairs for a map. A successful call must
// be matched by one leave().
bool Reader::enter_slow(Type want, uint64_t& count) {
    if (p_ == end_) return fail_eof();
    const uint8_t m = *p_;
    const Type t = type_of(m);
    if (t != want) return fail_type(want == Type::Map ? "map" : "array", t);
    if (depth_ >= max_depth_) {
        return fail("nesting deeper than " + std::to_string(max_depth_) + " levels at offset " +
                    std::to_string(position()));
    }
    // The mask keeps the top three bits, which 0x80 to 0x9f share: 0x93 gives 0x80 and a count of
    // 3.
    if ((m & 0xe0) == 0x80) {  // fixmap or fixarray
        count = m & 0x0f;
        ++p_;
    } else if (!read_len((m == 0xdc || m == 0xde) ? 2 : 4, count)) {
        return false;
    }
    // Raised only once the header was read whole, so a failed enter needs no leave().
    ++depth_;
    return true;
}

// A key is either a name, as string or bin, or an integer position. The name is a view into the
// input, not a copy.
bool Reader::read_key_slow(Key& key) {
    if (p_ == end_) return fail_eof();
    const uint8_t m = *p_;
    const Type t = type_of(m);
    if (t == Type::Str) {
        key.is_index = false;
        return read_str_view(key.name);
    }
    if (t == Type::Bin) {
        uint64_t n;
        if (!read_len(1 << (m - 0xc4), n)) return false;
        if (remaining() < n) return fail_eof();
        key.is_index = false;
        key.name = std::string_view(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }
    if (t == Type::Int) {
        key.is_index = true;
        return read_int(key.index);
    }
    return fail_type("field name or position", t);
}

// Steps over one value of any type. Containers recurse, and the depth limit in enter_array and
// enter_map bounds that recursion.
bool Reader::skip() {
    if (p_ == end_) return fail_eof();
    const uint8_t m = *p_;
    switch (type_of(m)) {
        case Type::Nil:
        case Type::Bool:
            ++p_;
            return true;
        case Type::Int: {
            bool negative;
            uint64_t raw;
            return read_raw_int(negative, raw);
        }
        case Type::Float: {
            // Both sizes include the marker byte.
            const size_t n = m == 0xca ? 5 : 9;
            if (remaining() < n) return fail_eof();
            p_ += n;
            return true;
        }
        case Type::Str: {
            std::string_view s;
            return read_str_view(s);
        }
        case Type::Bin: {
            uint64_t n;
            if (!read_len(1 << (m - 0xc4), n)) return false;
            if (remaining() < n) return fail_eof();
            p_ += n;
            return true;
        }
        case Type::Ext: {
            uint64_t n;
            if (m >= 0xd4 && m <= 0xd8) {
                // 0xd6 gives 2 + 4 = 6 bytes in all.
                n = 2 + (uint64_t{1} << (m - 0xd4));  // marker, type byte, data
                if (remaining() < n) return fail_eof();
                p_ += n;
                return true;
            }
            if (!read_len(1 << (m - 0xc7), n)) return false;
            // The first test must come first, or the subtraction could wrap.
            if (remaining() < n || remaining() - n < 1) return fail_eof();  // + type byte
            p_ += n + 1;
            return true;
        }
        case Type::Array: {
            uint64_t n;
            if (!enter_array(n)) return false;
            for (uint64_t i = 0; i < n; ++i) {
                if (!skip()) return false;
            }
            leave();
            return true;
        }
        case Type::Map: {
            uint64_t n;
            if (!enter_map(n)) return false;
            for (uint64_t i = 0; i < n; ++i) {
                // One skip for the key and one for the value.
                if (!skip() || !skip()) return false;
            }
            leave();
            return true;
        }
        case Type::Invalid:
            return fail("reserved byte 0xc1 at offset " + std::to_string(position()));
    }
    return fail("unknown marker");
}

namespace {

// Reads a map with text keys into `out`, with `read_value` filling each value. Duplicate keys are
// a fault, and entries stored before a fault stay in `out`.
template <class Map, class ReadValue>
bool read_keyed_map(Reader& r, Map& out, ReadValue&& read_value) {
    out.clear();
    uint64_t n;
    if (!r.enter_map(n)) return false;
    std::string key;
    for (uint64_t i = 0; i < n; ++i) {
        if (!r.read_text(key)) return false;
        typename Map::mapped_type value{};
        if (!read_value(value)) return false;
        // Writers put keys in ascending order: append at the end when that holds.
        if (out.empty() || out.rbegin()->first < key) {
            // The strict comparison above sends an equal key to the other branch, where
            // try_emplace refuses it. Keys out of order are still accepted there, at the cost of a
            // normal lookup.
            out.emplace_hint(out.end(), std::move(key), std::move(value));
        } else if (!out.try_emplace(std::move(key), std::move(value)).second) {
            return r.fail("duplicate map key before offset " + std::to_string(r.position()));
        }
        // The key may have been moved from; clearing puts it back into a known state for the next
        // round.
        key.clear();
    }
    r.leave();
    return true;
}

}  // namespace

// Keys and values both have to be valid UTF-8.
bool read_text_map(Reader& r, std::map<std::string, std::string>& out) {
    return read_keyed_map(r, out, [&](std::string& v) { return r.read_text(v); });
}

bool read_bytes_map(Reader& r, std::map<std::string, std::vector<uint8_t>>& out) {
    return read_keyed_map(r, out, [&](std::vector<uint8_t>& v) { return r.read_bytes(v); });
}

}  // namespace zendrova_io::msgpack
