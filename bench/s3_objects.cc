// The S3 object routes of one runtime against their baselines, in the same run:
//   s3_put_64m_vs_engine  PutObject of 64 MiB through the S3 server over Engine::put of
//                         the same bytes
//   s3_get_64m_vs_engine  GetObject of 64 MiB through the S3 server, its body read to the
//                         end, over Engine::get read to the end
//   s3_get_64m_vs_engine_h2  the same GetObject over HTTP/2 (cleartext, prior knowledge)
//   s3_get_4k_vs_nginx    requests per second of signed 4 KiB GETs of an inline object
//                         over nginx's (one worker) serving a 4 KiB file from the same disk
//
// The system under test is the server: the router the node mounts (Signature Version 4,
// metering, every route) over one erasure set of 4 data + 2 parity local disks, served by
// the HTTP server on one runtime pinned to one core; the engine-direct baselines run on
// that runtime too. The load comes from elsewhere: for the 64 MiB objects an HTTP/1.1
// client (one connection per request, signed headers with "UNSIGNED-PAYLOAD", as SDKs
// sign over TLS) and, for the GETs, an HTTP/2 client too (one connection for all), on
// their own runtime pinned to a second core; for the 4 KiB GETs wrk (64 keep-alive
// connections, one fixed signed request) on the remaining cores, with nginx's one worker
// pinned to the server's core (the sides alternate, so each serves from the same core and
// neither pays for a slower or busier one). Each side keeps its best of several alternating
// rounds (the machine is shared). Shown beside the GET ratios: the same HTTP server on the
// same runtime streaming the object from memory, the most any GET can get over loopback here.
// Disks and nginx's file live under ZV_BENCH_DIR when set, else /var/tmp. Without nginx,
// wrk or taskset (bench/setup-http.sh installs them) the 4 KiB ratio is skipped with a
// note.
//
// For profiling the 64 MiB GETs: ZV_S3_OBJECTS_ONLY=get64m runs only them (after one
// unmeasured round of PUTs that stores their objects), ZV_S3_OBJECTS_GET_ROUNDS=N sets
// their rounds, and ZV_S3_OBJECTS_GET_SIDES takes the sides to run as a comma-separated
// subset of engine,h1,h2,memory (every side by default; a side left out prints 0). Such a
// run also prints the server thread's CPU time per MiB of each side and its share of the
// side's time: what the engine's read and the send cost the one core.

#include "bench_support.h"
#include "engine_set.h"
#include "peers.h"
#include "s3_bench.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/config.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/auth.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace zendrova_io;
using namespace zendrova_storage;
using Clock = std::chrono::steady_clock;
using zendrova_bench::die;
using zendrova_bench::drain;
using zendrova_bench::kEmptySha256;
using zendrova_bench::must;
using zendrova_bench::serve_until;
using zendrova_bench::signed_headers;

constexpr size_t kSize = 64u << 20;
constexpr int kObjects = 3;
constexpr int kPutRounds = 3;
// GETs are quick next to PUTs and the shared disk's speed swings: more rounds, over the
// objects of the PUT rounds in turn.
constexpr int kGetRounds = 6;
constexpr size_t kSmallSize = 4096;
constexpr int kWrkSeconds = 4;
constexpr int kWrkRounds = 2;
constexpr int kConnections = 64;

// The server's (and nginx's) core, the 64 MiB client's core; wrk takes the rest.
constexpr int kServerCpu = 1;
constexpr int kPeerCpu = 2;

constexpr const char* kSmallKey = "small/object-4k";

