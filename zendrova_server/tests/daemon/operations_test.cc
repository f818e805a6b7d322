// zendrovad as an operator runs it: one process per set of data directories, orderly stops
// on SIGINT and SIGTERM, warnings for configuration keys nothing reads, a disk fault
// answered and logged as one, and disks replaced by blank ones.

#include "daemon/daemon_fixture.h"
#include "support/build_paths.h"
#include "support/files.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;

using OperationsTest = DaemonFixture;

TEST_F(OperationsTest, ASecondDaemonOnTheSameDirectoriesIsRefused) {
    const std::string config = write_config(config_text());
    auto first = start(config);
    ASSERT_TRUE(first->wait_for_output("cluster bootstrap complete", 60s)) << first->out();

    auto second = start(config);
    EXPECT_EQ(second->wait(30s), 1);
    EXPECT_EQ(second->err(), "Error: data directory " + disk(0) +
                                 " is in use by another zendrovad process (pid " +
                                 std::to_string(first->pid()) + ")\n");
    EXPECT_TRUE(first->running());

    // The holder's end (however it ends) frees the directories.
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait(10s).has_value());
    auto third = start(config);
    EXPECT_TRUE(third->wait_for_output("cluster bootstrap complete", 60s)) << third->out();
}

// A stop signal lets the request in flight finish (and be answered) while new connections
// are refused; the process then exits 0. Started as a background job is (SIGINT ignored),
// SIGINT must stop it all the same.
TEST_F(OperationsTest, AStopSignalDrainsTheRequestsInFlight) {
    for (const char* sig : {"INT", "TERM"}) {
        SCOPED_TRACE(sig);
        const std::string config = write_config(config_text());
        auto node = start(config, {}, {SIGINT});
        ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
        const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3_port_);
        Child client(
            {"/usr/bin/python3",
             std::string(zendrova_io::testing::build_paths::daemon_test_dir) + "/stop_client.py",
             endpoint, access_key_, secret_key_, std::to_string(node->pid()), sig, "drain"},
            dir() + "/stop-client-" + sig);
        EXPECT_EQ(client.wait(120s), 0) << client.out() << client.err();
        EXPECT_EQ(node->wait(60s), 0) << node->out();
        const std::string out = node->out();
        EXPECT_NE(out.find("stopping: new connections are refused"), std::string::npos) << out;
        EXPECT_NE(out.find("zendrovad: stopped"), std::string::npos) << out;
        EXPECT_EQ(out.find("grace period over"), std::string::npos) << out;
    }
}

// A stop under clients that keep sending requests on open connections drains them: the
// answers to requests sent after the node logged its stop close their connections
// (HTTP/1.1; the client script fails unless it judged at least one such answer, on a
// connection whose request the node took before the stop) or GOAWAY ends the connection
// (HTTP/2), no request is cut after it was taken, and the node exits as soon as the
// answers are out, far sooner than the grace period. Every write answered 200 reads back
// after a restart (the node that then drains HTTP/2).
TEST_F(OperationsTest, AStopUnderKeepAliveClientsDrainsTheirConnections) {
    const std::string config = write_config(config_text());
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3_port_);
    const std::string script =
        std::string(zendrova_io::testing::build_paths::daemon_test_dir) + "/drain_client.py";
    const std::string keys = dir() + "/acked-keys";
    const auto drain = [&](const char* mode, Child& node) {
        SCOPED_TRACE(mode);
        Child client({"/usr/bin/python3", script, endpoint, access_key_, secret_key_,
                      std::to_string(node.pid()), mode, keys, node.out_path()},
                     dir() + "/drain-client-" + mode);
        const std::optional<int> client_status = client.wait(120s);
        // The client ends once its last request was answered or refused; the node follows
        // well within the 25 s grace period, loaded machine or not.
        EXPECT_EQ(node.wait(20s), 0) << node.out();
        const std::string out = node.out();
        EXPECT_EQ(client_status, 0) << client.out() << client.err() << out;
        EXPECT_NE(out.find("zendrovad: stopped"), std::string::npos) << out;
        EXPECT_EQ(out.find("grace period over"), std::string::npos) << out;
    };

    auto node = start(config);
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    drain("h1", *node);

    auto again = start(config);
    ASSERT_TRUE(again->wait_for_output("cluster bootstrap complete", 60s)) << again->out();
    Child verify(
        {"/usr/bin/python3", script, endpoint, access_key_, secret_key_, "0", "verify", keys},
        dir() + "/drain-verify");
    EXPECT_EQ(verify.wait(120s), 0) << verify.out() << verify.err();
    drain("h2", *again);
}

