/*
 * Tests the stored and printed forms of the record types: debug texts, UUID parsing, the JSON
 * format file, the MessagePack part record, CRC-32C and the framed bucket metadata record. Written
 * forms are pinned byte by byte, so a change in an encoder shows up here even if its own decoder
 * still reads the result. The readers are driven by tables of named inputs, many derived from a
 * valid encoding by changing a few bytes, and each refusal must carry the expected error. The
 * bucket cases depend on the order of the decoder's checks, so an input with several defects pins
 * which one is reported first.
 */
#include "zendrova_io/types.h"

#include "zendrova_io/crc32c.h"
#include "zendrova_io/msgpack.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zendrova_io {
namespace {

using Bytes8 = std::vector<uint8_t>;

Bytes8 bytes_of(std::string_view s) { return Bytes8(s.begin(), s.end()); }

// The texts are compared whole, so adding, renaming or reordering a printed field breaks this
// test. Byte strings print as lists of numbers, and an optional value prints as Some(...) or None.
TEST(RecordsTest, DebugTexts) {
    FileInfo fi;
    fi.volume = "b";
    fi.metadata = {{"etag", "e"}};
    fi.meta_sys = {{"k", {1, 200}}};
    fi.parts.push_back(ObjectPartInfo{"p", 1, 5, 5, 9, {}, {}});
    fi.data = std::vector<Bytes>{Bytes::copy_from("\x01\x02")};
    EXPECT_EQ(fi.debug(),
              "FileInfo { volume: \"b\", name: \"\", version_id: \"\", is_latest: false, "
              "deleted: false, data_dir: \"\", legacy_v1: false, mod_time_ms: 0, size: 0, "
              "mode: 0, written_by_version: 0, metadata: {\"etag\": \"e\"}, "
              "meta_sys: {\"k\": [1, 200]}, parts: [ObjectPartInfo { etag: \"p\", number: 1, "
              "size: 5, actual_size: 5, mod_time_ms: 9, index: [], checksums: {} }], "
              "erasure: ErasureInfo { algorithm: \"\", data_blocks: 0, parity_blocks: 0, "
              "block_size: 0, index: 0, distribution: [], checksums: [] }, "
              "data: Some([[1, 2]]), num_versions: 0, fresh: false, idx: 0, checksum: [], "
              "versioned: false }");
    FileInfo none;
    EXPECT_NE(none.debug().find("data: None"), std::string::npos);

    // The id is parsed from 32 undashed digits in mixed case, yet the text below shows it dashed
    // and in lower case: the input form is not kept.
    FormatJson f{1, "zendrova", *Uuid::parse("0123456789abcdef0123456789ABCDEF"), 4, 3};
    EXPECT_EQ(f.debug(),
              "FormatJson { version: 1, format: \"zendrova\", "
              "id: 01234567-89ab-cdef-0123-456789abcdef, set_drive_count: 4, this_disk: 3 }");
    EXPECT_EQ(
        (RenameDataResp{{}, "d", CommitEffect::Added}).debug(),
        "RenameDataResp { sign: [], old_data_dir: \"d\", effect: Added, unnamed_data_dirs: None }");
    EXPECT_EQ(VolInfo{"v"}.debug(), "VolInfo { name: \"v\" }");
    EXPECT_EQ((BucketMeta{1, VersioningStatus::Suspended, 2, true}).debug(),
              "BucketMeta { created_ms: 1, versioning_status: Suspended, "
              "versioning_updated_ms: 2, object_lock_enabled: true }");
}

TEST(RecordsTest, CopySharesInlineChunks) {
    FileInfo a;
    a.data = std::vector<Bytes>{Bytes::copy_from("abc")};
    FileInfo b = a;
    // Compares addresses, not contents: a copied FileInfo must point at the same chunk memory, so
    // copying a record does not duplicate its inline data.
    EXPECT_EQ((*b.data)[0].data(), (*a.data)[0].data());
    EXPECT_EQ(a, b);
}

TEST(UuidTest, ParseFormatAndNewV4) {
    const std::string dashed = "01234567-89ab-cdef-0123-456789abcdef";
    // Four accepted spellings of one value: dashed, bare digits, in braces, and with the urn:uuid:
    // prefix. Letter case is ignored, and to_string gives the dashed lower-case form for each.
    for (std::string_view text : std::initializer_list<std::string_view>{
             dashed, "0123456789ABCDEF0123456789abcdef", "{01234567-89ab-cdef-0123-456789abcdef}",
             "urn:uuid:01234567-89AB-cdef-0123-456789abcdef"}) {
        SCOPED_TRACE(text);
        auto u = Uuid::parse(text);
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->to_string(), dashed);
    }
    // The second entry has the right 32 digits and four dashes, 36 characters in all, but its
    // first groups are 10 and 2 digits long instead of 8 and 4, so dash positions must be checked
    // too. The third has the right length but ends in a non-hex letter.
    for (std::string_view bad :
         std::initializer_list<std::string_view>{"", "0123456789-ab-cdef-0123-456789abcdef",
                                                 "0123456789abcdef0123456789abcdeg", "null"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Uuid::parse(bad).has_value());
    }
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        Uuid u = Uuid::new_v4();
        // The version is the high half of byte 6 and the variant the top two bits of byte 8; the
        // remaining bits are not checked here, except that 64 ids must all differ.
        EXPECT_EQ(u.bytes[6] >> 4, 4);       // version 4
        EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);  // RFC 4122 variant
        seen.insert(u.to_string());
    }
    EXPECT_EQ(seen.size(), 64u);
}

