// Integrity on read through the engine: every version carries check values for its shard
// blocks (or its inline data) in every disk's metadata; bytes changed on disk are read
// around like a lost shard, and a read that cannot get enough sound shards fails instead
// of handing out the changed bytes. Versions written without check values read as before.

#include "engine/engine_fixture.h"
#include "zendrova_io/crc32c.h"
#include "zendrova_storage/ec/block_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kUnit = 1048576;
// Four disks, two of them parity: stripes of two data units.
constexpr size_t kDisks = 4;
constexpr size_t kData = 2;
constexpr uint64_t kStripe = kData * kUnit;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Overwrites `length` bytes of a file at `offset` with their complement.
void flip(const std::string& path, uint64_t offset, size_t length) {
    std::string bytes = read_file(path);
    ASSERT_LE(offset + length, bytes.size()) << path;
    for (size_t i = 0; i < length; ++i) bytes[offset + i] = static_cast<char>(~bytes[offset + i]);
    write_file(path, bytes);
}

uint64_t stripes_of(uint64_t size) { return std::max<uint64_t>(1, (size + kStripe - 1) / kStripe); }

class IntegrityTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        open(kDisks, kDisks - kData);
    }

    // Slot `slot`'s shard file of part `part` of bkt/key.
    std::string shard_file(const std::string& key, size_t slot, int part) {
        const fs::path dir = h().at(h().set_positions("bkt", key)[slot], "bkt/" + key);
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.is_directory()) return (e.path() / ("part." + std::to_string(part))).string();
        }
        ADD_FAILURE() << "no data directory in " << dir;
        return {};
    }
    std::string meta_file(const std::string& key, size_t slot) {
        return h().at(h().set_positions("bkt", key)[slot], "bkt/" + key + "/obj.meta");
    }

    // Stores bkt/key from `parts`: one put for a single entry, a multipart upload else.
    void store(const std::string& key, const std::vector<std::string>& parts) {
        if (parts.size() == 1) {
            auto put_ok = put("bkt", key, parts[0], 700000);
            ASSERT_TRUE(put_ok.has_value()) << put_ok.error().message();
            return;
        }
        auto upload = run(engine().create_multipart_upload("bkt", key, std::nullopt));
        ASSERT_TRUE(upload.has_value()) << upload.error().message();
        std::vector<CompletePart> listed;
        for (size_t i = 0; i < parts.size(); ++i) {
            auto body = body_of(parts[i], 700000);
            auto part = run(engine().upload_part("bkt", key, *upload, static_cast<uint32_t>(i + 1),
                                                 parts[i].size(), *body));
            ASSERT_TRUE(part.has_value()) << part.error().message();
            listed.push_back(CompletePart{static_cast<uint32_t>(i + 1), part->etag});
        }
        auto done = run(engine().complete_multipart_upload("bkt", key, *upload, listed));
        ASSERT_TRUE(done.has_value()) << done.error().message();
    }

    // What a read of bkt/key yields up to its end or its first error.
    struct Read {
        std::string bytes;
        std::optional<StorageError> error;
    };
    Read read(const std::string& key, std::optional<ByteRange> range = std::nullopt) {
        Read out;
        auto got = run(engine().get_versioned("bkt", key, std::nullopt, range));
        if (!got) {
            out.error = std::move(got).error();
            return out;
        }
        while (true) {
            auto chunk = run(got->stream->read());
            if (!chunk) {
                out.error = StorageError(std::move(chunk).error());
                return out;
            }
            if (chunk->empty()) return out;
            out.bytes.append(chunk->as_string_view());
        }
    }

    // Every disk's own record of bkt/key.
    std::vector<FileInfo> records(const std::string& key) {
        std::vector<FileInfo> out;
        for (size_t disk : h().set_positions("bkt", key)) {
            auto fi = run(h().disk(disk).read_version("", "bkt", key, std::nullopt, false));
            EXPECT_TRUE(fi.has_value()) << fi.error().message();
            if (fi) out.push_back(std::move(fi).value());
        }
        return out;
    }
};

ByteRange from_to(uint64_t start, uint64_t end) { return ByteRange{ByteRange::FromTo{start, end}}; }

