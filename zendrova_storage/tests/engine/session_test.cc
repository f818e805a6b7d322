// The majority read of a multipart upload's session record.

#include "engine/session.h"

#include "engine/set_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zendrova_storage::testing {
namespace {

// Checks how read_session settles on one answer when the disks of a set hold different records,
// none, or cannot be read. Each table row describes the disks one by one; the test writes the
// records, arms failures on read_version, and compares the returned record or error text and the
// left_behind flag. Agreement needs more than half of all disks in the set, not of those that
// answered.
constexpr const char* kMultipart = ".zendrova.multipart";

// What one disk holds for the session: nothing, a record, a read that fails, a disk that
// cannot be reached, or a read its caller cancelled.
struct DiskSession {
    enum Kind { kNone, kRecord, kFails, kDown, kCancelled } kind = kNone;
    // Together with parity this decides whether two records agree: a difference in either one
    // splits the vote.
    const char* data_dir = "";
    uint8_t parity = 1;
    int parts = 0;           // differs between disks without making them disagree
    const char* error = "";  // for kFails
};

// The error text keeps its default, as a disk holding a record has no failure to report.
DiskSession rec(const char* data_dir, uint8_t parity = 1, int parts = 0) {
    return {DiskSession::kRecord, data_dir, parity, parts};
}
// The middle values only fill the fields before the text; no record is written for such a disk.
DiskSession fails(const char* text) { return {DiskSession::kFails, "", 1, 0, text}; }
const DiskSession kAbsent{};
const DiskSession kDown{DiskSession::kDown};
const DiskSession kCancelled{DiskSession::kCancelled};

class SessionTest : public SetFixture {};

// A record that more than half of the set's disks agree on is the upload's. Without one
// the upload is gone when more than half of the set's disks hold no record, or when every
// disk answered cleanly (no majority can ever form then); a disk that did not answer
// otherwise makes it an answer to try again, never a missing upload.
TEST_F(SessionTest, MajorityOfTheWholeSet) {
    const char* kA = kD1;
    const char* kB = kD2;
    // Taken from the same error that is armed on the disk, so the row expects the cancellation to
    // come back with its message unchanged.
    const std::string cancelled = IoError::io_kind(OsErrorKind::Cancelled).message();
    const std::string gone = "no such upload upload-1 for b/k";
    // A majority is 3 of 4, 3 of 5 or 4 of 6. Three disks without a record out of five therefore
    // settle that the upload is gone even if another read fails, while three out of six do not,
    // and a failure beside them makes the result a lost quorum. left_behind is set when the upload
    // counts as gone but some disk still returned a record; a failed read alone does not set it.
    const struct {
        const char* name;
        std::vector<DiskSession> disks;
        std::optional<size_t> from_disk;  // the record returned, by the disk that holds it
        std::string error;                // when none is returned
        bool left_behind = false;         // with NoSuchUpload: a disk still holds a record
    } cases[] = {
        {"one disk", {rec(kA)}, 0, ""},
        {"one disk failing",
         {fails("gone")},
         std::nullopt,
         "quorum lost for b/k: upload upload-1: a disk of the set could not read its record: io: "
         "gone"},
        {"two of three agree", {rec(kA), rec(kB), rec(kA)}, 0, ""},
        {"the first agreeing record is returned", {rec(kB), rec(kA), rec(kA)}, 1, ""},
        {"parts and times do not matter", {rec(kA, 1, 0), rec(kA, 1, 3), rec(kA, 1, 5)}, 0, ""},
        {"a majority beside a disk without a record", {kAbsent, rec(kA), rec(kA)}, 1, ""},
        {"two of four is no majority: the first failure",
         {rec(kA), fails("first"), rec(kA), fails("second")},
         std::nullopt,
         "quorum lost for b/k: upload upload-1: a disk of the set could not read its record: io: "
         "first"},
        {"the record on two of four, every disk answering",
         {kAbsent, rec(kA), kAbsent, rec(kA)},
         std::nullopt,
         gone,
         true},
        {"the record on three of six, every disk answering",
         {rec(kA), kAbsent, rec(kA), kAbsent, rec(kA), kAbsent},
         std::nullopt,
         gone,
         true},
        {"the record on two of six, three without, one failing",
         {rec(kA), kAbsent, rec(kA), kAbsent, fails("bad sector"), kAbsent},
         std::nullopt,
         "quorum lost for b/k: upload upload-1: a disk of the set could not read its record: io: "
         "bad sector"},
        {"one without a record, one failing, the rest agreeing",
         {kAbsent, fails("bad sector"), rec(kA), rec(kA)},
         std::nullopt,
         "quorum lost for b/k: upload upload-1: a disk of the set could not read its record: io: "
         "bad sector"},
        {"the record on two of four, one without unreachable",
         {rec(kA), kDown, kAbsent, rec(kA)},
         std::nullopt,
         "quorum lost for b/k: upload upload-1: a disk of the set cannot be reached"},
        {"one without a record, the rest split",
         {kAbsent, rec(kA), rec(kB)},
         std::nullopt,
         gone,
         true},
        {"three of four without a record despite a failure",
         {kAbsent, kAbsent, fails("x"), kAbsent},
         std::nullopt,
         gone},
        {"three of five without a record outvote the rest",
         {kAbsent, rec(kA), kAbsent, rec(kA), kAbsent},
         std::nullopt,
         gone,
         true},
        {"three of five without a record outvote a failure too",
         {kAbsent, rec(kA), kAbsent, fails("x"), kAbsent},
         std::nullopt,
         gone,
         true},
        {"two and two, nothing failed",
         {rec(kA), rec(kB), rec(kB), rec(kA)},
         std::nullopt,
         gone,
         true},
        {"same data directory, other parity", {rec(kA, 1), rec(kA, 2)}, std::nullopt, gone, true},
        {"most disks without a record, one unreachable",
         {kAbsent, kDown, kAbsent},
         std::nullopt,
         gone},
        {"no majority while a disk is unreachable",
         {rec(kA), kDown, kAbsent},
         std::nullopt,
         "quorum lost for b/k: upload upload-1: a disk of the set cannot be reached"},
        {"a cancelled read ends so",
         {kAbsent, kCancelled, rec(kA), rec(kA)},
         std::nullopt,
         cancelled},
        {"three of five despite a failure",
         {fails("x"), rec(kA), rec(kB), rec(kA), rec(kA)},
         1,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_disks(c.disks.size());
        // Rows share the same directories, so a disk meant to hold no record would otherwise find
        // one from an earlier row.
        const std::string key = "k" + std::to_string(&c - cases);
        const std::string upload = "b/" + key + "/upload-1";
        for (size_t i = 0; i < c.disks.size(); ++i) {
            const DiskSession& d = c.disks[i];
            if (d.kind == DiskSession::kFails) {
                disk(i).fail("read_version", IoError::io_custom(OsErrorKind::Other, d.error));
            }
            // A refused connection must be reported as a disk that cannot be reached, unlike the
            // general failure above, whose own text is passed on.
            if (d.kind == DiskSession::kDown) {
                disk(i).fail("read_version", IoError::io_kind(OsErrorKind::ConnectionRefused));
            }
            if (d.kind == DiskSession::kCancelled) {
                disk(i).fail("read_version", IoError::io_kind(OsErrorKind::Cancelled));
            }
            // Absent disks get nothing written, and disks with an armed failure need no record
            // because their read does not get that far.
            if (d.kind != DiskSession::kRecord) continue;
            // The time differs on each disk, which must not prevent agreement and later tells
            // which disk's record was returned.
            FileInfo fi = records("k", "null", 1000 + i, d.data_dir)[i];
            // Replaces the layout that records() derived from the disk count, so that parity
            // depends on the row alone. This also discards the index, which is set again below.
            fi.erasure = default_erasure_info(2, d.parity, 2 + d.parity);
            fi.erasure.index = 1;
            // There is at least one part: a row value of 0 gives part 1, and 3 gives parts 1 to 4.
            fi.parts.resize(1 + d.parts);
            for (int p = 0; p <= d.parts; ++p) fi.parts[p].number = p + 1;
            auto w = run(disk(i).update_metadata(kMultipart, upload, fi, UpdateOptions{}));
            ASSERT_TRUE(w.has_value()) << w.error().message();
        }

        SessionRead read = run(read_session(set(), "b", key, "upload-1"));
        // Checked ahead of the branch, so rows that return a record also require the flag to be
        // false.
        EXPECT_EQ(read.left_behind, c.left_behind);
        const Result<FileInfo, StorageError>& got = read.record;
        if (!c.from_disk) {
            ASSERT_FALSE(got.has_value());
            std::string expected = c.error;
            // The table writes "b/k" for the key, but the row's real key has its number added,
            // such as "b/k3". Searching on from at + 1 skips the text just inserted, which would
            // otherwise match again without end.
            for (size_t at = expected.find("b/k"); at != std::string::npos;
                 at = expected.find("b/k", at + 1)) {
                expected.replace(at, 3, "b/" + key);
            }
            EXPECT_EQ(got.error().message(), expected);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // With disks 1 and 2 agreeing, the time must be 1001 and not 1002: the lowest position in
        // the majority supplies the record.
        EXPECT_EQ(got->mod_time_ms, 1000 + *c.from_disk);
        EXPECT_EQ(got->data_dir, c.disks[*c.from_disk].data_dir);
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
