/*
 * Checks the request, response and error messages on the wire, their debug texts and the
 * conversion of errors to and from their wire form. A few vectors give exact bytes and are also
 * cut at each length, while the every_ lists hold one value per variant and go through
 * round_trip_all. The boundary_ helpers supply records with extreme values to several of these
 * tests, so a change there reaches expected texts and bytes further down.
 */
#include "zendrova_io/rpc/messages.h"

#include "rpc/hex.h"
#include "zendrova_io/out_of_descriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace zendrova_io::rpc {
namespace {

using testing::hex;
using testing::to_hex;

constexpr uint16_t kU16 = std::numeric_limits<uint16_t>::max();
constexpr uint32_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

// Golden vectors: each message and its exact bytes, checked both ways.
struct RequestVector {
    // Serves as the trace label, but the truncation test also compares it with "LockAcquire with
    // deadline", so that name must change in both places.
    const char* what;
    Request request;
    const char* bytes;
};

// These vectors also feed the truncation test. In LockAcquire, 30000 is 0x7530 and so fb 30 75; a
// deadline of 1000 adds tag 01 and fb e8 03, while an absent one adds nothing. The absent
// optionals that end WalkDir, in contrast, are each written as 00.
std::vector<RequestVector> request_vectors() {
    return {
        {"GetRdmaEndpoints", Request::GetRdmaEndpoints{}, "1b"},
        {"DiskInfo 3", Request::DiskInfo{3}, "00 03"},
        {"DiskInfo 300", Request::DiskInfo{300}, "00 fb 2c 01"},
        {"MakeVol", Request::MakeVol{1, "b"}, "01 01 01 62"},
        {"LockRelease", Request::LockRelease{"r", "u"}, "19 01 72 01 75"},
        // Without a deadline (as peers that predate it send it), and with one: the
        // deadline only appends to the older form.
        {"LockAcquire", Request::LockAcquire{"r", "u", 30000}, "18 01 72 01 75 fb 30 75"},
        {"LockAcquire with deadline", Request::LockAcquire{"r", "u", 30000, 1000},
         "18 01 72 01 75 fb 30 75 01 fb e8 03"},
        {"ReadFileStream", Request::ReadFileStream{0, "v", "p", 0, 1048576},
         "08 00 01 76 01 70 00 fc 00 00 10 00"},
        {"WalkDir", Request::WalkDir{2, "v", "", true, "", std::nullopt, std::nullopt},
         "06 02 01 76 00 01 00 00 00"},
        {"ReadVersion", Request::ReadVersion{0, "", "v", "p", "x", true},
         "0f 00 00 01 76 01 70 01 01 78 01"},
    };
}

struct ResponseVector {
    const char* what;
    Response response;
    const char* bytes;
};

// DeleteBatchResult reads as three entries: 00 for absent, then 01 for present with error index 00
// and the text b, then 00. Renamed ends after the effect byte 01 although the record has a further
// optional field: like the lock deadline, it is left out when absent.
std::vector<ResponseVector> response_vectors() {
    return {
        {"Ok", Response::Ok{}, "00"},
        {"LockDenied", Response::LockDenied{}, "0c"},
        {"FormatOpt none", Response::FormatOpt{}, "09 00"},
        {"FileBytes none", Response::FileBytes{}, "0a 00"},
        {"DeleteBatchResult",
         Response::DeleteBatchResult{{std::nullopt, WireError::VolumeNotFound{"b"}, std::nullopt}},
         "06 03 00 01 00 01 62 00"},
        {"Err FileNotFound", Response::Err{WireError::FileNotFound{"v", "p"}}, "12 03 01 76 01 70"},
        {"Err Other", Response::Err{WireError::Other{"x"}}, "12 05 01 78"},
        {"Renamed", Response::Renamed{{{}, "d", CommitEffect::Added}}, "08 00 01 64 01"},
    };
}

TEST(MessagesTest, RequestGoldenVectors) {
    for (const auto& v : request_vectors()) {
        SCOPED_TRACE(v.what);
        auto bytes = encode(v.request);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        EXPECT_EQ(to_hex(*bytes), v.bytes);
        auto back = decode<Request>(hex(v.bytes));
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, v.request) << debug_text(*back);
    }
}

