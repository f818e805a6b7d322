/*
 * Checks shared-memory slabs from the outside: by the names and bytes they leave under /dev/shm,
 * by the slots and replies of the request protocol, and by which creator wins a contested name. A
 * slab's name comes from the pid and SHM_SEQ, so a test reads next_name() first and then creates
 * the slab that should get it; another creation in between would break the match. A creator holds
 * a lock on its object, and that lock, not the existence of the name, decides whether the name may
 * be taken over. OwnerProcess supplies such a holder in a second process.
 */
#include "support/retry_eintr.h"
#include "zendrova_io/kv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <latch>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrova_io::kv {
namespace {

using namespace std::chrono_literals;
using rpc::KvRequest;
using rpc::KvResponse;

// The name the next slab of this process gets.
std::string next_name() { return slab_name(static_cast<uint64_t>(::getpid()), SHM_SEQ.load()); }

// Linux shows POSIX shared-memory objects as files in /dev/shm; name brings its own leading slash.
// Any stat failure counts as absent.
bool name_exists(const std::string& name) {
    struct stat st {};
    return ::stat(("/dev/shm" + name).c_str(), &st) == 0;
}

std::vector<uint8_t> key_bytes(size_t len, uint8_t fill) { return std::vector<uint8_t>(len, fill); }

// Whether the object `name` is `length` bytes long, each of them `fill`.
::testing::AssertionResult holds(const std::string& name, uint64_t length, uint8_t fill) {
    struct stat st {};
    if (::stat(("/dev/shm" + name).c_str(), &st) != 0) {
        return ::testing::AssertionFailure() << name << " is gone";
    }
    // The size is settled before mapping, because touching a mapped page past the object's end
    // raises SIGBUS.
    if (static_cast<uint64_t>(st.st_size) != length) {
        return ::testing::AssertionFailure() << name << " has " << st.st_size << " bytes";
    }
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << name;
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) return ::testing::AssertionFailure() << "cannot map " << name;
    const auto* bytes = static_cast<const uint8_t*>(at);
    uint64_t other = 0;
    for (uint64_t i = 0; i < length; ++i) other += bytes[i] != fill;
    ::munmap(at, length);
    if (other != 0) return ::testing::AssertionFailure() << other << " bytes changed in " << name;
    return ::testing::AssertionSuccess();
}

// Another process that creates `name` as a slab's owner does, fills it with `fill` and
// holds it until exit(); it then ends without removing the name, as a killed node does.
class OwnerProcess {
public:
    // Two pipes keep parent and child in step. The child reports 'y' or 'n' on ready once creation
    // is decided, then blocks on go until the parent closes its end, so the object is already held
    // when the constructor returns with ok() true. A failed pipe or fork leaves ok() false.
    OwnerProcess(const std::string& name, uint64_t length, uint8_t fill) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // The child must drop its own write end of go, or its read would never see the end of the
        // pipe. It leaves through _exit, which skips the exit handlers and static destructors it
        // inherited from the test program.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            auto made = shm::create(name, length);
            if (made) std::memset(made->base, fill, length);
            const char status = made ? 'y' : 'n';
            char c = 0;
            if (testing::retry_eintr([&] { return ::write(ready[1], &status, 1); }) == 1) {
                (void)!testing::retry_eintr([&] { return ::read(go[0], &c, 1); });
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char status = 'n';
        // The parent has closed its copy of ready's write end, so a child that dies early gives a
        // read of 0 instead of a hang.
        ok_ = pid_ > 0 && testing::retry_eintr([&] { return ::read(ready[0], &status, 1); }) == 1 &&
              status == 'y';
        ::close(ready[0]);
    }
    ~OwnerProcess() { exit(); }
    OwnerProcess(const OwnerProcess&) = delete;
    OwnerProcess& operator=(const OwnerProcess&) = delete;

