// The whole node: the zendrovad of this build, started as its own process on six fresh
// data directories (one 4 + 2 erasure set on the work disk) and driven over loopback with
// signed S3 requests.
//
// The machine's cores are split once: the load (wrk and this program's own clients) runs
// on the last kLoadCores allowed cores, the daemon on the others, so "all cores" below
// means every core the load does not use. The daemon counts its cores with hwloc, which
// ignores the process's CPU affinity (taskset); so besides starting it with the affinity of
// its cores, this program hands it the machine's topology cut down to them (HWLOC_XMLFILE)
// and checks from its log that it started one runtime per core.
//
// ratio get_4k_scaling: signed 4 KiB GETs per second from the daemon on all its cores ÷
//   (its cores × GETs per second from the daemon restarted on one core), the same wrk on
//   the same load cores in both runs. Goal >= 0.8.
// ratio put_64m_vs_disk: aggregate MiB/s of 8 concurrent signed 64 MiB PutObjects
//   (x-amz-content-sha256: UNSIGNED-PAYLOAD, one keep-alive connection each) ÷ the MiB/s of
//   one sequential 512 MiB buffered write + fdatasync of a file on the same filesystem,
//   the way the daemon writes its shards. Goal >= 0.6 (the shards carry 1.5x the bytes).
// ratio get_64m_cluster_vs_local: aggregate MiB/s of 8 concurrent signed 64 MiB GETs
//   (one connection each) through one node of a three-node cluster on two cores each (four
//   disks per node, one 8 + 4 erasure set: 8 of every 12 shards come from the two peers
//   over the internode connections) ÷ the same GETs from one node holding all 12 disks on
//   the first node's two cores. What the internode reads cost a large GET; the figure to
//   hold across changes to them.
// ratio put_4k_cluster_vs_baseline: signed 4 KiB PutObjects per second, kSmallPutClients
//   connections each sending one after another, through one node of a three-node cluster
//   (two cores each, four disks per node, one 8 + 4 erasure set, a lock peer per node) of
//   this build ÷ the same PUTs through the same cluster run by the zendrovad that
//   ZV_BENCH_BASELINE_ZENDROVAD names (an earlier build). Both clusters serve at once on the
//   same cores, their rounds taking turns. Above 1: this build writes small objects faster.
//   Without a baseline: ratio put_4k_cluster_vs_local, the cluster of this build ÷ the same
//   PUTs to one node of 12 local disks on the first node's two cores (what the internode
//   commit and lock rounds cost a small write).
// ratio put_4k_single_vs_baseline: the same 4 KiB PutObjects (kSmallPutClients connections)
//   to one node holding one 4 + 2 set of six local disks, as an operator first runs it, of
//   this build ÷ the same node run by the baseline zendrovad, both on all the daemon's cores
//   and serving at once, their rounds taking turns. Above 1: this build writes small objects
//   faster on one node. Without a baseline it is skipped.
// ratio <op>_<n>c_<layout>_vs_<label> (`node cost` only): signed 4 KiB requests per second
//   of this build ÷ those of the baseline `label`, for each zendrovad ZV_BENCH_BASELINE_ZENDROVAD
//   names (a comma-separated list, see baselines()). <op>: put_new (PUTs of new keys),
//   overwrite (PUTs over a key's only version), delete (DELETEs of a key's only version);
//   <n>: connections, each sending one request after another (1, 8, 64); <layout>: single
//   (one node of six local disks, 4 + 2 set, on all the daemon's cores) or cluster (through
//   one node of three, two cores each, 8 + 4 set). Every side of a layout serves at once,
//   their rounds taking turns, best round per side. Above 1: this build is faster. The
//   ZV_BENCH_COST_* variables pick rounds, their length, connection counts and layouts
//   (see cost_knobs); by default the whole table takes about a minute against two
//   baselines.
// ratio delete_objects_<keys>_<layout>[_<n>cores]_vs_<label> (`node delete_objects` only):
//   the median time of a DeleteObjects of 1,000 keys at the baseline `label` ÷ this build's
//   (<keys>: existing, 4 KiB keys each holding one version; missing, keys never written;
//   each key in a directory of its own, see ZV_BENCH_DELOBJ_KEYS), on one node of six local disks
//   (single) or through one node of three (cluster, 8 + 4 set); _cpu_vs_<label>: the same of the
//   CPU seconds every node of the side used meanwhile. Sides serve at once, their rounds taking
//   turns. Above 1: this build is faster. ZV_BENCH_DELOBJ_CORES=n puts every daemon of every side
//   on the same n cores (the figures then carry _<n>cores), where CPU per key shows in the time;
//   ZV_BENCH_DELOBJ_ROUNDS and ZV_BENCH_DELOBJ_LAYOUTS pick rounds and layouts.
// Also reported: start-up to first served request on fresh disks, in milliseconds — from
//   spawning the daemon to the first 200 answer of a signed ListBuckets.
//
// Each side of a ratio keeps its best of several rounds, the two sides taking turns (the
// machine is shared). The lines before each ratio give the daemon's busy cores, so a run
// starved by neighbours can be told apart. Without wrk or taskset get_4k_scaling is skipped.
#include "bench_support.h"
#include "peers.h"
#include "support/build_paths.h"
#include "zendrovad/s3/auth.h"

#include <hwloc.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <netinet/tcp.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zendrova_bench::die;
namespace s3 = zendrovad::s3;

constexpr int kLoadCores = 2;
constexpr int kStartRounds = 2;
constexpr int kGetRounds = 3;
constexpr int kPutRounds = 3;
constexpr int kDiskRounds = 5;  // cheaper than an upload round, and the steadier baseline
constexpr int kWrkSeconds = 3;
constexpr int kWrkConnections = 128;
constexpr size_t kSmall = 4096;
constexpr int kUploads = 8;
constexpr size_t kBig = 64u << 20;
constexpr size_t kDiskBytes = 512u << 20;
constexpr int kClusterNodes = 3;
constexpr int kClusterGets = 8;
constexpr int kClusterRounds = 3;
constexpr int kSmallPutClients = 8;
constexpr int kSmallPutRounds = 5;
constexpr double kSmallPutSeconds = 1.0;
const std::string kRegion = "us-east-1";
const std::string kBucket = "bench";

