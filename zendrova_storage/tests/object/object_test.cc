/*
 * Tests the building blocks of object records and names: a FileInfo is built from plain values,
 * given an erasure layout and copied once per disk, then reduced to the ObjectInfo that callers
 * see. Upload ids, the clock readings and the bucket name rules are tested on their own. Fields
 * are compared exactly, so a changed default in a builder shows up here.
 */
#include "zendrova_storage/object.h"

#include "zendrova_io/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zendrova_storage {
namespace {

using zendrova_io::Bytes;
using zendrova_io::FileInfo;

TEST(RecordBuildersTest, BuildFileInfo) {
    const FileInfo fi = build_file_info("b", "k", 5, "etag1", 77, std::nullopt, std::nullopt,
                                        single_part_info("etag1", 5, 5, 77));
    EXPECT_EQ(fi.volume, "b");
    EXPECT_EQ(fi.name, "k");
    EXPECT_EQ(fi.size, 5);
    EXPECT_EQ(fi.mod_time_ms, 77u);
    EXPECT_EQ(fi.metadata, (zendrova_io::TextMap{{"etag", "etag1"}}));  // no empty content-type
    // The builder leaves version id, data directory and erasure layout at their defaults; whoever
    // stores the record has to fill them in.
    EXPECT_TRUE(fi.version_id.empty());
    EXPECT_TRUE(fi.data_dir.empty());
    EXPECT_EQ(fi.erasure, zendrova_io::ErasureInfo{});
    EXPECT_EQ(fi.num_versions, 1);
    EXPECT_TRUE(fi.is_latest);
    EXPECT_TRUE(fi.fresh);
    EXPECT_FALSE(fi.deleted);
    EXPECT_FALSE(fi.versioned);
    EXPECT_FALSE(fi.data.has_value());
    ASSERT_EQ(fi.parts.size(), 1u);
    EXPECT_EQ(fi.parts[0].number, 1);
    EXPECT_EQ(fi.parts[0].etag, "etag1");

    const FileInfo typed = build_file_info("b", "k", 3, "e", 1, "text/plain",
                                           std::vector<Bytes>{Bytes::copy_from("abc")}, {});
    EXPECT_EQ(typed.metadata.at("content-type"), "text/plain");
    ASSERT_TRUE(typed.data.has_value());
    EXPECT_EQ((*typed.data)[0].as_string_view(), "abc");
}

TEST(RecordBuildersTest, ErasureLayoutAndPerDiskCopies) {
    // The third argument is the length of the distribution, filled with 1 to n. The index stays 0,
    // which names no shard, until the per-disk copies are made.
    const auto e = default_erasure_info(4, 2, 6);
    EXPECT_EQ(e.algorithm, "ReedSolomon");
    EXPECT_EQ(e.block_size, 4194304u);
    EXPECT_EQ(e.distribution, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(e.index, 0);
    EXPECT_TRUE(default_erasure_info(4, 2, 0).distribution.empty());

    const FileInfo fi = build_file_info("b", "k", 1, "e", 1, std::nullopt, std::nullopt, {});
    EXPECT_TRUE(with_per_disk_index(fi, e, 0).empty());
    const auto copies = with_per_disk_index(fi, default_erasure_info(2, 1, 3), 3);
    ASSERT_EQ(copies.size(), 3u);
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(i);
        // Indexes count from 1, so the copy at position 0 gets index 1.
        EXPECT_EQ(copies[i].erasure.index, i + 1);
        FileInfo back = copies[i];
        // Putting the original layout back must make the copy equal to its source, which proves
        // that nothing outside the erasure field was touched.
        back.erasure = fi.erasure;
        EXPECT_EQ(back, fi);
    }
}

TEST(RecordBuildersTest, ToObjectInfo) {
    // The size is signed in the record but unsigned in the result, so -5 has to become 0 and not a
    // huge number.
    FileInfo fi = build_file_info("b", "k", -5, "e", 9, "text/plain", std::nullopt, {});
    fi.version_id = "null";
    ObjectInfo info = to_object_info("bucket", fi);
    EXPECT_EQ(info, (ObjectInfo{"bucket", "k", "e", "null", "text/plain", 0, 9, true, false}));

    fi.metadata.clear();
    fi.deleted = true;
    fi.size = 12;
    // An inline data list that is present but empty still counts as inline data, so no_inline_data
    // turns false.
    fi.data = std::vector<Bytes>{};
    info = to_object_info("bucket", fi);
    EXPECT_EQ(info.etag, "");
    EXPECT_EQ(info.content_type, std::nullopt);
    EXPECT_EQ(info.size, 12u);
    EXPECT_FALSE(info.no_inline_data);
    EXPECT_TRUE(info.delete_marker);
}

TEST(UploadIdTest, FormAndFreshness) {
    const zendrova_io::Uuid dep = zendrova_io::Uuid::new_v4();
    const std::string a = format_upload_id(dep);
    const std::string b = format_upload_id(dep);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find('='), std::string::npos);
    const auto decoded = zendrova_io::base64url_decode(a);
    ASSERT_TRUE(decoded.has_value()) << "not base64url: " << a << ": " << decoded.error();
    const std::string text(decoded->begin(), decoded->end());
    ASSERT_TRUE(text.starts_with(dep.to_simple_string() + ".")) << text;
    const size_t x = text.find('x');
    // Hex digits contain no "x", so the first one found is the separator: 32 + 1 + 32 characters
    // put it at position 65.
    ASSERT_EQ(x, 65u);  // 32 hex, ".", 32 hex
    const std::string nanos = text.substr(x + 1);
    EXPECT_EQ(nanos.size(), 19u);  // a present-day clock
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
    // Unpadded base64 length, rounded up: 65 + 1 + 19 = 85 bytes give (340 + 2) / 3 = 114
    // characters.
    EXPECT_EQ(a.size(), (text.size() * 4 + 2) / 3);
}

