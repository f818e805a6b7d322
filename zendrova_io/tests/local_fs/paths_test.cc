/*
 * Pins down which volume names, object paths and version ids are accepted, and how paths are
 * joined, split and given temporary names. The tests share no state and can run in any order. The
 * volume and path tables label their rows through debug_quoted, whose own escapes are tested
 * separately.
 */
#include "local_fs/paths.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace zendrova_io::local_fs {
namespace {

using namespace std::string_literals;

TEST(PathsTest, VolumeNames) {
    const struct {
        // A std::string built with the s suffix keeps an embedded NUL; as a plain C string the
        // last row would shrink to "ph", a valid name.
        std::string volume;
        bool ok;
    } cases[] = {
        {"photos", true},   {".zendrova.sys", true},
        {"a.b-c_d", true},  {"...", true},
        {"", false},        {".", false},
        {"..", false},      {"a/b", false},
        {"/", false},       {"/etc", false},
        {"photos/", false}, {"ph\0tos"s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_quoted(c.volume));
        auto r = check_volume(c.volume);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidArgument);
            EXPECT_EQ(r.error().message(), "invalid argument: volume " + debug_quoted(c.volume));
        }
    }
}

// Only a whole segment of "." or ".." is refused, so "..b" and "c.." pass. Empty segments are
// allowed, except that a path may not start with a slash.
TEST(PathsTest, ObjectPaths) {
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {"", true},
        {"a", true},
        {"photos/2024/a.jpg", true},
        {"x//y/", true},
        {"a/.hidden/..b/c..", true},
        {"...", true},
        {"/x/y", false},
        {"/", false},
        {".", false},
        {"..", false},
        {"../etc/passwd", false},
        {"a/../../b", false},
        {"a/./b", false},
        {"a/..", false},
        {"a/.", false},
        {"a//../b", false},
        {"a\0b"s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_quoted(c.path));
        auto r = check_path(c.path);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidArgument);
        }
    }
}

TEST(PathsTest, DebugQuotedEscapes) {
    EXPECT_EQ(debug_quoted(""), "\"\"");
    EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(debug_quoted("x\0y"s), "\"x\\0y\"");
    // A control character without a short escape is written as its code in lower-case hex,
    // unpadded.
    EXPECT_EQ(debug_quoted("t\tn\n\x1b"), "\"t\\tn\\n\\u{1b}\"");
}

// The form is strict: lower case, with dashes at offsets 8, 13, 18 and 23. The row with "8a9b0-"
// has the right length of 36, but its last dash sits at 24.
TEST(PathsTest, CanonicalUuids) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a5b", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"0F8E3C1A-2B4D-4E6F-8A9B-0C1D2E3F4A5B", false},
        {"0f8e3c1a2b4d4e6f8a9b0c1d2e3f4a5b", false},
        {"0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a5", false},
        {"0f8e3c1a-2b4d-4e6f-8a9b0-c1d2e3f4a5b", false},
        {"../../../../../../../../../../etc/x", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_canonical_uuid(c.text), c.ok);
    }
}

TEST(PathsTest, SegmentsAreJoinedWithoutEmptyOnes) {
    EXPECT_EQ(append_segments("/r/b", "x//y/"), "/r/b/x/y");
    EXPECT_EQ(append_segments("/r/b", "photos/a.jpg"), "/r/b/photos/a.jpg");
    EXPECT_EQ(append_segments("/r/b", ""), "/r/b");
    // Slashes alone hold no segment, so the base comes back without a trailing slash.
    EXPECT_EQ(append_segments("/r/b", "///"), "/r/b");
}

TEST(PathsTest, TemporaryNamesSitBesideTheTarget) {
    std::string tmp = temp_path_for("/r/b/k/obj.meta");
    EXPECT_TRUE(std::regex_match(tmp, std::regex(R"(/r/b/k/\.obj\.meta\.[0-9a-f]{32}\.tmp)")))
        << tmp;
    // Two calls for one target must differ, or concurrent writers would share a temporary file.
    EXPECT_NE(temp_path_for("/r/f"), temp_path_for("/r/f"));
    EXPECT_EQ(parent_path("/r/b/k"), "/r/b");
    EXPECT_EQ(parent_path("/k"), "/");
    EXPECT_EQ(parent_path("k"), "");
    EXPECT_EQ(file_name("/r/b/k"), "k");
}

}  // namespace
}  // namespace zendrova_io::local_fs
