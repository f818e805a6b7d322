/*
 * Pins the texts, kinds and carried causes of the storage and format errors, and the vote that
 * picks a cluster's deployment id. The text tests walk a table of errors beside the exact string
 * that message() must give, so any change of wording has to be made here too. The vote tests build
 * their input from small helpers that stand for the three answers a disk can give: a record, no
 * record, or a read error. Nothing here touches a disk.
 */
#include "zendrova_storage/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zendrova_storage {
namespace {

using zendrova_io::IoErrorKind;

// Arguments go into the text as they are given. The bucket name " B " keeps both its spaces, so
// two spaces follow the colon and one ends the text. The order of numeric arguments matters too:
// invalid_part_order(1, 2) reads "got 1 after 2", the offending part first and the one before it
// second.
TEST(StorageErrorTest, MessageTexts) {
    const struct {
        StorageError error;
        std::string_view text;
    } cases[] = {
        {StorageError::bucket_not_found("b"), "bucket not found: b"},
        {StorageError::bucket_exists("b"), "bucket already exists: b"},
        {StorageError::bucket_not_empty("b"), "bucket not empty: b"},
        {StorageError::object_not_found("b", "k"), "object not found: b/k"},
        {StorageError::version_not_found("b", "k", "v"), "version not found: b/k@v"},
        {StorageError::invalid_bucket_name(" B "), "invalid bucket name:  B "},
        {StorageError::invalid_object_key("k"), "invalid object key: k"},
        {StorageError::lock_timeout("obj:b/k"), "lock timeout on obj:b/k"},
        {StorageError::lock_lost("obj:b/k"), "lock lost on obj:b/k"},
        {StorageError::inconsistent_metadata("b", "k", "d"), "inconsistent metadata for b/k: d"},
        {StorageError::insufficient_online_drives("b", "k", "d"),
         "insufficient online drives for b/k: d"},
        {IoError::volume_not_found("x"), "volume not found: x"},
        {StorageError::precondition_failed("b", "k"), "precondition failed: b/k"},
        {StorageError::no_such_upload("b", "k", "u1"), "no such upload u1 for b/k"},
        {StorageError::invalid_part_number(0), "partNumber must be in 1..=10000, got 0"},
        {StorageError::invalid_part(3, "etag mismatch"), "invalid part 3: etag mismatch"},
        {StorageError::invalid_part_order(1, 2),
         "parts must be ascending by part_number (got 1 after 2)"},
        {StorageError::entity_too_small(1, 4), "part 1 below 5 MiB minimum (got 4 bytes)"},
        {StorageError::quorum_lost("b", "k", "d"), "quorum lost for b/k: d"},
        {StorageError::body_failed(IoError::decode("x")), "request body failed: decode: x"},
        {StorageError::key_conflict("b", "p/c", "p"),
         "object key p/c cannot be stored: the object p is in its way (keys do not nest)"},
        {StorageError::key_too_long("k"),
         "object key too long to store: a segment between slashes may hold at most 255 bytes"},
        {StorageError::entity_too_large(7, 6), "size 7 above the largest object of 6 bytes"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure report. With EXPECT in the loop, one wrong text does not hide
        // the rows after it.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.text);
    }
}

// An IoError converts to a StorageError implicitly, and the original must come back out equal, not
// just as text.
TEST(StorageErrorTest, IoKeepsTheDiskErrorWhole) {
    const IoError disk = IoError::from_errno(ENOENT);
    const StorageError e = disk;
    ASSERT_EQ(e.kind(), StorageErrorKind::Io);
    // Must stop the test on null, since the next line dereferences the pointer.
    ASSERT_NE(e.io_error(), nullptr);
    EXPECT_EQ(*e.io_error(), disk);
}

// A disk error's text names its kind, and the engine's error that carries it adds none:
// each kind is named once, wherever the text ends up (a log line, an answer).
TEST(StorageErrorTest, IoNamesTheDiskErrorsKindOnce) {
    // Only the first two rows carry the "io: " prefix, which comes from the disk error's own text.
    // The other two start with their own kind, which shows that wrapping puts nothing in front.
    const struct {
        IoError disk;
        std::string_view text;
    } cases[] = {
        {IoError::from_errno(EMFILE), "io: Too many open files (os error 24)"},
        {IoError::io_custom(zendrova_io::OsErrorKind::Other, "request cancelled"),
         "io: request cancelled"},
        {IoError::file_not_found("v", "p"), "file not found: v/p"},
        {IoError::decode("bad crc"), "decode: bad crc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StorageError(c.disk).message(), c.text);
    }
}

// Durations print in seconds with a fraction where needed: 300 s gives "300s" and 1500 ms gives
// "1.5s". The "; last seen: " part appears only when the timeout carries a description.
TEST(FormatErrorTest, MessageTexts) {
    zendrova_io::Uuid a;
    zendrova_io::Uuid b;
    // Gives all 32 bytes different values, 00 to 0f in one id and f0 to ff in the other, so a
    // misplaced byte or two swapped ids would change the expected text.
    for (int i = 0; i < 16; ++i) {
        a.bytes[i] = static_cast<uint8_t>(i);
        b.bytes[i] = static_cast<uint8_t>(0xf0 + i);
    }
    // The escapes \xE2\x80\x94 are the UTF-8 bytes of a dash. A hex escape runs on over any hex
    // digits that follow, so the space after it is what ends it.
    const struct {
        FormatError error;
        std::string_view text;
    } cases[] = {
        {FormatError::Timeout{std::chrono::seconds(300)},
         "bootstrap timed out after 300s waiting for seed node to publish format.json"},
        {FormatError::Timeout{std::chrono::milliseconds(1500)},
         "bootstrap timed out after 1.5s waiting for seed node to publish format.json"},
        {FormatError::Timeout{std::chrono::seconds(2), "1 of 3 disks formatted, 2 needed"},
         "bootstrap timed out after 2s waiting for seed node to publish format.json; last seen: "
         "1 of 3 disks formatted, 2 needed"},
        {FormatError::QuorumDisagreement{},
         "cluster disks disagree on deployment_id (cannot reach quorum)"},
        {FormatError::LocalDiskMissingFormat{},
         "local disk(s) missing format.json on non-fresh cluster \xE2\x80\x94 refusing to mount"},
        {FormatError::LocalDiskWrongDeploymentId{a, b},
         "local disk has deployment_id 00010203-0405-0607-0809-0a0b0c0d0e0f but cluster majority "
         "is f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff \xE2\x80\x94 refusing to mount"},
        {FormatError::SeedUnreachable{"refused"}, "non-seed node could not contact seed: refused"},
        {IoError::invalid_argument("bad"), "invalid argument: bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.text);
    }
}

// source() gives a cause only where the operating system reported an error number. A decode error
// is an IoError as well but has none, and neither has a disagreement between disks.
TEST(FormatErrorTest, SourceIsThePlatformErrorOnly) {
    const FormatError os = IoError::from_errno(EACCES);
    // Guards the dereference on the next line.
    ASSERT_NE(os.source(), nullptr);
    EXPECT_EQ(os.source()->raw_os_error(), EACCES);
    EXPECT_EQ(FormatError(IoError::decode("x")).source(), nullptr);
    EXPECT_EQ(FormatError(FormatError::QuorumDisagreement{}).source(), nullptr);
}

// Fills the whole id with one byte, so equal tags mean equal ids and different tags mean different
// ones.
zendrova_io::Uuid id(uint8_t tag) {
    zendrova_io::Uuid u;
    u.bytes.fill(tag);
    return u;
}

// The answer of a disk that holds a record. Fields not set here keep their defaults, so two such
// answers differ only by id.
FormatAnswer formatted(uint8_t tag) {
    zendrova_io::FormatJson f;
    f.version = 1;
    f.format = "zendrova";
    f.id = id(tag);
    return std::optional<zendrova_io::FormatJson>(f);
}

// The read succeeded and found no record: the outer result holds a value, and the optional inside
// it is empty.
FormatAnswer unformatted() { return std::optional<zendrova_io::FormatJson>(); }
// The read itself failed, so the outer result holds an error and there is no optional to look
// into.
FormatAnswer unreadable() { return zendrova_io::unexpected(IoError::from_errno(EIO)); }

// The majority is counted over formatted disks, not over all answers. Two of three formatted disks
// win, two of four do not, and a single formatted disk among five answers wins with one vote of
// one. With no vote at all the outcome is the same QuorumDisagreement as for a tie.
TEST(VoteMajorityTest, StrictMajorityOfFormattedDisks) {
    const struct {
        const char* name;
        std::vector<FormatAnswer> local;
        std::vector<FormatAnswer> remote;
        std::optional<uint8_t> winner;  // nothing: QuorumDisagreement
    } cases[] = {
        {"nothing formatted", {unformatted(), unreadable()}, {unformatted()}, std::nullopt},
        {"no disks", {}, {}, std::nullopt},
        {"one each of two ids", {formatted(1)}, {formatted(2)}, std::nullopt},
        {"same id twice", {formatted(1)}, {formatted(1)}, 1},
        {"two against one", {formatted(1), formatted(2)}, {formatted(1)}, 1},
        {"two against two",
         {formatted(1), formatted(2)},
         {formatted(2), formatted(1)},
         std::nullopt},
        {"a single formatted disk among others",
         {unformatted(), unreadable()},
         {unreadable(), formatted(7), unformatted()},
         7},
        {"remote only", {}, {formatted(3), formatted(3), formatted(4)}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row runs twice, the second time with the local and remote lists exchanged, and must
        // give the same outcome.
        for (bool swapped : {false, true}) {
            // Where an answer comes from does not matter.
            const auto& l = swapped ? c.remote : c.local;
            const auto& r = swapped ? c.local : c.remote;
            const auto got = vote_majority(l, r);
            if (c.winner) {
                // An ASSERT, because reading *got is valid only when a winner was returned.
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(*got, id(*c.winner));
            } else {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().kind(), FormatErrorKind::QuorumDisagreement);
            }
        }
    }
}

}  // namespace
}  // namespace zendrova_storage