// The exact text to_json must give: two-space indent, this member order, and no newline after the
// closing brace.
const char* const kFormatFile =
    "{\n"
    "  \"version\": 1,\n"
    "  \"format\": \"zendrova\",\n"
    "  \"id\": \"01234567-89ab-cdef-0123-456789abcdef\",\n"
    "  \"setDriveCount\": 4,\n"
    "  \"thisDisk\": 3\n"
    "}";

TEST(FormatJsonTest, ExactBytes) {
    FormatJson f{1, "zendrova", *Uuid::parse("01234567-89ab-cdef-0123-456789abcdef"), 4, 3};
    EXPECT_EQ(f.to_json(), kFormatFile);
    auto back = FormatJson::from_json(f.to_json());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, f);
}

TEST(FormatJsonTest, ReaderFormsAndRefusals) {
    const std::string id = "\"01234567-89ab-cdef-0123-456789abcdef\"";
    // Rows with ok set must all describe this id and disk 3, because the loop below checks those
    // two values for every accepted text. The version and drive count may differ between rows.
    const struct {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"written form", kFormatFile, true},
        {"white space around", " \n\t" + std::string(kFormatFile) + "\n ", true},
        {"other order, extra members",
         "{\"thisDisk\":3,\"x\":{\"version\":[1,{\"a\":2}]},\"setDriveCount\":4,\"id\":" + id +
             ",\"format\":\"zendrova\",\"version\":1,\"y\":null}",
         true},
        {"array", "[1, \"zendrova\", " + id + ", 4, 3]", true},
        {"missing thisDisk",
         "{\"version\":1,\"format\":\"zendrova\",\"id\":" + id + ",\"setDriveCount\":4}", false},
        {"version twice",
         "{\"version\":1,\"version\":1,\"format\":\"zendrova\",\"id\":" + id +
             ",\"setDriveCount\":4,\"thisDisk\":3}",
         false},
        {"key case",
         "{\"Version\":1,\"format\":\"zendrova\",\"id\":" + id +
             ",\"setDriveCount\":4,\"thisDisk\":3}",
         false},
        {"trailing garbage", std::string(kFormatFile) + "x", false},
        {"negative", "[-1, \"zendrova\", " + id + ", 4, 3]", false},
        {"version above 32 bits", "[4294967296, \"zendrova\", " + id + ", 4, 3]", false},
        {"set count fits 64 bits", "[1, \"zendrova\", " + id + ", 18446744073709551615, 3]", true},
        {"float", "[1.0, \"zendrova\", " + id + ", 4, 3]", false},
        {"format not a string", "[1, 7, " + id + ", 4, 3]", false},
        {"id not a UUID", "[1, \"zendrova\", \"nope\", 4, 3]", false},
        {"array too short", "[1, \"zendrova\", " + id + ", 4]", false},
        {"array too long", "[1, \"zendrova\", " + id + ", 4, 3, 5]", false},
        {"nested value", "[[1], \"zendrova\", " + id + ", 4, 3]", false},
        {"scalar", "5", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal must be a Decode error whose message starts with the file's name; rfind with
        // position 0 tests for that prefix without searching further. The rest of the message is
        // left open.
        auto r = FormatJson::from_json(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? r->debug() : r.error().message());
        if (r) {
            EXPECT_EQ(r->this_disk, 3u);
            EXPECT_EQ(r->id.to_string(), "01234567-89ab-cdef-0123-456789abcdef");
        } else {
            EXPECT_EQ(r.error().kind(), IoErrorKind::Decode);
            EXPECT_EQ(r.error().message().rfind("decode: format.json: ", 0), 0u)
                << r.error().message();
        }
    }
}

