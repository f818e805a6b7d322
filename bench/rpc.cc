// The internode RPC on loopback, in one process: a peer node (three local disks, its lock
// table, the real RPC server) runs on a runtime thread of its own, and this thread is the
// node that reaches it through PeerClient and RemoteBackend.
//
//   ratio unary_vs_h2_echo           ReadVersion round trips (RemoteBackend::read_version
//                                    of a stored version record, one in flight) against
//                                    round trips of the same request and reply sizes
//                                    through the bare HTTP/2 client and server; both sides
//                                    unauthenticated (the token's cost is its own ratio)
//   ratio auth_vs_open               the same ReadVersion round trips with the peer token
//                                    (x-zendrova-rpc-auth, body digest and nonce, made and
//                                    checked per request)
//                                    against the same routes taking every request
//   ratio stream_write_vs_local      a 64 MiB shard (1 MiB chunks, then finish: the file
//                                    synced) through the remote stream-write, token and body
//                                    MAC authenticated, against the local disk's write sink
//   ratio stream_write_vs_local_tls  the same through the RPC server over TLS with client
//                                    certificates
//   ratio remote_get_vs_local        64 MiB objects through the Engine on two nodes whose
//   ratio remote_put_vs_local        one 4 + 2 set has three disks on each (the peer's
//                                    behind RemoteBackend, a lock peer on each node) against
//                                    the same set and lock quorum with all disks local
//
// Each prints the remote figure over the local or bare one (above 1: the remote side is
// faster). Every figure is the best of a few rounds, the sides alternating, so a burst of
// outside load on the shared machine hurts neither side alone. The disks live under
// ZV_BENCH_DIR when set, else under /var/tmp; they are deleted at the end. The TLS
// material is made with the openssl command.

#include "bench_support.h"
#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/log.h"
#include "zendrova_io/remote_fs/peer_client.h"
#include "zendrova_io/remote_fs/remote_backend.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/lock_server.h"
#include "zendrovad/rpc/app_state.h"
#include "zendrovad/rpc/server.h"
#include "zendrovad/tls_material.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rpc = zendrova_io::rpc;
namespace rs = zendrovad::rpc_server;
using namespace zendrova_io;
using namespace zendrova_storage;
using remote_fs::PeerClient;
using remote_fs::RemoteBackend;
using zendrova_bench::die;
using zendrova_bench::must;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1048576;
constexpr size_t kShard = 64 * kMiB;
constexpr size_t kChunk = kMiB;
constexpr uint16_t kDisksPerNode = 3;
// Rounds per figure: the engine's (two 64 MiB objects each side), the shard writes' and
// the round trips'.
constexpr int kRounds = 3;
constexpr int kWriteRounds = 5;
constexpr int kTripRounds = 20;
constexpr int kTrips = 500;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double mib_per_s(size_t bytes, double secs) {
    return static_cast<double>(bytes) / static_cast<double>(kMiB) / secs;
}

Bytes pattern(size_t size, uint64_t seed) {
    std::vector<uint8_t> v(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = static_cast<uint8_t>(x >> 24);
    }
    return Bytes::from_vector(std::move(v));
}

uint16_t port_of(const sockaddr_storage& a) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

sockaddr_storage loopback(uint16_t port) {
    return *http::parse_socket_addr("127.0.0.1:" + std::to_string(port));
}

template <class T>
T must_tls(Result<T, zendrovad::TlsMaterialError> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().to_string());
    return std::move(r).value();
}

// A CA, the peer's server certificate for 127.0.0.1 and this node's client certificate,
// both signed by the CA, made under `dir`.
void make_certs(const std::string& dir) {
    const std::string cmd =
        "cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=zv-bench-ca >/dev/null 2>&1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout node.key -out node.csr -subj /CN=zv-bench-node >/dev/null 2>&1"
        " && openssl x509 -req -in node.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out node.pem -days 2 -extfile san.ext >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) die("openssl could not make the TLS material");
}

