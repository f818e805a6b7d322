/*
 * Pins the binary wire format in both directions: values are encoded and compared as hexadecimal
 * text, and hexadecimal text is decoded and compared as values or as failure messages. Small
 * integers take one byte, larger ones a marker byte followed by 2, 4 or 8 bytes with the lowest
 * first; lengths, counts and variant indexes are integers of the same kind. The tests share no
 * state and can run in any order.
 */
#include "zendrova_io/rpc/codec.h"

#include "rpc/hex.h"
#include "zendrova_io/rpc/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_io::rpc {
namespace {

using testing::hex;
using testing::to_hex;

// The error text is streamed only when the expectation fails, so error() is not called on a
// success. EXPECT lets the function go on after a failure, which is why the return checks bytes
// again before reading it.
template <class T>
std::string encoded_hex(const T& value) {
    auto bytes = encode(value);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
    return bytes ? to_hex(*bytes) : "";
}

// The decode failure of `bytes` read as T: the whole display text, or "ok".
template <class T>
std::string failure_of(const std::vector<uint8_t>& bytes) {
    auto r = decode<T>(bytes);
    return r ? "ok" : r.error().message();
}

// The values sit on both sides of each change of form: 250 is the last one-byte value, 251 needs
// marker fb and two bytes, 65536 marker fc and four, 4294967296 marker fd and eight.
TEST(CodecTest, UnsignedVariableLengthForms) {
    const struct {
        uint64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {250, "fa"},
        {251, "fb fb 00"},
        {65535, "fb ff ff"},
        {65536, "fc 00 00 01 00"},
        {4294967295u, "fc ff ff ff ff"},
        {4294967296ull, "fd 00 00 00 00 01 00 00 00"},
        {std::numeric_limits<uint64_t>::max(), "fd ff ff ff ff ff ff ff ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(encoded_hex(c.value), c.bytes);
        auto back = decode<uint64_t>(hex(c.bytes));
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, c.value);
    }
}

// Zigzag sends v >= 0 to 2v and v < 0 to -2v - 1, so small magnitudes stay short whatever the
// sign: -2 becomes 3. The 32-bit minimum becomes 4294967295 and the maximum 4294967294, hence ff
// or fe in the lowest byte.
TEST(CodecTest, SignedValuesAreZigzagged) {
    EXPECT_EQ(encoded_hex(int64_t{0}), "00");
    EXPECT_EQ(encoded_hex(int64_t{-1}), "01");
    EXPECT_EQ(encoded_hex(int64_t{1}), "02");
    EXPECT_EQ(encoded_hex(int64_t{-2}), "03");
    EXPECT_EQ(encoded_hex(std::numeric_limits<int32_t>::min()), "fc ff ff ff ff");
    EXPECT_EQ(encoded_hex(std::numeric_limits<int32_t>::max()), "fc fe ff ff ff");
    // The 64-bit limits use the whole unsigned range after zigzag, while -125 becomes 249, which
    // fits one byte, and 126 becomes 252, which needs marker fb.
    for (int64_t v : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      int64_t{-125}, int64_t{126}}) {
        SCOPED_TRACE(v);
        auto back = decode<int64_t>(*encode(v));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, v);
    }
    auto min32 = decode<int32_t>(hex("fc ff ff ff ff"));
    ASSERT_TRUE(min32.has_value());
    EXPECT_EQ(*min32, std::numeric_limits<int32_t>::min());
}