TEST(PartSidecarTest, WrittenForm) {
    ObjectPartInfo p{"abc", 7, 300, -1, 1700000000000, {}, {}};
    // The record is a MessagePack map of seven entries (0x87) keyed by field name. The expected
    // bytes are built by hand rather than with the Writer, so a mistake in the Writer cannot
    // cancel itself out.
    const Bytes8 got = p.to_msgpack();
    Bytes8 want = {0x87, 0xa4, 'e', 't', 'a', 'g', 0xa3, 'a', 'b', 'c'};
    auto key = [&](std::string_view k) {
        // A short string header holds the length in its low five bits, so this works for keys of
        // up to 31 bytes; "number" gives 0xa6.
        want.push_back(static_cast<uint8_t>(0xa0 | k.size()));
        want.insert(want.end(), k.begin(), k.end());
    };
    key("number");
    want.push_back(7);
    key("size");
    // 300 is 0x012c, too large for one byte, so it takes the 16-bit form 0xcd with the high byte
    // first. The -1 further down fits the one-byte negative form 0xff.
    want.insert(want.end(), {0xcd, 0x01, 0x2c});
    key("actual_size");
    want.push_back(0xff);
    key("mod_time_ms");
    // 1700000000000 is 0x018bcfe56800, which needs more than 32 bits and so takes the 64-bit form
    // 0xcf with leading zeros.
    want.insert(want.end(), {0xcf, 0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00});
    key("index");
    want.push_back(0x90);
    key("checksums");
    want.push_back(0x80);
    EXPECT_EQ(got, want);
    auto back = ObjectPartInfo::from_msgpack(got);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
}