// Pins the calling thread to `cpu` when the machine has it (a two-core machine runs
// unpinned).
void pin_to(int cpu) {
    if (static_cast<unsigned>(cpu) >= std::thread::hardware_concurrency()) return;
    if (!bind_cpu(static_cast<std::size_t>(cpu))) die("bind_cpu " + std::to_string(cpu));
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// MiB/s of `kObjects` calls of `one(i)` in sequence.
template <class F>
Task<double> timed(F one) {
    const auto start = Clock::now();
    for (int i = 0; i < kObjects; ++i) {
        Task<void> t = one(i);
        co_await std::move(t);
    }
    co_return kObjects* double(kSize) / (1 << 20) / seconds_since(start);
}

std::string object_key(char side, int round, int i) {
    return std::string(1, side) + std::to_string(round) + "/" + std::to_string(i);
}

// ---- The server: the S3 router and the engine on one runtime, on its own thread ----

// What the driving thread asks of the server's runtime over its control socket: one
// round of the engine-direct baseline, the small object stored, or the rate of the
// engine's GETs of the small object (a ceiling for the 4 KiB GETs, shown with them), or
// the CPU time its thread used so far (seconds).
enum class Op : char {
    EnginePut = 'p',
    EngineGet = 'g',
    PutSmall = 's',
    EngineGetSmall = 'r',
    ThreadCpu = 'c',
};
struct Command {
    Op op;
    int round;
};

Task<void> engine_put(Engine* e, std::string key, Bytes object) {
    RopeByteStream body(std::vector<Bytes>{object});
    Task<Result<ObjectInfo, StorageError>> put =
        e->put("bkt", key, object.size(), body, std::nullopt);
    must(co_await std::move(put), "engine put");
}

// GETs of the small object, read to the end, one after the other until `end`; the count.
Task<size_t> engine_get_small_until(Engine* e, Clock::time_point end) {
    size_t n = 0;
    while (Clock::now() < end) {
        Task<Result<GetObjectResult, StorageError>> get = e->get("bkt", kSmallKey);
        GetObjectResult got = must(co_await std::move(get), "engine get small");
        Task<size_t> d = drain(*got.stream);
        if (co_await std::move(d) != kSmallSize) die("engine get: short small object");
        ++n;
    }
    co_return n;
}

Task<void> engine_get(Engine* e, std::string key) {
    Task<Result<GetObjectResult, StorageError>> get = e->get("bkt", key);
    GetObjectResult got = must(co_await std::move(get), "engine get");
    Task<size_t> d = drain(*got.stream);
    if (co_await std::move(d) != kSize) die("engine get: short object " + key);
}

// The object from memory in the 4 MiB chunks the engine's GET hands out: what the HTTP
// server alone makes of a 64 MiB body over loopback, the ceiling of the S3 GETs.
Task<http::Response> memory_body(Bytes object) {
    constexpr size_t kChunk = 4u << 20;
    std::vector<Bytes> chunks;
    for (size_t at = 0; at < object.size(); at += kChunk) {
        chunks.push_back(object.slice(at, std::min(kChunk, object.size() - at)));
    }
    http::Response resp;
    resp.body =
        http::Body::stream(std::make_unique<RopeByteStream>(std::move(chunks)), object.size());
    co_return resp;
}

class Server {
public:
    // `object`: the 64 MiB payload; `small`: the 4 KiB one.
    Server(std::string root, const std::string* object, const std::string* small) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
        control_ = sv[0];
        std::promise<std::pair<sockaddr_storage, sockaddr_storage>> bound;
        auto got = bound.get_future();
        thread_ = std::thread([root, object, small, fd = sv[1],
                               bound = std::move(bound)]() mutable {
            pin_to(kServerCpu);
            auto rt = must(create_runtime(), "server runtime");
            zendrova_bench::EngineSet set = zendrova_bench::build_engine_set(root);
            auto l = must(http::bind_reuseport(*http::parse_socket_addr("127.0.0.1:0"),
                                               {"zendrova_bench::s3_objects", "bench listener"}),
                          "bind");
            auto m = must(http::bind_reuseport(*http::parse_socket_addr("127.0.0.1:0"),
                                               {"zendrova_bench::s3_objects", "bench listener"}),
                          "bind");
            bound.set_value({l.local_addr(), m.local_addr()});
            rt.block_on(run(set.engine, std::move(l), std::move(m), fd, Bytes::copy_from(*object),
                            Bytes::copy_from(*small)));
            ::close(fd);
        });
        std::tie(addr_, memory_addr_) = got.get();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        ::close(control_);  // the server's command loop sees the end and stops serving
        thread_.join();
    }

    const sockaddr_storage& addr() const { return addr_; }
    // The plain HTTP server of the same runtime answering every request with the 64 MiB
    // object from memory (memory_body).
    const sockaddr_storage& memory_addr() const { return memory_addr_; }
    uint16_t port() const { return ntohs(reinterpret_cast<const sockaddr_in*>(&addr_)->sin_port); }

    // Runs `op` on the server's runtime and returns its figure (MiB/s for the rounds).
    double call(Op op, int round) {
        const Command c{op, round};
        if (::write(control_, &c, sizeof(c)) != sizeof(c)) die("control write");
        double v = 0;
        if (::read(control_, &v, sizeof(v)) != sizeof(v)) die("control read");
        return v;
    }

private:
    static Task<double> perform(Engine* e, Command c, const Bytes* object, const Bytes* small) {
        switch (c.op) {
            case Op::EnginePut: {
                Task<double> t = timed(
                    [&](int i) { return engine_put(e, object_key('e', c.round, i), *object); });
                co_return co_await std::move(t);
            }
            case Op::EngineGet: {
                Task<double> t =
                    timed([&](int i) { return engine_get(e, object_key('e', c.round, i)); });
                co_return co_await std::move(t);
            }
            case Op::EngineGetSmall: {
                // As many at once as wrk keeps connections.
                const auto start = Clock::now();
                std::vector<Task<size_t>> loops;
                for (int i = 0; i < kConnections; ++i) {
                    loops.push_back(engine_get_small_until(e, start + std::chrono::seconds(1)));
                }
                const std::vector<size_t> counts = co_await when_all(std::move(loops));
                size_t total = 0;
                for (size_t n : counts) total += n;
                co_return double(total) / seconds_since(start);
            }
            case Op::ThreadCpu:
                co_return zendrova_bench::thread_cpu_seconds();
            case Op::PutSmall: {
                RopeByteStream body(std::vector<Bytes>{*small});
                Task<Result<ObjectInfo, StorageError>> put =
                    e->put("bkt", kSmallKey, small->size(), body, std::nullopt);
                must(co_await std::move(put), "engine put small");
                co_return 0.0;
            }
        }
        co_return 0.0;
    }

    // Answers commands until the control socket closes; then cancels `scope` (the server).
    static Task<void> commands(Engine* e, int fd, const Bytes* object, const Bytes* small,
                               CancelScope* scope) {
        for (;;) {
            Command c{};
            Task<Result<std::size_t, SysError>> r = recv(
                fd, std::span<std::byte>(reinterpret_cast<std::byte*>(&c), sizeof(c)), MSG_WAITALL);
            auto n = co_await std::move(r);
            if (!n || *n != sizeof(c)) break;
            Task<double> p = perform(e, c, object, small);
            const double v = co_await std::move(p);
            Task<Result<void, SysError>> w = send_all(
                fd, std::span<const std::byte>(reinterpret_cast<const std::byte*>(&v), sizeof(v)));
            must(co_await std::move(w), "control reply");
        }
        scope->cancel();
    }

    static Task<void> run(Rc<Engine> engine, http::TcpListener l, http::TcpListener m, int fd,
                          Bytes object, Bytes small) {
        auto made = co_await engine->create_bucket("bkt", BucketMeta{});
        must(std::move(made), "create bucket");
        auto config = zendrova_bench::node_config(zendrova_bench::kSetSize);
        auto auth = zendrova_bench::bench_auth();
        auto store =
            std::make_shared<zendrovad::s3::InMemoryStore>(zendrovad::s3::InMemoryStore::Limits{});
        // The router exactly as the node mounts it.
        http::Handler handler =
            zendrovad::s3::build_router(zendrovad::s3::AppState(engine, auth, store), config)
                .into_handler();
        CancelScope scope;
        std::vector<Task<void>> both;
        both.push_back(serve_until(std::move(l), std::move(handler), &scope));
        both.push_back(serve_until(
            std::move(m), [object](http::Request) { return memory_body(object); }, &scope));
        both.push_back(commands(engine.get(), fd, &object, &small, &scope));
        co_await when_all(std::move(both));
    }

    int control_ = -1;
    std::thread thread_;
    sockaddr_storage addr_{};
    sockaddr_storage memory_addr_{};
};

