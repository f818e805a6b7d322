// The KV slab service, three ways:
//
// - slot operations (release, reserve, commit, lookup of a hit and of a miss) on pools of
//   1 k, 100 k and 1 M slots, every slot bound, cycling a fixed window of 512 slots so
//   that each size does the same work on the same amount of hot memory. Prints
//   `ratio slot_ops_1m_vs_1k`: ns per operation at 1 k over ns at 1 M (1: the cost per
//   operation does not grow with the pool). The same operations over slots spread
//   across the whole pool are printed too, without a ratio: there every operation
//   touches memory no cache holds, and the figure is the machine's memory latency.
// - `/v1/kv` round trips on loopback over HTTP/2 (reserve, commit, lookup, one request
//   in flight) against unary "/v1/rpc" round trips (a lock refresh) on the same server in
//   the same run: `ratio kv_roundtrip_vs_unary`, ns per unary round trip over ns per kv
//   round trip. The server logs at WARN, so the engine's per-request INFO lines are not
//   measured.
// - a client reading committed slots through its own mapping of the slab by name against
//   memcpy of the same number of bytes from private memory: `ratio slab_read_vs_memcpy`.
#include "zendrova_io/kv.h"

#include "bench_support.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/log.h"
#include "zendrova_io/rpc/kv_messages.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_storage/kv_engine.h"
#include "zendrovad/rpc/app_state.h"
#include "zendrovad/rpc/dispatch.h"
#include "zendrovad/rpc/kv_handler.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace zendrova_io;
using zendrova_bench::die;
using zendrova_bench::must;
namespace kv = zendrova_io::kv;
namespace rpc = zendrova_io::rpc;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
volatile uint64_t g_sink = 0;

double ns_since(Clock::time_point t0, uint64_t ops) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
           static_cast<double>(ops);
}

kv::Key key_of(uint64_t i) {
    kv::Key k{};
    std::memcpy(k.data(), &i, sizeof i);
    k[40] = 0x5a;
    return k;
}

std::vector<uint8_t> key_bytes(uint64_t i) {
    const kv::Key k = key_of(i);
    return std::vector<uint8_t>(k.begin(), k.end());
}

// ---- slot operations --------------------------------------------------------------------

// A full pool (every slot bound); then per step: release one slot, reserve it again,
// commit a key to it, look up a key committed 7 steps earlier, look up a key never
// committed. In the window mode the steps cycle 512 slots and a fixed set of 1024 keys
// (and of 1024 missing keys), so every pool size works on the same hot memory; in the
// spread mode a large odd stride walks the whole pool with a fresh key per step.
class SlotOps {
public:
    SlotOps(uint32_t slots, bool window)
        : slots_(slots), window_(window), pool_(slots, std::chrono::hours(1)), key_at_(slots) {
        for (uint32_t s = 0; s < slots; ++s) {
            const auto got = pool_.reserve(1);
            if (got.size() != 1 || !pool_.commit(got[0], key_of(got[0]))) die("fill");
            key_at_[got[0]] = got[0];
        }
        fresh_ = slots;
    }

    // One round; ns per operation.
    double round() {
        constexpr uint64_t kWindow = 512;
        constexpr uint64_t kKeys = 2 * kWindow;
        constexpr uint64_t kWindowBase = uint64_t{1} << 40;
        constexpr uint64_t kMissBase = uint64_t{1} << 41;
        constexpr uint64_t kStride = 7919;
        constexpr uint64_t kSteps = 200 * kKeys;
        const auto t0 = Clock::now();
        for (uint64_t i = 0; i < kSteps; ++i) {
            uint64_t key, earlier, miss;
            if (window_) {
                slot_ = i % kWindow;
                key = kWindowBase + i % kKeys;
                earlier = kWindowBase + (i + kKeys - 7) % kKeys;
                miss = kMissBase + i % kKeys;
            } else {
                earlier = key_at_[slot_];
                slot_ = (slot_ + kStride) % slots_;
                key = fresh_++;
                miss = ~i;
            }
            pool_.release(static_cast<uint32_t>(slot_));
            const auto got = pool_.reserve(1);
            key_at_[got[0]] = key;
            pool_.commit(got[0], key_of(key));
            g_sink = g_sink + pool_.lookup(key_of(earlier)).value_or(0);
            g_sink = g_sink + pool_.lookup(key_of(miss)).has_value();
        }
        return ns_since(t0, kSteps * 5);
    }

private:
    uint32_t slots_;
    bool window_;
    kv::SlotPool pool_;
    std::vector<uint64_t> key_at_;
    uint64_t fresh_ = 0;
    uint64_t slot_ = 0;
};

// ---- round trips ------------------------------------------------------------------------

// The unary route as the RPC server serves it: one Request in, dispatched, one Response
// out.
Task<http::Response> unary(zendrovad::rpc_server::RpcAppState state, http::Request req) {
    std::vector<uint8_t> body;
    for (;;) {
        auto chunk = co_await req.body->read();
        if (!chunk || chunk->empty()) break;
        body.insert(body.end(), chunk->span().begin(), chunk->span().end());
    }
    auto request = rpc::decode<rpc::Request>(body);
    if (!request) co_return zendrovad::rpc_server::error_response(400, request.error());
    rpc::Response reply = co_await zendrovad::rpc_server::dispatch(state, std::move(*request));
    co_return zendrovad::rpc_server::rpc_ok(*rpc::encode(reply));
}

