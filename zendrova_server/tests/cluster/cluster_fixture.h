#pragma once

// A loopback cluster for tests: zendrovad processes, node i on its own address 127.a.b.(i+2)
// with free ports, each kept to two runtime threads by a two-core hardware description,
// optionally with TLS material made by the openssl command. Processes are started and
// stopped by pid; every one still running when the test ends is killed.

#include "daemon/process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zendrovad::testing {

// A free port on `ip` (bound to port 0 and closed again; a race within one test process
// is unlikely, and other processes use other addresses: ClusterCerts::subnet).
inline uint16_t free_port_on(const std::string& ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A machine of one package with two single-thread cores, as the hardware library reads it
// from HWLOC_XMLFILE: the daemon then runs exactly two runtimes, pinned to `cpu0` and `cpu1`.
inline std::string two_core_topology(int cpu0, int cpu1) {
    auto mask = [](unsigned long bits) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%08lx", bits);
        return std::string(buf);
    };
    const std::string all = mask((1ul << cpu0) | (1ul << cpu1));
    auto sets = [&](const std::string& cpus) {
        return " cpuset=\"" + cpus + "\" complete_cpuset=\"" + cpus +
               "\" nodeset=\"0x00000001\" complete_nodeset=\"0x00000001\"";
    };
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE topology SYSTEM \"hwloc2.dtd\">\n"
        "<topology version=\"2.0\">\n"
        " <object type=\"Machine\" os_index=\"0\"" +
        sets(all) + " allowed_cpuset=\"" + all +
        "\" allowed_nodeset=\"0x00000001\" gp_index=\"1\">\n"
        "  <object type=\"Package\" os_index=\"0\"" +
        sets(all) +
        " gp_index=\"2\">\n"
        "   <object type=\"NUMANode\" os_index=\"0\"" +
        sets(all) + " gp_index=\"3\" local_memory=\"4294967296\"/>\n";
    int gp = 4;
    for (int cpu : {cpu0, cpu1}) {
        const std::string one = mask(1ul << cpu);
        xml += "   <object type=\"Core\" os_index=\"" + std::to_string(cpu) + "\"" + sets(one) +
               " gp_index=\"" + std::to_string(gp) + "\">\n    <object type=\"PU\" os_index=\"" +
               std::to_string(cpu) + "\"" + sets(one) + " gp_index=\"" + std::to_string(gp + 1) +
               "\"/>\n   </object>\n";
        gp += 2;
    }
    xml += "  </object>\n </object>\n</topology>\n";
    return xml;
}

// Certificates for a cluster, made by the openssl command: a CA, one certificate per node
// for its own address, a rogue CA with a certificate for node 0's address, and a
// certificate of the right CA that names an address no node has.
class ClusterCerts {
public:
    ClusterCerts(const std::string& dir, int nodes) : dir_(dir) {
        std::string cmd = "cd " + dir +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                          " -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=zv-cluster-ca"
                          " >/dev/null 2>&1"
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                          " -nodes -keyout rogue-ca.key -out rogue-ca.pem -days 2 -subj "
                          "/CN=zv-rogue-ca >/dev/null 2>&1";
        for (int i = 0; i < nodes; ++i) {
            cmd += issue("node" + std::to_string(i), "ca", "IP:" + node_ip(i));
        }
        cmd += issue("rogue", "rogue-ca", "IP:" + node_ip(0));
        cmd += issue("elsewhere", "ca", "IP:" + subnet() + "250");
        ok_ = std::system(cmd.c_str()) == 0;
    }
    bool ok() const { return ok_; }
    std::string pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

    static std::string node_ip(int i) { return subnet() + std::to_string(i + 2); }

    // "127.a.b.", the loopback subnet of this test process. The listeners share their
    // ports between runtimes (SO_REUSEPORT), so a port that a node of a concurrent test
    // also picked would be shared silently with that node, and requests would reach the
    // other cluster: each process's clusters keep to addresses of their own.
    static std::string subnet() {
        const unsigned n = static_cast<unsigned>(::getpid()) % (250 * 250);
        return "127." + std::to_string(1 + n / 250) + "." + std::to_string(n % 250) + ".";
    }

private:
    static std::string issue(const std::string& name, const std::string& ca,
                             const std::string& san) {
        return " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
               name + ".key -out " + name + ".csr -subj /CN=" + name +
               " >/dev/null 2>&1 && printf 'subjectAltName=" + san + "\\n' > " + name +
               ".ext && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -CAcreateserial -out " + name + ".pem -days 2 -extfile " + name +
               ".ext >/dev/null 2>&1";
    }
    std::string dir_;
    bool ok_ = false;
};

