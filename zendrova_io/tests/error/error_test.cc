/*
 * Pins what callers and logs can see of an IoError: its message, its debug form, its kind and the
 * OS error inside it. The errors are made through the factory functions, and the tables compare
 * each with the exact expected text. The later tests cover the questions asked of an error, such
 * as whether it is a cancellation or came from a peer, and how equality differs from comparing
 * kinds.
 */
#include "zendrova_io/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zendrova_io {
namespace {

TEST(IoErrorTest, MessageTexts) {
    // The wording belongs to the C library, so it is fetched at run time instead of being spelled
    // out in the table.
    const std::string enoent = std::strerror(ENOENT);
    const struct {
        IoError error;
        // Checked apart from the text because several factories share a kind: the errno, bare
        // kind, custom and peer errors are all Io.
        IoErrorKind kind;
        // corrupt_metadata with one argument leaves volume and path empty, so its text reads "at
        // /:", with just the separator between two empty names.
        std::string text;
    } cases[] = {
        {IoError::volume_not_found("b"), IoErrorKind::VolumeNotFound, "volume not found: b"},
        {IoError::volume_exists("b"), IoErrorKind::VolumeExists, "volume already exists: b"},
        {IoError::volume_not_empty("b"), IoErrorKind::VolumeNotEmpty, "volume not empty: b"},
        {IoError::file_not_found("v", "a/b"), IoErrorKind::FileNotFound, "file not found: v/a/b"},
        {IoError::file_already_exists("v", "p"), IoErrorKind::FileAlreadyExists,
         "file already exists: v/p"},
        {IoError::file_version_not_found("b", "k", "null"), IoErrorKind::FileVersionNotFound,
         "file version not found: b/k@null"},
        {IoError::corrupt_metadata("too short"), IoErrorKind::CorruptMetadata,
         "corrupt obj.meta at /: too short"},
        {IoError::corrupt_metadata("v", "p", "bad"), IoErrorKind::CorruptMetadata,
         "corrupt obj.meta at v/p: bad"},
        {IoError::unsupported_metadata_version(2, 1), IoErrorKind::UnsupportedMetadataVersion,
         "unsupported obj.meta version 2 (max 1)"},
        {IoError::bitrot_check_failed("v", "p"), IoErrorKind::BitrotCheckFailed,
         "bitrot check failed at v/p"},
        {IoError::invalid_argument("root path contains NUL"), IoErrorKind::InvalidArgument,
         "invalid argument: root path contains NUL"},
        {IoError::unsupported("read_buffer"), IoErrorKind::Unsupported,
         "unsupported operation: read_buffer"},
        {IoError::encode("x"), IoErrorKind::Encode, "encode: x"},
        {IoError::decode("format.json: eof"), IoErrorKind::Decode, "decode: format.json: eof"},
        {IoError::from_errno(ENOENT), IoErrorKind::Io, "io: " + enoent + " (os error 2)"},
        {IoError::io_kind(OsErrorKind::WriteZero), IoErrorKind::Io,
         "io: failed to write whole buffer"},
        {IoError::io_custom(OsErrorKind::Other, "write after finish"), IoErrorKind::Io,
         "io: write after finish"},
        {IoError::io_peer(OsErrorKind::ConnectionRefused, "connect failed: refused"),
         IoErrorKind::Io, "io: connect failed: refused"},
        {IoError::lock_not_held("b/k"), IoErrorKind::LockNotHeld,
         "lock not held by the disk's lock table: b/k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
    }
}

TEST(IoErrorTest, DebugTexts) {
    const struct {
        // Errors with one string print like a call and those with several fields like a braced
        // struct. Strings are quoted and their inner quotes escaped, while numbers stay bare. An
        // Io error nests a second form that shows how it was made: Os, Kind, Custom or Peer.
        IoError error;
        std::string text;
    } cases[] = {
        {IoError::volume_not_found("b"), R"(VolumeNotFound("b"))"},
        {IoError::decode("say \"hi\""), R"(Decode("say \"hi\""))"},
        {IoError::file_version_not_found("b", "k", "v"),
         R"(FileVersionNotFound { volume: "b", path: "k", version_id: "v" })"},
        {IoError::corrupt_metadata("m"), R"(CorruptMetadata { volume: "", path: "", msg: "m" })"},
        {IoError::unsupported_metadata_version(2, 1),
         "UnsupportedMetadataVersion { found: 2, max: 1 }"},
        {IoError::io_kind(OsErrorKind::WriteZero), "Io(Kind(WriteZero))"},
        {IoError::lock_not_held("b/k"), R"(LockNotHeld("b/k"))"},
        {IoError::io_custom(OsErrorKind::Other, "write after finish"),
         R"(Io(Custom { kind: Other, error: "write after finish" }))"},
        {IoError::io_peer(OsErrorKind::ConnectionReset, "peer reset"),
         R"(Io(Peer { kind: ConnectionReset, error: "peer reset" }))"},
        {IoError::from_errno(ENOENT),
         std::string(R"(Io(Os { code: 2, kind: NotFound, message: ")") + std::strerror(ENOENT) +
             "\" })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.debug(), c.text);
    }
}

TEST(IoErrorTest, OsErrorKeepsItsKind) {
    // Maps errno values to portable kinds. EIO lands in Other, so there the raw number is what
    // still tells the cause.
    const struct {
        int err;
        OsErrorKind kind;
    } cases[] = {
        {ENOENT, OsErrorKind::NotFound},
        {EEXIST, OsErrorKind::AlreadyExists},
        {ENOTEMPTY, OsErrorKind::DirectoryNotEmpty},
        {EACCES, OsErrorKind::PermissionDenied},
        {ENOTDIR, OsErrorKind::NotADirectory},
        {EIO, OsErrorKind::Other},
        {ECANCELED, OsErrorKind::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        IoError e = IoError::from_errno(c.err);
        // Must stop the test on failure, since the lines below follow the pointer; an error that
        // is not Io, such as the Decode one further down, gives null.
        ASSERT_NE(e.os_error(), nullptr);
        EXPECT_EQ(e.os_error()->kind(), c.kind);
        EXPECT_EQ(e.os_error()->raw_os_error(), c.err);
        // Only a cancellation, in whichever form it comes, is cancelled().
        EXPECT_EQ(e.cancelled(), c.kind == OsErrorKind::Cancelled);
    }
    EXPECT_EQ(IoError::decode("x").os_error(), nullptr);
    // This error is built from a kind and a text without an errno, so cancelled() has to go by the
    // kind. The text does not count either: a Decode error with the same words is not a
    // cancellation.
    EXPECT_TRUE(IoError::io_custom(OsErrorKind::Cancelled, "request cancelled").cancelled());
    EXPECT_FALSE(IoError::io_custom(OsErrorKind::Interrupted, "interrupted").cancelled());
    EXPECT_FALSE(IoError::decode("request cancelled").cancelled());
    // Only the client of another node says a failure is of that node and the way to it;
    // the same kind from this machine's own file system is not.
    EXPECT_TRUE(IoError::io_peer(OsErrorKind::NotConnected, "x").os_error()->from_peer());
    EXPECT_FALSE(IoError::from_errno(ENOTCONN).os_error()->from_peer());
    // Kind and text equal those of the peer error above, so only the factory used can make the
    // difference.
    EXPECT_FALSE(IoError::io_custom(OsErrorKind::NotConnected, "x").os_error()->from_peer());
}

TEST(IoErrorTest, KindIgnoresFieldsAndLocationFillsCorruptMetadata) {
    // kind() tells only which sort of error it is, while == also compares the fields, so two
    // missing files at different places share a kind but are not equal.
    EXPECT_EQ(IoError::file_not_found("v", "a").kind(), IoError::file_not_found("w", "b").kind());
    EXPECT_FALSE(IoError::file_not_found("v", "a") == IoError::file_not_found("w", "b"));
    // Lets code that knows only what is wrong with the metadata report it, and a caller that knows
    // the place add volume and path later. Other errors pass through unchanged, as the Decode case
    // shows.
    EXPECT_EQ(IoError::corrupt_metadata("m").with_location("v", "k").message(),
              "corrupt obj.meta at v/k: m");
    EXPECT_EQ(IoError::decode("m").with_location("v", "k").message(), "decode: m");
    // Kept in a variable because as() returns a pointer that is still read in later statements,
    // after a temporary would be gone.
    const IoError missing = IoError::file_version_not_found("b", "k", "vid");
    const auto* f = missing.as<IoError::FileVersionNotFound>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->version_id, "vid");
}

}  // namespace
}  // namespace zendrova_io
