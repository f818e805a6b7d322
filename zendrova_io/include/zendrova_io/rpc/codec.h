#pragma once

// The byte encoding of every internode message: no header, no version, no type tags, no
// field names. A receiver decodes by walking the type it expects, so both nodes must hold
// the same declarations field for field and variant for variant.
//
//   unsigned 16/32/64-bit, lengths, counts   0..250 one byte; 0xFB + 2, 0xFC + 4, 0xFD + 8
//                                            bytes little-endian; the shortest form is
//                                            written, longer ones are read; 0xFE, 0xFF and
//                                            a marker wider than the field are refused
//   unsigned 8-bit                           one raw byte
//   signed 32/64-bit                         zigzag (0, -1, 1, -2 -> 0, 1, 2, 3), then as
//                                            the unsigned value of the same width
//   bool                                     0 or 1
//   text                                     length, UTF-8 bytes (refused both ways when
//                                            not strict UTF-8)
//   byte string, list of 8-bit integers      length, raw bytes
//   list                                     count, elements
//   map (text keys)                          count, key and value per entry in ascending
//                                            key order; a repeated key keeps its last value
//   optional                                 0, or 1 and the value
//   pair                                     the two elements
//   fixed 16-byte array                      16 raw bytes
//   UUID                                     0x10, then its 16 bytes
//   record                                   the fields in declaration order
//   trailing optional field                  nothing when empty, else as an optional;
//                                            missing at the end of the input reads as
//                                            empty
//   enumeration                              the variant index as unsigned 32-bit, then
//                                            the variant's fields
//   plain enumeration (a C++ enum)           its value as unsigned 32-bit: the form of an
//                                            enumeration whose variants carry nothing
//
// Each message type is described once, by a specialisation of Describe<T> that lists its
// fields (name and member) in declaration order. The encoder, the decoder and the debug
// text all walk that one list, so the three cannot disagree about fields or their order.
//
// Every function here is pure and may run on any thread.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/uuid.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zendrova_io::rpc {

// How a described type shows in its debug text: a record or a variant with named fields
// as `Name { a: 1, b: 2 }`, a variant holding one value as `Name(value)`, a variant
// without data as `Name`.
enum class Shape { Named, Newtype, Unit };

// How a byte chunk shows in a debug text: as a list of decimal numbers, or as a byte
// literal b"..." (printable ASCII as is, the usual escapes, \xNN for the rest).
enum class BytesStyle { Numbers, Literal };

// One field of a described type: its name and the member that holds it.
template <class C, class M, bool Trailing = false>
struct Field {
    static constexpr bool trailing = Trailing;
    std::string_view name;
    M C::*member;
    BytesStyle style = BytesStyle::Numbers;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
    return {name, member, BytesStyle::Numbers};
}
// A field whose byte chunks show as byte literals in the debug text.
template <class C, class M>
constexpr Field<C, M> literal_field(std::string_view name, M C::*member) {
    return {name, member, BytesStyle::Literal};
}
// An optional field appended to a message after peers already spoke it: written only when
// it holds a value, and read as empty when the input ends before it. So a message without
// it has the bytes it had before the field existed, and a peer that predates the field
// decodes the message all the same (it never looks past the fields it knows). Only the
// last fields of a message that ends its input (a request or reply body) may be trailing.
template <class C, class M>
constexpr Field<C, M, true> trailing_field(std::string_view name, M C::*member) {
    static_assert(std::is_same_v<M, std::optional<typename M::value_type>>,
                  "a trailing field is optional");
    return {name, member, BytesStyle::Numbers};
}

// Specialised once per record and per enumeration variant:
//   template <> struct Describe<VolInfo> {
//       static constexpr std::string_view name = "VolInfo";
//       static constexpr Shape shape = Shape::Named;
//       static constexpr auto fields = std::make_tuple(field("name", &VolInfo::name));
//   };
// A Newtype has exactly one field; a Unit has none.
template <class T>
struct Describe;

