// What a node does when clients would take more descriptors or connections than it has,
// and with what writes that died leave in its staging volumes while it runs.

#include "daemon/daemon_fixture.h"
#include "support/build_paths.h"
#include "support/retry_eintr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AdmissionTest : public DaemonFixture {
protected:
    // Entries left in the staging volumes of the node's `disks` disks.
    size_t staged(int disks) {
        size_t n = 0;
        for (int i = 0; i < disks; ++i) {
            std::error_code ec;
            for (auto it = fs::directory_iterator(disk(i) + "/.zendrova.staging", ec);
                 !ec && it != fs::directory_iterator(); it.increment(ec)) {
                ++n;
            }
        }
        return n;
    }

    // A node on six disks, at a descriptor limit of `nofile`, its configuration followed
    // by `extra`; `cpus` as Child's.
    std::unique_ptr<Child> start_at(int nofile, const std::string& extra = "",
                                    std::vector<int> cpus = {}) {
        const std::string config = write_config(config_text(kDisks, 2) + extra);
        const std::string limit =
            "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile);
        return std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/prlimit", limit,
                                     zendrova_io::testing::build_paths::zendrovad, "--config",
                                     config},
            dir() + "/node", std::map<std::string, std::string>{{"NO_COLOR", "1"}},
            std::vector<int>{}, std::move(cpus));
    }
    std::unique_ptr<Child> start_at_1024() { return start_at(1024); }

    // A budget of exactly kSmallBudget descriptors: a reserve well above what the process
    // holds besides its requests (on any core count up to 8), so that every request's
    // charge is what decides. A PUT of a one-segment key holds 30 of it before its body, 6
    // while its body arrives and 60 at its commit: ten trickling PUTs would take it all if
    // they were charged their commits for as long as they trickle.
    static constexpr int kSmallBudget = 440;
    static constexpr int kSmallReserve = 560;
    std::unique_ptr<Child> start_small(const std::string& extra = "") {
        return start_at(kSmallBudget + kSmallReserve,
                        "descriptor_reserve = " + std::to_string(kSmallReserve) + "\n" + extra);
    }

    // The python client `script` (of this directory) against the node, with `args`.
    std::unique_ptr<Child> run_client(const std::string& script, std::vector<std::string> args) {
        std::vector<std::string> argv{
            "/usr/bin/python3",
            std::string(zendrova_io::testing::build_paths::daemon_test_dir) + "/" + script,
            "http://127.0.0.1:" + std::to_string(s3_port_), access_key_, secret_key_};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(std::move(argv), dir() + "/" + script + ".run");
    }

    static constexpr int kDisks = 6;
};

// 140 PUTs that trickle their bodies, at a descriptor limit of 1024 where each holds a
// shard file per disk and its commit several directories and files more: the node admits
// what its descriptors allow and answers the rest 503 SlowDown at once, never runs out of
// descriptors (so no disk is blamed for it either), and keeps no staging; the admitted
// ones are stored whole.
TEST_F(AdmissionTest, SlowPutsBeyondTheDescriptorsAreRefusedWithSlowDown) {
    std::unique_ptr<Child> node = start_at_1024();
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    std::unique_ptr<Child> client = run_client("slow_puts_client.py", {"140"});
    EXPECT_EQ(client->wait(300s), 0) << client->out() << client->err() << node->out();
    const std::string out = node->out();
    EXPECT_EQ(out.find("disk fault failed a request"), std::string::npos) << out;
    EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
    EXPECT_EQ(staged(kDisks), 0u);
}

// Ten PUTs whose bodies trickle (a byte a second) hold only their staging files, not
// their commits: beside them a PUT and a GET of another object are answered at once, and
// the trickling ones are stored whole once their bodies are in.
TEST_F(AdmissionTest, TricklingPutsLeaveRoomForOthers) {
    std::unique_ptr<Child> node = start_small();
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    std::unique_ptr<Child> client = run_client("slow_puts_client.py", {"trickle", "10"});
    EXPECT_EQ(client->wait(120s), 0) << client->out() << client->err() << node->out();
    EXPECT_EQ(node->out().find("Too many open files"), std::string::npos) << node->out();
    EXPECT_EQ(staged(kDisks), 0u);
}

