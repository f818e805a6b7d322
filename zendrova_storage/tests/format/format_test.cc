// The format survey of a list of disks and the debug texts of format errors.

#include "zendrova_storage/format.h"

#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdlib.h>
#include <string>
#include <vector>

namespace zendrova_storage {
namespace {

namespace fs = std::filesystem;
using zendrova_io::FormatJson;
using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::LocalFsBackend;
using zendrova_io::Uuid;

// Gives each test a set of real disk backends in a temporary directory and a runtime to drive
// their tasks. Members are destroyed in reverse order, so the backends go first, then the runtime,
// and the directory beneath them last.
class FormatSurveyTest : public ::testing::Test {
protected:
    std::string disk_root(size_t i) const { return root_.path() + "/d" + std::to_string(i); }

    // The count before the push is the new disk's index, so the second disk added lives in
    // disk_root(1).
    LocalFsBackend& add_disk() {
        auto b = LocalFsBackend::open(disk_root(disks_.size()));
        EXPECT_TRUE(b.has_value());
        disks_.push_back(std::make_unique<LocalFsBackend>(std::move(b).value()));
        return *disks_.back();
    }

    // Blocks until the survey is complete. It takes plain pointers, so the backends must outlive
    // the call, which disks_ ensures.
    std::vector<FormatAnswer> survey(std::vector<zendrova_io::StorageBackend*> list) {
        return rt_.block_on(format::read_all(std::move(list)));
    }

    // The set size is fixed at 4, and only the id and the position vary between records.
    static FormatJson record(const Uuid& id, uint32_t position) {
        return FormatJson{1, "erasure", id, 4, position};
    }