TEST(PartSidecarTest, ReaderFormsAndRefusals) {
    ObjectPartInfo full{"e", 2, 10, 10, 5, {1, 2}, {{"a", "b"}}};
    Bytes8 map_form = full.to_msgpack();
    // Without "mod_time_ms": rebuild the map with six entries.
    auto without = [&](std::string_view skip, bool extra) {
        Bytes8 out;
        msgpack::VectorSink sink(out);
        msgpack::Writer w(sink);
        // The header must match the entries that follow: seven less one skipped is 6, seven plus
        // "later" is 8. So `extra` goes only with an empty `skip`, and a call without `extra` must
        // name a field to leave out.
        w.map_header(extra ? 8 : 6);
        // The unknown entry comes first and holds a nested value, so the reader has to step over a
        // whole array to find the fields it knows.
        if (extra) {
            w.str("later");
            w.array_header(1);
            w.nil();
        }
        // The number beside each name picks its value in the switch. Those values must equal the
        // fields of `full`, since every accepted form is compared with it.
        const std::pair<std::string_view, int> fields[] = {
            {"etag", 0},        {"number", 1}, {"size", 2},     {"actual_size", 3},
            {"mod_time_ms", 4}, {"index", 5},  {"checksums", 6}};
        for (auto [name, i] : fields) {
            if (name == skip) continue;
            w.str(name);
            switch (i) {
                case 0:
                    w.str("e");
                    break;
                case 1:
                    w.sint(2);
                    break;
                case 2:
                case 3:
                    w.sint(10);
                    break;
                case 4:
                    w.uint(5);
                    break;
                case 5:
                    w.byte_array(Bytes8{1, 2});
                    break;
                default:
                    w.map_header(1);
                    w.str("a");
                    w.str("b");
            }
        }
        return out;
    };
    Bytes8 array_form;
    {
        msgpack::VectorSink sink(array_form);
        msgpack::Writer w(sink);
        w.array_header(7);
        w.str("e");
        w.sint(2);
        w.sint(10);
        w.sint(10);
        w.uint(5);
        // A binary string of two bytes (0xc4, length 2), put straight into the sink in place of
        // the array of numbers that byte_array gives for the same index. The reader must accept
        // both.
        const Bytes8 bin = {0xc4, 2, 1, 2};
        sink.put(bin.data(), bin.size());
        w.map_header(1);
        w.str("a");
        w.str("b");
    }
    // Keys are names: "etag" given as its position 0 is refused.
    Bytes8 position_key = {0x87, 0x00};
    // The first six bytes of the map form are its header and the key "etag" (0xa4 and four
    // letters). They are replaced by the header and the integer 0, leaving the value and the other
    // entries untouched.
    position_key.insert(position_key.end(), map_form.begin() + 6, map_form.end());
    const struct {
        const char* name;
        Bytes8 in;
        bool ok;
    } cases[] = {
        {"map", map_form, true},
        {"array, index as binary string", array_form, true},
        {"extra key", without("", true), true},
        {"no mod_time_ms", without("mod_time_ms", false), false},
        {"truncated", Bytes8(map_form.begin(), map_form.end() - 1), false},
        {"empty", {}, false},
        {"key by position", position_key, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ObjectPartInfo::from_msgpack(c.in);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? r->debug() : r.error().message());
        if (r) {
            EXPECT_EQ(*r, full);
        }
    }
}

TEST(Crc32cTest, StandardCheckValue) {
    // 0xe3069283 is the published check value of CRC-32C for the digits 1 to 9; an empty input
    // gives 0.
    EXPECT_EQ(crc32c(bytes_of("123456789")), 0xe3069283u);
    EXPECT_EQ(crc32c({}), 0u);
}

TEST(Crc32cTest, ExtendingOverPiecesEqualsTheWhole) {
    const std::vector<uint8_t> whole = bytes_of("123456789");
    // The cuts run from 0 to 9 inclusive, so either piece may be empty. The finished value of the
    // first piece is the starting value for the second.
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::span<const uint8_t> all(whole);
        EXPECT_EQ(crc32c_extend(crc32c(all.first(cut)), all.subspan(cut)), 0xe3069283u);
    }
}

TEST(BucketMetaTest, DefaultRecordBytes) {
    auto enc = BucketMeta{}.encode();
    ASSERT_TRUE(enc.has_value());
    // A 12-byte header, an 87-byte body and a 4-byte check value make 103.
    ASSERT_EQ(enc->size(), 103u);
    // The magic "PBKM", format 1 and schema 1 as 16-bit numbers, then the body length 0x57 = 87 as
    // 32 bits, all low byte first. The body starts with a map of four (0x84) and the header of a
    // 10-letter key (0xaa).
    const Bytes8 head = {0x50, 0x42, 0x4b, 0x4d, 0x01, 0x00, 0x01,
                         0x00, 0x57, 0x00, 0x00, 0x00, 0x84, 0xaa};
    EXPECT_EQ(Bytes8(enc->begin(), enc->begin() + 14), head);
    // The check value covers header and body, 103 - 4 = 99 bytes, and is stored low byte first.
    const uint32_t crc = crc32c(std::span<const uint8_t>(*enc).first(99));
    EXPECT_EQ(Bytes8(enc->end() - 4, enc->end()),
              (Bytes8{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}));
}