// Eighteen uploads at a legal 2.5 KB/s hold only their staging files while their bodies
// arrive, and the commits they were admitted for stay theirs: at the small budget (where
// eighteen charged their commits, or their steps before the body, would not fit), round
// after round a PUT and a GET of another object beside them are answered at once, and the
// uploads are stored whole once their bodies are in.
TEST_F(AdmissionTest, UploadsAtALegalRateLeaveRoomForOthers) {
    std::unique_ptr<Child> node = start_small();
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    std::unique_ptr<Child> client =
        run_client("slow_puts_client.py", {"trickle", "18", "2560", "4"});
    EXPECT_EQ(client->wait(120s), 0) << client->out() << client->err() << node->out();
    EXPECT_EQ(node->out().find("Too many open files"), std::string::npos) << node->out();
    EXPECT_EQ(staged(kDisks), 0u);
}

// An upload whose body arrives below the minimum receive rate ends with 400
// RequestTimeout and leaves nothing in the staging volumes.
TEST_F(AdmissionTest, UploadBelowTheMinimumReceiveRateEnds) {
    std::unique_ptr<Child> node = start(write_config(
        config_text(kDisks, 2) + "[s3_limits]\nmin_recv_bytes = 4096\nmin_recv_window_secs = 1\n"));
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    std::unique_ptr<Child> client = run_client("slow_puts_client.py", {"too-slow"});
    EXPECT_EQ(client->wait(60s), 0) << client->out() << client->err() << node->out();
    EXPECT_EQ(staged(kDisks), 0u);
}

// A PUT whose commit needs more descriptors than the whole budget (a key of 40 segments on
// six disks) runs alone for its commit and is stored, rather than refused on every attempt.
TEST_F(AdmissionTest, AChargeAboveTheBudgetRunsAlone) {
    std::unique_ptr<Child> node = start_small();
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    std::unique_ptr<Child> client = run_client("slow_puts_client.py", {"deep", "40"});
    EXPECT_EQ(client->wait(60s), 0) << client->out() << client->err() << node->out();
    EXPECT_EQ(node->out().find("Too many open files"), std::string::npos) << node->out();
}

// A PUT whose charge is above the whole budget (a key of 50 segments) while busy clients
// PUT one object after another: newcomers wait behind it (to be admitted, and to run alone
// for its commit), so it runs once the requests in flight end and is stored; the busy
// clients' PUTs are stored or answered 503 SlowDown. On a loaded machine the requests in
// flight may outlast its admission wait, and it is then refused and sent again; but each
// refusal must come from a node that held newcomers back for it and admitted none
// meanwhile (the node's line for it says so), never from busy newcomers let in past it.
TEST_F(AdmissionTest, AChargeAboveTheBudgetRunsAmongBusyClients) {
    std::unique_ptr<Child> node = start_small();
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    std::unique_ptr<Child> client = run_client("slow_puts_client.py", {"deep-busy", "50", "16"});
    EXPECT_EQ(client->wait(120s), 0) << client->out() << client->err();
    const std::string out = node->out();
    EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;

    size_t lines = 0;
    for (size_t from = 0;
         (from = out.find("a charge above the budget was refused", from)) != std::string::npos;
         ++from) {
        const std::string line = out.substr(from, out.find('\n', from) - from);
        ++lines;
        EXPECT_NE(line.find(" held_back=true "), std::string::npos) << line;
        EXPECT_NE(line.find(" newcomers_admitted_while_held=0 "), std::string::npos) << line;
    }
    const std::string said = client->out();
    const size_t at = said.find("deep refused ");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_GE(lines, std::stoul(said.substr(at + 13))) << out;
}

