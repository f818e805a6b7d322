#include "engine/engine_fixture.h"
#include "zendrova_storage/ec/erasure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1048576;

struct SetShape {
    size_t disks;
    size_t parity;
};

// Puts and reads back objects at the sizes where the write path changes: empty, the
// inline limit and one byte past it, a stripe and one byte either side, several stripes.
// Each must come back byte for byte, with the MD5 of its bytes as ETag, and lie on disk
// inline or as one shard file per disk of the right length.
TEST_F(EngineTest, RoundTripsAtEverySizeBoundary) {
    for (SetShape shape : {SetShape{4, 2}, SetShape{6, 2}}) {
        open(shape.disks, shape.parity);
        const size_t d = shape.disks - shape.parity;
        const size_t stripe = d * kMiB;
        const std::vector<size_t> sizes = {0,          1,      131072,     131073,
                                           stripe - 1, stripe, stripe + 1, 3 * stripe + 12345};
        for (size_t size : sizes) {
            SCOPED_TRACE("set " + std::to_string(shape.disks) + ", size " + std::to_string(size));
            const std::string key = "dir/obj-" + std::to_string(size);
            const std::string data = test_bytes(size, size + 7);
            auto info = put("bkt", key, data, 65536 + 3);
            ASSERT_TRUE(info.has_value()) << info.error().message();
            EXPECT_EQ(info->etag, md5_hex(data));
            EXPECT_EQ(info->size, size);
            EXPECT_EQ(info->version_id, "null");
            EXPECT_EQ(info->no_inline_data, size > kInlineThreshold);

            auto back = get("bkt", key);
            ASSERT_TRUE(back.has_value()) << back.error().message();
            EXPECT_EQ(back->size(), size);
            EXPECT_EQ(md5_hex(*back), md5_hex(data));

            auto st = run(engine().stat("bkt", key));
            ASSERT_TRUE(st.has_value()) << st.error().message();
            EXPECT_EQ(st->etag, info->etag);
            EXPECT_EQ(st->size, size);
            EXPECT_EQ(st->mod_time_ms, info->mod_time_ms);
            EXPECT_TRUE(st->no_inline_data);

            // The layout: inline objects have only metadata; the others one data directory
            // per disk holding part.1 of whole stripes.
            const size_t stripes = std::max<size_t>(1, (size + stripe - 1) / stripe);
            for (size_t i = 0; i < h().disk_count(); ++i) {
                std::vector<fs::path> dirs;
                for (const auto& e : fs::directory_iterator(h().at(i, "bkt/" + key))) {
                    if (e.is_directory()) dirs.push_back(e.path());
                }
                if (size <= kInlineThreshold) {
                    EXPECT_TRUE(dirs.empty());
                } else {
                    ASSERT_EQ(dirs.size(), 1u);
                    EXPECT_EQ(fs::file_size(dirs[0] / "part.1"), stripes * kMiB);
                }
            }
        }
        EXPECT_EQ(staging_entries(), 0u);
    }
}

TEST_F(EngineTest, LargeObjectRoundTrip) {
    open(6, 2);
    const std::string data = test_bytes(40 * kMiB + 777, 99);
    auto info = put("bkt", "big", data, 1 << 20);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->etag, md5_hex(data));
    auto back = get("bkt", "big");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(md5_hex(*back), md5_hex(data));
}

// The way a body is cut into chunks must not change what is stored; bytes past the
// declared size are ignored; a body that ends early fails without leaving anything.
TEST_F(EngineTest, BodyDeliveryEdges) {
    open(4, 2);
    const size_t ec_size = 2 * kMiB + 5;
    for (size_t size : {size_t{1000}, ec_size}) {
        SCOPED_TRACE(size);
        const std::string data = test_bytes(size, 3);
        auto whole = put("bkt", "one-chunk", data, 0);
        auto bytewise = put("bkt", "tiny-chunks", data, size > kInlineThreshold ? 997 : 1);
        ASSERT_TRUE(whole && bytewise);
        EXPECT_EQ(whole->etag, bytewise->etag);
        if (size > kInlineThreshold) {
            // Identical shard files on every disk.
            for (size_t i = 0; i < h().disk_count(); ++i) {
                auto shard = [&](const std::string& key) {
                    for (const auto& e : fs::directory_iterator(h().at(i, "bkt/" + key))) {
                        if (e.is_directory()) return slurp((e.path() / "part.1").string());
                    }
                    return std::string();
                };
                EXPECT_EQ(shard("one-chunk"), shard("tiny-chunks"));
            }
        }

        // Twice the bytes in the body: exactly `size` are stored and hashed.
        auto longer = put("bkt", "excess", data + data, 0, size);
        ASSERT_TRUE(longer.has_value()) << longer.error().message();
        EXPECT_EQ(longer->etag, md5_hex(data));
        EXPECT_EQ(get("bkt", "excess").value(), data);

        // Declared one byte more than delivered.
        auto shorter = put("bkt", "short", data, 4096, size + 1);
        ASSERT_FALSE(shorter.has_value());
        EXPECT_EQ(shorter.error().kind(), StorageErrorKind::BodyFailed);
        const std::string prefix = size > kInlineThreshold ? "request body failed: io: EC put"
                                                           : "request body failed: io: inline put";
        EXPECT_EQ(shorter.error().message(), prefix + ": source ended at " + std::to_string(size) +
                                                 "/" + std::to_string(size + 1));
        EXPECT_EQ(run(engine().stat("bkt", "short")).error().kind(),
                  StorageErrorKind::ObjectNotFound);
        EXPECT_EQ(staging_entries(), 0u);
    }
}

