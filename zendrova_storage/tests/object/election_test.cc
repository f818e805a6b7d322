/*
 * Checks how the records and errors that several disks return for one object are boiled down to
 * one answer: the dominant error, the parity and etag enough disks agree on, and a digest of the
 * fields that matter for decoding. Inputs are vectors with one optional per disk, nothing standing
 * for a disk without an answer, which ptrs turns into the pointer lists the elections take. Cases
 * start from record or delete_marker, which give valid layouts, and then change single fields, so
 * that a differing result can be traced to that change.
 */
#include "zendrova_storage/election.h"

#include "zendrova_storage/object.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace zendrova_storage {
namespace {

using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::OsErrorKind;

// Keeps one entry per disk, in order, with null for a disk that has none. The pointers point into
// `v`, so the result must not outlive it; the calls below use it within one expression.
std::vector<const IoError*> ptrs(const std::vector<std::optional<IoError>>& v) {
    std::vector<const IoError*> out;
    for (const auto& e : v) out.push_back(e ? &*e : nullptr);
    return out;
}

// The same conversion for records, with the same dependence on the lifetime of `v`.
std::vector<const FileInfo*> ptrs(const std::vector<std::optional<FileInfo>>& v) {
    std::vector<const FileInfo*> out;
    for (const auto& r : v) out.push_back(r ? &*r : nullptr);
    return out;
}

// A record of an object with data and a valid d + p layout, stored on disk `index`.
FileInfo record(uint8_t d, uint8_t p, uint8_t index = 1, int64_t size = 100,
                std::string etag = "abc") {
    // The one part has the size of the whole object, so a size of 0 gives an empty object that
    // still has a valid layout.
    FileInfo r = build_file_info("b", "k", size, std::move(etag), 1000, std::nullopt, std::nullopt,
                                 single_part_info("e", size, size, 1000));
    r.version_id = "null";
    r.erasure = default_erasure_info(d, p, static_cast<uint8_t>(d + p));
    // default_erasure_info leaves the index at 0, which counts as invalid, so a usable record
    // needs one from 1 to d + p.
    r.erasure.index = index;
    return r;
}

FileInfo delete_marker(uint8_t d, uint8_t p) {
    // The marker keeps the record's valid erasure layout; tests that need an unusable marker break
    // it themselves.
    FileInfo r = record(d, p);
    r.deleted = true;
    return r;
}

// Errors are grouped by kind, the largest group wins, and its first member is returned with the
// group's size. Refused connections and timeouts say nothing about the object and are left out:
// three refusals and one missing file give a count of 1 for the missing file. Names inside the
// errors do not split a group, so volumes "a" and "b" count as 2 and "a" is reported.
TEST(ElectionTest, DominantError) {
    const IoError nf0 = IoError::file_not_found("b", "k0");
    const IoError nf1 = IoError::file_not_found("b", "k1");
    const IoError refused = IoError::io_kind(OsErrorKind::ConnectionRefused);
    const IoError timed_out = IoError::io_kind(OsErrorKind::TimedOut);
    const IoError denied = IoError::io_kind(OsErrorKind::PermissionDenied);
    const struct {
        const char* name;
        std::vector<std::optional<IoError>> errors;
        std::optional<size_t> count;  // nothing: no dominant error
        std::optional<IoError> first;
    } cases[] = {
        {"two missing of four", {nf0, nf1, std::nullopt, std::nullopt}, 2, nf0},
        {"unreachable disks are not counted", {refused, refused, refused, nf1}, 1, nf1},
        {"all timed out", {timed_out, timed_out, timed_out}, std::nullopt, std::nullopt},
        {"no errors", {std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        {"fields play no part",
         {std::nullopt, std::nullopt, IoError::volume_not_found("a"),
          IoError::volume_not_found("b")},
         2,
         IoError::volume_not_found("a")},
        {"other platform errors count", {denied, denied, nf0}, 2, denied},
        {"majority kind wins",
         {nf0, IoError::decode("x"), IoError::decode("y"), refused},
         2,
         IoError::decode("x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = dominant_error(ptrs(c.errors));
        ASSERT_EQ(got.has_value(), c.count.has_value());
        // Both sides are empty here, as the line above has checked, so there is no error to
        // compare.
        if (!got) continue;
        EXPECT_EQ(got->count, *c.count);
        EXPECT_EQ(got->error.kind(), c.first->kind());
        EXPECT_EQ(got->error.message(), c.first->message());
    }
}

// A copied platform error must keep its errno along with kind and message, as callers may look at
// the raw number. The custom error below has text of its own and no errno behind it, so its
// message is what has to survive.
TEST(ElectionTest, CloneOfPlatformErrorKeepsKindAndText) {
    for (const int err : {ENOENT, EMFILE}) {
        SCOPED_TRACE(err);
        const IoError os = IoError::from_errno(err);
        const IoError copy = clone_io_error(os);
        ASSERT_EQ(copy.kind(), IoErrorKind::Io);
        EXPECT_EQ(copy.os_error()->kind(), os.os_error()->kind());
        EXPECT_EQ(copy.os_error()->raw_os_error(), err);
        EXPECT_EQ(copy.message(), os.message());
    }
    const IoError custom = IoError::io_custom(OsErrorKind::Other, "peer said no");
    EXPECT_EQ(clone_io_error(custom).message(), custom.message());
    EXPECT_EQ(clone_io_error(IoError::file_not_found("v", "p")), IoError::file_not_found("v", "p"));
}

TEST(ElectionTest, ErasureValidity) {
    // Builds a valid 2 + 1 record and hands it to `change`, so each bad case departs from a layout
    // known to pass.
    const auto with = [](auto change) {
        FileInfo r = record(2, 1);
        change(r);
        return r;
    };
    const struct {
        const char* name;
        FileInfo r;
        bool valid;
    } cases[] = {
        {"default layout", record(4, 2, 6), true},
        {"no data blocks", with([](FileInfo& r) { r.erasure.data_blocks = 0; }), false},
        {"more parity than data", with([](FileInfo& r) {
             // With 2 data and 3 parity blocks the distribution needs 5 entries. It is extended to
             // match, so that only the rule against more parity than data can reject this record.
             r.erasure.parity_blocks = 3;
             r.erasure.distribution = {1, 2, 3, 4, 5};
         }),
         false},
        {"index 0", with([](FileInfo& r) { r.erasure.index = 0; }), false},
        {"index past the shards", with([](FileInfo& r) { r.erasure.index = 4; }), false},
        {"short distribution", with([](FileInfo& r) { r.erasure.distribution.pop_back(); }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(erasure_is_valid(c.r), c.valid);
    }
}

// A parity is elected when at least n minus parity disks vote for it. With n = 6 and parity 2 that
// takes 4 votes, so three records are short. Delete markers and empty objects vote for n / 2
// instead, so three of six markers suffice for 3. In the case with n = 4, parity 1 has its 3 votes
// while parity 0 would need 4 and has 1.
TEST(ElectionTest, CommonParity) {
    FileInfo dm_invalid = delete_marker(3, 3);
    // With no data blocks this marker is invalid and loses its vote; counted, it would be the
    // third and would elect parity 3.
    dm_invalid.erasure.data_blocks = 0;
    FileInfo bad_layout = record(4, 2);
    // Index 0 makes the layout unusable. Were it counted, it would be the fourth vote for parity 2
    // and turn the expected empty result into 2.
    bad_layout.erasure.index = 0;
    const struct {
        const char* name;
        std::vector<std::optional<FileInfo>> records;
        size_t n;
        std::optional<uint8_t> want;
    } cases[] = {
        {"four of six with parity 2",
         {record(4, 2), record(4, 2), record(4, 2), record(4, 2), std::nullopt, std::nullopt},
         6,
         2},
        {"three of six with parity 2 is short",
         {record(4, 2), record(4, 2), record(4, 2), std::nullopt, std::nullopt, std::nullopt},
         6,
         std::nullopt},
        {"three delete markers of six vote n/2",
         {delete_marker(3, 3), delete_marker(3, 3), delete_marker(3, 3), std::nullopt, std::nullopt,
          std::nullopt},
         6,
         3},
        {"invalid delete marker not counted",
         {delete_marker(3, 3), delete_marker(3, 3), dm_invalid, std::nullopt, std::nullopt,
          std::nullopt},
         6,
         std::nullopt},
        {"empty object votes n/2",
         {record(2, 2, 1, 0), record(2, 2, 2, 0), std::nullopt, std::nullopt},
         4,
         2},
        {"unusable layouts never vote",
         {record(4, 2), record(4, 2), record(4, 2), bad_layout, std::nullopt, std::nullopt},
         6,
         std::nullopt},
        {"largest qualifying count wins",
         {record(2, 1), record(2, 1), record(2, 1), record(3, 0), std::nullopt},
         4,
         1},
        {"nothing answered", {std::nullopt, std::nullopt}, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common_parity(ptrs(c.records), c.n), c.want);
    }
}

// Only "abc", carried by two records, can be elected, so a quorum of 3 finds nothing although four
// disks answered. The empty etag and the missing one do not add up to a candidate.
TEST(ElectionTest, CommonEtag) {
    FileInfo no_key = record(2, 1);
    no_key.metadata.erase("etag");
    const std::vector<std::optional<FileInfo>> records = {
        record(2, 1, 1, 100, "abc"), record(2, 1, 2, 100, "abc"), record(2, 1, 3, 100, ""), no_key,
        std::nullopt};
    const struct {
        size_t q;
        std::optional<std::string> want;
    } cases[] = {{1, "abc"}, {2, "abc"}, {3, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(common_etag(ptrs(records), c.q), c.want);
    }
    // Even a quorum of 0 must not elect an absent or empty etag.
    const std::vector<std::optional<FileInfo>> none = {no_key, record(2, 1, 1, 100, "")};
    EXPECT_EQ(common_etag(ptrs(none), 0), std::nullopt);
}

// Records that decode the same object must hash alike on different disks, so the disk's own index
// is left out, as are the data directory, the latest flag and a part's etag and actual size.
// Whatever changes which bytes are read or how they are put together, or which version it is, must
// change the digest.
TEST(ElectionTest, DecodeContractHash) {
    const FileInfo base = record(4, 2, 1);
    const Blake3Digest h = decode_contract_hash(base);
    const struct {
        const char* name;
        void (*change)(FileInfo&);
        bool same;
    } cases[] = {
        {"other disk index", [](FileInfo& r) { r.erasure.index = 5; }, true},
        {"data dir and latest flag",
         [](FileInfo& r) {
             r.data_dir = "x";
             r.is_latest = false;
         },
         true},
        {"part etag and actual size",
         [](FileInfo& r) {
             r.parts[0].etag = "z";
             r.parts[0].actual_size = 7;
         },
         true},
        {"mod time", [](FileInfo& r) { r.mod_time_ms += 1; }, false},
        {"etag value", [](FileInfo& r) { r.metadata["etag"] = "abd"; }, false},
        {"part size", [](FileInfo& r) { r.parts[0].size += 1; }, false},
        {"block size", [](FileInfo& r) { r.erasure.block_size += 1; }, false},
        {"distribution", [](FileInfo& r) { r.erasure.distribution[0] = 9; }, false},
        {"version id", [](FileInfo& r) { r.version_id = "v2"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so changes do not pile up across the table.
        FileInfo r = base;
        c.change(r);
        EXPECT_EQ(decode_contract_hash(r) == h, c.same);
        // The field-by-field comparison that stands in for a second digest agrees.
        EXPECT_EQ(same_decode_contract(r, base), c.same);
        // Compared in both directions, because the result must not depend on which record comes
        // first.
        EXPECT_EQ(same_decode_contract(base, r), c.same);
    }
    // A delete marker's digest leaves the erasure geometry out.
    FileInfo dm = delete_marker(4, 2);
    // Kept unchanged for the comparison below, since `dm` itself is altered after its digest is
    // taken.
    const FileInfo dm_before = dm;
    const Blake3Digest dm_hash = decode_contract_hash(dm);
    dm.erasure.distribution = {9, 9};
    dm.erasure.block_size = 1;
    EXPECT_EQ(decode_contract_hash(dm), dm_hash);
    EXPECT_TRUE(same_decode_contract(dm, dm_before));
    // A missing "etag" and an empty one hash alike, but only equal fields count as equal.
    FileInfo no_etag = base;
    no_etag.metadata.erase("etag");
    FileInfo empty_etag = base;
    empty_etag.metadata["etag"] = "";
    EXPECT_EQ(decode_contract_hash(no_etag), decode_contract_hash(empty_etag));
    EXPECT_FALSE(same_decode_contract(no_etag, empty_etag));
    EXPECT_TRUE(same_decode_contract(no_etag, no_etag));
}

TEST(ElectionTest, DecodeContractHashBytes) {
    // The digest is BLAKE3 over the fields' raw little-endian bytes, without separators.
    FileInfo r = record(1, 0, 1, 5, "e");
    r.version_id = "v";
    // Eight different byte values, so that a wrong byte order shows: little-endian they appear
    // below as 8 down to 1.
    r.mod_time_ms = 0x0102030405060708ULL;
    r.parts[0].number = 1;
    r.parts[0].size = 5;
    r.erasure.block_size = 0x100000;
    r.erasure.distribution = {1};
    // In order: the version id, the 8-byte time, the etag, a zero byte, the part number in 4 bytes
    // and its size in 8, the data and parity counts in one byte each, the block size in 4
    // (0x100000 gives 0, 0, 0x10, 0) and the distribution. Reordering or widening a field changes
    // the digest and breaks agreement with digests computed the old way.
    const uint8_t bytes[] = {'v', 8, 7, 6, 5, 4, 3, 2, 1, 'e', 0, 1, 0,    0, 0,
                             5,   0, 0, 0, 0, 0, 0, 0, 1, 0,   0, 0, 0x10, 0, 1};
    EXPECT_EQ(decode_contract_hash(r), Blake3::hash(bytes));
}

}  // namespace
}  // namespace zendrova_storage
