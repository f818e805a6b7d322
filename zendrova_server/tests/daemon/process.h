#pragma once

// Runs a child process for the daemon's tests: its output goes to files, it is stopped by
// its pid, and every child still running when the test ends is killed.

#include "support/files.h"

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrovad::testing {

class Child {
public:
    // Starts `argv` with `env` added to this process's environment, `ignored` signals
    // ignored (as a shell does for a job in the background) and, when `cpus` names any,
    // allowed to run only on those CPUs (as taskset starts it); standard output and
    // standard error go to `out_prefix` + ".out" / ".err".
    Child(std::vector<std::string> argv, std::string out_prefix,
          std::map<std::string, std::string> env = {}, std::vector<int> ignored = {},
          std::vector<int> cpus = {})
        : out_(out_prefix + ".out"), err_(out_prefix + ".err") {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!cpus.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int cpu : cpus) CPU_SET(cpu, &set);
                if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
            }
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            for (int sig : ignored) std::signal(sig, SIG_IGN);
            FILE* o = std::freopen(out_.c_str(), "w", stdout);
            FILE* e = std::freopen(err_.c_str(), "w", stderr);
            if (o == nullptr || e == nullptr) ::_exit(127);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(10));
        }
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }

    // The exit status once the child ended within `limit`; nothing otherwise (it runs on).
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    void signal(int sig) const {
        if (running()) ::kill(pid_, sig);
    }

    std::string out() const { return zendrova_io::testing::slurp(out_); }
    // The file standard output goes to, for a client that watches what the child logs.
    const std::string& out_path() const { return out_; }
    std::string err() const { return zendrova_io::testing::slurp(err_); }

    // Waits until standard output holds `text`, for at most `limit`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (out().find(text) != std::string::npos) return true;
            if (wait(std::chrono::milliseconds(0))) return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_;
    std::string err_;
};

}  // namespace zendrovad::testing