template <class T>
concept Described = requires {
    { Describe<T>::name } -> std::convertible_to<std::string_view>;
    Describe<T>::shape;
    Describe<T>::fields;
};

// An enumeration: a type holding one std::variant member `v` whose alternatives are all
// described, and naming itself in `kName`. Its wire index is the alternative's index.
template <class T>
concept Enumeration = requires(T t) {
    typename T::Variant;
    { t.v } -> std::same_as<typename T::Variant&>;
    { T::kName } -> std::convertible_to<std::string_view>;
};

// A plain enumeration: a C++ enum whose values are 0 to `count` - 1, described once by a
// specialisation of DescribeEnum that gives that count and the name of each value:
//   template <> struct DescribeEnum<CommitEffect> {
//       static constexpr uint32_t count = 3;
//       static std::string_view name(CommitEffect e) { return commit_effect_name(e); }
//   };
// A value past the count is refused when read.
template <class E>
struct DescribeEnum;

template <class E>
concept PlainEnumeration = std::is_enum_v<E> && requires(E e) {
    { DescribeEnum<E>::count } -> std::convertible_to<uint32_t>;
    { DescribeEnum<E>::name(e) } -> std::convertible_to<std::string_view>;
};

// Lists reserve room for at most this many bytes of elements before their items are
// read, whatever count the input declares.
inline constexpr size_t kMaxListReserve = 1 << 20;

// The failure texts of the decoder (each is the text inside IoError::Decode).
std::string eof_text(uint64_t missing);
std::string marker_text(unsigned field_bits, uint8_t marker);
std::string bool_text(uint8_t byte);
std::string option_tag_text(uint8_t byte);
std::string utf8_text(std::string_view invalid);
std::string variant_index_text(uint64_t index, size_t count);
std::string uuid_length_text(uint64_t length);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kVarUnsigned =
    std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;
template <class T>
inline constexpr bool kZigzag = std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;

template <class T>
inline constexpr bool kUnsupported = false;

// Calls fn(field) for each field of T's description, in order.
template <class T, class Fn>
constexpr void for_each_field(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, Describe<T>::fields);
}
// As for_each_field, stopping at the first call that returns false; returns false then.
template <class T, class Fn>
constexpr bool all_fields(Fn&& fn) {
    return std::apply([&](const auto&... f) { return (fn(f) && ...); }, Describe<T>::fields);
}

// ---------------------------------------------------------------------------------------
// Encoding. The only failure is a text that is not UTF-8; the first one is kept and the
// rest of the value is still walked (cheaply) but the result is discarded.

class Writer {
public:
    // Most messages fit in this; larger ones grow the vector by doubling.
    static constexpr size_t kInitialCapacity = 256;

    Writer() { out_.reserve(kInitialCapacity); }

    std::vector<uint8_t>& out() { return out_; }
    std::optional<std::string>& failure() { return failure_; }

    void byte(uint8_t b) { out_.push_back(b); }
    void raw(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }

    void varint(uint64_t v) {
        if (v <= 250) {
            out_.push_back(static_cast<uint8_t>(v));
        } else if (v <= 0xffff) {
            le(0xfb, v, 2);
        } else if (v <= 0xffffffffu) {
            le(0xfc, v, 4);
        } else {
            le(0xfd, v, 8);
        }
    }

    void text(std::string_view s);

    void bytes(std::span<const uint8_t> b) {
        varint(b.size());
        raw(b.data(), b.size());
    }

    template <class T>
    void value(const T& v);

private:
    void le(uint8_t marker, uint64_t v, size_t n) {
        const size_t at = out_.size();
        out_.resize(at + 1 + n);
        out_[at] = marker;
        for (size_t i = 0; i < n; ++i) out_[at + 1 + i] = static_cast<uint8_t>(v >> (8 * i));
    }

    std::vector<uint8_t> out_;
    std::optional<std::string> failure_;
};

