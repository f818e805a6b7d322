/*
 * Drives a KvEngine in process through serve_tcp and compares its replies, metrics snapshots and
 * log lines with exact values. The first attach that names a slot size creates the slab; after
 * that slots are reserved, committed under keys and found again by lookup or read, so later
 * assertions in a test rest on the state its earlier requests left. The helpers for slot counts,
 * logical blocks and byte texts are also tested alone, from tables. The last test goes through
 * shared memory instead: it writes a slot through its own mapping and has a separate program print
 * it.
 */
#include "zendrova_storage/kv_engine.h"

#include "support/build_paths.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrova_storage {
namespace {

using zendrova_io::rpc::KvRequest;
using zendrova_io::rpc::KvResponse;
using zendrova_io::testing::logged;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kNoSlab =
    "no kv slab yet: call attach first for client discovery/exchange";

// A 54-byte key whose first 32 bytes (its logical block) are `block`.
Bytes key(uint8_t block, uint8_t part) {
    // Byte 40 lies past the 32-byte block prefix, so key(1, 1) and key(1, 2) are different keys of
    // the same logical block, while key(2, 1) belongs to another one.
    Bytes k(54, block);
    k[40] = part;
    return k;
}

// Looks for the shared memory object as a file under /dev/shm, where Linux shows it. No separator
// is inserted, so the name must bring its own leading slash; a stat that fails for whatever reason
// counts as absent.
bool name_exists(std::string_view name) {
    struct stat st {};
    return ::stat(("/dev/shm" + std::string(name)).c_str(), &st) == 0;
}

// The count is capacity divided by slot size, but at least 1: 2^30 / 2^21 gives 512, and a
// capacity of 0 still gives one slot. A quotient that does not fit 32 bits gives no count: 2^32 -
// 1 one-byte slots are the last that fit, and 2^40 / 16 = 2^36 is far past that.
TEST(KvEngineTest, SlotCounts) {
    const struct {
        uint64_t capacity;
        uint32_t slot_bytes;
        std::optional<uint32_t> count;
    } cases[] = {
        {1ull << 30, 2u << 20, 512},
        {1ull << 30, 3u << 30, 1},  // one slot larger than the capacity
        {0, 4096, 1},
        {(1ull << 32) - 1, 1, UINT32_MAX},
        {1ull << 32, 1, std::nullopt},
        {1ull << 40, 16, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " / " + std::to_string(c.slot_bytes));
        EXPECT_EQ(KvEngine::slot_count_for(c.capacity, c.slot_bytes), c.count);
    }
}

TEST(KvEngineTest, EveryRequestButDiscoveryWaitsForTheFirstSizingAttach) {
    KvEngine engine(4096, 60);
    // A size of 0 is the discovery form: it succeeds with an empty answer and creates nothing, so
    // the requests below still meet an engine without a slab.
    EXPECT_EQ(engine.serve_tcp(KvRequest::Attach{0}), KvResponse(KvResponse::Attached{}));
    EXPECT_EQ(engine.slab(), nullptr);
    const KvRequest before[] = {KvRequest::Reserve{1},          KvRequest::Commit{{{0, key(1, 1)}}},
                                KvRequest::Lookup{{key(1, 1)}}, KvRequest::Release{{0}},
                                KvRequest::Read{{key(1, 1)}},   KvRequest::Reset{}};
    for (const auto& r : before) {
        SCOPED_TRACE(zendrova_io::rpc::debug_text(r));
        EXPECT_EQ(engine.serve_tcp(r), KvResponse::error(std::string(kNoSlab)));
    }
    // Before the slab exists only the capacity is known. The slot size, slot count and used slots
    // are empty optionals, not zeros, so a reader can tell "no slab" from "nothing used".
    EXPECT_EQ(engine.metrics()->snapshot(), (KvEngineStats{4096, false, {}, {}, {}, 0, 0}));

    // 4096 bytes of capacity in slots of 1024 bytes make the 4 slots reported below.
    const KvResponse first = engine.serve_tcp(KvRequest::Attach{1024});
    ASSERT_NE(engine.slab(), nullptr);
    const std::string name(*engine.slab()->shm_name());
    EXPECT_EQ(first, KvResponse(KvResponse::Attached{name, 1024, 4}));
    // Later attaches, of any size, report the first slab.
    EXPECT_EQ(engine.serve_tcp(KvRequest::Attach{64}), first);
    // Once a slab exists, discovery answers with its name and geometry; this is how a client that
    // does not know the slot size learns it.
    EXPECT_EQ(engine.serve_tcp(KvRequest::Attach{0}), first);
}

// A failed creation stores nothing and leaves the next attach free to try again.
TEST(KvEngineTest, RefusedGeometriesAreErrorsAndTheNextAttachTriesAgain) {
    // The third argument caps the memory for slot bookkeeping, here at exactly what 1024 slots
    // need. Slots of 64 bytes would make 2^20 / 64 = 16384 of them and are refused; slots of 1024
    // bytes make 1024, which just meets the cap and is accepted.
    KvEngine engine(1 << 20, 60, zendrova_io::kv::SlotPool::memory_bytes(1024));
    const KvResponse tiny = engine.serve_tcp(KvRequest::Attach{64});
    const auto* err = tiny.as<KvResponse::Error>();
    ASSERT_NE(err, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test; the byte
    // figures that follow in the message are left unpinned.
    EXPECT_EQ(err->message.rfind("kv slab create: the bookkeeping of 16384 slots needs ", 0), 0u)
        << err->message;
    EXPECT_EQ(engine.slab(), nullptr);
    EXPECT_EQ(engine.serve_tcp(KvRequest::Reserve{1}), KvResponse::error(std::string(kNoSlab)));

    const KvResponse ok = engine.serve_tcp(KvRequest::Attach{1024});
    ASSERT_NE(ok.as<KvResponse::Attached>(), nullptr);
    EXPECT_EQ(ok.as<KvResponse::Attached>()->slot_count, 1024u);

    // A slot count beyond 32 bits is refused, never cut down.
    KvEngine wide(1ull << 32, 60);
    // 2^32 / 1 is one more than UINT32_MAX. Cut to 32 bits it would become 0 slots, which is why
    // the engine must answer with an error instead.
    const KvResponse r = wide.serve_tcp(KvRequest::Attach{1});
    ASSERT_NE(r.as<KvResponse::Error>(), nullptr);
    EXPECT_EQ(r.as<KvResponse::Error>()->message,
              "kv slab create: 4294967296 bytes of capacity in slots of 1 bytes make 4294967296 "
              "slots, more than the 4294967295 a slab can number; use larger slots");
    EXPECT_EQ(wide.slab(), nullptr);
}

TEST(KvEngineTest, MetricsFollowTheSizingRequestsOnly) {
    KvEngine engine(8 * 64, 60);
    ASSERT_NE(engine.serve_tcp(KvRequest::Attach{64}).as<KvResponse::Attached>(), nullptr);
    auto metrics = engine.metrics();
    // With a slab in place the used-slot figure is a real 0, no longer an empty optional.
    EXPECT_EQ(metrics->snapshot(), (KvEngineStats{512, true, 64, 8, 0, 0, 0}));

    // A fresh slab hands out its lowest slots first, in ascending order; the commit below relies
    // on getting 0, 1 and 2.
    EXPECT_EQ(engine.serve_tcp(KvRequest::Reserve{3}), KvResponse(KvResponse::Reserved{{0, 1, 2}}));
    // Keys A1 and A2 share a logical block, B1 has its own.
    engine.serve_tcp(KvRequest::Commit{{{0, key(0xa, 1)}, {1, key(0xb, 1)}, {2, key(0xc, 1)}}});
    EXPECT_EQ(metrics->snapshot(), (KvEngineStats{512, true, 64, 8, 3, 3 * 64, 0}));

    // Lookups and reads change no slab figure, even when the slab changed meanwhile.
    engine.serve_tcp(KvRequest::Read{{key(0xa, 1), key(0xa, 2), key(0xb, 1)}});
    // key(0xa, 2) was never committed, so block 0xa is incomplete and does not count although
    // key(0xa, 1) hit. Only block 0xb was served whole, which gives 1.
    EXPECT_EQ(metrics->snapshot(), (KvEngineStats{512, true, 64, 8, 3, 3 * 64, 1}));
    engine.serve_tcp(KvRequest::Read{{key(0xa, 1), key(0xc, 1)}});
    // Both blocks are complete in this read, so the running total goes from 1 to 3.
    EXPECT_EQ(metrics->snapshot().served_blocks, 3u);
    engine.serve_tcp(KvRequest::Lookup{{key(0xa, 1)}});
    // A lookup that hits does not count as serving; only reads move this figure.
    EXPECT_EQ(metrics->snapshot().served_blocks, 3u);

    engine.serve_tcp(KvRequest::Release{{0}});
    EXPECT_EQ(metrics->snapshot().used_slots, 2u);
    engine.serve_tcp(KvRequest::Reset{});
    // Reset empties the slab's figures but keeps the slab itself and the served total, which
    // counts over the life of the engine and not of its contents.
    EXPECT_EQ(metrics->snapshot(), (KvEngineStats{512, true, 64, 8, 0, 0, 3}));
}

// Plain addition would wrap UINT64_MAX - 1 + 5 round to 3; the counter must stop at its maximum so
// that it never appears to fall.
TEST(KvEngineTest, ServedBlocksSaturate) {
    KvEngineMetrics m(0);
    m.record_served_blocks(UINT64_MAX - 1);
    m.record_served_blocks(5);
    EXPECT_EQ(m.snapshot().served_blocks, UINT64_MAX);
    // Another thread reads the counters while this one writes them.
    KvEngineMetrics shared(0);
    // The snapshots are thrown away: the thread is there only to overlap with the writes. The main
    // thread is the sole writer, so the total after the join must be exactly 1000.
    std::thread reader([&] {
        for (int i = 0; i < 1000; ++i) (void)shared.snapshot();
    });
    for (int i = 0; i < 1000; ++i) shared.record_served_blocks(1);
    reader.join();
    EXPECT_EQ(shared.snapshot().served_blocks, 1000u);
}

// Keys and slots pair up by position, and a block counts once, only if none of its keys missed.
// For {a1, a2, b1} with slots {1, none, 2}, block a fails on a2 and b passes, giving 1. The order
// of hit and miss within a block must not matter, and lists of unequal length yield 0, not a
// partial count.
TEST(KvEngineTest, LogicalBlocks) {
    const Bytes a1 = key(0xa, 1), a2 = key(0xa, 2), b1 = key(0xb, 1);
    const struct {
        const char* what;
        std::vector<Bytes> keys;
        std::vector<std::optional<uint32_t>> slots;
        uint64_t served;
    } cases[] = {
        {"one key of a block missed", {a1, a2, b1}, {1, std::nullopt, 2}, 1},
        {"all hit", {a1, a2, b1}, {1, 3, 2}, 2},
        {"a miss before a hit of the same block", {a1, a2}, {std::nullopt, 3}, 0},
        {"the same key twice", {b1, b1}, {2, 2}, 1},
        {"lengths differ", {a1, b1}, {1}, 0},
        {"nothing", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ids = logical_block_ids(c.keys);
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(successful_logical_blocks(*ids, c.slots), c.served);
    }
    // One key shorter than the 32-byte prefix voids the ids of the whole list, even beside a good
    // key; exactly 32 bytes is enough.
    EXPECT_FALSE(logical_block_ids(std::vector<Bytes>{a1, Bytes(31, 1)}).has_value());
    EXPECT_TRUE(logical_block_ids(std::vector<Bytes>{Bytes(32, 1)}).has_value());
}

// Units step by 1024 with one decimal, and whole bytes carry none. TiB is the last unit, so larger
// values keep growing in it: 2^50 prints as 1024.0 TiB, and UINT64_MAX rounds up to 2^64 / 2^40 =
// 16777216.0 TiB.
TEST(KvEngineTest, HumanBytes) {
    const struct {
        uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {2u << 20, "2.0 MiB"},
        {1ull << 30, "1.0 GiB"},
        {3ull << 40, "3.0 TiB"},
        {1ull << 50, "1024.0 TiB"},
        {UINT64_MAX, "16777216.0 TiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(human_bytes(c.n), c.text);
    }
}

// The cases run in order on one engine, so they must not be reordered: the store fills the slots
// reserved before it, and the lookup and reads find key(1, 1) because of that store. The first
// read hits one key of three but serves no logical block, since key(1, 2) missed. A read with a
// 20-byte key has no logical blocks to count and logs the lookup line instead.
TEST(KvEngineTest, LogLines) {
    constexpr std::string_view kPrefix = " INFO zendrova_storage::kv_engine: ";
    KvEngine engine(1 << 20, 60);
    const struct {
        const char* what;
        KvRequest request;
        std::string line;  // empty: nothing logged
    } cases[] = {
        {"attach", KvRequest::Attach{256 << 10},
         "Handshake for mmap slabs, serving demand of 256.0 KiB per block, 1.0 MiB leased "
         "capacity, 4 blocks."},
        {"reserve", KvRequest::Reserve{2}, ""},
        {"store", KvRequest::Commit{{{0, key(1, 1)}, {1, Bytes(3, 0)}}},
         "kv store: 2 blocks committed"},
        {"empty store", KvRequest::Commit{}, ""},
        {"lookup", KvRequest::Lookup{{key(1, 1), key(2, 1)}},
         "kv lookup: 2 blocks queried, 1 hits found"},
        {"read", KvRequest::Read{{key(1, 1), key(1, 2), key(2, 1)}},
         "kv read: 3 physical blocks requested, 1 hits, 0 logical blocks served"},
        {"read with a short key", KvRequest::Read{{key(1, 1), Bytes(20, 1)}},
         "kv lookup: 2 blocks queried, 1 hits found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = logged([&] { engine.serve_tcp(c.request); });
        if (c.line.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(std::string(kPrefix) + c.line + "\n"), std::string::npos) << out;
            // One newline means one log line per request, so an additional message would fail here
            // even if the expected one is present.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
    }
    EXPECT_EQ(engine.metrics()->snapshot().served_blocks, 0u);

    // A 100-byte capacity cannot hold a slot of 4096 bytes. The engine still makes one slot, logs
    // the handshake with the configured 100 B, and warns that the slab is larger than that.
    KvEngine small(100, 60);
    const std::string out = logged([&] { small.serve_tcp(KvRequest::Attach{4096}); });
    EXPECT_NE(out.find("Handshake for mmap slabs, serving demand of 4.0 KiB per block, 100 B "
                       "leased capacity, 1 blocks."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" WARN zendrova_storage::kv_engine: kv slab exceeds the configured "
                       "capacity: one slot is larger slot_bytes=4096 capacity_bytes=100"),
              std::string::npos)
        << out;
}

// A client in another process maps the slab by name and finds what a client wrote into a
// committed slot; the name is gone once the engine is.
TEST(KvEngineTest, AnotherProcessReadsACommittedSlotByName) {
    // Declared outside the inner block because the name is checked once more after the engine has
    // been destroyed.
    std::string name;
    {
        KvEngine engine(8 * 64, 60);
        const KvResponse a = engine.serve_tcp(KvRequest::Attach{64});
        ASSERT_NE(a.as<KvResponse::Attached>(), nullptr);
        name = a.as<KvResponse::Attached>()->shm_name;
        const KvResponse r = engine.serve_tcp(KvRequest::Reserve{2});
        ASSERT_EQ(r, KvResponse(KvResponse::Reserved{{0, 1}}));

        // This process as the writing client: its own mapping of the name.
        const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        auto* base =
            static_cast<uint8_t*>(::mmap(nullptr, 512, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        ASSERT_NE(base, MAP_FAILED);
        // Slot 1 starts at byte 64, one slot size into the slab. The pattern i * 3 ends at 189, so
        // the 64 bytes are all different and a shifted or wrong slot would show. The bytes are
        // written before the commit, which is what makes the slot findable.
        for (int i = 0; i < 64; ++i) base[64 + i] = static_cast<uint8_t>(i * 3);
        ::munmap(base, 512);
        engine.serve_tcp(KvRequest::Commit{{{1, key(7, 7)}}});
        const KvResponse found = engine.serve_tcp(KvRequest::Lookup{{key(7, 7)}});
        ASSERT_EQ(found, KvResponse(KvResponse::Slots{{1u}}));

        // The reader's arguments are the name, slot 1 and a slot size of 64; it knows nothing else
        // about the engine.
        const std::string cmd =
            std::string(zendrova_io::testing::build_paths::kv_slab_reader) + " " + name + " 1 64";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512] = {};
        // A read that a signal interrupts is read again (stdio does not retry it).
        size_t n = 0;
        // The loop ends on a full buffer, at end of file, or on an error other than EINTR. The
        // error flag must be cleared before reading on, because ferror would otherwise still
        // report the old interruption. The expected line is 152 characters, well inside the
        // buffer.
        for (;;) {
            n += std::fread(buf + n, 1, sizeof buf - 1 - n, p);
            if (n == sizeof buf - 1 || std::ferror(p) == 0 || errno != EINTR) break;
            std::clearerr(p);
        }
        // pclose returns the child's wait status, so a reader that could not open or map the slab
        // fails here.
        EXPECT_EQ(::pclose(p), 0);
        std::string want = "size=512 mode=600 slot=";
        for (int i = 0; i < 64; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(i * 3));
            want += hex;
        }
        EXPECT_EQ(std::string(buf, n), want + "\n");
        EXPECT_TRUE(name_exists(name));
    }
    // The closing brace above destroyed the engine, and that must have removed the name.
    EXPECT_FALSE(name_exists(name));
}

}  // namespace
}  // namespace zendrova_storage