// ---- The 64 MiB client: its own runtime on the driving thread ----

Task<void> s3_put(http::H1Client* client, std::string host, std::string key, Bytes object) {
    http::ClientRequest r;
    r.method = "PUT";
    r.target = "/bkt/" + key;
    for (auto& [k, v] : signed_headers("PUT", r.target, "", host, "UNSIGNED-PAYLOAD")) {
        r.headers.append(k, v);
    }
    r.body = http::Body::stream(std::make_unique<RopeByteStream>(std::vector<Bytes>{object}),
                                object.size());
    Task<Result<http::ClientResponse, http::ClientError>> call = client->send(std::move(r));
    http::ClientResponse resp = must(co_await std::move(call), "s3 put");
    Task<size_t> d = drain(*resp.body);
    co_await std::move(d);
    if (resp.status != 200) die("s3 put status " + std::to_string(resp.status));
}

// `Client`: http::H1Client or http::H2Client.
template <class Client>
Task<void> s3_get(Client* client, std::string host, std::string key) {
    http::ClientRequest r;
    r.method = "GET";
    r.target = "/bkt/" + key;
    for (auto& [k, v] : signed_headers("GET", r.target, "", host, kEmptySha256)) {
        r.headers.append(k, v);
    }
    Task<Result<http::ClientResponse, http::ClientError>> call = client->send(std::move(r));
    http::ClientResponse resp = must(co_await std::move(call), "s3 get");
    if (resp.status != 200) die("s3 get status " + std::to_string(resp.status));
    Task<size_t> d = drain(*resp.body);
    if (co_await std::move(d) != kSize) die("s3 get: short object " + key);
}