class ClusterFixture : public ::testing::Test {
protected:
    struct Node {
        std::string ip;
        uint16_t s3_port = 0;
        uint16_t rpc_port = 0;
        // The port the `nodes` table gives its peers, when not rpc_port (a proxy's).
        uint16_t table_rpc_port = 0;
        std::vector<std::string> disks;
        std::string config_path;
        std::unique_ptr<Child> process;
        std::string s3_url() const { return "http://" + ip + ":" + std::to_string(s3_port); }
        std::string rpc_url(const std::string& path, bool tls = false) const {
            return std::string(tls ? "https" : "http") + "://" + ip + ":" +
                   std::to_string(rpc_port) + path;
        }
    };

    // A node a test left stopped (SIGSTOP), however the test ended, runs again before
    // every node is killed.
    void TearDown() override {
        for (Node& n : nodes_) {
            if (!n.process) continue;
            n.process->signal(SIGCONT);
            n.process.reset();
        }
    }

    const std::string& dir() const { return tmp_.path(); }

    // Lays out `count` nodes of `disks` data directories each, all in one erasure set of
    // count × disks drives with `parity` parity drives, and writes their configurations
    // (with rpc_tls when `certs` is given).
    // `table_ports` (node index to port) lets a node's peers reach it elsewhere than on its
    // own rpc_addr.
    void make_cluster(int count, int disks, int parity, const ClusterCerts* certs = nullptr,
                      const std::map<int, uint16_t>& table_ports = {}) {
        nodes_.clear();
        nodes_.resize(count);
        for (int i = 0; i < count; ++i) {
            Node& n = nodes_[i];
            n.ip = ClusterCerts::node_ip(i);
            n.s3_port = free_port_on(n.ip);
            n.rpc_port = free_port_on(n.ip);
            if (auto it = table_ports.find(i); it != table_ports.end())
                n.table_rpc_port = it->second;
            for (int d = 0; d < disks; ++d) {
                n.disks.push_back(dir() + "/node" + std::to_string(i) + "/disk" +
                                  std::to_string(d));
                std::filesystem::create_directories(n.disks.back());
            }
        }
        std::string table = "nodes = [";
        for (int i = 0; i < count; ++i) {
            table += std::string(i ? ", " : "") + "{id = " + std::to_string(i + 1) +
                     ", rpc_addr = \"" + nodes_[i].ip + ":" +
                     std::to_string(nodes_[i].table_rpc_port ? nodes_[i].table_rpc_port
                                                             : nodes_[i].rpc_port) +
                     "\", disk_count = " + std::to_string(disks) + "}";
        }
        table += "]\n";
        for (int i = 0; i < count; ++i) {
            Node& n = nodes_[i];
            std::string dirs;
            for (size_t d = 0; d < n.disks.size(); ++d)
                dirs += (d ? ", \"" : "\"") + n.disks[d] + "\"";
            std::string text = "self_id = " + std::to_string(i + 1) + "\ndata_dirs = [" + dirs +
                               "]\ns3_addr = \"" + n.ip + ":" + std::to_string(n.s3_port) +
                               "\"\nrpc_addr = \"" + n.ip + ":" + std::to_string(n.rpc_port) +
                               "\"\nset_drive_count = " + std::to_string(count * disks) +
                               "\ndefault_parity_count = " + std::to_string(parity) +
                               "\nregion = \"us-east-1\"\ncredentials = [{access_key = \"" +
                               access_key_ + "\", secret_key = \"" + secret_key_ + "\"}]\n" + table;
            if (certs != nullptr) {
                const std::string name = "node" + std::to_string(i);
                text += "[rpc_tls]\ncert_path = \"" + certs->pem(name) + "\"\nkey_path = \"" +
                        certs->key(name) + "\"\nclient_ca = \"" + certs->pem("ca") + "\"\n";
            }
            n.config_path = dir() + "/node" + std::to_string(i) + ".toml";
            std::ofstream(n.config_path) << text;
            const std::vector<int> cpus = allowed_cpus();
            std::ofstream(dir() + "/topology" + std::to_string(i) + ".xml")
                << two_core_topology(cpus[(2 * i) % cpus.size()], cpus[(2 * i + 1) % cpus.size()]);
        }
    }

