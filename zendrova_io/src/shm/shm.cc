#include "zendrova_io/shm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zendrova_io::shm {
namespace {

// Where glibc keeps the objects shm_open names.
constexpr const char* kShmMount = "/dev/shm";

std::string os_text(int code) {
    char buf[256];
    // The GNU strerror_r returns the text, not necessarily in `buf`.
    return std::string(::strerror_r(code, buf, sizeof buf)) + " (os error " + std::to_string(code) +
           ")";
}

// Commits memory for every page of the object. The free space of the file system is
// checked first, so a slab that cannot fit is refused before its pages crowd out the
// host's memory; posix_fallocate then takes the pages, so no later touch can fault.
int back(int fd, uint64_t length) {
    struct statvfs vfs {};
    if (::statvfs(kShmMount, &vfs) == 0 && vfs.f_frsize != 0 &&
        length / vfs.f_frsize > vfs.f_bavail) {
        return ENOSPC;
    }
    if (length > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
    return ::posix_fallocate(fd, 0, static_cast<off_t>(length));
}

}  // namespace

ShmError ShmError::os(int code, std::string_view context) {
    std::string text = os_text(code);
    if (!context.empty()) text = std::string(context) + ": " + text;
    return ShmError{code, std::move(text)};
}

Result<void*, ShmError> create(std::string_view name, uint64_t length) {
    if (name.find('\0') != std::string_view::npos) {
        return unexpected(ShmError{EINVAL, "file name contained an unexpected NUL byte"});
    }
    const std::string cname(name);
    const int fd = ::shm_open(cname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(ShmError::os(errno));
    auto fail = [&](ShmError e) {
        ::close(fd);
        ::shm_unlink(cname.c_str());
        return unexpected(std::move(e));
    };
    if (length > static_cast<uint64_t>(INT64_MAX)) return fail(ShmError::os(EFBIG));
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail(ShmError::os(errno));
    if (const int err = back(fd, length); err != 0) {
        return fail(ShmError::os(
            err, "backing " + std::to_string(length) + " bytes of shared memory in " + kShmMount));
    }
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int map_err = errno;
    ::close(fd);
    if (base == MAP_FAILED) {
        ::shm_unlink(cname.c_str());
        return unexpected(ShmError::os(map_err));
    }
    return base;
}

void unlink(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return;
    const std::string cname(name);
    ::shm_unlink(cname.c_str());
}

void unmap(void* base, uint64_t length) {
    if (base != nullptr) ::munmap(base, length);
}

}  // namespace zendrova_io::shm
