#include "zendrova_io/shm.h"

#include "zendrova_io/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zendrova_io::shm {
namespace {

constexpr std::string_view kTarget = "zendrova_io::shm";

// How often a creator removes a stale object under its name and tries again before it
// gives the name up: each round means another creator raced it for the same name.
constexpr int kStaleAttempts = 8;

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

// Whether `name` refers to the object open as `fd` now.
bool names_object(const std::string& name, int fd) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) return false;
    const int named = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (named < 0) return false;
    struct stat now {};
    const bool same =
        ::fstat(named, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
    ::close(named);
    return same;
}

}  // namespace

ShmError ShmError::os(int code, std::string_view context) {
    std::string text = os_text(code);
    if (!context.empty()) text = std::string(context) + ": " + text;
    return ShmError{code, std::move(text)};
}

OwnerLock& OwnerLock::operator=(OwnerLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

OwnerLock::~OwnerLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Created, ShmError> create(std::string_view name, uint64_t length) {
    if (name.find('\0') != std::string_view::npos) {
        return unexpected(ShmError{EINVAL, "file name contained an unexpected NUL byte"});
    }
    const std::string cname(name);
    const int fd = ::shm_open(cname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(ShmError::os(errno));
    OwnerLock lock(fd);
    // Between the creation and the lock another creator may have found the name, locked
    // the new object for stale and removed it; the name is then no longer ours to touch.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        return unexpected(ShmError::os(err == EWOULDBLOCK ? EEXIST : err));
    }
    if (!names_object(cname, fd)) return unexpected(ShmError::os(EEXIST));
    // From here the name is ours: we hold the lock of the object it names.
    auto fail = [&](ShmError e) {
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
    if (base == MAP_FAILED) return fail(ShmError::os(errno));
    return Created{base, std::move(lock)};
}

Found remove_if_stale(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return Found::kGone;
    const std::string cname(name);
    const int fd = ::shm_open(cname.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return errno == ENOENT ? Found::kGone : Found::kLive;
    const OwnerLock probe(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Found::kLive;
    // The object's creator is gone. Its name may have been removed and taken by a new
    // object since it was opened; only the object locked here may be removed. Once the
    // check holds, the name stays on it: whoever would change it must hold this lock.
    if (!names_object(cname, fd)) return Found::kGone;
    ::shm_unlink(cname.c_str());
    return Found::kRemoved;
}

Result<Created, ShmError> create_replacing_stale(std::string_view name, uint64_t length) {
    for (int attempt = 0; attempt < kStaleAttempts; ++attempt) {
        auto made = create(name, length);
        if (made || made.error().code != EEXIST) return made;
        switch (remove_if_stale(name)) {
            case Found::kLive:
                return made;
            case Found::kRemoved:
                ZV_LOG_WARN(kTarget, "removed a shared-memory object its creator left behind",
                            {{"name", std::string(name)}});
                break;
            case Found::kGone:
                break;
        }
    }
    return unexpected(ShmError::os(EEXIST));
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
