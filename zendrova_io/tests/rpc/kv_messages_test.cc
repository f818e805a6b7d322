/*
 * Fixes the exact bytes of the key-value requests and responses. Each table row gives a message
 * and its bytes in hexadecimal; the message is encoded and compared with the text, then the text
 * is decoded and compared with the message. The last test covers the index just past each of the
 * two variant lists.
 */
#include "zendrova_io/rpc/kv_messages.h"

#include "rpc/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zendrova_io::rpc {
namespace {

using testing::hex;
using testing::to_hex;

// Every variant with its exact bytes, checked both ways: clients built elsewhere speak
// these bytes, so a reordered field or variant must fail here.
TEST(KvMessagesTest, RequestGoldenVectors) {
    // The first byte is the variant index and the fields follow in order. Commit reads as variant
    // 02, one entry, number 7, then a byte string of length 2; 2 MiB is 0x200000, written low byte
    // first after marker fc.
    const struct {
        const char* what;
        KvRequest request;
        const char* bytes;
    } cases[] = {
        {"Attach 0", KvRequest::Attach{0}, "00 00"},
        {"Attach 2 MiB", KvRequest::Attach{2 * 1024 * 1024}, "00 fc 00 00 20 00"},
        {"Reserve", KvRequest::Reserve{3}, "01 03"},
        {"Commit", KvRequest::Commit{{{7, {0xaa, 0xbb}}}}, "02 01 07 02 aa bb"},
        {"Lookup", KvRequest::Lookup{{{0x01}, {}}}, "03 02 01 01 00"},
        {"Release", KvRequest::Release{{1, 300}}, "04 02 01 fb 2c 01"},
        {"Reset", KvRequest::Reset{}, "05"},
        {"Read", KvRequest::Read{{{0x02}}}, "06 01 01 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = encode(c.request);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        EXPECT_EQ(to_hex(*bytes), c.bytes);
        // Reads the table's bytes rather than the encoder's output, so an error shared by both
        // directions cannot cancel out.
        auto back = decode<KvRequest>(hex(c.bytes));
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, c.request) << debug_text(*back);
    }
}

TEST(KvMessagesTest, ResponseGoldenVectors) {
    // Slots shows the optional form: count 02, then 01 05 for a present 5 and 00 for an absent
    // slot.
    const struct {
        const char* what;
        KvResponse response;
        const char* bytes;
    } cases[] = {
        {"Attached", KvResponse::Attached{"/s", 4096, 2}, "00 02 2f 73 fb 00 10 02"},
        {"Attached discovery", KvResponse::Attached{}, "00 00 00 00"},
        {"Reserved", KvResponse::Reserved{{0, 1}}, "01 02 00 01"},
        {"Slots", KvResponse::Slots{{5, std::nullopt}}, "02 02 01 05 00"},
        {"Done", KvResponse::Done{}, "03"},
        {"Error", KvResponse::error("x"), "04 01 78"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = encode(c.response);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        EXPECT_EQ(to_hex(*bytes), c.bytes);
        auto back = decode<KvResponse>(hex(c.bytes));
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, c.response) << debug_text(*back);
    }
}

// Requests use indexes 0 to 6 and responses 0 to 4. A variant appended to either list gives its
// byte here a meaning, so the byte and the bound in the message must move with it.
TEST(KvMessagesTest, VariantIndexBeyondTheLastIsRefused) {
    auto r = decode<KvRequest>(hex("07"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "decode: invalid value: integer `7`, expected variant index 0 <= i < 7");
    auto s = decode<KvResponse>(hex("05"));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(),
              "decode: invalid value: integer `5`, expected variant index 0 <= i < 5");
}

}  // namespace
}  // namespace zendrova_io::rpc
