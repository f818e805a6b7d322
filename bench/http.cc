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
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace zendrova_io;
using zendrova_bench::die;

// Two alternating rounds of 4 s per side and protocol; each side keeps its best round, so
// a burst of outside load on the shared machine hurts neither side alone.
constexpr int kSeconds = 4;
constexpr int kRounds = 2;

std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        die("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool can_connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

std::string run_output(const std::string& cmd) {
    std::string out;
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) die("popen " + cmd);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

double parse_rate(const std::string& out, const std::regex& re, const std::string& what) {
    std::smatch m;
    if (!std::regex_search(out, m, re)) die(what + " printed no rate:\n" + out);
    return std::stod(m[1].str());
}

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

// nginx with one worker, pinned to `cpu`, serving `body` on an HTTP/1.1 port and an h2c
// (prior knowledge) port.
class Nginx {
public:
    Nginx(const std::string& nginx, int cpu, const std::string& body)
        : dir_(zendrova_bench::make_bench_dir("/tmp", "zv-bench-nginx")),
          h1_port_(free_port()),
          h2_port_(free_port()) {
        std::ofstream conf(dir_ + "/nginx.conf");
        conf << "worker_processes 1;\ndaemon off;\npid " << dir_ << "/nginx.pid;\n"
             << "error_log " << dir_ << "/error.log warn;\n"
             << "events { worker_connections 4096; }\n"
             << "http {\n access_log off;\n keepalive_requests 100000000;\n"
             << " keepalive_timeout 300s;\n"
             << " client_body_temp_path " << dir_ << "/body;\n"
             << " proxy_temp_path " << dir_ << "/proxy;\n"
             << " fastcgi_temp_path " << dir_ << "/fastcgi;\n"
             << " uwsgi_temp_path " << dir_ << "/uwsgi;\n"
             << " scgi_temp_path " << dir_ << "/scgi;\n"
             << " server {\n  listen 127.0.0.1:" << h1_port_ << ";\n"
             << "  listen 127.0.0.1:" << h2_port_ << " http2;\n"
             << "  location / { default_type application/octet-stream; return 200 \"" << body
             << "\"; }\n }\n}\n";
        conf.close();
        const std::string cpu_text = std::to_string(cpu);
        const std::string conf_path = dir_ + "/nginx.conf";
        std::vector<std::string> args = {
            "/usr/bin/taskset", "-c", cpu_text, nginx, "-p", dir_, "-c", conf_path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            die("starting nginx");
        }
        for (int i = 0; i < 300 && !(can_connect(h1_port_) && can_connect(h2_port_)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!can_connect(h1_port_)) die("nginx did not start; see " + dir_ + "/error.log");
    }
    ~Nginx() {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    uint16_t h1_port() const { return h1_port_; }
    uint16_t h2_port() const { return h2_port_; }

private:
    std::string dir_;
    uint16_t h1_port_;
    uint16_t h2_port_;
    pid_t pid_ = -1;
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
    const std::string load_threads = std::to_string(std::min(4u, cpus - 3));
    const std::string body(1024, 'z');

    OurServer ours(ours_cpu, body);
    Nginx peer(*nginx, nginx_cpu, body);

    const std::regex wrk_rate(R"(Requests/sec:\s*([0-9.]+))");
    const std::regex h2load_rate(R"(finished in [0-9.]+s, ([0-9.]+) req/s)");
    auto h1 = [&](uint16_t port, int seconds) {
        const std::string cmd = "/usr/bin/taskset -c " + load_cpus + " " + *wrk + " -t" +
                                load_threads + " -c64 -d" + std::to_string(seconds) +
                                "s http://127.0.0.1:" + std::to_string(port) + "/";
        return parse_rate(run_output(cmd), wrk_rate, "wrk");
    };
    auto h2 = [&](uint16_t port, int seconds) {
        const std::string cmd = "/usr/bin/taskset -c " + load_cpus + " " + *h2load +
                                " -c16 -m16 -t" + load_threads + " -D" + std::to_string(seconds) +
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