template <class T>
void Writer::value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        byte(v ? 1 : 0);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        byte(v);
    } else if constexpr (kVarUnsigned<T>) {
        varint(v);
    } else if constexpr (kZigzag<T>) {
        using U = std::make_unsigned_t<T>;
        varint(static_cast<U>((static_cast<U>(v) << 1) ^ static_cast<U>(v >> (sizeof(T) * 8 - 1))));
    } else if constexpr (std::is_same_v<T, std::string>) {
        text(v);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        bytes(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        bytes(v.span());
    } else if constexpr (std::is_same_v<T, Uuid>) {
        byte(16);
        raw(v.bytes.data(), 16);
    } else if constexpr (std::is_same_v<T, std::array<uint8_t, 16>>) {
        raw(v.data(), 16);
    } else if constexpr (IsVector<T>::value) {
        varint(v.size());
        for (const auto& e : v) value(e);
    } else if constexpr (IsOptional<T>::value) {
        if (v) {
            byte(1);
            value(*v);
        } else {
            byte(0);
        }
    } else if constexpr (IsTextMap<T>::value) {
        varint(v.size());
        for (const auto& [k, e] : v) {
            text(k);
            value(e);
        }
    } else if constexpr (IsPair<T>::value) {
        value(v.first);
        value(v.second);
    } else if constexpr (Enumeration<T>) {
        varint(v.v.index());
        std::visit([&](const auto& alt) { value(alt); }, v.v);
    } else if constexpr (PlainEnumeration<T>) {
        varint(static_cast<uint32_t>(v));
    } else if constexpr (Described<T>) {
        for_each_field<T>([&](const auto& f) {
            if constexpr (std::remove_cvref_t<decltype(f)>::trailing) {
                if (!(v.*(f.member)).has_value()) return;
            }
            value(v.*(f.member));
        });
    } else {
        static_assert(kUnsupported<T>, "no wire form for this type");
    }
}

// ---------------------------------------------------------------------------------------
// Decoding: a cursor over the input; the first failure stops the walk and is kept.

class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}

    const std::string& failure() const { return failure_; }

    bool byte(uint8_t& b) {
        if (pos_ >= in_.size()) return fail(eof_text(1));
        b = in_[pos_++];
        return true;
    }

    // An unsigned integer of `bits` (16, 32 or 64) in the variable-length form.
    bool varint(uint64_t& v, unsigned bits) {
        if (pos_ >= in_.size()) return fail(eof_text(1));
        const uint8_t first = in_[pos_];
        if (first <= 250) {
            ++pos_;
            v = first;
            return true;
        }
        size_t n;
        switch (first) {
            case 0xfb:
                n = 2;
                break;
            case 0xfc:
                n = 4;
                break;
            case 0xfd:
                n = 8;
                break;
            default:
                return fail(marker_text(bits, first));
        }
        if (n * 8 > bits) return fail(marker_text(bits, first));
        const size_t remain = in_.size() - pos_;
        if (remain < 1 + n) return fail(eof_text(1 + n - remain));
        v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(in_[pos_ + 1 + i]) << (8 * i);
        pos_ += 1 + n;
        return true;
    }

    // A length-prefixed run of bytes: checks the declared length against what remains
    // before anything is reserved, and yields a view into the input.
    bool run(std::span<const uint8_t>& out) {
        uint64_t len;
        if (!varint(len, 64)) return false;
        const size_t remain = in_.size() - pos_;
        if (len > remain) return fail(eof_text(len - remain));
        out = in_.subspan(pos_, static_cast<size_t>(len));
        pos_ += static_cast<size_t>(len);
        return true;
    }

    bool text(std::string& out);

    bool fixed(uint8_t* dst, size_t n) {
        const size_t remain = in_.size() - pos_;
        if (remain < n) return fail(eof_text(n - remain));
        std::copy_n(in_.data() + pos_, n, dst);
        pos_ += n;
        return true;
    }

    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    bool at_end() const { return pos_ >= in_.size(); }

    template <class T>
    bool value(T& v);

private:
    template <class T, size_t... I>
    bool variant_at(T& v, size_t index, std::index_sequence<I...>) {
        bool ok = false;
        ((index == I ? (ok = value(v.v.template emplace<I>()), true) : false) || ...);
        return ok;
    }

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    std::string failure_;
};