// What a failed run (die() ends it through exit()) leaves behind: the running daemons and
// the scratch directory.
std::vector<pid_t> g_daemon_pids;
std::string g_root;
void forget_daemon(pid_t pid) {
    g_daemon_pids.erase(std::remove(g_daemon_pids.begin(), g_daemon_pids.end(), pid),
                        g_daemon_pids.end());
}
void clean_up() {
    for (pid_t pid : g_daemon_pids) zendrova_bench::stop_process(pid);
    g_daemon_pids.clear();
    if (!g_root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// `len` characters of `alphabet` from OpenSSL's generator.
std::string random_text(std::string_view alphabet, size_t len) {
    std::string bytes(len, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(len)) != 1) {
        die("RAND_bytes");
    }
    std::string out;
    for (char c : bytes) out += alphabet[static_cast<unsigned char>(c) % alphabet.size()];
    return out;
}

// Writes this machine's topology cut down to `cpus` as hwloc XML to `path`. The daemon
// counts its cores with hwloc, which ignores the CPU affinity taskset sets; pointed at this
// file through HWLOC_XMLFILE it sees only the cores it is given, with their real numbers.
void write_topology(const std::vector<int>& cpus, const std::string& path) {
    hwloc_topology_t topo = nullptr;
    if (hwloc_topology_init(&topo) != 0 || hwloc_topology_load(topo) != 0) die("hwloc load");
    hwloc_bitmap_t set = hwloc_bitmap_alloc();
    for (int c : cpus) hwloc_bitmap_set(set, static_cast<unsigned>(c));
    if (hwloc_topology_restrict(topo, set, 0) != 0) die("hwloc_topology_restrict");
    if (hwloc_topology_export_xml(topo, path.c_str(), 0) != 0) die("hwloc export " + path);
    hwloc_bitmap_free(set);
    hwloc_topology_destroy(topo);
}

// A taskset list of `cpus`.
std::string cpu_list(const std::vector<int>& cpus) {
    std::string out;
    for (int c : cpus) {
        if (!out.empty()) out += ',';
        out += std::to_string(c);
    }
    return out;
}

// The header-path signature of one request: the headers to send, "name: value".
struct Credentials {
    std::string access_key;
    std::string secret_key;
};

std::vector<std::string> signed_headers(const Credentials& cred, const std::string& method,
                                        const std::string& path, const std::string& host,
                                        const std::string& payload_hash,
                                        const std::string& canonical_query = "") {
    const s3::UnixSeconds now = std::time(nullptr);
    const std::string date = s3::format_amz_date(now);
    const s3::HeaderPairs pairs = {
        {"host", host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", date}};
    const std::string canonical =
        s3::canonical_request(method, path, canonical_query, pairs, payload_hash);
    const s3::SigningKey key =
        s3::derive_signing_key(cred.secret_key, date.substr(0, 8), kRegion, "s3");
    const std::string sig = s3::hmac_sha256_hex(key, s3::string_to_sign(now, kRegion, canonical));
    return {"Host: " + host, "x-amz-content-sha256: " + payload_hash, "x-amz-date: " + date,
            "Authorization: AWS4-HMAC-SHA256 Credential=" + cred.access_key + "/" +
                date.substr(0, 8) + "/" + kRegion +
                "/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                "Signature=" +
                sig};
}

// One blocking HTTP/1.1 keep-alive connection to the daemon.
class Connection {
public:
    explicit Connection(uint16_t port) : port_(port) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    bool connect() {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close();
            return false;
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        timeval tv{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        buf_.clear();
        return true;
    }

    // Sends a request whose signature `headers` carries and returns the answer's status
    // (0 when the connection failed); the answer's body goes to `body` when given, and the
    // moment the socket took the last byte of the request to `sent`.
    int request(const std::string& method, const std::string& path,
                const std::vector<std::string>& headers, std::string_view payload,
                std::string* body = nullptr, Clock::time_point* sent = nullptr) {
        std::string head = method + " " + path + " HTTP/1.1\r\n";
        for (const std::string& h : headers) head += h + "\r\n";
        head += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
        if (!send_all(head) || !send_all(payload)) return 0;
        if (sent != nullptr) *sent = Clock::now();
        return read_response(method == "HEAD", body);
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    bool fill() {
        char tmp[65536];
        while (true) {
            const ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<size_t>(n));
            return true;
        }
    }

    int read_response(bool head_only, std::string* body) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return 0;
        }
        const std::string head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
        const int status = std::atoi(head.c_str() + 9);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        size_t length = 0;
        if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        } else if (lower.find("\r\ntransfer-encoding:") != std::string::npos) {
            die("the daemon answered with a chunked body, which this client does not read");
        }
        if (head_only) length = 0;
        while (buf_.size() < length) {
            if (!fill()) return 0;
        }
        if (body != nullptr) body->assign(buf_, 0, length);
        buf_.erase(0, length);
        return status;
    }

    uint16_t port_;
    int fd_ = -1;
    std::string buf_;
};

// How the daemon learns the machine's cores: by hwloc's own discovery, as an operator
// starts it, or from a topology holding only the cores it is given.
enum class Topology { kDiscovered, kGivenCpus };

// Where a daemon sits: alone over six disks (one 4 + 2 erasure set), or node `self_id` of
// a cluster whose `nodes` table names every node's RPC address, with `disks` of the set's
// `set_drives` drives.
struct Layout {
    int self_id = 1;
    int disks = 6;
    int set_drives = 6;
    int parity = 2;
    uint16_t rpc_port = 0;  // 0: a free one
    std::string nodes;      // the `nodes` table; empty: the daemon alone
    std::string binary = zendrova_io::testing::build_paths::zendrovad;  // the zendrovad to run
};

// A zendrovad run as its own process with the CPU affinity of `cpus`, over the data
// directories of `root`.
class Daemon {
public:
    Daemon(const std::string& root, const Credentials& cred, const std::vector<int>& cpus,
           Topology topology, const Layout& layout = {})
        : root_(root), cred_(cred), s3_port_(zendrova_bench::free_port()) {
        const uint16_t rpc_port =
            layout.rpc_port != 0 ? layout.rpc_port : zendrova_bench::free_port();
        std::string dirs;
        for (int i = 0; i < layout.disks; ++i) {
            const std::string d = root + "/disk" + std::to_string(i);
            ::mkdir(d.c_str(), 0700);
            dirs += (dirs.empty() ? "\"" : ", \"") + d + "\"";
        }
        const std::string config = root + "/zendrovad.toml";
        {
            std::ofstream out(config);
            out << "self_id = " << layout.self_id << "\n"
                << "data_dirs = [" << dirs << "]\n"
                << "s3_addr = \"127.0.0.1:" << s3_port_ << "\"\n"
                << "rpc_addr = \"127.0.0.1:" << rpc_port << "\"\n"
                << "set_drive_count = " << layout.set_drives << "\n"
                << "default_parity_count = " << layout.parity << "\n"
                << "region = \"" << kRegion << "\"\n"
                << "credentials = [{ access_key = \"" << cred.access_key << "\", secret_key = \""
                << cred.secret_key << "\" }]\n";
            if (layout.nodes.empty()) {
                out << "nodes = [{ id = 1, rpc_addr = \"127.0.0.1:" << rpc_port
                    << "\", disk_count = " << layout.disks << " }]\n";
            } else {
                out << layout.nodes;
            }
            if (!out) die("writing " + config);
        }
        ::chmod(config.c_str(), 0600);
        log_ = root + "/zendrovad.log";
        if (topology == Topology::kGivenCpus) {
            topology_ = root + "/topology.xml";
            write_topology(cpus, topology_);
        }
        started_ = Clock::now();
        spawn({layout.binary, "--config", config}, cpus);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() {
        zendrova_bench::stop_process(pid_);
        forget_daemon(pid_);
    }

    // Waits for the first signed ListBuckets the daemon answers with 200; returns the time
    // since the process was spawned.
    double wait_served() {
        const auto limit = started_ + std::chrono::seconds(90);
        Connection c(s3_port_);
        while (Clock::now() < limit) {
            int status = 0;
            if (c.connect())
                status = c.request("GET", "/", sign("GET", "/", "UNSIGNED-PAYLOAD"), {});
            if (status == 200) return seconds_since(started_);
            if (status != 0 && status != 503)
                fail("ListBuckets answered " + std::to_string(status));
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                forget_daemon(pid_);
                pid_ = -1;
                fail("zendrovad exited during start-up");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fail("zendrovad did not serve within 90 s");
    }

    // The number of runtimes the daemon started, from its start-up log line.
    int runtimes() const {
        std::ifstream in(log_);
        std::string line;
        static const std::regex re(R"(num_runtimes[^0-9]*([0-9]+))");
        std::smatch m;
        while (std::getline(in, line)) {
            if (std::regex_search(line, m, re)) return std::stoi(m[1].str());
        }
        fail("the log does not say how many runtimes started");
    }

    std::vector<std::string> sign(const std::string& method, const std::string& path,
                                  const std::string& payload_hash,
                                  const std::string& canonical_query = "") const {
        return signed_headers(cred_, method, path, host(), payload_hash, canonical_query);
    }
    // CPU seconds (user and system, every thread) the daemon has used so far.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return stat_cpu_seconds(text);
    }

private:
    // utime + stime of a /proc stat line, in seconds.
    double stat_cpu_seconds(const std::string& text) const {
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos) fail("cannot read the daemon's /proc stat");
        std::istringstream fields(text.substr(paren + 2));
        std::string f;
        double ticks = 0;
        // After the command name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i >= 14) ticks += std::stod(f);
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

public:
    // Each thread's CPU seconds so far and the CPU it last ran on, by thread id. A runtime
    // and the kernel's io_uring workers it starts share the runtime's one pinned CPU.
    struct ThreadCpu {
        int cpu = -1;
        double seconds = 0;
    };
    std::map<std::string, ThreadCpu> thread_cpu_seconds() const {
        std::map<std::string, ThreadCpu> out;
        std::error_code ec;
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(t.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            const size_t paren = text.rfind(')');
            if (paren == std::string::npos) continue;  // the thread ended meanwhile
            std::istringstream fields(text.substr(paren + 2));
            std::string f;
            ThreadCpu tc;
            // After the command name: state is field 3, utime and stime fields 14 and 15,
            // the CPU last run on field 39.
            for (int i = 3; i <= 39 && fields >> f; ++i) {
                if (i == 14 || i == 15) tc.seconds += std::stod(f);
                if (i == 39) tc.cpu = std::stoi(f);
            }
            tc.seconds /= static_cast<double>(::sysconf(_SC_CLK_TCK));
            out[t.path().filename()] = tc;
        }
        return out;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(s3_port_); }
    uint16_t port() const { return s3_port_; }
    pid_t pid() const { return pid_; }

    [[noreturn]] void fail(const std::string& what) const {
        std::ifstream in(log_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
        die(what + "; zendrovad's log:\n" + text);
    }

private:
    // Starts `args` on `cpus` with stdout and stderr in the log file. The child inherits
    // this thread's affinity, which is set for the moment of the spawn (no other thread of
    // this program runs then).
    void spawn(std::vector<std::string> args, const std::vector<int>& cpus) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string xml = "HWLOC_XMLFILE=" + topology_;
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "HWLOC_", 6) != 0 && std::strncmp(*e, "NO_COLOR=", 9) != 0)
                envp.push_back(*e);
        }
        if (!topology_.empty()) envp.push_back(xml.data());
        std::string plain = "NO_COLOR=1";  // a log this program reads back
        envp.push_back(plain.data());
        envp.push_back(nullptr);
        cpu_set_t mine, child;
        if (::sched_getaffinity(0, sizeof(mine), &mine) != 0) die("sched_getaffinity");
        CPU_ZERO(&child);
        for (int c : cpus) CPU_SET(c, &child);
        if (::sched_setaffinity(0, sizeof(child), &child) != 0) die("sched_setaffinity");
        const int err = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        ::sched_setaffinity(0, sizeof(mine), &mine);
        posix_spawn_file_actions_destroy(&fa);
        if (err != 0) die("starting " + args[0] + ": " + std::strerror(err));
        g_daemon_pids.push_back(pid_);
    }

    std::string root_;
    Credentials cred_;
    uint16_t s3_port_;
    std::string log_;
    std::string topology_;
    Clock::time_point started_;
    pid_t pid_ = -1;
};

