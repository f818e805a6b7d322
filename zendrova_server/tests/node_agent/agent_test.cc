#include "zendrovad/node_agent/agent.h"

#include "daemon/process.h"
#include "http/test_certs.h"
#include "node_agent/fake_vllm.h"
#include "support/build_paths.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/runtime/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zendrovad::node_agent {
namespace {

using testing::FakeVllm;
using zendrova_io::Task;
namespace http = zendrova_io::http;

constexpr std::string_view kPage =
    "# TYPE vllm:request_success_total counter\n"
    "vllm:request_success_total{finished_reason=\"stop\"} 10\n"
    "vllm:request_success_total{finished_reason=\"length\"} 5\n"
    "vllm:cache_config_info{block_size=\"16\"} 1.0\n";

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

TEST(TelemetryAddrTest, Choice) {
    const struct {
        const char* name;
        const char* env;  // null: unset
        const char* rpc;
        std::string want;  // the address, or the error text
    } cases[] = {
        {"next to the RPC port", nullptr, "10.0.0.5:9000", "10.0.0.5:9001"},
        {"IPv6, scope not carried", nullptr, "[fe80::1%2]:9000", "[fe80::1]:9001"},
        {"IPv6 loopback", nullptr, "[::1]:9000", "[::1]:9001"},
        {"no adjacent port", nullptr, "10.0.0.5:65535", "rpc port has no adjacent telemetry port"},
        {"variable wins", "127.0.0.1:7000", "10.0.0.5:65535", "127.0.0.1:7000"},
        {"bracketed IPv6 variable", "[::1]:7000", "10.0.0.5:9000", "[::1]:7000"},
        {"host name refused", "localhost:7000", "10.0.0.5:9000", "invalid socket address syntax"},
        {"no port", "127.0.0.1", "10.0.0.5:9000", "invalid socket address syntax"},
        {"not UTF-8: ignored", "\xff:1", "10.0.0.5:9000", "10.0.0.5:9001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("ZENDROVA_TELEMETRY_ADDR", c.env);
        Config config;
        config.rpc_addr = addr(c.rpc);
        auto got = telemetry_addr(config);
        EXPECT_EQ(got ? got->to_string() : got.error(), c.want);
    }
}

// A node snapshot with every member filled, and its exact text.
TEST(SnapshotJsonTest, ByteForByte) {
    NodeSnapshot s;
    s.collected_at_unix_ms = 1765000000123;
    s.node_id = 3;
    s.zendrova.mode = "kv";
    s.zendrova.transport = "h2";
    s.zendrova.data_paths = {"/data/d0", "/data/\"q\""};
    s.zendrova.kv_cache =
        KvCacheStats{1073741824, false, std::nullopt, std::nullopt, std::nullopt, 0, 7};
    TelemetryHistory h;
    h.record(5, std::nullopt, std::nullopt);
    s.zendrova.history = h.snapshot();
    PeerDiscoverySnapshot peer = pending_peer(2, addr("10.0.0.2:9000"));
    peer.status = "rdma_metadata_available";
    peer.latency_ms = 12;
    peer.complete = true;
    peer.rdma_endpoints.push_back(PeerRdmaEndpointSnapshot{1, "fe80::1", 9, 77, true, 4096});
    peer.rdma_endpoints.push_back(PeerRdmaEndpointSnapshot{2, "::", 0, 0, false, std::nullopt});
    s.zendrova.peers = {peer, pending_peer(4, addr("[::1]:9000"))};
    s.hardware.collected_at_unix_ms = 1765000000000;
    s.hardware.collection_status = "available";

    std::string zeros;
    for (size_t i = 0; i + 1 < kBucketCount; ++i) zeros += "0,";
    std::string out;
    ASSERT_TRUE(write_node_snapshot(out, s));
    EXPECT_EQ(out,
              "{\"schema_version\":\"1.2\",\"collected_at_unix_ms\":1765000000123,\"node_id\":3,"
              "\"zendrova\":{\"version\":\"0.8.0\",\"mode\":\"kv\",\"transport\":\"h2\","
              "\"data_paths\":[\"/data/d0\",\"/data/\\\"q\\\"\"],"
              "\"kv_cache\":{\"configured_capacity_bytes\":1073741824,\"attached\":false,"
              "\"slot_bytes\":null,\"slot_count\":null,\"used_slots\":null,\"used_bytes\":0,"
              "\"served_blocks\":7},"
              "\"history\":{\"interval_seconds\":30,\"bucket_count\":2880,"
              "\"samples_collected\":1,\"requests_served\":[" +
                  zeros + "0],\"cached_tokens_served\":[" + zeros +
                  "0]},"
                  "\"peers\":[{\"node_id\":2,\"rpc_addr\":\"10.0.0.2:9000\","
                  "\"status\":\"rdma_metadata_available\",\"latency_ms\":12,\"complete\":true,"
                  "\"rdma_endpoints\":[{\"runtime_id\":1,\"gid\":\"fe80::1\",\"lid\":9,"
                  "\"dct_number\":77,\"kv_slab_ready\":true,\"slot_bytes\":4096},"
                  "{\"runtime_id\":2,\"gid\":\"::\",\"lid\":0,\"dct_number\":0,"
                  "\"kv_slab_ready\":false,\"slot_bytes\":null}],\"error\":null},"
                  "{\"node_id\":4,\"rpc_addr\":\"[::1]:9000\",\"status\":\"pending\","
                  "\"latency_ms\":null,\"complete\":null,\"rdma_endpoints\":[],\"error\":null}]},"
                  "\"hardware\":" +
                  hardware_inventory::to_json(s.hardware) + "}");

    // A storage node: "kv_cache" null; without a history the member is left out.
    s.zendrova.kv_cache.reset();
    s.zendrova.history.reset();
    s.zendrova.peers.clear();
    out.clear();
    ASSERT_TRUE(write_node_snapshot(out, s));
    EXPECT_NE(out.find("\"kv_cache\":null,\"peers\":[]}"), std::string::npos) << out;

    // A path that is not UTF-8 cannot be reported faithfully.
    s.zendrova.data_paths.push_back("/data/\xff");
    out.clear();
    auto refused = write_node_snapshot(out, s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

// Limits no fetch that is answered reaches, however starved the machine (a TLS handshake
// against openssl under a sanitizer can take seconds); a case that tests the deadline
// sets its own.
VllmFetchOptions patient_fetch() {
    VllmFetchOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.deadline = std::chrono::seconds(30);
    return o;
}

TEST(FetchVllmTest, Outcomes) {
    const struct {
        const char* name;
        FakeVllm::Mode mode;
        uint64_t cap;
        int status;        // 0: the fetch fails
        std::string text;  // the body, or a piece of the error text
        std::optional<std::string> content_type;
    } cases[] = {
        {"page", FakeVllm::Mode::kPage, 1 << 20, 200, std::string(kPage),
         "text/plain; version=0.0.4"},
        {"404 is not judged", FakeVllm::Mode::kNotFound, 1 << 20, 404, "no metric", "text/plain"},
        {"hang ends at the deadline", FakeVllm::Mode::kHang, 1 << 20, 0, "exceeded 1500 ms", {}},
        {"closed mid-body", FakeVllm::Mode::kCloseMidBody, 1 << 20, 0, "connection", {}},
        {"body over the cap", FakeVllm::Mode::kPage, 16, 0, "reply body larger than 16", {}},
    };
    auto rt = zendrova_io::testing::make_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVllm vllm(c.mode, std::string(kPage));
        VllmFetchOptions o = patient_fetch();
        o.max_body_bytes = c.cap;
        if (c.mode == FakeVllm::Mode::kHang) o.deadline = std::chrono::milliseconds(1500);
        auto got = zendrova_io::testing::drive(rt, fetch_vllm(vllm.url(), o));
        if (c.status == 0) {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find(c.text), std::string::npos) << got.error();
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(got->body, c.text);
        EXPECT_EQ(got->content_type, c.content_type);
        EXPECT_EQ(vllm.last_target(), "/metrics");
    }
}

// Whatever the URL holds, the error text never shows its user info or query.
TEST(FetchVllmTest, ErrorsNeverShowUrlSecrets) {
    const char* urls[] = {
        "http://admin:hunter2@127.0.0.1:8000/metrics?token=hunter2",
        "ftp://127.0.0.1/metrics?token=hunter2",
        "http://[::1/metrics?token=hunter2",
        "127.0.0.1:8000/metrics?token=hunter2",
        "http://127.0.0.1:1/metrics?token=hunter2",  // nothing listens: connect fails
    };
    auto rt = zendrova_io::testing::make_runtime();
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        auto got = zendrova_io::testing::drive(rt, fetch_vllm(url, patient_fetch()));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().find("hunter2"), std::string::npos) << got.error();
        EXPECT_FALSE(got.error().empty());
    }
}

// A vLLM metrics endpoint over TLS: openssl s_server on 127.0.0.1 with the test server
// certificate, answering GET /metrics with the page as a whole HTTP reply from a file.
class TlsVllm {
public:
    TlsVllm(const zendrova_io::testing::TestCerts& certs, std::string_view page)
        : dir_("zv-tls-vllm") {
        std::ofstream(dir_.path() + "/metrics", std::ios::binary)
            << "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n\r\n"
            << page;
        const std::string cmd = "cd " + dir_.path() +
                                " && exec openssl s_server -HTTP -accept 127.0.0.1:0 -cert " +
                                certs.path("server.pem") + " -key " + certs.path("server.key");
        server_.emplace(std::vector<std::string>{"/bin/sh", "-c", cmd}, dir_.path() + "/s_server");
        if (!server_->wait_for_output("ACCEPT 127.0.0.1:", std::chrono::seconds(20))) return;
        const std::string out = server_->out();
        const size_t at =
            out.find("ACCEPT 127.0.0.1:") + std::string_view("ACCEPT 127.0.0.1:").size();
        port_ = std::stoi(out.substr(at, out.find('\n', at) - at));
    }

