// The majority read of a multipart upload's session record.

#include "engine/session.h"

#include "engine/set_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

constexpr const char* kMultipart = ".zendrova.multipart";

// What one disk holds for the session: nothing, a record, a read that fails, or a disk
// that cannot be reached.
struct DiskSession {
    enum Kind { kNone, kRecord, kFails, kDown } kind = kNone;
    const char* data_dir = "";
    uint8_t parity = 1;
    int parts = 0;           // differs between disks without making them disagree
    const char* error = "";  // for kFails
};

DiskSession rec(const char* data_dir, uint8_t parity = 1, int parts = 0) {
    return {DiskSession::kRecord, data_dir, parity, parts};
}
DiskSession fails(const char* text) { return {DiskSession::kFails, "", 1, 0, text}; }
const DiskSession kAbsent{};
const DiskSession kDown{DiskSession::kDown};

class SessionTest : public SetFixture {};

TEST_F(SessionTest, MajorityOfTheWholeSet) {
    const char* kA = kD1;
    const char* kB = kD2;
    const struct {
        const char* name;
        std::vector<DiskSession> disks;
        std::optional<size_t> from_disk;  // the record returned, by the disk that holds it
        const char* error;
    } cases[] = {
        {"one disk", {rec(kA)}, 0, nullptr},
        {"one disk failing", {fails("gone")}, std::nullopt, "io: gone"},
        {"two of three agree", {rec(kA), rec(kB), rec(kA)}, 0, nullptr},
        {"the first agreeing record is returned", {rec(kB), rec(kA), rec(kA)}, 1, nullptr},
        {"parts and times do not matter",
         {rec(kA, 1, 0), rec(kA, 1, 3), rec(kA, 1, 5)},
         0,
         nullptr},
        {"two of four is no majority: the later failure",
         {rec(kA), fails("first"), rec(kA), fails("second")},
         std::nullopt,
         "io: second"},
        {"missing records count against the majority",
         {kAbsent, rec(kA), kAbsent, rec(kA)},
         std::nullopt,
         "no such upload upload-1 for b/k"},
        {"two and two, nothing failed",
         {rec(kA), rec(kB), rec(kB), rec(kA)},
         std::nullopt,
         "quorum lost for b/k: session b/k/upload-1: no quorum on data_dir/erasure"},
        {"same data directory, other parity",
         {rec(kA, 1), rec(kA, 2)},
         std::nullopt,
         "quorum lost for b/k: session b/k/upload-1: no quorum on data_dir/erasure"},
        {"most disks without a record, one unreachable",
         {kAbsent, kDown, kAbsent},
         std::nullopt,
         "no such upload upload-1 for b/k"},
        {"no majority while a disk is unreachable",
         {rec(kA), kDown, kAbsent},
         std::nullopt,
         "quorum lost for b/k: upload upload-1: a disk of the set cannot be reached"},
        {"three of five despite a failure",
         {fails("x"), rec(kA), rec(kB), rec(kA), rec(kA)},
         1,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_disks(c.disks.size());
        const std::string key = "k" + std::to_string(&c - cases);
        const std::string upload = "b/" + key + "/upload-1";
        for (size_t i = 0; i < c.disks.size(); ++i) {
            const DiskSession& d = c.disks[i];
            if (d.kind == DiskSession::kFails) {
                disk(i).fail("read_version", IoError::io_custom(OsErrorKind::Other, d.error));
            }
            if (d.kind == DiskSession::kDown) {
                disk(i).fail("read_version", IoError::io_kind(OsErrorKind::ConnectionRefused));
            }
            if (d.kind != DiskSession::kRecord) continue;
            FileInfo fi = records("k", "null", 1000 + i, d.data_dir)[i];
            fi.erasure = default_erasure_info(2, d.parity, 2 + d.parity);
            fi.erasure.index = 1;
            fi.parts.resize(1 + d.parts);
            for (int p = 0; p <= d.parts; ++p) fi.parts[p].number = p + 1;
            auto w = run(disk(i).update_metadata(kMultipart, upload, fi, UpdateOptions{}));
            ASSERT_TRUE(w.has_value()) << w.error().message();
        }

        auto got = run(read_session_fi(set(), "b", key, "upload-1"));
        if (c.error != nullptr) {
            ASSERT_FALSE(got.has_value());
            std::string expected = c.error;
            for (size_t at = expected.find("b/k"); at != std::string::npos;
                 at = expected.find("b/k", at + 1)) {
                expected.replace(at, 3, "b/" + key);
            }
            EXPECT_EQ(got.error().message(), expected);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->mod_time_ms, 1000 + *c.from_disk);
        EXPECT_EQ(got->data_dir, c.disks[*c.from_disk].data_dir);
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
