// 64 MiB GETs past the response budget, against GETs within it, in the same run:
//   s3_get_over_budget_4x  aggregate MiB/s of 4 x as many concurrent 64 MiB GETs as the
//                          response budget holds, over the aggregate MiB/s of as many as
//                          it holds (no collapse past the budget: the GETs beyond it wait
//                          for room before their head and go on, an answer that has begun
//                          keeps its room)
//   s3_get_over_budget_8x  the same at 8 x
//   s3_get_over_budget     the smaller of the two
//   s3_get_slow_reader_memory
//                          the response memory one GET read at full speed holds, on
//                          average over its body, over what one GET whose client takes
//                          kSlowRate holds once its client's socket is full (its last
//                          kSlowMeasured of kSlowRun): above 1, a slow reader holds less
//                          than a fast one, what its pace needs rather than full rounds
// Printed beside them: the GETs refused before their head (503 SlowDown) and the bodies cut
// after it, per side; a cut body is a fault whatever the ratios say.
//
// The server is the router the node mounts over one erasure set of 4 data + 2 parity local
// disks (under ZV_BENCH_DIR, else /var/tmp), served by the HTTP server on one runtime of its
// own thread with a small response budget: kHeld GETs at full speed fill it (each a full
// round of shard reads, a 4 MiB read per disk, and twice the server's read-ahead). The
// clients are HTTP/1.1 connections of their own (one per GET, as separate clients make
// them) on a runtime of the driving thread; each side runs kGets GETs, its clients taking
// the next one as they finish theirs, and keeps its best of kRounds alternating rounds (the
// machine is shared). A GET that is refused or cut counts nothing and is reported.

#include "bench_support.h"
#include "engine_set.h"
#include "s3_bench.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/in_memory_store.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace zendrova_io;
using namespace zendrova_storage;
using Clock = std::chrono::steady_clock;
using zendrova_bench::die;
using zendrova_bench::kEmptySha256;
using zendrova_bench::must;
using zendrova_bench::signed_headers;

constexpr size_t kMiB = 1u << 20;
constexpr size_t kSize = 64 * kMiB;
constexpr const char* kKey = "big/object-64m";
// What one GET at full speed holds: a full round (six 4 MiB reads) and twice the
// read-ahead of its answer.
constexpr size_t kReadAhead = 8 * kMiB;
constexpr size_t kPerGet = 6 * 4 * kMiB + 2 * kReadAhead;
constexpr int kHeld = 2;              // the GETs the budget holds
constexpr int kOverloads[] = {4, 8};  // how many times that the loaded sides run at once
constexpr int kGets = 32;             // GETs per side and round
constexpr int kRounds = 3;
// The slow reader: its pace, how long it reads, and the part of that measured.
constexpr double kSlowRate = 2.0 * kMiB;  // bytes per second
constexpr auto kSlowRun = std::chrono::seconds(8);
constexpr auto kSlowMeasured = std::chrono::seconds(4);

// The server: the router over the set, on a runtime of its own thread, until the control
// socket closes.
class Server {
public:
    explicit Server(std::string root) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
        control_ = sv[0];
        std::promise<sockaddr_storage> bound;
        auto got = bound.get_future();
        thread_ = std::thread([root, fd = sv[1], bound = std::move(bound)]() mutable {
            auto rt = must(create_runtime(), "server runtime");
            zendrova_bench::EngineSet set = zendrova_bench::build_engine_set(root);
            auto l = must(http::bind_reuseport(*http::parse_socket_addr("127.0.0.1:0"),
                                               {"zendrova_bench::s3_get_overload", "listener"}),
                          "bind");
            const sockaddr_storage addr = l.local_addr();
            rt.block_on(run(set.engine, std::move(l), fd, &bound, addr));
            ::close(fd);
        });
        addr_ = got.get();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        ::close(control_);
        thread_.join();
    }
    const sockaddr_storage& addr() const { return addr_; }
    uint16_t port() const { return ntohs(reinterpret_cast<const sockaddr_in*>(&addr_)->sin_port); }

