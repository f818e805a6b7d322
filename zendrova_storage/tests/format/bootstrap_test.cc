// The cluster format bootstrap over local disks standing in for the disks of every node.

#include "engine/fault_disk.h"
#include "support/files.h"
#include "support/runtime_support.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_storage/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace zendrova_storage {
namespace {

using namespace std::chrono_literals;
using testing::FaultDisk;
using zendrova_io::FormatJson;
using zendrova_io::IoError;
using zendrova_io::LocalFsBackend;
using zendrova_io::StorageBackend;
using zendrova_io::Uuid;

// Writes the record of position 4 to `d`, as the seed does.
zendrova_io::Task<void> write_seed_record(FaultDisk* d, Uuid id) {
    FormatJson record{1, "zendrova", id, 4, 4};
    zendrova_io::Task<zendrova_io::Result<void, IoError>> write =
        d->inner().write_format(std::move(record));
    auto written = co_await std::move(write);
    EXPECT_TRUE(written.has_value());
}

// Writes the record of position 4 to `d` after a short pause, as a seed still at work.
zendrova_io::Task<void> write_later(FaultDisk* d, Uuid id) {
    co_await zendrova_io::sleep(100ms);
    co_await write_seed_record(d, id);
}

// The lines of `log` that say the bootstrap waits.
size_t waiting_lines(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("cluster format bootstrap waiting"); at != std::string::npos;
         at = log.find("cluster format bootstrap waiting", at + 1)) {
        ++n;
    }
    return n;
}

// Writes the record of position 4 to `d`, as a seed that gets to it late, once the log
// in the file `log` holds `lines` waiting lines; gives up after `limit`.
zendrova_io::Task<void> write_once_logged(FaultDisk* d, Uuid id, std::string log, size_t lines,
                                          std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (waiting_lines(zendrova_io::testing::slurp(log)) < lines) {
        if (std::chrono::steady_clock::now() >= end) co_return;
        co_await zendrova_io::sleep(10ms);
    }
    co_await write_seed_record(d, id);
}

// Standard output goes to the file `path` while this lives, so that a test reads the log
// while it is being written (each line is flushed whole).
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

private:
    int saved_ = -1;
};

class BootstrapTest : public ::testing::Test {
protected:
    // Disk i of the cluster (position i + 1), made on first use.
    FaultDisk& disk(size_t i) {
        while (disks_.size() <= i) {
            auto b = LocalFsBackend::open(root_.path() + "/g" + std::to_string(generation_) + "/d" +
                                          std::to_string(disks_.size()));
            EXPECT_TRUE(b.has_value());
            disks_.push_back(std::make_unique<FaultDisk>(std::move(b).value()));
        }
        return *disks_[i];
    }

    // A node whose local disks are the positions `local` (1-based) of a cluster of `total`
    // disks; every other disk is remote.
    format::BootstrapInputs inputs(NodeId self, std::vector<NodeId> ids,
                                   std::vector<uint32_t> local, size_t total) {
        format::BootstrapInputs in;
        for (uint32_t p = 1; p <= total; ++p) {
            const bool is_local = std::find(local.begin(), local.end(), p) != local.end();
            (is_local ? in.local : in.remote).push_back(&disk(p - 1));
            (is_local ? in.local_positions : in.remote_positions).push_back(p);
        }
        in.self_id = self;
        std::sort(ids.begin(), ids.end());
        in.node_ids = ids;
        in.set_drive_count = total;
        in.poll_interval = 20ms;
        in.timeout = 300ms;
        return in;
    }

    zendrova_io::Result<Uuid, FormatError> run(format::BootstrapInputs in) {
        return rt_.block_on(format::bootstrap_format(std::move(in)));
    }

    std::optional<FormatJson> record(size_t i) {
        auto r = rt_.block_on(disk(i).inner().read_format());
        return r ? *r : std::nullopt;
    }
    void write(size_t i, const Uuid& id, uint32_t position, uint64_t set = 4) {
        ASSERT_TRUE(
            rt_.block_on(disk(i).inner().write_format(FormatJson{1, "zendrova", id, set, position}))
                .has_value());
    }

    // Forgets the disks made so far; the next ones are new, empty directories.
    void fresh_cluster() {
        disks_.clear();
        ++generation_;
    }