TEST(MessagesTest, ResponseGoldenVectors) {
    for (const auto& v : response_vectors()) {
        SCOPED_TRACE(v.what);
        auto bytes = encode(v.response);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        EXPECT_EQ(to_hex(*bytes), v.bytes);
        auto back = decode<Response>(hex(v.bytes));
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, v.response) << debug_text(*back);
    }
}

// Every proper prefix of a vector fails with the end-of-input failure, never with a value,
// but where it ends just before a trailing field that the vector holds: that prefix is
// the message without the field, exactly as a peer that predates the field sends it.
TEST(MessagesTest, TruncationAtEveryByteOfEveryVector) {
    // Generic over the decoder, so requests and responses share it. The full length is left out of
    // the loop, since the whole vector does decode.
    auto check = [](const char* what, const std::vector<uint8_t>& full, auto decoder) {
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(std::string(what) + " cut at " + std::to_string(n));
            std::vector<uint8_t> cut(full.begin(), full.begin() + n);
            auto r = decoder(cut);
            // Length 8 ends right after the 30000, which is a complete message without a deadline.
            // Length 9 has the tag but no value and must fail.
            if (r.has_value() && std::string_view(what) == "LockAcquire with deadline") {
                EXPECT_EQ(n, 8u);
                // *r is a Response when the lambda is instantiated for responses, so the
                // comparison goes through debug texts, which both types have.
                EXPECT_EQ(debug_text(*r),
                          debug_text(Request(Request::LockAcquire{"r", "u", 30000})));
                continue;
            }
            // A failed ASSERT leaves only the lambda: the remaining cuts of this vector are
            // skipped and the next vector still runs.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message().rfind("decode: unexpected end of input: ", 0), 0u)
                << r.error().message();
        }
    };
    for (const auto& v : request_vectors()) {
        check(v.what, hex(v.bytes), [](const auto& b) { return decode<Request>(b); });
    }
    for (const auto& v : response_vectors()) {
        check(v.what, hex(v.bytes), [](const auto& b) { return decode<Response>(b); });
    }
}