TEST(ClockTest, ReadingsAgree) {
    // Milliseconds are read first, so the later nanosecond reading, divided down to milliseconds,
    // can be equal or larger but not smaller. Swapping the two reads would make the comparison
    // fail whenever a millisecond boundary falls between them.
    const uint64_t ms = now_ms();
    const unsigned __int128 ns = now_nanos();
    EXPECT_GT(ms, 1600000000000u);
    EXPECT_GE(static_cast<uint64_t>(ns / 1000000), ms);
}

// Lengths 3 to 63 pass, and labels may neither be empty nor touch a dot with a hyphen. The address
// rule covers exactly four numeric labels: "1.2.3" and "1.2.3.4.5" pass, as does "1.2.3.a". The
// bytes C2 A0 are a UTF-8 no-break space, refused like ordinary white space.
TEST(BucketNameTest, Rules) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"mybucket", true},
        {"a.b", true},
        {"my-bucket.1", true},
        {"abc", true},
        {std::string(63, 'a'), true},
        {"ab", false},
        {std::string(64, 'a'), false},
        {"zendrova", false},
        {"192.168.1.1", false},
        {"my..bucket", false},
        {"my.-bucket", false},
        {"my-.bucket", false},
        {"MyBucket", false},
        {"-bucket", false},
        {"bucket-", false},
        {"my_bucket", false},
        {"", false},
        {"1.2.3", true},
        {"1.2.3.4.5", true},
        {"10.0.0.255", false},
        {"1.2.3.a", true},
        {"a1.2.3.4", true},
        {"1.2.3.4a", true},
        {"my.bucket-1", true},
        // Surrounding white space is refused, not trimmed: the name is used as given.
        {" mybucket ", false},
        {"mybucket\n", false},
        {"\tmybucket", false},
        {"my bucket", false},
        {"mybucket\xC2\xA0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = validate_bucket_name(c.name);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().kind(), StorageErrorKind::InvalidBucketName);
            // The message repeats the name unaltered, white space included.
            EXPECT_EQ(r.error().message(), "invalid bucket name: " + c.name);
        }
    }
}

TEST(BucketNameTest, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Each thread takes both the accepting and the refusing path and counts only if both
            // come out right, so 8 means that no thread saw a wrong answer.
            if (validate_bucket_name("bucket-one") && !validate_bucket_name("Bad")) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace zendrova_storage
