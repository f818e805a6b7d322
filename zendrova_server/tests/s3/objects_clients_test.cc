// The object routes served on 127.0.0.1 by this project's HTTP server over a temporary
// 4+2 set, driven by Debian's boto3 and AWS CLI, and by clients that go away mid-body.

#include "http/h2_upload_client.h"
#include "http/test_server.h"
#include "s3/s3_fixture.h"
#include "support/build_paths.h"
#include "support/retry_eintr.h"
#include "support/runtime_support.h"
#include "zendrovad/s3/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zendrovad::s3::testing {
namespace {

using zendrova_io::testing::CommandResult;
using zendrova_io::testing::connect_blocking;
using zendrova_io::testing::drive;
using zendrova_io::testing::eventually;
using zendrova_io::testing::recv_retrying;
using zendrova_io::testing::run_command;
using zendrova_io::testing::send_text;
using zendrova_io::testing::TestServer;

const std::string kScripts =
    std::string(zendrova_io::testing::build_paths::testdata_dir) + "/s3_clients";

// A client of Debian's that runs a script of kScripts: the program the script is given to,
// the command that fails when the client is not installed, and what the skip then says.
struct Client {
    const char* program;
    const char* probe;
    const char* missing;
};
const Client kBoto3{"/usr/bin/python3", "/usr/bin/python3 -c 'import boto3'",
                    "Debian's python3-boto3 is not installed"};
const Client kAwsCli{"/bin/sh", "/usr/bin/aws --version", "Debian's awscli is not installed"};

class ObjectClientsTest : public ::testing::Test {
protected:
    void start(zendrova_io::http::ServerOptions options = {}) {
        server_.emplace(
            [this] {
                return build_router(cluster_.make_state(), cluster_.config()).into_handler();
            },
            options);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    std::string client_args() const {
        return endpoint() + " " + kRegion + " " + kAccessKey + " '" + kSecretKey + "'";
    }

    // Skips the test when `client` is not installed; otherwise starts the server and runs
    // `script` with the endpoint, region and credentials (and, when `work` is named, a new
    // directory of that name beside the disks), which must exit 0 and print "ok".
    void run_script(const Client& client, const std::string& script, const std::string& work = {}) {
        if (run_command(client.probe).status != 0) GTEST_SKIP() << client.missing;
        SCOPED_TRACE(script);
        start();
        std::string cmd =
            std::string(client.program) + " " + kScripts + "/" + script + " " + client_args();
        if (!work.empty()) {
            const std::string dir = cluster_.disk(0) + "/../" + work;
            std::filesystem::create_directories(dir);
            cmd += " " + dir;
        }
        const CommandResult r = run_command(cmd, /*merge_stderr=*/true);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
    }

    // Creates `bucket` and stores `size` bytes under `key` through an engine of the test
    // thread, before the server starts.
    void populate(const std::string& bucket, const std::string& key, size_t size) {
        zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
        auto engine = cluster_.make_engine();
        zendrova_io::BucketMeta meta;
        meta.created_ms = meta.versioning_updated_ms = zendrova_storage::now_ms();
        auto made = drive(rt, engine->create_bucket(bucket, meta));
        ASSERT_TRUE(made.has_value()) << made.error().message();
        if (size == 0) return;
        std::string data(size, 'z');
        zendrova_io::RopeByteStream body(
            std::vector<zendrova_io::Bytes>{zendrova_io::Bytes::copy_from(data)});
        auto put = drive(rt, engine->put(bucket, key, size, body, std::nullopt));
        ASSERT_TRUE(put.has_value()) << put.error().message();
    }

    // The request head of a signed request, as HTTP/1.1 text.
    static std::string head_of(const zendrova_io::http::Request& r) {
        std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
        for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
        return out + "\r\n";
    }

    // All that arrives on `fd` until the peer closes it.
    static std::string read_until_close(int fd) {
        std::string all;
        char buf[65536];
        for (;;) {
            const ssize_t n = recv_retrying(fd, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    // The whole answer, head and body, to a signed GET of `target` with `headers` that asks
    // the server to close the connection after it.
    std::string get_until_close(const std::string& target,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
        zendrova_io::http::Request r = signed_request("GET", target, {}, std::move(headers));
        r.headers.append("connection", "close");
        const int fd = connect_blocking(server_->port());
        EXPECT_GE(fd, 0);
        send_text(fd, head_of(r));
        std::string all = read_until_close(fd);
        ::close(fd);
        return all;
    }

    // Every file below `volume` on every disk (files may vanish while they are counted).
    size_t files_under(const std::string& volume) const {
        size_t n = 0;
        for (int d = 0; d < 6; ++d) {
            std::error_code ec;
            std::filesystem::recursive_directory_iterator it(cluster_.disk(d) + "/" + volume, ec);
            for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                std::error_code fec;
                if (it->is_regular_file(fec)) ++n;
            }
        }
        return n;
    }
    // The descriptors of this process open on a file of the cluster's disks.
    size_t fds_on_disks() const {
        const std::string root = std::filesystem::canonical(cluster_.disk(0) + "/..").string();
        size_t n = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/self/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code lec;
            const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
            // Each disk backend keeps its own root directory open to resolve paths beneath
            // it, and the volume directories it reads metadata through; only what lies
            // deeper inside a disk counts.
            const std::filesystem::path parent = std::filesystem::path(target).parent_path();
            const bool kept_dir = parent == root || parent.parent_path() == root;
            if (!lec && target.starts_with(root) && !kept_dir) ++n;
        }
        return n;
    }

    TestCluster cluster_;
    std::optional<TestServer> server_;
};

TEST_F(ObjectClientsTest, Boto3ObjectsMultipartAndPresigned) {
    run_script(kBoto3, "boto3_objects.py");
    if (IsSkipped()) return;
    EXPECT_EQ(files_under(".zendrova.staging"), 0u);
}

TEST_F(ObjectClientsTest, Boto3ChecksumsPreconditionsAndSignedHeaders) {
    run_script(kBoto3, "boto3_writes.py");
}

TEST_F(ObjectClientsTest, AwsCliCopiesFiftyMiBInEightMiBParts) {
    run_script(kAwsCli, "awscli_objects.sh", "cli");
}

TEST_F(ObjectClientsTest, Boto3DeleteObjectsChecksumsEmptyUploadsAndSignatureV2) {
    run_script(kBoto3, "boto3_wire.py");
}

// Each upload of the sync waits for "100 Continue", the empty file's too.
TEST_F(ObjectClientsTest, AwsCliSyncsATreeWithAnEmptyFile) {
    run_script(kAwsCli, "awscli_sync.sh", "sync");
}

TEST_F(ObjectClientsTest, ClientGoneMidPutLeavesNothing) {
    populate("gone", "", 0);
    start();
    const auto abandon_put = [&](const std::string& key) {
        zendrova_io::http::Request r =
            signed_request("PUT", "/gone/" + key, {}, {}, std::string("UNSIGNED-PAYLOAD"));
        r.headers.set("content-length", std::to_string(10 * 1024 * 1024));
        const int fd = connect_blocking(server_->port());
        ASSERT_GE(fd, 0);
        send_text(fd, head_of(r));
        send_text(fd, std::string(3 * 1024 * 1024 + 5, 'p'));
        ::close(fd);
    };
    for (int i = 0; i < 5; ++i) abandon_put("k" + std::to_string(i));
    EXPECT_TRUE(eventually([&] { return files_under(".zendrova.staging") == 0; }));
    EXPECT_TRUE(eventually([&] { return fds_on_disks() == 0; })) << fds_on_disks();
    EXPECT_EQ(files_under("gone"), 0u);
}

TEST_F(ObjectClientsTest, StalledPutGivesUpTheKey) {
    populate("stall", "", 0);
    zendrova_io::http::ServerOptions options;
    options.body_timeout = std::chrono::milliseconds(500);
    start(options);
    const auto put = [&](const std::string& body, std::optional<size_t> length) {
        zendrova_io::http::Request r =
            signed_request("PUT", "/stall/k", {}, {}, std::string("UNSIGNED-PAYLOAD"));
        r.headers.set("content-length", std::to_string(length.value_or(body.size())));
        const int fd = connect_blocking(server_->port(), 20000);
        send_text(fd, head_of(r) + body);
        return fd;
    };
    // A body that stops after its first bytes, on a connection kept open: its read fails at
    // the body time-out, which releases the key's lock and the staged bytes.
    const int stalled = put(std::string(100000, 's'), 10 * 1024 * 1024);
    ASSERT_GE(stalled, 0);
    // Its staged bytes show that it holds the key's lock and reads its body.
    ASSERT_TRUE(eventually([&] { return files_under(".zendrova.staging") > 0; }));
    // The next writer of the key waits for the lock only that long, and is served.
    const int next = put("fresh", std::nullopt);
    ASSERT_GE(next, 0);
    char buf[4096];
    const ssize_t n = recv_retrying(next, buf, sizeof buf);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, 12), "HTTP/1.1 200");
    ::close(next);
    // The stalled client was answered, as the one at fault, and its connection closed.
    const std::string answer = read_until_close(stalled);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
    EXPECT_NE(answer.find("<Code>RequestTimeout</Code>"), std::string::npos) << answer;
    ::close(stalled);
    EXPECT_TRUE(eventually([&] { return files_under(".zendrova.staging") == 0; }));

