// Reads of metadata through the volume directories a backend keeps open: a volume removed
// or made again, by this process or behind it, is never read through a stale descriptor.

#include "test_support.h"

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace zendrova_io::testing