// One signed request on a fresh connection that must answer 200.
void must_ok(const Daemon& d, const std::string& method, const std::string& path,
             std::string_view payload) {
    Connection c(d.port());
    if (!c.connect()) d.fail("cannot connect");
    std::string body;
    const int status =
        c.request(method, path, d.sign(method, path, s3::sha256_hex(payload)), payload, &body);
    if (status != 200) d.fail(method + " " + path + " answered " + std::to_string(status) + body);
}

// The machine's CPU time so far, summed over every CPU, in clock ticks: all of it and the
// idle part. Neighbours on a shared machine show as a busy machine the daemon did not use.
struct MachineTicks {
    double total = 0;
    double idle = 0;
};

MachineTicks machine_ticks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    MachineTicks t;
    double v = 0;
    for (int i = 0; i < 8 && in >> v; ++i) {
        t.total += v;
        if (i == 3 || i == 4) t.idle += v;  // idle, iowait
    }
    return t;
}

// One wrk run of signed 4 KiB GETs after a second of warm-up (connections, page cache):
// requests per second, and the daemon's CPU seconds per second of it.
struct GetRun {
    double rate = 0;
    double cpu = 0;
    double idle = 0;  // the share of the machine's CPU time nobody used
    double load = 0;  // wrk's CPU seconds per second
};

// CPU seconds used by this program's ended children (wrk runs as one).
double children_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

GetRun get_run(const std::string& wrk, const Daemon& d, const std::string& path,
               const std::string& load_cpus) {
    zendrova_bench::WrkRun run;
    run.url = "http://" + d.host() + path;
    for (const std::string& h : d.sign("GET", path, "UNSIGNED-PAYLOAD")) run.headers.push_back(h);
    run.cpus = load_cpus;
    run.threads = kLoadCores;
    run.connections = kWrkConnections;
    run.seconds = 1;
    zendrova_bench::run_wrk(wrk, run);
    run.seconds = kWrkSeconds;
    const double cpu0 = d.cpu_seconds();
    const double load0 = children_cpu_seconds();
    const MachineTicks m0 = machine_ticks();
    const auto t0 = Clock::now();
    GetRun out;
    out.rate = zendrova_bench::run_wrk(wrk, run);
    const double secs = seconds_since(t0);
    out.cpu = (d.cpu_seconds() - cpu0) / secs;
    out.load = (children_cpu_seconds() - load0) / secs;
    const MachineTicks m1 = machine_ticks();
    out.idle = (m1.idle - m0.idle) / std::max(1.0, m1.total - m0.total);
    return out;
}

// Aggregate MiB/s of kUploads concurrent signed 64 MiB PutObjects named after `round`, and
// the daemon's CPU seconds per second of it.
struct PutRun {
    double rate = 0;
    double cpu = 0;
    double busiest = 0;  // the daemon's CPU seconds per second on its busiest core
    // From the moment an upload's socket took its last byte to its answer, in seconds: the
    // least and the most of the round's uploads (the bytes still in socket buffers, the
    // last stripes and the syncs of the shard files, the commit).
    double tail_min = 0, tail_max = 0;
};

PutRun put_round(const Daemon& d, const std::string& payload, int round) {
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<std::vector<std::string>> heads;
    std::vector<std::string> paths;
    for (int i = 0; i < kUploads; ++i) {
        paths.push_back("/" + kBucket + "/big-" + std::to_string(round) + "-" + std::to_string(i));
        heads.push_back(d.sign("PUT", paths.back(), "UNSIGNED-PAYLOAD"));
        conns.push_back(std::make_unique<Connection>(d.port()));
        if (!conns.back()->connect()) d.fail("cannot connect");
    }
    std::vector<int> status(kUploads, 0);
    std::vector<std::string> bodies(kUploads);
    const double cpu0 = d.cpu_seconds();
    const auto threads0 = d.thread_cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    std::vector<double> tails(kUploads, 0);
    for (int i = 0; i < kUploads; ++i) {
        threads.emplace_back([&, i] {
            Clock::time_point sent;
            status[i] = conns[i]->request("PUT", paths[i], heads[i], payload, &bodies[i], &sent);
            tails[i] = seconds_since(sent);
        });
    }
    for (std::thread& t : threads) t.join();
    const double secs = seconds_since(t0);
    for (int i = 0; i < kUploads; ++i) {
        if (status[i] != 200) {
            d.fail("PUT " + paths[i] + " answered " + std::to_string(status[i]) + bodies[i]);
        }
    }
    // Threads that ended during the round are missing here, so this is a lower bound.
    std::map<int, double> per_cpu;
    for (const auto& [tid, now] : d.thread_cpu_seconds()) {
        const auto before = threads0.find(tid);
        per_cpu[now.cpu] += now.seconds - (before == threads0.end() ? 0 : before->second.seconds);
    }
    double busiest = 0;
    for (const auto& [cpu, seconds] : per_cpu) busiest = std::max(busiest, seconds);
    return {kUploads * (kBig / 1048576.0) / secs, (d.cpu_seconds() - cpu0) / secs, busiest / secs,
            *std::min_element(tails.begin(), tails.end()),
            *std::max_element(tails.begin(), tails.end())};
}

