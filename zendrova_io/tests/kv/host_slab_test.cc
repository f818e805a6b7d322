#include "zendrova_io/kv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace zendrova_io::kv {
namespace {

using namespace std::chrono_literals;
using rpc::KvRequest;
using rpc::KvResponse;

// The name the next slab of this process gets.
std::string next_name() { return slab_name(static_cast<uint64_t>(::getpid()), SHM_SEQ.load()); }

bool name_exists(const std::string& name) {
    struct stat st {};
    return ::stat(("/dev/shm" + name).c_str(), &st) == 0;
}

std::vector<uint8_t> key_bytes(size_t len, uint8_t fill) { return std::vector<uint8_t>(len, fill); }

TEST(HostSlabTest, CreatesAPrivateObjectOfTheWholeSizeAndRemovesItOnDrop) {
    const std::string name = next_name();
    auto slab = HostSlab::create(4096, 3, 60s);
    ASSERT_TRUE(slab.has_value()) << slab.error().message();
    EXPECT_EQ((*slab)->shm_name(), name);
    EXPECT_EQ((*slab)->byte_len(), 3u * 4096);

    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3 * 4096);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Backed at creation: every block is allocated before anyone touches a page.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 3u * 4096);

    // The node's mapping and a client's mapping of the name are the same memory.
    auto* base = static_cast<uint8_t*>(*(*slab)->base_address());
    base[4096 + 5] = 0x5a;
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* client = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(client, MAP_FAILED);
    EXPECT_EQ(static_cast<const uint8_t*>(client)[4096 + 5], 0x5a);
    ::munmap(client, 3 * 4096);

    slab->reset();
    EXPECT_FALSE(name_exists(name));
}

TEST(HostSlabTest, OnlyFiftyFourByteKeysAreBound) {
    auto made = HostSlab::create(64, 4, 60s);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    HostSlab& slab = **made;
    const std::vector<uint32_t> slots = slab.reserve(3);
    ASSERT_EQ(slots, (std::vector<uint32_t>{0, 1, 2}));
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> entries = {
        {0, key_bytes(53, 1)}, {1, key_bytes(54, 2)}, {2, key_bytes(55, 3)}};
    slab.commit(entries);
    EXPECT_EQ(slab.used_slots(), 1u);
    const std::vector<std::vector<uint8_t>> keys = {key_bytes(53, 1), key_bytes(54, 2),
                                                    key_bytes(55, 3), key_bytes(54, 9)};
    EXPECT_EQ(slab.lookup(keys),
              (std::vector<std::optional<uint32_t>>{std::nullopt, 1u, std::nullopt, std::nullopt}));
}

