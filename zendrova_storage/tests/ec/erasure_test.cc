/*
 * Checks the stripe codec from end to end. encode_stripe cuts a stripe into equal data shards and
 * adds parity; decode_stripe takes one optional slot per shard, data first, and gives back the
 * data shards. The round trips encode bytes, empty some slots and compare the result with what was
 * encoded. Some tests also compare buffer addresses, because the codec is expected to pass given
 * chunks through and allocate just what it computes.
 */
#include "zendrova_storage/ec/erasure.h"

#include "ec/rs_vectors.h"
#include "zendrova_io/alloc/memory_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zendrova_storage {
namespace {

using testing::kRsVectors;
using testing::load_rs_vector;
using zendrova_io::Bytes;
using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::OsErrorKind;

using Slots = std::vector<std::optional<Bytes>>;

// Keeps the low 8 bits of each draw from a generator seeded by the caller, so a length and seed
// give the same bytes on each run.
Bytes random_bytes(size_t len, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(len);
    for (auto& x : v) x = static_cast<uint8_t>(rng());
    return Bytes::from_vector(std::move(v));
}

// Uses EXPECT because the ASSERT macros return without a value and need a void function.
// Acceptance here doesn't mean that the coder can handle the counts: 65536+1 passes create and is
// refused when encoding or decoding.
Erasure make(size_t d, size_t p) {
    auto e = Erasure::create(d, p);
    EXPECT_TRUE(e.has_value());
    return *e;
}

// The codec's text, as the read streams wrap it.
std::string text_of(const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::Io);
    const auto* os = e.os_error();
    if (os == nullptr) return "<not an Io error>";
    EXPECT_EQ(os->kind(), OsErrorKind::Other);
    return os->message();
}

// Gives slots that are all present. Copying a Bytes keeps its data address, which the pointer
// comparisons after a decode rely on.
Slots all_slots(const std::vector<Bytes>& shards) { return Slots(shards.begin(), shards.end()); }

TEST(ErasureTest, FailureTexts) {
    const Erasure e42 = make(4, 2);
    const Bytes stripe = random_bytes(4 * 1024, 1);
    const std::vector<Bytes> shards = *e42.encode_stripe(stripe);

    Slots short_list = all_slots(shards);
    short_list.pop_back();
    // Slot 1 is emptied so that decoding needs the coder. With all four data slots present, the
    // 512-byte shard would be returned as it is, without a length check.
    Slots wrong_data_len = all_slots(shards);
    wrong_data_len[1].reset();
    wrong_data_len[2] = shards[2].slice(0, 512);
    // d = 4 with unit 1 MiB: data slot 0 missing, parity slot 5 only 1000 bytes.
    const Bytes mib = random_bytes(1048576, 2);
    Slots wrong_parity_len{std::nullopt, mib, mib, mib, mib, mib.slice(0, 1000)};
    // Three shards are present where d = 4 needs four. Their lengths are right, so the failure
    // comes from the coder and not from the slot checks.
    Slots too_few = Slots(6);
    too_few[0] = shards[0];
    too_few[2] = shards[2];
    too_few[5] = shards[5];

    // A create error is wrapped again because its result holds another value type than the shard
    // lists. Ragged stripe: 4099 / 4 leaves 3. Odd unit: 4100 / 4 = 1025. The two 65536+1 rows use
    // a unit of 2 and, for decoding, 65537 empty slots, so the codec's own length and count checks
    // pass and the coder is the one that refuses.
    const struct {
        std::string name;
        zendrova_io::Result<std::vector<Bytes>, IoError> got;
        std::string text;  // the whole text, or a prefix when it ends in ": "
    } cases[] = {
        {"zero data", zendrova_io::unexpected(Erasure::create(0, 2).error()),
         "EC requires data_shards>=1 and parity_shards>=1 (got 0+2)"},
        {"zero parity", zendrova_io::unexpected(Erasure::create(4, 0).error()),
         "EC requires data_shards>=1 and parity_shards>=1 (got 4+0)"},
        {"empty stripe", e42.encode_stripe(Bytes()),
         "encode_stripe: stripe len 0 not divisible by 4 data shards"},
        {"ragged stripe", e42.encode_stripe(random_bytes(4098 + 1, 3)),
         "encode_stripe: stripe len 4099 not divisible by 4 data shards"},
        {"odd unit", e42.encode_stripe(random_bytes(4 * 1025, 3)),
         "encode_stripe: shard unit 1025 must be even"},
        {"slot count", e42.decode_stripe(std::move(short_list), 1024),
         "decode_stripe: expected 6 shard slots, got 5"},
        {"zero unit", e42.decode_stripe(all_slots(shards), 0),
         "decode_stripe: shard unit 0 must be non-zero and even"},
        {"odd decode unit", e42.decode_stripe(all_slots(shards), 1023),
         "decode_stripe: shard unit 1023 must be non-zero and even"},
        {"data length", e42.decode_stripe(std::move(wrong_data_len), 1024),
         "decode_stripe: original shard 2 len 512 != unit 1024"},
        {"parity length", e42.decode_stripe(std::move(wrong_parity_len), 1048576),
         "decode_stripe: recovery shard 5 len 1000 != unit 1048576"},
        {"too few shards", e42.decode_stripe(std::move(too_few), 1024), "RS decode: "},
        {"encoder refused", make(65536, 1).encode_stripe(random_bytes(65536 * 2, 4)),
         "RS encoder new: "},
        {"decoder refused", make(65536, 1).decode_stripe(Slots(65537), 2), "RS decoder new: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.got.has_value());
        const std::string got = text_of(c.got.error());
        // A text ending in ": " is the codec's prefix for a failure reported by the coder.
        // Something must follow it, so an empty description fails.
        if (c.text.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.text)) << got;
            EXPECT_GT(got.size(), c.text.size()) << "no coder description in: " << got;
        } else {
            EXPECT_EQ(got, c.text);
        }
    }
}

