/*
 * Pins the base64url codec in both directions: known bytes must give the exact text and come back
 * unchanged, and text outside the unpadded strict form must be refused.
 */
#include "zendrova_io/base64url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zendrova_io {
namespace {

TEST(Base64UrlTest, UrlSafeAlphabetWithoutFill) {
    // 0xfb is 11111011: the first six bits are 62, '-', and the other two, filled up with zeros,
    // are 48, 'w'.
    const struct {
        std::vector<uint8_t> in;
        std::string out;
    } cases[] = {
        {{}, ""},
        {{0xfb}, "-w"},
        {{0xff, 0xff}, "__8"},
        {{'a', 'b', 'c'}, "YWJj"},
        {{0x00, 0x10, 0x83, 0x10}, "ABCDEA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(base64url_encode(c.in), c.out);
        auto back = base64url_decode(c.out);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, c.in);
    }
}

TEST(Base64UrlTest, DecodesOnlyTheStrictForm) {
    const struct {
        std::string text;
        // nullopt means decoding must fail, as for "Y", whose six bits cannot fill a byte.
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"YQ", "a"},
        {"YWI", "ab"},
        {"YWJj", "abc"},
        {"-_8", "\xfb\xff"},
        {"YQ==", std::nullopt},
        {"Y", std::nullopt},
        {"YR", std::nullopt},  // trailing bits set
        {"YW I", std::nullopt},
        {"YW+j", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64url_decode(c.text);
        ASSERT_EQ(r.has_value(), c.bytes.has_value());
        if (r) {
            EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes);
        }
    }
}

}  // namespace
}  // namespace zendrova_io
