// The S3 front end served on 127.0.0.1 by this project's HTTP server, driven by real
// clients from Debian: boto3 (path-style, the configured region), s3cmd and rclone.

#include "http/test_server.h"
#include "s3/s3_fixture.h"
#include "support/build_paths.h"
#include "support/retry_eintr.h"
#include "support/runtime_support.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrovad/s3/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using zendrova_io::testing::CommandResult;
using zendrova_io::testing::run_command;
using zendrova_io::testing::TestServer;

const std::string kScripts =
    std::string(zendrova_io::testing::build_paths::testdata_dir) + "/s3_clients";

// Fixture that owns a cluster and the HTTP server in front of it. A test calls populate() first if
// it needs stored objects, then start(), and only then endpoint().
class ServedTest : public ::testing::Test {
protected:
    // Stores `keys` (each object's content is its key) in `bucket` through an engine of
    // the test thread, before the server starts; 64 puts at a time.
    void populate(const std::string& bucket, const std::vector<std::string>& keys) {
        zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
        auto engine = cluster_.make_engine();
        zendrova_io::BucketMeta meta;
        meta.created_ms = meta.versioning_updated_ms = zendrova_storage::now_ms();
        auto made = zendrova_io::testing::drive(rt, engine->create_bucket(bucket, meta));
        ASSERT_TRUE(made.has_value()) << made.error().message();
        // Each batch is driven to completion before the next is built, which bounds the puts in
        // flight. The 1281 keys of listing_keys() take 21 batches, the last holding a single key.
        for (size_t from = 0; from < keys.size(); from += 64) {
            std::vector<zendrova_io::Task<std::string>> puts;
            for (size_t i = from; i < std::min(keys.size(), from + 64); ++i) {
                puts.push_back(put_one(*engine, bucket, keys[i]));
            }
            for (const std::string& failure :
                 zendrova_io::testing::drive(rt, zendrova_io::when_all(std::move(puts)))) {
                ASSERT_TRUE(failure.empty()) << failure;
            }
        }
    }
    // Empty on success, else the key and the error.
    static zendrova_io::Task<std::string> put_one(zendrova_storage::Engine& engine,
                                                  std::string bucket, std::string key) {
        // The body stays a local of the frame because the put reads from it until the co_await
        // finishes.
        zendrova_io::RopeByteStream body(
            std::vector<zendrova_io::Bytes>{zendrova_io::Bytes::copy_from(key)});
        auto call = engine.put(bucket, key, key.size(), body, std::nullopt);
        auto put = co_await std::move(call);
        co_return put ? std::string() : key + ": " + put.error().message();
    }

    void start() {
        // The server is given a function that builds the handler, not a finished handler. The
        // function captures this fixture, so the fixture must outlive the server.
        server_.emplace([this] {
            return build_router(cluster_.make_state(), cluster_.config()).into_handler();
        });
    }
    // Valid only after start(), since the port comes from the running server.
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    TestCluster cluster_;
    // Declared after cluster_ and therefore destroyed first, while the cluster its handlers use
    // still exists.
    std::optional<TestServer> server_;
};

class ClientsTest : public ServedTest {
protected:
    // A skip in SetUp also keeps the test body from running, so machines without boto3 report a
    // skip rather than a failure.
    void SetUp() override {
        if (run_command("/usr/bin/python3 -c 'import boto3'").status != 0) {
            GTEST_SKIP() << "Debian's python3-boto3 is not installed";
        }
    }
};

// The request as HTTP/1.1 text.
std::string wire(const zendrova_io::http::Request& req) {
    // Writes the request line, the headers and the blank line but no body, which is enough for the
    // GET requests sent here.
    std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : req.headers) out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

// Adds up the nine latency bucket counters of an operation. The tests use the sum as a count of
// finished requests, so one request must raise it by exactly one.
uint64_t finished(metrics::Op op) {
    uint64_t n = 0;
    for (size_t i = 0; i < 9; ++i) n += metrics::registry().get(op, metrics::kLatencyBucket0 + i);
    return n;
}