TEST(BucketMetaTest, RoundTrip) {
    for (auto status :
         {VersioningStatus::Unversioned, VersioningStatus::Enabled, VersioningStatus::Suspended}) {
        for (bool lock : {false, true}) {
            // Both times are above what 32 bits hold, so a field narrowed on the way would not
            // come back equal.
            BucketMeta m{1700000000123, status, 0xffffffffffull, lock};
            SCOPED_TRACE(m.debug());
            auto enc = m.encode();
            ASSERT_TRUE(enc.has_value());
            auto dec = BucketMeta::decode(*enc);
            ASSERT_TRUE(dec.has_value()) << dec.error().message();
            EXPECT_EQ(*dec, m);
        }
    }
}

// A record around `body` with correct length and check value.
Bytes8 framed(const Bytes8& body, uint16_t format = 1, uint16_t schema = 1) {
    Bytes8 r = {'P',
                'B',
                'K',
                'M',
                uint8_t(format),
                uint8_t(format >> 8),
                uint8_t(schema),
                uint8_t(schema >> 8)};
    // The length counts the body alone, without header or check value.
    const uint32_t len = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(len >> (8 * i)));
    r.insert(r.end(), body.begin(), body.end());
    // Must be computed after the body is appended and before the check value's own bytes are: it
    // covers everything before itself.
    const uint32_t crc = crc32c(r);
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return r;
}