TEST(ByteRangeTest, ResolveClampsToTheObject) {
    using R = ByteRange;
    const struct {
        R range;
        uint64_t size;
        std::optional<ByteWindow> want;
    } cases[] = {
        {R{R::FromTo{0, 0}}, 10, ByteWindow{0, 1}},
        {R{R::FromTo{2, 5}}, 10, ByteWindow{2, 4}},
        {R{R::FromTo{5, 100}}, 10, ByteWindow{5, 5}},
        {R{R::FromTo{9, 9}}, 10, ByteWindow{9, 1}},
        {R{R::FromTo{10, 12}}, 10, std::nullopt},
        {R{R::From{0}}, 10, ByteWindow{0, 10}},
        {R{R::From{9}}, 10, ByteWindow{9, 1}},
        {R{R::From{10}}, 10, std::nullopt},
        {R{R::Suffix{3}}, 10, ByteWindow{7, 3}},
        {R{R::Suffix{50}}, 10, ByteWindow{0, 10}},
        {R{R::Suffix{0}}, 10, std::nullopt},
        {R{R::FromTo{0, 0}}, 0, std::nullopt},
        {R{R::From{0}}, 0, std::nullopt},
        {R{R::Suffix{5}}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size << " case " << (&c - cases));
        EXPECT_EQ(resolve(c.range, c.size), c.want);
    }
}

