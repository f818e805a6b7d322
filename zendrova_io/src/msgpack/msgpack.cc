#include "zendrova_io/msgpack.h"

#include <string>

namespace zendrova_io::msgpack {
namespace {

uint64_t load_be(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

Type type_of(uint8_t m) {
    if (m <= 0x7f || m >= 0xe0) return Type::Int;
    if (m <= 0x8f) return Type::Map;
    if (m <= 0x9f) return Type::Array;
    if (m <= 0xbf) return Type::Str;
    switch (m) {
        case 0xc0: return Type::Nil;
        case 0xc1: return Type::Invalid;
        case 0xc2:
        case 0xc3: return Type::Bool;
        case 0xc4:
        case 0xc5:
        case 0xc6: return Type::Bin;
        case 0xc7:
        case 0xc8:
        case 0xc9: return Type::Ext;
        case 0xca:
        case 0xcb: return Type::Float;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf:
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: return Type::Int;
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: return Type::Ext;
        case 0xd9:
        case 0xda:
        case 0xdb: return Type::Str;
        case 0xdc:
        case 0xdd: return Type::Array;
        default: return Type::Map;  // 0xde, 0xdf
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t n;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= n) return false;
        for (size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        p += n + 1;
    }
    return true;
}

}  // namespace

std::string_view type_name(Type t) {
    switch (t) {
        case Type::Nil: return "nil";
        case Type::Bool: return "boolean";
        case Type::Int: return "integer";
        case Type::Float: return "float";
        case Type::Str: return "string";
        case Type::Bin: return "binary string";
        case Type::Array: return "array";
        case Type::Map: return "map";
        case Type::Ext: return "extension";
        case Type::Invalid: return "reserved byte 0xc1";
    }
    return "?";
}

Error Reader::eof() const {
    return Error{"unexpected end of input at offset " + std::to_string(position())};
}

Error Reader::invalid_type(std::string_view expected, Type found) const {
    return Error{"invalid type at offset " + std::to_string(position()) + ": expected " +
                 std::string(expected) + ", found " + std::string(type_name(found))};
}

Error Reader::invalid_value(std::string_view what) const {
    return Error{std::string(what) + " at offset " + std::to_string(position())};
}

Error Reader::out_of_range(std::string_view target, bool negative, uint64_t raw) const {
    const std::string value =
        negative ? std::to_string(static_cast<int64_t>(raw)) : std::to_string(raw);
    return Error{"integer " + value + " out of range for " + std::string(target) +
                 " before offset " + std::to_string(position())};
}

Error Reader::missing_field(std::string_view name) {
    return Error{"missing field \"" + std::string(name) + "\""};
}

Error Reader::duplicate_field(std::string_view name) {
    return Error{"duplicate field \"" + std::string(name) + "\""};
}

Error Reader::too_many_values(uint64_t got, size_t max) {
    return Error{"positional record has " + std::to_string(got) + " values, at most " +
                 std::to_string(max) + " expected"};
}

MpResult<void> Reader::need(size_t n) const {
    if (static_cast<size_t>(end_ - p_) < n) return unexpected(eof());
    return {};
}

MpResult<Type> Reader::peek() const {
    if (p_ == end_) return unexpected(eof());
    return type_of(*p_);
}

MpResult<void> Reader::read_raw_int(bool& negative, uint64_t& raw) {
    if (p_ == end_) return unexpected(eof());
    const uint8_t m = *p_;
    if (m <= 0x7f) {
        ++p_;
        negative = false;
        raw = m;
        return {};
    }
    if (m >= 0xe0) {
        ++p_;
        negative = true;
        raw = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)));
        return {};
    }
    if (m >= 0xcc && m <= 0xcf) {
        const int width = 1 << (m - 0xcc);
        if (auto r = need(1 + width); !r) return r;
        raw = load_be(p_ + 1, width);
        negative = false;
        p_ += 1 + width;
        return {};
    }
    if (m >= 0xd0 && m <= 0xd3) {
        const int width = 1 << (m - 0xd0);
        if (auto r = need(1 + width); !r) return r;
        const uint64_t u = load_be(p_ + 1, width);
        int64_t v;
        switch (width) {
            case 1: v = static_cast<int8_t>(u); break;
            case 2: v = static_cast<int16_t>(u); break;
            case 4: v = static_cast<int32_t>(u); break;
            default: v = static_cast<int64_t>(u); break;
        }
        p_ += 1 + width;
        negative = v < 0;
        raw = static_cast<uint64_t>(v);
        return {};
    }
    return unexpected(invalid_type("integer", type_of(m)));
}

