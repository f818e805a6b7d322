// A zendrovad started in the kv mode: its start-up failures, and the /v1/kv protocol over
// its RPC port with HTTP/1.1 (curl) and HTTP/2 (our client).

#include "daemon/daemon_fixture.h"
#include "support/runtime_support.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/rpc/kv_messages.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;
namespace http = zendrova_io::http;
namespace rpc = zendrova_io::rpc;
using rpc::KvRequest;
using rpc::KvResponse;
using zendrova_io::testing::slurp;

// Runs a zendrovad configured for the kv mode and checks how it fails to start and how it answers
// requests. The helpers encode a request, send it to /v1/kv on the node's RPC port and decode the
// reply, one through a curl process and the other through an in-process HTTP/2 client. The tests
// write a configuration, start the node and wait for its serving line before sending anything,
// except for the start-up failures, which wait for the process to exit. Slab state lives in the
// node, so the order of requests within a test matters.
class KvModeTest : public DaemonFixture {
protected:
    // A kv node on rpc_port_ with `slab` as its [kv_slab] body.
    std::string kv_config(const std::string& slab) {
        // The table header comes last because TOML gives every key after it to that table; "mode"
        // has to stand above it to stay a top-level key.
        return config_text(1, 0) + "mode = \"kv\"\n[kv_slab]\n" + slab + "\n";
    }
    std::string rpc_url() const {
        return "http://127.0.0.1:" + std::to_string(rpc_port_) + "/v1/kv";
    }

    // One request through curl over HTTP/1.1: the status and the decoded reply.
    std::pair<int, KvResponse> curl(const KvRequest& request) {
        // Both paths are the same for every call, so calls must follow one another, as they do
        // here.
        const std::string in = dir() + "/req.bin", out = dir() + "/reply.bin";
        auto bytes = rpc::encode(request);
        // The stream is a temporary, closed at the end of this statement, so the whole request is
        // on disk before curl opens the file.
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()),
                   static_cast<std::streamsize>(bytes->size()));
        // The body goes to the file named by -o, which leaves only the status from -w on stdout.
        // --data-binary makes this a POST and sends the bytes unaltered.
        Child c(
            {"/usr/bin/curl", "-s", "--http1.1", "-o", out, "-w", "%{http_code}", "--data-binary",
             "@" + in, "-H", "content-type: application/octet-stream", rpc_url()},
            dir() + "/curl");
        EXPECT_EQ(c.wait(30s), 0) << c.err();
        const std::string body = slurp(out);
        auto reply = rpc::decode<KvResponse>(
            std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        EXPECT_TRUE(reply.has_value());
        // A reply that does not decode has already been recorded as a failure, and an empty
        // KvResponse stands in so that the caller can go on.
        return {std::stoi(c.out()), reply ? *reply : KvResponse{}};
    }

    // Requests in order over one HTTP/2 connection; the replies of those answered 200.
    std::vector<KvResponse> h2(const std::vector<KvRequest>& requests) {
        auto rt = zendrova_io::testing::make_runtime();
        return zendrova_io::testing::drive(rt, h2_exchange(rpc_port_, requests));
    }

    // The requests are taken by value so that the coroutine's frame owns them across its
    // suspensions, whatever becomes of the caller's vector.
    static zendrova_io::Task<std::vector<KvResponse>> h2_exchange(uint16_t port,
                                                                  std::vector<KvRequest> requests) {
        auto addr = http::parse_socket_addr("127.0.0.1:" + std::to_string(port));
        http::H2Client client = http::h2_client_for(*addr, nullptr);
        std::vector<KvResponse> out;
        // Each reply is read to its end before the next request is sent, so a later request sees
        // the effect of an earlier one, as a Lookup after a Commit needs.
        for (const KvRequest& r : requests) {
            http::ClientRequest req;
            req.method = "POST";
            req.target = "/v1/kv";
            req.body = http::Body::full(zendrova_io::Bytes::from_vector(*rpc::encode(r)));
            auto reply = co_await client.send(std::move(req));
            if (!reply) {
                // The ASSERT macros contain a plain return, which a coroutine may not use; the
                // failure is recorded and co_return ends the exchange.
                ADD_FAILURE() << reply.error().message();
                co_return out;
            }
            EXPECT_EQ(reply->status, 200);
            // Reads at most 1 MiB. If that fails the exchange stops, and the caller gets fewer
            // replies than it sent requests.
            auto body = co_await reply->read_all(1 << 20);
            if (!body) co_return out;
            auto decoded = rpc::decode<KvResponse>(body->span());
            EXPECT_TRUE(decoded.has_value());
            if (decoded) out.push_back(*decoded);
        }
        co_return out;
    }
};