// ---- the peer node ------------------------------------------------------------------

// The listeners of the peer node, all on 127.0.0.1.
struct PeerPorts {
    uint16_t token = 0;  // the RPC server, peers known by their token
    uint16_t open = 0;   // the same routes, every request taken as a verified peer's
    uint16_t tls = 0;    // the RPC server over TLS, peers known by their certificate
    uint16_t echo = 0;   // the bare HTTP/2 server: POST "/echo"
};

// The routes of the RPC server with every request taken as coming from a peer whose
// certificate verified: the server's own handlers without the cost of authentication.
http::Handler open_routes(rs::RpcAppState state) {
    http::Handler routes =
        rs::build_router(std::move(state), rs::PeerAuth::client_certificate()).into_handler();
    return [routes = std::move(routes)](http::Request req) {
        req.client_cert_verified = true;
        return routes(std::move(req));
    };
}

// Reads the request body and answers with the first `reply_size` bytes of `payload`: a
// round trip with the sizes of an RPC one and nothing else.
Task<http::Response> echo(Bytes payload, const std::atomic<size_t>* reply_size, http::Request req) {
    for (;;) {
        Task<Result<Bytes, IoError>> next = req.body->read();
        auto chunk = co_await std::move(next);
        if (!chunk) co_return http::Response::with_status(400);
        if (chunk->empty()) break;
    }
    http::Response r;
    r.headers.set("content-type", "application/octet-stream");
    r.body = http::Body::full(payload.slice(0, reply_size->load(std::memory_order_relaxed)));
    co_return r;
}

class PeerNode {
public:
    PeerNode(std::vector<std::string> roots, rpc::PeerAuthKey key, http::TlsAcceptor tls)
        : locks_(zendrovad::LockServer::make()) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
        stop_ = sv[0];
        std::promise<PeerPorts> ports;
        auto got = ports.get_future();
        thread_ = std::thread([this, roots = std::move(roots), key, tls = std::move(tls),
                               stop = sv[1], ports = std::move(ports)]() mutable {
            auto rt = must(create_runtime(), "peer runtime");
            std::vector<rs::DiskRef> disks;
            for (const std::string& root : roots) {
                disks.push_back(std::make_shared<LocalFsBackend>(
                    must(LocalFsBackend::open(root), "open peer disk")));
            }
            rs::RpcAppState state(disks, locks_, std::make_shared<rs::EndpointTable>());
            auto bind = [] { return must(rs::bind_reuseport(loopback(0)), "bind"); };
            http::TcpListener token_l = bind(), open_l = bind(), tls_l = bind(), echo_l = bind();
            ports.set_value(PeerPorts{port_of(token_l.local_addr()), port_of(open_l.local_addr()),
                                      port_of(tls_l.local_addr()), port_of(echo_l.local_addr())});

            http::Router echo_routes;
            echo_routes.route(
                "/echo", "POST",
                [payload = pattern(64 * 1024, 7), size = &echo_reply_size_](http::Request req) {
                    return echo(payload, size, std::move(req));
                });
            std::vector<Task<Result<void, std::string>>> loops;
            // Tokens name the peer by the address its clients reach it at.
            const std::string audience = http::format_socket_addr(token_l.local_addr());
            loops.push_back(rs::serve(
                std::move(token_l), state, std::nullopt,
                rs::PeerAuth::token(key, audience, std::make_shared<rpc::ReplayGuard>(0))));
            loops.push_back(http::serve(std::move(open_l), open_routes(state)));
            loops.push_back(rs::serve(std::move(tls_l), state, std::move(tls),
                                      rs::PeerAuth::client_certificate()));
            loops.push_back(http::serve(std::move(echo_l), std::move(echo_routes).into_handler()));
            rt.block_on(run(std::move(loops), stop));
            ::close(stop);
        });
        ports_ = got.get();
    }
    PeerNode(const PeerNode&) = delete;
    PeerNode& operator=(const PeerNode&) = delete;
    ~PeerNode() {
        ::close(stop_);
        thread_.join();
    }

    const PeerPorts& ports() const { return ports_; }
    // The body size of every later echo reply (at most 64 KiB).
    void set_echo_reply_size(size_t n) { echo_reply_size_.store(n, std::memory_order_relaxed); }