// The drain test's client against a stand-in node that drains well but for one answer
// after its stop, cut part-way through its body by a close or a reset: the client fails and
// says so, whichever of its writers or its prober met the cut.
TEST_F(OperationsTest, TheDrainClientFailsOnAnAnswerCutAfterTheStop) {
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3_port_);
    const std::string keys = dir() + "/acked-keys";
    const struct {
        const char* how;
        const char* said;
    } cases[] = {{"close", "answer cut in its body"}, {"reset", "answer reset part-way"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Child node(
            {"/usr/bin/python3",
             std::string(zendrova_io::testing::build_paths::daemon_test_dir) + "/cutting_node.py",
             std::to_string(s3_port_), c.how},
            dir() + "/cutting-node-" + c.how);
        ASSERT_TRUE(node.wait_for_output("serving", 30s)) << node.err();
        Child client(
            {"/usr/bin/python3",
             std::string(zendrova_io::testing::build_paths::daemon_test_dir) + "/drain_client.py",
             endpoint, access_key_, secret_key_, std::to_string(node.pid()), "h1", keys,
             node.out_path()},
            dir() + "/drain-cut-" + c.how);
        const std::optional<int> status = client.wait(120s);
        ASSERT_TRUE(status.has_value()) << client.out() << client.err();
        EXPECT_NE(*status, 0) << client.out() << client.err();
        EXPECT_NE(client.err().find(c.said), std::string::npos) << client.out() << client.err();
    }
}

// Downloads on one HTTP/2 connection through a stop, the client reading on and returning
// window after the GOAWAY, also long after the node wrote its last frame (a loaded machine
// leaves megabytes in the client's socket): every stream ends whole, and the connection
// then ends without a reset (one would make the client's kernel drop what its application
// had not read yet). A few rounds, each on a fresh start of the node.
TEST_F(OperationsTest, Http2DownloadsEndWholeThroughAStop) {
    const std::string config = write_config(config_text());
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3_port_);
    const std::string script =
        std::string(zendrova_io::testing::build_paths::daemon_test_dir) + "/h2_stop_client.py";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto node = start(config);
        ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
        if (round == 0) {
            Child put(
                {"/usr/bin/python3", script, endpoint, access_key_, secret_key_, "put", "8388608"},
                dir() + "/h2-stop-put");
            ASSERT_EQ(put.wait(120s), 0) << put.out() << put.err();
        }
        Child client({"/usr/bin/python3", script, endpoint, access_key_, secret_key_, "stop",
                      std::to_string(node->pid()), "8"},
                     dir() + "/h2-stop-" + std::to_string(round));
        const std::optional<int> client_status = client.wait(120s);
        EXPECT_EQ(node->wait(30s), 0) << node->out();
        const std::string out = node->out();
        EXPECT_EQ(client_status, 0) << client.out() << client.err() << out;
        EXPECT_NE(out.find("zendrovad: stopped"), std::string::npos) << out;
        EXPECT_EQ(out.find("grace period over"), std::string::npos) << out;
    }
}