private:
    static Task<void> until_closed(int fd, CancelScope* scope) {
        std::byte b[1];
        (void)co_await recv(fd, b);
        scope->cancel();
    }
    static Task<void> serve(http::TcpListener l, http::Handler h, http::ServerOptions o,
                            CancelScope* scope) {
        Task<Result<void, std::string>> t = http::serve(std::move(l), std::move(h), o);
        (void)co_await t.under_scope(scope);
    }
    static Task<void> run(Rc<Engine> engine, http::TcpListener l, int fd,
                          std::promise<sockaddr_storage>* bound, sockaddr_storage addr) {
        must(co_await engine->create_bucket("bkt", BucketMeta{}), "create bucket");
        std::string data(kSize, '\0');
        for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        {
            RopeByteStream body(std::vector<Bytes>{Bytes::copy_from(data)});
            Task<Result<ObjectInfo, StorageError>> put =
                engine->put("bkt", kKey, kSize, body, std::nullopt);
            must(co_await std::move(put), "put");
        }
        auto store =
            std::make_shared<zendrovad::s3::InMemoryStore>(zendrovad::s3::InMemoryStore::Limits{});
        http::Handler handler =
            zendrovad::s3::build_router(
                zendrovad::s3::AppState(engine, zendrova_bench::bench_auth(), store),
                zendrova_bench::node_config(zendrova_bench::kSetSize))
                .into_handler();
        http::ServerOptions options;
        options.read_ahead_bytes = kReadAhead;
        options.response_budget = kHeld * kPerGet;
        options.connection_budget = kPerGet;
        bound->set_value(addr);
        CancelScope scope;
        std::vector<Task<void>> both;
        both.push_back(serve(std::move(l), std::move(handler), options, &scope));
        both.push_back(until_closed(fd, &scope));
        co_await when_all(std::move(both));
    }

    int control_ = -1;
    std::thread thread_;
    sockaddr_storage addr_{};
};

struct Tally {
    int next = 0;     // the next GET to start
    int whole = 0;    // GETs that ended whole
    int refused = 0;  // answered with another status, or no answer, before a head of 200
    int cut = 0;      // a 200 whose body failed or ended short
};

// A signed GET of the object.
http::ClientRequest object_get(const std::string& host) {
    http::ClientRequest r;
    r.method = "GET";
    r.target = std::string("/bkt/") + kKey;
    for (auto& [k, v] : signed_headers("GET", r.target, "", host, kEmptySha256)) {
        r.headers.append(k, v);
    }
    return r;
}

// One client: GETs, each on a new connection, until the side's kGets are taken.
Task<void> client(sockaddr_storage addr, std::string host, Tally* tally) {
    while (tally->next < kGets) {
        ++tally->next;
        http::H1Client c(http::tcp_dialer(addr), host);
        http::ClientRequest r = object_get(host);
        Task<Result<http::ClientResponse, http::ClientError>> call = c.send(std::move(r));
        auto resp = co_await std::move(call);
        if (!resp || resp->status != 200) {
            ++tally->refused;
            continue;
        }
        size_t n = 0;
        bool cut = false;
        for (;;) {
            Task<Result<Bytes, IoError>> next = resp->body->read();
            auto chunk = co_await std::move(next);
            if (!chunk) {
                cut = true;
                break;
            }
            if (chunk->empty()) break;
            n += chunk->size();
        }
        if (cut || n != kSize) {
            ++tally->cut;
        } else {
            ++tally->whole;
        }
    }
}

// What one side saw over its rounds.
struct Side {
    double best = 0;  // MiB/s
    int refused = 0;
    int cut = 0;
};

// kGets GETs by `clients` clients at once: aggregate MiB/s of the whole ones.
Task<double> side(sockaddr_storage addr, std::string host, int clients, Side* seen) {
    Tally tally;
    const auto start = Clock::now();
    std::vector<Task<void>> all;
    for (int i = 0; i < clients; ++i) all.push_back(client(addr, host, &tally));
    co_await when_all(std::move(all));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    seen->refused += tally.refused;
    seen->cut += tally.cut;
    co_return double(tally.whole) * double(kSize) / double(kMiB) / seconds;
}