// The 64 MiB GETs alone, for profiling (see the top of the file).
struct GetOnly {
    bool only = false;
    int rounds = kGetRounds;
    bool engine = true, h1 = true, h2 = true, memory = true;
};

GetOnly get_only_from_env() {
    GetOnly g;
    const char* only = std::getenv("ZV_S3_OBJECTS_ONLY");
    if (only != nullptr && *only != '\0') {
        if (std::string_view(only) != "get64m") die("ZV_S3_OBJECTS_ONLY: only get64m is known");
        g.only = true;
    }
    if (const char* r = std::getenv("ZV_S3_OBJECTS_GET_ROUNDS")) {
        g.rounds = std::atoi(r);
        if (g.rounds <= 0) die("ZV_S3_OBJECTS_GET_ROUNDS: a positive count");
    }
    if (const char* sides = std::getenv("ZV_S3_OBJECTS_GET_SIDES")) {
        g.engine = g.h1 = g.h2 = g.memory = false;
        std::string_view rest(sides);
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view side = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (side == "engine") {
                g.engine = true;
            } else if (side == "h1") {
                g.h1 = true;
            } else if (side == "h2") {
                g.h2 = true;
            } else if (side == "memory") {
                g.memory = true;
            } else {
                die("ZV_S3_OBJECTS_GET_SIDES: engine, h1, h2 or memory, not " + std::string(side));
            }
        }
    }
    return g;
}