private:
    static Task<void> wait_stop(int fd, CancelScope* scope) {
        std::byte b[1];
        (void)co_await recv(fd, b);
        scope->cancel();
    }
    static Task<void> serve_until(Task<Result<void, std::string>> loop, CancelScope* scope) {
        auto ended = co_await loop.under_scope(scope);
        if (!ended) die(ended.error());
    }
    static Task<void> run(std::vector<Task<Result<void, std::string>>> loops, int stop) {
        CancelScope scope;
        spawn(wait_stop(stop, &scope));
        std::vector<Task<void>> all;
        for (auto& loop : loops) all.push_back(serve_until(std::move(loop), &scope));
        co_await when_all(std::move(all));
    }

    std::shared_ptr<zendrovad::LockServer> locks_;
    std::atomic<size_t> echo_reply_size_{0};
    int stop_ = -1;
    std::thread thread_;
    PeerPorts ports_;
};

// ---- round trips --------------------------------------------------------------------

// `count` ReadVersion calls of bench/meta on `disk`, one after the other; ns each.
Task<double> read_versions(RemoteBackend& disk, int count) {
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        Task<Result<FileInfo, IoError>> read =
            disk.read_version("", "bench", "meta", std::nullopt, false);
        must(co_await std::move(read), "read_version");
    }
    co_return seconds_since(t0) * 1e9 / count;
}

// `count` read_version calls of bench/meta on a local disk; ns each. The disk's own share
// of a remote ReadVersion.
Task<double> local_read_versions(LocalFsBackend& disk, int count) {
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        Task<Result<FileInfo, IoError>> read =
            disk.read_version("", "bench", "meta", std::nullopt, false);
        must(co_await std::move(read), "local read_version");
    }
    co_return seconds_since(t0) * 1e9 / count;
}

// `count` POST "/echo" round trips with `body`, the reply read whole; ns each.
Task<double> echoes(http::H2Client& client, Bytes body, int count) {
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        http::ClientRequest req;
        req.method = "POST";
        req.target = "/echo";
        req.body = http::Body::full(body);
        auto reply = co_await client.send(std::move(req));
        if (!reply || reply->status != 200) die("echo round trip failed");
        auto bytes = co_await reply->read_all(remote_fs::kMaxUnaryReply);
        if (!bytes) die("echo reply body");
    }
    co_return seconds_since(t0) * 1e9 / count;
}

// ---- streamed writes ----------------------------------------------------------------

// One shard written through `disk`'s write sink in 1 MiB chunks and finished; seconds.
Task<double> write_shard(StorageBackend& disk, std::string path, Bytes shard) {
    const auto t0 = Clock::now();
    Task<Result<ByteSinkPtr, IoError>> open = disk.create_file_writer("bench", path, shard.size());
    ByteSinkPtr sink = must(co_await std::move(open), "create_file_writer");
    for (size_t at = 0; at < shard.size(); at += kChunk) {
        Task<Result<void, IoError>> put =
            sink->write_all(shard.slice(at, std::min(kChunk, shard.size() - at)));
        must(co_await std::move(put), "write_all");
    }
    Task<Result<void, IoError>> finish = sink->finish();
    must(co_await std::move(finish), "finish");
    co_return seconds_since(t0);
}

// ---- the engines --------------------------------------------------------------------