    bool ok() const { return ok_; }
    // Lets the process end and waits for it.
    void exit() {
        if (go_ < 0) return;
        ::close(go_);
        go_ = -1;
        // Once the child is reaped its descriptors and mapping are gone, so its lock on the object
        // has ended when this returns.
        if (pid_ > 0) testing::retry_eintr([&] { return ::waitpid(pid_, nullptr, 0); });
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool ok_ = false;
};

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
    // Byte 4101 lies in the second slot, so the check reaches past the start of the mapping.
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

// Three slots are committed, but the 53- and 55-byte keys bind nothing, which leaves one used
// slot. The last key looked up has the right length and was never committed, so it misses as well.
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
    // The rows run in order on a single two-slot slab, each building on the last. Reserving gives
    // out slots 0 and 1 without counting them; the commit makes two. With no slot free, the next
    // reserve evicts a from slot 0, not b, which was just looked up. Releasing {1, 7} frees b's
    // slot and passes over 7, which is outside the slab.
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
    // byte_len is not overridden here, so 128 is the base class's product of 64-byte slots and a
    // count of 2.
    EXPECT_EQ(slab.byte_len(), 128u);
}

TEST(HostSlabTest, FailedCreationsLeaveNoName) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs("/dev/shm", &vfs), 0);
    const uint64_t shm_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // More than the whole shared-memory file system: refused before any page is taken.
    const uint32_t slot_bytes = 1u << 30;
    // The division rounds down, so one extra slot would already exceed the file system and the
    // second leaves a margin. With 16 GiB of shared memory this asks for 18 slots of 1 GiB.
    const uint64_t count = shm_bytes / slot_bytes + 2;
    // The count is cast to 32 bits below, where a larger value would wrap to a small request that
    // might succeed.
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
    // The limit is inclusive: with exactly memory_bytes(1000) allowed, 1000 slots pass, and with
    // one byte less they fail. Empty geometries are refused too.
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
            // Code 0 tells this refusal apart from a failed system call, which carries an errno
            // such as ENOSPC.
            EXPECT_EQ(slab.error().code, 0);
            EXPECT_FALSE(name_exists(name));
        }
    }
}