void measure_64m(Server& server, const std::string& data, const GetOnly& get) {
    pin_to(kPeerCpu);
    auto rt = must(create_runtime(), "client runtime");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    http::H1Client client(http::tcp_dialer(server.addr()), host);
    const Bytes object = Bytes::copy_from(data);
    // HTTP/2 by prior knowledge on the same port, one connection for every GET.
    http::H2Client h2(http::tcp_dialer(server.addr()), host, "http");
    const std::string memory_host =
        "127.0.0.1:" + std::to_string(ntohs(
                           reinterpret_cast<const sockaddr_in*>(&server.memory_addr())->sin_port));
    http::H1Client memory_h1(http::tcp_dialer(server.memory_addr()), memory_host);
    http::H2Client memory_h2(http::tcp_dialer(server.memory_addr()), memory_host, "http");
    double put_e = 0, put_s = 0, get_e = 0, get_s = 0, get_h2 = 0, mem_h1 = 0, mem_h2 = 0;
    const int put_rounds = get.only ? 1 : kPutRounds;
    for (int round = 0; round < put_rounds; ++round) {
        put_e = std::max(put_e, server.call(Op::EnginePut, round));
        put_s = std::max(put_s, rt.block_on(timed([&](int i) {
            return s3_put(&client, host, object_key('s', round, i), object);
        })));
    }
    // The server thread's CPU time over each side's rounds (taken in get-only runs).
    struct Cost {
        double cpu = 0, wall = 0, mib = 0;
    };
    Cost cost_e, cost_s, cost_h2, cost_m1, cost_m2;
    const auto side = [&](double& best, Cost& cost, auto run) {
        const double cpu = get.only ? server.call(Op::ThreadCpu, 0) : 0;
        const auto start = Clock::now();
        best = std::max(best, run());
        cost.wall += seconds_since(start);
        if (get.only) cost.cpu += server.call(Op::ThreadCpu, 0) - cpu;
        cost.mib += kObjects * double(kSize) / (1 << 20);
    };
    for (int round = 0; round < get.rounds; ++round) {
        const int from = round % put_rounds;
        if (get.engine) side(get_e, cost_e, [&] { return server.call(Op::EngineGet, from); });
        if (get.h1) {
            side(get_s, cost_s, [&] {
                return rt.block_on(
                    timed([&](int i) { return s3_get(&client, host, object_key('s', from, i)); }));
            });
        }
        if (get.h2) {
            side(get_h2, cost_h2, [&] {
                return rt.block_on(
                    timed([&](int i) { return s3_get(&h2, host, object_key('s', from, i)); }));
            });
        }
        if (get.memory) {
            side(mem_h1, cost_m1, [&] {
                return rt.block_on(timed([&](int i) {
                    return s3_get(&memory_h1, memory_host, object_key('s', from, i));
                }));
            });
            side(mem_h2, cost_m2, [&] {
                return rt.block_on(timed([&](int i) {
                    return s3_get(&memory_h2, memory_host, object_key('s', from, i));
                }));
            });
        }
    }
    if (!get.only) std::printf("64m put: engine %.1f MiB/s, s3 %.1f MiB/s\n", put_e, put_s);
    std::printf("64m get: engine %.1f MiB/s, s3 %.1f MiB/s, s3 over HTTP/2 %.1f MiB/s\n", get_e,
                get_s, get_h2);
    std::printf(
        "64m get from memory through the same HTTP server (the loopback ceiling): %.1f MiB/s, "
        "over HTTP/2 %.1f MiB/s\n",
        mem_h1, mem_h2);
    if (!get.only) std::printf("ratio s3_put_64m_vs_engine %.3f\n", put_s / put_e);
    std::printf("ratio s3_get_64m_vs_engine %.3f\n", get_s / get_e);
    std::printf("ratio s3_get_64m_vs_engine_h2 %.3f\n", get_h2 / get_e);
    if (get.only) {
        const auto show = [](const char* name, const Cost& c) {
            if (c.mib == 0) return;
            std::printf("  %s: %.0f us per MiB, %.0f %% of the core\n", name, 1e6 * c.cpu / c.mib,
                        100 * c.cpu / c.wall);
        };
        std::printf("server thread CPU over all rounds:\n");
        show("engine get", cost_e);
        show("s3 get", cost_s);
        show("s3 get over HTTP/2", cost_h2);
        show("from memory", cost_m1);
        show("from memory over HTTP/2", cost_m2);
    }
    std::fflush(stdout);
}