MpResult<bool> Reader::read_bool() {
    if (p_ == end_) return unexpected(eof());
    if (*p_ == 0xc2 || *p_ == 0xc3) return *p_++ == 0xc3;
    return unexpected(invalid_type("boolean", type_of(*p_)));
}

// The length that follows a marker in `width` big-endian bytes, with the marker consumed.
MpResult<uint64_t> Reader::read_len_after(uint8_t width) {
    if (auto r = need(1 + width); !r) return unexpected(std::move(r).error());
    const uint64_t n = load_be(p_ + 1, width);
    p_ += 1 + width;
    return n;
}

MpResult<std::string_view> Reader::read_str_view() {
    if (p_ == end_) return unexpected(eof());
    const uint8_t m = *p_;
    uint64_t n;
    if (m >= 0xa0 && m <= 0xbf) {
        n = m & 0x1f;
        ++p_;
    } else if (m >= 0xd9 && m <= 0xdb) {
        auto len = read_len_after(static_cast<uint8_t>(1 << (m - 0xd9)));
        if (!len) return unexpected(std::move(len).error());
        n = *len;
    } else {
        return unexpected(invalid_type("string", type_of(m)));
    }
    if (remaining() < n) return unexpected(eof());
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
}

MpResult<std::string> Reader::read_text() {
    const size_t at = position();
    auto s = read_str_view();
    if (!s) return unexpected(std::move(s).error());
    if (!valid_utf8(*s)) {
        return unexpected(Error{"invalid UTF-8 in string at offset " + std::to_string(at)});
    }
    return std::string(*s);
}

MpResult<void> Reader::read_bytes(std::vector<uint8_t>& out) {
    out.clear();
    if (p_ == end_) return unexpected(eof());
    const uint8_t m = *p_;
    if (m >= 0xc4 && m <= 0xc6) {
        auto len = read_len_after(static_cast<uint8_t>(1 << (m - 0xc4)));
        if (!len) return unexpected(std::move(len).error());
        if (remaining() < *len) return unexpected(eof());
        out.assign(p_, p_ + *len);
        p_ += *len;
        return {};
    }
    auto n = enter_array();
    if (!n) {
        // Name both accepted forms in the fault.
        if (type_of(m) != Type::Array) return unexpected(invalid_type("byte array", type_of(m)));
        return unexpected(std::move(n).error());
    }
    // Every element takes at least one byte: never reserve beyond what the input holds.
    out.reserve(std::min<uint64_t>(*n, remaining()));
    for (uint64_t i = 0; i < *n; ++i) {
        // Fast path for the form our writer produces.
        if (p_ != end_ && *p_ <= 0x7f) {
            out.push_back(*p_++);
            continue;
        }
        auto b = read_int<uint8_t>();
        if (!b) return unexpected(std::move(b).error());
        out.push_back(*b);
    }
    leave();
    return {};
}