TEST_F(KvModeTest, StartUpFailuresEndTheRuntime) {
    // Stays listening until the test ends, so the case that uses its port finds the address taken.
    PortHolder held(true);
    const struct {
        const char* what;
        std::string slab;
        uint16_t rpc_port;
        // The table copies rpc_port_ before the loop starts to overwrite it. 17179869184 is 2^34,
        // and times 2^30 bytes that makes 2^64, one more than 64 bits hold. Port 65535 is the
        // highest there is, so no port follows it for telemetry.
        std::string text;
    } cases[] = {
        {"no capacity", "reserve_ttl_secs = 5", rpc_port_,
         "runtime exited: [kv_slab] set cpu_ram_frac or capacity_gb"},
        {"capacity beyond 64 bits", "capacity_gb = 17179869184", rpc_port_,
         "runtime exited: [kv_slab] capacity_gb 17179869184 is more bytes than 64 bits hold"},
        {"a fraction out of range", "cpu_ram_frac = 1.5", rpc_port_,
         "runtime exited: [kv_slab] cpu_ram_frac must be in (0.0, 1.0], got 1.5"},
        {"rpc port held", "capacity_gb = 0", held.port(),
         "runtime exited: kv-tcp: bind rpc on 127.0.0.1:" + std::to_string(held.port()) +
             ": Address already in use (os error 98)"},
        // The node agent's own text, with no context around it.
        {"no telemetry port beside the rpc port", "capacity_gb = 0", 65535,
         "runtime exited: rpc port has no adjacent telemetry port runtime_id=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be set before kv_config, which reads rpc_port_ while it builds the text.
        rpc_port_ = c.rpc_port;
        auto node = start(write_config(kv_config(c.slab)));
        EXPECT_EQ(node->wait(60s), 1);
        EXPECT_NE(node->out().find(c.text), std::string::npos) << node->out();
    }
}

// A one-slot slab (capacity 0), end to end: discovery, sizing, and the slot's life over
// both protocols, each request's effect seen through the other.
TEST_F(KvModeTest, ServesTheProtocolOverHttp1AndHttp2) {
    auto node = start(write_config(kv_config("capacity_gb = 0\nreserve_ttl_secs = 30")));
    ASSERT_TRUE(node->wait_for_output("kv node (tcp) serving", 60s)) << node->out() << node->err();
    EXPECT_NE(node->out().find("INFO zendrovad::kv_runtime: kv node (tcp) serving rpc=127.0.0.1:" +
                               std::to_string(rpc_port_)),
              std::string::npos)
        << node->out();

    // Attaching with 0 creates no slab: the reply is empty, and the Reserve after it is still
    // refused. That refusal also comes with status 200, the error being in the body.
    EXPECT_EQ(curl(KvRequest::Attach{0}), std::make_pair(200, KvResponse(KvResponse::Attached{})));
    EXPECT_EQ(curl(KvRequest::Reserve{1}),
              std::make_pair(200, KvResponse::error("no kv slab yet: call attach first for "
                                                    "client discovery/exchange")));
    const auto attached = h2({KvRequest::Attach{4096}});
    ASSERT_EQ(attached.size(), 1u);
    const auto* a = attached[0].as<KvResponse::Attached>();
    ASSERT_NE(a, nullptr) << rpc::debug_text(attached[0]);
    // rfind with position 0 matches only at the start, so this checks the prefix, which carries
    // the node's pid.
    EXPECT_EQ(a->shm_name.rfind("/zendrova_kv_" + std::to_string(node->pid()) + "_", 0), 0u);
    EXPECT_EQ(a->slot_bytes, 4096u);
    EXPECT_EQ(a->slot_count, 1u);

    const std::vector<uint8_t> key(54, 0x11);
    // Two slots are asked for and the slab has one, so the reply is a shorter list, slot 0 alone,
    // and not an error.
    EXPECT_EQ(curl(KvRequest::Reserve{2}),
              std::make_pair(200, KvResponse(KvResponse::Reserved{{0}})));
    EXPECT_EQ(h2({KvRequest::Commit{{{0, key}}}, KvRequest::Lookup{{key}}, KvRequest::Read{{key}}}),
              (std::vector<KvResponse>{KvResponse::Done{}, KvResponse::Slots{{0u}},
                                       KvResponse::Slots{{0u}}}));
    EXPECT_EQ(curl(KvRequest::Release{{0}}), std::make_pair(200, KvResponse(KvResponse::Done{})));
    // Once slot 0 is released its key is no longer found. The slab outlives the Reset: Attach with
    // 8 gets the first reply again, still with 4096-byte slots.
    EXPECT_EQ(h2({KvRequest::Lookup{{key}}, KvRequest::Reset{}, KvRequest::Attach{8}}),
              (std::vector<KvResponse>{KvResponse::Slots{{std::nullopt}}, KvResponse::Done{},
                                       attached[0]}));

    // This miss comes from the last batch of requests, so waiting for it lets the earlier lines
    // arrive before the output is copied.
    ASSERT_TRUE(node->wait_for_output("kv lookup: 1 blocks queried, 0 hits found", 60s));
    const std::string out = node->out();
    for (const char* line :
         {"INFO zendrova_storage::kv_engine: Handshake for mmap slabs, serving demand of 4.0 KiB "
          "per block, 0 B leased capacity, 1 blocks.",
          "INFO zendrova_storage::kv_engine: kv store: 1 blocks committed",
          "INFO zendrova_storage::kv_engine: kv lookup: 1 blocks queried, 1 hits found",
          "INFO zendrova_storage::kv_engine: kv read: 1 physical blocks requested, 1 hits, 1 "
          "logical blocks served"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // One 4096-byte slot is already more than the configured capacity of 0 bytes, hence a warning
    // and not a refusal.
    EXPECT_NE(out.find("WARN zendrova_storage::kv_engine: kv slab exceeds the configured "
                       "capacity"),
              std::string::npos);

    // The slab goes with the process.
    node->signal(SIGKILL);
    node->wait(10s);
}

// Tiny slots on a 1 GiB capacity would need far more bookkeeping than the slab itself: the
// attach is refused and the daemon stays small.
TEST_F(KvModeTest, TinySlotsAreRefusedWithoutGrowingTheDaemon) {
    auto node = start(write_config(kv_config("capacity_gb = 1")));
    ASSERT_TRUE(node->wait_for_output("kv node (tcp) serving", 60s)) << node->out() << node->err();
    // At 1 GiB these sizes would mean 1073741824 and 536870912 slots.
    for (uint32_t slot_bytes : {1u, 2u}) {
        SCOPED_TRACE(slot_bytes);
        const auto [status, reply] = curl(KvRequest::Attach{slot_bytes});
        EXPECT_EQ(status, 200);
        const auto* err = reply.as<KvResponse::Error>();
        ASSERT_NE(err, nullptr) << rpc::debug_text(reply);
        EXPECT_EQ(err->message.rfind("kv slab create: ", 0), 0u) << err->message;
    }
    const std::string status = slurp("/proc/" + std::to_string(node->pid()) + "/status");
    const size_t at = status.find("VmRSS:");
    ASSERT_NE(at, std::string::npos);
    // Skips the six characters of "VmRSS:"; stol passes over the blanks and stops at the unit, kB.
    // The limit below is thus 512 MiB, half the configured capacity.
    const long rss_kb = std::stol(status.substr(at + 6));
    EXPECT_LT(rss_kb, 512 * 1024) << status;
    // The empty reply shows that the node still serves and that the refused attaches left no slab
    // behind.
    EXPECT_EQ(curl(KvRequest::Attach{0}), std::make_pair(200, KvResponse(KvResponse::Attached{})));
}

}  // namespace
}  // namespace zendrovad::testing