// Ranges of an inline and of a multi-stripe object: each yields exactly its window,
// also across stripe edges; an unsatisfiable range gives no window and no bytes.
TEST_F(EngineTest, RangedReads) {
    open(4, 2);
    const uint64_t stripe = 2 * kMiB;
    const std::string big = test_bytes(2 * stripe + 1000, 11);
    const std::string small = test_bytes(5000, 12);
    ASSERT_TRUE(put("bkt", "big", big).has_value());
    ASSERT_TRUE(put("bkt", "small", small).has_value());
    using R = ByteRange;
    const struct {
        const char* name;
        const char* key;
        R range;
    } cases[] = {
        {"first byte", "big", R{R::FromTo{0, 0}}},
        {"last byte", "big", R{R::FromTo{big.size() - 1, big.size() - 1}}},
        {"suffix", "big", R{R::Suffix{1500}}},
        {"suffix longer than object", "big", R{R::Suffix{1ull << 40}}},
        {"across a stripe edge", "big", R{R::FromTo{stripe - 10, stripe + 10}}},
        {"across a shard edge", "big", R{R::FromTo{kMiB - 1, kMiB}}},
        {"second stripe exactly", "big", R{R::FromTo{stripe, 2 * stripe - 1}}},
        {"from inside last stripe", "big", R{R::From{2 * stripe + 3}}},
        {"end beyond object", "big", R{R::FromTo{100, 1ull << 40}}},
        {"inline middle", "small", R{R::FromTo{10, 20}}},
        {"inline suffix", "small", R{R::Suffix{7}}},
        {"inline from", "small", R{R::From{4999}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& data = std::string(c.key) == "big" ? big : small;
        auto window = resolve(c.range, data.size());
        ASSERT_TRUE(window.has_value());
        auto got = run(engine().get_versioned("bkt", c.key, std::nullopt, c.range));
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->range, window);
        auto bytes = run(drain(*got->stream));
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        EXPECT_EQ(*bytes, data.substr(window->offset, window->length));
    }
    for (R unsatisfiable : {R{R::From{big.size()}}, R{R::Suffix{0}}}) {
        auto got = run(engine().get_versioned("bkt", "big", std::nullopt, unsatisfiable));
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->range.has_value());
        EXPECT_EQ(run(drain(*got->stream)).value(), "");
        EXPECT_EQ(got->info.size, big.size());
    }
    ASSERT_TRUE(put("bkt", "empty", "").has_value());
    auto empty = run(engine().get_versioned("bkt", "empty", std::nullopt, R{R::FromTo{0, 0}}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->range.has_value());
}

// Lost or damaged shards on up to p disks are rebuilt from the others; one more and the
// read fails with the stream's not-found error naming the part file.
TEST_F(EngineTest, DegradedReads) {
    open(6, 2);
    const std::string data = test_bytes(2 * 4 * kMiB + 4321, 21);
    enum class Harm { kDelete, kTruncate, kStreamFails };
    const struct {
        const char* name;
        std::vector<size_t> disks;
        Harm harm;
        bool readable;
    } cases[] = {
        {"one shard deleted", {0}, Harm::kDelete, true},
        {"two shards deleted", {1, 4}, Harm::kDelete, true},
        {"one shard truncated", {2}, Harm::kTruncate, true},
        {"two data shards truncated", {0, 3}, Harm::kTruncate, true},
        {"one disk refuses to stream", {5}, Harm::kStreamFails, true},
        {"three shards deleted", {0, 2, 5}, Harm::kDelete, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "deg" + std::to_string(round++);
        auto info = put("bkt", key, data);
        ASSERT_TRUE(info.has_value()) << info.error().message();
        std::string part_rel;
        for (size_t i : c.disks) {
            for (const auto& e : fs::directory_iterator(h().at(i, "bkt/" + key))) {
                if (!e.is_directory()) continue;
                const fs::path part = e.path() / "part.1";
                part_rel = key + "/" + e.path().filename().string() + "/part.1";
                if (c.harm == Harm::kDelete) fs::remove(part);
                if (c.harm == Harm::kTruncate) fs::resize_file(part, kMiB + 4096);
            }
            if (c.harm == Harm::kStreamFails) {
                h().fault(i).fail("read_file_stream", IoError::io_kind(OsErrorKind::Other));
            }
        }
        auto back = get("bkt", key);
        if (c.readable) {
            ASSERT_TRUE(back.has_value()) << back.error().message();
            EXPECT_EQ(md5_hex(*back), md5_hex(data));
        } else {
            ASSERT_FALSE(back.has_value());
            EXPECT_EQ(back.error().message(), "file not found: bkt/" + part_rel);
        }
        open(6, 2);
    }
}

// The version record itself may be missing on fewer than half of the disks.
TEST_F(EngineTest, MissingRecordsAndTheErrorVote) {
    open(6, 2);
    const std::string data = test_bytes(3 * kMiB, 5);
    ASSERT_TRUE(put("bkt", "k", data).has_value());
    fs::remove(h().at(0, "bkt/k/obj.meta"));
    fs::remove(h().at(4, "bkt/k/obj.meta"));
    auto two_gone = get("bkt", "k");
    ASSERT_TRUE(two_gone.has_value()) << two_gone.error().message();
    EXPECT_EQ(*two_gone, data);
    fs::remove(h().at(5, "bkt/k/obj.meta"));
    auto three_gone = get("bkt", "k");
    ASSERT_FALSE(three_gone.has_value());
    EXPECT_EQ(three_gone.error().message(), "object not found: bkt/k");
}

// A read its caller cancelled (the client went away) fails with that cancellation, however
// many disks it cut short and whatever the others answered: not as a missing object, an
// error vote or too few shards, and with no disk blamed in the log.
TEST_F(EngineTest, AReadItsCallerCancelledBlamesNoDisk) {
    const struct {
        const char* name;
        const char* op;
        std::vector<size_t> disks;
    } cases[] = {
        {"a record read on one disk", "read_version", {1}},
        {"record reads on most disks", "read_version", {0, 2, 3, 5}},
        {"a shard file open on one disk", "read_file_stream", {4}},
        {"shard file opens on more disks than the parity", "read_file_stream", {0, 1, 2}},
    };
    const std::string data = test_bytes(3 * kMiB, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(6, 2);
        ASSERT_TRUE(put("bkt", "k", data).has_value());
        for (size_t i : c.disks) h().fault(i).fail(c.op, IoError::from_errno(ECANCELED));
        ::testing::internal::CaptureStdout();
        auto back = get("bkt", "k");
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(back.has_value());
        EXPECT_TRUE(back.error().cancelled()) << back.error().message();
        EXPECT_EQ(log.find("disk fault"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
