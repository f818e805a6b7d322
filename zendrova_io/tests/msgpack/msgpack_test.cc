/*
 * Checks MessagePack encoding and decoding against literal byte sequences. On the writing side a
 * Writer sends its output to a sink, which either stores the bytes or just counts them. On the
 * reading side a Reader walks a byte buffer; a refused value makes the call return false and
 * leaves a message in error(). A reader keeps its position and its failure state, so the tests
 * build a fresh one for each input and integer width.
 */
#include "zendrova_io/msgpack.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace zendrova_io::msgpack {
namespace {

using Bytes8 = std::vector<uint8_t>;

// Runs f against a Writer backed by a local vector and returns the bytes. Taking f as a template
// parameter lets callers pass lambdas with an auto parameter.
template <class F>
Bytes8 written(F&& f) {
    Bytes8 out;
    VectorSink sink(out);
    Writer w(sink);
    f(w);
    // ASSERT_TRUE would not compile here, because it returns void from a function that returns
    // bytes.
    EXPECT_TRUE(w.ok());
    return out;
}

// The values sit at size boundaries, where a wrong comparison would pick the wrong form: 127 fits
// in one byte, 128 needs the 0xcc prefix. A non-negative signed value takes the unsigned form, so
// sint(200) gives 0xcc 200. Negative values are big-endian two's complement: -129 is 65536 - 129 =
// 65407, or 0xff7f.
TEST(MsgpackWriterTest, SmallestForms) {
    const struct {
        const char* name;
        Bytes8 got;
        Bytes8 want;
    } cases[] = {
        {"uint 0", written([](auto& w) { w.uint(0); }), {0x00}},
        {"uint 127", written([](auto& w) { w.uint(127); }), {0x7f}},
        {"uint 128", written([](auto& w) { w.uint(128); }), {0xcc, 0x80}},
        {"uint 255", written([](auto& w) { w.uint(255); }), {0xcc, 0xff}},
        {"uint 256", written([](auto& w) { w.uint(256); }), {0xcd, 0x01, 0x00}},
        {"uint 65536", written([](auto& w) { w.uint(65536); }), {0xce, 0, 1, 0, 0}},
        {"uint 2^32", written([](auto& w) { w.uint(1ull << 32); }), {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"sint 5", written([](auto& w) { w.sint(5); }), {0x05}},
        {"sint 200", written([](auto& w) { w.sint(200); }), {0xcc, 200}},
        {"sint -1", written([](auto& w) { w.sint(-1); }), {0xff}},
        {"sint -32", written([](auto& w) { w.sint(-32); }), {0xe0}},
        {"sint -33", written([](auto& w) { w.sint(-33); }), {0xd0, 0xdf}},
        {"sint -129", written([](auto& w) { w.sint(-129); }), {0xd1, 0xff, 0x7f}},
        {"sint -32769", written([](auto& w) { w.sint(-32769); }), {0xd2, 0xff, 0xff, 0x7f, 0xff}},
        {"sint min",
         written([](auto& w) { w.sint(std::numeric_limits<int64_t>::min()); }),
         {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"str a", written([](auto& w) { w.str("a"); }), {0xa1, 'a'}},
        {"bool",
         written([](auto& w) {
             w.boolean(true);
             w.boolean(false);
         }),
         {0xc3, 0xc2}},
        {"map 15", written([](auto& w) { w.map_header(15); }), {0x8f}},
        {"map 16", written([](auto& w) { w.map_header(16); }), {0xde, 0x00, 0x10}},
        {"array 16", written([](auto& w) { w.array_header(16); }), {0xdc, 0x00, 0x10}},
        {"array 65536", written([](auto& w) { w.array_header(65536); }), {0xdd, 0, 1, 0, 0}},
        {"bytes",
         written([](auto& w) {
             // The bytes go out as an array of integers, not as binary data: 0x92 opens two
             // elements, and 0x80 is above 127, so it takes two bytes itself.
             w.byte_array(Bytes8{0x01, 0x80});
         }),
         {0x92, 0x01, 0xcc, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
    // String length boundaries: 31 fixstr, 32 str8, 256 str16, 65536 str32.
    for (auto [len, head] : std::initializer_list<std::pair<size_t, Bytes8>>{
             {31, {0xbf}}, {32, {0xd9, 32}}, {256, {0xda, 1, 0}}, {65536, {0xdb, 0, 1, 0, 0}}}) {
        SCOPED_TRACE(len);
        std::string s(len, 'x');
        Bytes8 out = written([&](auto& w) { w.str(s); });
        // Must hold before the next line, which steps head.size() bytes into out.
        ASSERT_EQ(out.size(), head.size() + len);
        EXPECT_EQ(Bytes8(out.begin(), out.begin() + head.size()), head);
    }
}

TEST(MsgpackWriterTest, CountingMatchesWriting) {
    // Both passes must make the same calls in the same order. The size is 1 + 2 + 5 + 303 + 83 =
    // 394 bytes; the last term is a three-byte array header plus 40 elements of two bytes.
    CountingSink counter;
    Writer c(counter);
    Bytes8 out = written([](auto& w) {
        w.map_header(2);
        w.str("k");
        w.sint(-100000);
        w.str(std::string(300, 'y'));
        w.byte_array(Bytes8(40, 0xff));
    });
    c.map_header(2);
    c.str("k");
    c.sint(-100000);
    c.str(std::string(300, 'y'));
    c.byte_array(Bytes8(40, 0xff));
    EXPECT_EQ(counter.count(), out.size());
}

// The value decides, not its encoded width: 200 stored in eight bytes still reads into a uint8_t.
// The last two rows share the payload 80 00 00 00; as unsigned it is 2147483648, one above the
// int32_t maximum, and as signed it is the int32_t minimum.
TEST(MsgpackReaderTest, IntegersInAnyFormThatFits) {
    const struct {
        Bytes8 in;
        bool fits_u8;
        bool fits_i32;
        int64_t value;
    } cases[] = {
        {{0x05}, true, true, 5},
        {{0xcf, 0, 0, 0, 0, 0, 0, 0, 200}, true, true, 200},
        {{0xd3, 0, 0, 0, 0, 0, 0, 0, 7}, true, true, 7},
        {{0xd0, 0x05}, true, true, 5},
        {{0xff}, false, true, -1},
        {{0xcd, 0x01, 0x00}, false, true, 256},
        {{0xce, 0x80, 0, 0, 0}, false, false, 2147483648ll},
        {{0xd2, 0x80, 0, 0, 0}, false, true, -2147483648ll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Reader r8(c.in);
        uint8_t u8 = 0;
        EXPECT_EQ(r8.read_int(u8), c.fits_u8);
        // A value out of range marks the reader itself as failed, besides making the call return
        // false.
        EXPECT_EQ(r8.failed(), !c.fits_u8);
        if (c.fits_u8) {
            EXPECT_EQ(u8, c.value);
        }
        Reader r32(c.in);
        int32_t i32 = 0;
        EXPECT_EQ(r32.read_int(i32), c.fits_i32);
        if (c.fits_i32) {
            EXPECT_EQ(i32, c.value);
        }
        Reader r64(c.in);
        int64_t i64 = 0;
        ASSERT_TRUE(r64.read_int(i64));
        EXPECT_EQ(i64, c.value);
    }
    // A uint64 above the signed range does not fit i64; other types are refused.
    const Bytes8 big_in = {0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0};
    // The input is 2^63, one more than the int64_t maximum.
    Reader big(big_in);
    int64_t i64;
    EXPECT_FALSE(big.read_int(i64));
    EXPECT_NE(big.error().msg.find("out of range for i64"), std::string::npos);
    // Nil, true, a string and a float32 zero: no conversion is tried, even for a float with an
    // integral value.
    for (Bytes8 in : {Bytes8{0xc0}, Bytes8{0xc3}, Bytes8{0xa1, 'a'}, Bytes8{0xca, 0, 0, 0, 0}}) {
        Reader r(in);
        uint64_t u64;
        EXPECT_FALSE(r.read_int(u64));
    }
}

TEST(MsgpackReaderTest, BytesAsArrayOrBinary) {
    // The elements use three integer forms (fixint, uint8 and int8), so 0xd0 0x7f has to come out
    // as the single byte 0x7f.
    const Bytes8 array_form = {0x93, 0x01, 0xcc, 0x80, 0xd0, 0x7f};
    const Bytes8 bin_form = {0xc4, 0x03, 0x01, 0x80, 0x7f};
    for (const Bytes8& in : {array_form, bin_form}) {
        Reader r(in);
        Bytes8 out;
        ASSERT_TRUE(r.read_bytes(out));
        EXPECT_EQ(out, (Bytes8{0x01, 0x80, 0x7f}));
        EXPECT_EQ(r.remaining(), 0u);
    }
    const Bytes8 bad_in = {0x91, 0xcd, 0x01, 0x00};
    Reader bad(bad_in);  // 256 does not fit a byte
    Bytes8 out;
    EXPECT_FALSE(bad.read_bytes(out));

    std::array<uint8_t, 16> id{};
    Bytes8 bin16 = {0xc4, 16};
    // Two header bytes plus 16 of payload make 18. id starts zeroed, so a set last element shows
    // that the copy reached the end.
    bin16.resize(18, 0xaa);
    Reader r16(bin16);
    ASSERT_TRUE(r16.read_bytes16(id));
    EXPECT_EQ(id[15], 0xaa);
    // One byte too many is refused rather than cut to 16.
    Bytes8 bin17 = {0xc4, 17};
    bin17.resize(19, 0xaa);
    Reader r17(bin17);
    EXPECT_FALSE(r17.read_bytes16(id));
}

TEST(MsgpackReaderTest, SkipHonoursDepthLimit) {
    // n nested arrays: [[[...]]]
    auto nested = [](size_t n) {
        // Gives n - 1 one-element arrays around an empty innermost one. n must be at least 1,
        // since back() needs an element.
        Bytes8 v(n, 0x91);
        v.back() = 0x90;
        return v;
    };
    const Bytes8 ok_in = nested(1023);
    Reader ok(ok_in);
    EXPECT_TRUE(ok.skip());
    const Bytes8 deep_in = nested(1024);
    Reader deep(deep_in);
    ASSERT_FALSE(deep.skip());
    EXPECT_NE(deep.error().msg.find("nesting deeper than 1023"), std::string::npos);
    // A limit counts levels the caller already entered.
    Bytes8 in = {0x91};
    // The array opened below plus these 1022 levels reach 1023 exactly, so skip has to succeed
    // from inside the outer array.
    auto inner = nested(1022);
    in.insert(in.end(), inner.begin(), inner.end());
    Reader outer(in);
    uint64_t n;
    ASSERT_TRUE(outer.enter_array(n));
    EXPECT_TRUE(outer.skip());
}

// The value is a single map, so one skip call must pass over all its keys and values. Keys need
// not be strings: nil, a float and arrays appear as keys too.
TEST(MsgpackReaderTest, SkipsEveryType) {
    const Bytes8 value = {
        0x89,                                                       // map of 9 entries
        0xc0, 0xc2,                                                 // nil: false
        0xca, 0,    0,   0,    0,    0xcb, 0, 0, 0, 0, 0, 0, 0, 0,  // float32: float64
        0xd4, 1,    2,   0xd8, 1,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // fixext
        0xc7, 1,    5,   0xaa, 0xc4, 2,    1, 2,              // ext8: bin8
        0xd9, 1,    'x', 0xcf, 0,    0,    0, 0, 0, 0, 0, 0,  // str8: uint64
        0xe5, 0xd3, 0,   0,    0,    0,    0, 0, 0, 0,        // negfixint: int64
        0x90, 0x80,                                           // []: {}
        0xdc, 0,    1,   0x01, 0xde, 0,    1, 1, 2,           // array16: map16
        0x01, 0x02,
    };
    Reader r(value);
    ASSERT_TRUE(r.skip());
    EXPECT_EQ(r.remaining(), 0u);
    // Containers entered on the way must be left again, or later values would have less of the
    // depth limit to use.
    EXPECT_EQ(r.depth(), 0u);
    // Truncated inputs are refused, never read past the end.
    for (size_t len = 0; len < value.size(); ++len) {
        SCOPED_TRACE(len);
        Reader t(std::span<const uint8_t>(value).first(len));
        EXPECT_FALSE(t.skip());
    }
    const Bytes8 reserved_in = {0xc1};
    // 0xc1 is the one lead byte that MessagePack leaves unused.
    Reader reserved(reserved_in);
    EXPECT_FALSE(reserved.skip());
}

TEST(MsgpackReaderTest, RecordFormsAndFaults) {
    // Static, so that the lambda below can name it without a capture. An index into it is a
    // field's position, its bit in the required mask and the number passed to the callback.
    static constexpr std::array<std::string_view, 3> kFields = {"a", "b", "c"};
    struct Got {
        uint64_t a = 0, b = 0, c = 0;
    };
    auto read = [](const Bytes8& in, Got& got) {
        Reader r(in);
        std::string error;
        // The mask 0b011 makes a and b required and leaves c optional. Any key has already been
        // consumed when the callback runs, so it reads just the value from the same reader.
        if (!read_record(r, kFields, 0b011, [&](uint32_t i) {
                return r.read_int(i == 0 ? got.a : i == 1 ? got.b : got.c);
            })) {
            error = r.error().msg;
            // The caller takes an empty string as acceptance, so a refusal without a message would
            // pass for success.
            EXPECT_FALSE(error.empty());
        }
        return error;
    };
    // Names and positions address the same fields: in the duplicate row, key 0 repeats "a" after
    // it came by name. In the unknown row, "z" with a nested array and position 7 with nil are
    // skipped, and b still reads correctly after them. A positional array may stop after b but may
    // not exceed three values.
    const struct {
        const char* name;
        Bytes8 in;
        const char* error;  // nullptr: accepted with a=1, b=2
    } cases[] = {
        {"names", {0x82, 0xa1, 'a', 1, 0xa1, 'b', 2}, nullptr},
        {"reverse order", {0x82, 0xa1, 'b', 2, 0xa1, 'a', 1}, nullptr},
        {"binary names", {0x82, 0xc4, 1, 'a', 1, 0xc4, 1, 'b', 2}, nullptr},
        {"positions", {0x82, 0x00, 1, 0x01, 2}, nullptr},
        {"unknown name and position skipped",
         {0x84, 0xa1, 'a', 1, 0xa1, 'z', 0x91, 0x80, 0x07, 0xc0, 0xa1, 'b', 2},
         nullptr},
        {"positional", {0x92, 1, 2}, nullptr},
        {"duplicate", {0x83, 0xa1, 'a', 1, 0xa1, 'b', 2, 0x00, 3}, "duplicate field \"a\""},
        {"missing required", {0x81, 0xa1, 'a', 1}, "missing field \"b\""},
        {"positional too short", {0x91, 1}, "missing field \"b\""},
        {"positional too long", {0x94, 1, 2, 3, 4}, "4 values, at most 3"},
        {"bad key type", {0x81, 0xc0, 1}, "expected field name or position"},
        {"not a record", {0xa1, 'a'}, "expected map or array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Got got;
        const std::string error = read(c.in, got);
        if (c.error == nullptr) {
            ASSERT_EQ(error, "");
            EXPECT_EQ(got.a, 1u);
            EXPECT_EQ(got.b, 2u);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(MsgpackReaderTest, TextMapsRefuseDuplicatesAndBadUtf8) {
    std::map<std::string, std::string> m;
    const Bytes8 ok_in = {0x82, 0xa1, 'b', 0xa1, '2', 0xa1, 'a', 0xa1, '1'};
    Reader ok(ok_in);
    ASSERT_TRUE(read_text_map(ok, m));
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    const Bytes8 dup_in = {0x82, 0xa1, 'a', 0xa1, '1', 0xa1, 'a', 0xa1, '2'};
    Reader dup(dup_in);
    // A repeated key is an error; neither the first nor the last value wins.
    EXPECT_FALSE(read_text_map(dup, m));
    const Bytes8 accented_in = {0x81, 0xa1, 'a', 0xa2, 0xc3, 0xa9};  // "é"
    Reader accented(accented_in);
    ASSERT_TRUE(read_text_map(accented, m));
    // m is not cleared between reads, so this also needs the old value of "a" to be gone.
    EXPECT_EQ(m.at("a"), "\xc3\xa9");
    const Bytes8 utf8_in = {0x81, 0xa1, 'a', 0xa2, 0xc0, 0x80};  // overlong NUL
    Reader utf8(utf8_in);
    EXPECT_FALSE(read_text_map(utf8, m));
}

}  // namespace
}  // namespace zendrova_io::msgpack