// Bytes flipped, whole blocks changed or shard files cut short on one, two or three disks,
// for objects of every shape: with at most two damaged shards (the parity count) every
// read, whole or ranged across the damage, is exact; with three the read fails, and what
// it handed out before failing is an exact prefix ending before the damaged stripe.
TEST_F(IntegrityTest, DamagedShardsAreReadAroundOrRefused) {
    struct Shape {
        const char* name;
        std::vector<size_t> parts;  // one entry: a plain put; more: a multipart upload
        int damaged_part;           // the part whose middle stripe takes the damage
    };
    const Shape shapes[] = {
        {"inline", {50000}, 1},
        {"single stripe", {kUnit + kUnit / 2}, 1},
        {"multi-stripe", {5 * kUnit + 123}, 1},
        {"multipart", {5 * kUnit, kUnit + 7}, 1},
    };
    enum class Kind { kByte, kBlock, kLastBlock, kTruncated };
    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {
        {"one byte", Kind::kByte},
        {"a whole block", Kind::kBlock},
        {"the last, partial block", Kind::kLastBlock},
        {"a shard file cut short", Kind::kTruncated},
    };

    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string key = std::string("obj-") + shape.name;
        std::vector<std::string> parts;
        std::string object;
        for (size_t i = 0; i < shape.parts.size(); ++i) {
            parts.push_back(test_bytes(shape.parts[i], 40 + i));
            object += parts.back();
        }
        store(key, parts);
        const bool is_inline = object.size() <= kInlineThreshold;
        const int last_part = static_cast<int>(parts.size());

        for (const auto& kind : kinds) {
            // A shortened metadata file is damage to the metadata, not to the data.
            if (is_inline && kind.kind == Kind::kTruncated) continue;
            for (size_t damaged : {1, 2, 3}) {
                SCOPED_TRACE(std::string(kind.name) + " on " + std::to_string(damaged) + " disks");
                // Where the damage lies: the part, its stripe, and that stripe's first byte
                // in the object.
                const int part = kind.kind == Kind::kLastBlock ? last_part : shape.damaged_part;
                const uint64_t part_size = parts[static_cast<size_t>(part - 1)].size();
                const uint64_t stripe = kind.kind == Kind::kLastBlock ? stripes_of(part_size) - 1
                                                                      : stripes_of(part_size) / 2;
                uint64_t at = stripe * kStripe;
                for (int p = 1; p < part; ++p) at += parts[static_cast<size_t>(p - 1)].size();

                // Data slots first, so that every damaged shard is one the read needs.
                std::vector<std::pair<std::string, std::string>> saved;
                for (size_t slot = 0; slot < damaged; ++slot) {
                    const std::string file =
                        is_inline ? meta_file(key, slot) : shard_file(key, slot, part);
                    saved.emplace_back(file, read_file(file));
                    const uint64_t size = saved.back().second.size();
                    switch (kind.kind) {
                        case Kind::kByte:
                        case Kind::kLastBlock:
                            // Inline data is the tail of the metadata file.
                            flip(file, is_inline ? size - 5 : stripe * kUnit + 5, 1);
                            break;
                        case Kind::kBlock:
                            flip(file, is_inline ? size - object.size() : stripe * kUnit,
                                 is_inline ? object.size() : kUnit);
                            break;
                        case Kind::kTruncated:
                            fs::resize_file(file, stripe * kUnit + 10);
                            break;
                    }
                }

                const bool refused = !is_inline && damaged > kDisks - kData;
                const Read whole = read(key);
                if (refused) {
                    EXPECT_TRUE(whole.error.has_value()) << "the read did not fail";
                    EXPECT_LE(whole.bytes.size(), at) << "bytes of the damaged stripe were sent";
                    EXPECT_TRUE(whole.bytes == object.substr(0, whole.bytes.size()));
                } else {
                    ASSERT_FALSE(whole.error.has_value()) << whole.error->message();
                    EXPECT_TRUE(whole.bytes == object) << "the bytes differ from the object's";
                    const std::pair<uint64_t, uint64_t> ranges[] = {
                        {at + 3, at + 9},
                        {at > 100 ? at - 100 : 0,
                         std::min<uint64_t>(at + kUnit + 1, object.size() - 1)},
                    };
                    for (const auto& [first, last] : ranges) {
                        SCOPED_TRACE("range from " + std::to_string(first));
                        const Read ranged = read(key, from_to(first, last));
                        ASSERT_FALSE(ranged.error.has_value()) << ranged.error->message();
                        EXPECT_TRUE(ranged.bytes == object.substr(first, last - first + 1));
                    }
                }
                for (const auto& [file, bytes] : saved) write_file(file, bytes);
            }
        }
    }
}

// Inline data changed on every disk has no sound copy left: the read fails.
TEST_F(IntegrityTest, InlineDataChangedEverywhereIsRefused) {
    const std::string object = test_bytes(3000, 7);
    ASSERT_TRUE(put("bkt", "small", object).has_value());
    for (size_t slot = 0; slot < kDisks; ++slot) {
        flip(meta_file("small", slot), fs::file_size(meta_file("small", slot)) - 1, 1);
    }
    const Read got = read("small");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_TRUE(got.bytes.empty());
    const IoError* io = got.error->io_error();
    ASSERT_NE(io, nullptr) << got.error->message();
    EXPECT_EQ(io->kind(), zendrova_io::IoErrorKind::BitrotCheckFailed);
}

