/*
 * Checks how per-disk answers are reduced to one result and how a body is laid out over shards.
 * The election tests store an object, alter single disks' records directly, and then ask for the
 * copy that enough disks agree on. require_quorum is tested on plain lists of results, without
 * disks. The stripe tests send a body through the encoder into in-memory sinks and compare units,
 * check values and stripe counts with values worked out here.
 */
#include "engine/engine_fixture.h"
#include "engine/stripe_write.h"
#include "zendrova_storage/ec/block_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

namespace fs = std::filesystem;

// The election over 4 disks holding a 2+2 version (read quorum 2), after the per-disk
// records have been tampered with in the ways disks drift apart.
TEST_F(EngineTest, ConsensusGates) {
    using Tamper = std::function<void(EngineHarness&, FileInfo&, size_t disk)>;
    const auto keep = [](EngineHarness&, FileInfo&, size_t) {};
    const struct {
        const char* name;
        std::vector<Tamper> per_disk;  // one per disk; may drop the record
        const char* error;             // empty: elected
        size_t winner = 0;
    } cases[] = {
        {"one record missing",
         {[](EngineHarness& t, FileInfo&, size_t i) { fs::remove(t.at(i, "bkt/k/obj.meta")); },
          keep, keep, keep},
         "",
         1},
        // Half the set without a record only ties the other half's read quorum: the
        // records read.
        {"two records missing",
         {keep,
          [](EngineHarness& t, FileInfo&, size_t i) { fs::remove(t.at(i, "bkt/k/obj.meta")); },
          keep,
          [](EngineHarness& t, FileInfo&, size_t i) { fs::remove(t.at(i, "bkt/k/obj.meta")); }},
         "",
         0},
        // Without a read quorum beside them, they are a missing object.
        {"two records missing, one stale",
         {[](EngineHarness&, FileInfo& fi, size_t) { fi.mod_time_ms -= 1; },
          [](EngineHarness& t, FileInfo&, size_t i) { fs::remove(t.at(i, "bkt/k/obj.meta")); },
          keep,
          [](EngineHarness& t, FileInfo&, size_t i) { fs::remove(t.at(i, "bkt/k/obj.meta")); }},
         "object not found: bkt/k"},
        {"every disk unreachable",
         std::vector<Tamper>(4,
                             [](EngineHarness& t, FileInfo&, size_t i) {
                                 // The loop below reads through inner(), which this fault does not
                                 // touch, so the preparation still works and the failure first
                                 // shows in the election.
                                 t.fault(i).fail("read_version",
                                                 IoError::io_kind(OsErrorKind::ConnectionRefused));
                             }),
         "insufficient online drives for bkt/k: no parity value reached its quorum across the set"},
        {"every disk a different etag",
         std::vector<Tamper>(4,
                             [](EngineHarness&, FileInfo& fi, size_t i) {
                                 fi.metadata["etag"] = "etag-" + std::to_string(i);
                             }),
         "inconsistent metadata for bkt/k: no etag reached quorum 2 (have 4 valid records)"},
        {"no etag anywhere",
         std::vector<Tamper>(
             4, [](EngineHarness&, FileInfo& fi, size_t) { fi.metadata.erase("etag"); }),
         "inconsistent metadata for bkt/k: no etag reached quorum 2 (have 4 valid records)"},
        {"same etag, every disk a different time",
         std::vector<Tamper>(4,
                             [](EngineHarness&, FileInfo& fi, size_t i) { fi.mod_time_ms += i; }),
         "inconsistent metadata for bkt/k: decode-contract hash reached only 1/2 disks"},
        {"first disk stale, the others agree",
         {[](EngineHarness&, FileInfo& fi, size_t) { fi.mod_time_ms -= 1; }, keep, keep, keep},
         "",
         1},
        {"disks 2 and 3 agree, 0 and 1 disagree",
         {[](EngineHarness&, FileInfo& fi, size_t) { fi.mod_time_ms -= 1; },
          [](EngineHarness&, FileInfo& fi, size_t) { fi.mod_time_ms -= 2; }, keep, keep},
         "",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set per case drops the faults and altered records of the one before.
        open(4, 2);
        ASSERT_TRUE(put("bkt", "k", test_bytes(3 * 1048576)).has_value());
        for (size_t i = 0; i < 4; ++i) {
            auto fi = run(h().fault(i).inner().read_version("", "bkt", "k", std::nullopt, false));
            ASSERT_TRUE(fi.has_value());
            FileInfo changed = *fi;
            c.per_disk[i](h(), changed, i);
            // Records are written back just when changed. Where the case removed the file, writing
            // the unchanged record would work against the setup.
            if (changed != *fi) {
                ASSERT_TRUE(
                    run(h().fault(i).inner().write_metadata("", "bkt", "k", changed)).has_value());
            }
        }
        auto disks = engine().set_backends("bkt", "k").value();
        auto r = run(engine().read_with_consensus(disks, "bkt", "k", std::nullopt, false));
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            // The winner is the first disk, in set order, whose record belongs to the agreeing
            // group. With times t-1, t-2, t and t, disks 2 and 3 match and meet the quorum of 2,
            // so disk 2 is elected. Shard indexes count from 1, hence winner + 1.
            EXPECT_EQ(r->disk.get(), &h().disk(c.winner));
            EXPECT_EQ(r->record.erasure.index, c.winner + 1);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// Disks whose files differ only in their shard index are decoded once; the elected copy
// still carries its own shard index and its own inline data (the file's tail, which its
// check value does not cover), whichever disk's file was decoded.
TEST_F(EngineTest, ElectedCopyKeepsItsOwnIndexAndData) {
    const std::string object = test_bytes(3000, 7);
    // A copy whose inline data is damaged is passed over: with 0 and 1 damaged the election goes
    // to disk 2, while damage on 1 and 2 changes nothing because disk 0 comes first.
    const struct {
        std::vector<size_t> damaged;  // disks whose inline data's last byte is flipped
        size_t winner;
    } cases[] = {{{}, 0}, {{0}, 1}, {{0, 1}, 2}, {{1, 2}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.damaged));
        open(4, 2);
        ASSERT_TRUE(put("bkt", "k", object).has_value());
        for (size_t i : c.damaged) {
            const std::string path = h().at(i, "bkt/k/obj.meta");
            std::string bytes;
            {
                // The inner scope closes the reader before the same file is truncated and
                // rewritten.
                std::ifstream in(path, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
            // Inverting all bits guarantees a different byte, and the file's last byte belongs to
            // the inline data, so the record itself still decodes.
            bytes.back() = static_cast<char>(~bytes.back());
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        }
        auto disks = engine().set_backends("bkt", "k").value();
        auto r = run(engine().read_with_consensus(disks, "bkt", "k", std::nullopt, true));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->disk.get(), &h().disk(c.winner));
        EXPECT_EQ(r->record.erasure.index, c.winner + 1);
        ASSERT_TRUE(r->record.data.has_value());
        std::string data;
        for (const Bytes& chunk : *r->record.data) data.append(chunk.as_string_view());
        // The whole object is expected whichever disk wins, even with shard index 3, so the inline
        // copy holds the full body and not a shard of it.
        EXPECT_EQ(data, object);
    }
}

TEST_F(EngineTest, UnknownDiskIsReportedByAddress) {
    open(4, 2);
    // The configuration still lists disk 2 but the map has no backend for it, which is the
    // mismatch that the calls below have to report.
    BackendMap partial;
    for (const DiskAddr& a : engine().config().all_disks()) {
        if (a.disk != 2) partial.emplace(a, engine().backend(a.node, a.disk).value());
    }
    std::vector<zendrova_io::Rc<DlockClient>> dlocks;
    dlocks.push_back(zendrova_io::make_rc<DlockClient>(
        std::vector<LockPeerRef>{std::make_shared<zendrovad::LocalLockPeer>(locks_)}));
    Engine lacking(engine().config(), std::move(dlocks), std::move(partial), 1);
    const std::string want = "invalid argument: unknown disk n1d2";
    EXPECT_EQ(lacking.set_backends("bkt", "k").error().message(), want);
    EXPECT_EQ(lacking.all_backends().error().message(), want);
    EXPECT_EQ(run(lacking.stat("bkt", "k")).error().message(), want);
    auto body = body_of("x");
    EXPECT_EQ(run(lacking.put("bkt", "k", 1, *body, std::nullopt)).error().message(), want);
    // Has to run before lacking goes out of scope, because the failed put may still have
    // background work in it.
    rt_->block_on(lacking.idle());  // the lock's release
}

// Successes are held against the quorum; below it, errors are grouped by kind and the largest
// group's error is returned. In the harmless case 2 successes and 1 named error make 3 of 3, while
// without the predicate the same list has 2 and fails with the volume error.
TEST(RequireQuorumTest, ReducesPerDiskResults) {
    // fnf and fnf2 share a kind but not a path, so together they outnumber the single io error;
    // the error wanted back is the first of the two.
    const IoError fnf = IoError::file_not_found("v", "p");
    const IoError fnf2 = IoError::file_not_found("v", "q");
    const IoError io = IoError::io_kind(OsErrorKind::Other);
    const IoError vnf = IoError::volume_not_found("v");
    using R = Result<void, IoError>;
    const R ok;
    // In the tie, each kind occurs once: fnf first appears at index 0 and io at index 2, so io is
    // returned.
    const struct {
        const char* name;
        std::vector<R> results;
        size_t quorum;
        bool volume_missing_harmless;
        std::optional<IoError> want;
    } cases[] = {
        {"all succeed", {ok, ok, ok, ok}, 4, false, std::nullopt},
        {"one fails, quorum n", {ok, unexpected(io), ok, ok}, 4, false, io},
        {"one fails, quorum n - 1", {ok, unexpected(io), ok, ok}, 3, false, std::nullopt},
        {"the larger group wins",
         {unexpected(fnf), unexpected(io), unexpected(fnf2)},
         3,
         false,
         fnf},
        {"a tie goes to the kind seen first latest",
         {unexpected(fnf), ok, unexpected(io)},
         3,
         false,
         io},
        {"harmless errors count as successes", {ok, unexpected(vnf), ok}, 3, true, std::nullopt},
        {"harmless only when named", {ok, unexpected(vnf), ok}, 3, false, vnf},
        {"nothing to count", {}, 1, false, IoError::invalid_argument("no results")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HarmlessError harmless;
        if (c.volume_missing_harmless) {
            harmless = [](const IoError& e) { return e.kind() == IoErrorKind::VolumeNotFound; };
        }
        R r = require_quorum(c.results, c.quorum, harmless);
        if (!c.want) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.want);
        }
    }
}

// A sink that keeps what it is given in memory.
class MemorySink final : public ByteSink {
public:
    // The string is borrowed and has to outlive the sink; the tests read it after the sinks have
    // been moved away.
    explicit MemorySink(std::string* out) : out_(out) {}
    Task<Result<void, IoError>> write_all(Bytes chunk) override {
        out_->append(chunk.as_string_view());
        co_return Result<void, IoError>{};
    }
    Task<Result<void, IoError>> finish() override { co_return Result<void, IoError>{}; }

private:
    std::string* out_;
};

// Every writer receives one unit per stripe; data shards are the body's bytes, the
// rest of the last stripe zeros; an empty body still writes one stripe. The check values
// describe each unit as written, stripe by stripe and slot by slot.
TEST_F(EngineTest, StripesAreZeroFilledWholeUnits) {
    constexpr size_t kUnit = 1048576;
    // Two data shards and one parity shard, so a stripe carries 2 MiB of body and there are three
    // writers.
    auto rt_codec = Erasure::create(2, 1);
    ASSERT_TRUE(rt_codec.has_value());
    for (size_t size : {size_t{0}, 2 * kUnit, 2 * kUnit + 1}) {
        SCOPED_TRACE(size);
        const uint64_t stripes = stripe_count(size, 2 * kUnit);
        // For the last size, (2097153 + 2097151) / 2097152 is 2; for size 0 the division gives 0
        // and max raises it to 1.
        EXPECT_EQ(stripes, std::max<size_t>(1, (size + 2 * kUnit - 1) / (2 * kUnit)));
        // Made at full length at once, because the sinks keep pointers to the elements and growing
        // the vector could move them.
        std::vector<std::string> files(3);
        std::vector<ByteSinkPtr> writers;
        for (auto& f : files) writers.push_back(std::make_unique<MemorySink>(&f));
        const std::string data = test_bytes(size, 4);
        auto body = body_of(data, 333333);
        auto r = run(
            encode_and_write_stripes(std::move(writers), *rt_codec, *body, size, 2 * kUnit, true));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // The etag covers the body as sent, without the zero fill.
        EXPECT_EQ(r->etag, md5_hex(data));
        std::string padded = data;
        padded.resize(stripes * 2 * kUnit, '\0');
        for (size_t s = 0; s < stripes; ++s) {
            for (size_t i = 0; i < 2; ++i) {
                // Slot i of stripe s is unit 2 * s + i of the padded body. In the longest case
                // unit 2 holds the one extra byte followed by zeros, and unit 3 is all zeros.
                EXPECT_EQ(files[i].substr(s * kUnit, kUnit),
                          padded.substr((2 * s + i) * kUnit, kUnit));
            }
        }
        for (const auto& f : files) EXPECT_EQ(f.size(), stripes * kUnit);
        // Four bytes for each of the 3 slots in each stripe, so two stripes give 24.
        ASSERT_EQ(r->block_checks.size(), stripes * 3 * 4);
        const PartBlockChecks checks(r->block_checks, 3);
        for (size_t s = 0; s < stripes; ++s) {
            // Slot 2 is the parity shard. Its bytes are not compared above, so this is where its
            // content is tied to its check value.
            for (size_t i = 0; i < 3; ++i) {
                const std::string unit = files[i].substr(s * kUnit, kUnit);
                EXPECT_TRUE(checks.matches(
                    s, i, std::span(reinterpret_cast<const uint8_t*>(unit.data()), unit.size())));
            }
        }
    }
}

// Without check values asked for, none are taken.
TEST_F(EngineTest, StripeWriteWithoutChecks) {
    auto codec = Erasure::create(2, 1);
    ASSERT_TRUE(codec.has_value());
    std::vector<std::string> files(3);
    std::vector<ByteSinkPtr> writers;
    for (auto& f : files) writers.push_back(std::make_unique<MemorySink>(&f));
    auto body = body_of("abc");
    auto r =
        run(encode_and_write_stripes(std::move(writers), *codec, *body, 3, 2 * 1048576, false));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->block_checks.empty());
}

// The stripe count of a size is exact up to the largest size, where rounding up by adding
// a stripe first wrapped round to one stripe.
TEST(StripeCountTest, NeverWraps) {
    constexpr size_t kStripe = 2 * 1048576;
    // UINT64_MAX is 2^64 - 1 and ends in a part stripe, hence 2^43 stripes. UINT64_MAX - kStripe +
    // 2 is the smallest size for which adding kStripe - 1 wraps to 0. The rows for kMaxObjectSize
    // and 2^63 expect no extra stripe, so both have to be whole multiples of the stripe.
    const struct {
        uint64_t size;
        uint64_t stripes;
    } cases[] = {
        {0, 1},
        {1, 1},
        {kStripe, 1},
        {kStripe + 1, 2},
        {kMaxObjectSize, kMaxObjectSize / kStripe},
        {UINT64_MAX, UINT64_MAX / kStripe + 1},
        {UINT64_MAX - kStripe + 2, UINT64_MAX / kStripe + 1},
        {uint64_t{1} << 63, (uint64_t{1} << 63) / kStripe},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stripe_count(c.size, kStripe), c.stripes) << c.size;
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
