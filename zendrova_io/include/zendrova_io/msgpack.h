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

namespace zendrova_io::msgpack {

// A fault of the reader or the writer, described in words.
struct Error {
    std::string msg;
};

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

// The type of the value that starts with marker byte `m`.
Type type_of(uint8_t m);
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
//
// Every read returns true on success. On a fault it returns false, keeps the first
// fault's description in error(), and every later read fails too: callers may stop at
// the first false and report error().
//
// Every container entered with enter_*() counts one nesting level until leave(); a value
// nested deeper than the reader's limit is a fault.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data, uint32_t max_depth = kDefaultMaxDepth)
        : p_(data.data()),
          end_(data.data() + data.size()),
          begin_(data.data()),
          max_depth_(max_depth) {}
    // A reader keeps views into its input: a temporary vector would die under it.
    explicit Reader(std::vector<uint8_t>&&, uint32_t = kDefaultMaxDepth) = delete;

    size_t position() const { return static_cast<size_t>(p_ - begin_); }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    uint32_t depth() const { return depth_; }
    bool failed() const { return !error_.msg.empty(); }
    // The first fault's description (empty while none).
    const Error& error() const { return error_; }

    // The type of the next value, without consuming it.
    bool peek(Type& t) const {
        if (p_ == end_) return false;
        t = type_of(*p_);
        return true;
    }

    // An integer in any MessagePack integer form whose value fits T.
    template <class T>
    bool read_int(T& out) {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        if (p_ != end_ && *p_ <= 0x7f) [[likely]] {  // positive fixint: fits every T
            out = static_cast<T>(*p_++);
            return true;
        }
        bool negative = false;
        uint64_t raw = 0;
        if (!read_raw_int(negative, raw)) return false;
        if (negative) {
            const int64_t v = static_cast<int64_t>(raw);
            if constexpr (std::is_signed_v<T>) {
                if (v >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
                    out = static_cast<T>(v);
                    return true;
                }
            }
            return fail_range(type_label<T>(), true, raw);
        }
        if (raw <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(raw);
            return true;
        }
        return fail_range(type_label<T>(), false, raw);
    }

    bool read_bool(bool& out);
    // A string's bytes (not checked for UTF-8).
    bool read_str_view(std::string_view& out) {
        if (p_ != end_ && (*p_ & 0xe0) == 0xa0) [[likely]] {  // fixstr
            const size_t n = *p_ & 0x1f;
            if (static_cast<size_t>(end_ - p_) > n) {
                out = std::string_view(reinterpret_cast<const char*>(p_ + 1), n);
                p_ += 1 + n;
                return true;
            }
        }
        return read_str_view_slow(out);
    }
    // A string as text: its bytes must be valid UTF-8.
    bool read_text(std::string& out) {
        // Fast path: a short ASCII string.
        if (p_ != end_ && (*p_ & 0xe0) == 0xa0) [[likely]] {
            const size_t n = *p_ & 0x1f;
            if (static_cast<size_t>(end_ - p_) > n) {
                uint8_t high = 0;
                for (size_t i = 1; i <= n; ++i) high |= p_[i];
                if (high < 0x80) {
                    out.assign(reinterpret_cast<const char*>(p_ + 1), n);
                    p_ += 1 + n;
                    return true;
                }
            }
        }
        return read_text_slow(out);
    }
    // A byte sequence: an array of integers 0..255, or a binary string.
    bool read_bytes(std::vector<uint8_t>& out) {
        // Fast path: a short array of positive fixints.
        if (p_ != end_ && (*p_ & 0xf0) == 0x90 && depth_ < max_depth_) [[likely]] {
            const size_t n = *p_ & 0x0f;
            if (static_cast<size_t>(end_ - p_) > n) {
                uint8_t high = 0;
                for (size_t i = 1; i <= n; ++i) high |= p_[i];
                if (high < 0x80) {
                    out.assign(p_ + 1, p_ + 1 + n);
                    p_ += 1 + n;
                    return true;
                }
            }
        }
        return read_bytes_slow(out);
    }
    // A byte sequence of exactly 16 bytes, in either form.
    bool read_bytes16(std::array<uint8_t, 16>& out);

    // Enters a map and gives its entry count (one nesting level until leave()).
    bool enter_map(uint64_t& count) {
        if (p_ != end_ && (*p_ & 0xf0) == 0x80 && depth_ < max_depth_) [[likely]] {
            count = *p_++ & 0x0f;
            ++depth_;
            return true;
        }
        return enter_slow(Type::Map, count);
    }
    // Enters an array and gives its element count.
    bool enter_array(uint64_t& count) {
        if (p_ != end_ && (*p_ & 0xf0) == 0x90 && depth_ < max_depth_) [[likely]] {
            count = *p_++ & 0x0f;
            ++depth_;
            return true;
        }
        return enter_slow(Type::Array, count);
    }
    // Enters a map or an array: is_map tells which.
    bool enter_container(bool& is_map, uint64_t& count) {
        if (p_ == end_) return fail_eof();
        const uint8_t m = *p_;
        is_map = (m & 0xf0) == 0x80 || m == 0xde || m == 0xdf;
        if (is_map) return enter_map(count);
        if ((m & 0xf0) == 0x90 || m == 0xdc || m == 0xdd) return enter_array(count);
        return fail_type("map or array", type_of(m));
    }
    void leave() { --depth_; }

