#include "zendrova_io/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zendrova_io {
namespace {

TEST(Utf8Test, StrictValidation) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii, longer than eight bytes", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac and \xf0\x9f\x98\x80", true},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"abcdefgh\xff", false},      // stray byte after a fast ASCII run
        {"\x80", false},              // continuation byte first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

TEST(Utf8Test, FaultPosition) {
    const struct {
        std::string text;
        std::optional<Utf8Fault> fault;
    } cases[] = {
        {"caf\xc3\xa9", std::nullopt},
        {"abc\xff", Utf8Fault{3, 1}},
        {"abcdefgh\x80x", Utf8Fault{8, 1}},
        {"a\xc0\xaf", Utf8Fault{1, 1}},     // overlong lead
        {"\xe0\x80\xaf", Utf8Fault{0, 1}},  // overlong, found at its second byte
        {"\xed\xa0\x80", Utf8Fault{0, 1}},  // surrogate
        {"\xe2\x82"
         "A",
         Utf8Fault{0, 2}},  // bad third byte
        {"\xf0\x9f\x98"
         "A",
         Utf8Fault{0, 3}},                               // bad fourth byte
        {"\xf4\x90\x80\x80", Utf8Fault{0, 1}},           // above U+10FFFF
        {"ok\xf0\x9f\x98", Utf8Fault{2, std::nullopt}},  // ends inside a sequence
        {"\xc3", Utf8Fault{0, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8_fault(c.text), c.fault);
        EXPECT_EQ(is_valid_utf8(c.text), !c.fault.has_value());
    }
}

TEST(Utf8Test, LossyReplacesEachInvalidSequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string text;
        std::string lossy;
    } cases[] = {
        {"", ""},
        {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82z", r + "z"},               // a lead and one good continuation
        {"\xE0\x80", r + r},                  // overlong: two sequences of one byte
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"ok\xF0\x9F\x98", "ok" + r},         // cut off inside the last character
        {"\xC3\xA9\x80\xC3\xA9", "\xC3\xA9" + r + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(utf8_lossy(c.text), c.lossy);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.text)));
    }
}

TEST(Utf8Test, WhiteSpaceLength) {
    const struct {
        std::string text;
        size_t len;
    } cases[] = {
        {"", 0},
        {"a ", 0},
        {" x", 1},
        {"\t", 1},
        {"\r\n", 1},
        {"\x0b", 1},
        {"\x0c", 1},
        {"\xc2\x85", 2},                      // U+0085
        {"\xc2\xa0", 2},                      // U+00A0
        {"\xc2\xa1", 0},                      // U+00A1
        {"\xe1\x9a\x80", 3},                  // U+1680
        {"\xe2\x80\x80", 3},                  // U+2000
        {"\xe2\x80\x8a", 3},                  // U+200A
        {"\xe2\x80\x8b", 0},                  // U+200B, zero width space, not White_Space
        {"\xe2\x80\xa8", 3},                  // U+2028
        {"\xe2\x80\xaf", 3},                  // U+202F
        {"\xe2\x81\x9f", 3},                  // U+205F
        {"\xe3\x80\x80", 3},                  // U+3000
        {"\xe2\x80", 0},                      // cut short
        {std::string("\xe2\x80\x05", 3), 0},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(white_space_len(c.text), c.len);
    }
}

}  // namespace
}  // namespace zendrova_io