    bool ok() const { return port_ != 0; }
    std::string url(const std::string& rest = "/metrics") const {
        return "https://127.0.0.1:" + std::to_string(port_) + rest;
    }

private:
    zendrova_io::testing::TempDir dir_;
    std::optional<zendrovad::testing::Child> server_;
    int port_ = 0;
};

// An https URL is fetched over TLS and its server verified: against the roots given, or
// the system's by default, which do not hold the test CA.
TEST(FetchVllmTest, HttpsIsVerified) {
    zendrova_io::testing::TestCerts certs;
    if (!certs.ok()) GTEST_SKIP() << "the openssl command is not available";
    TlsVllm vllm(certs, kPage);
    ASSERT_TRUE(vllm.ok());
    const struct {
        const char* name;
        http::TlsConnector roots;
        std::string url;
        bool verified;
    } cases[] = {
        {"trusted", certs.connector({"http/1.1"}), vllm.url(), true},
        {"another CA", certs.connector({"http/1.1"}, false), vllm.url("/metrics?token=hunter2"),
         false},
        {"the system's roots", nullptr, vllm.url("/metrics?token=hunter2"), false},
    };
    auto rt = zendrova_io::testing::make_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VllmFetchOptions o = patient_fetch();
        o.tls = c.roots;
        auto got = zendrova_io::testing::drive(rt, fetch_vllm(c.url, o));
        if (!c.verified) {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find("certificate verify failed"), std::string::npos)
                << got.error();
            EXPECT_EQ(got.error().find("hunter2"), std::string::npos) << got.error();
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->status, 200);
        EXPECT_EQ(got->content_type, "text/plain; version=0.0.4");
        EXPECT_EQ(got->body, kPage);
    }
}

