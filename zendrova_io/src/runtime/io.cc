#include "zendrova_io/runtime/io.h"

#include "runtime/reactor.h"

#include <climits>
#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/openat2.h>
#include <unistd.h>

namespace zendrova_io {

namespace {

// io_uring caps one read or write at what read(2) accepts.
constexpr std::size_t kMaxIo = 0x7ffff000;

// One SQE awaiter: `prep` fills the SQE once the operation is sure to be submitted, which
// may be after it waited in the loop for room (the awaiting frame, and whatever `prep`
// refers to in it, stays where it is meanwhile); `kind` says whose room it takes.
// co_await yields the completion's result (>= 0, or -errno).
template <class Prep>
class Op final : public detail::UringOp {
public:
    explicit Op(Prep prep, detail::OpKind k = detail::OpKind::kEndsSoon) : prep_(std::move(prep)) {
        kind = k;
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        CancelScope* scope = detail::scope_of(h);
        if (scope != nullptr && scope->cancelled()) {
            scope->note_cut_short();
            res = -ECANCELED;
            return false;
        }
        waiter = h;
        if (scope != nullptr) scope->add(*this);
        detail::reactor().begin(*this);
        return true;
    }
    int32_t await_resume() const noexcept { return res; }
    void prepare(io_uring_sqe* sqe) override { prep_(sqe); }

private:
    Prep prep_;
};

// Kept out of line: inlined into the coroutine bodies, g++ 12 warns (wrongly) that the
// empty variant it copies may be uninitialized.
[[gnu::noinline]] Result<void, SysError> void_result(int32_t res) {
    if (res < 0) return unexpected(SysError::from_result(res));
    return {};
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Task<Result<void, SysError>> Fd::close() { return zendrova_io::close(release()); }

Task<Result<Fd, SysError>> open_at(int dirfd, std::string path, int flags, mode_t mode) {
    Op op([&](io_uring_sqe* s) {
        io_uring_prep_openat(s, dirfd, path.c_str(), flags | O_CLOEXEC, mode);
    });
    int32_t res = co_await op;
    if (res < 0) co_return unexpected(SysError::from_result(res));
    co_return Fd(res);
}

Task<Result<Fd, SysError>> open_at2(int dirfd, std::string path, int flags, mode_t mode,
                                    uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // The kernel refuses a mode without O_CREAT or O_TMPFILE.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = resolve;
    Op op([&](io_uring_sqe* s) { io_uring_prep_openat2(s, dirfd, path.c_str(), &how); });
    int32_t res = co_await op;
    if (res < 0) co_return unexpected(SysError::from_result(res));
    co_return Fd(res);
}

namespace {

// The linked open, read and close of read_small_file on the direct descriptor `slot`:
// co_await returns once all three have completed (an open that fails cancels the other
// two). Unless the scope was already cancelled: then nothing is submitted.
class SmallReadChain {
public:
    SmallReadChain(int dirfd, const char* path, open_how* how, std::span<std::byte> buf,
                   unsigned slot)
        : dirfd_(dirfd), path_(path), how_(how), buf_(buf), slot_(slot) {
        open_.chain = read_.chain = close_.chain = this;
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        CancelScope* scope = detail::scope_of(h);
        if (scope != nullptr && scope->cancelled()) {
            scope->note_cut_short();
            refused_ = true;
            return false;
        }
        detail::Reactor& r = detail::reactor();
        r.reserve_sqes(3);
        io_uring_sqe* s = r.start_op(open_);
        io_uring_prep_openat2_direct(s, dirfd_, path_, how_, slot_);
        s->flags |= IOSQE_IO_LINK;
        io_uring_sqe_set_data(s, static_cast<detail::UringOp*>(&open_));
        s = r.start_op(read_);
        io_uring_prep_read(s, static_cast<int>(slot_), buf_.data(),
                           static_cast<unsigned>(buf_.size()), 0);
        // A hard link: the close runs whatever the read did, so no failure or cancel of
        // the read leaves the file in the slot.
        s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data(s, static_cast<detail::UringOp*>(&read_));
        s = r.start_op(close_);
        io_uring_prep_close_direct(s, slot_);
        io_uring_sqe_set_data(s, static_cast<detail::UringOp*>(&close_));
        // The close is never cancelled: it is what gives the slot back.
        if (scope != nullptr) {
            scope->add(open_);
            scope->add(read_);
        }
        pending_ = 3;
        waiter_ = h;
        return true;
    }
    void await_resume() const noexcept {}

    // True when nothing was submitted (a cancelled scope).
    bool refused() const { return refused_; }
    int32_t open_res() const { return open_.res; }
    int32_t read_res() const { return read_.res; }
    int32_t close_res() const { return close_.res; }

private:
    struct Step final : detail::UringOp {
        SmallReadChain* chain = nullptr;
        void complete(int32_t r, uint32_t flags) override {
            // No waiter of its own: the base only records the result and unlinks.
            detail::UringOp::complete(r, flags);
            if (--chain->pending_ == 0) detail::reactor().schedule(chain->waiter_);
        }
    };

    int dirfd_;
    const char* path_;
    open_how* how_;
    std::span<std::byte> buf_;
    unsigned slot_;
    Step open_, read_, close_;
    int pending_ = 0;
    bool refused_ = false;
    std::coroutine_handle<> waiter_;
};

}  // namespace

Task<Result<std::size_t, SysError>> read_small_file(int dirfd, std::string path, uint64_t resolve,
                                                    std::span<std::byte> buf) {
    buf = buf.first(std::min(buf.size(), kMaxIo));
    // The chain cannot wait for room on the completion queue (its three entries go
    // together): without room it is the plain path, whose operations can.
    detail::Reactor& reactor = detail::reactor();
    const int slot =
        reactor.has_room(3, detail::OpKind::kEndsSoon) ? reactor.take_direct_slot() : -1;
    if (slot >= 0) {
        open_how how{};
        // Without O_CLOEXEC: the kernel refuses it for a direct descriptor, which no exec
        // inherits anyway.
        how.flags = O_RDONLY;
        how.resolve = resolve;
        SmallReadChain chain(dirfd, path.c_str(), &how, buf, static_cast<unsigned>(slot));
        co_await chain;
        detail::Reactor& r = detail::reactor();
        if (chain.refused()) {
            r.give_direct_slot(static_cast<unsigned>(slot));
            co_return unexpected(SysError{ECANCELED});
        }
        const int32_t opened = chain.open_res();
        if (opened < 0) {
            // A failed open fills no slot (and cancels the read and the close).
            r.give_direct_slot(static_cast<unsigned>(slot));
            if (opened != -EINVAL && opened != -EOPNOTSUPP) {
                co_return unexpected(SysError::from_result(opened));
            }
            // The kernel will not open into the table: the plain path from now on, which
            // reports the error again if it was the open's own.
            r.refuse_direct_files();
        } else {
            // A slot whose close failed may still hold the file: it is never handed out
            // again (the table is one slot smaller) rather than risk a later read's file
            // being closed under it.
            if (chain.close_res() >= 0) r.give_direct_slot(static_cast<unsigned>(slot));
            const int32_t n = chain.read_res();
            if (n < 0) co_return unexpected(SysError::from_result(n));
            co_return static_cast<std::size_t>(n);
        }
    }
    ZV_CO_TRY(Fd fd, co_await open_at2(dirfd, std::move(path), O_RDONLY, 0, resolve));
    Result<std::size_t, SysError> n = co_await read_at(fd.get(), buf, 0);
    close_detached(std::move(fd));
    co_return n;
}

Task<Result<std::size_t, SysError>> read_at(int fd, std::span<std::byte> buf, uint64_t offset) {
    Op op([&](io_uring_sqe* s) {
        io_uring_prep_read(s, fd, buf.data(), std::min(buf.size(), kMaxIo), offset);
    });
    int32_t res = co_await op;
    if (res < 0) co_return unexpected(SysError::from_result(res));
    co_return static_cast<std::size_t>(res);
}

Task<Result<std::size_t, SysError>> read_stream(int fd, std::span<std::byte> buf) {
    Op op(
        [&](io_uring_sqe* s) {
            io_uring_prep_read(s, fd, buf.data(), std::min(buf.size(), kMaxIo), uint64_t(-1));
        },
        detail::OpKind::kWaits);
    int32_t res = co_await op;
    if (res < 0) co_return unexpected(SysError::from_result(res));
    co_return static_cast<std::size_t>(res);
}

Task<Result<std::size_t, SysError>> read_exact_at(int fd, std::span<std::byte> buf,
                                                  uint64_t offset) {
    std::size_t done = 0;
    while (done < buf.size()) {
        Task<Result<std::size_t, SysError>> one = read_at(fd, buf.subspan(done), offset + done);
        ZV_CO_TRY(std::size_t n, co_await one);
        if (n == 0) break;
        done += n;
    }
    co_return done;
}

Task<Result<void, SysError>> write_all_at(int fd, std::span<const std::byte> buf, uint64_t offset) {
    std::size_t done = 0;
    while (done < buf.size()) {
        std::span<const std::byte> rest = buf.subspan(done);
        Op op([&](io_uring_sqe* s) {
            io_uring_prep_write(s, fd, rest.data(), std::min(rest.size(), kMaxIo), offset + done);
        });
        int32_t res = co_await op;
        if (res < 0) co_return unexpected(SysError::from_result(res));
        if (res == 0) co_return unexpected(SysError{ENOSPC});
        done += static_cast<std::size_t>(res);
    }
    co_return Result<void, SysError>();
}

namespace {

// Drops `n` bytes done from the front of `iov[first..]` (whole buffers, then the front of
// the one the operation stopped in) and skips empty buffers; returns the new first buffer
// with bytes left, or iov.size().
std::size_t drop_done(std::span<iovec> iov, std::size_t first, std::size_t n) {
    while (n > 0 && first < iov.size()) {
        const std::size_t take = std::min(n, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
        iov[first].iov_len -= take;
        n -= take;
        if (iov[first].iov_len == 0) ++first;
    }
    while (first < iov.size() && iov[first].iov_len == 0) ++first;
    return first;
}

}  // namespace

Task<Result<void, SysError>> writev_all_at(int fd, std::vector<iovec> iov, uint64_t offset) {
    std::size_t first = drop_done(iov, 0, 0);
    while (first < iov.size()) {
        unsigned count = static_cast<unsigned>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        Op op([&](io_uring_sqe* s) { io_uring_prep_writev(s, fd, &iov[first], count, offset); });
        int32_t res = co_await op;
        if (res < 0) co_return unexpected(SysError::from_result(res));
        if (res == 0) co_return unexpected(SysError{ENOSPC});
        offset += static_cast<uint64_t>(res);
        first = drop_done(iov, first, static_cast<std::size_t>(res));
    }
    co_return Result<void, SysError>();
}

Task<Result<void, SysError>> fsync(int fd) {
    Op op([&](io_uring_sqe* s) { io_uring_prep_fsync(s, fd, 0); });
    int32_t res = co_await op;
    co_return void_result(res);
}

Task<Result<void, SysError>> sync_file_range(int fd, uint64_t offset, uint32_t len,
                                             unsigned flags) {
    Op op([&](io_uring_sqe* s) {
        io_uring_prep_sync_file_range(s, fd, len, offset, static_cast<int>(flags));
    });
    int32_t res = co_await op;
    co_return void_result(res);
}

Task<Result<void, SysError>> close(int fd) {
    Op op([&](io_uring_sqe* s) { io_uring_prep_close(s, fd); });
    int32_t res = co_await op;
    co_return void_result(res);
}

void close_detached(Fd fd) {
    if (fd.valid()) detail::reactor().close_untracked(fd.release());
}

Task<Result<void, SysError>> rename_at(int old_dirfd, std::string old_path, int new_dirfd,
                                       std::string new_path, unsigned flags) {
    Op op([&](io_uring_sqe* s) {
        io_uring_prep_renameat(s, old_dirfd, old_path.c_str(), new_dirfd, new_path.c_str(), flags);
    });
    int32_t res = co_await op;
    co_return void_result(res);
}

Task<Result<void, SysError>> link_at(int old_dirfd, std::string old_path, int new_dirfd,
                                     std::string new_path, int flags) {
    Op op([&](io_uring_sqe* s) {
        io_uring_prep_linkat(s, old_dirfd, old_path.c_str(), new_dirfd, new_path.c_str(), flags);
    });
    int32_t res = co_await op;
    co_return void_result(res);
}

Task<Result<void, SysError>> unlink_at(int dirfd, std::string path, int flags) {
    Op op([&](io_uring_sqe* s) { io_uring_prep_unlinkat(s, dirfd, path.c_str(), flags); });
    int32_t res = co_await op;
    co_return void_result(res);
}

Task<Result<void, SysError>> mkdir_at(int dirfd, std::string path, mode_t mode) {
    Op op([&](io_uring_sqe* s) { io_uring_prep_mkdirat(s, dirfd, path.c_str(), mode); });
    int32_t res = co_await op;
    co_return void_result(res);
}

Task<Result<struct statx, SysError>> statx(int dirfd, std::string path, int flags, unsigned mask) {
    struct statx st {};
    Op op([&](io_uring_sqe* s) { io_uring_prep_statx(s, dirfd, path.c_str(), flags, mask, &st); });
    int32_t res = co_await op;
    if (res < 0) co_return unexpected(SysError::from_result(res));
    co_return st;
}

Task<Result<Fd, SysError>> accept(int listen_fd) {
    Op op(
        [&](io_uring_sqe* s) {
            io_uring_prep_accept(s, listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        },
        detail::OpKind::kWaits);
    int32_t res = co_await op;
    if (res < 0) co_return unexpected(SysError::from_result(res));
    co_return Fd(res);
}

namespace {
Task<Result<void, SysError>> connect_storage(int fd, sockaddr_storage addr, socklen_t len) {
    Op op(
        [&](io_uring_sqe* s) {
            io_uring_prep_connect(s, fd, reinterpret_cast<const sockaddr*>(&addr), len);
        },
        detail::OpKind::kWaits);
    int32_t res = co_await op;
    co_return void_result(res);
}
}  // namespace

Task<Result<void, SysError>> connect(int fd, const sockaddr* addr, socklen_t len) {
    sockaddr_storage copy{};
    ZV_ASSERT(len <= sizeof(copy), "socket address larger than sockaddr_storage");
    std::memcpy(&copy, addr, len);
    return connect_storage(fd, copy, len);
}

Task<Result<std::size_t, SysError>> recv(int fd, std::span<std::byte> buf, int flags) {
    Op op(
        [&](io_uring_sqe* s) {
            io_uring_prep_recv(s, fd, buf.data(), std::min(buf.size(), kMaxIo), flags);
        },
        detail::OpKind::kWaits);
    int32_t res = co_await op;
    if (res < 0) co_return unexpected(SysError::from_result(res));
    co_return static_cast<std::size_t>(res);
}

Task<Result<std::size_t, SysError>> send(int fd, std::span<const std::byte> buf, int flags) {
    Op op(
        [&](io_uring_sqe* s) {
            io_uring_prep_send(s, fd, buf.data(), std::min(buf.size(), kMaxIo),
                               flags | MSG_NOSIGNAL);
        },
        detail::OpKind::kWaits);
    int32_t res = co_await op;
    if (res < 0) co_return unexpected(SysError::from_result(res));
    co_return static_cast<std::size_t>(res);
}

Task<Result<void, SysError>> send_all(int fd, std::span<const std::byte> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        Task<Result<std::size_t, SysError>> one = send(fd, buf.subspan(done), 0);
        ZV_CO_TRY(std::size_t n, co_await one);
        if (n == 0) co_return unexpected(SysError{EPIPE});
        done += n;
    }
    co_return Result<void, SysError>();
}

Task<Result<std::size_t, SysError>> sendv(int fd, std::span<const iovec> iov, int flags) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov.data());
    msg.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
    Op op([&](io_uring_sqe* s) { io_uring_prep_sendmsg(s, fd, &msg, flags | MSG_NOSIGNAL); },
          detail::OpKind::kWaits);
    int32_t res = co_await op;
    if (res < 0) co_return unexpected(SysError::from_result(res));
    co_return static_cast<std::size_t>(res);
}

Task<Result<void, SysError>> sendv_all(int fd, std::span<iovec> iov) {
    std::size_t first = drop_done(iov, 0, 0);
    while (first < iov.size()) {
        Task<Result<std::size_t, SysError>> one = sendv(fd, iov.subspan(first), 0);
        ZV_CO_TRY(std::size_t n, co_await one);
        if (n == 0) co_return unexpected(SysError{EPIPE});
        first = drop_done(iov, first, n);
    }
    co_return Result<void, SysError>();
}

Task<Result<void, SysError>> shutdown(int fd, int how) {
    Op op([&](io_uring_sqe* s) { io_uring_prep_shutdown(s, fd, how); });
    int32_t res = co_await op;
    co_return void_result(res);
}

Task<Result<void, SysError>> nop() {
    Op op([](io_uring_sqe* s) { io_uring_prep_nop(s); });
    int32_t res = co_await op;
    co_return void_result(res);
}

}  // namespace zendrova_io