TEST_F(OperationsTest, ASecondStopSignalExitsAtOnce) {
    auto node = start(write_config(config_text()));
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3_port_);
    Child client(
        {"/usr/bin/python3",
         std::string(zendrova_io::testing::build_paths::daemon_test_dir) + "/stop_client.py",
         endpoint, access_key_, secret_key_, std::to_string(node->pid()), "TERM", "twice"},
        dir() + "/stop-client");
    EXPECT_EQ(client.wait(120s), 0) << client.out() << client.err();
    // Far sooner than the 25 s grace period: the in-flight PUT is abandoned.
    EXPECT_EQ(node->wait(20s), 128 + SIGTERM) << node->out();
    EXPECT_NE(node->out().find("second stop signal: exiting at once"), std::string::npos)
        << node->out();
}

TEST_F(OperationsTest, UnknownConfigurationKeysAreWarnedAbout) {
    auto node = start(write_config(config_text() + "regoin = \"eu-west-1\"\n"));
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    const std::string out = node->out();
    EXPECT_NE(out.find("WARN zendrovad: unknown configuration key ignored (misspelt?) "
                       "key=regoin line=10"),
              std::string::npos)
        << out;
}

// One node whose disks fail in the ways a test arranges, driven by disk_loss_client.py.
class DiskFaultTest : public DaemonFixture {
protected:
    void start_node() {
        node_ = start(write_config(config_text()));
        ASSERT_TRUE(node_->wait_for_output("cluster bootstrap complete", 60s)) << node_->out();
    }

    // Runs one phase of the client; its output and the node's are in a failure.
    void client(const std::string& phase) {
        Child c({"/usr/bin/python3",
                 std::string(zendrova_io::testing::build_paths::daemon_test_dir) +
                     "/disk_loss_client.py",
                 "http://127.0.0.1:" + std::to_string(s3_port_), access_key_, secret_key_, phase},
                dir() + "/disk-client-" + phase);
        EXPECT_EQ(c.wait(120s), 0) << c.out() << c.err() << node_->out();
    }

    std::unique_ptr<Child> node_;
};

// A disk that lost a bucket's directory: writes of the bucket answer 503 and the log names
// the disk, while reads and the bucket itself carry on.
TEST_F(DiskFaultTest, ADiskThatLostABucketFailsWritesWith503AndIsNamed) {
    ASSERT_NO_FATAL_FAILURE(start_node());
    client("before");
    std::filesystem::remove_all(disk(2) + "/zv-disk-loss");
    client("after");
    const std::string out = node_->out();
    EXPECT_NE(out.find("WARN zendrova_storage::engine: disk fault failed a request disk=local_fs:" +
                       disk(2)),
              std::string::npos)
        << out;
}

// Files below `path` whose names start with `prefix`, directories not counted (an absent
// path has none).
size_t files_below(const std::string& path, const std::string& prefix = "") {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().filename().string().starts_with(prefix)) ++n;
    }
    return n;
}

// A disk that fills up mid-write: the object write and the part upload fail, and nothing
// they wrote stays in any disk's staging volume or as a part of the upload (whose own
// record stays for a retry), the full disk's included, so its room comes back for the
// next write. The full disk is a small tmpfs, where the test may mount one.
TEST_F(DiskFaultTest, AWriteThatFillsADiskLeavesNothingBehind) {
    std::filesystem::create_directories(disk(2));
    const std::string mount = "mount -t tmpfs -o size=3m zv-full " + disk(2) + " 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string path;
        ~Unmount() { (void)std::system(("umount -l " + path).c_str()); }
    } unmount{disk(2)};

    ASSERT_NO_FATAL_FAILURE(start_node());
    // What a failed write leaves goes to the trash, which is emptied in the background:
    // the full disk has its room back once that is done.
    const auto room_back = [&] {
        for (int i = 0; i < 300 && files_below(disk(2) + "/.zendrova.trash") > 0; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(files_below(disk(2) + "/.zendrova.trash"), 0u);
    };
    client("before");
    for (const char* phase : {"big-object", "big-part"}) {
        SCOPED_TRACE(phase);
        client(phase);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(disk(i));
            EXPECT_EQ(files_below(disk(i) + "/.zendrova.staging"), 0u);
            EXPECT_EQ(files_below(disk(i) + "/.zendrova.multipart", "part."), 0u);
        }
        room_back();
    }
    client("small");
    node_->signal(SIGKILL);
    ASSERT_TRUE(node_->wait(10s).has_value());
}

