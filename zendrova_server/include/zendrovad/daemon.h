#pragma once

// The daemon's start-up: the command line, the self-id override, the physical cores, the
// runtime threads and the main thread's wait. `run_main` is all of `main`; the pieces are
// public so tests can drive them one by one.

#include "zendrova_io/result.h"
#include "zendrova_io/uuid.h"
#include "zendrovad/config.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrovad {

// An error with its chain of context texts, outermost first.
class ErrorChain {
public:
    explicit ErrorChain(std::string message) { chain_.push_back(std::move(message)); }

    // The same error under one more context text.
    ErrorChain context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::vector<std::string>& chain() const { return chain_; }
    // Every text, outermost first, joined by ": ".
    std::string one_line() const;
    // The start-up report: "Error: <outermost>", then, when there are causes, a blank
    // line, "Caused by:" and one line per cause indented by four blanks (numbered from 0,
    // right-aligned in five characters, when there are two or more). Ends with a line feed.
    std::string report() const;

private:
    std::vector<std::string> chain_;
};

// The command line. `config` is set when the process should go on; otherwise `exit_code`
// says how to end (0 after --help, 2 on a command-line error) and the parser has already
// written its output.
struct CliOutcome {
    std::optional<std::string> config;
    int exit_code = 0;
};
CliOutcome parse_command_line(int argc, const char* const* argv);

// An unsigned 16-bit decimal: one leading "+" allowed, nothing but digits. Errors:
// "cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type".
zendrova_io::Result<uint16_t, std::string> parse_self_id(std::string_view text);

// Applies ZENDROVA_SELF_ID (`env` is its value, null when unset; a value that is not UTF-8
// counts as unset). The id must name a node, and in the storage mode one whose disk_count
// is the number of data_dirs (the validation messages). On success self_id (and the
// self_node_id of a "dct" rdma section) take it and a WARN names both ids.
zendrova_io::Result<void, ErrorChain> apply_self_id_override(Config& config, const char* env);

// The CPUs the calling thread may run on (sched_getaffinity), ascending: the mask the
// process was started with (taskset, a cpuset) until something narrows it. Error:
// "sched_getaffinity: <text>".
zendrova_io::Result<std::vector<size_t>, ErrorChain> allowed_cpus();

// One CPU for each physical core that has a CPU among `allowed`: the lowest such CPU of the
// core, ascending. So runtimes pinned one to each keep to the CPUs the process was given
// and share no core. Errors: "hwloc topology init: <text>", "no physical cores detected
// among the CPUs this process may run on [<allowed>]".
zendrova_io::Result<std::vector<size_t>, ErrorChain> physical_cores(
    const std::vector<size_t>& allowed);

// The deployment id of the node, written once by runtime 0 after the format bootstrap and
// read by the other runtimes. When runtime 0 ends without publishing it, it marks the cell
// failed so that the others stop waiting. Thread-safe.
class BootstrapCell {
public:
    // Publishes the id. REQUIRES: called at most once, and not after fail().
    void set(zendrova_io::Uuid id);
    // Records that no id will come. Does nothing once an id is published.
    void fail();

    enum class State { kPending, kPublished, kFailed };
    State state() const;
    // The id once published.
    std::optional<zendrova_io::Uuid> get() const;

private:
    mutable std::mutex mu_;
    State state_ = State::kPending;
    zendrova_io::Uuid id_;
};

// An exclusive hold on the node's data directories for as long as it lives: a second
// process started on the same directories (the same configuration twice) would keep its
// own lock table and race this one on the same files. Each directory holds the lock file
// ".zendrova.lock" with the holder's pid; the hold is an flock, so it ends with the process
// however the process ends, and a stale file never blocks a start.
class DataDirLocks {
public:
    static constexpr std::string_view kLockFileName = ".zendrova.lock";

    // Creates each directory when missing and locks it. Errors: "data directory <dir> is
    // in use by another zendrovad process (pid <pid>)" when another process holds it, or
    // the operating-system error under "locking data directory <dir>".
    static zendrova_io::Result<DataDirLocks, ErrorChain> acquire(
        const std::vector<std::filesystem::path>& dirs);

    DataDirLocks() = default;
    DataDirLocks(DataDirLocks&& other) noexcept : fds_(std::move(other.fds_)) {
        other.fds_.clear();
    }
    DataDirLocks& operator=(DataDirLocks&& other) noexcept {
        std::swap(fds_, other.fds_);
        return *this;
    }
    // Releases every lock.
    ~DataDirLocks();

private:
    std::vector<int> fds_;
};

// SIGINT and SIGTERM stop the node in order. block_stop_signals, called first on the main
// thread before any other thread exists, restores both signals' default disposition (a
// daemon started in the background inherits SIGINT ignored) and blocks them in every
// thread; start_stop_thread starts the one thread that takes them. On the first signal
// it logs "stopping" and drains the servers of the process (zendrova_io::http::
// begin_shutdown: new connections are refused, open ones are told that no more requests
// are served and close once their requests in flight are answered), and waits until no
// request is in flight and no connection is open, or `grace` has passed, then ends the
// process with status 0. Connections that only linger after their last answer (their
// clients still taking it) end kStopLingerReserve before the grace does (begin_shutdown's
// bound), so they alone never hold a stop to its end. When the grace ran out, the storage
// runtimes first give back the locks of the writes still in flight (stop_grace_over),
// waiting at most kStopLockReleaseWait. A second signal meanwhile ends the process at
// once with 128 + the signal number.
void block_stop_signals();
zendrova_io::Result<void, ErrorChain> start_stop_thread(std::chrono::milliseconds grace);
inline constexpr std::chrono::milliseconds kStopGrace{25000};
inline constexpr std::chrono::milliseconds kStopLockReleaseWait{2000};
inline constexpr std::chrono::milliseconds kStopLingerReserve{2000};

// The end of a stop's grace period as the storage runtimes see it. Each runtime that
// holds locks for writes announces itself once (expect_lock_release); once
// stop_grace_over() turns true it gives back the locks its writes hold and reports
// (lock_release_done), and the stop thread waits for every announced runtime, at most
// kStopLockReleaseWait, before the process ends. Thread-safe.
void expect_lock_release();
bool stop_grace_over();
void lock_release_done();

// The whole process: logging, command line, configuration, shared objects, one runtime
// thread per physical core (one in the kv mode), then the wait for every runtime. Returns
// the exit status: 2 on a command-line error, 1 when start-up fails (the report is on
// standard error) or when any runtime ended with an error, else 0.
int run_main(int argc, const char* const* argv);

}  // namespace zendrovad