TEST(ErasureTest, EncodeSlicesTheStripeAndPoolsTheParity) {
    const Erasure e = make(4, 2);
    const size_t unit = 1048576;
    const Bytes stripe = random_bytes(4 * unit, 5);
    const auto cls = *zendrova_io::MemoryPool::best_fit(unit);
    const uint64_t in_use_before = zendrova_io::memory_pool().in_use(cls);

    auto shards = e.encode_stripe(stripe);
    ASSERT_TRUE(shards.has_value());
    ASSERT_EQ(shards->size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ((*shards)[i].size(), unit) << i;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*shards)[i].data(), stripe.data() + i * unit) << "data shard " << i << " copied";
    }
    // The counts apply just when the pool is enabled. The two parity shards raise the count by 2
    // and the data shards add nothing. Clearing the list drops the last references to the parity,
    // which returns both buffers.
    if (zendrova_io::memory_pool().enabled()) {
        EXPECT_EQ(zendrova_io::memory_pool().in_use(cls), in_use_before + 2);
        shards->clear();
        EXPECT_EQ(zendrova_io::memory_pool().in_use(cls), in_use_before);
    }
}

TEST(ErasureTest, HealthyDecodeReturnsTheDataChunksAsGiven) {
    const Erasure e = make(4, 2);
    const std::vector<Bytes> shards = *e.encode_stripe(random_bytes(4 * 1024, 6));
    // With all four data slots present nothing has to be computed, so lengths aren't checked: a
    // 10-byte parity shard and a 100-byte data shard both pass although the unit is 1024.
    const struct {
        std::string name;
        Slots slots;
    } cases[] = {
        {"all present", all_slots(shards)},
        {"parity absent", Slots{shards[0], shards[1], shards[2], shards[3], {}, {}}},
        {"parity of wrong length",
         Slots{shards[0], shards[1], shards[2], shards[3], random_bytes(10, 7), {}}},
        {"data of another length",
         Slots{shards[0], shards[1].slice(0, 100), shards[2], shards[3], {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const uint8_t*> given;
        for (size_t i = 0; i < 4; ++i) given.push_back(c.slots[i]->data());
        auto out = e.decode_stripe(c.slots, 1024);
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ((*out)[i].data(), given[i]) << "slot " << i << " is not the given chunk";
            EXPECT_EQ((*out)[i], *c.slots[i]);
        }
    }
}

TEST(ErasureTest, RestoresMissingDataShardsIntoNewChunks) {
    const Erasure e = make(4, 2);
    const size_t unit = 1048576;
    const std::vector<Bytes> shards = *e.encode_stripe(random_bytes(4 * unit, 8));
    // Each case loses two slots, as many as there is parity, so exactly four survive. Losing 1 and
    // 5 leaves parity 4 to rebuild slot 1, while losing 0 and 3 needs both parity shards.
    const struct {
        std::string name;
        std::vector<size_t> lost;
    } cases[] = {
        {"slot 1 from parity 4", {1, 5}},
        {"slot 0 from parity 5", {0, 4}},
        {"two data slots", {0, 3}},
        {"data and parity", {2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Slots slots = all_slots(shards);
        for (size_t s : c.lost) slots[s].reset();
        auto out = e.decode_stripe(std::move(slots), unit);
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ((*out)[i], shards[i]) << "slot " << i;
            const bool lost = std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end();
            // The address must match exactly when the slot was kept. A rebuilt shard has to live
            // in a new buffer, since shards still holds the original.
            EXPECT_EQ((*out)[i].data() == shards[i].data(), !lost) << "slot " << i;
        }
    }
}

TEST(ErasureTest, KnownAnswerVectorsThroughTheCodec) {
    for (const auto& v : kRsVectors) {
        SCOPED_TRACE(v.file());
        const auto file = load_rs_vector(v);
        ASSERT_FALSE(file.empty());
        std::vector<uint8_t> stripe_bytes;
        // The vector lists the d data shards first and the parity after them, so joining the first
        // d entries gives the stripe.
        for (size_t i = 0; i < v.d; ++i) {
            stripe_bytes.insert(stripe_bytes.end(), file[i].begin(), file[i].end());
        }
        const Erasure e = make(v.d, v.p);
        auto shards = e.encode_stripe(Bytes::from_vector(std::move(stripe_bytes)));
        ASSERT_TRUE(shards.has_value());
        for (size_t s = 0; s < v.d + v.p; ++s) {
            ASSERT_EQ((*shards)[s].to_vector(), file[s]) << "slot " << s;
        }
        // Lose the first min(p, d) data shards: everything restored from parity.
        Slots slots = all_slots(*shards);
        // Bounded by d because the slots after it are parity: 3+5 would lose all 3 data shards,
        // 4+2 the first 2.
        for (size_t i = 0; i < std::min(v.p, v.d); ++i) slots[i].reset();
        auto data = e.decode_stripe(std::move(slots), v.unit);
        ASSERT_TRUE(data.has_value());
        for (size_t i = 0; i < v.d; ++i) EXPECT_EQ((*data)[i].to_vector(), file[i]) << i;
    }
}

// Threads share only the read-only tables and the pool; each keeps its own record of the
// last erasure pattern. Four threads decoding different patterns at once must each get
// their stripe back.
TEST(ErasureTest, ThreadsDecodeIndependently) {
    const Erasure e = make(8, 4);
    const size_t unit = 4096;
    const Bytes stripe = random_bytes(8 * unit, 9);
    const std::vector<Bytes> shards = *e.encode_stripe(stripe);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (size_t th = 0; th < 4; ++th) {
        threads.emplace_back([&, th] {
            for (size_t round = 0; round < 40; ++round) {
                Slots slots = all_slots(shards);
                // The first index stays below 8, so a data shard is missing in each round and the
                // coder has work to do. The second ranges over all 12 slots. With th = 1 and round
                // = 0, slots 1 and 3 are lost; with both 0, the indexes coincide and one slot is
                // lost.
                slots[(th + round) % 8].reset();
                slots[(th * 3 + round) % 12].reset();
                auto out = e.decode_stripe(std::move(slots), unit);
                if (!out) {
                    ++failures;
                    continue;
                }
                for (size_t i = 0; i < 8; ++i) {
                    if (!((*out)[i] == shards[i])) ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(ShardSizeTest, RoundsUpToAnEvenCount) {
    // The size is divided by the shard count, rounded up, then rounded up to even. 5 / 2 gives 3
    // and then 4; 1048577 / 4 gives 262145 and then 262146. Size 0 stays 0.
    const struct {
        uint64_t size;
        size_t data;
        uint64_t want;
    } cases[] = {
        {5, 2, 4}, {4, 2, 2}, {1048577, 4, 262146},  {0, 4, 0},
        {1, 1, 2}, {2, 1, 2}, {4194304, 4, 1048576}, {7, 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " / " + std::to_string(c.data));
        EXPECT_EQ(shard_size(c.size, c.data), c.want);
    }
}

}  // namespace
}  // namespace zendrova_storage
