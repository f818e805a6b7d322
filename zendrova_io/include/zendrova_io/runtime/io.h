#pragma once

// Asynchronous file and socket operations over the calling thread's io_uring.
//
// Each operation suspends the calling task until the kernel answers, runs on the loop
// thread, and returns the kernel's errno as a SysError. Buffers and paths must stay alive
// until the returned task ends (paths are copied into the task). Under a cancelled scope
// (see timeout) an operation that has not started fails at once with ECANCELED, and one in
// flight is cancelled in the kernel and returns ECANCELED once the kernel says so (or its
// normal result if it finished first).
//
// `connect` and `shutdown` share their names with the POSIX calls, which argument-
// dependent lookup also finds (sockaddr, SHUT_*): call them qualified, zendrova_io::connect.

#include "zendrova_io/result.h"
#include "zendrova_io/runtime/sys_error.h"
#include "zendrova_io/runtime/task.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <utility>
#include <vector>

namespace zendrova_io {

// An owned file descriptor. Closed synchronously by the destructor unless closed with
// `close()` (asynchronous) or given up with `release()`. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership; returns the descriptor (-1 when empty).
    int release() { return std::exchange(fd_, -1); }
    // Closes now, synchronously. Errors are ignored (the descriptor is gone either way).
    void reset();
    // Closes through the ring; the Fd is empty afterwards whatever the result.
    Task<Result<void, SysError>> close();

private:
    int fd_ = -1;
};

// Opens `path` relative to `dirfd` (AT_FDCWD for the working directory). O_CLOEXEC is
// always added; O_DIRECT, O_EXCL, O_TRUNC, O_CREAT and the rest pass through. Errors: the
// open errno (ENOENT, EEXIST with O_EXCL, EINVAL for O_DIRECT where unsupported, ...).
Task<Result<Fd, SysError>> open_at(int dirfd, std::string path, int flags, mode_t mode = 0);

// openat2(2): opens `path` relative to `dirfd` under the `resolve` restrictions
// (RESOLVE_BENEATH and the like). O_CLOEXEC is always added. Errors as open_at, and EXDEV
// (or ELOOP) where the resolution would leave what `resolve` allows.
Task<Result<Fd, SysError>> open_at2(int dirfd, std::string path, int flags, mode_t mode,
                                    uint64_t resolve);

// One read of up to `buf.size()` bytes at `offset`; may be short; 0 means end of file.
// With O_DIRECT the buffer, offset and size must meet the device's alignment (EINVAL).
Task<Result<std::size_t, SysError>> read_at(int fd, std::span<std::byte> buf, uint64_t offset);

// One read of up to `buf.size()` bytes of what another party writes when it likes (a pipe,
// an eventfd, a socket), as read(2) does; 0 means the writer closed its end. Unlike
// read_at, its wait takes the room the loop keeps for waits on clients and peers, so no
// number of such reads in flight holds up file I/O.
Task<Result<std::size_t, SysError>> read_stream(int fd, std::span<std::byte> buf);

// Reads the start of the file `path`, opened read-only beneath `dirfd` under the `resolve`
// restrictions as open_at2 does, into `buf`, and closes it again. Returns the count read:
// the whole file when the count is below `buf.size()` (a regular file is read in full up
// to its end); a full `buf` means the file may hold more, which the caller reads its own
// way. Errors: the open's (ENOENT, ENOTDIR, EXDEV, ...), else the read's (EISDIR for a
// directory); ECANCELED as for every operation here.
//
// The open, the read and the close reach the kernel as one linked submission, on a direct
// descriptor of the ring (a slot of its own table) rather than one of the process: no
// descriptor is made, so the process's descriptor table, whose lock every open and close of
// every thread takes, is not touched. The slot is free again once the task ends, whatever
// failed. Where the ring has no direct descriptors (the kernel refused them, or every slot
// is taken by reads in flight) the same steps run one after the other on an ordinary
// descriptor, with the same results.
Task<Result<std::size_t, SysError>> read_small_file(int dirfd, std::string path, uint64_t resolve,
                                                    std::span<std::byte> buf);

// Reads until `buf` is full or the file ends; returns the count, short only at end of file.
Task<Result<std::size_t, SysError>> read_exact_at(int fd, std::span<std::byte> buf,
                                                  uint64_t offset);

// Writes all of `buf` at `offset`, looping over short writes. A write that makes no
// progress is ENOSPC.
Task<Result<void, SysError>> write_all_at(int fd, std::span<const std::byte> buf, uint64_t offset);

