#include "zendrova_io/utf8.h"
#include "zendrovad/hardware_inventory/parse.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace zendrovad::hardware_inventory {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Milliseconds left until `deadline`, at least 0, for poll.
int millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// Kills the child's whole process group (it leads one of its own, so grandchildren that
// still hold the pipe go too) and reaps the child.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the child to end until `deadline`; its exit status, or nothing when it was
// still running (it is then killed and reaped).
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (true) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;  // already reaped elsewhere
        if (Clock::now() >= deadline) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

std::optional<std::string> command_output(const std::vector<std::string>& args,
                                          const CommandOptions& options) {
    const Clock::time_point deadline = Clock::now() + options.timeout;

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) return std::nullopt;

    // The child gets /dev/null as stdin and stderr and the pipe as stdout; the dup2s clear
    // close-on-exec on those three only. It leads a process group of its own, starts
    // with every signal at its default and none blocked, whatever the calling thread
    // had set.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, null_fd.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null_fd.get(), STDERR_FILENO);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawn_err =
        ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawn_err != 0) return std::nullopt;
    // Only the child may hold the write end now, so its exit ends the pipe.
    write_end.reset();
    null_fd.reset();

    std::string out;
    std::array<char, 8192> buf;
    while (true) {
        pollfd p{.fd = read_end.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&p, 1, millis_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {  // time-out (or a poll failure): give up on the run
            kill_and_reap(pid);
            return std::nullopt;
        }
        const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            kill_and_reap(pid);
            return std::nullopt;
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > options.output_cap) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        out.append(buf.data(), static_cast<size_t>(n));
    }

    // The output is complete; a child that closed it but keeps running is still bounded.
    const auto status = wait_until(pid, deadline);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    if (!zendrova_io::is_valid_utf8(out)) return std::nullopt;
    const std::string_view trimmed = trim_white(out);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace zendrovad::hardware_inventory