// ---- The 4 KiB GETs against nginx ----

void measure_4k(Server& server, const std::string& root, const std::string& small) {
    const auto nginx = zendrova_bench::find_program("nginx");
    const auto wrk = zendrova_bench::find_program("wrk");
    const unsigned cpus = std::thread::hardware_concurrency();
    if (!nginx || !wrk || ::access("/usr/bin/taskset", X_OK) != 0) {
        std::printf(
            "s3_get_4k_vs_nginx: skipped: nginx, wrk or taskset is missing "
            "(bench/setup-http.sh installs them)\n");
        return;
    }
    if (cpus < 4) {
        std::printf("s3_get_4k_vs_nginx: skipped: needs 4 CPUs, has %u\n", cpus);
        return;
    }
    server.call(Op::PutSmall, 0);
    // nginx's file sits beside our disks; its worker (an unprivileged user when started
    // by root) must be able to reach it.
    const std::string www = root + "/www";
    std::filesystem::create_directories(www + "/small");
    {
        std::ofstream f(www + "/" + kSmallKey, std::ios::binary);
        f.write(small.data(), static_cast<std::streamsize>(small.size()));
        if (!f) die("write " + www + "/" + kSmallKey);
    }
    for (const std::string& d : {root, www, www + "/small"}) ::chmod(d.c_str(), 0755);
    ::chmod((www + "/" + kSmallKey).c_str(), 0644);

    // nginx as it serves static files best: sendfile, and the file's descriptor kept open.
    zendrova_bench::Nginx peer(*nginx, kServerCpu,
                               "  location / { root " + www +
                                   "; default_type application/octet-stream; sendfile on;"
                                   " tcp_nopush on; open_file_cache max=64; }");

    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    zendrova_bench::WrkRun ours;
    ours.url = "http://" + host + "/bkt/" + kSmallKey;
    ours.headers.push_back("host: " + host);
    for (auto& [k, v] :
         signed_headers("GET", std::string("/bkt/") + kSmallKey, "", host, kEmptySha256)) {
        ours.headers.push_back(k + ": " + v);
    }
    zendrova_bench::WrkRun theirs;
    theirs.url = "http://127.0.0.1:" + std::to_string(peer.h1_port()) + "/" + kSmallKey;
    for (zendrova_bench::WrkRun* r : {&ours, &theirs}) {
        r->cpus = std::to_string(kPeerCpu + 1) + "-" + std::to_string(cpus - 1);
        r->threads = static_cast<int>(std::min(4u, cpus - 3));
        r->connections = kConnections;
    }

    auto rate = [&](zendrova_bench::WrkRun run, int seconds) {
        run.seconds = seconds;
        return zendrova_bench::run_wrk(*wrk, run);
    };
    rate(ours, 1);
    rate(theirs, 1);
    double ours_rps = 0, nginx_rps = 0;
    for (int round = 0; round < kWrkRounds; ++round) {
        ours_rps = std::max(ours_rps, rate(ours, kWrkSeconds));
        nginx_rps = std::max(nginx_rps, rate(theirs, kWrkSeconds));
    }
    const double engine_rps = server.call(Op::EngineGetSmall, 0);
    std::printf("4k get: s3 %.0f req/s, nginx %.0f req/s (Engine::get alone: %.0f/s)\n", ours_rps,
                nginx_rps, engine_rps);
    std::printf("ratio s3_get_4k_vs_nginx %.3f\n", ours_rps / nginx_rps);
}

}  // namespace

int main() {
    log::configure(*log::Filter::parse("warn"), false);
    const std::string root =
        zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "s3-objects");
    std::string data(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string small = data.substr(0, kSmallSize);
    {
        const GetOnly get = get_only_from_env();
        Server server(root, &data, &small);
        measure_64m(server, data, get);
        if (!get.only) measure_4k(server, root, small);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
