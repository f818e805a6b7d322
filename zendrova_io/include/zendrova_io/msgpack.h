#pragma once

// Our own small MessagePack writer and reader, shared by "obj.meta", the bucket metadata
// record and the part sidecars.
//
// The writer always produces the smallest form of every integer, string and header, and
// writes byte sequences as arrays of integers (never as binary strings).
//
// The reader is lenient the way our stored formats require: integers in any form whose
// value fits the field, byte sequences as integer arrays or binary strings, record keys as
// strings, binary strings or positions, records as maps or positional arrays, unknown keys
// skipped at any depth, duplicate keys refused, and nesting limited (1023 levels by
// default). Its faults are described by a text of its own.

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zendrova_io/result.h"

namespace zendrova_io::msgpack {

// A fault of the reader or the writer, described in words.
struct Error {
    std::string msg;
};

template <class T>
using MpResult = Result<T, Error>;

// ---------------------------------------------------------------------------------------
// Writing

// Sinks: put(byte) and put(bytes, n).
// Appends to a vector.
class VectorSink {
public:
    explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint8_t b) { out_.push_back(b); }
    void put(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }

private:
    std::vector<uint8_t>& out_;
};

// Counts bytes only: a first pass that sizes a buffer exactly.
class CountingSink {
public:
    void put(uint8_t) { ++n_; }
    void put(const uint8_t*, size_t n) { n_ += n; }
    uint64_t count() const { return n_; }

private:
    uint64_t n_ = 0;
};

// Writes into memory the caller sized beforehand (with a CountingSink pass).
class RawSink {
public:
    explicit RawSink(uint8_t* p) : p_(p) {}
    void put(uint8_t b) { *p_++ = b; }
    void put(const uint8_t* p, size_t n) {
        if (n != 0) std::memcpy(p_, p, n);
        p_ += n;
    }
    uint8_t* position() const { return p_; }

private:
    uint8_t* p_;
};

// Writes MessagePack values in their smallest forms. A value the format cannot describe
// (a string, map or array with 2^32 or more elements) puts the writer in a failed state:
// ok() turns false, error() says why, and later writes are ignored.
template <class Sink>
class Writer {
public:
    explicit Writer(Sink& sink) : sink_(sink) {}

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void nil() { sink_.put(0xc0); }
    void boolean(bool v) { sink_.put(v ? 0xc3 : 0xc2); }

    void uint(uint64_t v) {
        if (v < 0x80) {
            sink_.put(static_cast<uint8_t>(v));
        } else if (v < 0x100) {
            uint8_t b[2] = {0xcc, static_cast<uint8_t>(v)};
            sink_.put(b, 2);
        } else if (v < 0x10000) {
            put_be(0xcd, v, 2);
        } else if (v < 0x100000000ull) {
            put_be(0xce, v, 4);
        } else {
            put_be(0xcf, v, 8);
        }
    }

    void sint(int64_t v) {
        if (v >= 0) return uint(static_cast<uint64_t>(v));
        const uint64_t u = static_cast<uint64_t>(v);
        if (v >= -32) {
            sink_.put(static_cast<uint8_t>(u));
        } else if (v >= -128) {
            uint8_t b[2] = {0xd0, static_cast<uint8_t>(u)};
            sink_.put(b, 2);
        } else if (v >= -32768) {
            put_be(0xd1, u, 2);
        } else if (v >= -2147483648ll) {
            put_be(0xd2, u, 4);
        } else {
            put_be(0xd3, u, 8);
        }
    }