    zendrova_io::testing::TempDir root_{"zv-bootstrap"};
    int generation_ = 0;
    // Declared before the disks, so that they go first.
    zendrova_io::Runtime rt_ = zendrova_io::testing::make_runtime();
    std::vector<std::unique_ptr<FaultDisk>> disks_;
};

TEST_F(BootstrapTest, FreshSingleNodeSeedsItsDisksThenFindsThemAgain) {
    auto id = run(inputs(1, {1}, {1, 2, 3, 4}, 4));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(record(i), (FormatJson{1, "zendrova", *id, 4, static_cast<uint32_t>(i + 1)}));
    }
    // A restart agrees on the same id without writing anything.
    auto again = run(inputs(1, {1}, {1, 2, 3, 4}, 4));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(std::count(disk(0).calls().begin(), disk(0).calls().end(), "write_format  "), 1);
}

TEST_F(BootstrapTest, SeedIsTheSmallestIdAndWritesItsOwnDisksFirst) {
    // Nodes listed 7, 3: node 7 owns positions 1-2, node 3 positions 3-4.
    auto id = run(inputs(3, {7, 3}, {3, 4}, 4));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(record(0)->this_disk, 1u);
    EXPECT_EQ(record(2)->this_disk, 3u);
    EXPECT_EQ(record(3)->id, *id);
    // Node 7 then agrees.
    auto seen = run(inputs(7, {7, 3}, {1, 2}, 4));
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    EXPECT_EQ(*seen, *id);
}

