// Reads of metadata through the volume directories a backend keeps open: a volume removed
// or made again, by this process or behind it, is never read through a stale descriptor.

#include "local_fs/vol_dirs.h"
#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>

namespace zendrova_io::testing {
namespace {

// A disk with bucket "b", and a second backend of the same disk, as another runtime
// thread of the process would have.
class KeptVolumeTest : public BucketTest {
protected:
    void SetUp() override {
        BucketTest::SetUp();
        auto b = LocalFsBackend::open(root_);
        ASSERT_TRUE(b.has_value()) << b.error().message();
        other_.emplace(std::move(b).value());
    }

    // What a read of b/k through the first backend finds: the version id, or the error.
    std::string read_k() {
        auto r = run(disk().read_version("", "b", "k", std::nullopt, false));
        if (!r)
            return std::string(r.error().kind() == IoErrorKind::VolumeNotFound ? "no volume"
                               : r.error().kind() == IoErrorKind::FileNotFound ? "no file"
                                                                               : "other");
        return r->version_id;
    }

    void commit_k(const char* version) {
        ASSERT_TRUE(commit("k", make_version(version, 1000, "", "inline")).has_value());
    }

    std::optional<LocalFsBackend> other_;
};

TEST_F(KeptVolumeTest, AVolumeRemovedOrMadeAgainByTheProcessIsOpenedAfresh) {
    const struct {
        const char* name;
        bool by_other;
    } cases[] = {{"by the reading backend", false}, {"by another backend", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalFsBackend& changer = c.by_other ? *other_ : disk();
        commit_k(kV1);
        ASSERT_EQ(read_k(), kV1);
        // The removed volume's directory still holds the object, in the trash.
        ASSERT_TRUE(run(changer.delete_vol("b", true)).has_value());
        EXPECT_EQ(read_k(), "no volume");
        ASSERT_TRUE(run(changer.make_vol("b")).has_value());
        EXPECT_EQ(read_k(), "no file");
        commit_k(kV2);
        EXPECT_EQ(read_k(), kV2);
        ASSERT_TRUE(run(disk().delete_("b", "k", true)).has_value());
    }
}

TEST_F(KeptVolumeTest, AVolumeWipedOrMadeAgainBehindTheProcessIsOpenedAfresh) {
    commit_k(kV1);
    ASSERT_EQ(read_k(), kV1);
    const std::string saved = tmp_.path() + "/saved";
    std::filesystem::copy(at("b"), saved, std::filesystem::copy_options::recursive);
    // Wiped and put back between two reads: the kept descriptor names a removed directory.
    std::filesystem::remove_all(at("b"));
    std::filesystem::copy(saved, at("b"), std::filesystem::copy_options::recursive);
    EXPECT_EQ(read_k(), kV1);
    // Wiped for good: the volume is gone, as without kept descriptors.
    std::filesystem::remove_all(at("b"));
    EXPECT_EQ(read_k(), "no volume");
    EXPECT_EQ(read_k(), "no volume");
    // And back again.
    std::filesystem::copy(saved, at("b"), std::filesystem::copy_options::recursive);
    EXPECT_EQ(read_k(), kV1);
}

// A volume removed and made again, over and over, by one runtime thread while another
// thread's backend reads it through the descriptors it keeps: a read that starts after a
// removal returned never finds a version of the removed volume (it would come from the
// trash through a stale descriptor).
TEST_F(KeptVolumeTest, ReadsOnAnotherThreadNeverSeeARemovedVolume) {
    constexpr int kRounds = 200;
    const auto version_of = [](int round) {
        char id[40];
        std::snprintf(id, sizeof id, "0f8e3c1a-2b4d-4e6f-8a9b-%012d", round);
        return std::string(id);
    };
    std::atomic<int> removed{-1};  // the last round whose removal of "b" has returned
    std::atomic<bool> done{false};
    std::string stale;  // what the reader found that it must not have
    int found = 0;
    std::thread reader([&] {
        auto rt = create_runtime();
        auto backend = LocalFsBackend::open(root_);
        if (!rt || !backend) {
            stale = "reader set-up failed";
            return;
        }
        while (!done.load(std::memory_order_acquire)) {
            const int floor = removed.load(std::memory_order_acquire);
            auto r = drive(*rt, backend->read_version("", "b", "k", std::nullopt, false));
            if (!r) continue;
            ++found;
            const int round = std::stoi(r->version_id.substr(24));
            if (round <= floor) {
                stale = r->version_id + " read after round " + std::to_string(floor) + " removed";
                return;
            }
        }
    });
    for (int i = 0; i < kRounds && stale.empty(); ++i) {
        const std::string v = version_of(i);
        if (!commit("k", make_version(v.c_str(), 1000, "", "inline")).has_value() ||
            !run(disk().delete_vol("b", true)).has_value()) {
            ADD_FAILURE() << "round " << i;
            break;
        }
        removed.store(i, std::memory_order_release);
        if (!run(disk().make_vol("b")).has_value()) {
            ADD_FAILURE() << "make_vol, round " << i;
            break;
        }
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(stale, "") << found << " reads found the key";
}

// The cache itself: a kept descriptor is handed out again until any backend of the disk
// changes a volume; one opened across a change is never kept; the count kept is bounded.
TEST(VolumeDirsTest, KeptDescriptorsLastUntilTheDisksVolumesChange) {
    using local_fs::VolumeChanges;
    using local_fs::VolumeDirs;
    TempDir tmp("zv-voldirs");
    Fd root(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
    auto changes = VolumeChanges::for_disk(root.get());
    ASSERT_TRUE(changes.has_value());
    auto same_disk = VolumeChanges::for_disk(root.get());
    ASSERT_TRUE(same_disk.has_value());
    ASSERT_EQ(changes->get(), same_disk->get());
    VolumeDirs dirs(*changes);
    VolumeDirs other(*same_disk);
    const auto open_dir = [&] {
        return std::make_shared<const Fd>(::open(tmp.path().c_str(), O_PATH | O_CLOEXEC));
    };

    const auto fd = open_dir();
    dirs.keep("b", fd, dirs.before_open());
    EXPECT_EQ(dirs.find("b"), fd);
    EXPECT_EQ(dirs.find("b"), fd);
    EXPECT_EQ(dirs.find("c"), nullptr);

    // Another backend of the disk made or removed a volume.
    other.changed();
    EXPECT_EQ(dirs.find("b"), nullptr);
    EXPECT_EQ(dirs.size(), 0u);

    // Opened, then a change before it could be kept: used once, not kept.
    const uint64_t mark = dirs.before_open();
    other.changed();
    dirs.keep("b", open_dir(), mark);
    EXPECT_EQ(dirs.find("b"), nullptr);

    for (std::size_t i = 0; i <= VolumeDirs::kMaxKept; ++i) {
        dirs.keep("v" + std::to_string(i), open_dir(), dirs.before_open());
    }
    EXPECT_EQ(dirs.size(), VolumeDirs::kMaxKept);
    EXPECT_NE(dirs.find("v" + std::to_string(VolumeDirs::kMaxKept)), nullptr);
}

}  // namespace
}  // namespace zendrova_io::testing
