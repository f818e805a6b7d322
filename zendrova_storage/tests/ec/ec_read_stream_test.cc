// Reading erasure-coded versions back from the shard files of a 4 + 2 disk set: healthy,
// with disks missing or short, ranges cut at and inside stripes, several parts, and shard
// streams that deliver chunks of any size.

#include "zendrova_storage/ec/ec_read_stream.h"

#include "support/temp_dir.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_io/stream/memory_budget.h"
#include "zendrova_storage/ec/block_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zendrova_storage {
namespace {

namespace fs = std::filesystem;
using zendrova_io::Bytes;
using zendrova_io::ByteStream;
using zendrova_io::ByteStreamPtr;
using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::ObjectPartInfo;
using zendrova_io::Result;
using zendrova_io::Task;

constexpr size_t kData = 4;
constexpr size_t kParity = 2;
constexpr size_t kDisks = kData + kParity;
constexpr const char* kBucket = "b";
constexpr const char* kKey = "photos/cat.jpg";
constexpr const char* kDataDir = "1a2b3c4d-0000-4000-8000-000000000001";

std::string random_text(size_t len, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The shard file of part `number` inside the bucket's volume.
std::string part_path(int number) {
    return std::string(kKey) + "/" + kDataDir + "/part." + std::to_string(number);
}

Erasure make_erasure() {
    auto e = Erasure::create(kData, kParity);
    EXPECT_TRUE(e.has_value());
    return *e;
}

// What a stream delivered: its bytes and chunk sizes up to the end, or its error.
struct Drained {
    std::string bytes;
    std::vector<size_t> chunks;
    std::optional<IoError> error;
};

Task<Drained> drain_task(ByteStream* s) {
    Drained d;
    for (;;) {
        auto chunk = co_await s->read();
        if (!chunk) {
            d.error = chunk.error();
            co_return d;
        }
        if (chunk->empty()) co_return d;
        d.chunks.push_back(chunk->size());
        d.bytes.append(chunk->as_string_view());
    }
}

// Shard files for one part, as the engine's writers lay them out: slot i's unit of every
// stripe, stripe after stripe, the last stripe zero-padded.
std::vector<std::string> encode_part(const std::string& payload, size_t unit) {
    const Erasure e = make_erasure();
    const size_t block = kData * unit;
    const size_t stripes = std::max<size_t>(1, (payload.size() + block - 1) / block);
    std::vector<std::string> files(kDisks);
    for (size_t s = 0; s < stripes; ++s) {
        std::string stripe = payload.substr(std::min(payload.size(), s * block), block);
        stripe.resize(block, '\0');
        auto shards = e.encode_stripe(Bytes::copy_from(stripe));
        EXPECT_TRUE(shards.has_value());
        for (size_t i = 0; i < kDisks; ++i) files[i].append((*shards)[i].as_string_view());
    }
    return files;
}

// Six local disks under one temporary directory on a disk file system (tmpfs may refuse
// O_DIRECT), a runtime to drive them, and the object's parts written to them.
class EcSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = zendrova_io::create_runtime();
        ASSERT_TRUE(rt.has_value()) << rt.error().message();
        rt_.emplace(std::move(rt).value());
        for (size_t i = 0; i < kDisks; ++i) {
            auto b = zendrova_io::LocalFsBackend::open(root(i));
            ASSERT_TRUE(b.has_value()) << b.error().message();
            auto disk = std::make_shared<zendrova_io::LocalFsBackend>(std::move(b).value());
            ASSERT_TRUE(rt_->block_on(disk->make_vol(kBucket)).has_value());
            disks_.push_back(std::move(disk));
        }
        int fd = ::open((root(0) + "/probe").c_str(), O_CREAT | O_RDWR | O_DIRECT, 0644);
        if (fd < 0) GTEST_SKIP() << "the file system under /var/tmp refuses O_DIRECT";
        ::close(fd);
    }
    void TearDown() override {
        disks_.clear();
        rt_.reset();
    }

    std::string root(size_t disk) const { return tmp_.path() + "/disk" + std::to_string(disk); }
    std::string part_file(size_t disk, int number) const {
        return root(disk) + "/" + kBucket + "/" + kKey + "/" + kDataDir + "/part." +
               std::to_string(number);
    }