    // Starts node i (again).
    void start(int i, std::map<std::string, std::string> env = {}) {
        env.emplace("NO_COLOR", "1");
        env.emplace("HWLOC_XMLFILE", dir() + "/topology" + std::to_string(i) + ".xml");
        env.emplace("HWLOC_THISSYSTEM", "1");
        nodes_[i].process = std::make_unique<Child>(
            std::vector<std::string>{zendrova_io::testing::build_paths::zendrovad, "--config",
                                     nodes_[i].config_path},
            dir() + "/node" + std::to_string(i) + "-run" + std::to_string(runs_++), std::move(env));
    }

    // Waits until every started node has logged `text`; each must run two runtimes. A node
    // that has not within `limit` fails the test with every node's log so far (a node that
    // does not start is most often waiting for another), kept in the test's output.
    bool wait_all(const std::string& text, std::chrono::seconds limit) {
        const auto began = std::chrono::steady_clock::now();
        for (size_t i = 0; i < nodes_.size(); ++i) {
            Node& n = nodes_[i];
            if (n.process && !n.process->wait_for_output(text, limit)) {
                ADD_FAILURE() << "node " << i << " did not log \"" << text << "\" within "
                              << limit.count() << " s ("
                              << std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - began)
                                     .count()
                              << " s since the wait began)\n"
                              << nodes_logs();
                return false;
            }
            if (n.process) {
                EXPECT_NE(n.process->out().find("num_runtimes=2"), std::string::npos);
            }
        }
        return true;
    }

    // What every started node has written so far, standard output and error, by node.
    std::string nodes_logs() const {
        std::string logs;
        const auto add = [&](const std::string& title, const std::string& text) {
            logs += "--- " + title + " ---\n" + text;
            if (!text.empty() && text.back() != '\n') logs += '\n';
        };
        for (size_t i = 0; i < nodes_.size(); ++i) {
            const Node& n = nodes_[i];
            if (!n.process) continue;
            const std::string node = "node " + std::to_string(i);
            add(node + " (pid " + std::to_string(n.process->pid()) + "), standard output",
                n.process->out());
            add(node + ", standard error", n.process->err());
        }
        return logs;
    }

    // The CPUs this test process may run on (at least two entries): the nodes' runtimes
    // keep to them, so a test confined to some cores (taskset) keeps its cluster there too.
    static std::vector<int> allowed_cpus() {
        std::vector<int> cpus;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
            }
        }
        if (cpus.size() < 2) cpus = {0, 1};
        return cpus;
    }

    std::vector<Node> nodes_;
    std::string access_key_ = "AKCLUSTER";
    std::string secret_key_ = "cluster-secret-key";

private:
    zendrova_io::testing::TempDir tmp_{"zv-cluster"};
    int runs_ = 0;
};

// One HTTP exchange through the curl command: its status (0 when no answer came) and the
// reply body.
struct CurlReply {
    int status = 0;
    std::string body;
};

inline CurlReply curl(const std::string& scratch, std::vector<std::string> args) {
    static int seq = 0;
    const std::string base = scratch + "/curl" + std::to_string(seq++);
    std::vector<std::string> argv{"/usr/bin/curl", "-s",         "-o", base + ".body", "-w",
                                  "%{http_code}",  "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, base);
    c.wait(std::chrono::seconds(90));
    CurlReply r;
    const std::string code = c.out();
    r.status = code.empty() ? 0 : std::atoi(code.c_str());
    r.body = zendrova_io::testing::slurp(base + ".body");
    return r;
}

// The resident memory of process `pid` in KiB, from /proc.
inline long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

}  // namespace zendrovad::testing
