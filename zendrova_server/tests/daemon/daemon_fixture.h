#pragma once

// A zendrovad process for tests: a configuration on temporary directories and free ports.

#include "daemon/process.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zendrovad::testing {

// A TCP socket bound to a free port of 127.0.0.1 (port 0); listening when asked, without
// SO_REUSEPORT, so nobody else can bind the port while it lives.
class PortHolder {
public:
    explicit PortHolder(bool listen) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (listen) ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PortHolder() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A free port (the holder is closed at once; a race with another process is unlikely).
inline uint16_t free_port() {
    PortHolder h(false);
    return h.port();
}

class DaemonFixture : public ::testing::Test {
protected:
    const std::string& dir() const { return tmp_.path(); }
    std::string disk(int i) const { return dir() + "/disk" + std::to_string(i); }

    // A single-node configuration with `disks` data directories (made here) in one set.
    std::string config_text(int disks = 4, int parity = 2, uint16_t s3_port = 0) {
        if (s3_port == 0) s3_port = s3_port_;
        std::string dirs;
        for (int i = 0; i < disks; ++i) {
            std::filesystem::create_directories(disk(i));
            dirs += (i ? ", \"" : "\"") + disk(i) + "\"";
        }
        return "self_id = 1\ndata_dirs = [" + dirs +
               "]\ns3_addr = \"127.0.0.1:" + std::to_string(s3_port) +
               "\"\nrpc_addr = \"127.0.0.1:" + std::to_string(rpc_port_) +
               "\"\nset_drive_count = " + std::to_string(disks) +
               "\ndefault_parity_count = " + std::to_string(parity) +
               "\nregion = \"us-east-1\"\ncredentials = [{access_key = \"" + access_key_ +
               "\", secret_key = \"" + secret_key_ +
               "\"}]\nnodes = [{id = 1, rpc_addr = "
               "\"127.0.0.1:" +
               std::to_string(rpc_port_) + "\", disk_count = " + std::to_string(disks) + "}]\n";
    }

    std::string write_config(const std::string& text, const std::string& name = "node.toml") {
        const std::string path = dir() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // Starts zendrovad on `config_path`; `cpus` as Child's.
    std::unique_ptr<Child> start(const std::string& config_path,
                                 std::map<std::string, std::string> env = {},
                                 std::vector<int> ignored_signals = {},
                                 std::vector<int> cpus = {}) {
        env.emplace("NO_COLOR", "1");
        return std::make_unique<Child>(
            std::vector<std::string>{zendrova_io::testing::build_paths::zendrovad, "--config",
                                     config_path},
            dir() + "/run" + std::to_string(runs_++), std::move(env), std::move(ignored_signals),
            std::move(cpus));
    }

    uint16_t s3_port_ = free_port();
    uint16_t rpc_port_ = free_port();
    std::string access_key_ = "AKTEST";
    std::string secret_key_ = "test-secret-key";

private:
    zendrova_io::testing::TempDir tmp_{"zv-daemon"};
    int runs_ = 0;
};

}  // namespace zendrovad::testing