    // Writes part `number` with `payload` and records it.
    void write_part(int number, const std::string& payload, size_t unit) {
        const std::vector<std::string> files = encode_part(payload, unit);
        for (size_t i = 0; i < kDisks; ++i) {
            fs::create_directories(fs::path(part_file(i, number)).parent_path());
            std::ofstream(part_file(i, number), std::ios::binary) << files[i];
        }
        ObjectPartInfo part;
        part.number = number;
        part.actual_size = static_cast<int64_t>(payload.size());
        part.size = static_cast<int64_t>(shard_size(payload.size(), kData));
        parts_.push_back(part);
        object_ += payload;
        // The check values the engine's writers store: each slot's unit, stripe by stripe.
        std::vector<uint8_t> hash;
        for (size_t at = 0; at < files[0].size(); at += unit) {
            for (size_t i = 0; i < kDisks; ++i) {
                const std::string_view u = std::string_view(files[i]).substr(at, unit);
                append_block_check(
                    hash,
                    block_check(std::span(reinterpret_cast<const uint8_t*>(u.data()), u.size())));
            }
        }
        checks_.push_back(make_block_checks(number, std::move(hash)));
    }

    // Overwrites `length` bytes of a shard file at `offset` with their complement.
    void flip(size_t disk, int number, uint64_t offset, size_t length) {
        std::fstream f(part_file(disk, number), std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes(length, '\0');
        f.seekg(static_cast<std::streamoff>(offset));
        f.read(bytes.data(), static_cast<std::streamsize>(length));
        for (char& c : bytes) c = static_cast<char>(~c);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(bytes.data(), static_cast<std::streamsize>(length));
    }

    void remove_shard(size_t disk, int number) { fs::remove(part_file(disk, number)); }
    // Cuts `units` whole units off the end of a shard file.
    void shorten_shard(size_t disk, int number, size_t units, size_t unit) {
        const auto size = fs::file_size(part_file(disk, number));
        fs::resize_file(part_file(disk, number), size - units * unit);
    }

    std::vector<BackendRef> backends() const {
        return std::vector<BackendRef>(disks_.begin(), disks_.end());
    }

    // The stream the engine's versioned GET builds for the byte range [offset, offset +
    // length) of the object, or for the whole object without a range.
    ByteStreamPtr object_stream(size_t unit,
                                std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt) {
        const size_t block = kData * unit;
        uint64_t offset = range ? range->first : 0;
        size_t first = 0;
        while (first + 1 < parts_.size() &&
               offset >= static_cast<uint64_t>(parts_[first].actual_size)) {
            offset -= static_cast<uint64_t>(parts_[first].actual_size);
            ++first;
        }
        std::vector<ObjectPartInfo> rest(parts_.begin() + static_cast<ptrdiff_t>(first),
                                         parts_.end());
        auto whole = std::make_unique<MultiPartEcStream>(
            backends(), kBucket, kKey, kDataDir, std::move(rest), block, unit, kData,
            make_erasure(), offset / block,
            verified_ ? checks_ : std::vector<zendrova_io::ChecksumInfo>{});
        if (!range) return whole;
        return std::make_unique<zendrova_io::SkipTakeStream>(std::move(whole), offset % block,
                                                             range->second);
    }

    Drained drain(ByteStream& s) {
        auto r = rt_->block_on(zendrova_io::timeout(std::chrono::seconds(60), drain_task(&s)));
        if (!r) {
            ADD_FAILURE() << "the stream did not end within 60 s";
            return {};
        }
        return std::move(r).value();
    }

    zendrova_io::testing::TempDir tmp_{"zv-ecstream"};
    std::optional<zendrova_io::Runtime> rt_;
    std::vector<std::shared_ptr<zendrova_io::LocalFsBackend>> disks_;
    std::vector<ObjectPartInfo> parts_;
    std::string object_;                             // the bytes of all parts, in order
    std::vector<zendrova_io::ChecksumInfo> checks_;  // of every part written
    bool verified_ = false;  // whether object_stream checks the units it reads
};

constexpr size_t kSmallUnit = 4096;

// Every way a set of six disks can lose shard files while four full units per stripe
// remain gives back the object unchanged; with fewer than four the read fails naming the
// shard file of the part that could not be read.
TEST_F(EcSetTest, LostAndShortShardsAcrossParts) {
    // Part 1: three full stripes and a partial one; part 2: less than one data shard.
    const std::string part1 = random_text(3 * kData * kSmallUnit + 5000, 1);
    const std::string part2 = random_text(1000, 2);

    // A shard file of a part deleted (units 0) or cut short by whole units.
    struct Damage {
        int part;
        size_t disk;
        size_t units;
    };
    const struct {
        const char* name;
        std::vector<Damage> damage;
        std::optional<std::string> error;  // the read's error text, if it fails
    } cases[] = {
        {"healthy", {}, std::nullopt},
        {"a data disk lost", {{1, 1, 0}}, std::nullopt},
        {"a parity disk lost", {{1, 5, 0}}, std::nullopt},
        {"two data disks lost", {{1, 0, 0}, {1, 3, 0}}, std::nullopt},
        {"a data and a parity disk lost", {{1, 2, 0}, {1, 4, 0}}, std::nullopt},
        {"a shard one unit short", {{1, 2, 1}}, std::nullopt},
        {"a lost and a short shard", {{1, 0, 0}, {1, 3, 2}}, std::nullopt},
        {"other disks lost in each part",
         {{1, 0, 0}, {1, 1, 0}, {2, 4, 0}, {2, 3, 1}},
         std::nullopt},
        // Fewer than four files open: the part cannot start.
        {"three disks lost",
         {{1, 0, 0}, {1, 1, 0}, {1, 5, 0}},
         "file not found: b/" + part_path(1)},
        // Two disks fail in stripe 2, a third in stripe 3: the read of stripe 3 fails.
        {"a third disk short in a later stripe",
         {{1, 0, 2}, {1, 4, 2}, {1, 1, 1}},
         "file not found: b/" + part_path(1)},
        {"three disks lost in part 2",
         {{2, 1, 0}, {2, 2, 0}, {2, 3, 0}},
         "file not found: b/" + part_path(2)},
        // The files open but hold nothing: the error names the part being read, not
        // always the first one.
        {"three shard files of part 2 empty",
         {{2, 1, 1}, {2, 2, 1}, {2, 5, 1}},
         "file not found: b/" + part_path(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parts_.clear();
        object_.clear();
        write_part(1, part1, kSmallUnit);
        write_part(2, part2, kSmallUnit);
        for (const Damage& d : c.damage) {
            if (d.units == 0) {
                remove_shard(d.disk, d.part);
            } else {
                shorten_shard(d.disk, d.part, d.units, kSmallUnit);
            }
        }

        ByteStreamPtr s = object_stream(kSmallUnit);
        const Drained got = drain(*s);
        if (c.error) {
            ASSERT_TRUE(got.error.has_value());
            EXPECT_EQ(got.error->kind(), IoErrorKind::FileNotFound);
            EXPECT_EQ(got.error->message(), *c.error);
            // The stream stays failed: it does not skip the lost stripe and go on.
            auto again = rt_->block_on(s->read());
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error(), *got.error);
            continue;
        }
        ASSERT_FALSE(got.error.has_value()) << got.error->message();
        EXPECT_TRUE(got.bytes == object_) << "the bytes differ from the object's";
        for (size_t n : got.chunks) {
            EXPECT_GT(n, 0u);
            EXPECT_LE(n, kSmallUnit);
        }
        // After the end, the end again.
        auto after = rt_->block_on(s->read());
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(after->empty());
    }
}

// With check values, a unit whose bytes changed on disk counts as a unit that could not
// be read: the stripe is rebuilt from the others, whole reads and ranges across the bad
// unit come back exact, and only when a stripe has fewer than four sound units does the
// read fail, before any byte of that stripe is handed out.
TEST_F(EcSetTest, CorruptUnitsAreReadAround) {
    const uint64_t block = kData * kSmallUnit;
    // Part 1: three full stripes and a partial one (5000 bytes: slot 1 holds the last
    // 904 of them, the rest of its unit and slots 2 and 3 are padding); part 2: two stripes.
    const std::string part1 = random_text(3 * block + 5000, 11);
    const std::string part2 = random_text(2 * block, 12);
    const uint64_t part1_size = part1.size();

    enum class Kind { kByte, kUnit, kTruncate, kLost };
    struct Damage {
        int part;
        size_t disk;
        size_t stripe;
        Kind kind;
    };
    const struct {
        const char* name;
        std::vector<Damage> damage;
        std::optional<std::pair<int, size_t>> fails_at;  // (part, stripe) of the failure
    } cases[] = {
        {"one byte of a data unit", {{1, 1, 1, Kind::kByte}}, std::nullopt},
        {"a whole data unit", {{1, 0, 2, Kind::kUnit}}, std::nullopt},
        {"the last data unit, partly payload", {{1, 1, 3, Kind::kByte}}, std::nullopt},
        {"a parity unit only", {{1, 4, 0, Kind::kUnit}}, std::nullopt},
        {"two data units of one stripe",
         {{1, 0, 1, Kind::kByte}, {1, 3, 1, Kind::kUnit}},
         std::nullopt},
        {"a data and a parity unit of one stripe",
         {{1, 2, 0, Kind::kByte}, {1, 4, 0, Kind::kByte}},
         std::nullopt},
        {"bad units on four disks, each in its own stripe",
         {{1, 0, 0, Kind::kByte},
          {1, 1, 1, Kind::kByte},
          {1, 2, 2, Kind::kByte},
          {1, 5, 3, Kind::kByte}},
         std::nullopt},
        {"a shard cut short and a bad unit after the cut",
         {{1, 3, 2, Kind::kTruncate}, {1, 0, 3, Kind::kUnit}},
         std::nullopt},
        {"a bad unit in part 2 with a disk lost",
         {{2, 5, 0, Kind::kLost}, {2, 1, 1, Kind::kByte}},
         std::nullopt},
        {"three bad units of one stripe",
         {{1, 0, 2, Kind::kByte}, {1, 2, 2, Kind::kUnit}, {1, 5, 2, Kind::kByte}},
         std::pair{1, size_t{2}}},
        {"two bad units and a lost disk",
         {{1, 4, 0, Kind::kLost}, {1, 1, 1, Kind::kByte}, {1, 3, 1, Kind::kByte}},
         std::pair{1, size_t{1}}},
        {"a short shard and two bad units of the stripe it lacks",
         {{1, 2, 3, Kind::kTruncate}, {1, 0, 3, Kind::kByte}, {1, 1, 3, Kind::kByte}},
         std::pair{1, size_t{3}}},
        {"three bad units in part 2",
         {{2, 0, 0, Kind::kByte}, {2, 1, 0, Kind::kByte}, {2, 4, 0, Kind::kByte}},
         std::pair{2, size_t{0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parts_.clear();
        checks_.clear();
        object_.clear();
        verified_ = true;
        write_part(1, part1, kSmallUnit);
        write_part(2, part2, kSmallUnit);
        for (const Damage& d : c.damage) {
            switch (d.kind) {
                case Kind::kByte:
                    flip(d.disk, d.part, d.stripe * kSmallUnit + 100, 1);
                    break;
                case Kind::kUnit:
                    flip(d.disk, d.part, d.stripe * kSmallUnit, kSmallUnit);
                    break;
                case Kind::kTruncate:
                    fs::resize_file(part_file(d.disk, d.part), d.stripe * kSmallUnit + 10);
                    break;
                case Kind::kLost:
                    remove_shard(d.disk, d.part);
                    break;
            }
        }

        ByteStreamPtr s = object_stream(kSmallUnit);
        const Drained got = drain(*s);
        if (c.fails_at) {
            const auto [part, stripe] = *c.fails_at;
            ASSERT_TRUE(got.error.has_value());
            EXPECT_EQ(got.error->kind(), IoErrorKind::BitrotCheckFailed);
            EXPECT_EQ(got.error->message(), "bitrot check failed at b/" + part_path(part));
            // Exactly the stripes before the bad one, nothing of it.
            const uint64_t sound = (part == 2 ? part1_size : 0) + stripe * block;
            EXPECT_EQ(got.bytes.size(), sound);
            EXPECT_TRUE(got.bytes == object_.substr(0, got.bytes.size()));
            continue;
        }
        ASSERT_FALSE(got.error.has_value()) << got.error->message();
        EXPECT_TRUE(got.bytes == object_) << "the bytes differ from the object's";

        // Ranges that start, end or lie inside the damaged stripes.
        for (const Damage& d : c.damage) {
            const uint64_t at = (d.part == 2 ? part1_size : 0) + d.stripe * block;
            const std::pair<uint64_t, uint64_t> ranges[] = {
                {at, block}, {at + d.disk * kSmallUnit + 90, 20}, {at > 7 ? at - 7 : 0, block}};
            for (const auto& [offset, length] : ranges) {
                if (offset >= object_.size()) continue;
                SCOPED_TRACE(offset);
                ByteStreamPtr r = object_stream(kSmallUnit, std::pair{offset, length});
                const Drained part = drain(*r);
                ASSERT_FALSE(part.error.has_value()) << part.error->message();
                EXPECT_TRUE(part.bytes == object_.substr(offset, length));
            }
        }
    }
}

// Ranges as the engine cuts them: the first part and stripe are skipped whole, the rest of
// the stripe by the window. Read healthy and with a data disk lost.
TEST_F(EcSetTest, RangesAtAndInsideStripes) {
    const uint64_t block = kData * kSmallUnit;  // 16384
    write_part(1, random_text(3 * block + 100, 3), kSmallUnit);
    write_part(2, random_text(2 * block, 4), kSmallUnit);
    const uint64_t part1 = 3 * block + 100;
    const uint64_t total = object_.size();

    const struct {
        const char* name;
        uint64_t offset, length;
    } cases[] = {
        {"whole object", 0, total},
        {"first byte", 0, 1},
        {"first stripe exactly", 0, block},
        {"inside one shard", 5, 10},
        {"across a shard edge", kSmallUnit - 3, 6},
        {"from a stripe edge to a stripe edge", block, 2 * block},
        {"from inside a stripe into the next", block + kSmallUnit + 7, block},
        {"the last stripe of part 1, partial", 3 * block, 100},
        {"the last byte of part 1", part1 - 1, 1},
        {"across the part boundary", part1 - 50, 100},
        {"part 2 from its start", part1, block},
        {"part 2 from its second stripe", part1 + block, block},
        {"the last byte of the object", total - 1, 1},
        {"a window past the end", total - 10, 1000},
    };
    for (bool degraded : {false, true}) {
        if (degraded) {
            remove_shard(1, 1);
            remove_shard(1, 2);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (degraded ? ", data disk 1 lost" : ""));
            ByteStreamPtr s = object_stream(kSmallUnit, std::pair{c.offset, c.length});
            const Drained got = drain(*s);
            ASSERT_FALSE(got.error.has_value()) << got.error->message();
            EXPECT_TRUE(got.bytes == object_.substr(c.offset, c.length))
                << "got " << got.bytes.size() << " bytes";
        }
    }
}

// The engine's geometry, unit 1 MiB: the padding is never handed out, chunks are whole
// data shards, and a start stripe reads the shard files from its unit on.
TEST_F(EcSetTest, MebibyteUnits) {
    constexpr size_t kUnit = 1048576;
    constexpr size_t kBlock = kData * kUnit;
    const struct {
        const char* name;
        size_t length;
        size_t start_stripe;
        std::vector<size_t> chunks;
    } cases[] = {
        {"one stripe, one data shard of padding", 3 * kUnit, 0, {kUnit, kUnit, kUnit}},
        {"two stripes, one byte in the second shard",
         5 * kUnit + 1,
         0,
         {kUnit, kUnit, kUnit, kUnit, kUnit, 1}},
        {"an empty part", 0, 0, {}},
        {"from stripe 2", 2 * kBlock + 2 * kUnit, 2, {kUnit, kUnit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parts_.clear();
        object_.clear();
        write_part(1, random_text(c.length, 5), kUnit);
        if (c.start_stripe == 2) remove_shard(0, 1);  // and restore data shard 0 of stripe 2
        auto opened = rt_->block_on(open_ec_part_stream(backends(), kBucket, kKey, part_path(1),
                                                        c.length, kBlock, kUnit, kData,
                                                        make_erasure(), c.start_stripe));
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        EcReadStream& s = **opened;
        EXPECT_EQ(s.bytes_left(), c.length - c.start_stripe * kBlock);
        const Drained got = drain(s);
        ASSERT_FALSE(got.error.has_value()) << got.error->message();
        EXPECT_EQ(got.chunks, c.chunks);
        EXPECT_TRUE(got.bytes == object_.substr(c.start_stripe * kBlock));
    }
}

Task<Result<Bytes, IoError>> read_once(ByteStream* s) { co_return co_await s->read(); }

// A read charges each round of shard reads to the share before it starts: the first
// round of a part is one stripe, later ones grow. Each chunk keeps its part of the charge
// for as long as it lives, and a read that does not fit waits without reading or opening
// anything.
// The pace rounds are judged by, on a clock the test moves: a client takes a round in no
// time unless the test says otherwise, however loaded the machine.
struct ManualPaceClock {
    static inline zendrova_io::MonoTime now = zendrova_io::MonoTime{} + std::chrono::hours(1);
    static zendrova_io::MonoTime read() { return now; }
    ManualPaceClock() { EcReadStream::pace_clock = &read; }
    ~ManualPaceClock() { EcReadStream::pace_clock = &std::chrono::steady_clock::now; }
    ManualPaceClock(const ManualPaceClock&) = delete;
    ManualPaceClock& operator=(const ManualPaceClock&) = delete;
};

TEST_F(EcSetTest, ReadsAreChargedToTheirBudget) {
    const ManualPaceClock clock;  // the client takes every round at once
    constexpr size_t kUnit = 64 * 1024;
    constexpr size_t kStripe = kDisks * kUnit;  // one unit from every disk
    // Eight stripes; the share lets a round grow to three units per disk.
    const std::string payload = random_text(8 * kData * kUnit, 7);
    write_part(1, payload, kUnit);
    auto share = std::make_shared<zendrova_io::BudgetShare>(
        zendrova_io::BudgetLimits{std::size_t{1} << 30, 6 * kStripe});
    const auto stream = [&] {
        return std::make_unique<MultiPartEcStream>(backends(), kBucket, kKey, kDataDir, parts_,
                                                   kData * kUnit, kUnit, kData, make_erasure(), 0,
                                                   std::vector<zendrova_io::ChecksumInfo>{}, share);
    };
    auto a = stream();
    EXPECT_EQ(share->used(), 0u);  // nothing is read or charged before the first read
    // Held, every data unit keeps its charge; a parity read goes once its last unit was
    // decoded. Rounds of 1, 2, 3 and the last 2 units per disk are charged what they read.
    std::vector<Bytes> held;
    std::vector<size_t> units_at_stripe;
    for (size_t i = 0;; ++i) {
        auto c = rt_->block_on(read_once(a.get()));
        ASSERT_TRUE(c.has_value()) << c.error().message();
        if (c->empty()) break;
        if (i % kData == 0) units_at_stripe.push_back(share->used() / kUnit);
        held.push_back(std::move(*c));
    }
    // From its first round on, the read keeps the room of the most it held at a grant.
    EXPECT_EQ(units_at_stripe, (std::vector<size_t>{6, 4 + 12, 16, 12 + 18, 30, 30, 24 + 12, 36}));

    // A second stream of the share waits for room; cut short, it took and read nothing.
    auto b = stream();
    auto waited =
        rt_->block_on(zendrova_io::timeout(std::chrono::milliseconds(200), read_once(b.get())));
    EXPECT_FALSE(waited.has_value());
    EXPECT_EQ(share->used(), 8 * kData * kUnit);  // read to its end, it keeps no room

    // The chunks handed out keep their charge after the stream is gone, until dropped.
    a.reset();
    std::string got;
    for (const Bytes& c : held) got.append(c.as_string_view());
    EXPECT_TRUE(got == payload);
    EXPECT_GT(share->used(), 0u);
    held.clear();
    EXPECT_EQ(share->used(), 0u);
    EXPECT_EQ(zendrova_io::response_memory_in_use(), 0u);

    // With room again the next stream reads the whole object.
    auto c = stream();
    const Drained all = drain(*c);
    ASSERT_FALSE(all.error.has_value()) << all.error->message();
    EXPECT_TRUE(all.bytes == payload);
    c.reset();
    EXPECT_EQ(share->used(), 0u);
}

// Rounds follow their client: a client that takes each stripe long after its reads ended
// keeps rounds of one unit per disk and a room of about one round, where one that takes
// them at once has them grow. The first round's room is lowered while its client is slow.
TEST_F(EcSetTest, RoundsFollowTheirClientsPace) {
    const ManualPaceClock clock;
    constexpr size_t kUnit = 64 * 1024;
    constexpr size_t kStripe = kDisks * kUnit;
    const std::string payload = random_text(8 * kData * kUnit, 13);
    write_part(1, payload, kUnit);
    const struct {
        const char* name;
        std::chrono::milliseconds per_chunk;  // how long the client takes each chunk
        size_t most_held;                     // the most the read holds, room included
    } cases[] = {
        {"slow client", std::chrono::milliseconds(40), kStripe},
        {"fast client", std::chrono::milliseconds(0), 3 * kStripe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto share = std::make_shared<zendrova_io::BudgetShare>(
            zendrova_io::BudgetLimits{std::size_t{1} << 30, 6 * kStripe});
        MultiPartEcStream s(backends(), kBucket, kKey, kDataDir, parts_, kData * kUnit, kUnit,
                            kData, make_erasure(), 0, std::vector<zendrova_io::ChecksumInfo>{},
                            share);
        std::string got;
        size_t most = 0;
        for (;;) {
            auto chunk = rt_->block_on(read_once(&s));
            ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
            if (chunk->empty()) break;
            got.append(chunk->as_string_view());
            most = std::max(most, share->used());
            ManualPaceClock::now += c.per_chunk;
        }
        EXPECT_TRUE(got == payload);
        if (c.per_chunk.count() > 0) {
            EXPECT_LE(most, c.most_held);
        } else {
            EXPECT_GE(most, 2 * kStripe);  // grown
            EXPECT_LE(most, c.most_held + 3 * kStripe);
        }
    }
}

// Reads `s` to its end, keeping the last `keep` chunks as a server keeps what its client
// has not taken yet; the bytes read, or the error.
Task<Drained> drain_keeping(ByteStream* s, size_t keep) {
    Drained d;
    std::deque<Bytes> queued;
    for (;;) {
        auto chunk = co_await s->read();
        if (!chunk) {
            d.error = chunk.error();
            co_return d;
        }
        if (chunk->empty()) co_return d;
        d.bytes.append(chunk->as_string_view());
        queued.push_back(std::move(*chunk));
        if (queued.size() > keep) queued.pop_front();
        co_await zendrova_io::sleep(std::chrono::microseconds(100));
    }
}

// Several reads of one object, each on a connection of its own, through a process budget
// of exactly one round per read: each holds what its consumer has not taken yet while it
// asks for its next round, and every read ends whole, since none waits on its own bytes.
// Then a reader that finds every byte held by another gives up after the wait bound.
TEST_F(EcSetTest, ReadsSharingOneRoundEachAllFinish) {
    constexpr size_t kUnit = 64 * 1024;
    constexpr size_t kStripe = kDisks * kUnit;
    constexpr size_t kReads = 4;
    const std::string payload = random_text(6 * kData * kUnit + 1000, 11);
    write_part(1, payload, kUnit);
    std::vector<ByteStreamPtr> streams;
    for (size_t i = 0; i < kReads; ++i) {
        // A share of two stripes keeps every round at one stripe. The wait bound is generous
        // for a loaded machine: a read that waited on its own bytes would wait it out.
        auto share = std::make_shared<zendrova_io::BudgetShare>(
            zendrova_io::BudgetLimits{kReads * kStripe, 2 * kStripe, std::chrono::seconds(20)});
        streams.push_back(std::make_unique<MultiPartEcStream>(
            backends(), kBucket, kKey, kDataDir, parts_, kData * kUnit, kUnit, kData,
            make_erasure(), 0, std::vector<zendrova_io::ChecksumInfo>{}, share));
    }
    std::vector<Task<Drained>> reads;
    for (auto& s : streams) reads.push_back(drain_keeping(s.get(), 3));
    auto all = rt_->block_on(
        zendrova_io::timeout(std::chrono::seconds(60), zendrova_io::when_all(std::move(reads))));
    ASSERT_TRUE(all.has_value()) << "the reads wedged";
    for (const Drained& d : *all) {
        ASSERT_FALSE(d.error.has_value()) << d.error->message();
        EXPECT_TRUE(d.bytes == payload);
    }
    streams.clear();
    EXPECT_EQ(zendrova_io::response_memory_in_use(), 0u);

    // Every byte of the process held by another connection: the read fails once its
    // wait bound passes, with the budget's own error.
    auto hog =
        std::make_shared<zendrova_io::BudgetShare>(zendrova_io::BudgetLimits{kStripe, kStripe});
    zendrova_io::MemoryCharge everything = hog->force(kStripe);
    auto late = std::make_shared<zendrova_io::BudgetShare>(
        zendrova_io::BudgetLimits{kStripe, kStripe, std::chrono::milliseconds(100)});
    MultiPartEcStream s(backends(), kBucket, kKey, kDataDir, parts_, kData * kUnit, kUnit, kData,
                        make_erasure(), 0, {}, late);
    auto failed = rt_->block_on(read_once(&s));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(zendrova_io::is_response_memory_timeout(failed.error()))
        << failed.error().message();
    EXPECT_EQ(late->used(), 0u);
}

TEST_F(EcSetTest, TooFewShardFilesToOpen) {
    write_part(1, random_text(100, 6), kSmallUnit);
    for (size_t d : {0, 2, 4}) remove_shard(d, 1);
    auto opened = rt_->block_on(open_ec_part_stream(backends(), kBucket, kKey, part_path(1), 100,
                                                    kData * kSmallUnit, kSmallUnit, kData,
                                                    make_erasure(), 0));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), StorageErrorKind::ObjectNotFound);
    const auto* nf = opened.error().as<StorageError::ObjectNotFound>();
    ASSERT_NE(nf, nullptr);
    EXPECT_EQ(nf->bucket, kBucket);
    EXPECT_EQ(nf->key, kKey);
}

// A shard stream over bytes in memory that hands them out in the given chunk sizes (the
// last size repeats) and can fail once `fail_at` bytes have been handed out, as a remote
// disk's reply body may.
class ChunkedStream final : public ByteStream {
public:
    ChunkedStream(std::string bytes, std::vector<size_t> sizes,
                  std::optional<size_t> fail_at = std::nullopt)
        : bytes_(std::move(bytes)), sizes_(std::move(sizes)), fail_at_(fail_at) {}

    Task<Result<Bytes, IoError>> read() override {
        if (fail_at_ && pos_ >= *fail_at_) {
            co_return zendrova_io::unexpected(IoError::decode("connection reset"));
        }
        size_t n = sizes_[std::min(next_, sizes_.size() - 1)];
        ++next_;
        n = std::min(n, bytes_.size() - pos_);
        if (fail_at_) n = std::min(n, *fail_at_ - pos_);
        Bytes out = Bytes::copy_from(std::string_view(bytes_).substr(pos_, n));
        pos_ += n;
        co_return out;
    }

private:
    std::string bytes_;
    std::vector<size_t> sizes_;
    std::optional<size_t> fail_at_;
    size_t pos_ = 0;
    size_t next_ = 0;
};

// Shard streams may deliver chunks of any size: bytes past a unit wait for the next
// stripe, a unit spread over several chunks is gathered, and a disk that fails or runs
// short mid-part is dropped while the others go on.
TEST(EcReadStreamTest, ShardChunksOfAnySize) {
    constexpr size_t kUnit = 512;
    const std::string payload = random_text(5 * kData * kUnit + 77, 7);
    const std::vector<std::string> files = encode_part(payload, kUnit);
    const size_t stripes = 6;

    const struct {
        const char* name;
        std::vector<std::vector<size_t>> sizes;          // per disk; one entry serves all disks
        std::vector<std::pair<size_t, size_t>> fail_at;  // (disk, byte)
        std::vector<std::pair<size_t, size_t>> cut_to;   // (disk, byte): the file ends there
        bool fails;
    } cases[] = {
        {"one byte at a time", {{1}}, {}, {}, false},
        {"units exactly", {{kUnit}}, {}, {}, false},
        {"several units at once", {{4 * kUnit}}, {}, {}, false},
        {"odd sizes", {{kUnit + 1, 3, 2 * kUnit - 5, 700}}, {}, {}, false},
        {"every disk its own sizes",
         {{1}, {kUnit}, {7 * kUnit}, {100, 1000}, {kUnit - 1}, {kUnit + 1}},
         {},
         {},
         false},
        {"two disks fail inside stripes", {{300}}, {{0, 700}, {5, 3 * kUnit + 1}}, {}, false},
        {"a disk short by half a unit", {{kUnit + 1}}, {}, {{3, 5 * kUnit + 256}}, false},
        {"a third disk fails later", {{300}}, {{0, 700}, {5, 700}, {2, 4 * kUnit}}, {}, true},
    };
    for (const auto& c : cases) {
        for (const bool budgeted : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (budgeted ? ", charged" : ""));
            auto share = std::make_shared<zendrova_io::BudgetShare>(
                zendrova_io::BudgetLimits{std::size_t{1} << 30, std::size_t{1} << 30});
            std::vector<ByteStreamPtr> streams;
            for (size_t i = 0; i < kDisks; ++i) {
                std::string file = files[i];
                for (auto [d, at] : c.cut_to) {
                    if (d == i) file.resize(at);
                }
                std::optional<size_t> fail;
                for (auto [d, at] : c.fail_at) {
                    if (d == i) fail = at;
                }
                const auto& sizes = c.sizes.size() == 1 ? c.sizes[0] : c.sizes[i];
                streams.push_back(std::make_unique<ChunkedStream>(std::move(file), sizes, fail));
            }
            auto rt = zendrova_io::create_runtime();
            ASSERT_TRUE(rt.has_value());
            {
                EcReadStream s(std::move(streams), kBucket, part_path(1), make_erasure(), stripes,
                               kUnit, payload.size(), std::nullopt,
                               budgeted ? share->reader() : nullptr);
                const Drained got = rt->block_on(drain_task(&s));
                if (c.fails) {
                    ASSERT_TRUE(got.error.has_value());
                    EXPECT_EQ(got.error->message(), "file not found: b/" + part_path(1));
                    EXPECT_EQ(got.bytes, payload.substr(0, got.bytes.size()));
                } else {
                    ASSERT_FALSE(got.error.has_value()) << got.error->message();
                    EXPECT_TRUE(got.bytes == payload);
                    EXPECT_EQ(s.live_disks(), kDisks - c.fail_at.size() - c.cut_to.size());
                }
            }
            // Whatever the chunks, everything charged came back with the stream.
            EXPECT_EQ(share->used(), 0u);
        }
    }
}

// A disk whose chunks cross unit boundaries (a remote disk's) keeps only the tail it
// carries to the next stripe: once the stripe handed out is dropped, the read holds half a
// unit per disk, not the chunks those tails came from.
TEST(EcReadStreamTest, PartialCarriesDoNotPinTheirChunks) {
    constexpr size_t kUnit = 4096;
    const std::string payload = random_text(4 * kData * kUnit, 3);
    const std::vector<std::string> files = encode_part(payload, kUnit);
    std::vector<ByteStreamPtr> streams;
    for (size_t i = 0; i < kDisks; ++i) {
        streams.push_back(
            std::make_unique<ChunkedStream>(files[i], std::vector<size_t>{kUnit + kUnit / 2}));
    }
    auto share = std::make_shared<zendrova_io::BudgetShare>(
        zendrova_io::BudgetLimits{std::size_t{1} << 30, std::size_t{1} << 30});
    auto rt = zendrova_io::create_runtime();
    ASSERT_TRUE(rt.has_value());
    {
        auto reader = share->reader();
        EcReadStream s(std::move(streams), kBucket, part_path(1), make_erasure(), 4, kUnit,
                       payload.size(), std::nullopt, reader);
        std::string got;
        for (size_t i = 0; i < kData; ++i) {
            auto c = rt->block_on(read_once(&s));
            ASSERT_TRUE(c.has_value()) << c.error().message();
            got.append(c->as_string_view());
        }
        // What the read holds in bytes; the room it keeps for its next round is no memory.
        EXPECT_EQ(share->used() - reader->kept(), kDisks * kUnit / 2);
        const Drained rest = rt->block_on(drain_task(&s));
        ASSERT_FALSE(rest.error.has_value()) << rest.error->message();
        EXPECT_TRUE(got + rest.bytes == payload);
    }
    EXPECT_EQ(share->used(), 0u);
}

}  // namespace
}  // namespace zendrova_storage