TEST(SampleOnceTest, RecordsEveryTick) {
    FakeVllm page(FakeVllm::Mode::kPage, std::string(kPage));
    FakeVllm missing(FakeVllm::Mode::kNotFound);
    auto state = std::make_shared<AgentState>();
    state->fetch = patient_fetch();
    uint64_t served = 100;
    state->kv_stats = [&served] { return KvCacheStats{.served_blocks = served}; };
    auto rt = zendrova_io::testing::make_runtime();
    const auto tick = [&](const std::string& url, uint64_t blocks) {
        served = blocks;
        state->vllm_metrics_url = url;
        zendrova_io::testing::drive(rt, sample_once(state));
    };
    tick(page.url(), 100);
    tick(page.url(), 103);     // 3 blocks of 16 tokens; requests 15 → 15
    tick(missing.url(), 104);  // 404: no readings from vLLM, blocks still taken
    tick(page.url(), 105);     // requests reading came back: 0; 1 block
    const TelemetryHistorySnapshot s = state->history->history.snapshot();
    EXPECT_EQ(s.samples_collected, 4u);
    const auto last4 = [](const std::vector<uint64_t>& v) {
        return std::vector<uint64_t>(v.end() - 4, v.end());
    };
    EXPECT_EQ(last4(s.requests_served), (std::vector<uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(last4(s.cached_tokens_served), (std::vector<uint64_t>{0, 48, 0, 16}));
}

// Gets `url` over HTTP/1.1 and reads the body.
struct Reply {
    int status = 0;
    std::optional<std::string> content_type;
    std::optional<std::string> allow;
    std::string body;
    std::string error;
};

Task<Reply> get(std::string url, http::TlsConnector connector = nullptr) {
    Reply r;
    auto sent = co_await http::http_get(url, connector);
    if (!sent) {
        r.error = sent.error().message();
        co_return r;
    }
    r.status = sent->status;
    if (auto ct = sent->headers.get("content-type")) r.content_type = std::string(*ct);
    if (auto a = sent->headers.get("allow")) r.allow = std::string(*a);
    auto body = co_await sent->read_all(64 << 20);
    if (body) r.body.assign(reinterpret_cast<const char*>(body->data()), body->size());
    co_return r;
}

Task<Reply> post(std::string authority, std::string target) {
    Reply r;
    auto parsed = http::Url::parse("http://" + authority + target);
    auto resolved = co_await http::resolve(parsed->host, parsed->port);
    http::H1Client client(http::tcp_dialer(*resolved), parsed->authority);
    http::ClientRequest req;
    req.method = "POST";
    req.target = target;
    auto sent = co_await client.send(std::move(req));
    if (sent) {
        r.status = sent->status;
        if (auto a = sent->headers.get("allow")) r.allow = std::string(*a);
    }
    co_return r;
}

// An agent served on this thread's event loop from a fixture machine, on 127.0.0.1:0.
class AgentTest : public ::testing::Test {
protected:
    // Starts serve_on; returns "127.0.0.1:<port>".
    std::string start(std::vector<std::filesystem::path> data_dirs,
                      http::TlsAcceptor acceptor = nullptr,
                      http::TlsConnector vllm_roots = nullptr) {
        auto config = std::make_shared<Config>();
        config->self_id = 1;
        config->data_dirs = std::move(data_dirs);
        config->rpc_addr = addr("127.0.0.1:9000");
        auto listener = bind_telemetry_listener(addr("127.0.0.1:0"));
        EXPECT_TRUE(listener);
        const std::string authority = http::format_socket_addr(listener->local_addr());
        AgentOptions options;
        options.inventory.root = std::string(zendrova_io::testing::build_paths::testdata_dir) +
                                 "/hardware_inventory/host";
        options.inventory.nvidia_smi.program = "/nonexistent/nvidia-smi";
        options.fetch = patient_fetch();
        options.fetch.tls = std::move(vllm_roots);
        zendrova_io::spawn(wrap(serve_on(std::move(*listener), addr("127.0.0.1:0"), config,
                                         std::move(acceptor), nullptr, {}, options)));
        return authority;
    }
    static Task<void> wrap(Task<zendrova_io::Result<void, std::string>> serving) {
        auto ended = co_await std::move(serving);
        ADD_FAILURE() << "agent ended: " << (ended ? "" : ended.error());
    }
    Reply fetch(const std::string& url, http::TlsConnector c = nullptr) {
        return zendrova_io::testing::drive(rt_, get(url, std::move(c)));
    }

    zendrova_io::Runtime rt_ = zendrova_io::testing::make_runtime();
};

TEST_F(AgentTest, Routes) {
    FakeVllm vllm(FakeVllm::Mode::kNotFound);
    ScopedEnv env("ZENDROVA_VLLM_METRICS_URL", vllm.url("/metrics").c_str());
    const std::string base = "http://" + start({"/data/d0"});

    const Reply first = fetch(base + "/v1/telemetry/zendrova");
    ASSERT_EQ(first.status, 200) << first.error << first.body;
    EXPECT_EQ(first.content_type, "application/json");
    const auto doc = nlohmann::ordered_json::parse(first.body);
    EXPECT_EQ(doc["schema_version"], "1.2");
    EXPECT_EQ(doc["node_id"], 1);
    EXPECT_EQ(doc["zendrova"]["mode"], "storage");
    EXPECT_EQ(doc["zendrova"]["transport"], "h2");
    EXPECT_EQ(doc["zendrova"]["data_paths"], nlohmann::json::array({"/data/d0"}));
    EXPECT_TRUE(doc["zendrova"]["kv_cache"].is_null());
    EXPECT_EQ(doc["zendrova"]["history"]["requests_served"].size(), kBucketCount);
    EXPECT_EQ(doc["zendrova"]["peers"], nlohmann::json::array());
    EXPECT_EQ(doc["hardware"]["system"]["hostname"], "node-a");

    // Per request: the time; fixed at start: the inventory with its own time stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto again = nlohmann::ordered_json::parse(fetch(base + "/v1/telemetry/zendrova").body);
    EXPECT_NE(again["collected_at_unix_ms"], doc["collected_at_unix_ms"]);
    EXPECT_EQ(again["hardware"], doc["hardware"]);

    const Reply passed = fetch(base + "/v1/telemetry/vllm");
    EXPECT_EQ(passed.status, 404);
    EXPECT_EQ(passed.content_type, "text/plain");
    EXPECT_EQ(passed.body, "no metric");

    EXPECT_EQ(fetch(base + "/v1/telemetry/other").status, 404);
    const Reply refused =
        zendrova_io::testing::drive(rt_, post(base.substr(7), "/v1/telemetry/zendrova"));
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.allow, "GET,HEAD");
}

TEST_F(AgentTest, VllmUnreachableAndBadPath) {
    ScopedEnv env("ZENDROVA_VLLM_METRICS_URL", "http://u:hunter2@127.0.0.1:1/metrics?k=hunter2");
    const std::string base = "http://" + start({"/data/\xff"});

    const Reply snapshot = fetch(base + "/v1/telemetry/zendrova");
    EXPECT_EQ(snapshot.status, 500);
    EXPECT_EQ(snapshot.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(snapshot.body, "path contains invalid UTF-8 characters");

    const Reply passed = fetch(base + "/v1/telemetry/vllm");
    EXPECT_EQ(passed.status, 502);
    EXPECT_EQ(passed.content_type, "text/plain; charset=utf-8");
    EXPECT_FALSE(passed.body.empty());
    EXPECT_EQ(passed.body.find("hunter2"), std::string::npos) << passed.body;
}

// Over TLS the port presents the RPC certificate; a client that speaks only HTTP/1.1 (and
// so gets no ALPN answer from an "h2" acceptor) is served too.
TEST_F(AgentTest, TlsServesHttp11Clients) {
    zendrova_io::testing::TestCerts certs;
    if (!certs.ok()) GTEST_SKIP() << "the openssl command is not available";
    const std::string authority = start({"/data/d0"}, certs.acceptor({"h2"}));

    const Reply tls =
        fetch("https://" + authority + "/v1/telemetry/zendrova", certs.connector({"http/1.1"}));
    EXPECT_EQ(tls.status, 200) << tls.error;
    EXPECT_NO_THROW((void)nlohmann::json::parse(tls.body));
    // Plain HTTP gets nothing from the TLS port.
    EXPECT_NE(fetch("http://" + authority + "/v1/telemetry/zendrova").status, 200);
}

// The route passes an https page through, and answers 502 with the reason when the
// server's certificate is not one the system trusts.
TEST_F(AgentTest, VllmOverTls) {
    zendrova_io::testing::TestCerts certs;
    if (!certs.ok()) GTEST_SKIP() << "the openssl command is not available";
    TlsVllm vllm(certs, kPage);
    ASSERT_TRUE(vllm.ok());
    {
        ScopedEnv env("ZENDROVA_VLLM_METRICS_URL", vllm.url().c_str());
        const std::string base = "http://" + start({"/data/d0"}, nullptr, certs.connector({}));
        const Reply passed = fetch(base + "/v1/telemetry/vllm");
        EXPECT_EQ(passed.status, 200) << passed.error << passed.body;
        EXPECT_EQ(passed.content_type, "text/plain; version=0.0.4");
        EXPECT_EQ(passed.body, kPage);
    }
    ScopedEnv env("ZENDROVA_VLLM_METRICS_URL", vllm.url("/metrics?k=hunter2").c_str());
    const std::string base = "http://" + start({"/data/d0"});
    const Reply refused = fetch(base + "/v1/telemetry/vllm");
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
    EXPECT_NE(refused.body.find("certificate verify failed"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find("hunter2"), std::string::npos) << refused.body;
}

TEST(ListenerTest, PortInUseEndsServe) {
    auto taken = bind_telemetry_listener(addr("127.0.0.1:0"));
    ASSERT_TRUE(taken);
    const std::string where = http::format_socket_addr(taken->local_addr());
    auto rt = zendrova_io::testing::make_runtime();
    auto config = std::make_shared<Config>();
    auto ended = zendrova_io::testing::drive(rt, serve(config, TlsMaterial(), {}, addr(where), {}));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace zendrovad::node_agent