// A client that goes away in the middle of a response body still has its request
// recorded, exactly once, with the bytes sent so far.
TEST_F(ServedTest, MeteringFinishesOnceWhenTheClientLeavesMidBody) {
    if (!metrics::enabled()) GTEST_SKIP() << "ZENDROVA_METRICS=0";
    // 32 MiB against the 64 KiB the client reads, so the connection closes with most of the body
    // still to come.
    const std::string big(32 << 20, 'v');
    // Stored directly rather than over HTTP, so that the requests below are the only traffic the
    // test sends to the server.
    ASSERT_EQ(
        cluster_.store()->put("big", std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>(big.data()), big.size())),
        InMemoryStore::PutOutcome::Stored);
    start();
    using metrics::Op;
    // The registry is reached through a global accessor, so the test compares differences from
    // these starting values instead of absolute counts.
    const uint64_t done_before = finished(Op::CacheRead);
    const uint64_t out_before = metrics::registry().get(Op::CacheRead, metrics::kBytesOut);

    int fd = zendrova_io::testing::connect_blocking(server_->port());
    ASSERT_GE(fd, 0);
    zendrova_io::testing::send_text(fd, wire(signed_request("GET", "/zendrova/cache/big")));
    char buf[65536];
    // MSG_WAITALL asks for the full buffer instead of the first fragment, so the response has
    // reached its body before the client leaves.
    ssize_t got = zendrova_io::testing::recv_retrying(fd, buf, sizeof buf, MSG_WAITALL);
    ASSERT_GT(got, 0);
    EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(got)).starts_with("HTTP/1.1 200"));
    ::close(fd);

    // The server notices the closed connection in its own time, so the counter is polled. The
    // condition is "changed" rather than "one more", which lets a double record reach the exact
    // check below.
    EXPECT_TRUE(zendrova_io::testing::eventually(
        [&] { return finished(Op::CacheRead) != done_before; }, std::chrono::seconds(60)));
    // A second record would follow the first at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(finished(Op::CacheRead), done_before + 1);
    const uint64_t sent = metrics::registry().get(Op::CacheRead, metrics::kBytesOut) - out_before;
    EXPECT_LT(sent, big.size());

    // A whole response is recorded once too, with every byte.
    fd = zendrova_io::testing::connect_blocking(server_->port());
    zendrova_io::http::Request req = signed_request("GET", "/zendrova/cache/big");
    // Asks the server to close after the response, which is what ends recv_until_close. The header
    // is added after signing, so the signature does not cover it.
    req.headers.append("connection", "close");
    zendrova_io::testing::send_text(fd, wire(req));
    const std::string whole = zendrova_io::testing::recv_until_close(fd);
    ::close(fd);
    // The received text also holds the status line and headers, hence larger than the object. The
    // metric compared below counts body bytes alone.
    EXPECT_GT(whole.size(), big.size());
    EXPECT_TRUE(zendrova_io::testing::eventually(
        [&] { return finished(Op::CacheRead) != done_before + 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(finished(Op::CacheRead), done_before + 2);
    EXPECT_EQ(metrics::registry().get(Op::CacheRead, metrics::kBytesOut) - out_before,
              sent + big.size());
}

// Builds 5 * (200 + 5) + 250 + 6 = 1281 keys, more than the 1000 entries a page may hold, so a
// full listing needs a second page. Rolled up on "/", they shrink to 261 entries.
std::vector<std::string> listing_keys() {
    std::vector<std::string> keys;
    char buf[64];
    for (int d = 0; d < 5; ++d) {
        for (int f = 0; f < 200; ++f) {
            std::snprintf(buf, sizeof buf, "dir%02d/file%04d", d, f);
            keys.emplace_back(buf);
        }
        for (int s = 0; s < 5; ++s) {
            std::snprintf(buf, sizeof buf, "dir%02d/sub%d/leaf", d, s);
            keys.emplace_back(buf);
        }
    }
    for (int t = 0; t < 250; ++t) {
        std::snprintf(buf, sizeof buf, "top%04d", t);
        keys.emplace_back(buf);
    }
    // These add multi-byte names, a space and an ampersand, which have to survive both URL and XML
    // escaping.
    for (const char* k :
         {"a-c", "a0", "\xc3\xbc/x", "\xe6\x97\xa5\xe6\x9c\xac", "sp ace", "amp&lt"}) {
        keys.emplace_back(k);
    }
    return keys;
}

// Keys that sort across the delimiter in every way: "-" and "0" around "/", a space,
// multi-byte UTF-8, nested and flat names.
std::vector<std::string> paging_keys() {
    // In byte order "b-c" comes before "b/x" and "a0" would come after any "a/" key, while "B"
    // precedes all the lower-case names. The list is deliberately unsorted, so the order in a
    // listing has to come from the server.
    return {"a",   "a-c", "a0", "b/x", "b/y/z", "b-c", "\xc3\xbc/x", "\xe6\x97\xa5\xe6\x9c\xac",
            "c d", "d/e", "B"};
}

TEST_F(ClientsTest, Boto3BucketsVersioningAndListings) {
    const std::vector<std::string> many = listing_keys();
    const std::vector<std::string> small = paging_keys();
    populate("many", many);
    populate("small", small);
    start();
    const std::string list_file = cluster_.disk(0) + "/../keys.txt";
    {
        // One "bucket, tab, key" line per object, fed to the script on standard input. The
        // enclosing block closes the stream, so the file is complete before the script starts.
        std::ofstream out(list_file);
        for (const std::string& k : many) out << "many\t" << k << "\n";
        for (const std::string& k : small) out << "small\t" << k << "\n";
    }
    // The secret is in single quotes because the command line goes through a shell. Standard error
    // is merged so that a Python traceback appears in the failure message.
    CommandResult r =
        run_command("/usr/bin/python3 " + kScripts + "/boto3_buckets.py " + endpoint() + " " +
                        kRegion + " " + kAccessKey + " '" + kSecretKey + "' < " + list_file,
                    /*merge_stderr=*/true);
    EXPECT_EQ(r.status, 0) << r.out;
    // Exit status 0 is not enough: the output must also contain "ok", so a script that ends
    // silently fails the test.
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}

TEST_F(ClientsTest, Boto3OddKeysAndRefusals) {
    // Nothing is populated first, so the script starts on a cluster without buckets from this
    // test.
    start();
    CommandResult r =
        run_command("/usr/bin/python3 " + kScripts + "/boto3_odd_keys.py " + endpoint() + " " +
                        kRegion + " " + kAccessKey + " '" + kSecretKey + "'",
                    /*merge_stderr=*/true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zendrovad::s3::testing

namespace zendrovad::s3::testing {
namespace {

// The lines of a command's output (rclone orders its listings its own way).
std::set<std::string> lines(const std::string& out) {
    // A set drops order and repeated lines, so the comparisons check which names appear, not how
    // often.
    std::set<std::string> set;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) set.insert(line);
    return set;
}

// Prepares what both command-line tools need: the "small" bucket, a running server and a work
// directory with an s3cmd configuration.
class CommandLineClientsTest : public ServedTest {
protected:
    void SetUp() override {
        // Both tools must be present, since the tests of this fixture share one SetUp and some use
        // the two together.
        if (run_command("command -v s3cmd && command -v rclone").status != 0) {
            GTEST_SKIP() << "s3cmd or rclone is not installed";
        }
        populate("small", paging_keys());
        start();
        work_ = cluster_.disk(0) + "/../clients";
        std::filesystem::create_directories(work_);
        std::ofstream cfg(work_ + "/s3cfg");
        const std::string host = "127.0.0.1:" + std::to_string(server_->port());
        cfg << "[default]\naccess_key = " << kAccessKey << "\nsecret_key = " << kSecretKey
            << "\nhost_base = " << host << "\nhost_bucket = " << host
            << "\nuse_https = False\nsignature_v2 = False\nbucket_location = " << kRegion << "\n";
    }
    CommandResult s3cmd(const std::string& args) {
        return run_command("s3cmd -c " + work_ + "/s3cfg " + args, true);
    }
    CommandResult rclone(const std::string& args) {
        // The RCLONE_CONFIG_ZV_ variables define the remote "zv" that the tests name, and the
        // /dev/null configuration keeps a user's own remotes out. One try at each retry level
        // makes a failed request show up instead of being hidden by a later success.
        const std::string env =
            "RCLONE_CONFIG_ZV_TYPE=s3 RCLONE_CONFIG_ZV_PROVIDER=Other "
            "RCLONE_CONFIG_ZV_ACCESS_KEY_ID=" +
            std::string(kAccessKey) + " RCLONE_CONFIG_ZV_SECRET_ACCESS_KEY='" + kSecretKey +
            "' RCLONE_CONFIG_ZV_ENDPOINT=" + endpoint() + " RCLONE_CONFIG_ZV_REGION=" + kRegion +
            " RCLONE_CONFIG_ZV_FORCE_PATH_STYLE=true RCLONE_CONFIG=/dev/null ";
        // A CA bundle named in the environment is for TLS; these connections are plain.
        return run_command(
            "env -u AWS_CA_BUNDLE " + env + "rclone --retries 1 --low-level-retries 1 " + args,
            true);
    }

    std::string work_;
};

TEST_F(CommandLineClientsTest, BucketsAndListings) {
    CommandResult r = s3cmd("mb s3://cmd-bucket");
    EXPECT_EQ(r.status, 0) << r.out;
    r = s3cmd("ls");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("s3://cmd-bucket"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("s3://small"), std::string::npos) << r.out;
    r = s3cmd("ls s3://small/");
    EXPECT_EQ(r.status, 0) << r.out;
    // The two keys "b/x" and "b/y/z" have to appear as the single directory "b/".
    for (const char* want : {"s3://small/a-c", "DIR  s3://small/b/", "s3://small/c d"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
    r = s3cmd("rb s3://cmd-bucket");
    EXPECT_EQ(r.status, 0) << r.out;

    r = rclone("mkdir zv:rc-bucket");
    EXPECT_EQ(r.status, 0) << r.out;
    r = rclone("lsd zv:");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("rc-bucket"), std::string::npos) << r.out;
    r = rclone("lsf zv:small");
    EXPECT_EQ(r.status, 0) << r.out;
    // The 11 stored keys give 10 lines, because "b/x" and "b/y/z" share "b/". "d/e" and the key
    // under the two-byte name also show only as directories.
    EXPECT_EQ(lines(r.out), (std::set<std::string>{"B", "a", "a-c", "a0", "b-c", "b/", "c d", "d/",
                                                   "\xc3\xbc/", "\xe6\x97\xa5\xe6\x9c\xac"}));
    // The recursive listing is relative to "b" and names the directory "y/" as well as the object
    // in it, although no object "b/y/" was stored.
    r = rclone("lsf -R zv:small/b");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lines(r.out), (std::set<std::string>{"x", "y/", "y/z"}));
    r = rclone("rmdir zv:rc-bucket");
    EXPECT_EQ(r.status, 0) << r.out;
}

// s3cmd reads an object's ACL, policy and CORS for "info" (and may for "cp"): told that
// they are not served, it reports none instead of reading object bytes as a document.
TEST_F(CommandLineClientsTest, S3cmdInfoAndCopyWithoutAcls) {
    CommandResult r = s3cmd("info s3://small/a");
    EXPECT_EQ(r.status, 0) << r.out;
    // The checksum is the MD5 of the one-byte text "a": populate() stores each key as its own
    // content.
    for (const char* line : {"MD5 sum:   0cc175b9c0f1b6a831c399e269772661", "ACL:       none",
                             "Policy:    none", "CORS:      none"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("Traceback"), std::string::npos) << r.out;
    r = s3cmd("cp s3://small/a s3://small/a-copy");
    EXPECT_EQ(r.status, 0) << r.out;
    r = s3cmd("get --force s3://small/a-copy " + work_ + "/copy.txt");
    EXPECT_EQ(r.status, 0) << r.out;
    std::ifstream copied(work_ + "/copy.txt");
    // Reading the copy back shows that it holds the object's content and not an error document
    // saved in its place.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "a");
}

TEST_F(CommandLineClientsTest, ObjectsUpAndBack) {
    const std::string tree = work_ + "/tree";
    // Covers a file at the top, two nested levels and a name with a space.
    for (const char* f : {"a.txt", "sub/b.bin", "sub/deeper/c.txt", "sp ace.txt"}) {
        std::filesystem::create_directories(std::filesystem::path(tree + "/" + f).parent_path());
        // The temporary stream closes at the end of the statement, so each file is fully written
        // before rclone reads the tree.
        std::ofstream(tree + "/" + f) << "content of " << f << std::string(1000, 'z');
    }
    CommandResult r = rclone("mkdir zv:sync-bucket");
    EXPECT_EQ(r.status, 0) << r.out;
    // The tree goes up and comes back into a separate directory. "check" then compares the source
    // with the bucket, and "diff -r" compares it with the download, so an error in either
    // direction is caught.
    r = rclone("sync " + tree + " zv:sync-bucket/tree");
    EXPECT_EQ(r.status, 0) << r.out;
    r = rclone("sync zv:sync-bucket/tree " + work_ + "/back");
    EXPECT_EQ(r.status, 0) << r.out;
    r = rclone("check " + tree + " zv:sync-bucket/tree");
    EXPECT_EQ(r.status, 0) << r.out;
    r = run_command("diff -r " + tree + " " + work_ + "/back", true);
    EXPECT_EQ(r.status, 0) << r.out;

    // Stored under "cmd/", apart from the synced "tree/", so the listing at the end has only this
    // object to consider.
    r = s3cmd("put " + tree + "/a.txt s3://sync-bucket/cmd/a.txt");
    EXPECT_EQ(r.status, 0) << r.out;
    r = s3cmd("get --force s3://sync-bucket/cmd/a.txt " + work_ + "/got.txt");
    EXPECT_EQ(r.status, 0) << r.out;
    r = run_command("cmp " + tree + "/a.txt " + work_ + "/got.txt", true);
    EXPECT_EQ(r.status, 0) << r.out;
    r = s3cmd("del s3://sync-bucket/cmd/a.txt");
    EXPECT_EQ(r.status, 0) << r.out;
    r = s3cmd("ls s3://sync-bucket/cmd/");
    // After the delete only the absence of the name is checked, not the exit status of the
    // listing.
    EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zendrovad::s3::testing