// Every file below `path` by its path there, with its bytes.
std::map<std::string, std::string> files_with_bytes(const std::string& path) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        out[std::filesystem::relative(it->path(), path).string()] =
            zendrova_io::testing::slurp(it->path().string());
    }
    return out;
}

// The first `count` disks replaced by blank ones as the README tells an operator to, the
// node stopped: each empty directory given a copy of another disk's
// format record naming its own position and one empty directory per bucket of `buckets`.
// With `keep`, the disks replaced are moved aside to "<disk>.old" rather than removed.
void replace_disks(const std::function<std::string(int)>& disk, int count,
                   const std::vector<std::string>& buckets, bool keep) {
    const std::string format = zendrova_io::testing::slurp(disk(count) + "/.zendrova.format.json");
    const std::regex this_disk("\"thisDisk\": *[0-9]+");
    ASSERT_TRUE(std::regex_search(format, this_disk)) << format;
    for (int i = 0; i < count; ++i) {
        if (keep) {
            std::filesystem::rename(disk(i), disk(i) + ".old");
        } else {
            std::filesystem::remove_all(disk(i));
        }
        std::filesystem::create_directories(disk(i));
        std::ofstream(disk(i) + "/.zendrova.format.json")
            << std::regex_replace(format, this_disk, "\"thisDisk\": " + std::to_string(i + 1));
        for (const std::string& b : buckets) std::filesystem::create_directory(disk(i) + "/" + b);
    }
}

// Three of a node's six disks (parity 2) replaced by blank ones, beyond the parity count.
// The objects written before have 3 records each, half the set: each read answers 404
// (the read's vote for a missing key). The buckets' own records are on 3 disks too, out of
// a read's reach, while HeadBucket finds the buckets: a PUT, CreateMultipartUpload and
// Get/PutBucketVersioning answer 503, never that the bucket is missing. None of them, nor
// a restart, removes any record or data of theirs from the disks that hold them.
TEST_F(OperationsTest, DisksReplacedByBlankOnesCostNoObjectARecord) {
    constexpr int kDisks = 6;
    constexpr int kBlank = 3;
    const std::vector<std::string> buckets = {"zv-replaced", "zv-replaced-versioned"};
    constexpr size_t kKeysPerBucket = 2;
    const std::string config = write_config(config_text(kDisks, 2));
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3_port_);
    const std::string ids = dir() + "/version-ids";
    int phases = 0;
    const auto client = [&](const std::string& phase, Child& node) {
        Child c({"/usr/bin/python3",
                 std::string(zendrova_io::testing::build_paths::daemon_test_dir) +
                     "/replaced_disk_client.py",
                 endpoint, access_key_, secret_key_, ids, phase},
                dir() + "/replaced-client-" + std::to_string(phases++) + "-" + phase);
        EXPECT_EQ(c.wait(120s), 0) << c.out() << c.err() << node.out();
    };
    const auto stop = [](std::unique_ptr<Child>& node) {
        node->signal(SIGTERM);
        EXPECT_EQ(node->wait(60s), 0) << node->out();
    };

    auto node = start(config);
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    client("write", *node);
    stop(node);
    ASSERT_FALSE(HasFailure());

    // What every disk that is not replaced holds of the buckets.
    std::vector<std::map<std::string, std::string>> held(kDisks);
    for (int i = kBlank; i < kDisks; ++i) {
        for (const std::string& b : buckets) {
            EXPECT_EQ(files_below(disk(i) + "/" + b, "obj.meta") -
                          files_below(disk(i) + "/" + b, "obj.meta."),
                      kKeysPerBucket)
                << disk(i) << "/" << b;
            for (auto& [file, bytes] : files_with_bytes(disk(i) + "/" + b)) {
                held[i][b + "/" + file] = std::move(bytes);
            }
        }
    }
    ASSERT_NO_FATAL_FAILURE(replace_disks([&](int i) { return disk(i); }, kBlank, buckets, false));
    const auto expect_kept = [&](const char* after) {
        SCOPED_TRACE(after);
        for (int i = 0; i < kDisks; ++i) {
            SCOPED_TRACE(disk(i));
            std::map<std::string, std::string> now;
            for (const std::string& b : buckets) {
                for (auto& [file, bytes] : files_with_bytes(disk(i) + "/" + b)) {
                    now[b + "/" + file] = std::move(bytes);
                }
            }
            EXPECT_EQ(now.size(), held[i].size());
            EXPECT_TRUE(now == held[i]);
        }
    };

    node = start(config);
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    client("put", *node);
    expect_kept("refused PUTs");
    client("read", *node);
    expect_kept("reads");
    stop(node);
    node = start(config);
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    client("read", *node);
    client("put", *node);
    expect_kept("a restart, reads and refused PUTs");
    stop(node);
}