// Every disk's copy of the metadata describes every shard's blocks: the same entry per
// part on each disk, holding the check value of each unit of each disk's shard file.
TEST_F(IntegrityTest, EveryCopyDescribesEveryShard) {
    store("mp", {test_bytes(5 * kUnit, 1), test_bytes(kUnit + 7, 2)});
    store("plain", {test_bytes(3 * kUnit, 3)});
    store("inline", {test_bytes(100, 4)});
    const struct {
        const char* key;
        std::vector<uint64_t> part_sizes;
    } objects[] = {{"mp", {5 * kUnit, kUnit + 7}}, {"plain", {3 * kUnit}}, {"inline", {100}}};
    for (const auto& o : objects) {
        SCOPED_TRACE(o.key);
        const std::vector<FileInfo> copies = records(o.key);
        ASSERT_EQ(copies.size(), kDisks);
        for (const FileInfo& fi : copies) {
            EXPECT_EQ(fi.erasure.checksums, copies[0].erasure.checksums);
            // No part keeps the values that travelled in its sidecar.
            for (const auto& part : fi.parts) EXPECT_TRUE(part.checksums.empty());
        }
        ASSERT_EQ(copies[0].erasure.checksums.size(), o.part_sizes.size());
        for (size_t p = 0; p < o.part_sizes.size(); ++p) {
            const int number = static_cast<int>(p + 1);
            const zendrova_io::ChecksumInfo* entry = find_block_checks(copies[0].erasure, number);
            ASSERT_NE(entry, nullptr);
            if (o.part_sizes[p] <= kInlineThreshold) {
                ASSERT_EQ(entry->hash.size(), 4u);
                const std::string data = test_bytes(100, 4);
                EXPECT_EQ(PartBlockChecks(entry->hash, 1).expected(0, 0),
                          zendrova_io::crc32c(std::span(
                              reinterpret_cast<const uint8_t*>(data.data()), data.size())));
                continue;
            }
            const uint64_t stripes = stripes_of(o.part_sizes[p]);
            ASSERT_EQ(entry->hash.size(), expected_hash_size(stripes, kDisks));
            const PartBlockChecks checks(entry->hash, kDisks);
            for (size_t slot = 0; slot < kDisks; ++slot) {
                const std::string file = read_file(shard_file(o.key, slot, number));
                ASSERT_EQ(file.size(), stripes * kUnit);
                for (size_t s = 0; s < stripes; ++s) {
                    const std::string_view unit = std::string_view(file).substr(s * kUnit, kUnit);
                    EXPECT_TRUE(checks.matches(
                        s, slot,
                        std::span(reinterpret_cast<const uint8_t*>(unit.data()), unit.size())))
                        << "slot " << slot << " stripe " << s;
                }
            }
        }
    }
}

// Versions written without check values (as every version was before they existed) read
// exactly as before, unverified; in an upload, a part stored without them reads
// unverified while the other parts keep their checks.
TEST_F(IntegrityTest, VersionsWithoutCheckValuesStillRead) {
    engine().set_block_checks(false);
    const std::string inline_object = test_bytes(2000, 5);
    const std::string ec_object = test_bytes(3 * kUnit + 1, 6);
    ASSERT_TRUE(put("bkt", "old-inline", inline_object).has_value());
    ASSERT_TRUE(put("bkt", "old-ec", ec_object).has_value());

    // Part 1 is uploaded by a writer without checks, part 2 by one with them.
    auto upload = run(engine().create_multipart_upload("bkt", "old-mp", std::nullopt));
    ASSERT_TRUE(upload.has_value());
    const std::vector<std::string> parts = {test_bytes(5 * kUnit, 8), test_bytes(kUnit, 9)};
    std::vector<CompletePart> listed;
    for (size_t i = 0; i < parts.size(); ++i) {
        engine().set_block_checks(i == 1);
        auto body = body_of(parts[i]);
        auto part = run(engine().upload_part("bkt", "old-mp", *upload, static_cast<uint32_t>(i + 1),
                                             parts[i].size(), *body));
        ASSERT_TRUE(part.has_value()) << part.error().message();
        listed.push_back(CompletePart{static_cast<uint32_t>(i + 1), part->etag});
    }
    ASSERT_TRUE(
        run(engine().complete_multipart_upload("bkt", "old-mp", *upload, listed)).has_value());
    engine().set_block_checks(true);

    for (const char* key : {"old-inline", "old-ec"}) {
        for (const FileInfo& fi : records(key)) EXPECT_TRUE(fi.erasure.checksums.empty()) << key;
    }
    const std::vector<FileInfo> mp = records("old-mp");
    ASSERT_FALSE(mp.empty());
    EXPECT_EQ(find_block_checks(mp[0].erasure, 1), nullptr);
    EXPECT_NE(find_block_checks(mp[0].erasure, 2), nullptr);

    EXPECT_EQ(read("old-inline").bytes, inline_object);
    EXPECT_TRUE(read("old-ec").bytes == ec_object);
    // Three damaged shards of part 2 (which has checks) refuse the read there; with one,
    // the read goes around it.
    flip(shard_file("old-mp", 0, 2), 10, 1);
    const Read mp_read = read("old-mp");
    ASSERT_FALSE(mp_read.error.has_value()) << mp_read.error->message();
    EXPECT_TRUE(mp_read.bytes == parts[0] + parts[1]);
    flip(shard_file("old-mp", 1, 2), 10, 1);
    flip(shard_file("old-mp", 2, 2), 10, 1);
    const Read refused = read("old-mp");
    EXPECT_TRUE(refused.error.has_value());
    EXPECT_TRUE(refused.bytes == parts[0]);
}

}  // namespace
}  // namespace zendrova_storage::testing
