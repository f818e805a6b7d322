#include "local_fs/fs_ops.h"

#include "local_fs/paths.h"
#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"

#include <algorithm>
#include <cstddef>
#include <errno.h>
#include <fcntl.h>
#include <span>
#include <sys/uio.h>
#include <utility>

namespace zendrova_io::local_fs {

IoError map_open_err(const SysError& e, std::string volume, std::string path) {
    switch (e.code) {
        case ENOENT:
            return IoError::file_not_found(std::move(volume), std::move(path));
        case EEXIST:
            return IoError::file_already_exists(std::move(volume), std::move(path));
        default:
            return io_error(e);
    }
}

namespace {
constexpr size_t kFirstRead = 65536;

Task<void> close_detached(Fd fd) { (void)co_await fd.close(); }
}  // namespace

void close_later(Fd fd) {
    if (fd.valid()) spawn(close_detached(std::move(fd)));
}

Task<Result<FileStat, SysError>> stat_path(std::string path, bool follow) {
    int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    ZV_CO_TRY(struct statx st, co_await statx(AT_FDCWD, std::move(path), flags,
                                              STATX_TYPE | STATX_MODE | STATX_SIZE));
    co_return FileStat{st.stx_mode, st.stx_size};
}

Task<Result<void, IoError>> fsync_dir(std::string dir) {
    auto opened = co_await open_at(AT_FDCWD, std::move(dir), O_RDONLY | O_DIRECTORY);
    if (!opened) co_return unexpected(io_error(opened.error()));
    Fd fd = std::move(opened).value();
    auto synced = co_await fsync(fd.get());
    close_later(std::move(fd));
    if (!synced) co_return unexpected(io_error(synced.error()));
    co_return Result<void, IoError>{};
}

Task<Result<void, IoError>> write_chunks_at(int fd, std::vector<Bytes> chunks, uint64_t offset) {
    std::vector<iovec> iov;
    iov.reserve(chunks.size());
    for (const Bytes& c : chunks) {
        if (c.empty()) continue;
        iov.push_back(iovec{const_cast<uint8_t*>(c.data()), c.size()});
    }
    if (iov.empty()) co_return Result<void, IoError>{};
    // `chunks` lives in this frame until the write has ended, so the iovecs stay valid.
    Result<void, SysError> r =
        iov.size() == 1
            ? co_await write_all_at(fd, std::as_bytes(std::span(chunks[0].span())), offset)
            : co_await writev_all_at(fd, std::move(iov), offset);
    if (!r) co_return unexpected(io_error(r.error()));
    co_return Result<void, IoError>{};
}

Task<Result<void, IoError>> write_file_synced(std::string path, std::vector<Bytes> chunks) {
    auto opened =
        co_await open_at(AT_FDCWD, std::move(path), O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
    if (!opened) co_return unexpected(io_error(opened.error()));
    Fd fd = std::move(opened).value();
    ZV_CO_TRY_VOID(co_await write_chunks_at(fd.get(), std::move(chunks), 0));
    auto synced = co_await fsync(fd.get());
    if (!synced) co_return unexpected(io_error(synced.error()));
    close_later(std::move(fd));
    co_return Result<void, IoError>{};
}

Task<Result<Bytes, SysError>> read_whole(std::string path) {
    ZV_CO_TRY(Fd fd, co_await open_at(AT_FDCWD, std::move(path), O_RDONLY));
    // Most files read here (metadata, sidecars, the format record) are small: a first
    // read into a 64 KiB buffer usually fetches all of it without asking for the size
    // (a statx is a trip through the ring's worker threads; a read of cached data is
    // not). Only a file that fills the buffer is measured and read on.
    PooledBuffer buf = PooledBuffer::with_capacity(kFirstRead);
    for (;;) {
        if (buf.size() == buf.capacity()) {
            ZV_CO_TRY(struct statx st, co_await statx(fd.get(), "", AT_EMPTY_PATH, STATX_SIZE));
            size_t want = std::max<size_t>(st.stx_size + 1, buf.capacity() * 2);
            PooledBuffer bigger = PooledBuffer::with_capacity(want);
            bigger.extend_from_slice(buf.span());
            buf = std::move(bigger);
        }
        std::span<uint8_t> spare = buf.spare_capacity();
        ZV_CO_TRY(size_t n, co_await read_at(fd.get(), std::as_writable_bytes(spare), buf.size()));
        if (n == 0) break;
        buf.set_len(buf.size() + n);
    }
    close_later(std::move(fd));
    co_return std::move(buf).freeze();
}

Task<Result<std::vector<std::string>, SysError>> make_dirs(std::string path) {
    std::vector<std::string> todo{path};
    std::vector<std::string> created;
    while (!todo.empty()) {
        std::string p = todo.back();
        auto made = co_await mkdir_at(AT_FDCWD, p, kDirMode);
        if (made) {
            created.push_back(p);
            todo.pop_back();
        } else if (made.error().code == EEXIST) {
            todo.pop_back();
        } else if (made.error().code == ENOENT) {
            std::string parent = parent_path(p);
            if (parent.empty() || parent == p) co_return unexpected(made.error());
            todo.push_back(std::move(parent));
        } else {
            co_return unexpected(made.error());
        }
    }
    co_return created;
}

std::vector<std::string> parents_to_sync(const std::vector<std::string>& created) {
    std::vector<std::string> out;
    for (const std::string& c : created) out.push_back(parent_path(c));
    return out;
}

Task<Result<void, SysError>> create_dirs(std::string path, bool durable) {
    ZV_CO_TRY(std::vector<std::string> created, co_await make_dirs(path));
    // The deepest requested directory must be one: an existing file there would make
    // every later step fail with a less telling error.
    if (created.empty() || created.back() != path) {
        ZV_CO_TRY(FileStat st, co_await stat_path(path, true));
        if (!st.is_dir()) co_return unexpected(SysError{ENOTDIR});
    }
    if (durable && !created.empty()) {
        // A new directory survives a crash only once the entry in its parent is synced.
        std::vector<Task<Result<void, IoError>>> syncs;
        for (std::string& parent : parents_to_sync(created)) syncs.push_back(fsync_dir(parent));
        std::vector<Result<void, IoError>> results = co_await when_all(std::move(syncs));
        for (auto& r : results) {
            if (!r) {
                const OsError* os = r.error().os_error();
                co_return unexpected(
                    SysError{os != nullptr && os->raw_os_error() != 0 ? os->raw_os_error() : EIO});
            }
        }
    }
    co_return Result<void, SysError>{};
}

Task<Result<void, IoError>> atomic_write_with(std::string target, std::vector<Bytes> chunks) {
    std::string parent = parent_path(target);
    if (parent.empty()) {
        co_return unexpected(
            IoError::invalid_argument("atomic_write_with: no parent for " + target));
    }
    if (file_name(target).empty()) {
        co_return unexpected(
            IoError::invalid_argument("atomic_write_with: empty filename for " + target));
    }
    std::string tmp = temp_path_for(target);

    Result<void, IoError> result{};
    auto opened = co_await open_at(AT_FDCWD, tmp, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
    if (!opened) co_return unexpected(io_error(opened.error()));
    {
        Fd fd = std::move(opened).value();
        result = co_await write_chunks_at(fd.get(), std::move(chunks), 0);
        if (result) {
            auto synced = co_await fsync(fd.get());
            if (!synced) result = unexpected(io_error(synced.error()));
        }
        auto closed = co_await fd.close();
        if (result && !closed) result = unexpected(io_error(closed.error()));
    }
    if (result) {
        auto renamed = co_await rename_at(AT_FDCWD, tmp, AT_FDCWD, target);
        if (!renamed) result = unexpected(io_error(renamed.error()));
    }
    if (result) {
        result = co_await fsync_dir(parent);
        // The rename has happened: the temporary name is gone, nothing to clean up.
        co_return result;
    }
    (void)co_await unlink_at(AT_FDCWD, tmp);
    co_return result;
}

}  // namespace zendrova_io::local_fs