// Two nodes of three disks, one 4 + 2 set over all six.
ClusterConfig two_nodes(uint16_t peer_port) {
    ClusterConfig config;
    config.nodes.push_back(NodeAddr{1, "127.0.0.1:0", kDisksPerNode});
    config.nodes.push_back(NodeAddr{2, "127.0.0.1:" + std::to_string(peer_port), kDisksPerNode});
    config.set_drive_count = 2 * kDisksPerNode;
    config.default_parity_count = 2;
    config.deployment_id = Uuid::new_v4();
    return config;
}

std::shared_ptr<LocalFsBackend> local_disk(const std::string& root) {
    return std::make_shared<LocalFsBackend>(must(LocalFsBackend::open(root), "open disk"));
}

// Node 1's engine: its own disks under `root`, the peer's through `peer`, the lock quorum
// of both nodes' tables.
Rc<Engine> cluster_engine(const std::string& root, uint16_t peer_port, Rc<PeerClient> peer) {
    BackendMap map;
    for (uint16_t d = 0; d < kDisksPerNode; ++d) {
        map.emplace(DiskAddr{1, d}, local_disk(root + "/disk" + std::to_string(d)));
        map.emplace(DiskAddr{2, d}, std::make_shared<RemoteBackend>(peer, d));
    }
    std::vector<Rc<DlockClient>> dlocks;
    dlocks.push_back(make_rc<DlockClient>(std::vector<LockPeerRef>{
        std::make_shared<zendrovad::LocalLockPeer>(zendrovad::LockServer::make()),
        std::make_shared<RemoteBackend>(peer, 0)}));
    return make_rc<Engine>(two_nodes(peer_port), std::move(dlocks), std::move(map), 1);
}

// The same set and quorum with all six disks and both lock tables in this process.
Rc<Engine> local_engine(const std::string& root) {
    BackendMap map;
    for (NodeId n : {NodeId{1}, NodeId{2}}) {
        for (uint16_t d = 0; d < kDisksPerNode; ++d) {
            map.emplace(DiskAddr{n, d},
                        local_disk(root + "/n" + std::to_string(n) + "disk" + std::to_string(d)));
        }
    }
    std::vector<Rc<DlockClient>> dlocks;
    dlocks.push_back(make_rc<DlockClient>(std::vector<LockPeerRef>{
        std::make_shared<zendrovad::LocalLockPeer>(zendrovad::LockServer::make()),
        std::make_shared<zendrovad::LocalLockPeer>(zendrovad::LockServer::make())}));
    return make_rc<Engine>(two_nodes(0), std::move(dlocks), std::move(map), 1);
}

Task<void> engine_put(Engine& e, std::string key, Bytes object) {
    RopeByteStream body(std::vector<Bytes>{object});
    Task<Result<ObjectInfo, StorageError>> put =
        e.put("bench", std::move(key), object.size(), body, std::nullopt);
    must(co_await std::move(put), "engine put");
}

Task<void> engine_get(Engine& e, std::string key, size_t expect) {
    Task<Result<GetObjectResult, StorageError>> get = e.get("bench", key);
    GetObjectResult got = must(co_await std::move(get), "engine get");
    size_t total = 0;
    for (;;) {
        Task<Result<Bytes, IoError>> next = got.stream->read();
        Bytes chunk = must(co_await std::move(next), "engine read");
        if (chunk.empty()) break;
        total += chunk.size();
    }
    if (total != expect) die("engine get: short object " + key);
}

// The best MiB/s of PUT and of GET of `count` objects per round.
struct EngineFigures {
    double put = 0;
    double get = 0;
};

void engine_round(Runtime& rt, Engine& e, const std::string& prefix, const Bytes& object, int count,
                  EngineFigures& best) {
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) rt.block_on(engine_put(e, prefix + std::to_string(i), object));
    best.put = std::max(best.put, mib_per_s(object.size() * count, seconds_since(t0)));
    t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        rt.block_on(engine_get(e, prefix + std::to_string(i), object.size()));
    }
    best.get = std::max(best.get, mib_per_s(object.size() * count, seconds_since(t0)));
}

