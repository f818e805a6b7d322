/*
 * Checks the ASCII helpers against fixed inputs, above all the bytes that lie just outside the
 * letter, digit and white space sets.
 */
#include "zendrova_io/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zendrova_io {
namespace {

TEST(AsciiTest, CaseFoldingLeavesNonAsciiBytesAlone) {
    EXPECT_EQ(ascii_lower("Content-TYPE@[`z"), "content-type@[`z");
    EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // "ÉTé": only the T folds
    EXPECT_TRUE(ascii_iequals("Chunked", "cHUNKED"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals("chunked", "chunke"));
    EXPECT_FALSE(ascii_iequals("@", "`"));  // one apart from 'A' and 'a' but not letters
    // The second bytes, 0x89 and 0xa9, differ only in bit 0x20, so a fold that flips that bit
    // without checking for a letter would call them equal.
    EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));
}

TEST(AsciiTest, HexDigitValues) {
    // The misses sit right beside the accepted ranges: '/' and ':' around the digits, '@' and '`'
    // before the letters, 'G' and 'g' after them.
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
                 {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
                 {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
        EXPECT_EQ(ascii_hex_value(c.c), c.value);
    }
}

TEST(AsciiTest, Trimming) {
    const struct {
        std::string_view in;
        std::string_view blank;
        std::string_view space;
    } cases[] = {
        {"", "", ""},
        {" \t", "", ""},
        {"a", "a", "a"},
        {" \ta b\t ", "a b", "a b"},
        {"\r\n a \n", "\r\n a \n", "a"},
        {"\v\f x", "\v\f x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_blank(c.in), c.blank);
        EXPECT_EQ(trim_space(c.in), c.space);
    }
    EXPECT_EQ(trim_start(" \n x ", kAsciiSpaces), "x ");
    EXPECT_EQ(trim("--x-", "-"), "x");
    // Breaks the build if trim_blank can no longer run in a constant expression.
    static_assert(trim_blank(" ok ") == "ok");
}

}  // namespace
}  // namespace zendrova_io