TEST(CodecTest, TextsOptionalsAndBytes) {
    EXPECT_EQ(encoded_hex(std::string("abc")), "03 61 62 63");
    EXPECT_EQ(encoded_hex(std::string()), "00");
    EXPECT_EQ(encoded_hex(std::vector<uint8_t>{}), "00");
    EXPECT_EQ(encoded_hex(std::optional<std::string>()), "00");
    // A present empty text keeps its tag and a zero length, so it stays distinct from an absent
    // one, which is the single byte 00.
    EXPECT_EQ(encoded_hex(std::optional<std::string>("")), "01 00");
    // A byte string and a list of 8-bit integers are the same bytes on the wire.
    EXPECT_EQ(encoded_hex(std::vector<uint8_t>{1, 255}), "02 01 ff");
    EXPECT_EQ(encoded_hex(Bytes::copy_from(std::string_view("\x01\xff", 2))), "02 01 ff");
    EXPECT_EQ(encoded_hex(std::make_pair(std::string("k"), true)), "01 6b 01");
    // A fixed-size array has no length on the wire: the leading 09 is gid[0] itself and the output
    // is exactly 16 bytes.
    std::array<uint8_t, 16> gid{};
    gid[0] = 9;
    EXPECT_EQ(encoded_hex(gid), "09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

// A decoder takes a longer form as long as it is no wider than the field, so fb 05 00 reads as 5
// although the encoder writes 05. Decoding and encoding again therefore need not give back the
// received bytes.
TEST(CodecTest, LongerFormsAreReadButNeverWritten) {
    auto five = decode<uint32_t>(hex("fb 05 00"));
    ASSERT_TRUE(five.has_value());
    EXPECT_EQ(*five, 5u);
    auto five64 = decode<uint64_t>(hex("fd 05 00 00 00 00 00 00 00"));
    ASSERT_TRUE(five64.has_value());
    EXPECT_EQ(*five64, 5u);
    EXPECT_EQ(encoded_hex(uint64_t{5}), "05");
}

TEST(CodecTest, TrailingBytesAreIgnored) {
    // 00 selects DiskInfo and 03 is its disk index; ff would be a reserved marker if the decoder
    // went on to read it as an integer.
    auto r = decode<Request>(hex("00 03 ff ff 17"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, Request(Request::DiskInfo{3}));
}

// Entries are written in key order whatever the insertion order, but accepted in any order. The
// count is of entries on the wire: 3 entries with keys a, b, a decode to 2 keys, with a holding
// the later value 3.
TEST(CodecTest, MapsComeBackSortedWithTheLastValueOfARepeatedKey) {
    TextMap m{{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(encoded_hex(m), "02 01 61 01 31 01 62 01 32");
    auto unordered = decode<TextMap>(hex("02 01 62 01 32 01 61 01 31"));
    ASSERT_TRUE(unordered.has_value());
    EXPECT_EQ(*unordered, (TextMap{{"a", "1"}, {"b", "2"}}));
    auto repeated = decode<TextMap>(hex("03 01 61 01 31 01 62 01 32 01 61 01 33"));
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(*repeated, (TextMap{{"a", "3"}, {"b", "2"}}));
}

// Each malformed input with the exact display text of its failure.
TEST(CodecTest, MalformedInputs) {
    struct Case {
        const char* what;
        std::string text;  // "ok" when it decodes
        std::string want;
    };
    const std::string kEof1 = "decode: unexpected end of input: 1 byte missing";
    // A marker's width is judged before its bytes are fetched, so fc alone in a 16-bit field
    // reports the width, not missing bytes. The list count of 2^40 is not refused by itself;
    // reading the first item fails for want of 1 byte. In UTF-8, e2 82 is a good start of a
    // sequence: followed by 41 it is invalid over 2 bytes, but at the end of the text it is an
    // unfinished sequence.
    const Case cases[] = {
        {"empty response", failure_of<Response>({}), kEof1},
        {"empty request", failure_of<Request>({}), kEof1},
        {"text of 1000 with 10 left",
         failure_of<std::string>(hex("fb e8 03 30 31 32 33 34 35 36 37 38 39")),
         "decode: unexpected end of input: 990 bytes missing"},
        {"marker cut short", failure_of<uint64_t>(hex("fc 01 02")),
         "decode: unexpected end of input: 2 bytes missing"},
        {"response index 21", failure_of<Response>(hex("15")),
         "decode: invalid value: integer `21`, expected variant index 0 <= i < 21"},
        {"response index 300", failure_of<Response>(hex("fb 2c 01")),
         "decode: invalid value: integer `300`, expected variant index 0 <= i < 21"},
        {"request index 30", failure_of<Request>(hex("1e")),
         "decode: invalid value: integer `30`, expected variant index 0 <= i < 30"},
        {"wire error index 10", failure_of<WireError>(hex("0a")),
         "decode: invalid value: integer `10`, expected variant index 0 <= i < 10"},
        {"commit effect 3", failure_of<Response>(hex("08 00 00 03")),
         "decode: invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"index wider than 32 bits", failure_of<Response>(hex("fd 00 00 00 00 01 00 00 00")),
         "decode: integer marker 253 announces 64 bits for a field of 32 bits"},
        {"32-bit marker in a 16-bit field", failure_of<uint16_t>(hex("fc 05 00 00 00")),
         "decode: integer marker 252 announces 32 bits for a field of 16 bits"},
        {"64-bit marker in a 16-bit disk index",
         failure_of<Request>(hex("00 fd 01 00 00 00 00 00 00 00")),
         "decode: integer marker 253 announces 64 bits for a field of 16 bits"},
        {"64-bit marker in a 32-bit field", failure_of<uint32_t>(hex("fd 05 00 00 00 00 00 00 00")),
         "decode: integer marker 253 announces 64 bits for a field of 32 bits"},
        {"marker before a cut is judged first", failure_of<uint16_t>(hex("fc")),
         "decode: integer marker 252 announces 32 bits for a field of 16 bits"},
        {"FE", failure_of<uint64_t>(hex("fe 00 00")),
         "decode: integer marker 254 is reserved (field of 64 bits)"},
        {"FF as a text length", failure_of<std::string>(hex("ff")),
         "decode: integer marker 255 is reserved (field of 64 bits)"},
        {"FE as a request index", failure_of<Request>(hex("fe")),
         "decode: integer marker 254 is reserved (field of 32 bits)"},
        {"bool 2", failure_of<Request>(hex("04 00 01 62 02")),
         "decode: invalid bool byte 2, expected 0 or 1"},
        {"option tag 2", failure_of<Request>(hex("0f 00 00 01 76 01 70 02 01 78 01")),
         "decode: invalid option tag 2, expected 0 to 1"},
        {"invalid UTF-8 byte", failure_of<Request>(hex("01 00 02 61 ff")),
         "decode: text is not UTF-8: valid up to byte 1, then an invalid sequence of 1 byte"},
        {"surrogate", failure_of<std::string>(hex("04 61 ed a0 80")),
         "decode: text is not UTF-8: valid up to byte 1, then an invalid sequence of 1 byte"},
        {"bad continuation", failure_of<std::string>(hex("03 e2 82 41")),
         "decode: text is not UTF-8: valid up to byte 0, then an invalid sequence of 2 bytes"},
        {"text ends inside a sequence", failure_of<std::string>(hex("03 61 e2 82")),
         "decode: text is not UTF-8: valid up to byte 1, then it ends inside a sequence"},
        {"UUID of 15 bytes",
         failure_of<FormatJson>(hex("01 00 0f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 04 01")),
         "decode: UUID parsing failed: invalid length: expected 16 bytes, found 15"},
        {"list count past the items",
         failure_of<std::vector<FileInfo>>(hex("fd 00 00 00 00 00 01 00 00")), kEof1},
        {"byte string past the end", failure_of<Request>(hex("15 00 01 76 01 70 05 01 02")),
         "decode: unexpected end of input: 3 bytes missing"},
        {"gid cut short", failure_of<LocalRdmaEndpoint>(hex("00 00 01 02 03")),
         "decode: unexpected end of input: 13 bytes missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, c.want);
    }
}

TEST(CodecTest, EncodingRefusesTextThatIsNotUtf8) {
    Response reply = Response::Strings{{"fine", std::string("bad\xff", 4)}};
    auto r = encode(reply);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::Encode);
    EXPECT_EQ(r.error().message(),
              "encode: text is not UTF-8: valid up to byte 3, then an invalid sequence of 1 byte");
    // Map keys and texts deep inside records are checked as well.
    FileInfo fi;
    // c0 af is an overlong spelling of a slash, which UTF-8 forbids; the value is plain ASCII, so
    // the key alone must cause the failure.
    fi.metadata[std::string("\xc0\xaf")] = "v";
    EXPECT_FALSE(encode(Response(Response::File{fi})).has_value());
}

}  // namespace
}  // namespace zendrova_io::rpc