// A PUT of a key of 40 segments, whose body pauses two seconds half way, while a slow GET
// is in flight, at a budget of 634: the most it holds at once (its commit, 88 on each of
// six disks) fits beside the GET, though what it holds before its body and its commit
// together would not. It is admitted keeping its commit's room like any other write, and
// stored.
TEST_F(AdmissionTest, ADeepWriteWhosePeakFitsIsStoredBesideASlowGet) {
    std::unique_ptr<Child> node = start_at(
        634 + kSmallReserve, "descriptor_reserve = " + std::to_string(kSmallReserve) + "\n");
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    std::unique_ptr<Child> client = run_client("slow_puts_client.py", {"deep-beside-get", "40"});
    EXPECT_EQ(client->wait(120s), 0) << client->out() << client->err() << node->out();
    EXPECT_EQ(node->out().find("Too many open files"), std::string::npos) << node->out();
    EXPECT_EQ(staged(kDisks), 0u);
}

// A PUT of a key whose commit needs more descriptors than the whole budget (40 segments),
// its body arriving at a legal 2.5 KB/s: while it arrives it holds only its staging files
// like any other, so round after round a PUT and a GET of another object beside it are
// answered at once; once its body is in it runs alone and is stored.
TEST_F(AdmissionTest, ADeepKeyWhoseBodyArrivesSlowlyLeavesRoomForOthers) {
    std::unique_ptr<Child> node = start_small();
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    std::unique_ptr<Child> client =
        run_client("slow_puts_client.py", {"deep-trickle", "40", "2560", "4"});
    EXPECT_EQ(client->wait(120s), 0) << client->out() << client->err() << node->out();
    EXPECT_EQ(node->out().find("Too many open files"), std::string::npos) << node->out();
    EXPECT_EQ(staged(kDisks), 0u);
}

// Three clients send DeleteObjects of 1,000 keys five segments deep (the look above each key
// asks every disk) beside two that PUT and two that GET, at a descriptor limit of 1024: the
// node keeps serving, answering what it has no room for with 503, never aborts, and every PUT
// it acknowledged reads back whole. The sanitizers' own type checks need a free descriptor,
// so under them a node that ran out of descriptors shows up as their report too.
TEST_F(AdmissionTest, AFloodOfDeletesBesideWritesAndReadsKeepsTheNodeServing) {
    std::unique_ptr<Child> node = start_at_1024();
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    std::unique_ptr<Child> client = run_client("descriptor_flood_client.py", {"3", "2"});
    EXPECT_EQ(client->wait(500s), 0) << client->out() << client->err();
    EXPECT_FALSE(node->wait(0ms).has_value()) << "the node ended\n" << node->err();
    const std::string said = node->out() + node->err();
    for (const char* report : {"runtime error:", "AddressSanitizer", "invariant broken"}) {
        EXPECT_EQ(said.find(report), std::string::npos) << said.substr(said.find(report), 2000);
    }
}