// used_slots counts bound keys only, through every operation of the protocol.
TEST(HostSlabTest, RequestsMapOntoTheSlab) {
    auto made = HostSlab::create(64, 2, 60s);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    HostSlab& slab = **made;
    const std::vector<uint8_t> a = key_bytes(54, 0xa), b = key_bytes(54, 0xb);
    const struct {
        const char* what;
        KvRequest request;
        KvResponse response;
        size_t used;
    } steps[] = {
        {"attach", KvRequest::Attach{0}, KvResponse::Attached{std::string(*slab.shm_name()), 64, 2},
         0},
        {"reserve", KvRequest::Reserve{2}, KvResponse::Reserved{{0, 1}}, 0},
        {"commit", KvRequest::Commit{{{0, a}, {1, b}}}, KvResponse::Done{}, 2},
        {"lookup", KvRequest::Lookup{{b, key_bytes(20, 0)}}, KvResponse::Slots{{1u, std::nullopt}},
         2},
        {"evicting reserve", KvRequest::Reserve{1}, KvResponse::Reserved{{0}}, 1},
        {"read", KvRequest::Read{{a, b}}, KvResponse::Slots{{std::nullopt, 1u}}, 1},
        {"release", KvRequest::Release{{1, 7}}, KvResponse::Done{}, 0},
        {"reset", KvRequest::Reset{}, KvResponse::Done{}, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(serve_tcp(slab, s.request), s.response);
        EXPECT_EQ(slab.used_slots(), s.used);
    }
}

// A slab without a shared-memory name cannot be attached to: clients would have nothing to
// map.
TEST(HostSlabTest, AttachToASlabWithoutANameIsAnError) {
    struct Anonymous final : KvSlab {
        std::vector<uint32_t> reserve(uint32_t) override { return {}; }
        void commit(std::span<const std::pair<uint32_t, std::vector<uint8_t>>>) override {}
        std::vector<std::optional<uint32_t>> lookup(
            std::span<const std::vector<uint8_t>>) override {
            return {};
        }
        void release(std::span<const uint32_t>) override {}
        void reset() override {}
        uint32_t slot_bytes() const override { return 64; }
        uint32_t slot_count() const override { return 2; }
        size_t used_slots() const override { return 0; }
        std::optional<std::string_view> shm_name() const override { return std::nullopt; }
        std::optional<void*> base_address() const override { return std::nullopt; }
    } slab;
    EXPECT_EQ(serve_tcp(slab, KvRequest::Attach{64}), KvResponse::error("slab is not shm-backed"));
    EXPECT_EQ(slab.byte_len(), 128u);
}

TEST(HostSlabTest, FailedCreationsLeaveNoName) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs("/dev/shm", &vfs), 0);
    const uint64_t shm_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // More than the whole shared-memory file system: refused before any page is taken.
    const uint32_t slot_bytes = 1u << 30;
    const uint64_t count = shm_bytes / slot_bytes + 2;
    ASSERT_LT(count, UINT32_MAX);

    const std::string name = next_name();
    auto slab = HostSlab::create(slot_bytes, static_cast<uint32_t>(count), 60s);
    ASSERT_FALSE(slab.has_value());
    EXPECT_EQ(slab.error().code, ENOSPC);
    EXPECT_NE(slab.error().message().find("backing"), std::string::npos) << slab.error().message();
    EXPECT_FALSE(name_exists(name));
    // The sequence number stays consumed.
    EXPECT_NE(next_name(), name);
}

// A geometry whose bookkeeping would take more than its share of the host is refused
// before anything is allocated.
TEST(HostSlabTest, PoolMemoryIsBounded) {
    const struct {
        const char* what;
        uint32_t slot_bytes;
        uint32_t slot_count;
        uint64_t limit;
        bool ok;
    } cases[] = {
        {"two-byte slots on 4 GiB", 2, 1u << 31, pool_memory_limit(), false},
        {"the largest slot count", 1, UINT32_MAX, pool_memory_limit(), false},
        {"just above a small limit", 64, 1000, SlotPool::memory_bytes(1000) - 1, false},
        {"at a small limit", 64, 1000, SlotPool::memory_bytes(1000), true},
        {"no slots", 64, 0, pool_memory_limit(), false},
        {"no bytes", 0, 8, pool_memory_limit(), false},
    };
    ASSERT_GT(pool_memory_limit(), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = next_name();
        auto slab = HostSlab::create(c.slot_bytes, c.slot_count, 60s, c.limit);
        EXPECT_EQ(slab.has_value(), c.ok);
        if (!slab) {
            EXPECT_EQ(slab.error().code, 0);
            EXPECT_FALSE(name_exists(name));
        }
    }
}

// A name left behind by an earlier process with our pid does not stop the first slab.
TEST(HostSlabTest, LeftoverNameOfAnEarlierProcessIsReplaced) {
    const std::string name = next_name();
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 123), 0);
    ::close(fd);

    auto slab = HostSlab::create(256, 2, 60s);
    ASSERT_TRUE(slab.has_value()) << slab.error().message();
    EXPECT_EQ((*slab)->shm_name(), name);
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 512);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    slab->reset();
    EXPECT_FALSE(name_exists(name));
}

TEST(ShmTest, NameWithNulIsInvalid) {
    auto r = shm::create(std::string_view("/zv\0x", 5), 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EINVAL);
}

}  // namespace
}  // namespace zendrova_io::kv
