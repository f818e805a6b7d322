#pragma once

#include "zendrova_io/result.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/sys_error.h"
#include "zendrova_io/runtime/task.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

// Every call by which the local disk changes what is stored or makes it durable: opens
// (that may create or truncate), writes, syncs, renames, hard links, removals and directory
// creations, through the thread's io_uring or, for the few blocking ones, directly.
// Everything under local_fs/ makes these calls through here and nowhere else.
//
// In the daemon each one is the runtime's operation itself, inlined: nothing stands
// between the disk and the ring. A build with ZV_FAULT_FS defined (the test library
// zv_io_local_fs_power_cut, never linked beside zv_io_local_fs) only declares them; the
// test recorder defines them, doing the same calls while it logs each step and keeps what
// a power cut would leave of every file and directory.
namespace zendrova_io::local_fs::os {

#ifndef ZV_FAULT_FS

inline Task<Result<Fd, SysError>> open_at(int dirfd, std::string path, int flags, mode_t mode = 0) {
    return zendrova_io::open_at(dirfd, std::move(path), flags, mode);
}

inline Task<Result<Fd, SysError>> open_at2(int dirfd, std::string path, int flags, mode_t mode,
                                           uint64_t resolve) {
    return zendrova_io::open_at2(dirfd, std::move(path), flags, mode, resolve);
}

inline Task<Result<void, SysError>> write_all_at(int fd, std::span<const std::byte> buf,
                                                 uint64_t offset) {
    return zendrova_io::write_all_at(fd, buf, offset);
}

inline Task<Result<void, SysError>> writev_all_at(int fd, std::vector<iovec> iov, uint64_t offset) {
    return zendrova_io::writev_all_at(fd, std::move(iov), offset);
}

inline Task<Result<void, SysError>> fsync(int fd) { return zendrova_io::fsync(fd); }

// Starts the write-back of a written range; makes nothing durable.
inline Task<Result<void, SysError>> start_write_back(int fd, uint64_t offset, uint32_t len) {
    return zendrova_io::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
}

inline Task<Result<void, SysError>> rename_at(int old_dirfd, std::string old_path, int new_dirfd,
                                              std::string new_path, unsigned flags = 0) {
    return zendrova_io::rename_at(old_dirfd, std::move(old_path), new_dirfd, std::move(new_path),
                                  flags);
}

inline Task<Result<void, SysError>> link_at(int old_dirfd, std::string old_path, int new_dirfd,
                                            std::string new_path) {
    return zendrova_io::link_at(old_dirfd, std::move(old_path), new_dirfd, std::move(new_path));
}

inline Task<Result<void, SysError>> unlink_at(int dirfd, std::string path, int flags = 0) {
    return zendrova_io::unlink_at(dirfd, std::move(path), flags);
}

inline Task<Result<void, SysError>> mkdir_at(int dirfd, std::string path, mode_t mode) {
    return zendrova_io::mkdir_at(dirfd, std::move(path), mode);
}

// Blocking mkdir(2) and rename(2) of absolute paths: 0 or -1 with errno set.
inline int mkdir_now(const char* path, mode_t mode) { return ::mkdir(path, mode); }
inline int rename_now(const char* from, const char* to) { return ::rename(from, to); }

#else

Task<Result<Fd, SysError>> open_at(int dirfd, std::string path, int flags, mode_t mode = 0);
Task<Result<Fd, SysError>> open_at2(int dirfd, std::string path, int flags, mode_t mode,
                                    uint64_t resolve);
Task<Result<void, SysError>> write_all_at(int fd, std::span<const std::byte> buf, uint64_t offset);
Task<Result<void, SysError>> writev_all_at(int fd, std::vector<iovec> iov, uint64_t offset);
Task<Result<void, SysError>> fsync(int fd);
Task<Result<void, SysError>> start_write_back(int fd, uint64_t offset, uint32_t len);
Task<Result<void, SysError>> rename_at(int old_dirfd, std::string old_path, int new_dirfd,
                                       std::string new_path, unsigned flags = 0);
Task<Result<void, SysError>> link_at(int old_dirfd, std::string old_path, int new_dirfd,
                                     std::string new_path);
Task<Result<void, SysError>> unlink_at(int dirfd, std::string path, int flags = 0);
Task<Result<void, SysError>> mkdir_at(int dirfd, std::string path, mode_t mode);
int mkdir_now(const char* path, mode_t mode);
int rename_now(const char* from, const char* to);

#endif

}  // namespace zendrova_io::local_fs::os