// The response memory in use, sampled every millisecond from `from` until `*done`: its
// average.
Task<double> held_on_average(Clock::time_point from, const bool* done) {
    double sum = 0;
    size_t n = 0;
    while (!*done) {
        if (Clock::now() >= from) {
            sum += static_cast<double>(response_memory_in_use());
            ++n;
        }
        co_await sleep(std::chrono::milliseconds(1));
    }
    co_return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

// One GET alone whose client takes `rate` bytes per second (0: as fast as it can) for at
// most `run`; sets `*done` when it ends. False when it was refused or cut.
Task<bool> paced_get(sockaddr_storage addr, std::string host, double rate, std::chrono::seconds run,
                     bool* done) {
    http::H1Client c(http::tcp_dialer(addr), host);
    http::ClientRequest r = object_get(host);
    Task<Result<http::ClientResponse, http::ClientError>> call = c.send(std::move(r));
    auto resp = co_await std::move(call);
    bool whole = resp && resp->status == 200;
    const auto start = Clock::now();
    size_t n = 0;
    while (whole && Clock::now() - start < run) {
        Task<Result<Bytes, IoError>> next = resp->body->read();
        auto chunk = co_await std::move(next);
        if (!chunk) whole = false;
        if (!chunk || chunk->empty()) break;
        n += chunk->size();
        if (rate > 0) {
            co_await sleep(start +
                           std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(double(n) / rate)) -
                           Clock::now());
        }
    }
    *done = true;
    co_return whole;
}

// The average response memory of one GET at `rate` (see paced_get), sampled from `skip`
// after its start on.
Task<double> reader_memory(sockaddr_storage addr, std::string host, double rate,
                           std::chrono::seconds run, std::chrono::seconds skip, int* cut) {
    bool done = false;
    Task<double> held = held_on_average(Clock::now() + skip, &done);
    Task<bool> get = paced_get(addr, host, rate, run, &done);
    auto [average, whole] = co_await when_all(std::move(held), std::move(get));
    if (!whole) ++*cut;
    co_return average;
}

}  // namespace

int main() {
    log::configure(*log::Filter::parse("error"), false);
    const std::string root =
        zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "s3-get-overload");
    {
        Server server(root);
        auto rt = must(create_runtime(), "client runtime");
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        Side held;
        Side over[std::size(kOverloads)];
        for (int round = 0; round < kRounds; ++round) {
            held.best = std::max(held.best, rt.block_on(side(server.addr(), host, kHeld, &held)));
            for (std::size_t i = 0; i < std::size(kOverloads); ++i) {
                const double got =
                    rt.block_on(side(server.addr(), host, kOverloads[i] * kHeld, &over[i]));
                over[i].best = std::max(over[i].best, got);
            }
        }
        std::printf("64m gets, budget %zu MiB, %d GETs per side, best of %d rounds\n",
                    kHeld * kPerGet / kMiB, kGets, kRounds);
        std::printf("  %2d at once: %.1f MiB/s, %d refused before the head, %d cut\n", kHeld,
                    held.best, held.refused, held.cut);
        int cut = held.cut;
        double worst = 0;
        for (std::size_t i = 0; i < std::size(kOverloads); ++i) {
            std::printf("  %2d at once: %.1f MiB/s, %d refused before the head, %d cut\n",
                        kOverloads[i] * kHeld, over[i].best, over[i].refused, over[i].cut);
            cut += over[i].cut;
        }
        for (std::size_t i = 0; i < std::size(kOverloads); ++i) {
            const double ratio = held.best > 0 ? over[i].best / held.best : 0.0;
            worst = i == 0 ? ratio : std::min(worst, ratio);
            std::printf("ratio s3_get_over_budget_%dx %.3f\n", kOverloads[i], ratio);
        }
        std::printf("ratio s3_get_over_budget %.3f\n", worst);

        double fast = 0;
        double slow = 0;
        // The mean of kRounds alternating rounds each.
        for (int round = 0; round < kRounds; ++round) {
            fast += rt.block_on(reader_memory(server.addr(), host, 0, kSlowRun,
                                              std::chrono::seconds(0), &cut)) /
                    kRounds;
            slow += rt.block_on(reader_memory(server.addr(), host, kSlowRate, kSlowRun,
                                              kSlowRun - kSlowMeasured, &cut)) /
                    kRounds;
        }
        std::printf("one GET's response memory: %.1f MiB at full speed, %.1f MiB at %.1f MiB/s\n",
                    fast / double(kMiB), slow / double(kMiB), kSlowRate / double(kMiB));
        std::printf("ratio s3_get_slow_reader_memory %.3f\n", slow > 0 ? fast / slow : 0.0);
        std::printf("cut bodies %d\n", cut);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
