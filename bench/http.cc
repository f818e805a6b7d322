// The HTTP server against nginx, each on one pinned core, serving the same fixed 1 KiB
// response; the load generators run on the remaining cores.
//
//   ratio h1_get_vs_nginx  wrk, 64 keep-alive connections, HTTP/1.1
//   ratio h2_get_vs_nginx  h2load, 16 connections x 16 streams, HTTP/2 prior knowledge
//
// Each prints our requests per second over nginx's (above 1: we are faster). The peers
// (nginx, wrk, h2load) come from bench/setup-http.sh; without them the run prints a note
// and ends successfully.

#include "bench_support.h"
#include "peers.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace zendrova_io;
using zendrova_bench::die;
using zendrova_bench::find_program;
using zendrova_bench::parse_rate;
using zendrova_bench::run_output;

// Two alternating rounds of 4 s per side and protocol; each side keeps its best round, so
// a burst of outside load on the shared machine hurts neither side alone.
constexpr int kSeconds = 4;
constexpr int kRounds = 2;

// Our server on its own thread, pinned to `cpu`.
class OurServer {
public:
    OurServer(int cpu, std::string body) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
        stop_ = sv[0];
        std::promise<uint16_t> port;
        auto got = port.get_future();
        thread_ = std::thread([cpu, body = std::move(body), stop = sv[1],
                               port = std::move(port)]() mutable {
            if (!bind_cpu(static_cast<std::size_t>(cpu))) die("bind_cpu");
            auto rt = zendrova_bench::must(create_runtime(), "create_runtime");
            auto l = zendrova_bench::must(
                http::bind_reuseport(*http::parse_socket_addr("127.0.0.1:0"),
                                     {"zendrova_bench::http", "bench listener bound"}),
                "bind_reuseport");
            port.set_value(ntohs(reinterpret_cast<const sockaddr_in*>(&l.local_addr())->sin_port));
            const Bytes payload = Bytes::copy_from(std::string_view(body));
            http::Router router;
            router.route("/", "GET", [payload](http::Request) -> Task<http::Response> {
                http::Response r;
                r.headers.append("content-type", "application/octet-stream");
                r.body = http::Body::full(payload);
                co_return r;
            });
            rt.block_on(run(std::move(l), std::move(router).into_handler(), stop));
            ::close(stop);
        });
        port_ = got.get();
    }
    ~OurServer() {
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

}  // namespace

int main() {
    const auto nginx = find_program("nginx");
    const auto wrk = find_program("wrk");
    const auto h2load = find_program("h2load");
    if (!nginx || !wrk || !h2load || ::access("/usr/bin/taskset", X_OK) != 0) {
        std::printf(
            "http: skipped: nginx, wrk, h2load or taskset is missing "
            "(bench/setup-http.sh installs them)\n");
        return 0;
    }
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < 4) {
        std::printf("http: skipped: needs 4 CPUs, has %u\n", cpus);
        return 0;
    }
    log::configure(*log::Filter::parse("warn"), false);
    // Server cores 1 and 2; the load generators take the rest.
    const int ours_cpu = 1;
    const int nginx_cpu = 2;
    const std::string load_cpus = "3-" + std::to_string(cpus - 1);
    const int load_threads = static_cast<int>(std::min(4u, cpus - 3));
    const std::string body(1024, 'z');

    OurServer ours(ours_cpu, body);
    zendrova_bench::Nginx peer(
        *nginx, nginx_cpu,
        "  location / { default_type application/octet-stream; return 200 \"" + body + "\"; }");

    const std::regex h2load_rate(R"(finished in [0-9.]+s, ([0-9.]+) req/s)");
    auto h1 = [&](uint16_t port, int seconds) {
        zendrova_bench::WrkRun run;
        run.url = "http://127.0.0.1:" + std::to_string(port) + "/";
        run.cpus = load_cpus;
        run.threads = load_threads;
        run.seconds = seconds;
        return zendrova_bench::run_wrk(*wrk, run);
    };
    auto h2 = [&](uint16_t port, int seconds) {
        const std::string cmd = "/usr/bin/taskset -c " + load_cpus + " " + *h2load +
                                " -c16 -m16 -t" + std::to_string(load_threads) + " -D" +
                                std::to_string(seconds) +
                                " http://127.0.0.1:" + std::to_string(port) + "/";
        return parse_rate(run_output(cmd), h2load_rate, "h2load");
    };

    // A short warm-up of each side, then the measured rounds.
    h1(ours.port(), 1);
    h1(peer.h1_port(), 1);
    double ours_h1 = 0, nginx_h1 = 0, ours_h2 = 0, nginx_h2 = 0;
    for (int round = 0; round < kRounds; ++round) {
        ours_h1 = std::max(ours_h1, h1(ours.port(), kSeconds));
        nginx_h1 = std::max(nginx_h1, h1(peer.h1_port(), kSeconds));
        ours_h2 = std::max(ours_h2, h2(ours.port(), kSeconds));
        nginx_h2 = std::max(nginx_h2, h2(peer.h2_port(), kSeconds));
    }

    std::printf("h1 GET 1 KiB: ours %.0f req/s, nginx %.0f req/s\n", ours_h1, nginx_h1);
    std::printf("h2 GET 1 KiB: ours %.0f req/s, nginx %.0f req/s\n", ours_h2, nginx_h2);
    std::printf("ratio h1_get_vs_nginx %.3f\n", ours_h1 / nginx_h1);
    std::printf("ratio h2_get_vs_nginx %.3f\n", ours_h2 / nginx_h2);
    return 0;
}