    void str(std::string_view s) {
        const uint64_t n = s.size();
        if (n < 32) {
            sink_.put(static_cast<uint8_t>(0xa0 | n));
        } else if (n < 0x100) {
            uint8_t b[2] = {0xd9, static_cast<uint8_t>(n)};
            sink_.put(b, 2);
        } else if (n < 0x10000) {
            put_be(0xda, n, 2);
        } else if (n < 0x100000000ull) {
            put_be(0xdb, n, 4);
        } else {
            return fail("string too long");
        }
        sink_.put(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }

    void map_header(uint64_t n) {
        if (n < 16) {
            sink_.put(static_cast<uint8_t>(0x80 | n));
        } else if (n < 0x10000) {
            put_be(0xde, n, 2);
        } else if (n < 0x100000000ull) {
            put_be(0xdf, n, 4);
        } else {
            fail("map too long");
        }
    }

    void array_header(uint64_t n) {
        if (n < 16) {
            sink_.put(static_cast<uint8_t>(0x90 | n));
        } else if (n < 0x10000) {
            put_be(0xdc, n, 2);
        } else if (n < 0x100000000ull) {
            put_be(0xdd, n, 4);
        } else {
            fail("array too long");
        }
    }

    // A byte sequence as an array with one unsigned integer per byte.
    void byte_array(std::span<const uint8_t> bytes) {
        array_header(bytes.size());
        for (uint8_t b : bytes) {
            if (b < 0x80) {
                sink_.put(b);
            } else {
                uint8_t two[2] = {0xcc, b};
                sink_.put(two, 2);
            }
        }
    }

private:
    void put_be(uint8_t marker, uint64_t v, int width) {
        uint8_t b[9];
        b[0] = marker;
        for (int i = 0; i < width; ++i) b[1 + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
        sink_.put(b, 1 + width);
    }
    void fail(const char* why) {
        if (error_.empty()) error_ = why;
    }

    Sink& sink_;
    std::string error_;
};

// ---------------------------------------------------------------------------------------
// Reading

enum class Type : uint8_t { Nil, Bool, Int, Float, Str, Bin, Array, Map, Ext, Invalid };

// The name of a type as the reader's fault texts use it ("map", "string", ...).
std::string_view type_name(Type t);

// A map key as the reader found it: a name (string or binary string) or a position.
struct Key {
    bool is_index = false;
    std::string_view name;  // when !is_index; a view into the input
    uint64_t index = 0;     // when is_index
};

inline constexpr uint32_t kDefaultMaxDepth = 1023;

// Reads MessagePack values from a byte span, front to back. Views it returns (strings,
// names) point into the span and stay valid as long as the span's bytes do.
// Every container entered with enter_*() counts one nesting level until leave().
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data, uint32_t max_depth = kDefaultMaxDepth)
        : p_(data.data()), end_(data.data() + data.size()), begin_(data.data()),
          max_depth_(max_depth) {}
    // A reader keeps views into its input: a temporary vector would die under it.
    explicit Reader(std::vector<uint8_t>&&, uint32_t = kDefaultMaxDepth) = delete;

    size_t position() const { return static_cast<size_t>(p_ - begin_); }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    uint32_t depth() const { return depth_; }

    // The type of the next value, without consuming it.
    MpResult<Type> peek() const;