// Reads spread over many buckets from many connections, at a descriptor limit of 1024: all
// are answered, and once the clients are gone the node holds no more descriptors than the
// reserve it keeps beside what it admits (the volume directories its disks keep open for
// reads stay within it however many buckets there are).
TEST_F(AdmissionTest, ReadsAcrossManyBucketsKeepTheNodeWithinItsReserve) {
    std::unique_ptr<Child> node = start_at_1024();
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    const std::string out = node->out();
    const size_t at = out.find(" reserve=");
    ASSERT_NE(at, std::string::npos) << out;
    const size_t reserve = std::stoul(out.substr(at + 9));
    std::unique_ptr<Child> client = run_client("many_buckets_client.py", {"30", "16"});
    EXPECT_EQ(client->wait(300s), 0) << client->out() << client->err() << node->out();
    // The node closes each connection as it sees its client go.
    const std::string fds = "/proc/" + std::to_string(node->pid()) + "/fd";
    const auto open_now = [&fds] {
        std::error_code ec;
        return static_cast<size_t>(std::distance(fs::directory_iterator(fds, ec), {}));
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (open_now() > reserve && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(open_now(), reserve);
    EXPECT_EQ(node->out().find("Too many open files"), std::string::npos) << node->out();
}

// DeleteObjects of 1,000 keys that are not there, deep ones (about 1,024 bytes and 500 "/"
// each) and ones with five "/", and of 1,000 small keys with four "/" that are stored, at a
// descriptor limit of 1024, while another client PUTs and GETs: the look above each key
// costs a few calls per key and disk, and each disk removes a few keys at a time, so each
// batch is answered Deleted in full within seconds (the stored keys answer 404 after), the
// node never comes near its limit nor runs out of memory, the other client is never
// refused, and the node stays up.
TEST_F(AdmissionTest, DeleteObjectsOfDeepKeysStaysWithinTheDescriptors) {
    constexpr int kNofile = 1024;
    std::unique_ptr<Child> node = start_at(kNofile);
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    const std::string proc = "/proc/" + std::to_string(node->pid());
    const auto open_now = [&proc] {
        std::error_code ec;
        return static_cast<size_t>(std::distance(fs::directory_iterator(proc + "/fd", ec), {}));
    };
    std::unique_ptr<Child> client = run_client("deep_deletes_client.py", {"1000"});
    size_t peak = 0;
    std::optional<int> exit;
    const auto until = std::chrono::steady_clock::now() + 500s;
    while (!(exit = client->wait(20ms)) && std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, open_now());
    }
    ASSERT_EQ(exit, 0) << client->out() << client->err() << node->out();
    EXPECT_TRUE(node->running());
    EXPECT_LT(peak, static_cast<size_t>(kNofile));
    const std::string said = client->out();
    const size_t at = said.find("batches ");
    ASSERT_NE(at, std::string::npos) << said;
    std::istringstream took(said.substr(at + 8));
    // A look whose cost grew with the keys' depth took many minutes for such a batch, or
    // never ended; a bounded one answers within seconds on a quiet machine, and within this
    // bound in a sanitizer build beside four busy loops per CPU.
    for (double seconds = 0; took >> seconds;) EXPECT_LT(seconds, 150.0) << said;
    std::cout << said << "peak descriptors " << peak << "\n";
    // The node's high-water mark of memory: far from what a look that kept every key above
    // every key for every disk took.
    const std::string status = zendrova_io::testing::slurp(proc + "/status");
    const size_t hwm = status.find("VmHWM:");
    ASSERT_NE(hwm, std::string::npos);
    EXPECT_LT(std::stoul(status.substr(hwm + 6)), size_t{2} << 20) << "kB";
    const std::string out = node->out();
    EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
}

// A connection to the node's S3 port: -1 when it could not be made.
int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (zendrova_io::testing::connect_retrying(fd, a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The connections waiting in the accept queue of the IPv4 listeners on `port` (the
// receive-queue column of a listening socket in /proc/net/tcp).
size_t accept_queue(uint16_t port) {
    std::istringstream table(zendrova_io::testing::slurp("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    size_t queued = 0;
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues;
        row >> slot >> local >> remote >> state >> queues;
        const size_t colon = local.find(':');
        const size_t split = queues.find(':');
        if (state != "0A" || colon == std::string::npos || split == std::string::npos) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        queued += std::stoul(queues.substr(split + 1), nullptr, 16);
    }
    return queued;
}

// Sends a plain request on a fresh connection and returns how long its answer's status
// line took to come, or nothing when none came within `limit`.
std::optional<std::chrono::milliseconds> answer_time(uint16_t port,
                                                     std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return std::nullopt;
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string got;
    if (zendrova_io::testing::send_all_retrying(fd, request.data(), request.size())) {
        while (got.find("\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                start + limit - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 ||
                zendrova_io::testing::poll_retrying(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buf[512];
            const ssize_t n = zendrova_io::testing::recv_retrying(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (!got.starts_with("HTTP/1.1 ") || got.find("\r\n") == std::string::npos) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// A node on one CPU (one event loop) holding as many connections that send nothing as its
// limits admit, 8,300: each keeps a read in flight until its header time-out (30 s), yet
// the node goes on accepting them, and another client's plain request is answered at once,
// not once the idle ones time out. (At most 8,192 operations of any kind were once in
// flight per loop, and what came beyond waited behind the idle reads.)
TEST_F(AdmissionTest, IdleConnectionsHoldUpNoOtherClient) {
    // The node's descriptor limit makes its connection limit (three quarters of its budget,
    // the limit less the reserve) 8,325: the idle connections, the other client's, spare.
    constexpr int kIdle = 8300;
    constexpr int kReserve = 560;
    constexpr int kConnectionLimit = kIdle + 25;
    constexpr int kNofile = kConnectionLimit * 100 / 75 + kReserve;
    // A bound on each wait far above what it takes on a loaded machine under the
    // sanitizers, and far below the header time-out that the idle reads once held things
    // up for.
    constexpr auto kBound = 10s;

    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < rlim_t{kNofile}) {
        GTEST_SKIP() << "the descriptor limit's hard bound " << lim.rlim_max << " is below "
                     << kNofile;
    }
    const rlimit before = lim;
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    struct Restore {
        rlimit lim;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
    } restore{before};

    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    std::unique_ptr<Child> node =
        start_at(kNofile, "descriptor_reserve = " + std::to_string(kReserve) + "\n", {cpu});
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    ASSERT_NE(node->out().find("num_runtimes=1"), std::string::npos) << node->out();
    ASSERT_NE(node->out().find("budget=" + std::to_string(kNofile - kReserve)), std::string::npos)
        << node->out();

    // In batches, each accepted before the next (the listen queue holds 1,024), so no
    // connect waits for the kernel's retry of a dropped handshake.
    std::vector<int> idle;
    idle.reserve(kIdle);
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll() {
            for (int fd : fds) ::close(fd);
        }
    } close_all{idle};
    while (idle.size() < size_t{kIdle}) {
        for (int i = 0; i < 500 && idle.size() < size_t{kIdle}; ++i) {
            const int fd = connect_to(s3_port_);
            ASSERT_GE(fd, 0) << "connection " << idle.size() << ": " << std::strerror(errno);
            idle.push_back(fd);
        }
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (accept_queue(s3_port_) > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(accept_queue(s3_port_), 0u)
            << "the node left connections unaccepted for " << kBound.count() << " s with "
            << idle.size() << " open";
    }

    const std::optional<std::chrono::milliseconds> took = answer_time(s3_port_, kBound);
    ASSERT_TRUE(took.has_value()) << "no answer within " << kBound.count() << " s\n" << node->out();
    std::cout << "answered in " << took->count() << " ms beside " << kIdle << " idle connections\n";
    EXPECT_TRUE(node->running());
    EXPECT_EQ(node->out().find("open connections at the limit"), std::string::npos);
}

// An entry a write left in a staging volume when its writer died (here: made by hand and
// dated back) goes into the trash while the node runs, at the sweep interval; an entry
// touched lately stays.
TEST_F(AdmissionTest, OrphanedStagingIsSweptWithoutARestart) {
    const int disks = 4;
    auto node = start(write_config(config_text(disks, 2) + "staging_sweep_secs = 1\n"));
    ASSERT_TRUE(node->wait_for_output("cluster bootstrap complete", 60s)) << node->out();
    const std::string staging = disk(1) + "/.zendrova.staging";
    fs::create_directories(staging + "/orphan/data");
    fs::create_directories(staging + "/fresh/data");
    for (const char* entry : {"orphan", "fresh"}) {
        std::ofstream(staging + "/" + entry + "/data/part.1") << "shard";
    }
    const struct timespec hour_ago[2] = {{std::time(nullptr) - 3600, 0},
                                         {std::time(nullptr) - 3600, 0}};
    for (const char* p : {"orphan/data/part.1", "orphan/data", "orphan"}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (staging + "/" + p).c_str(), hour_ago, 0), 0) << p;
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (fs::exists(staging + "/orphan") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(fs::exists(staging + "/orphan")) << node->out();
    EXPECT_TRUE(fs::exists(staging + "/fresh/data/part.1"));
    EXPECT_TRUE(node->wait_for_output("staging leftovers swept", 10s)) << node->out();
}

}  // namespace
}  // namespace zendrovad::testing