    // A map key: a string, a binary string or an unsigned integer (a field position).
    bool read_key(Key& key) {
        if (p_ != end_ && (*p_ & 0xe0) == 0xa0) [[likely]] {
            key.is_index = false;
            return read_str_view(key.name);
        }
        return read_key_slow(key);
    }

    // Skips one whole value, nested ones included (their depth counts too).
    bool skip();

    // Records a fault described by the caller (the first fault wins); returns false.
    bool fail(std::string msg);
    bool fail_missing_field(std::string_view name);
    bool fail_duplicate_field(std::string_view name);
    bool fail_too_many_values(uint64_t got, size_t max);
    bool fail_type(std::string_view expected, Type found);
    bool fail_eof();

private:
    template <class T>
    static constexpr std::string_view type_label() {
        if constexpr (std::is_same_v<T, uint8_t>)
            return "u8";
        else if constexpr (std::is_same_v<T, uint16_t>)
            return "u16";
        else if constexpr (std::is_same_v<T, uint32_t>)
            return "u32";
        else if constexpr (std::is_same_v<T, uint64_t>)
            return "u64";
        else if constexpr (std::is_same_v<T, int8_t>)
            return "i8";
        else if constexpr (std::is_same_v<T, int16_t>)
            return "i16";
        else if constexpr (std::is_same_v<T, int32_t>)
            return "i32";
        else
            return "i64";
    }
    bool read_raw_int(bool& negative, uint64_t& raw);
    bool read_str_view_slow(std::string_view& out);
    bool read_text_slow(std::string& out);
    bool read_bytes_slow(std::vector<uint8_t>& out);
    bool read_key_slow(Key& key);
    bool enter_slow(Type want, uint64_t& count);
    bool read_len(int width, uint64_t& n);
    bool fail_range(std::string_view target, bool negative, uint64_t raw);

    const uint8_t* p_;
    const uint8_t* end_;
    const uint8_t* begin_;
    uint32_t max_depth_;
    uint32_t depth_ = 0;
    Error error_;
};

// Field names are a few bytes long: compare them inline rather than through memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The key forms a record map may use.
enum class KeyForms {
    kAny,      // strings, binary strings or field positions
    kStrings,  // strings only
};

// Reads one record: either a map whose keys name fields (by name, or with KeyForms::kAny
// also by binary name or position in `fields`; unknown names and positions are skipped
// with their values; a field given twice is refused) or an array of the field values in
// table order (more values than fields are refused; trailing ones may be left out).
// Afterwards every field whose bit is set in `required` must have been read.
// `read_field(i)` reads the value of field i and returns false on a fault (recorded in the
// reader). At most 32 fields.
template <class F>
bool read_record(Reader& r, std::span<const std::string_view> fields, uint32_t required,
                 F&& read_field, KeyForms forms = KeyForms::kAny) {
    bool is_map;
    uint64_t count;
    if (!r.enter_container(is_map, count)) return false;
    uint32_t seen = 0;
    if (!is_map) {
        if (count > fields.size()) return r.fail_too_many_values(count, fields.size());
        for (uint32_t i = 0; i < count; ++i) {
            if (!read_field(i)) return false;
            seen |= 1u << i;
        }
    } else {
        // Writers put the keys in table order: try the next expected field first.
        size_t next = 0;
        for (uint64_t e = 0; e < count; ++e) {
            Key key;
            if (forms == KeyForms::kStrings) {
                if (!r.read_str_view(key.name)) return false;
            } else if (!r.read_key(key)) {
                return false;
            }
            size_t i = fields.size();
            if (key.is_index) {
                if (key.index < fields.size()) i = static_cast<size_t>(key.index);
            } else if (next < fields.size() && same_name(fields[next], key.name)) {
                i = next;
            } else {
                for (size_t f = 0; f < fields.size(); ++f) {
                    if (same_name(fields[f], key.name)) {
                        i = f;
                        break;
                    }
                }
            }
            if (i == fields.size()) {
                if (!r.skip()) return false;
                continue;
            }
            if (seen & (1u << i)) return r.fail_duplicate_field(fields[i]);
            if (!read_field(static_cast<uint32_t>(i))) return false;
            seen |= 1u << i;
            next = i + 1;
        }
    }
    r.leave();
    const uint32_t missing = required & ~seen;
    if (missing != 0) {
        for (size_t f = 0; f < fields.size(); ++f) {
            if (missing & (1u << f)) return r.fail_missing_field(fields[f]);
        }
    }
    return true;
}

// Reads a map from texts to texts (UTF-8 checked). A key given twice is refused.
bool read_text_map(Reader& r, std::map<std::string, std::string>& out);
// Reads a map from texts to byte sequences (either form). A key given twice is refused.
bool read_bytes_map(Reader& r, std::map<std::string, std::vector<uint8_t>>& out);

}  // namespace zendrova_io::msgpack