// The missing-byte counts of two vectors, prefix by prefix: a fixed-size read counts what
// it needs minus what remains (a marker included), a text its declared length minus what
// remains after the length.
TEST(MessagesTest, MissingByteCountsOfTruncatedVectors) {
    // In the first row, a cut at 6 ends after marker fb, so both bytes of the number are missing;
    // a cut at 7 leaves one. In the third, a cut at 3 has the length 3 and none of its text, so 3
    // are missing, then 2, then 1. A cut before a marker reports 1, because the width is not known
    // yet.
    const struct {
        const char* bytes;
        std::vector<int> missing;  // by prefix length 0, 1, ...
    } cases[] = {
        {"18 01 72 01 75 fb 30 75", {1, 1, 1, 1, 1, 1, 2, 1}},
        {"08 00 01 76 01 70 00 fc 00 00 10 00", {1, 1, 1, 1, 1, 1, 1, 1, 4, 3, 2, 1}},
        {"01 01 03 62 63 64", {1, 1, 1, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        const auto full = hex(c.bytes);
        // There is one count per proper prefix, lengths 0 to size - 1, which also keeps the index
        // into missing in range.
        ASSERT_EQ(full.size(), c.missing.size());
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(std::string(c.bytes) + " cut at " + std::to_string(n));
            auto r = decode<Request>(std::span<const uint8_t>(full.data(), n));
            ASSERT_FALSE(r.has_value());
            const int m = c.missing[n];
            EXPECT_EQ(r.error().message(), "decode: unexpected end of input: " + std::to_string(m) +
                                               (m == 1 ? " byte missing" : " bytes missing"));
        }
    }
}

// A FileInfo with every field away from its default, numbers at their limits.
FileInfo boundary_file_info() {
    // The integers favour the edges of the wire forms, such as 251, 65536 and the type limits, and
    // both empty and filled collections appear. A field left at its default could be lost in
    // encoding and still compare equal after decoding.
    FileInfo fi;
    fi.volume = "bucket";
    fi.name = "a/b/\xc3\xa9t\xc3\xa9";
    fi.version_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    fi.is_latest = true;
    fi.deleted = true;
    fi.data_dir = "11111111-2222-4333-8444-555555555555";
    fi.legacy_v1 = true;
    fi.mod_time_ms = kU64;
    fi.size = std::numeric_limits<int64_t>::min();
    fi.mode = kU32;
    fi.written_by_version = 251;
    fi.metadata = {{"content-type", "text/plain"}, {"etag", ""}, {"", "empty key"}};
    // Inside a byte string 254 and 255 are plain data, although at the start of an integer they
    // are reserved markers.
    fi.meta_sys = {{"x-internal", {0, 1, 254, 255}}, {"y", {}}};
    fi.parts.push_back({"etag1",
                        std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int64_t>::max(),
                        -1,
                        65536,
                        {1, 2},
                        {{"k", "v"}}});
    fi.parts.push_back({"", 1, 0, 0, 0, {}, {}});
    fi.erasure.algorithm = "ReedSolomon";
    fi.erasure.data_blocks = 255;
    fi.erasure.parity_blocks = 0;
    fi.erasure.block_size = kU32;
    fi.erasure.index = 251;
    fi.erasure.distribution = {1, 2, 3, 250, 251, 255};
    fi.erasure.checksums.push_back({-7, "blake3", std::vector<uint8_t>(32, 0xab)});
    // The length 11 keeps the zero byte and what follows it; without it the view would end after
    // "inline". The second chunk is empty, which differs from having no data at all.
    fi.data = std::vector<Bytes>{Bytes::copy_from(std::string_view("inline\0data", 11)), Bytes()};
    fi.num_versions = std::numeric_limits<int32_t>::max();
    fi.fresh = true;
    fi.idx = -1;
    fi.checksum = {9, 8, 7};
    fi.versioned = true;
    return fi;
}

// The expected bytes in FormatIdTravelsAsSixteenBytes and a text in DebugTexts spell out these
// values, so they must change together.
FormatJson boundary_format() {
    return {kU32, "zendrova", *Uuid::parse("ffffffff-0000-4000-8000-0123456789ab"), kU64, 0};
}

// One request of every variant, each with its numbers at their limits.
std::vector<Request> every_request() {
    const FileInfo fi = boundary_file_info();
    LocalRdmaEndpoint ep{kU16, kU32, {}, kU64, 0, SlabMeta{kU64, kU32, 251}};
    // An array element of fe must travel as it is; read as an integer it would be a reserved
    // marker.
    ep.gid.fill(0xfe);
    // LockAcquire needs its deadline here: round_trip_all appends bytes starting with ff, and with
    // the deadline absent that byte would stand where its tag is looked for. A new request variant
    // needs an entry in this list and a higher count at the round-trip test.
    return {
        Request::DiskInfo{kU16},
        Request::MakeVol{0, "vol"},
        Request::StatVol{250, ""},
        Request::ListVols{251},
        Request::DeleteVol{1, "v", true},
        Request::ListDir{2, "v", "d/e", kU32},
        Request::WalkDir{3, "v", "", true, "pre", std::string("m"), kU32},
        Request::CreateFileStream{4, "v", "p", kU64},
        Request::ReadFileStream{5, "v", "p", kU64, 4294967296ull},
        Request::RenameFile{6, "sv", "sp", "dv", "dp"},
        Request::CheckFile{7, "v", "p"},
        Request::Delete{8, "v", "p", true},
        Request::DeleteBatch{9, "v", {"a", "", "c/d"}, true, {{"v/a", "u1"}, {}, {"v/c/d", "u2"}}},
        Request::WriteMetadata{10, "reserved", "v", "p", fi},
        Request::UpdateMetadata{11, "v", "p", fi, true},
        Request::ReadVersion{12, "", "v", "p", std::nullopt, false},
        Request::DeleteVersion{13, "v", "p", fi, true, true, {"v/p", "u"}, CommitEffect::Added},
        Request::RenameData{14, ".zendrova.staging", "tmp/x", fi, "v", "p", {"v/p", "u"}},
        Request::VerifyFile{15, "v", "p", fi},
        Request::ReadFormat{16},
        Request::WriteFormat{17, boundary_format()},
        Request::WriteFile{18, "v", "p", Bytes::copy_from(std::string_view("\0\xff", 2))},
        Request::ReadFile{19, "v", "p"},
        Request::MakeDirAll{20, "v", "a/b/c"},
        Request::LockAcquire{"obj:b/k", std::string(64, 'f'), kU32, kU64},
        Request::LockRelease{"bkt:b", "u"},
        Request::LockRefresh{"part:b/k/u/1", "u"},
        Request::GetRdmaEndpoints{},
        Request::RdmaAttach{kU16, kU64, {ep, LocalRdmaEndpoint{}}, kU32},
        Request::UcxAttach{kU16, 7, kU64, {1, 2, 3}, kU32, true},
    };
}

std::vector<Response> every_response() {
    RdmaEndpointsReply table{true, {LocalRdmaEndpoint{1, 2, {}, 3, 4, std::nullopt}}};
    UcxEndpointReply ucx{kU16, true, {1}, kU64, {2, 3}, kU32, 0, {{"rc", "mlx5_0:1"}, {"", ""}}};
    DiskInfo disk{kU64, 0, 251, 65535, 65536, "ext4", true, false, "/d1", "/mnt/d1", "id"};
    // Renamed carries its last optional field for the same reason as LockAcquire above: the
    // appended bytes would otherwise stand in its place.
    return {
        Response::Ok{},
        Response::Vol{{"data"}},
        Response::Vols{{{"a"}, {"b"}, {".zendrova.sys"}}},
        Response::Strings{{"x", "", "y/"}},
        Response::File{boundary_file_info()},
        Response::Walked{{{"k1", boundary_file_info()}, {"k2", FileInfo{}}}},
        Response::DeleteBatchResult{
            {std::nullopt, WireError::FileNotFound{"v", "p"}, WireError::Other{"io: boom"}}},
        Response::Disk{disk},
        Response::Renamed{{{1, 2}, "old", CommitEffect::Created, {{"u1", "u2"}}}},
        Response::FormatOpt{boundary_format()},
        Response::FileBytes{Bytes::copy_from(std::string_view("file", 4))},
        Response::LockGranted{},
        Response::LockDenied{},
        Response::LockRefreshed{},
        Response::LockNotFound{},
        Response::RdmaEndpoints{table},
        Response::RdmaAttached{RdmaEndpointsReply{}},
        Response::RdmaAttachDenied{"no"},
        Response::Err{WireError::CorruptMetadata{"v", "p", "bad"}},
        Response::UcxAttached{ucx},
        Response::UcxAttachDenied{"no ucx"},
    };
}

std::vector<WireError> every_wire_error() {
    return {WireError::VolumeNotFound{"v"},
            WireError::VolumeExists{"v"},
            WireError::VolumeNotEmpty{"v"},
            WireError::FileNotFound{"v", "p"},
            WireError::FileAlreadyExists{"v", "p"},
            WireError::Other{"text"},
            WireError::FileVersionNotFound{"v", "p", "id"},
            WireError::CorruptMetadata{"v", "p", "msg"},
            WireError::OutOfDescriptors{EMFILE},
            WireError::LockNotHeld{"bucket/key"}};
}

// Encodes, checks the index byte, decodes (also with trailing bytes) and encodes again.
template <class T>
void round_trip_all(const std::vector<T>& values, size_t variant_count) {
    // Collects the variant indexes met, so that the check after the loop fails when a list misses
    // a variant or repeats one in place of another.
    std::set<size_t> seen;
    for (const T& value : values) {
        // Taken before encoding and compared again after decoding, which catches a difference that
        // the type's own equality might pass over.
        const std::string text = debug_text(value);
        SCOPED_TRACE(text.substr(0, 120));
        seen.insert(value.v.index());
        auto bytes = encode(value);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        // One byte suffices for the index because the largest variant list has 30 entries, well
        // under the limit of 250 for a value without a marker. The position in the C++ variant is
        // thus the wire index, and reordering alternatives changes the protocol.
        EXPECT_EQ((*bytes)[0], value.v.index());
        auto back = decode<T>(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, value);
        EXPECT_EQ(debug_text(*back), text);
        auto again = encode(*back);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *bytes);
        std::vector<uint8_t> padded = *bytes;
        // The first extra byte, ff, is neither a valid option tag nor a usable integer marker, so
        // a decoder that reads a tag or an integer past the message fails instead of passing by
        // luck.
        padded.insert(padded.end(), {0xff, 0x00, 0x7f});
        auto with_tail = decode<T>(padded);
        ASSERT_TRUE(with_tail.has_value());
        EXPECT_EQ(*with_tail, value);
    }
    EXPECT_EQ(seen.size(), variant_count);
}