template <class T>
bool Reader::value(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        uint8_t b;
        if (!byte(b)) return false;
        if (b > 1) return fail(bool_text(b));
        v = b == 1;
        return true;
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return byte(v);
    } else if constexpr (kVarUnsigned<T>) {
        uint64_t x;
        if (!varint(x, sizeof(T) * 8)) return false;
        v = static_cast<T>(x);
        return true;
    } else if constexpr (kZigzag<T>) {
        using U = std::make_unsigned_t<T>;
        uint64_t x;
        if (!varint(x, sizeof(T) * 8)) return false;
        const U u = static_cast<U>(x);
        v = static_cast<T>((u >> 1) ^ (~(u & 1) + 1));
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text(v);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        std::span<const uint8_t> r;
        if (!run(r)) return false;
        v.assign(r.begin(), r.end());
        return true;
    } else if constexpr (std::is_same_v<T, Bytes>) {
        std::span<const uint8_t> r;
        if (!run(r)) return false;
        v = Bytes::copy_from(r);
        return true;
    } else if constexpr (std::is_same_v<T, Uuid>) {
        std::span<const uint8_t> r;
        if (!run(r)) return false;
        if (r.size() != 16) return fail(uuid_length_text(r.size()));
        std::copy_n(r.data(), 16, v.bytes.data());
        return true;
    } else if constexpr (std::is_same_v<T, std::array<uint8_t, 16>>) {
        return fixed(v.data(), 16);
    } else if constexpr (IsVector<T>::value) {
        uint64_t n;
        if (!varint(n, 64)) return false;
        using E = typename T::value_type;
        constexpr size_t kCap = kMaxListReserve / (sizeof(E) ? sizeof(E) : 1);
        v.clear();
        v.reserve(static_cast<size_t>(n < kCap ? n : kCap));
        for (uint64_t i = 0; i < n; ++i) {
            if (!value(v.emplace_back())) return false;
        }
        return true;
    } else if constexpr (IsOptional<T>::value) {
        uint8_t tag;
        if (!byte(tag)) return false;
        if (tag == 0) {
            v.reset();
            return true;
        }
        if (tag != 1) return fail(option_tag_text(tag));
        return value(v.emplace());
    } else if constexpr (IsTextMap<T>::value) {
        uint64_t n;
        if (!varint(n, 64)) return false;
        v.clear();
        for (uint64_t i = 0; i < n; ++i) {
            std::string k;
            typename T::mapped_type e{};
            if (!text(k) || !value(e)) return false;
            v.insert_or_assign(v.end(), std::move(k), std::move(e));
        }
        return true;
    } else if constexpr (IsPair<T>::value) {
        return value(v.first) && value(v.second);
    } else if constexpr (Enumeration<T>) {
        uint64_t index;
        if (!varint(index, 32)) return false;
        constexpr size_t kCount = std::variant_size_v<typename T::Variant>;
        if (index >= kCount) return fail(variant_index_text(index, kCount));
        return variant_at(v, static_cast<size_t>(index), std::make_index_sequence<kCount>{});
    } else if constexpr (PlainEnumeration<T>) {
        uint64_t index;
        if (!varint(index, 32)) return false;
        constexpr size_t kCount = DescribeEnum<T>::count;
        if (index >= kCount) return fail(variant_index_text(index, kCount));
        v = static_cast<T>(index);
        return true;
    } else if constexpr (Described<T>) {
        return all_fields<T>([&](const auto& f) {
            if constexpr (std::remove_cvref_t<decltype(f)>::trailing) {
                if (at_end()) {
                    (v.*(f.member)).reset();
                    return true;
                }
            }
            return value(v.*(f.member));
        });
    } else {
        static_assert(kUnsupported<T>, "no wire form for this type");
    }
}

// ---------------------------------------------------------------------------------------
// Debug text.