    // An integer in any MessagePack integer form whose value fits T.
    template <class T>
    MpResult<T> read_int() {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        bool negative = false;
        uint64_t raw = 0;
        if (auto r = read_raw_int(negative, raw); !r) return unexpected(std::move(r).error());
        if (negative) {
            const int64_t v = static_cast<int64_t>(raw);
            if constexpr (std::is_signed_v<T>) {
                if (v >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
                    return static_cast<T>(v);
                }
            }
            return unexpected(out_of_range(type_label<T>(), true, raw));
        }
        if (raw <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(raw);
        return unexpected(out_of_range(type_label<T>(), false, raw));
    }

    MpResult<bool> read_bool();
    // A string's bytes (not checked for UTF-8).
    MpResult<std::string_view> read_str_view();
    // A string as text: its bytes must be valid UTF-8.
    MpResult<std::string> read_text();
    // A byte sequence: an array of integers 0..255, or a binary string.
    MpResult<void> read_bytes(std::vector<uint8_t>& out);
    // A byte sequence of exactly 16 bytes, in either form.
    MpResult<void> read_bytes16(std::array<uint8_t, 16>& out);

    // Enters a map and returns its entry count (one nesting level until leave()).
    MpResult<uint64_t> enter_map();
    // Enters an array and returns its element count.
    MpResult<uint64_t> enter_array();
    // Enters a map or an array: is_map tells which.
    struct Container {
        bool is_map;
        uint64_t count;
    };
    MpResult<Container> enter_container();
    void leave() { --depth_; }

    // A map key: a string, a binary string or an unsigned integer (a field position).
    MpResult<Key> read_key();

    // Skips one whole value, nested ones included (their depth counts too).
    MpResult<void> skip();

    // Fault texts, for the code that reads records.
    static Error missing_field(std::string_view name);
    static Error duplicate_field(std::string_view name);
    static Error too_many_values(uint64_t got, size_t max);
    Error invalid_type(std::string_view expected, Type found) const;
    Error invalid_value(std::string_view what) const;

private:
    template <class T>
    static constexpr std::string_view type_label() {
        if constexpr (std::is_same_v<T, uint8_t>) return "u8";
        else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
        else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
        else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
        else if constexpr (std::is_same_v<T, int8_t>) return "i8";
        else if constexpr (std::is_same_v<T, int16_t>) return "i16";
        else if constexpr (std::is_same_v<T, int32_t>) return "i32";
        else return "i64";
    }
    MpResult<void> read_raw_int(bool& negative, uint64_t& raw);
    MpResult<void> need(size_t n) const;
    MpResult<uint64_t> read_len_after(uint8_t marker_width);
    MpResult<void> enter();
    MpResult<void> skip_at(uint32_t extra);
    Error eof() const;
    Error out_of_range(std::string_view target, bool negative, uint64_t raw) const;

    const uint8_t* p_;
    const uint8_t* end_;
    const uint8_t* begin_;
    uint32_t max_depth_;
    uint32_t depth_ = 0;
};

// Reads one record: either a map whose keys name fields (by name, binary name or
// position in `fields`; unknown names and positions are skipped with their values; a
// field given twice is refused) or an array of the field values in table order (more
// values than fields are refused; trailing ones may be left out). Afterwards every field
// whose bit is set in `required` must have been read. `read_field(i)` reads the value of
// field i and returns MpResult<void>. At most 32 fields.
template <class F>
MpResult<void> read_record(Reader& r, std::span<const std::string_view> fields, uint32_t required,
                           F&& read_field) {
    auto c = r.enter_container();
    if (!c) return unexpected(std::move(c).error());
    uint32_t seen = 0;
    if (!c->is_map) {
        if (c->count > fields.size()) return unexpected(Reader::too_many_values(c->count, fields.size()));
        for (uint32_t i = 0; i < c->count; ++i) {
            if (auto v = read_field(i); !v) return v;
            seen |= 1u << i;
        }
    } else {
        for (uint64_t e = 0; e < c->count; ++e) {
            auto key = r.read_key();
            if (!key) return unexpected(std::move(key).error());
            size_t i = fields.size();
            if (key->is_index) {
                if (key->index < fields.size()) i = static_cast<size_t>(key->index);
            } else {
                for (size_t f = 0; f < fields.size(); ++f) {
                    if (fields[f] == key->name) {
                        i = f;
                        break;
                    }
                }
            }
            if (i == fields.size()) {
                if (auto s = r.skip(); !s) return s;
                continue;
            }
            if (seen & (1u << i)) return unexpected(Reader::duplicate_field(fields[i]));
            if (auto v = read_field(static_cast<uint32_t>(i)); !v) return v;
            seen |= 1u << i;
        }
    }
    r.leave();
    const uint32_t missing = required & ~seen;
    if (missing != 0) {
        for (size_t f = 0; f < fields.size(); ++f) {
            if (missing & (1u << f)) return unexpected(Reader::missing_field(fields[f]));
        }
    }
    return {};
}

// Reads a map from texts to texts (UTF-8 checked). A key given twice is refused.
MpResult<void> read_text_map(Reader& r, std::map<std::string, std::string>& out);
// Reads a map from texts to byte sequences (either form). A key given twice is refused.
MpResult<void> read_bytes_map(Reader& r, std::map<std::string, std::vector<uint8_t>>& out);

}  // namespace zendrova_io::msgpack