    // The key holds what the second writer sent.
    const std::string all = get_until_close("/stall/k");
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 200") << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\nfresh")) << all;
}

// A client that goes away in the middle of a GET's body frees what the GET held at once,
// and the GET counts as cancelled, not as an error nor as an answer sent: whether the
// client closes its connection, resets it, or resets its HTTP/2 stream.
TEST_F(ObjectClientsTest, ClientGoneMidGetFreesTheReadAndCountsAsCancelled) {
    constexpr size_t kObject = 24 * 1024 * 1024;
    constexpr size_t kTaken = 1024 * 1024;  // what the client reads before it goes
    populate("gone", "big", kObject);
    start();
    enum class Leave { Close, Reset, ResetStream };
    // A GET of the object whose client leaves `how` once it took kTaken bytes of the body.
    const auto abandon_get = [&](Leave how) {
        const zendrova_io::http::Request r = signed_request("GET", "/gone/big");
        if (how == Leave::ResetStream) {
            std::vector<std::pair<std::string, std::string>> fields = {{":method", "GET"},
                                                                       {":scheme", "http"},
                                                                       {":authority", "127.0.0.1"},
                                                                       {":path", "/gone/big"}};
            for (const auto& [k, v] : r.headers) {
                if (k != "host") fields.emplace_back(k, v);
            }
            zendrova_io::testing::H2Upload h2(server_->port(), fields);
            ASSERT_TRUE(h2.connected());
            h2.send({}, /*last=*/true);
            for (int i = 0; i < 1000 && h2.body().size() < kTaken && !h2.closed(); ++i) {
                h2.pump(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(h2.status(), 200);
            ASSERT_GE(h2.body().size(), kTaken);
            ASSERT_FALSE(h2.closed());
            h2.reset(NGHTTP2_CANCEL);
            // The connection stays open: the stream's reset alone ends the GET.
            h2.pump(std::chrono::milliseconds(200));
            EXPECT_FALSE(h2.connection_ended());
            return;
        }
        const int fd = connect_blocking(server_->port());
        ASSERT_GE(fd, 0);
        send_text(fd, head_of(r));
        char buf[65536];
        size_t taken = 0;
        while (taken < kTaken) {
            const ssize_t got = recv_retrying(fd, buf, sizeof buf);
            ASSERT_GT(got, 0) << std::strerror(errno);
            taken += static_cast<size_t>(got);
        }
        if (how == Leave::Close) {
            // The end of its stream comes first (what is left unread then resets it).
            ::shutdown(fd, SHUT_WR);
        } else {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
    };
    const metrics::Registry& reg = metrics::registry();
    const auto count = [&reg](size_t word) { return reg.get(metrics::Op::GetObject, word); };
    const uint64_t requests = count(metrics::kRequests);
    const uint64_t errors = count(metrics::kErrors);
    const uint64_t cancelled = count(metrics::kCancelled);
    uint64_t left = 0;
    for (const Leave how : {Leave::Close, Leave::Reset, Leave::ResetStream}) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(::testing::Message() << "leave " << static_cast<int>(how) << " #" << i);
            ASSERT_NO_FATAL_FAILURE(abandon_get(how));
            ++left;
            EXPECT_TRUE(eventually([&] { return count(metrics::kCancelled) - cancelled == left; }))
                << count(metrics::kCancelled) - cancelled;
        }
    }
    EXPECT_TRUE(eventually([&] { return fds_on_disks() == 0; })) << fds_on_disks();

    // The server still serves the whole object.
    const std::string all = get_until_close("/gone/big");
    const size_t body = all.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(all.size() - body - 4, kObject);
    // Each GET was a request; none an error, only the hang-ups cancelled.
    EXPECT_EQ(count(metrics::kRequests) - requests, left + 1);
    EXPECT_EQ(count(metrics::kErrors), errors);
    EXPECT_EQ(count(metrics::kCancelled) - cancelled, left);
}

// A GET whose first bytes lie in a stripe that cannot be rebuilt (three of the 4+2 shards
// damaged) is answered with a whole 503 error document, for the whole object and for a
// range inside that stripe; a stripe that fails after the head went out still cuts the
// connection short of the announced length.
TEST_F(ObjectClientsTest, GetThatCannotStartIsAnErrorStatus) {
    constexpr size_t kUnit = 1024 * 1024;        // each disk's bytes of one stripe
    constexpr size_t kSize = 4 * kUnit + kUnit;  // two stripes
    populate("first", "obj", kSize);
    populate("second", "obj", kSize);
    // Flips a byte of the stripe `stripe` in the shard files of three disks.
    const auto damage = [&](const std::string& bucket, size_t stripe) {
        for (int d = 0; d < 3; ++d) {
            for (const auto& e :
                 std::filesystem::directory_iterator(cluster_.disk(d) + "/" + bucket + "/obj")) {
                if (!e.is_directory()) continue;
                std::fstream f(e.path() / "part.1",
                               std::ios::in | std::ios::out | std::ios::binary);
                ASSERT_TRUE(f) << e.path();
                f.seekp(static_cast<std::streamoff>(stripe * kUnit + 5));
                f.put('!');
            }
        }
    };
    damage("first", 0);
    damage("second", 1);
    start();
    const auto get = [&](const std::string& target, std::optional<std::string> range) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (range) headers.emplace_back("range", *range);
        return get_until_close(target, std::move(headers));
    };
    const struct {
        std::string target;
        std::optional<std::string> range;
    } refused[] = {
        {"/first/obj", std::nullopt},
        {"/first/obj", "bytes=100-199"},
        {"/second/obj",
         "bytes=" + std::to_string(4 * kUnit + 100) + "-" + std::to_string(4 * kUnit + 199)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.target + " " + c.range.value_or(""));
        const std::string all = get(c.target, c.range);
        EXPECT_TRUE(all.starts_with("HTTP/1.1 503 ")) << all.substr(0, 200);
        const size_t body = all.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_NE(all.substr(0, body).find("content-type: application/xml"), std::string::npos);
        EXPECT_NE(all.find("<Code>ServiceUnavailable</Code>"), std::string::npos) << all;
        EXPECT_TRUE(all.ends_with("</Error>")) << all;
    }
    // The first stripe of the second object is sound: its head goes out, then the body
    // stops where the damaged stripe begins.
    const std::string cut = get("/second/obj", std::nullopt);
    EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 ")) << cut.substr(0, 200);
    const size_t body = cut.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(cut.find("content-length: " + std::to_string(kSize)), std::string::npos);
    EXPECT_LE(cut.size() - body - 4, 4 * kUnit);
}