MpResult<void> Reader::read_bytes16(std::array<uint8_t, 16>& out) {
    if (p_ == end_) return unexpected(eof());
    const uint8_t m = *p_;
    const size_t at = position();
    uint64_t n;
    if (m >= 0xc4 && m <= 0xc6) {
        auto len = read_len_after(static_cast<uint8_t>(1 << (m - 0xc4)));
        if (!len) return unexpected(std::move(len).error());
        n = *len;
        if (n == 16) {
            if (remaining() < 16) return unexpected(eof());
            std::memcpy(out.data(), p_, 16);
            p_ += 16;
            return {};
        }
    } else {
        if (type_of(m) != Type::Array) return unexpected(invalid_type("byte array", type_of(m)));
        auto len = enter_array();
        if (!len) return unexpected(std::move(len).error());
        n = *len;
        if (n == 16) {
            for (size_t i = 0; i < 16; ++i) {
                if (p_ != end_ && *p_ <= 0x7f) {
                    out[i] = *p_++;
                    continue;
                }
                auto b = read_int<uint8_t>();
                if (!b) return unexpected(std::move(b).error());
                out[i] = *b;
            }
            leave();
            return {};
        }
    }
    return unexpected(Error{"invalid length " + std::to_string(n) + " at offset " +
                            std::to_string(at) + ": expected 16 bytes"});
}

MpResult<void> Reader::enter() {
    if (depth_ >= max_depth_) {
        return unexpected(Error{"nesting deeper than " + std::to_string(max_depth_) +
                                " levels at offset " + std::to_string(position())});
    }
    ++depth_;
    return {};
}

MpResult<uint64_t> Reader::enter_map() {
    if (p_ == end_) return unexpected(eof());
    const uint8_t m = *p_;
    uint64_t n;
    if (m >= 0x80 && m <= 0x8f) {
        if (auto r = enter(); !r) return unexpected(std::move(r).error());
        ++p_;
        return static_cast<uint64_t>(m & 0x0f);
    }
    if (m == 0xde || m == 0xdf) {
        if (auto r = enter(); !r) return unexpected(std::move(r).error());
        auto len = read_len_after(m == 0xde ? 2 : 4);
        if (!len) return unexpected(std::move(len).error());
        n = *len;
        return n;
    }
    return unexpected(invalid_type("map", type_of(m)));
}

MpResult<uint64_t> Reader::enter_array() {
    if (p_ == end_) return unexpected(eof());
    const uint8_t m = *p_;
    if (m >= 0x90 && m <= 0x9f) {
        if (auto r = enter(); !r) return unexpected(std::move(r).error());
        ++p_;
        return static_cast<uint64_t>(m & 0x0f);
    }
    if (m == 0xdc || m == 0xdd) {
        if (auto r = enter(); !r) return unexpected(std::move(r).error());
        auto len = read_len_after(m == 0xdc ? 2 : 4);
        if (!len) return unexpected(std::move(len).error());
        return *len;
    }
    return unexpected(invalid_type("array", type_of(m)));
}

MpResult<Reader::Container> Reader::enter_container() {
    if (p_ == end_) return unexpected(eof());
    const Type t = type_of(*p_);
    if (t == Type::Map) {
        auto n = enter_map();
        if (!n) return unexpected(std::move(n).error());
        return Container{true, *n};
    }
    if (t == Type::Array) {
        auto n = enter_array();
        if (!n) return unexpected(std::move(n).error());
        return Container{false, *n};
    }
    return unexpected(invalid_type("map or array", t));
}

MpResult<Key> Reader::read_key() {
    if (p_ == end_) return unexpected(eof());
    const uint8_t m = *p_;
    const Type t = type_of(m);
    if (t == Type::Str) {
        auto s = read_str_view();
        if (!s) return unexpected(std::move(s).error());
        return Key{false, *s, 0};
    }
    if (t == Type::Bin) {
        auto len = read_len_after(static_cast<uint8_t>(1 << (m - 0xc4)));
        if (!len) return unexpected(std::move(len).error());
        if (remaining() < *len) return unexpected(eof());
        std::string_view s(reinterpret_cast<const char*>(p_), *len);
        p_ += *len;
        return Key{false, s, 0};
    }
    if (t == Type::Int) {
        auto i = read_int<uint64_t>();
        if (!i) return unexpected(std::move(i).error());
        return Key{true, {}, *i};
    }
    return unexpected(invalid_type("field name or position", t));
}

