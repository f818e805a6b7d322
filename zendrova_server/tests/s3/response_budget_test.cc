// Many concurrent GETs of one large object through a response budget far smaller than
// they would hold together, served on 127.0.0.1 over a temporary 4+2 set: none waits on
// memory it holds itself, and an answer that has begun is never starved, so each ends
// whole or 503 SlowDown before its head (never cut after it), over HTTP/1.1 and over one
// HTTP/2 connection, and the node serves GETs afterwards.

#include "http/test_server.h"
#include "s3/s3_fixture.h"
#include "support/runtime_support.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using zendrova_io::Task;
using zendrova_io::testing::connect_blocking;
using zendrova_io::testing::drive;
using zendrova_io::testing::eventually;
using zendrova_io::testing::recv_until_close;
using zendrova_io::testing::send_text;
using zendrova_io::testing::TestServer;

constexpr size_t kMiB = 1024 * 1024;

// `size` bytes of a fixed pseudo-random sequence, so that a misplaced stripe shows.
std::string random_data(size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : data) c = static_cast<char>(rng());
    return data;
}

// What one GET got: its status, and its body (all that came after the head).
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    bool failed = false;  // the body's stream failed (an HTTP/2 stream reset)
};

// A signed GET of `target` on `client`'s connection, its body read at full speed.
Task<Answer> h2_get(zendrova_io::http::H2Client client, std::string target) {
    zendrova_io::http::Request signed_req = signed_request("GET", std::move(target));
    zendrova_io::http::ClientRequest req;
    req.method = signed_req.method;
    req.target = signed_req.target;
    req.headers = signed_req.headers;
    auto sent = co_await client.send(std::move(req));
    Answer a;
    if (!sent) {
        a.failed = true;
        co_return a;
    }
    a.status = sent->status;
    auto body = co_await sent->read_all(uint64_t{1} << 30);
    if (!body) {
        a.failed = true;
        co_return a;
    }
    a.body = std::string(body->as_string_view());
    co_return a;
}

// `n` concurrent GETs of `target`, all streams of one HTTP/2 connection.
Task<std::vector<Answer>> h2_gets(zendrova_io::http::H2Client client, std::string target, int n) {
    std::vector<Task<Answer>> gets;
    for (int i = 0; i < n; ++i) gets.push_back(h2_get(client, target));
    co_return co_await zendrova_io::when_all(std::move(gets));
}

class ResponseBudgetTest : public ::testing::Test {
protected:
    void put_object(const std::string& bucket, const std::string& key, const std::string& data) {
        zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
        auto engine = cluster_.make_engine();
        zendrova_io::BucketMeta meta;
        meta.created_ms = meta.versioning_updated_ms = zendrova_storage::now_ms();
        auto made = drive(rt, engine->create_bucket(bucket, meta));
        ASSERT_TRUE(made.has_value()) << made.error().message();
        zendrova_io::RopeByteStream body(
            std::vector<zendrova_io::Bytes>{zendrova_io::Bytes::copy_from(data)});
        auto put = drive(rt, engine->put(bucket, key, data.size(), body, std::nullopt));
        ASSERT_TRUE(put.has_value()) << put.error().message();
    }

    void start(zendrova_io::http::ServerOptions options) {
        server_.emplace(
            [this] {
                return build_router(cluster_.make_state(), cluster_.config()).into_handler();
            },
            options);
    }

    // A signed GET of `target` on a connection of its own, read until the server closes
    // it (or nothing comes for `patience`).
    Answer get(const std::string& target, std::chrono::milliseconds patience) const {
        zendrova_io::http::Request r = signed_request("GET", target);
        r.headers.append("connection", "close");
        std::string head = r.method + " " + r.target + " HTTP/1.1\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        const int fd = connect_blocking(server_->port(), static_cast<int>(patience.count()));
        if (fd < 0) return {};
        send_text(fd, head + "\r\n");
        const std::string all = recv_until_close(fd);
        ::close(fd);
        Answer a;
        const size_t end = all.find("\r\n\r\n");
        if (all.size() < 12 || end == std::string::npos) return a;
        a.status = std::stoi(all.substr(9, 3));
        a.head = all.substr(0, end);
        a.body = all.substr(end + 4);
        return a;
    }

    // `n` concurrent GETs of `target`, all streams of one HTTP/2 connection, their bodies
    // read at full speed.
    std::vector<Answer> h2_answers(const std::string& target, int n) const {
        zendrova_io::Runtime rt = zendrova_io::testing::make_runtime();
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(server_->port());
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_storage addr{};
        std::memcpy(&addr, &sin, sizeof sin);
        zendrova_io::http::H2Client client(zendrova_io::http::tcp_dialer(addr), "127.0.0.1",
                                           "http");
        std::vector<Answer> answers = drive(rt, h2_gets(client, target, n));
        client.close();
        return answers;
    }

    TestCluster cluster_;
    std::optional<TestServer> server_;
};

