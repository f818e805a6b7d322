#include "zendrovad/daemon.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace zendrovad {
namespace {

using zendrova_io::Result;
using zendrova_io::unexpected;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The pid the holder wrote into the lock file, or "unknown" when it cannot be read (the
// holder may be between taking the lock and writing its pid).
std::string holder_pid(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return "unknown";
    std::string text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return "unknown";
    }
    return text;
}

}  // namespace

DataDirLocks::~DataDirLocks() {
    for (int fd : fds_) ::close(fd);
}

Result<DataDirLocks, ErrorChain> DataDirLocks::acquire(
    const std::vector<std::filesystem::path>& dirs) {
    DataDirLocks locks;
    for (const std::filesystem::path& dir : dirs) {
        const std::string context = fmt::format("locking data directory {}", dir.native());
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return unexpected(ErrorChain(os_error(ec.value())).context(context));
        const std::filesystem::path path = dir / kLockFileName;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return unexpected(ErrorChain(os_error(errno)).context(context));
        // flock belongs to the open file description: it is released when the process
        // ends however it ends, and a second open in this process conflicts as well.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err != EWOULDBLOCK) {
                ::close(fd);
                return unexpected(ErrorChain(os_error(err)).context(context));
            }
            std::string pid = holder_pid(fd);
            ::close(fd);
            return unexpected(ErrorChain(
                fmt::format("data directory {} is in use by another zendrovad process (pid {})",
                            dir.native(), pid)));
        }
        const std::string pid = fmt::format("{}\n", ::getpid());
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            const int err = errno;
            ::close(fd);
            return unexpected(ErrorChain(os_error(err)).context(context));
        }
        locks.fds_.push_back(fd);
    }
    return locks;
}

}  // namespace zendrovad
