#pragma once

// The outside peers of the benchmarks: finding a program, a free loopback port, running a
// load generator and reading its rate, and an nginx with one pinned worker to measure
// against. The peers come from bench/setup-http.sh; a benchmark that misses one prints a
// note and ends successfully.

#include "bench_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zendrova_bench {

// The path of an installed program, searched in the system's directories only.
inline std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

// A loopback port nothing listened on a moment ago.
inline uint16_t free_port() {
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

inline bool can_connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// Waits up to `limit` for something to listen on `port`.
inline bool wait_listening(uint16_t port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!can_connect(port)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The processes spawn_process started and stop_process has not ended yet. A run that
// dies (die() ends it through exit()) stops them at exit, so no peer outlives it.
inline std::vector<pid_t>& live_processes() {
    static std::vector<pid_t> pids;
    return pids;
}

inline void end_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

// Runs `argv` (argv[0] a path) in a new process and returns its pid.
inline pid_t spawn_process(std::vector<std::string> args) {
    static const bool registered = std::atexit([] {
                                       for (pid_t pid : live_processes()) end_process(pid);
                                       live_processes().clear();
                                   }) == 0;
    (void)registered;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        die("starting " + args[0]);
    }
    live_processes().push_back(pid);
    return pid;
}

// Ends a process started by spawn_process and reaps it.
inline void stop_process(pid_t pid) {
    if (pid <= 0) return;
    std::vector<pid_t>& live = live_processes();
    live.erase(std::remove(live.begin(), live.end(), pid), live.end());
    end_process(pid);
}

// The whole output (stdout and stderr) of a shell command.
inline std::string run_output(const std::string& cmd) {
    std::string out;
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) die("popen " + cmd);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The first capture of `re` in a load generator's output, as a number.
inline double parse_rate(const std::string& out, const std::regex& re, const std::string& what) {
    std::smatch m;
    if (!std::regex_search(out, m, re)) die(what + " printed no rate:\n" + out);
    return std::stod(m[1].str());
}

// One wrk run: `connections` keep-alive connections over `threads` threads pinned to
// `cpus` (a taskset list), the same request with `headers` ("name: value") every time.
// Returns the requests per second; a run with any non-2xx answer or socket error ends
// the benchmark, so a refused request is never measured as a fast one. A "host" header, in
// any case, is the request's one Host line: wrk adds a Host line of its own beside any not
// spelt exactly "Host", and a request with two is answered 400.
struct WrkRun {
    std::string url;
    std::vector<std::string> headers;
    std::string cpus;
    int threads = 1;
    int connections = 64;
    int seconds = 4;
};

inline double run_wrk(const std::string& wrk, const WrkRun& run) {
    std::string cmd = "/usr/bin/taskset -c " + run.cpus + " " + wrk + " -t" +
                      std::to_string(run.threads) + " -c" + std::to_string(run.connections) +
                      " -d" + std::to_string(run.seconds) + "s";
    for (std::string h : run.headers) {
        if (h.size() >= 5 && ::strncasecmp(h.c_str(), "host:", 5) == 0) h.replace(0, 4, "Host");
        cmd += " -H '" + h + "'";
    }
    cmd += " '" + run.url + "'";
    const std::string out = run_output(cmd);
    if (out.find("Non-2xx or 3xx responses") != std::string::npos ||
        out.find("Socket errors") != std::string::npos) {
        die("wrk saw failed requests:\n" + out);
    }
    static const std::regex rate(R"(Requests/sec:\s*([0-9.]+))");
    return parse_rate(out, rate, "wrk");
}

// nginx with one worker pinned to `cpu`, listening on a fresh HTTP/1.1 port and a fresh
// h2c (prior knowledge) port, with `locations` (nginx "location" blocks) as its only
// server's content. Stopped and its directory removed on destruction.
class Nginx {
public:
    Nginx(const std::string& nginx, int cpu, const std::string& locations)
        : dir_(make_bench_dir("/tmp", "zv-bench-nginx")),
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
             << locations << "\n }\n}\n";
        conf.close();
        pid_ = spawn_process({"/usr/bin/taskset", "-c", std::to_string(cpu), nginx, "-p", dir_,
                              "-c", dir_ + "/nginx.conf"});
        if (!wait_listening(h1_port_, std::chrono::seconds(3)) ||
            !wait_listening(h2_port_, std::chrono::seconds(3))) {
            die("nginx did not start; see " + dir_ + "/error.log");
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    ~Nginx() {
        stop_process(pid_);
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

}  // namespace zendrova_bench