// Every figure against `peer_node`, as node 1 of the two (its disks under `root`);
// prints the throughput lines and the ratios. Its clients end before it returns, so the
// peer can stop serving them.
void measure(const std::string& root, PeerNode& peer_node, const rpc::PeerAuthKey& key,
             const http::TlsConnector& connector) {
    const PeerPorts ports = peer_node.ports();
    auto rt = must(create_runtime(), "runtime");

    auto token_peer = make_rc<PeerClient>(loopback(ports.token), nullptr, key);
    auto open_peer = make_rc<PeerClient>(loopback(ports.open), nullptr);
    auto tls_peer = make_rc<PeerClient>(loopback(ports.tls), connector);
    Rc<Engine> cluster = cluster_engine(root + "/node1", ports.token, token_peer);
    Rc<Engine> local = local_engine(root + "/local");
    BucketMeta meta;
    must(rt.block_on(cluster->create_bucket("bench", meta)), "create bucket (cluster)");
    must(rt.block_on(local->create_bucket("bench", meta)), "create bucket (local)");
    std::printf("disks under %s\n", root.c_str());

    // Round trips: a version record on every disk of the set, read back from the peer's
    // disk 0.
    rt.block_on(engine_put(*cluster, "meta", pattern(kMiB, 1)));
    RemoteBackend open_disk(open_peer, 0);
    RemoteBackend token_disk(token_peer, 0);
    const FileInfo record =
        must(rt.block_on(open_disk.read_version("", "bench", "meta", std::nullopt, false)),
             "read_version");
    rpc::Request::ReadVersion ask;
    ask.volume = "bench";
    ask.path = "meta";
    const size_t request_size = must(rpc::encode(rpc::Request(ask)), "encode request").size();
    const size_t reply_size =
        must(rpc::encode(rpc::Response(rpc::Response::File{record})), "encode reply").size();
    peer_node.set_echo_reply_size(reply_size);
    http::H2Client echo_client = http::h2_client_for(loopback(ports.echo), nullptr);
    const Bytes echo_body = pattern(request_size, 3);
    auto own = local_disk(root + "/node1/disk0");
    double unary_ns = 1e30, token_ns = 1e30, echo_ns = 1e30, disk_ns = 1e30;
    rt.block_on(read_versions(open_disk, 200));
    rt.block_on(read_versions(token_disk, 200));
    rt.block_on(echoes(echo_client, echo_body, 200));
    for (int round = 0; round < kTripRounds; ++round) {
        echo_ns = std::min(echo_ns, rt.block_on(echoes(echo_client, echo_body, kTrips)));
        // Each of the two goes first in turn, so neither always follows the echoes.
        RemoteBackend& first = round % 2 == 0 ? open_disk : token_disk;
        RemoteBackend& second = round % 2 == 0 ? token_disk : open_disk;
        const double a = rt.block_on(read_versions(first, kTrips));
        const double b = rt.block_on(read_versions(second, kTrips));
        unary_ns = std::min(unary_ns, round % 2 == 0 ? a : b);
        token_ns = std::min(token_ns, round % 2 == 0 ? b : a);
        disk_ns = std::min(disk_ns, rt.block_on(local_read_versions(*own, kTrips)));
    }
    std::printf(
        "round trip (%zu B request, %zu B reply): ReadVersion %.1f us, with token "
        "%.1f us, h2 echo %.1f us; read_version on a local disk %.1f us\n",
        request_size, reply_size, unary_ns / 1000, token_ns / 1000, echo_ns / 1000, disk_ns / 1000);

    // Streamed writes: 64 MiB to the peer's disk 0 (plain and TLS) and to this node's.
    const Bytes shard = pattern(kShard, 2);
    RemoteBackend tls_disk(tls_peer, 0);
    double local_s = 1e30, plain_s = 1e30, tls_s = 1e30;
    for (int round = 0; round < kWriteRounds; ++round) {
        // Each side goes first in turn: the writeback of the one before slows the next.
        for (int turn = 0; turn < 3; ++turn) {
            const std::string name = "shard-" + std::to_string(round) + "-";
            switch ((round + turn) % 3) {
                case 0:
                    local_s =
                        std::min(local_s, rt.block_on(write_shard(*own, name + "local", shard)));
                    break;
                case 1:
                    plain_s = std::min(plain_s,
                                       rt.block_on(write_shard(token_disk, name + "plain", shard)));
                    break;
                default:
                    tls_s =
                        std::min(tls_s, rt.block_on(write_shard(tls_disk, name + "tls", shard)));
                    break;
            }
        }
    }
    std::printf("64 MiB shard write: local %.0f MiB/s, remote %.0f MiB/s, remote TLS %.0f MiB/s\n",
                mib_per_s(kShard, local_s), mib_per_s(kShard, plain_s), mib_per_s(kShard, tls_s));

    // The engine on both nodes against the engine on local disks only.
    const Bytes object = pattern(kShard, 4);
    EngineFigures remote_f, local_f;
    for (int round = 0; round < kRounds; ++round) {
        const std::string prefix = "obj-" + std::to_string(round) + "-";
        if (round % 2 == 0) {
            engine_round(rt, *cluster, prefix, object, 2, remote_f);
            engine_round(rt, *local, prefix, object, 2, local_f);
        } else {
            engine_round(rt, *local, prefix, object, 2, local_f);
            engine_round(rt, *cluster, prefix, object, 2, remote_f);
        }
    }
    std::printf(
        "64 MiB objects, two nodes: put %.0f MiB/s, get %.0f MiB/s; all local: put %.0f "
        "MiB/s, get %.0f MiB/s\n",
        remote_f.put, remote_f.get, local_f.put, local_f.get);

    std::printf("ratio unary_vs_h2_echo %.3f\n", echo_ns / unary_ns);
    std::printf("ratio stream_write_vs_local %.3f\n", local_s / plain_s);
    std::printf("ratio stream_write_vs_local_tls %.3f\n", local_s / tls_s);
    std::printf("ratio remote_get_vs_local %.3f\n", remote_f.get / local_f.get);
    std::printf("ratio remote_put_vs_local %.3f\n", remote_f.put / local_f.put);
    std::printf("ratio auth_vs_open %.3f\n", unary_ns / token_ns);
}

}  // namespace