// The counts equal the exclusive bounds in the decoder's messages for an unknown index: 30, 21 and
// 10.
TEST(MessagesTest, EveryRequestVariantRoundTrips) { round_trip_all(every_request(), 30); }
TEST(MessagesTest, EveryResponseVariantRoundTrips) { round_trip_all(every_response(), 21); }
TEST(MessagesTest, EveryWireErrorVariantRoundTrips) { round_trip_all(every_wire_error(), 10); }

// The id is written as length 10, which is 16 in hexadecimal, then its bytes in the order of the
// text form: ffffffff-0000-4000 gives ff ff ff ff 00 00 40 00. Around it stand the version after
// marker fc, the format text with length 08, the drive count after marker fd and this_disk as 00.
TEST(MessagesTest, FormatIdTravelsAsSixteenBytes) {
    auto bytes = encode(Request(Request::WriteFormat{0, boundary_format()}));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(to_hex(*bytes),
              "14 00 fc ff ff ff ff 08 7a 65 6e 64 72 6f 76 61 "
              "10 ff ff ff ff 00 00 40 00 80 00 01 23 45 67 89 ab "
              "fd ff ff ff ff ff ff ff ff 00");
}

TEST(MessagesTest, DebugTexts) {
    // Named fields print in braces, wrapped values in parentheses, and a variant without fields as
    // its bare name. An absent optional shows as None even where the wire leaves it out, as in
    // Renamed. FileBytes prints numbers, unlike the inline data of a FileInfo. The Walked row
    // compares the first 35 characters, exactly as many as the wanted text has.
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {debug_text(Response(Response::Vol{{"data"}})), "Vol(VolInfo { name: \"data\" })"},
        {debug_text(Response(Response::Err{WireError::FileNotFound{"data", "a/b"}})),
         "Err(FileNotFound { volume: \"data\", path: \"a/b\" })"},
        {debug_text(Response(Response::Err{WireError::Other{"say \"hi\"\n"}})),
         "Err(Other(\"say \\\"hi\\\"\\n\"))"},
        {debug_text(Response(Response::LockGranted{})), "LockGranted"},
        {debug_text(Response(Response::FormatOpt{})), "FormatOpt(None)"},
        {debug_text(Response(Response::FileBytes{Bytes::copy_from(std::string_view("\x01\x02"))})),
         "FileBytes(Some([1, 2]))"},
        {debug_text(Response(Response::Strings{{"a", "b"}})), "Strings([\"a\", \"b\"])"},
        {debug_text(
             Response(Response::DeleteBatchResult{{std::nullopt, WireError::VolumeNotFound{"b"}}})),
         "DeleteBatchResult([None, Some(VolumeNotFound(\"b\"))])"},
        {debug_text(Response(Response::Walked{{{"k", FileInfo{}}}})).substr(0, 35),
         "Walked([(\"k\", FileInfo { volume: \"\""},
        {debug_text(Response(Response::FormatOpt{boundary_format()})),
         "FormatOpt(Some(FormatJson { version: 4294967295, format: \"zendrova\", "
         "id: ffffffff-0000-4000-8000-0123456789ab, set_drive_count: 18446744073709551615, "
         "this_disk: 0 }))"},
        {debug_text(Response(Response::UcxAttached{UcxEndpointReply::disconnected()})),
         "UcxAttached(UcxEndpointReply { protocol_version: 3, is_connected: false, "
         "worker_address: [], slab_base: 0, packed_rkey: [], slot_bytes: 0, slot_count: 0, "
         "capabilities: [] })"},
        {debug_text(Response(Response::RdmaEndpoints{{true, {LocalRdmaEndpoint{}}}})),
         "RdmaEndpoints(RdmaEndpointsReply { complete: true, endpoints: [LocalRdmaEndpoint { "
         "runtime_id: 0, dct_num: 0, gid: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], "
         "dc_key: 0, lid: 0, kv_slab: None }] })"},
        {debug_text(Response(Response::Renamed{{{}, "d", CommitEffect::Replaced}})),
         "Renamed(RenameDataResp { sign: [], old_data_dir: \"d\", effect: Replaced, "
         "unnamed_data_dirs: None })"},
        {debug_text(Request(Request::DiskInfo{3})), "DiskInfo { disk_idx: 3 }"},
        {debug_text(Request(Request::GetRdmaEndpoints{})), "GetRdmaEndpoints"},
        {debug_text(Request(Request::WalkDir{2, "v", "", true, "", std::string("m"), 5})),
         "WalkDir { disk_idx: 2, volume: \"v\", dir: \"\", recursive: true, prefix: \"\", "
         "marker: Some(\"m\"), limit: Some(5) }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.text, c.want);
    }
}

