#include "zendrovad/node_agent/discovery.h"

#include "support/runtime_support.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace zendrovad::node_agent {
namespace {

using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::rpc::LocalRdmaEndpoint;
using zendrova_io::rpc::RdmaEndpointsReply;

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

TEST(PeerTargetsTest, Rules) {
    Config storage;
    storage.self_id = 1;
    storage.nodes = {{0, "10.0.0.1:9000", 1}, {1, "10.0.0.2:9000", 1}, {2, "10.0.0.3:9000", 1}};
    EXPECT_EQ(configured_peer_targets(storage),
              (std::vector<PeerTarget>{{0, addr("10.0.0.1:9000")}, {2, addr("10.0.0.3:9000")}}));

    // In kv mode the kv agents are the peers, numbered by position.
    Config kv = storage;
    kv.mode = Mode::kKv;
    kv.kv_agents = {addr("10.1.0.1:7000"), addr("10.1.0.2:7000"), addr("10.1.0.3:7000")};
    EXPECT_EQ(configured_peer_targets(kv),
              (std::vector<PeerTarget>{{0, addr("10.1.0.1:7000")}, {2, addr("10.1.0.3:7000")}}));

    // The agent probes only over RDMA with the DCT backend.
    const struct {
        const char* name;
        TransportMode transport;
        std::optional<RdmaBackend> backend;
        size_t targets;
    } cases[] = {
        {"h2", TransportMode::kH2, RdmaBackend::kDct, 0},
        {"rdma without [rdma]", TransportMode::kRdma, std::nullopt, 0},
        {"rdma over ucx", TransportMode::kRdma, RdmaBackend::kUcx, 0},
        {"rdma over dct", TransportMode::kRdma, RdmaBackend::kDct, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = storage;
        config.transport = c.transport;
        if (c.backend) config.rdma = RdmaToml{.backend = *c.backend};
        EXPECT_EQ(agent_peer_targets(config).size(), c.targets);
    }
}

TEST(PeerSnapshotTest, GidText) {
    const struct {
        std::array<uint8_t, 16> bytes;
        const char* text;
    } cases[] = {
        {{}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0, 0, 0, 0, 0, 1}, "fe80::abc:0:0:1"},
        {{0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}, "1:0:2::3:0:0"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "::ffff:10.0.0.1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, "::a00:1"},
        {{0x20, 1, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ipv6_text(c.bytes), c.text);
    }
}

// One attempt's outcome as the fake peer gives it.
struct Step {
    enum class Kind { kReply, kError, kSilent } kind;
    RdmaEndpointsReply reply;
};

RdmaEndpointsReply table(bool complete, std::vector<uint32_t> dct_numbers) {
    RdmaEndpointsReply r;
    r.complete = complete;
    for (uint32_t n : dct_numbers) {
        LocalRdmaEndpoint e;
        e.runtime_id = static_cast<uint16_t>(n);
        e.dct_num = n;
        e.lid = 7;
        e.gid[15] = 1;
        e.dc_key = 0x5ec2e7;  // never copied
        if (n % 2 == 0) e.kv_slab = zendrova_io::rpc::SlabMeta{0x1000, 42, 4096};
        r.endpoints.push_back(e);
    }
    return r;
}

// Peers that answer from a script, one step per attempt, counting the attempts.
struct ScriptedPeers {
    std::map<uint16_t, std::vector<Step>> scripts;
    std::map<uint16_t, int> calls;

    EndpointLookupFactory factory() {
        return [this](const PeerTarget& t, zendrova_io::http::TlsConnector) -> EndpointLookup {
            return [this, id = t.node_id]() { return answer(this, id); };
        };
    }
    static Task<Result<RdmaEndpointsReply, std::string>> answer(ScriptedPeers* self, uint16_t id) {
        const int n = self->calls[id]++;
        const Step step = self->scripts[id].at(static_cast<size_t>(n));
        switch (step.kind) {
            case Step::Kind::kReply:
                co_return step.reply;
            case Step::Kind::kError:
                co_return zendrova_io::unexpected(std::string("connect failed: refused"));
            case Step::Kind::kSilent:
                co_await zendrova_io::sleep(std::chrono::seconds(60));
                co_return zendrova_io::unexpected(std::string("late"));
        }
        co_return zendrova_io::unexpected(std::string("unreachable"));
    }
};

// Every target is probed at once; each entry ends in the status of its script.
TEST(DiscoveryTest, StatusesAndAttempts) {
    using K = Step::Kind;
    ScriptedPeers peers;
    peers.scripts = {
        {1, {{K::kReply, table(true, {4, 5})}}},
        {2, {{K::kReply, table(true, {})}}},
        {3,
         {{K::kReply, table(false, {1})},
          {K::kReply, table(false, {2})},
          {K::kReply, table(false, {3})}}},
        {4, {{K::kError, {}}, {K::kError, {}}, {K::kError, {}}}},
        {5, {{K::kReply, table(false, {1})}, {K::kSilent, {}}, {K::kSilent, {}}}},
        {6, {{K::kError, {}}, {K::kReply, table(true, {})}}},
    };
    std::vector<PeerTarget> targets;
    auto list = std::make_shared<PeerList>();
    for (uint16_t id = 1; id <= 6; ++id) {
        targets.push_back({id, addr("10.0.0." + std::to_string(id) + ":9000")});
        list->entries.push_back(pending_peer(id, targets.back().rpc_addr));
    }
    auto rt = zendrova_io::testing::make_runtime();
    const auto start = std::chrono::steady_clock::now();
    zendrova_io::testing::drive(rt, discover_peers_once(list, targets, nullptr, peers.factory()));
    // The slowest probe: a reply, a pause, two 2 s time-outs with a pause between.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4700));

    const struct {
        const char* status;
        int calls;
        std::optional<bool> complete;
        std::vector<uint32_t> dct_numbers;
        std::optional<std::string> error;
    } want[] = {
        {"rdma_metadata_available", 1, true, {4, 5}, std::nullopt},
        {"rpc_reachable", 1, true, {}, std::nullopt},
        {"metadata_incomplete", 3, false, {3}, std::nullopt},
        {"unreachable", 3, std::nullopt, {}, "connect failed: refused"},
        {"timed_out", 3, std::nullopt, {}, "peer metadata lookup exceeded 2s"},
        {"rpc_reachable", 2, true, {}, std::nullopt},
    };
    ASSERT_EQ(list->entries.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const PeerDiscoverySnapshot& got = list->entries[i];
        SCOPED_TRACE(got.node_id);
        EXPECT_EQ(got.node_id, i + 1);
        EXPECT_EQ(got.status, want[i].status);
        EXPECT_EQ(peers.calls[got.node_id], want[i].calls);
        EXPECT_EQ(got.complete, want[i].complete);
        EXPECT_EQ(got.error, want[i].error);
        ASSERT_TRUE(got.latency_ms);
        std::vector<uint32_t> dct;
        for (const PeerRdmaEndpointSnapshot& e : got.rdma_endpoints) dct.push_back(e.dct_number);
        EXPECT_EQ(dct, want[i].dct_numbers);
    }
    // A silent peer's last attempt lasted the whole time-out: its own, not the probe's two
    // time-outs and the pauses (a loaded machine may make it late by up to that).
    EXPECT_GE(*list->entries[4].latency_ms, 2000u);
    EXPECT_LT(*list->entries[4].latency_ms, 2 * 2000u);
    // Endpoints keep what the snapshot shows and nothing else.
    EXPECT_EQ(list->entries[0].rdma_endpoints[0],
              (PeerRdmaEndpointSnapshot{4, "::1", 7, 4, true, 4096}));
    EXPECT_EQ(list->entries[0].rdma_endpoints[1],
              (PeerRdmaEndpointSnapshot{5, "::1", 7, 5, false, std::nullopt}));
}

TEST(DiscoveryTest, NoTargetsSendsNothing) {
    ScriptedPeers peers;
    auto list = std::make_shared<PeerList>();
    auto rt = zendrova_io::testing::make_runtime();
    zendrova_io::testing::drive(rt, discover_peers_once(list, {}, nullptr, peers.factory()));
    EXPECT_TRUE(peers.calls.empty());
    EXPECT_TRUE(list->entries.empty());
}

}  // namespace
}  // namespace zendrovad::node_agent