TEST_F(ResponseBudgetTest, ConcurrentGetsBeyondTheBudgetEndWholeAndTheNodeServesOn) {
    // Eight stripes of 4 MiB of data: two full rounds of shard reads (a 4 MiB read per
    // disk), so each GET asks for rounds while what it read before is still queued for its
    // client.
    const std::string data = random_data(32 * kMiB, 41);
    put_object("budget", "big", data);
    zendrova_io::http::ServerOptions options;
    // Room for the full rounds of about three GETs, shared by twelve.
    options.response_budget = 64 * kMiB;
    options.connection_budget = 64 * kMiB;
    start(options);

    constexpr int kGets = 12;
    std::vector<Answer> answers(kGets);
    std::vector<std::thread> clients;
    for (int i = 0; i < kGets; ++i) {
        clients.emplace_back([&, i] { answers[i] = get("/budget/big", std::chrono::seconds(30)); });
    }
    for (std::thread& t : clients) t.join();
    int whole = 0;
    for (int i = 0; i < kGets; ++i) {
        SCOPED_TRACE("GET " + std::to_string(i));
        const Answer& a = answers[i];
        if (a.status == 503) {
            EXPECT_NE(a.body.find("<Code>SlowDown</Code>"), std::string::npos) << a.body;
            continue;
        }
        ASSERT_EQ(a.status, 200) << a.head;
        EXPECT_EQ(a.body.size(), data.size());
        EXPECT_TRUE(a.body == data);
        ++whole;
    }
    EXPECT_GT(whole, 0);

    // Every client gone, the node holds nothing and serves the next GET whole.
    EXPECT_TRUE(eventually([] { return zendrova_io::response_memory_in_use() == 0; }))
        << zendrova_io::response_memory_in_use();
    const Answer after = get("/budget/big", std::chrono::seconds(30));
    EXPECT_EQ(after.status, 200) << after.head;
    EXPECT_TRUE(after.body == data);
}

TEST_F(ResponseBudgetTest, GetsPastTheBudgetEndWholeOrAreRefusedBeforeTheirHead) {
    // A few stripes each; the budget holds the first rounds of a few GETs of the dozens
    // asking, and a short wait bound makes those that find no room give up while others
    // are still in their bodies.
    const std::string data = random_data(3 * kMiB + 12345, 45);
    put_object("past", "obj", data);
    zendrova_io::http::ServerOptions options;
    options.response_budget = 12 * kMiB;
    options.connection_budget = 12 * kMiB;
    options.budget_wait = std::chrono::seconds(1);
    start(options);

    constexpr int kGets = 32;
    const struct {
        const char* name;
        bool h2;  // all GETs on one HTTP/2 connection, else a connection each
    } cases[] = {{"HTTP/1.1", false}, {"HTTP/2, one connection", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Answer> answers(kGets);
        if (c.h2) {
            answers = h2_answers("/past/obj", kGets);
        } else {
            std::vector<std::thread> clients;
            for (int i = 0; i < kGets; ++i) {
                clients.emplace_back(
                    [&, i] { answers[i] = get("/past/obj", std::chrono::seconds(30)); });
            }
            for (std::thread& t : clients) t.join();
        }
        int whole = 0;
        for (int i = 0; i < kGets; ++i) {
            SCOPED_TRACE("GET " + std::to_string(i));
            const Answer& a = answers[i];
            ASSERT_FALSE(a.failed) << "cut after its head";
            if (a.status == 503) {
                EXPECT_NE(a.body.find("<Code>SlowDown</Code>"), std::string::npos) << a.body;
                continue;
            }
            ASSERT_EQ(a.status, 200) << a.head;
            EXPECT_EQ(a.body.size(), data.size()) << "cut after its head";
            EXPECT_TRUE(a.body == data);
            ++whole;
        }
        EXPECT_GT(whole, 0);
        EXPECT_TRUE(eventually([] { return zendrova_io::response_memory_in_use() == 0; }))
            << zendrova_io::response_memory_in_use();
    }
}

// Many GETs of a large object on one HTTP/2 connection whose windows stay open, more than
// its share holds: those that find no room are refused before their head, and every answer
// that began ends whole, none cut because the connection's other streams hold the memory.
TEST_F(ResponseBudgetTest, ManyStreamsOfOneConnectionAreNeverCutAfterTheirHead) {
    // Five stripes of 4 MiB of data: rounds of one, two and (after one its carries serve)
    // four units per disk, the last larger than what the answer held when it began.
    const std::string data = random_data(20 * kMiB, 47);
    put_object("many", "obj", data);
    zendrova_io::http::ServerOptions options;
    options.response_budget = 256 * kMiB;
    options.connection_budget = 48 * kMiB;
    options.budget_wait = std::chrono::seconds(1);
    start(options);
    constexpr int kGets = 24;
    const std::vector<Answer> answers = h2_answers("/many/obj", kGets);
    int whole = 0;
    for (int i = 0; i < kGets; ++i) {
        SCOPED_TRACE("GET " + std::to_string(i));
        const Answer& a = answers[i];
        EXPECT_FALSE(a.failed) << "cut after its head";
        if (a.status == 503) continue;
        EXPECT_EQ(a.status, 200) << a.head;
        EXPECT_EQ(a.body.size(), data.size()) << "cut after its head";
        whole += a.body == data ? 1 : 0;
    }
    EXPECT_GT(whole, 0);
    EXPECT_TRUE(eventually([] { return zendrova_io::response_memory_in_use() == 0; }))
        << zendrova_io::response_memory_in_use();
}

}  // namespace
}  // namespace zendrovad::s3::testing