// Starts `argv` (a path, then its arguments) with its output discarded; its pid, or -1.
// posix_spawn rather than fork: the server's threads may hold locks a forked copy would
// wait on forever.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The resident memory of this process, in bytes.
size_t rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            size_t kb = 0;
            in >> kb;
            return kb * 1024;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

TEST_F(ObjectClientsTest, ClientsThatTakeNothingStayWithinTheResponseBudget) {
    if (run_command("command -v nghttp").status != 0) GTEST_SKIP() << "nghttp is not installed";
    // 16 MiB: four stripes of 4 data + 2 parity units of 1 MiB, so a full round of shard
    // reads (a 4 MiB read per disk) is 24 MiB whichever stream makes it.
    constexpr size_t kObject = 16 * 1024 * 1024;
    constexpr size_t kRound = 6 * 4 * 1024 * 1024;
    // A read's own bytes never keep it waiting, so the budget is passed by at most what
    // one answer holds itself: a full round and twice the server's read-ahead.
    constexpr size_t kOwn = kRound + 2 * 8 * 1024 * 1024;
    // A stream with shard files open holds at least its first stripe's data units.
    constexpr size_t kLeastHeld = 4 * 1024 * 1024;
    populate("budget", "big", kObject);
    zendrova_io::http::ServerOptions options;
    options.response_budget = 96 * 1024 * 1024;
    options.connection_budget = 48 * 1024 * 1024;
    options.min_send_window = std::chrono::seconds(60);  // nobody is reset while measured
    start(options);
    const size_t rss_before = rss_bytes();
    // How long the server may take to see 256 streams' clients gone and free what they
    // held, on a loaded machine.
    constexpr std::chrono::seconds kGone{120};

    // Samples what the responses hold while `attack` runs, until `done`.
    const auto measure = [&](std::atomic<bool>& done, std::atomic<size_t>& most, size_t& most_rss) {
        while (!done) {
            most = std::max(most.load(), zendrova_io::http::server_usage().response_bytes);
            most_rss = std::max(most_rss, rss_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    // Waits until the responses took a full round (they keep it: no client takes a byte),
    // however long a loaded machine takes, and no less than `span` since `from`, so that
    // the sampling spans every request's arrival.
    const auto until_a_round_is_held = [&](std::atomic<size_t>& most,
                                           std::chrono::steady_clock::time_point from,
                                           std::chrono::milliseconds span) {
        EXPECT_TRUE(eventually([&] { return most >= kRound; }, std::chrono::seconds(120)))
            << most.load();
        const auto left = from + span - std::chrono::steady_clock::now();
        if (left > left.zero()) std::this_thread::sleep_for(left);
    };

    // HTTP/2: four connections of 64 streams each, every stream window left at zero.
    {
        const zendrova_io::http::Request r = signed_request("GET", "/budget/big");
        // The clients run until they are stopped below (a bound ends them otherwise).
        std::vector<std::string> argv{
            "/usr/bin/timeout",     "300", "nghttp", "-w", "0", "-m", "64", "-H",
            ":authority: 127.0.0.1"};
        for (const auto& [k, v] : r.headers) {
            if (k != "host" && k != "content-length") {
                argv.push_back("-H");
                argv.push_back(k + ": " + v);
            }
        }
        argv.push_back(endpoint() + "/budget/big");
        std::atomic<bool> done{false};
        std::atomic<size_t> most{0};
        size_t most_rss = 0;
        std::thread sampler([&] { measure(done, most, most_rss); });
        const auto started = std::chrono::steady_clock::now();
        std::vector<pid_t> clients;
        for (int i = 0; i < 4; ++i) {
            const pid_t pid = spawn_quiet(argv);
            EXPECT_GT(pid, 0);
            if (pid > 0) clients.push_back(pid);
        }
        // Once every stream asked: only the streams granted a round hold shard files, the
        // others wait for the budget with nothing open.
        until_a_round_is_held(most, started, std::chrono::milliseconds(2500));
        const size_t fds = fds_on_disks();
        for (const pid_t pid : clients) {
            int status = 0;
            // Still running: a client that ended early took its streams with it.
            const pid_t ended = zendrova_io::testing::waitpid_retrying(pid, &status, WNOHANG);
            EXPECT_EQ(ended, 0) << "a client ended early, status " << status;
            if (ended != 0) continue;
            ::kill(pid, SIGTERM);  // timeout passes it on to nghttp
            EXPECT_EQ(zendrova_io::testing::waitpid_retrying(pid, &status, 0), pid);
        }
        done = true;
        sampler.join();
        // The streams did take memory, never more than the budget and one answer's own.
        EXPECT_LE(most, options.response_budget + kOwn);
        EXPECT_LE(fds, (options.response_budget + kOwn) / kLeastHeld * 6);
#if !defined(__SANITIZE_ADDRESS__)
        // The fixed overhead beside the budget: the connections, 256 streams and their
        // requests, the buffer pool's and the allocator's slack.
        EXPECT_LE(most_rss, rss_before + options.response_budget + kOwn + 64 * 1024 * 1024);
#else
        (void)most_rss;
        (void)rss_before;
#endif
        EXPECT_TRUE(
            eventually([] { return zendrova_io::http::server_usage().response_bytes == 0; }, kGone))
            << zendrova_io::http::server_usage().response_bytes;
        EXPECT_TRUE(eventually([&] { return fds_on_disks() == 0; }, kGone)) << fds_on_disks();
    }

    // HTTP/1.1: eight connections whose clients read nothing.
    {
        std::atomic<bool> done{false};
        std::atomic<size_t> most{0};
        size_t most_rss = 0;
        std::thread sampler([&] { measure(done, most, most_rss); });
        const auto started = std::chrono::steady_clock::now();
        std::vector<int> fds;
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(server_->port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(zendrova_io::testing::connect_retrying(fd, a), 0);  // the sampler runs on
            send_text(fd, head_of(signed_request("GET", "/budget/big")));
            fds.push_back(fd);
        }
        until_a_round_is_held(most, started, std::chrono::milliseconds(2000));
        done = true;
        sampler.join();
        EXPECT_GE(most, kRound);
        EXPECT_LE(most, options.response_budget + kOwn);
        for (const int fd : fds) ::close(fd);
        EXPECT_TRUE(
            eventually([] { return zendrova_io::http::server_usage().response_bytes == 0; }, kGone))
            << zendrova_io::http::server_usage().response_bytes;
    }
}

}  // namespace
}  // namespace zendrovad::s3::testing