TEST_F(BootstrapTest, Refusals) {
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    using Rec = std::optional<std::pair<Uuid, uint32_t>>;
    const struct {
        std::string name;
        std::vector<Rec> records;  // per disk: id and the position written into it
        std::vector<uint32_t> local;
        int unreachable;  // index of a disk whose reads fail; -1 for none
        FormatErrorKind kind;
    } cases[] = {
        {"two ids split evenly",
         {Rec{{a, 1}}, Rec{{a, 2}}, Rec{{b, 3}}, Rec{{b, 4}}, Rec{}},
         {1},
         4,
         FormatErrorKind::QuorumDisagreement},
        {"local disk of another deployment",
         {Rec{{a, 1}}, Rec{{a, 2}}, Rec{{a, 3}}, Rec{{b, 4}}},
         {4},
         -1,
         FormatErrorKind::LocalDiskWrongDeploymentId},
        {"local record for another position",
         {Rec{{a, 1}}, Rec{{a, 2}}, Rec{{a, 3}}, Rec{{a, 3}}},
         {4},
         -1,
         FormatErrorKind::LocalDiskLayoutMismatch},
        {"wiped local disk on a formatted cluster",
         {Rec{{a, 1}}, Rec{{a, 2}}, Rec{{a, 3}}, Rec{}},
         {4},
         -1,
         FormatErrorKind::LocalDiskMissingFormat},
        {"formatted below the quorum",
         {Rec{{a, 1}}, Rec{{a, 2}}, Rec{}, Rec{}},
         {1},
         -1,
         FormatErrorKind::Timeout},
        {"nothing formatted, one peer disk unreachable",
         {Rec{}, Rec{}, Rec{}, Rec{}},
         {1},
         3,
         FormatErrorKind::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_cluster();
        for (size_t i = 0; i < c.records.size(); ++i) {
            disk(i);
            if (c.records[i]) write(i, c.records[i]->first, c.records[i]->second);
        }
        if (c.unreachable >= 0) {
            disk(c.unreachable)
                .fail("read_format", IoError::io_kind(zendrova_io::OsErrorKind::ConnectionRefused));
        }
        auto in = inputs(1, {1, 2}, c.local, c.records.size());
        in.set_drive_count = 4;
        const auto started = std::chrono::steady_clock::now();
        auto r = run(std::move(in));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        if (c.kind == FormatErrorKind::LocalDiskLayoutMismatch) {
            EXPECT_EQ(r.error().message(),
                      "local disk at position 4 carries format.json for position 3 with "
                      "set_drive_count 4, but the configuration gives set_drive_count 4 \u2014 "
                      "refusing to mount (were data_dirs or nodes reordered?)");
        }
        if (c.kind == FormatErrorKind::LocalDiskMissingFormat ||
            c.kind == FormatErrorKind::Timeout) {
            // Both wait for the deadline.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        }
    }
}

// A node held back by a wiped disk says so while it waits, and its final error names the
// disk, so an operator is not left with five silent minutes and an anonymous refusal.
TEST_F(BootstrapTest, WaitingForAWipedDiskIsReportedWithTheDisk) {
    const Uuid a = Uuid::new_v4();
    const auto wiped_fourth = [&] {
        fresh_cluster();
        for (uint32_t p = 1; p <= 3; ++p) write(p - 1, a, p);
        disk(3);
        return "disk 0 (" + disk(3).label() + ")";
    };
    // While it waits it says so at once, naming the disk, and again after each interval:
    // the seed writes the disk only once two lines are out, however long they take.
    {
        const std::string named = "[" + wiped_fourth() + "]";
        auto in = inputs(1, {1, 2}, {4}, 4);
        in.warn_interval = 100ms;
        in.timeout = 120s;
        const std::string path = root_.path() + "/waiting.log";
        std::optional<zendrova_io::Result<Uuid, FormatError>> r;
        {
            StdoutToFile out(path);
            zendrova_io::spawn(write_once_logged(&disk(3), a, path, 2, 120s));
            r = run(std::move(in));
        }
        const std::string log = zendrova_io::testing::slurp(path);
        ASSERT_TRUE(r->has_value()) << r->error().message() << "\n" << log;
        EXPECT_EQ(**r, a);
        EXPECT_GE(waiting_lines(log), 2u) << log;
        EXPECT_NE(log.find(named), std::string::npos) << log;
    }
    // At the deadline the error names the disk. Over the 300 ms wait the log holds a few
    // lines, not one per 20 ms pass: at once, then at most once per 100 ms interval (a
    // starved process makes fewer passes, never more lines).
    {
        const std::string name = wiped_fourth();
        auto in = inputs(1, {1, 2}, {4}, 4);
        in.warn_interval = 100ms;
        ::testing::internal::CaptureStdout();
        auto r = run(std::move(in));
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r.has_value());
        const auto* missing = r.error().as<FormatError::LocalDiskMissingFormat>();
        ASSERT_NE(missing, nullptr) << r.error().message();
        EXPECT_EQ(missing->disks, std::vector<std::string>{name});
        EXPECT_GE(waiting_lines(log), 1u) << log;
        EXPECT_LE(waiting_lines(log), 5u) << log;
        EXPECT_NE(log.find("[" + name + "]"), std::string::npos) << log;
    }
}

TEST_F(BootstrapTest, WipedLocalDiskWrittenByTheSeedWhileWaiting) {
    const Uuid a = Uuid::new_v4();
    for (uint32_t p = 1; p <= 3; ++p) write(p - 1, a, p);
    disk(3);
    auto in = inputs(2, {1, 2}, {4}, 4);
    in.timeout = 120s;  // generous: the wait ends when the record is seen
    // The seed finishes the last disk a little later.
    zendrova_io::spawn(write_later(&disk(3), a));
    auto r = run(std::move(in));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, a);
}

TEST_F(BootstrapTest, AnUnansweringPeerDoesNotHoldThePassPastTheDeadline) {
    disk(0);
    disk(1).fail("read_format", IoError::decode("never"), 60s);
    auto in = inputs(1, {1, 2}, {1}, 2);
    const auto started = std::chrono::steady_clock::now();
    auto r = run(std::move(in));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FormatErrorKind::Timeout);
    // The error names what held it back, as the last pass saw it.
    EXPECT_EQ(r.error().message(),
              "bootstrap timed out after 0.3s waiting for seed node to publish format.json; "
              "last seen: 0 of 2 disks formatted, 2 needed; unreadable: [remote disk at "
              "position 2 (" +
                  disk(1).label() + "): io: format read timed out]");
    // The 60 s read is not waited for: the pass ends about 0.3 s in, well within this bound
    // even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(BootstrapTest, SeedWriteFailureEndsWithTheDiskError) {
    disk(0);
    disk(1).fail("write_format", IoError::decode("disk gone"));
    auto r = run(inputs(1, {1}, {1, 2}, 2));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FormatErrorKind::Io);
    EXPECT_EQ(r.error().message(), "decode: disk gone");
    EXPECT_TRUE(record(0).has_value());  // written before the failure
}

}  // namespace
}  // namespace zendrova_storage