    zendrova_io::testing::TempDir root_{"zv-format"};
    // Declared before the disks, so that they go first.
    zendrova_io::Runtime rt_ = zendrova_io::testing::make_runtime();
    // Held by pointer so that the references add_disk() returned stay valid when the vector grows.
    std::vector<std::unique_ptr<LocalFsBackend>> disks_;
};

// Gives the four disks four different outcomes, so an answer in the wrong slot would fail a check:
// a record, a decode error, no record, and a record with another id.
TEST_F(FormatSurveyTest, OneAnswerPerDiskInInputOrderWhateverEachAnswers) {
    const Uuid deployment = Uuid::new_v4();
    const Uuid other = Uuid::new_v4();
    LocalFsBackend& formatted = add_disk();
    LocalFsBackend& damaged = add_disk();
    LocalFsBackend& fresh = add_disk();
    LocalFsBackend& mismatching = add_disk();
    ASSERT_TRUE(rt_.block_on(formatted.write_format(record(deployment, 1))).has_value());
    ASSERT_TRUE(rt_.block_on(mismatching.write_format(record(other, 4))).has_value());
    // A record that cannot be read is that disk's error, not the survey's.
    std::ofstream(disk_root(1) + "/.zendrova.format.json") << "{ not json";

    // The damaged record is already on disk here: the temporary stream that wrote it was closed at
    // the end of its statement.
    const auto answers = survey({&formatted, &damaged, &fresh, &mismatching});
    // Stops the test before the indexing below if an answer is absent.
    ASSERT_EQ(answers.size(), 4u);
    ASSERT_TRUE(answers[0].has_value());
    EXPECT_EQ(*answers[0], std::optional<FormatJson>(record(deployment, 1)));
    ASSERT_FALSE(answers[1].has_value());
    EXPECT_EQ(answers[1].error().kind(), IoErrorKind::Decode);
    // Checks the two levels apart: the read succeeded, and the optional inside it is empty.
    ASSERT_TRUE(answers[2].has_value());
    EXPECT_EQ(*answers[2], std::nullopt);  // no record: none, not an error
    ASSERT_TRUE(answers[3].has_value());
    EXPECT_EQ(*answers[3], std::optional<FormatJson>(record(other, 4)));

    // The survey feeds the deployment-id vote unchanged: one record each is no majority.
    EXPECT_FALSE(vote_majority(answers, {}).has_value());
}

// With no disks there is no read to wait for, and the result is an empty list.
TEST_F(FormatSurveyTest, EmptyListGivesEmptyResult) { EXPECT_TRUE(survey({}).empty()); }

// The alternate form puts each value on its own line, indented four spaces per level and followed
// by a comma, so the OS error inside Io(Io(Os { .. })) has its fields at twelve spaces. A name
// without contents reads the same in both forms. Durations below a second print in milliseconds,
// as 250ms, and longer ones in seconds, as 1.5s. The text with quotes and a comma inside shows
// that a separator within a quoted string starts no new line.
TEST(FormatErrorDebugTest, CompactAndAlternateTexts) {
    const Uuid local = *Uuid::parse("0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a51");
    const Uuid cluster = *Uuid::parse("1a2b3c4d-0000-4000-8000-000000000002");
    const struct {
        FormatError error;
        std::string compact;
        std::string pretty;
    } cases[] = {
        {FormatError::Timeout{std::chrono::seconds(300)}, "Timeout(300s)",
         "Timeout(\n    300s,\n)"},
        {FormatError::Timeout{std::chrono::milliseconds(1500)}, "Timeout(1.5s)",
         "Timeout(\n    1.5s,\n)"},
        {FormatError::Timeout{std::chrono::milliseconds(250)}, "Timeout(250ms)",
         "Timeout(\n    250ms,\n)"},
        {FormatError::QuorumDisagreement{}, "QuorumDisagreement", "QuorumDisagreement"},
        {FormatError::LocalDiskMissingFormat{}, "LocalDiskMissingFormat", "LocalDiskMissingFormat"},
        {FormatError::LocalDiskWrongDeploymentId{local, cluster},
         "LocalDiskWrongDeploymentId { local: 0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a51, cluster: "
         "1a2b3c4d-0000-4000-8000-000000000002 }",
         "LocalDiskWrongDeploymentId {\n    local: 0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a51,\n"
         "    cluster: 1a2b3c4d-0000-4000-8000-000000000002,\n}"},
        {FormatError::LocalDiskLayoutMismatch{1, 2, 4, 6},
         "LocalDiskLayoutMismatch { expected_position: 1, found_position: 2, "
         "expected_set_drive_count: 4, found_set_drive_count: 6 }",
         "LocalDiskLayoutMismatch {\n    expected_position: 1,\n    found_position: 2,\n"
         "    expected_set_drive_count: 4,\n    found_set_drive_count: 6,\n}"},
        {FormatError::SeedUnreachable{"connect \"n1\": refused, again"},
         R"(SeedUnreachable("connect \"n1\": refused, again"))",
         "SeedUnreachable(\n    \"connect \\\"n1\\\": refused, again\",\n)"},
        {IoError::decode("format.json: truncated"), R"(Io(Decode("format.json: truncated")))",
         "Io(\n    Decode(\n        \"format.json: truncated\",\n    ),\n)"},
        {IoError::file_not_found("v", "p"), R"(Io(FileNotFound { volume: "v", path: "p" }))",
         "Io(\n    FileNotFound {\n        volume: \"v\",\n        path: \"p\",\n    },\n)"},
        {IoError::from_errno(ENOENT),
         R"(Io(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" })))",
         "Io(\n    Io(\n        Os {\n            code: 2,\n            kind: NotFound,\n"
         "            message: \"No such file or directory\",\n        },\n    ),\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compact);
        EXPECT_EQ(debug(c.error), c.compact);
        // Both forms come from the same error, so a new kind of error needs a row with both texts.
        EXPECT_EQ(debug_pretty(c.error), c.pretty);
    }
}

// Text that does not follow the compact form comes back unchanged, not half laid out. The inputs
// are an unclosed parenthesis, a field without a colon, an unclosed quote, and extra text after a
// complete value.
TEST(FormatErrorDebugTest, UnreadableTextStaysAsItIs) {
    for (const char* text : {"Name(", "Name { a 1 }", "\"open", "A(b) trailing"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(pretty_debug_text(text), text);
    }
}

}  // namespace
}  // namespace zendrova_storage