int main() {
    // The servers log every request at INFO; that is not what is measured.
    log::configure(*log::Filter::parse("warn"), false);
    zendrovad::install_default_crypto_provider();
    const std::string root =
        zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "zv-bench-rpc");
    fs::create_directories(root + "/tls");
    make_certs(root + "/tls");
    const std::string tls_dir = root + "/tls/";
    const auto ca = must_tls(zendrovad::load_cert_chain(tls_dir + "ca.pem"), "CA");
    http::TlsAcceptor acceptor = must_tls(
        zendrovad::build_tls_acceptor(tls_dir + "node.pem", tls_dir + "node.key", "h2", ca),
        "TLS acceptor");
    http::TlsConnector connector =
        must_tls(zendrovad::build_tls_connector(
                     tls_dir + "ca.pem",
                     zendrovad::ClientIdentityPaths{tls_dir + "node.pem", tls_dir + "node.key"}),
                 "TLS connector");
    const rpc::PeerAuthKey key =
        rpc::PeerAuthKey::derive("bench-secret-key-of-the-first-credential");

    std::vector<std::string> peer_roots;
    for (uint16_t d = 0; d < kDisksPerNode; ++d) {
        peer_roots.push_back(root + "/node2/disk" + std::to_string(d));
    }
    {
        PeerNode peer_node(peer_roots, key, std::move(acceptor));
        measure(root, peer_node, key, connector);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