MpResult<void> Reader::skip() {
    if (p_ == end_) return unexpected(eof());
    const uint8_t m = *p_;
    switch (type_of(m)) {
        case Type::Nil:
        case Type::Bool:
            ++p_;
            return {};
        case Type::Int: {
            bool negative;
            uint64_t raw;
            return read_raw_int(negative, raw);
        }
        case Type::Float: {
            const size_t n = m == 0xca ? 5 : 9;
            if (auto r = need(n); !r) return r;
            p_ += n;
            return {};
        }
        case Type::Str: {
            auto s = read_str_view();
            if (!s) return unexpected(std::move(s).error());
            return {};
        }
        case Type::Bin: {
            auto len = read_len_after(static_cast<uint8_t>(1 << (m - 0xc4)));
            if (!len) return unexpected(std::move(len).error());
            if (remaining() < *len) return unexpected(eof());
            p_ += *len;
            return {};
        }
        case Type::Ext: {
            uint64_t n;
            if (m >= 0xd4 && m <= 0xd8) {
                n = 2 + (uint64_t{1} << (m - 0xd4));  // type byte + data
                if (remaining() < n) return unexpected(eof());
                p_ += n;
                return {};
            }
            auto len = read_len_after(static_cast<uint8_t>(1 << (m - 0xc7)));
            if (!len) return unexpected(std::move(len).error());
            n = *len + 1;  // the type byte
            if (remaining() < n) return unexpected(eof());
            p_ += n;
            return {};
        }
        case Type::Array: {
            auto n = enter_array();
            if (!n) return unexpected(std::move(n).error());
            for (uint64_t i = 0; i < *n; ++i) {
                if (auto r = skip(); !r) return r;
            }
            leave();
            return {};
        }
        case Type::Map: {
            auto n = enter_map();
            if (!n) return unexpected(std::move(n).error());
            for (uint64_t i = 0; i < *n; ++i) {
                if (auto r = skip(); !r) return r;
                if (auto r = skip(); !r) return r;
            }
            leave();
            return {};
        }
        case Type::Invalid:
            return unexpected(invalid_value("reserved byte 0xc1"));
    }
    return unexpected(invalid_value("unknown marker"));
}

namespace {

template <class Map, class ReadValue>
MpResult<void> read_keyed_map(Reader& r, Map& out, ReadValue&& read_value) {
    out.clear();
    auto n = r.enter_map();
    if (!n) return unexpected(std::move(n).error());
    for (uint64_t i = 0; i < *n; ++i) {
        auto key = r.read_text();
        if (!key) return unexpected(std::move(key).error());
        typename Map::mapped_type value{};
        if (auto v = read_value(value); !v) return v;
        // Writers put keys in ascending order: append at the end when that holds.
        if (out.empty() || out.rbegin()->first < *key) {
            out.emplace_hint(out.end(), std::move(*key), std::move(value));
        } else if (!out.try_emplace(std::move(*key), std::move(value)).second) {
            return unexpected(r.invalid_value("duplicate map key"));
        }
    }
    r.leave();
    return {};
}

}  // namespace

MpResult<void> read_text_map(Reader& r, std::map<std::string, std::string>& out) {
    return read_keyed_map(r, out, [&](std::string& v) -> MpResult<void> {
        auto t = r.read_text();
        if (!t) return unexpected(std::move(t).error());
        v = std::move(*t);
        return {};
    });
}

MpResult<void> read_bytes_map(Reader& r, std::map<std::string, std::vector<uint8_t>>& out) {
    return read_keyed_map(r, out, [&](std::vector<uint8_t>& v) { return r.read_bytes(v); });
}

}  // namespace zendrova_io::msgpack