// Up to the parity count of a node's disks replaced by blank ones, in every kind of layout:
// a mirror of two disks, parity half the set (4 and 6 disks), and less (6 disks, parity
// 2). In a versioned bucket with inline and erasure-coded keys, every version reads whole
// by its id and as the newest, the listing and GetBucketVersioning answer as before, and a
// PUT of a new key and over every key is taken; again after a clean restart. Once the old
// disks are back (they missed those writes) every version reads whole by its id.
TEST_F(OperationsTest, DisksReplacedWithinTheParityCountCostNothing) {
    const struct {
        int disks, parity;
        std::vector<int> replaced;  // one round each: how many disks are replaced
    } layouts[] = {{2, 1, {1}}, {4, 2, {1, 2}}, {6, 3, {3}}, {6, 2, {2}}};
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3_port_);
    int runs = 0;
    for (const auto& layout : layouts) {
        const std::string name =
            std::to_string(layout.disks) + "-disks-parity-" + std::to_string(layout.parity);
        SCOPED_TRACE(name);
        for (int i = 0; i < layout.disks; ++i) std::filesystem::remove_all(disk(i));
        const std::string config =
            write_config(config_text(layout.disks, layout.parity), name + ".toml");
        const std::string ids = dir() + "/version-ids-" + name;
        std::unique_ptr<Child> node;
        const auto run_node = [&](const std::string& phase) {
            node = start(config);
            ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
            Child c({"/usr/bin/python3",
                     std::string(zendrova_io::testing::build_paths::daemon_test_dir) +
                         "/replaced_disk_client.py",
                     endpoint, access_key_, secret_key_, ids, phase},
                    dir() + "/within-client-" + std::to_string(runs++) + "-" + phase);
            EXPECT_EQ(c.wait(120s), 0) << c.out() << c.err() << node->out();
            node->signal(SIGTERM);
            EXPECT_EQ(node->wait(60s), 0) << node->out();
        };
        ASSERT_NO_FATAL_FAILURE(run_node("write-versions"));
        ASSERT_FALSE(HasFailure());
        for (const int count : layout.replaced) {
            SCOPED_TRACE(::testing::Message() << count << " replaced");
            ASSERT_NO_FATAL_FAILURE(
                replace_disks([&](int i) { return disk(i); }, count, {"zv-within"}, true));
            ASSERT_NO_FATAL_FAILURE(run_node("within"));
            ASSERT_NO_FATAL_FAILURE(run_node("within"));
            for (int i = 0; i < count; ++i) {
                std::filesystem::remove_all(disk(i));
                std::filesystem::rename(disk(i) + ".old", disk(i));
            }
            ASSERT_NO_FATAL_FAILURE(run_node("whole"));
            ASSERT_FALSE(HasFailure());
        }
    }
}

}  // namespace
}  // namespace zendrovad::testing