// Aggregate MiB/s of kClusterGets concurrent signed GETs of the kBig object at `path`, each
// on its own connection and read to its end.
double get_round(const Daemon& d, const std::string& path) {
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<std::vector<std::string>> heads;
    for (int i = 0; i < kClusterGets; ++i) {
        heads.push_back(d.sign("GET", path, "UNSIGNED-PAYLOAD"));
        conns.push_back(std::make_unique<Connection>(d.port()));
        if (!conns.back()->connect()) d.fail("cannot connect");
    }
    std::vector<int> status(kClusterGets, 0);
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClusterGets; ++i) {
        threads.emplace_back([&, i] { status[i] = conns[i]->request("GET", path, heads[i], {}); });
    }
    for (std::thread& t : threads) t.join();
    const double secs = seconds_since(t0);
    for (int i = 0; i < kClusterGets; ++i) {
        if (status[i] != 200) d.fail("GET " + path + " answered " + std::to_string(status[i]));
    }
    return kClusterGets * (kBig / 1048576.0) / secs;
}

// MiB/s of one sequential buffered write of kDiskBytes in pieces of `chunk` plus
// fdatasync, in `dir`.
double disk_round(const std::string& dir, const std::string& chunk) {
    const std::string path = dir + "/seq-write";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open " + path + ": " + std::strerror(errno));
    ::syncfs(fd);
    const auto t0 = Clock::now();
    for (size_t done = 0; done < kDiskBytes; done += chunk.size()) {
        for (size_t off = 0; off < chunk.size();) {
            const ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
            if (n <= 0) die("write " + path + ": " + std::strerror(errno));
            off += static_cast<size_t>(n);
        }
    }
    if (::fdatasync(fd) != 0) die("fdatasync " + path + ": " + std::strerror(errno));
    const double secs = seconds_since(t0);
    ::close(fd);
    ::unlink(path.c_str());
    return (kDiskBytes / 1048576.0) / secs;
}

// A lone daemon of `binary` (six disks, one 4 + 2 set) on `cpus` over the data of `root`,
// serving; ends the run when it did not start one runtime per given core.
std::unique_ptr<Daemon> start_daemon(
    const std::string& root, const Credentials& cred, const std::vector<int>& cpus,
    const std::string& binary = zendrova_io::testing::build_paths::zendrovad) {
    Layout layout;
    layout.binary = binary;
    auto d = std::make_unique<Daemon>(root, cred, cpus, Topology::kGivenCpus, layout);
    d->wait_served();
    if (d->runtimes() != static_cast<int>(cpus.size())) {
        d->fail("expected " + std::to_string(cpus.size()) + " runtimes on cpus " + cpu_list(cpus));
    }
    return d;
}

// A cluster of kClusterNodes zendrovads of `binary` on two of `daemon_cpus` each (or all on
// `shared`, when given), with a
// set of 8 data + 4 parity disks (4 a node), under `root`/`name`-<node>; returned once
// every node serves.
std::vector<std::unique_ptr<Daemon>> start_cluster(const std::string& root, const std::string& name,
                                                   const Credentials& cred,
                                                   const std::vector<int>& daemon_cpus,
                                                   const std::string& binary,
                                                   const std::vector<int>& shared = {}) {
    std::vector<uint16_t> rpc_ports;
    std::string table = "nodes = [";
    for (int i = 0; i < kClusterNodes; ++i) {
        rpc_ports.push_back(zendrova_bench::free_port());
        table += std::string(i ? ", " : "") + "{ id = " + std::to_string(i + 1) +
                 ", rpc_addr = \"127.0.0.1:" + std::to_string(rpc_ports.back()) +
                 "\", disk_count = 4 }";
    }
    table += "]\n";
    std::vector<std::unique_ptr<Daemon>> nodes;
    for (int i = 0; i < kClusterNodes; ++i) {
        const std::string dir = root + "/" + name + "-" + std::to_string(i);
        ::mkdir(dir.c_str(), 0700);
        // Two cores of its own, or the `shared` cores every node runs on.
        const std::vector<int> cores =
            shared.empty() ? std::vector<int>{daemon_cpus[2 * i], daemon_cpus[2 * i + 1]} : shared;
        Layout layout{i + 1, 4, 4 * kClusterNodes, 4, rpc_ports[i], table, binary};
        nodes.push_back(std::make_unique<Daemon>(dir, cred, cores, Topology::kGivenCpus, layout));
    }
    for (auto& n : nodes) n->wait_served();
    return nodes;
}

// The cluster figure (see get_64m_cluster_vs_local): three nodes on two cores each and a
// lone node of 12 disks on the first node's cores, all serving at once, their GET rounds
// taking turns.
void cluster_gets(const std::string& root, const Credentials& cred,
                  const std::vector<int>& daemon_cpus, const std::string& big) {
    if (daemon_cpus.size() < 2 * kClusterNodes) {
        std::printf("node: %zu daemon cores, too few for the cluster figure; skipped\n",
                    daemon_cpus.size());
        return;
    }
    std::vector<std::unique_ptr<Daemon>> nodes = start_cluster(
        root, "cluster", cred, daemon_cpus, zendrova_io::testing::build_paths::zendrovad);
    const std::string lone_dir = root + "/lone";
    ::mkdir(lone_dir.c_str(), 0700);
    Daemon lone(lone_dir, cred, {daemon_cpus[0], daemon_cpus[1]}, Topology::kGivenCpus,
                Layout{1, 4 * kClusterNodes, 4 * kClusterNodes, 4, 0, {}});
    lone.wait_served();
    const std::string path = "/" + kBucket + "/get-64m";
    for (const Daemon* d : {nodes.front().get(), &lone}) {
        must_ok(*d, "PUT", "/" + kBucket, {});
        must_ok(*d, "PUT", path, big);
    }
    double cluster = 0, local = 0;
    for (int r = 0; r < kClusterRounds; ++r) {
        cluster = std::max(cluster, get_round(*nodes.front(), path));
        local = std::max(local, get_round(lone, path));
    }
    std::printf(
        "node: %d x 64 MiB GET through one node of %d (8 of 12 shards remote) %.0f MiB/s, from "
        "one node of 12 local disks %.0f MiB/s (two cores each)\n",
        kClusterGets, kClusterNodes, cluster, local);
    std::printf("ratio get_64m_cluster_vs_local %.3f\n", cluster / local);
    std::fflush(stdout);
}