// A name left behind by an earlier process with our pid does not stop the first slab.
TEST(HostSlabTest, LeftoverNameOfAnEarlierProcessIsReplaced) {
    const std::string name = next_name();
    // The leftover is made without the lock a slab's creator takes, and with a length of 123 and
    // mode 0644. Finding 512 bytes and 0600 later shows that a new object took its place.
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

// Two kv nodes with the same pid in separate PID namespaces share /dev/shm: the second
// must not take over the first one's live slab, whose clients would then read its blocks.
TEST(HostSlabTest, LiveSlabOfAnotherProcessIsLeftAlone) {
    const uint64_t seq = SHM_SEQ.load();
    const std::string live = next_name();
    OwnerProcess owner(live, 4096, 0xab);
    ASSERT_TRUE(owner.ok());

    auto slab = HostSlab::create(256, 2, 60s);
    ASSERT_TRUE(slab.has_value()) << slab.error().message();
    // The first number is taken by the live slab, so creation moves on to the next one.
    EXPECT_EQ((*slab)->shm_name(), slab_name(static_cast<uint64_t>(::getpid()), seq + 1));
    EXPECT_TRUE(holds(live, 4096, 0xab));
    // Dropping our slab must remove only its own name; the other owner's object has to survive
    // that too.
    slab->reset();
    EXPECT_TRUE(holds(live, 4096, 0xab));
    owner.exit();
    ::shm_unlink(live.c_str());
}

// A name whose creator no longer holds it is reused, however the holding ended.
TEST(HostSlabTest, SlabLeftByAnEndedOwnerIsReplaced) {
    const struct {
        const char* what;
        void (*leave)(const std::string& name);
    } cases[] = {
        {"its process exited",
         [](const std::string& name) {
             OwnerProcess owner(name, 4096, 0xab);
             ASSERT_TRUE(owner.ok());
         }},
        {"its lock was closed",
         [](const std::string& name) {
             auto made = shm::create(name, 4096);
             ASSERT_TRUE(made.has_value()) << made.error().message();
             std::memset(made->base, 0xab, 4096);
             // The mapping shares the locked descriptor: the lock ends with both.
             shm::unmap(made->base, 4096);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = next_name();
        c.leave(name);
        // An ASSERT that fails inside leave() returns only from that function, so the leftover is
        // confirmed here before anything tries to replace it.
        ASSERT_TRUE(holds(name, 4096, 0xab));
        auto slab = HostSlab::create(256, 2, 60s);
        ASSERT_TRUE(slab.has_value()) << slab.error().message();
        EXPECT_EQ((*slab)->shm_name(), name);
        // The old object held 4096 bytes of 0xab; 512 zero bytes mean the new slab starts from
        // fresh memory.
        EXPECT_TRUE(holds(name, 512, 0));
        slab->reset();
        EXPECT_FALSE(name_exists(name));
    }
}

// Walks one name through the three answers: kGone before it exists, kLive while the creator's lock
// or mapping remains, and kRemoved once both have ended. The client's descriptor never takes the
// lock, so the final removal goes ahead although that descriptor is still open.
TEST(ShmTest, RemoveIfStaleTouchesOnlyAnUnheldObject) {
    const std::string name = next_name() + "_probe";
    EXPECT_EQ(shm::remove_if_stale(name), shm::Found::kGone);

    auto made = shm::create(name, 4096);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    std::memset(made->base, 0x5a, 4096);
    EXPECT_EQ(shm::remove_if_stale(name), shm::Found::kLive);
    EXPECT_TRUE(holds(name, 4096, 0x5a));
    // A client maps the object by its name without the lock, and holds nothing.
    const int client = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(shm::remove_if_stale(name), shm::Found::kLive);

    // The creator's mapping shares its locked descriptor: the lock ends with both.
    made->lock = shm::OwnerLock();
    EXPECT_EQ(shm::remove_if_stale(name), shm::Found::kLive);
    shm::unmap(made->base, 4096);
    EXPECT_EQ(shm::remove_if_stale(name), shm::Found::kRemoved);
    EXPECT_FALSE(name_exists(name));
    ::close(client);
}

// Creators racing for one name, free or left stale: exactly one owns it, and the name
// names the object that one holds.
TEST(ShmTest, RacingCreatorsLeaveOneOwner) {
    constexpr int kCreators = 4;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        // Odd rounds begin with an unlocked, empty object under the name, so the free and the
        // stale path are raced 20 times each.
        const bool stale = round % 2 == 1;
        SCOPED_TRACE(::testing::Message() << "round " << round << (stale ? " stale" : " free"));
        const std::string name = next_name() + "_race" + std::to_string(round);
        if (stale) {
            const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        // Each thread fills just its own element and the elements are read after the joins, so no
        // mutex is needed. The results also keep the winner's lock alive during the checks.
        std::vector<std::optional<Result<shm::Created, shm::ShmError>>> results(kCreators);
        std::latch start(kCreators);
        std::vector<std::thread> creators;
        for (int i = 0; i < kCreators; ++i) {
            creators.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i].emplace(shm::create_replacing_stale(name, 4096));
            });
        }
        for (std::thread& t : creators) t.join();

        int owners = 0;
        for (auto& slot : results) {
            ASSERT_TRUE(slot.has_value());
            auto& r = *slot;
            if (!r) {
                EXPECT_EQ(r.error().code, EEXIST) << r.error().message();
                continue;
            }
            ++owners;
            struct stat held {
            }, named{};
            // Compares the inode behind the locked descriptor with the one the name leads to. They
            // would differ if a winner's object had been unlinked and replaced by a racing
            // creator.
            ASSERT_EQ(::fstat(r->lock.fd(), &held), 0);
            ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &named), 0);
            EXPECT_EQ(held.st_ino, named.st_ino);
            EXPECT_EQ(held.st_size, 4096);
        }
        EXPECT_EQ(owners, 1);
        for (auto& r : results) {
            if (*r) shm::unmap((*r)->base, 4096);
        }
        ::shm_unlink(name.c_str());
    }
}

TEST(ShmTest, NameWithNulIsInvalid) {
    // The explicit length keeps the bytes after the NUL in the view. As a C string the name would
    // end at /zv, so it has to be refused rather than cut short.
    auto r = shm::create(std::string_view("/zv\0x", 5), 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EINVAL);
}

}  // namespace
}  // namespace zendrova_io::kv