// The server on its own thread: POST "/v1/rpc" and POST "/v1/kv" over one kv engine.
class Server {
public:
    Server() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
        stop_ = sv[0];
        std::promise<uint16_t> port;
        auto got = port.get_future();
        thread_ = std::thread([stop = sv[1], port = std::move(port)]() mutable {
            auto rt = must(create_runtime(), "create_runtime");
            auto l = must(http::bind_reuseport(*http::parse_socket_addr("127.0.0.1:0"),
                                               {"zendrova_bench::kv", "bench listener bound"}),
                          "bind_reuseport");
            port.set_value(ntohs(reinterpret_cast<const sockaddr_in*>(&l.local_addr())->sin_port));
            auto engine = zendrova_storage::KvEngine::new_tcp(4096ull * 1024, 60);
            zendrovad::rpc_server::RpcAppState state(
                {}, zendrovad::LockServer::make(),
                std::make_shared<zendrovad::rpc_server::EndpointTable>(), engine);
            http::Router router;
            router.route("/v1/rpc", "POST",
                         [state](http::Request req) { return unary(state, std::move(req)); });
            router.route("/v1/kv", "POST", [state](http::Request req) {
                return zendrovad::rpc_server::handle_kv(state, std::move(req));
            });
            rt.block_on(run(std::move(l), std::move(router).into_handler(), stop));
            ::close(stop);
        });
        port_ = got.get();
    }
    ~Server() {
        ::close(stop_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    static Task<void> wait_stop(int fd, CancelScope* scope) {
        std::byte b[1];
        (void)co_await recv(fd, b);
        scope->cancel();
    }
    static Task<void> run(http::TcpListener l, http::Handler h, int stop) {
        CancelScope scope;
        spawn(wait_stop(stop, &scope));
        Task<Result<void, std::string>> t = http::serve(std::move(l), std::move(h));
        (void)co_await t.under_scope(&scope);
    }

    int stop_ = -1;
    std::thread thread_;
    uint16_t port_ = 0;
};

// `target` is a literal (g++ 12 cannot copy an array argument into a coroutine frame).
Task<std::vector<uint8_t>> post(http::H2Client& client, const char* target,
                                std::vector<uint8_t> body) {
    http::ClientRequest req;
    req.method = "POST";
    req.target = target;
    req.body = http::Body::full(Bytes::from_vector(std::move(body)));
    auto reply = co_await client.send(std::move(req));
    if (!reply || reply->status != 200) die("round trip failed");
    auto bytes = co_await reply->read_all(1 << 20);
    if (!bytes) die("reply body");
    co_return bytes->to_vector();
}

// The encoded Commit of key i to `slot`, and the Lookup of key i.
std::vector<uint8_t> commit_body(uint32_t slot, uint64_t i) {
    rpc::KvRequest::Commit c;
    c.entries.emplace_back(slot, key_bytes(i));
    return *rpc::encode(rpc::KvRequest(std::move(c)));
}
std::vector<uint8_t> lookup_body(uint64_t i) {
    rpc::KvRequest::Lookup l;
    l.keys.push_back(key_bytes(i));
    return *rpc::encode(rpc::KvRequest(std::move(l)));
}

struct RoundTrips {
    double kv_ns;
    double unary_ns;
};

std::vector<uint8_t> encoded(const rpc::KvRequest& r) { return *rpc::encode(r); }

Task<RoundTrips> round_trips(uint16_t port) {
    auto client =
        http::h2_client_for(*http::parse_socket_addr("127.0.0.1:" + std::to_string(port)), nullptr);
    std::vector<uint8_t> attach = encoded(rpc::KvRequest::Attach{4096});
    const auto attached = rpc::decode<rpc::KvResponse>(co_await post(client, "/v1/kv", attach));
    if (!attached || !attached->as<rpc::KvResponse::Attached>()) die("attach");
    const std::vector<uint8_t> refresh =
        *rpc::encode(rpc::Request(rpc::Request::LockRefresh{"bench/lock", "uid"}));
    const std::vector<uint8_t> reserve = encoded(rpc::KvRequest::Reserve{1});

    constexpr uint64_t kTrips = 3000;  // a multiple of 3: reserve, commit, lookup
    RoundTrips best{1e30, 1e30};
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = Clock::now();
        for (uint64_t i = 0; i < kTrips / 3; ++i) {
            auto r = rpc::decode<rpc::KvResponse>(co_await post(client, "/v1/kv", reserve));
            const auto* reserved = r ? r->as<rpc::KvResponse::Reserved>() : nullptr;
            if (reserved == nullptr || reserved->slots.size() != 1) die("reserve");
            std::vector<uint8_t> commit = commit_body(reserved->slots[0], i);
            (void)co_await post(client, "/v1/kv", std::move(commit));
            std::vector<uint8_t> lookup = lookup_body(i);
            (void)co_await post(client, "/v1/kv", std::move(lookup));
        }
        best.kv_ns = std::min(best.kv_ns, ns_since(t0, kTrips));
        t0 = Clock::now();
        for (uint64_t i = 0; i < kTrips; ++i) (void)co_await post(client, "/v1/rpc", refresh);
        best.unary_ns = std::min(best.unary_ns, ns_since(t0, kTrips));
    }
    co_return best;
}