void debug_byte_literal(std::string& out, std::span<const uint8_t> bytes);
void debug_numbers(std::string& out, std::span<const uint8_t> bytes);
void debug_text(std::string& out, std::string_view text);

template <class T>
void debug_value(std::string& out, const T& v, BytesStyle style = BytesStyle::Numbers);

template <class T>
void debug_fields(std::string& out, const T& v) {
    using D = Describe<T>;
    out += D::name;
    if constexpr (D::shape == Shape::Newtype) {
        static_assert(std::tuple_size_v<std::remove_cv_t<decltype(D::fields)>> == 1);
        out += '(';
        for_each_field<T>([&](const auto& f) { debug_value(out, v.*(f.member), f.style); });
        out += ')';
    } else if constexpr (D::shape == Shape::Named) {
        out += " { ";
        bool first = true;
        for_each_field<T>([&](const auto& f) {
            if (!first) out += ", ";
            first = false;
            out += f.name;
            out += ": ";
            debug_value(out, v.*(f.member), f.style);
        });
        out += " }";
    } else {
        static_assert(std::tuple_size_v<std::remove_cv_t<decltype(D::fields)>> == 0);
    }
}

template <class T>
void debug_value(std::string& out, const T& v, BytesStyle style) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        debug_text(out, v);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> ||
                         std::is_same_v<T, std::array<uint8_t, 16>>) {
        if (style == BytesStyle::Literal) {
            debug_byte_literal(out, v);
        } else {
            debug_numbers(out, v);
        }
    } else if constexpr (std::is_same_v<T, Bytes>) {
        if (style == BytesStyle::Literal) {
            debug_byte_literal(out, v.span());
        } else {
            debug_numbers(out, v.span());
        }
    } else if constexpr (std::is_same_v<T, Uuid>) {
        out += v.to_string();
    } else if constexpr (IsVector<T>::value) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            debug_value(out, v[i], style);
        }
        out += ']';
    } else if constexpr (IsOptional<T>::value) {
        if (v) {
            out += "Some(";
            debug_value(out, *v, style);
            out += ')';
        } else {
            out += "None";
        }
    } else if constexpr (IsTextMap<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out += ", ";
            first = false;
            debug_text(out, k);
            out += ": ";
            debug_value(out, e, style);
        }
        out += '}';
    } else if constexpr (IsPair<T>::value) {
        out += '(';
        debug_value(out, v.first, style);
        out += ", ";
        debug_value(out, v.second, style);
        out += ')';
    } else if constexpr (Enumeration<T>) {
        std::visit([&](const auto& alt) { debug_fields(out, alt); }, v.v);
    } else if constexpr (PlainEnumeration<T>) {
        out += DescribeEnum<T>::name(v);
    } else if constexpr (Described<T>) {
        debug_fields(out, v);
    } else {
        static_assert(kUnsupported<T>, "no debug form for this type");
    }
}

}  // namespace detail

// Encodes `value` into a new byte vector. Fails with IoError::Encode only when a text
// inside it is not strict UTF-8 (no peer would accept it); nothing else can fail.
template <class T>
Result<std::vector<uint8_t>, IoError> encode(const T& value) {
    detail::Writer w;
    w.value(value);
    if (w.failure()) return unexpected(IoError::encode(std::move(*w.failure())));
    return std::move(w.out());
}

// Decodes one T from the start of `bytes`; bytes after a complete value are ignored.
// Every text and byte string is copied out, so the input may go as soon as this returns.
// Fails with IoError::Decode carrying the first failure's text; no partial value is
// returned.
template <class T>
Result<T, IoError> decode(std::span<const uint8_t> bytes) {
    detail::Reader r(bytes);
    T value{};
    if (!r.value(value)) return unexpected(IoError::decode(r.failure()));
    return value;
}

// The one-line debug text of a message value, e.g. `Vol(VolInfo { name: "data" })`.
template <class T>
std::string debug_text(const T& value) {
    std::string out;
    detail::debug_value(out, value);
    return out;
}

}  // namespace zendrova_io::rpc