// Inline data chunks show as byte literals; everything else of the record reads as the
// record's own debug text.
TEST(MessagesTest, FileInfoDebugTextMatchesTheRecordAndShowsInlineDataAsLiterals) {
    FileInfo fi = boundary_file_info();
    // The two texts are compared without inline data, the one part they print differently.
    fi.data.reset();
    EXPECT_EQ(debug_text(fi), fi.debug());

    // The 11 bytes cover quote and backslash, the short escapes for newline, return, tab and zero,
    // then 7f and c3 as hexadecimal escapes, while space and ~ print as themselves. A lone c3 is
    // not UTF-8, which is no obstacle for raw data.
    fi.data = std::vector<Bytes>{Bytes::copy_from(std::string_view("a\"\\\n\r\t\0\x7f\xc3 ~", 11))};
    const std::string text = debug_text(Response(Response::File{fi}));
    EXPECT_NE(text.find("data: Some([b\"a\\\"\\\\\\n\\r\\t\\0\\x7f\\xc3 ~\"])"), std::string::npos)
        << text;
}

// Kinds with a wire variant of their own come back as the same error. The rest travel as Other
// holding the display text and return as a decode error: invalid_argument("x") comes back as
// decode("invalid argument: x"), so its kind is lost and its text is kept. The EIO row spells the
// platform's own error text, with number 5 as on Linux.
TEST(MessagesTest, ErrorConversionsAcrossTheWire) {
    const struct {
        IoError error;
        WireError wire;
        IoError back;
    } cases[] = {
        {IoError::volume_not_found("b"), WireError::VolumeNotFound{"b"},
         IoError::volume_not_found("b")},
        {IoError::volume_exists("b"), WireError::VolumeExists{"b"}, IoError::volume_exists("b")},
        {IoError::volume_not_empty("b"), WireError::VolumeNotEmpty{"b"},
         IoError::volume_not_empty("b")},
        {IoError::file_not_found("data", "a/b"), WireError::FileNotFound{"data", "a/b"},
         IoError::file_not_found("data", "a/b")},
        {IoError::file_already_exists("v", "p"), WireError::FileAlreadyExists{"v", "p"},
         IoError::file_already_exists("v", "p")},
        // Kept across the wire so that a peer's read vote sees them as a local disk's.
        {IoError::file_version_not_found("v", "p", "id"),
         WireError::FileVersionNotFound{"v", "p", "id"},
         IoError::file_version_not_found("v", "p", "id")},
        {IoError::corrupt_metadata("v", "p", "bad crc"),
         WireError::CorruptMetadata{"v", "p", "bad crc"},
         IoError::corrupt_metadata("v", "p", "bad crc")},
        // A peer's disk that refused a write's operation for its lost lock: the writer's
        // lost lock here too, never a fault of that disk.
        {IoError::lock_not_held("b/k"), WireError::LockNotHeld{"b/k"},
         IoError::lock_not_held("b/k")},
        {IoError::invalid_argument("x"), WireError::Other{"invalid argument: x"},
         IoError::decode("invalid argument: x")},
        {IoError::unsupported_metadata_version(9, 1),
         WireError::Other{"unsupported obj.meta version 9 (max 1)"},
         IoError::decode("unsupported obj.meta version 9 (max 1)")},
        {IoError::bitrot_check_failed("v", "p"), WireError::Other{"bitrot check failed at v/p"},
         IoError::decode("bitrot check failed at v/p")},
        {IoError::decode("boom"), WireError::Other{"decode: boom"},
         IoError::decode("decode: boom")},
        {IoError::encode("e"), WireError::Other{"encode: e"}, IoError::decode("encode: e")},
        {IoError::io_custom(OsErrorKind::Other, "length limit exceeded"),
         WireError::Other{"io: length limit exceeded"},
         IoError::decode("io: length limit exceeded")},
        // A peer out of descriptors is the same condition here as this node's own.
        {IoError::from_errno(EMFILE), WireError::OutOfDescriptors{EMFILE},
         IoError::from_errno(EMFILE)},
        {IoError::from_errno(ENFILE), WireError::OutOfDescriptors{ENFILE},
         IoError::from_errno(ENFILE)},
        {IoError::from_errno(EIO), WireError::Other{"io: Input/output error (os error 5)"},
         IoError::decode("io: Input/output error (os error 5)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        WireError wire = WireError::from(c.error);
        EXPECT_EQ(wire, c.wire) << debug_text(wire);
        // Through the bytes, as a peer sees it.
        auto bytes = encode(Response(Response::Err{wire}));
        ASSERT_TRUE(bytes.has_value());
        auto reply = decode<Response>(*bytes);
        ASSERT_TRUE(reply.has_value());
        const auto* err = reply->as<Response::Err>();
        ASSERT_NE(err, nullptr);
        IoError back = WireError(err->value).into_io_error();
        EXPECT_EQ(back, c.back) << back.debug();
        // Holds for EMFILE and ENFILE, and equally for EIO, which must not turn into a lack of
        // descriptors on the way.
        EXPECT_EQ(is_out_of_descriptors(back), is_out_of_descriptors(c.error));
    }
    // A number the kind is never made from still names the lack of descriptors.
    EXPECT_EQ(WireError(WireError::OutOfDescriptors{7}).into_io_error(),
              IoError::from_errno(EMFILE));
}

// Cutting a 64-bit count to its low 32 bits would turn 4294967296 into 0 and 4294967297 into 1, so
// a huge count would look tiny; saturating gives 4294967295 for both. The kU64 case alone would
// not show this, because its low 32 bits are all ones anyway.
TEST(MessagesTest, WireCountsSaturate) {
    EXPECT_EQ(saturate_u32(0), 0u);
    EXPECT_EQ(saturate_u32(1), 1u);
    EXPECT_EQ(saturate_u32(kU32), kU32);
    EXPECT_EQ(saturate_u32(uint64_t{kU32} + 1), kU32);
    EXPECT_EQ(saturate_u32(uint64_t{kU32} + 2), kU32);
    EXPECT_EQ(saturate_u32(kU64), kU32);
}

}  // namespace
}  // namespace zendrova_io::rpc
