// Uploads whose clients send too slowly or leave, served on 127.0.0.1 over a temporary 4+2
// set: the minimum receive rate ends them with 400 RequestTimeout on HTTP/2 as on
// HTTP/1.1, a client that resets its stream or closes its connection ends its upload at
// once, and either way the staging goes, no runtime thread spins and the node answers on.

#include "http/h2_upload_client.h"
#include "http/test_server.h"
#include "s3/s3_fixture.h"
#include "support/runtime_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using namespace std::chrono_literals;
using zendrova_io::testing::busiest_thread_cpu;
using zendrova_io::testing::connect_blocking;
using zendrova_io::testing::drive;
using zendrova_io::testing::eventually;
using zendrova_io::testing::H2Upload;
using zendrova_io::testing::recv_until_close;
using zendrova_io::testing::send_text;
using zendrova_io::testing::TestServer;
namespace fs = std::filesystem;

constexpr uint64_t kUploadSize = 1024 * 1024;

class SlowUploadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bucket, and an object to GET beside the uploads.
        zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
        auto engine = cluster_.make_engine();
        zendrova_io::BucketMeta meta;
        meta.created_ms = meta.versioning_updated_ms = zendrova_storage::now_ms();
        auto made = drive(rt, engine->create_bucket("bkt", meta));
        ASSERT_TRUE(made.has_value()) << made.error().message();
        zendrova_io::RopeByteStream body(
            std::vector<zendrova_io::Bytes>{zendrova_io::Bytes::copy_from("hello")});
        auto put = drive(rt, engine->put("bkt", "small", 5, body, std::nullopt));
        ASSERT_TRUE(put.has_value()) << put.error().message();
    }

    // Serves the node with a minimum receive rate of 4 KiB per `window`.
    void start(std::chrono::seconds window) {
        auto config = std::make_shared<Config>(*cluster_.config());
        config->s3_limits.min_recv_bytes = 4096;
        config->s3_limits.min_recv_window_secs = static_cast<uint64_t>(window.count());
        config_ = std::move(config);
        server_.emplace(
            [this] { return build_router(cluster_.make_state(), config_).into_handler(); },
            zendrova_io::http::ServerOptions{});
    }

    // The signed head of an upload of kUploadSize bytes to `key` (an unsigned payload).
    static zendrova_io::http::Request upload_head(const std::string& key) {
        zendrova_io::http::Request r =
            signed_request("PUT", "/bkt/" + key, {}, {}, std::string("UNSIGNED-PAYLOAD"));
        r.headers.remove("content-length");
        r.headers.append("content-length", std::to_string(kUploadSize));
        return r;
    }
    std::unique_ptr<H2Upload> start_h2(const std::string& key) const {
        const zendrova_io::http::Request r = upload_head(key);
        std::vector<std::pair<std::string, std::string>> fields = {{":method", "PUT"},
                                                                   {":scheme", "http"},
                                                                   {":path", r.target},
                                                                   {":authority", "127.0.0.1"}};
        for (const auto& [k, v] : r.headers) {
            if (k != "host") fields.emplace_back(k, v);
        }
        return std::make_unique<H2Upload>(server_->port(), fields);
    }
    // An HTTP/1.1 upload's socket, its head sent.
    int start_h1(const std::string& key) const {
        const zendrova_io::http::Request r = upload_head(key);
        std::string head = "PUT " + r.target + " HTTP/1.1\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        const int fd = connect_blocking(server_->port());
        if (fd >= 0) send_text(fd, head + "\r\n");
        return fd;
    }

    // Whether a signed GET of the small object is answered whole.
    bool get_answered() const {
        zendrova_io::http::Request r = signed_request("GET", "/bkt/small");
        r.headers.append("connection", "close");
        std::string head = "GET " + r.target + " HTTP/1.1\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        const int fd = connect_blocking(server_->port());
        if (fd < 0) return false;
        send_text(fd, head + "\r\n");
        const std::string all = recv_until_close(fd);
        ::close(fd);
        return all.starts_with("HTTP/1.1 200") && all.ends_with("\r\n\r\nhello");
    }

    // Entries in the staging volumes of the set's disks.
    size_t staged() const {
        size_t n = 0;
        for (size_t i = 0; i < 6; ++i) {
            std::error_code ec;
            for (auto it = fs::directory_iterator(
                     cluster_.disk(i) + "/" + std::string(zendrova_storage::kStagingVolume), ec);
                 !ec && it != fs::directory_iterator(); it.increment(ec)) {
                ++n;
            }
        }
        return n;
    }

    TestCluster cluster_;
    std::shared_ptr<const Config> config_;
    std::optional<TestServer> server_;
};