// ---- reading through the mapping ------------------------------------------------------------

struct SlabRead {
    double mapped_ns;
    double private_ns;
};

SlabRead slab_read() {
    constexpr uint32_t kSlotBytes = 1 << 20;
    constexpr uint32_t kSlots = 64;
    auto slab = must(kv::HostSlab::create(kSlotBytes, kSlots, std::chrono::hours(1)), "slab");
    // A client writes every slot through its own mapping and commits it.
    const std::string name(*slab->shm_name());
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) die("shm_open");
    auto* mapped = static_cast<uint8_t*>(
        ::mmap(nullptr, uint64_t{kSlotBytes} * kSlots, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    if (mapped == MAP_FAILED) die("mmap");
    const auto slots = slab->reserve(kSlots);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> entries;
    for (uint32_t s : slots) {
        std::memset(mapped + uint64_t{s} * kSlotBytes, static_cast<int>(s), kSlotBytes);
        const kv::Key k = key_of(s);
        entries.emplace_back(s, std::vector<uint8_t>(k.begin(), k.end()));
    }
    slab->commit(entries);

    std::vector<uint8_t> source(uint64_t{kSlotBytes} * kSlots, 1);
    std::vector<uint8_t> out(kSlotBytes);
    SlabRead best{1e30, 1e30};
    for (int round = 0; round < kRounds * 4; ++round) {
        auto t0 = Clock::now();
        for (uint32_t i = 0; i < kSlots; ++i) {
            // Found by its key, as a reader would.
            const kv::Key k = key_of(i);
            const auto hit = slab->lookup(std::vector<std::vector<uint8_t>>{{k.begin(), k.end()}});
            std::memcpy(out.data(), mapped + uint64_t{*hit[0]} * kSlotBytes, kSlotBytes);
            g_sink = g_sink + out[kSlotBytes - 1];
        }
        best.mapped_ns = std::min(best.mapped_ns, ns_since(t0, kSlots));
        t0 = Clock::now();
        for (uint32_t i = 0; i < kSlots; ++i) {
            std::memcpy(out.data(), source.data() + uint64_t{i} * kSlotBytes, kSlotBytes);
            g_sink = g_sink + out[kSlotBytes - 1];
        }
        best.private_ns = std::min(best.private_ns, ns_since(t0, kSlots));
    }
    ::munmap(mapped, uint64_t{kSlotBytes} * kSlots);
    return best;
}

}  // namespace

int main() {
    log::configure(*log::Filter::parse("warn"), false);

    // Every pool lives through all rounds, and the rounds alternate between the sizes, so
    // a burst of outside load on the shared machine hurts no size alone.
    constexpr uint32_t kSizes[] = {1000, 100000, 1000000};
    std::vector<std::unique_ptr<SlotOps>> window, spread;
    for (uint32_t n : kSizes) {
        window.push_back(std::make_unique<SlotOps>(n, true));
        spread.push_back(std::make_unique<SlotOps>(n, false));
    }
    std::vector<double> best_window(3, 1e30), best_spread(3, 1e30);
    for (int round = 0; round < 2 * kRounds; ++round) {
        for (size_t i = 0; i < 3; ++i) {
            best_window[i] = std::min(best_window[i], window[i]->round());
            best_spread[i] = std::min(best_spread[i], spread[i]->round());
        }
    }
    std::printf("%-28s %12s %12s\n", "slot operations", "window ns", "spread ns");
    for (size_t i = 0; i < 3; ++i) {
        std::printf("%-28u %12.1f %12.1f\n", kSizes[i], best_window[i], best_spread[i]);
    }
    const double window_1k = best_window[0], window_1m = best_window[2];

    Server server;
    auto rt = must(create_runtime(), "create_runtime");
    const RoundTrips trips = rt.block_on(round_trips(server.port()));
    std::printf("%-28s %12.0f\n%-28s %12.0f\n", "kv round trip ns", trips.kv_ns,
                "unary round trip ns", trips.unary_ns);

    const SlabRead read = slab_read();
    std::printf("%-28s %12.0f\n%-28s %12.0f\n", "1 MiB slot read ns", read.mapped_ns,
                "1 MiB memcpy ns", read.private_ns);
    std::printf("(sink %llu)\n", static_cast<unsigned long long>(g_sink % 10));

    std::printf("ratio slot_ops_1m_vs_1k %.3f\n", window_1k / window_1m);
    std::printf("ratio kv_roundtrip_vs_unary %.3f\n", trips.unary_ns / trips.kv_ns);
    std::printf("ratio slab_read_vs_memcpy %.3f\n", read.private_ns / read.mapped_ns);
    return 0;
}
