// The S3 front end served on 127.0.0.1 by this project's HTTP server, driven by real
// clients from Debian: boto3 (path-style, the configured region), s3cmd and rclone.

#include "http/test_server.h"
#include "s3/s3_fixture.h"
#include "support/runtime_support.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using zendrova_io::testing::CommandResult;
using zendrova_io::testing::run_command;
using zendrova_io::testing::TestServer;

const std::string kScripts = std::string(ZV_TESTDATA_DIR) + "/s3_clients";

class ClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (run_command("/usr/bin/python3 -c 'import boto3'").status != 0) {
            GTEST_SKIP() << "Debian's python3-boto3 is not installed";
        }
    }

    // Stores `keys` (each object's content is its key) in `bucket` through an engine of
    // the test thread, before the server starts; 64 puts at a time.
    void populate(const std::string& bucket, const std::vector<std::string>& keys) {
        zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
        auto engine = cluster_.make_engine();
        zendrova_io::BucketMeta meta;
        meta.created_ms = meta.versioning_updated_ms = zendrova_storage::now_ms();
        auto made = rt.block_on(engine->create_bucket(bucket, meta));
        ASSERT_TRUE(made.has_value()) << made.error().message();
        for (size_t from = 0; from < keys.size(); from += 64) {
            std::vector<zendrova_io::Task<std::string>> puts;
            for (size_t i = from; i < std::min(keys.size(), from + 64); ++i) {
                puts.push_back(put_one(*engine, bucket, keys[i]));
            }
            for (const std::string& failure : rt.block_on(zendrova_io::when_all(std::move(puts)))) {
                ASSERT_TRUE(failure.empty()) << failure;
            }
        }
    }
    // Empty on success, else the key and the error.
    static zendrova_io::Task<std::string> put_one(zendrova_storage::Engine& engine,
                                                  std::string bucket, std::string key) {
        zendrova_io::RopeByteStream body(
            std::vector<zendrova_io::Bytes>{zendrova_io::Bytes::copy_from(key)});
        auto call = engine.put(bucket, key, key.size(), body, std::nullopt);
        auto put = co_await std::move(call);
        co_return put ? std::string() : key + ": " + put.error().message();
    }

    void start() {
        server_.emplace([this] {
            return build_router(cluster_.make_state(), cluster_.config()).into_handler();
        });
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    TestCluster cluster_;
    std::optional<TestServer> server_;
};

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
    for (const char* k :
         {"a-c", "a0", "\xc3\xbc/x", "\xe6\x97\xa5\xe6\x9c\xac", "sp ace", "amp&lt"}) {
        keys.emplace_back(k);
    }
    return keys;
}

// Keys that sort across the delimiter in every way: "-" and "0" around "/", a space,
// multi-byte UTF-8, nested and flat names.
std::vector<std::string> paging_keys() {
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
        std::ofstream out(list_file);
        for (const std::string& k : many) out << "many\t" << k << "\n";
        for (const std::string& k : small) out << "small\t" << k << "\n";
    }
    CommandResult r =
        run_command("/usr/bin/python3 " + kScripts + "/boto3_buckets.py " + endpoint() + " " +
                        kRegion + " " + kAccessKey + " '" + kSecretKey + "' < " + list_file,
                    /*merge_stderr=*/true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zendrovad::s3::testing