// Writes every buffer of `iov`, in order, starting at `offset`, looping over short writes.
// The iovec array is copied; the memory it points to must stay alive.
Task<Result<void, SysError>> writev_all_at(int fd, std::vector<iovec> iov, uint64_t offset);

// fsync(2): file data and metadata reach stable storage.
Task<Result<void, SysError>> fsync(int fd);

// sync_file_range(2) of `len` bytes from `offset` with `flags` (SYNC_FILE_RANGE_*). With
// SYNC_FILE_RANGE_WRITE alone it starts the write-back of the range's dirty pages and
// waits for none of it: nothing becomes durable by it (that takes fsync), and a write-back
// error is still reported by the file's next fsync.
Task<Result<void, SysError>> sync_file_range(int fd, uint64_t offset, uint32_t len, unsigned flags);

// Closes a raw descriptor (see Fd::close for owned ones).
Task<Result<void, SysError>> close(int fd);

// Closes `fd` through the ring without waiting for it and without a task: the close goes
// out with the loop's next submission and its result is dropped. For descriptors whose
// close cannot lose data (read-only ones, directories, files already synced). Must be
// called on a runtime thread; an empty `fd` is ignored.
void close_detached(Fd fd);

// renameat2(2); `flags` as RENAME_NOREPLACE etc.
Task<Result<void, SysError>> rename_at(int old_dirfd, std::string old_path, int new_dirfd,
                                       std::string new_path, unsigned flags = 0);

// linkat(2): a new name `new_path` (beneath `new_dirfd`) for the file `old_path`
// (beneath `old_dirfd`); `flags` as AT_SYMLINK_FOLLOW. EEXIST when the new name is taken.
Task<Result<void, SysError>> link_at(int old_dirfd, std::string old_path, int new_dirfd,
                                     std::string new_path, int flags = 0);

// unlinkat(2): a file, or an empty directory with AT_REMOVEDIR.
Task<Result<void, SysError>> unlink_at(int dirfd, std::string path, int flags = 0);

// mkdirat(2). EEXIST when it exists.
Task<Result<void, SysError>> mkdir_at(int dirfd, std::string path, mode_t mode);

// statx(2) of `path` relative to `dirfd` (an empty path with AT_EMPTY_PATH for `dirfd`
// itself); `mask` as STATX_BASIC_STATS.
Task<Result<struct statx, SysError>> statx(int dirfd, std::string path, int flags,
                                           unsigned mask = STATX_BASIC_STATS);

// Accepts one connection on a listening socket; the new socket has SOCK_CLOEXEC.
Task<Result<Fd, SysError>> accept(int listen_fd);

// Connects a socket to `addr` (copied). ECONNREFUSED and the like as errors.
Task<Result<void, SysError>> connect(int fd, const sockaddr* addr, socklen_t len);

// One receive of up to `buf.size()` bytes; 0 means the peer closed its side.
Task<Result<std::size_t, SysError>> recv(int fd, std::span<std::byte> buf, int flags = 0);

// One send (MSG_NOSIGNAL is always added: a closed peer is EPIPE, never a signal).
Task<Result<std::size_t, SysError>> send(int fd, std::span<const std::byte> buf, int flags = 0);

// Sends all of `buf`, looping over short sends.
Task<Result<void, SysError>> send_all(int fd, std::span<const std::byte> buf);

// One gathered send (sendmsg(2); MSG_NOSIGNAL is always added) of the buffers of `iov`,
// in order, as if they were one: returns the count sent, which may be short and may end
// inside a buffer. At most IOV_MAX buffers are offered. The array and the memory it
// points to must stay alive until the task ends.
Task<Result<std::size_t, SysError>> sendv(int fd, std::span<const iovec> iov, int flags = 0);

// Sends every buffer of `iov`, in order, looping over short sends: a send that stops inside
// a buffer resumes in its middle. Works on `iov` in place (its entries are advanced past
// what went out), so the caller keeps the array alive until the task ends and does not
// reuse its contents. A send that makes no progress is EPIPE; on an error, what went out
// before it is unknown to the caller and the connection is unusable.
Task<Result<void, SysError>> sendv_all(int fd, std::span<iovec> iov);

// shutdown(2) with SHUT_RD, SHUT_WR or SHUT_RDWR.
Task<Result<void, SysError>> shutdown(int fd, int how);

// A no-op round trip through the ring (measures the loop's own cost).
Task<Result<void, SysError>> nop();

}  // namespace zendrova_io