// PutObjects per second of `payload` to `d`: kSmallPutClients connections, each sending one
// signed PUT after another (keys named after `tag`) for kSmallPutSeconds.
double small_put_round(const Daemon& d, const std::string& payload, const std::string& tag) {
    const std::string hash = s3::sha256_hex(payload);
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < kSmallPutClients; ++i) {
        conns.push_back(std::make_unique<Connection>(d.port()));
        if (!conns.back()->connect()) d.fail("cannot connect");
    }
    std::vector<int> done(kSmallPutClients, 0);
    std::vector<std::string> failure(kSmallPutClients);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(kSmallPutSeconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < kSmallPutClients; ++i) {
        threads.emplace_back([&, i] {
            while (Clock::now() < end) {
                const std::string path = "/" + kBucket + "/small-" + tag + "-" + std::to_string(i) +
                                         "-" + std::to_string(done[i]);
                std::string body;
                const int status =
                    conns[i]->request("PUT", path, d.sign("PUT", path, hash), payload, &body);
                if (status != 200) {
                    failure[i] = "PUT " + path + " answered " + std::to_string(status) + body;
                    return;
                }
                ++done[i];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double secs = seconds_since(t0);
    int total = 0;
    for (int i = 0; i < kSmallPutClients; ++i) {
        if (!failure[i].empty()) d.fail(failure[i]);
        total += done[i];
    }
    return total / secs;
}

// An earlier build to measure against: the name its ratios carry, and its zendrovad.
struct Baseline {
    std::string label;
    std::string binary;
};

// The zendrovads that ZV_BENCH_BASELINE_ZENDROVAD names, a comma-separated list of
// "label=path" or plain paths (labelled by the file's name, less a leading "zendrovad-");
// none when unset. Ends the run when one names no executable or two share a label.
std::vector<Baseline> baselines() {
    const char* env = std::getenv("ZV_BENCH_BASELINE_ZENDROVAD");
    std::vector<Baseline> out;
    std::istringstream list(env != nullptr ? env : "");
    std::string entry;
    while (std::getline(list, entry, ',')) {
        if (entry.empty()) continue;
        Baseline b;
        if (const size_t eq = entry.find('='); eq != std::string::npos) {
            b.label = entry.substr(0, eq);
            b.binary = entry.substr(eq + 1);
        } else {
            b.binary = entry;
            b.label = std::filesystem::path(entry).filename().string();
            if (b.label.rfind("zendrovad-", 0) == 0) b.label.erase(0, 10);
        }
        if (::access(b.binary.c_str(), X_OK) != 0) {
            die("ZV_BENCH_BASELINE_ZENDROVAD: " + b.binary + " is not an executable");
        }
        for (const Baseline& other : out) {
            if (other.label == b.label) die("ZV_BENCH_BASELINE_ZENDROVAD: two named " + b.label);
        }
        out.push_back(std::move(b));
    }
    return out;
}

// The first zendrovad ZV_BENCH_BASELINE_ZENDROVAD names (empty when unset): the one the
// put_4k figures measure against.
std::string baseline_zendrovad() {
    const std::vector<Baseline> all = baselines();
    return all.empty() ? std::string() : all.front().binary;
}

// The best of kSmallPutRounds small_put_rounds of `small` on each of `ours` and `theirs`,
// their rounds taking turns: {ours, theirs}. Keys are named after `tag`, so sides and
// rounds never write the same key.
std::pair<double, double> alternate_small_puts(const Daemon& ours, const Daemon& theirs,
                                               const std::string& small, const std::string& tag) {
    // Each side starts every other round first, so neither always follows the other.
    double mine = 0, other = 0;
    for (int r = 0; r < kSmallPutRounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool own = (turn == 0) == (r % 2 == 0);
            const Daemon& d = own ? ours : theirs;
            const double rate =
                small_put_round(d, small, tag + (own ? "a" : "b") + std::to_string(r));
            (own ? mine : other) = std::max(own ? mine : other, rate);
        }
    }
    return {mine, other};
}

// The small-write figure (see put_4k_cluster_vs_baseline): a three-node cluster of this
// build and, on the same cores, a three-node cluster of the baseline zendrovad (or a lone
// node of this build), all serving at once, their PUT rounds taking turns.
void cluster_puts(const std::string& root, const Credentials& cred,
                  const std::vector<int>& daemon_cpus, const std::string& small) {
    if (daemon_cpus.size() < 2 * kClusterNodes) {
        std::printf("node: %zu daemon cores, too few for the cluster PUT figure; skipped\n",
                    daemon_cpus.size());
        return;
    }
    const std::string baseline = baseline_zendrovad();
    std::vector<std::unique_ptr<Daemon>> ours = start_cluster(
        root, "puts", cred, daemon_cpus, zendrova_io::testing::build_paths::zendrovad);
    must_ok(*ours.front(), "PUT", "/" + kBucket, {});
    std::vector<std::unique_ptr<Daemon>> others;
    if (!baseline.empty()) {
        others = start_cluster(root, "puts-baseline", cred, daemon_cpus, baseline);
        must_ok(*others.front(), "PUT", "/" + kBucket, {});
    } else {
        const std::string lone_dir = root + "/puts-lone";
        ::mkdir(lone_dir.c_str(), 0700);
        others.push_back(std::make_unique<Daemon>(
            lone_dir, cred, std::vector<int>{daemon_cpus[0], daemon_cpus[1]}, Topology::kGivenCpus,
            Layout{1, 4 * kClusterNodes, 4 * kClusterNodes, 4, 0, {}}));
        others.front()->wait_served();
        must_ok(*others.front(), "PUT", "/" + kBucket, {});
    }
    const auto [mine, theirs] = alternate_small_puts(*ours.front(), *others.front(), small, "c");
    const double secs = kSmallPutRounds * 2 * kSmallPutSeconds;
    if (!baseline.empty()) {
        std::printf(
            "node: %d connections of 4 KiB PUTs through one node of %d (8 + 4 set, a lock peer "
            "per node): %.0f/s, the baseline's (%s) %.0f/s; best of %d alternating rounds "
            "(%.0f s)\n",
            kSmallPutClients, kClusterNodes, mine, baseline.c_str(), theirs, kSmallPutRounds, secs);
        std::printf("ratio put_4k_cluster_vs_baseline %.3f\n", mine / theirs);
    } else {
        std::printf(
            "node: %d connections of 4 KiB PUTs through one node of %d (8 + 4 set, a lock peer "
            "per node): %.0f/s, to one node of 12 local disks %.0f/s (two cores each); best of "
            "%d alternating rounds (%.0f s)\n",
            kSmallPutClients, kClusterNodes, mine, theirs, kSmallPutRounds, secs);
        std::printf("ratio put_4k_cluster_vs_local %.3f\n", mine / theirs);
    }
    std::fflush(stdout);
}

// The single-node small-write figure (see put_4k_single_vs_baseline): a lone node of this
// build and one of the baseline zendrovad, both on all the daemon cores, both serving at
// once, their PUT rounds taking turns. Without a baseline there is nothing to compare.
void single_puts(const std::string& root, const Credentials& cred,
                 const std::vector<int>& daemon_cpus, const std::string& small) {
    const std::string baseline = baseline_zendrovad();
    if (baseline.empty()) {
        std::printf("node: no ZV_BENCH_BASELINE_ZENDROVAD; put_4k_single_vs_baseline skipped\n");
        return;
    }
    const std::string own_dir = root + "/puts-single";
    const std::string baseline_dir = root + "/puts-single-baseline";
    ::mkdir(own_dir.c_str(), 0700);
    ::mkdir(baseline_dir.c_str(), 0700);
    auto ours = start_daemon(own_dir, cred, daemon_cpus);
    auto theirs = start_daemon(baseline_dir, cred, daemon_cpus, baseline);
    must_ok(*ours, "PUT", "/" + kBucket, {});
    must_ok(*theirs, "PUT", "/" + kBucket, {});
    const auto [mine, other] = alternate_small_puts(*ours, *theirs, small, "s");
    std::printf(
        "node: %d connections of 4 KiB PUTs to one node of 6 local disks (4 + 2 set, %zu cores): "
        "%.0f/s, the baseline's (%s) %.0f/s; best of %d alternating rounds (%.0f s)\n",
        kSmallPutClients, daemon_cpus.size(), mine, baseline.c_str(), other, kSmallPutRounds,
        kSmallPutRounds * 2 * kSmallPutSeconds);
    std::printf("ratio put_4k_single_vs_baseline %.3f\n", mine / other);
    std::fflush(stdout);
}

// ---- The cost of single writes: new keys, overwrites, deletes (see the cost mode) ----

// The knobs of the cost mode, from the environment: ZV_BENCH_COST_ROUNDS rounds per side
// (default 2) of ZV_BENCH_COST_SECONDS each per measure (default 0.25), at the connection
// counts of ZV_BENCH_COST_CONNECTIONS (default "1,8,64"), on the layouts of
// ZV_BENCH_COST_LAYOUTS (default "single,cluster").
struct CostKnobs {
    int rounds = 2;
    double seconds = 0.25;
    std::vector<int> connections{1, 8, 64};
    std::vector<std::string> layouts{"single", "cluster"};
};

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

CostKnobs cost_knobs() {
    CostKnobs k;
    if (const char* e = std::getenv("ZV_BENCH_COST_ROUNDS")) k.rounds = std::max(1, std::atoi(e));
    if (const char* e = std::getenv("ZV_BENCH_COST_SECONDS")) {
        k.seconds = std::max(0.05, std::atof(e));
    }
    if (const char* e = std::getenv("ZV_BENCH_COST_CONNECTIONS")) {
        k.connections.clear();
        for (const std::string& n : split_list(e)) k.connections.push_back(std::stoi(n));
    }
    if (const char* e = std::getenv("ZV_BENCH_COST_LAYOUTS")) k.layouts = split_list(e);
    for (int n : k.connections) {
        if (n < 1 || n > 1024) die("ZV_BENCH_COST_CONNECTIONS: " + std::to_string(n));
    }
    for (const std::string& l : k.layouts) {
        if (l != "single" && l != "cluster") die("ZV_BENCH_COST_LAYOUTS: " + l);
    }
    return k;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// `conns` connections to `d`, each sending signed `method` requests of `payload` to the
// paths `path_of(connection, i)` gives it, one after another, until `seconds` have passed
// (each sends one at least) or it gives an empty path. Every answer must be the method's
// success (200, a DELETE 204); the paths answered go to `done` when given. Returns the
// requests answered per second from the start to the last answer.
double timed_requests(const Daemon& d, int conns, double seconds, const std::string& method,
                      std::string_view payload,
                      const std::function<std::string(int, size_t)>& path_of,
                      std::vector<std::vector<std::string>>* done = nullptr) {
    const std::string hash = s3::sha256_hex(payload);
    const int expect = method == "DELETE" ? 204 : 200;
    std::vector<std::unique_ptr<Connection>> cs;
    for (int i = 0; i < conns; ++i) {
        cs.push_back(std::make_unique<Connection>(d.port()));
        if (!cs.back()->connect()) d.fail("cannot connect");
    }
    std::vector<size_t> answered(static_cast<size_t>(conns), 0);
    std::vector<std::string> failure(static_cast<size_t>(conns));
    const auto t0 = Clock::now();
    const auto end =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
        threads.emplace_back([&, c] {
            for (size_t i = 0;; ++i) {
                if (i > 0 && Clock::now() >= end) return;
                const std::string path = path_of(c, i);
                if (path.empty()) return;
                std::string body;
                const int status =
                    cs[c]->request(method, path, d.sign(method, path, hash), payload, &body);
                if (status != expect) {
                    failure[c] = method + " " + path + " answered " + std::to_string(status) + body;
                    return;
                }
                ++answered[c];
                if (done != nullptr) (*done)[c].push_back(path);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failure) {
        if (!f.empty()) d.fail(f);
    }
    const double secs = seconds_since(t0);
    size_t count = 0;
    for (size_t a : answered) count += a;
    return count / secs;
}

// One side of the cost figures: the daemon the requests go to, and the name its figures
// carry.
struct CostSide {
    std::string label;
    const Daemon* entry = nullptr;
};

struct CostRates {
    double put_new = 0;
    double overwrite = 0;
    double remove = 0;
};

// The cost figures of `conns` connections on `layout`: per round and side (the sides
// taking turns, each round begun by the next), 4 KiB PUTs of new keys for the round's
// time, overwrites of those keys (each connection its own in turn) for as long, then
// DELETEs of every key made (each removes the key's only version). Each side keeps its
// best round of each; the first side is this build, every other one's ratio is printed.
void cost_cell(const std::vector<CostSide>& sides, const std::string& layout, int conns,
               const std::string& payload, const CostKnobs& k) {
    const size_t n = sides.size();
    std::vector<CostRates> best(n);
    const auto t0 = Clock::now();
    for (int r = 0; r < k.rounds; ++r) {
        for (size_t turn = 0; turn < n; ++turn) {
            const size_t s = (static_cast<size_t>(r) + turn) % n;
            const Daemon& d = *sides[s].entry;
            const std::string tag = layout.substr(0, 1) + std::to_string(conns) + "-" +
                                    std::to_string(s) + "-" + std::to_string(r);
            auto fresh = [&](int c, size_t i) {
                return "/" + kBucket + "/k" + tag + "-" + std::to_string(c) + "-" +
                       std::to_string(i);
            };
            std::vector<std::vector<std::string>> keys(static_cast<size_t>(conns));
            const double put = timed_requests(d, conns, k.seconds, "PUT", payload, fresh, &keys);
            const double overwrite =
                timed_requests(d, conns, k.seconds, "PUT", payload,
                               [&](int c, size_t i) { return keys[c][i % keys[c].size()]; });
            // Every key the PUTs made, each connection its own: as many requests as the
            // PUTs made, in whatever time they take.
            const double remove = timed_requests(d, conns, 600, "DELETE", {}, [&](int c, size_t i) {
                return i < keys[c].size() ? keys[c][i] : std::string();
            });
            best[s].put_new = std::max(best[s].put_new, put);
            best[s].overwrite = std::max(best[s].overwrite, overwrite);
            best[s].remove = std::max(best[s].remove, remove);
        }
    }
    const double took = seconds_since(t0);
    const std::string cell = std::to_string(conns) + "c_" + layout;
    const std::pair<const char*, double CostRates::*> measures[] = {
        {"put_new", &CostRates::put_new},
        {"overwrite", &CostRates::overwrite},
        {"delete", &CostRates::remove}};
    for (const auto& [name, field] : measures) {
        std::string line = "node: " + std::string(name) + " " + cell + ":";
        for (size_t s = 0; s < n; ++s) {
            char rate[64];
            std::snprintf(rate, sizeof(rate), " %s %.0f/s", sides[s].label.c_str(), best[s].*field);
            line += rate;
        }
        std::printf("%s; best of %d rounds of %.2f s (%.1f s in all, load %s)\n", line.c_str(),
                    k.rounds, k.seconds, took, load_average().c_str());
        for (size_t s = 1; s < n; ++s) {
            std::printf("ratio %s_%s_vs_%s %.3f\n", name, cell.c_str(), sides[s].label.c_str(),
                        best[0].*field / best[s].*field);
        }
    }
    std::fflush(stdout);
}

// The cost mode: this build against every ZV_BENCH_BASELINE_ZENDROVAD, each as one node
// of six local disks (4 + 2 set, on all the daemon's cores) and as a three-node cluster
// (8 + 4 set, two cores a node, requests through the first node), every side of a layout
// serving at once. Without a baseline, this build's rates alone.
void cost(const std::string& root, const Credentials& cred, const std::vector<int>& daemon_cpus,
          const std::string& payload) {
    const CostKnobs k = cost_knobs();
    std::vector<Baseline> sides{{"this", zendrova_io::testing::build_paths::zendrovad}};
    for (Baseline& b : baselines()) sides.push_back(std::move(b));
    std::printf("node: cost: %zu side(s), load %s\n", sides.size(), load_average().c_str());
    for (const std::string& layout : k.layouts) {
        const auto t0 = Clock::now();
        std::vector<std::vector<std::unique_ptr<Daemon>>> daemons;
        std::vector<CostSide> entries;
        for (size_t s = 0; s < sides.size(); ++s) {
            const std::string name = "cost-" + layout + "-" + std::to_string(s);
            std::vector<std::unique_ptr<Daemon>> nodes;
            if (layout == "single") {
                const std::string dir = root + "/" + name;
                ::mkdir(dir.c_str(), 0700);
                nodes.push_back(start_daemon(dir, cred, daemon_cpus, sides[s].binary));
            } else {
                if (daemon_cpus.size() < 2 * kClusterNodes) {
                    std::printf("node: %zu daemon cores, too few for a cluster; skipped\n",
                                daemon_cpus.size());
                    break;
                }
                nodes = start_cluster(root, name, cred, daemon_cpus, sides[s].binary);
            }
            must_ok(*nodes.front(), "PUT", "/" + kBucket, {});
            std::string pids;
            for (const auto& node : nodes) {
                pids += ' ';
                pids += std::to_string(node->pid());
            }
            std::printf("node: cost: %s %s (%s), pid%s\n", sides[s].label.c_str(), layout.c_str(),
                        sides[s].binary.c_str(), pids.c_str());
            entries.push_back({sides[s].label, nodes.front().get()});
            daemons.push_back(std::move(nodes));
        }
        if (entries.size() != sides.size()) continue;
        std::printf("node: cost: %s started in %.1f s\n", layout.c_str(), seconds_since(t0));
        std::fflush(stdout);
        for (int conns : k.connections) cost_cell(entries, layout, conns, payload, k);
    }
}

// ---- DeleteObjects of many keys (see the delete_objects mode) ----

// The knobs of the delete_objects mode, from the environment: ZV_BENCH_DELOBJ_ROUNDS rounds
// per side (default 3), on the layouts of ZV_BENCH_DELOBJ_LAYOUTS (default
// "single,cluster"); ZV_BENCH_DELOBJ_CORES=N runs every daemon of every side on the same
// first N daemon cores (default: a lone node on all of them, a cluster's nodes on two
// each), as a busy machine shares its cores; ZV_BENCH_DELOBJ_KEYS picks the keys' shape:
// "own" (default), each key in a directory of its own under the round's ("<round>/<i>/o"),
// or "shared", every key of a round in the round's directory ("<round>/k-<i>").
struct DeleteObjectsKnobs {
    int rounds = 3;
    std::vector<std::string> layouts{"single", "cluster"};
    size_t cores = 0;
    bool own_directories = true;
};

DeleteObjectsKnobs delete_objects_knobs() {
    DeleteObjectsKnobs k;
    if (const char* e = std::getenv("ZV_BENCH_DELOBJ_ROUNDS")) k.rounds = std::atoi(e);
    if (k.rounds < 1 || k.rounds > 1000) die("ZV_BENCH_DELOBJ_ROUNDS: 1 to 1000");
    if (const char* e = std::getenv("ZV_BENCH_DELOBJ_LAYOUTS")) k.layouts = split_list(e);
    for (const std::string& l : k.layouts) {
        if (l != "single" && l != "cluster") die("ZV_BENCH_DELOBJ_LAYOUTS: " + l);
    }
    if (const char* e = std::getenv("ZV_BENCH_DELOBJ_KEYS")) {
        const std::string shape = e;
        if (shape != "own" && shape != "shared") die("ZV_BENCH_DELOBJ_KEYS: own or shared");
        k.own_directories = shape == "own";
    }
    if (const char* e = std::getenv("ZV_BENCH_DELOBJ_CORES")) {
        k.cores = static_cast<size_t>(std::atoi(e));
    }
    return k;
}

// The DeleteObjects document of `keys`, and the headers of its request: its Content-MD5
// beside the signature.
struct DeleteDocument {
    std::string body;
    std::string md5_header;
};

DeleteDocument delete_document(const std::vector<std::string>& keys) {
    DeleteDocument doc;
    doc.body = "<Delete>";
    for (const std::string& k : keys) doc.body += "<Object><Key>" + k + "</Key></Object>";
    doc.body += "</Delete>";
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(doc.body.data(), doc.body.size(), md5, &len, EVP_md5(), nullptr) != 1) {
        die("EVP_Digest");
    }
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, md5, static_cast<int>(len));
    doc.md5_header = "Content-MD5: " + std::string(reinterpret_cast<char*>(b64), n);
    return doc;
}

// What one DeleteObjects took: its time from the first byte sent to the answer's last, and
// the CPU seconds every node of its side used meanwhile.
struct DeleteObjectsRun {
    double seconds = 0;
    double cpu = 0;
};

// One DeleteObjects of `keys` sent to the first of `nodes`, which must answer 200 with a
// <Deleted> for every key and no <Error>.
DeleteObjectsRun delete_objects_once(const std::vector<std::unique_ptr<Daemon>>& nodes,
                                     const std::vector<std::string>& keys) {
    const Daemon& d = *nodes.front();
    const DeleteDocument doc = delete_document(keys);
    const std::string path = "/" + kBucket;
    std::vector<std::string> head = d.sign("POST", path, s3::sha256_hex(doc.body), "delete=");
    head.push_back(doc.md5_header);
    Connection c(d.port());
    if (!c.connect()) d.fail("cannot connect");
    auto cpu_now = [&] {
        double sum = 0;
        for (const auto& n : nodes) sum += n->cpu_seconds();
        return sum;
    };
    const double cpu0 = cpu_now();
    const auto t0 = Clock::now();
    std::string answer;
    const int status = c.request("POST", path + "?delete", head, doc.body, &answer);
    DeleteObjectsRun run{seconds_since(t0), 0};
    run.cpu = cpu_now() - cpu0;
    if (status != 200) d.fail("DeleteObjects answered " + std::to_string(status) + answer);
    size_t deleted = 0;
    for (size_t at = answer.find("<Deleted>"); at != std::string::npos;
         at = answer.find("<Deleted>", at + 1)) {
        ++deleted;
    }
    if (deleted != keys.size() || answer.find("<Error>") != std::string::npos) {
        d.fail("DeleteObjects of " + std::to_string(keys.size()) + " keys deleted " +
               std::to_string(deleted) + ": " + answer.substr(0, 2000));
    }
    return run;
}

// 4 KiB PutObjects of every key of `keys`, from 16 connections.
void put_keys(const Daemon& d, const std::vector<std::string>& keys, const std::string& payload) {
    constexpr int kWriters = 16;
    std::atomic<size_t> next{0};
    (void)timed_requests(d, kWriters, 600, "PUT", payload, [&](int, size_t) {
        const size_t i = next++;
        return i < keys.size() ? "/" + kBucket + "/" + keys[i] : std::string();
    });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The delete_objects mode: a DeleteObjects of 1,000 existing 4 KiB keys, and
// one of as many keys that were never written, on one node of six local disks (4 + 2 set)
// and through one node of a three-node cluster (8 + 4 set), this build and every
// ZV_BENCH_BASELINE_ZENDROVAD serving at once, their rounds taking turns (each round begun
// by the next side). Each round writes its keys anew (not timed). Every side keeps the
// median of its rounds, of the time and of the CPU its nodes used.
void delete_objects(const std::string& root, const Credentials& cred,
                    const std::vector<int>& daemon_cpus, const std::string& payload) {
    constexpr size_t kKeys = 1000;
    const DeleteObjectsKnobs k = delete_objects_knobs();
    std::vector<Baseline> sides{{"this", zendrova_io::testing::build_paths::zendrovad}};
    for (Baseline& b : baselines()) sides.push_back(std::move(b));
    std::vector<int> shared;
    if (k.cores > 0) {
        if (k.cores > daemon_cpus.size()) die("ZV_BENCH_DELOBJ_CORES: too many");
        shared.assign(daemon_cpus.begin(), daemon_cpus.begin() + static_cast<long>(k.cores));
    }
    std::printf("node: delete_objects: %zu side(s), %s, keys %s, load %s\n", sides.size(),
                shared.empty() ? "own cores" : ("every daemon on cpus " + cpu_list(shared)).c_str(),
                k.own_directories ? "<round>/<i>/o" : "<round>/k-<i>", load_average().c_str());
    for (const std::string& layout : k.layouts) {
        if (layout == "cluster" && shared.empty() && daemon_cpus.size() < 2 * kClusterNodes) {
            std::printf("node: %zu daemon cores, too few for a cluster; skipped\n",
                        daemon_cpus.size());
            continue;
        }
        std::vector<std::vector<std::unique_ptr<Daemon>>> daemons;
        for (size_t s = 0; s < sides.size(); ++s) {
            const std::string name = "delobj-" + layout + "-" + std::to_string(s);
            std::vector<std::unique_ptr<Daemon>> nodes;
            if (layout == "single") {
                const std::string dir = root + "/" + name;
                ::mkdir(dir.c_str(), 0700);
                nodes.push_back(start_daemon(dir, cred, shared.empty() ? daemon_cpus : shared,
                                             sides[s].binary));
            } else {
                nodes = start_cluster(root, name, cred, daemon_cpus, sides[s].binary, shared);
            }
            must_ok(*nodes.front(), "PUT", "/" + kBucket, {});
            daemons.push_back(std::move(nodes));
        }
        // Per side: each round's time and CPU, of the existing keys and of the missing.
        std::vector<std::vector<DeleteObjectsRun>> existing(sides.size()), missing(sides.size());
        const auto t0 = Clock::now();
        for (int r = 0; r < k.rounds; ++r) {
            for (size_t turn = 0; turn < sides.size(); ++turn) {
                const size_t s = (static_cast<size_t>(r) + turn) % sides.size();
                std::vector<std::string> keys, absent;
                for (size_t i = 0; i < kKeys; ++i) {
                    const std::string n = std::to_string(s) + "-" + std::to_string(r) +
                                          (k.own_directories ? "/" + std::to_string(i) + "/o"
                                                             : "/k-" + std::to_string(i));
                    keys.push_back("do-" + n);
                    absent.push_back("none-" + n);
                }
                put_keys(*daemons[s].front(), keys, payload);
                existing[s].push_back(delete_objects_once(daemons[s], keys));
                missing[s].push_back(delete_objects_once(daemons[s], absent));
            }
        }
        const double took = seconds_since(t0);
        const std::string where =
            layout + (shared.empty() ? "" : "_" + std::to_string(k.cores) + "cores");
        const std::pair<const char*, std::vector<std::vector<DeleteObjectsRun>>*> measures[] = {
            {"existing", &existing}, {"missing", &missing}};
        for (const auto& [what, runs] : measures) {
            std::vector<double> secs(sides.size()), cpu(sides.size());
            for (size_t s = 0; s < sides.size(); ++s) {
                std::vector<double> t, c;
                std::string each;
                for (const DeleteObjectsRun& run : (*runs)[s]) {
                    t.push_back(run.seconds);
                    c.push_back(run.cpu);
                    char one[48];
                    std::snprintf(one, sizeof(one), " %.3f/%.2f", run.seconds, run.cpu);
                    each += one;
                }
                secs[s] = median(t);
                cpu[s] = median(c);
                std::printf(
                    "node: delete_objects %s %s %s: median %.3f s, CPU %.2f s (rounds, s/CPU "
                    "s:%s)\n",
                    what, where.c_str(), sides[s].label.c_str(), secs[s], cpu[s], each.c_str());
            }
            for (size_t s = 1; s < sides.size(); ++s) {
                std::printf("ratio delete_objects_%s_%s_vs_%s %.3f\n", what, where.c_str(),
                            sides[s].label.c_str(), secs[s] / secs[0]);
                std::printf("ratio delete_objects_%s_%s_cpu_vs_%s %.3f\n", what, where.c_str(),
                            sides[s].label.c_str(), cpu[s] / std::max(cpu[0], 1e-3));
            }
        }
        std::printf("node: delete_objects %s: %d rounds a side in %.1f s, load %s\n", where.c_str(),
                    k.rounds, took, load_average().c_str());
        std::fflush(stdout);
    }
}
}  // namespace

int main(int argc, char** argv) {
    // "cluster": only the cluster figures; "puts": only the 4 KiB PUT figures (cluster and
    // single node); "cost": only the cost figures of single writes; "delete_objects": only
    // the DeleteObjects figures.
    const std::string_view only = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    const bool cluster_only = only == "cluster" || only == "puts";
    const auto wrk = zendrova_bench::find_program("wrk");
    // wrk runs under taskset (zendrova_bench::run_wrk).
    const bool can_load = wrk && zendrova_bench::find_program("taskset");

    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) die("sched_getaffinity");
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    if (cpus.size() < static_cast<size_t>(kLoadCores) + 2) {
        std::printf("node: %zu cores allowed, too few to split daemon and load; skipping\n",
                    cpus.size());
        return 0;
    }
    const std::vector<int> load(cpus.end() - kLoadCores, cpus.end());
    const std::vector<int> daemon_cpus(cpus.begin(), cpus.end() - kLoadCores);
    // This program's own clients and disk writes run beside wrk, off the daemon's cores.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    for (int c : load) CPU_SET(c, &mine);
    ::sched_setaffinity(0, sizeof(mine), &mine);

    const Credentials cred{"ZV" + random_text("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 18),
                           random_text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789",
                                       40)};
    const std::string root =
        zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "zv-bench-node");
    g_root = root;
    std::atexit(clean_up);
    std::string big(kBig, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(big.data()), static_cast<int>(big.size())) !=
        1) {
        die("RAND_bytes");
    }
    const std::string small = big.substr(0, kSmall);
    const std::string object = "/" + kBucket + "/small-4k";

    if (only == "cost") {
        cost(root, cred, daemon_cpus, small);
        clean_up();
        return 0;
    }
    if (only == "delete_objects") {
        delete_objects(root, cred, daemon_cpus, small);
        clean_up();
        return 0;
    }
    if (only != "puts") cluster_gets(root, cred, daemon_cpus, big);
    cluster_puts(root, cred, daemon_cpus, small);
    if (only != "cluster") single_puts(root, cred, daemon_cpus, small);
    if (cluster_only) {
        clean_up();
        return 0;
    }

    {
        // Start-up as an operator sees it: every core, hwloc's own topology discovery, fresh
        // disks each time; the best of the rounds.
        double startup = 1e9;
        for (int r = 0; r < kStartRounds; ++r) {
            const std::string fresh = root + "/start-" + std::to_string(r);
            ::mkdir(fresh.c_str(), 0700);
            Daemon d(fresh, cred, cpus, Topology::kDiscovered);
            startup = std::min(startup, d.wait_served());
        }
        std::printf("node: start-up to first served request %.0f ms (fresh disks, all %zu cores)\n",
                    startup * 1000, cpus.size());
        std::fflush(stdout);
        auto d = start_daemon(root, cred, daemon_cpus);
        must_ok(*d, "PUT", "/" + kBucket, {});
        must_ok(*d, "PUT", object, small);

        // Uploads and the disk's own write take turns, so both see the same neighbours.
        const std::string chunk = big.substr(0, 1u << 20);
        PutRun put;
        double disk = 0;
        for (int r = 0; r < std::max(kPutRounds, kDiskRounds); ++r) {
            if (r < kPutRounds) {
                const PutRun run = put_round(*d, big, r);
                if (run.rate > put.rate) put = run;
            }
            if (r < kDiskRounds) disk = std::max(disk, disk_round(root, chunk));
        }
        std::printf(
            "node: %d x 64 MiB PUT %.0f MiB/s (daemon busy %.2f cores, on its busiest core "
            "%.2f; answers %.0f-%.0f ms after the last byte sent), sequential disk write %.0f "
            "MiB/s\n",
            kUploads, put.rate, put.cpu, put.busiest, put.tail_min * 1000, put.tail_max * 1000,
            disk);
        std::printf("ratio put_64m_vs_disk %.3f\n", put.rate / disk);
        std::fflush(stdout);
    }

    if (!can_load) {
        std::printf(
            "node: no wrk or no taskset; get_4k_scaling skipped (bench/setup-http.sh installs "
            "them)\n");
    } else {
        // The daemon on all its cores and on one take turns, restarted over the same data.
        const std::string load_list = cpu_list(load);
        GetRun all, one;
        for (int r = 0; r < kGetRounds; ++r) {
            for (bool on_all : {true, false}) {
                const std::vector<int> cpus =
                    on_all ? daemon_cpus : std::vector<int>{daemon_cpus.front()};
                auto d = start_daemon(root, cred, cpus);
                const GetRun run = get_run(*wrk, *d, object, load_list);
                GetRun& best = on_all ? all : one;
                if (run.rate > best.rate) best = run;
            }
        }
        const double cores = static_cast<double>(daemon_cpus.size());
        auto report = [&](const GetRun& run, size_t on) {
            std::printf(
                "node: 4 KiB GET on %zu core(s): %.0f req/s, %.0f per daemon CPU-second; daemon "
                "busy %.2f cores, wrk busy %.2f of %d cores, machine idle %.0f%%\n",
                on, run.rate, run.rate / run.cpu, run.cpu, run.load, kLoadCores, run.idle * 100);
        };
        report(all, daemon_cpus.size());
        report(one, 1);
        std::printf("node: wrk: %d threads, %d connections on cpus %s\n", kLoadCores,
                    kWrkConnections, load_list.c_str());
        std::printf("ratio get_4k_scaling %.3f\n", all.rate / (cores * one.rate));
    }

    clean_up();
    return 0;
}