TEST(BucketMetaTest, DecodeChecksInOrder) {
    const Bytes8 valid = *BucketMeta{5, VersioningStatus::Enabled, 6, true}.encode();
    // Strips the 12-byte header and the 4-byte check value, so that changed bodies can be framed
    // again with a matching one.
    const Bytes8 body(valid.begin() + 12, valid.end() - 4);

    // The magic and version changes leave the old check value in place, so it no longer matches;
    // the expected errors show that these fields are examined before it.
    Bytes8 bad_magic = valid;
    bad_magic[0] = 'X';
    Bytes8 both_versions = valid;
    both_versions[4] = 2;
    both_versions[6] = 9;
    Bytes8 appended = valid;
    appended.push_back(0);
    Bytes8 flipped = valid;
    flipped[20] ^= 0x01;
    Bytes8 stored_crc = valid;
    // The last byte is the highest of the stored value, so flipping its top bit changes the
    // recorded number by 0x80000000, as in the text built below.
    stored_crc.back() ^= 0x80;
    const uint32_t right = crc32c(std::span<const uint8_t>(valid).first(valid.size() - 4));
    char recorded[16], computed[16];
    std::snprintf(recorded, sizeof recorded, "0x%08x", right ^ 0x80000000u);
    std::snprintf(computed, sizeof computed, "0x%08x", right);

    // The body with a fifth key, and with trailing bytes.
    Bytes8 five = body;
    // Raises the map header from four to five entries and appends the key "z" with an array of nil
    // and an empty map, which must be skipped.
    five[0] = 0x85;
    five.insert(five.end(), {0xa1, 'z', 0x92, 0xc0, 0x80});
    Bytes8 trailing = body;
    trailing.insert(trailing.end(), {0xc1, 0xc1});
    // A key as a binary string is not a name.
    Bytes8 bin_key = body;
    // Turns the key's header 0xaa into the two bytes 0xc4 0x0a, a binary string of the same 10
    // letters. It follows the map header, hence offset 1 in the expected error.
    bin_key[1] = 0x0a;
    bin_key.insert(bin_key.begin() + 1, 0xc4);
    // Positional form.
    const Bytes8 positional = {0x94, 0x05, 0xa7, 'E', 'n', 'a', 'b', 'l', 'e', 'd', 0x06, 0xc3};
    // Without "object_lock_enabled".
    Bytes8 three = body;
    three[0] = 0x83;
    // The last entry takes 21 bytes: one for the string header, 19 for the key and one for the
    // boolean.
    three.resize(three.size() - 21);
    Bytes8 unknown_status = *BucketMeta{}.encode();
    unknown_status.erase(unknown_status.begin(), unknown_status.begin() + 12);
    unknown_status.resize(unknown_status.size() - 4);
    // In the default body the map header and first entry take 13 bytes, the second key 18, and the
    // status string's header is at 31, so its first letter is at 32.
    unknown_status[32] = 'X';  // "Unversioned" -> "Xnversioned"

    const struct {
        const char* name;
        Bytes8 in;
        std::string error;  // empty: decodes to {5, Enabled, 6, true}
    } cases[] = {
        {"15 bytes", Bytes8(15, 0xff), "decode: bucket meta too short (15 bytes)"},
        {"bad magic", bad_magic, "decode: bucket meta bad magic"},
        {"format before schema", both_versions, "decode: bucket meta unknown format_version 2"},
        {"schema", framed(body, 1, 3), "decode: bucket meta unknown schema_version 3"},
        {"appended byte", appended,
         "decode: bucket meta size mismatch (got " + std::to_string(valid.size() + 1) +
             ", expected " + std::to_string(valid.size()) + ")"},
        {"stored crc", stored_crc,
         std::string("decode: bucket meta crc mismatch (recorded ") + recorded + ", computed " +
             computed + ")"},
        {"empty body", framed({}), "decode: unexpected end of input at offset 0"},
        {"fifth key", framed(five), ""},
        {"trailing bytes", framed(trailing), ""},
        {"positional", framed(positional), ""},
        {"no lock flag", framed(three), "decode: missing field \"object_lock_enabled\""},
        {"binary key", framed(bin_key),
         "decode: invalid type at offset 1: expected string, found binary string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = BucketMeta::decode(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, (BucketMeta{5, VersioningStatus::Enabled, 6, true}));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), IoErrorKind::Decode);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // Byte 20 lies in the body, inside the first key. The check value must catch the change before
    // the body is read, or the error would speak of a field instead.
    auto flipped_r = BucketMeta::decode(flipped);
    ASSERT_FALSE(flipped_r.has_value());
    EXPECT_NE(flipped_r.error().message().find("crc mismatch"), std::string::npos);
    // Framed anew with a matching check value, so decoding reaches the status, and the error must
    // quote the unknown name.
    auto status_r = BucketMeta::decode(framed(unknown_status));
    ASSERT_FALSE(status_r.has_value());
    EXPECT_NE(status_r.error().message().find("Xnversioned"), std::string::npos);
}

TEST(BucketMetaTest, SingleBitFlipsAreCaught) {
    const Bytes8 valid = *BucketMeta{5, VersioningStatus::Enabled, 6, true}.encode();
    // Covers every bit of the record, including the magic, versions, length and the check value
    // itself. Bit 20, for example, is bit 4 of byte 2.
    for (size_t bit = 0; bit < valid.size() * 8; ++bit) {
        Bytes8 b = valid;
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(BucketMeta::decode(b).has_value()) << "bit " << bit;
    }
}

TEST(BucketMetaTest, NextVersionId) {
    // Only Enabled gives a fresh id on each call, in the 36-character dashed form. Suspended and
    // Unversioned, the default, both give the fixed text "null", which Uuid::parse refuses, so the
    // two kinds cannot be confused.
    BucketMeta enabled{0, VersioningStatus::Enabled, 0, false};
    const std::string a = enabled.next_version_id();
    const std::string b = enabled.next_version_id();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(Uuid::parse(a).has_value());
    EXPECT_EQ((BucketMeta{0, VersioningStatus::Suspended, 0, false}).next_version_id(), "null");
    EXPECT_EQ(BucketMeta{}.next_version_id(), "null");
}

}  // namespace
}  // namespace zendrova_io