// Uploads that bring a byte every 200 ms, far below 4 KiB a second: while their window
// lasts they hold their staging and a GET is answered beside them; then each HTTP/2 upload
// is answered 400 RequestTimeout and its stream ended, as each HTTP/1.1 upload is answered
// and its connection closed. Their staging goes, and no thread spins while their clients
// stay.
TEST_F(SlowUploadsTest, TricklesBelowTheMinimumRateEndWithRequestTimeoutOnBothProtocols) {
    start(1s);
    constexpr int kEach = 3;
    std::vector<std::unique_ptr<H2Upload>> h2;
    std::vector<int> h1;
    for (int i = 0; i < kEach; ++i) {
        h2.push_back(start_h2("h2-" + std::to_string(i)));
        ASSERT_TRUE(h2.back()->connected());
        h1.push_back(start_h1("h1-" + std::to_string(i)));
        ASSERT_GE(h1.back(), 0);
    }
    std::vector<std::string> h1_answers(kEach);
    const auto trickle = [&] {
        for (auto& up : h2) {
            if (!up->closed()) up->send("x");
        }
        for (int i = 0; i < kEach; ++i) {
            if (h1[i] < 0) continue;
            send_text(h1[i], "x");
            pollfd p{h1[i], POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                h1_answers[i] = recv_until_close(h1[i]);
                ::close(h1[i]);
                h1[i] = -1;
            }
        }
        std::this_thread::sleep_for(200ms);
    };
    // Their staging shows once the server has their first bytes, however long that takes.
    EXPECT_TRUE(eventually(
        [&] {
            trickle();
            return staged() > 0;
        },
        60s));
    EXPECT_TRUE(get_answered());
    const auto all_ended = [&] {
        for (const auto& up : h2) {
            if (!up->closed()) return false;
        }
        for (const int fd : h1) {
            if (fd >= 0) return false;
        }
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!all_ended() && std::chrono::steady_clock::now() < until) trickle();
    for (int i = 0; i < kEach; ++i) {
        SCOPED_TRACE(i);
        const H2Upload& up = *h2[i];
        EXPECT_EQ(up.status(), 400);
        EXPECT_NE(up.body().find("<Code>RequestTimeout</Code>"), std::string::npos) << up.body();
        EXPECT_TRUE(up.closed());
        EXPECT_EQ(up.close_code(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
        EXPECT_TRUE(h1_answers[i].starts_with("HTTP/1.1 400")) << h1_answers[i];
        EXPECT_NE(h1_answers[i].find("<Code>RequestTimeout</Code>"), std::string::npos);
    }
    // The HTTP/2 clients stay and keep sending on their ended streams: nothing spins (a
    // spinning thread would use about all of this time).
    const auto cpu = busiest_thread_cpu([&] {
        for (int round = 0; round < 5; ++round) {
            for (auto& up : h2) up->send("x");
            std::this_thread::sleep_for(200ms);
        }
    });
    EXPECT_LT(cpu, 500ms);
    EXPECT_TRUE(eventually([&] { return staged() == 0; }, 60s)) << staged();
    EXPECT_TRUE(get_answered());
}

// An HTTP/2 upload whose client resets its stream, or closes its connection, ends at once
// (long before the body time-out or the receive window): its staging goes.
TEST_F(SlowUploadsTest, AnUploadWhoseClientLeavesEndsAtOnce) {
    start(60s);
    const struct {
        const char* name;
        bool reset;
    } cases[] = {{"stream reset", true}, {"connection closed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<H2Upload> up = start_h2(std::string("left-") + c.name[0]);
        ASSERT_TRUE(up->connected());
        up->send(std::string(8192, 'x'));
        ASSERT_TRUE(eventually([&] {
            up->pump(10ms);
            return staged() > 0;
        }));
        if (c.reset) {
            up->reset();
        } else {
            up->close();
        }
        // At once: well before the body time-out (30 s), with room for a loaded machine.
        EXPECT_TRUE(eventually([&] { return staged() == 0; }, 15s)) << staged();
        EXPECT_TRUE(get_answered());
    }
}

}  // namespace
}  // namespace zendrovad::s3::testing
