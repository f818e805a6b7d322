#include "local_fs/fs_ops.h"

#include "local_fs/os_calls.h"
#include "local_fs/paths.h"
#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"

#include <algorithm>
#include <cstddef>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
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
// No step may leave the base, by "..", an absolute path or a symbolic link, and no
// /proc-style link is followed at all.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
}  // namespace

void close_later(Fd fd) { close_detached(std::move(fd)); }

Task<Result<Fd, SysError>> open_beneath(int base, std::string rel, int flags, mode_t mode) {
    // (push_back: an assignment of "." here draws a false -Wrestrict from g++ 12.)
    if (rel.empty()) rel.push_back('.');
    // The ring's own task, not one wrapping it: this runs several times per request.
    return os::open_at2(base, std::move(rel), flags, mode, kBeneath);
}

Task<Result<Parent, SysError>> open_parent(int base, std::string rel) {
    Parent p;
    const size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
        p.fd = base;
        p.name = std::move(rel);
        co_return p;
    }
    p.name = rel.substr(slash + 1);
    rel.resize(slash);
    ZV_CO_TRY(p.owned, co_await open_beneath(base, std::move(rel), O_PATH | O_DIRECTORY));
    p.fd = p.owned.get();
    co_return p;
}

Task<Result<void, SysError>> unlink_beneath(int base, std::string rel, int flags) {
    ZV_CO_TRY(Parent parent, co_await open_parent(base, std::move(rel)));
    co_return co_await os::unlink_at(parent.fd, std::move(parent.name), flags);
}

Task<Result<void, SysError>> rename_beneath(int from_base, std::string from, int to_base,
                                            std::string to, unsigned flags) {
    Task<Result<Parent, SysError>> open_from = open_parent(from_base, std::move(from));
    Task<Result<Parent, SysError>> open_to = open_parent(to_base, std::move(to));
    auto [src, dst] = co_await when_all(std::move(open_from), std::move(open_to));
    if (!src) co_return unexpected(src.error());
    if (!dst) co_return unexpected(dst.error());
    co_return co_await os::rename_at(src->fd, std::move(src->name), dst->fd, std::move(dst->name),
                                     flags);
}

Task<Result<FileStat, SysError>> stat_path(int base, std::string rel, bool follow) {
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE;
    if (follow || rel.empty()) {
        ZV_CO_TRY(Fd fd, co_await open_beneath(base, std::move(rel), O_PATH));
        auto st = co_await statx(fd.get(), "", AT_EMPTY_PATH, mask);
        if (!st) co_return unexpected(st.error());
        co_return FileStat{st->stx_mode, st->stx_size};
    }
    ZV_CO_TRY(Parent parent, co_await open_parent(base, std::move(rel)));
    ZV_CO_TRY(struct statx st,
              co_await statx(parent.fd, std::move(parent.name), AT_SYMLINK_NOFOLLOW, mask));
    co_return FileStat{st.stx_mode, st.stx_size};
}

Task<Result<void, IoError>> fsync_dir(int base, std::string rel) {
    auto opened = co_await open_beneath(base, std::move(rel), O_RDONLY | O_DIRECTORY);
    if (!opened) co_return unexpected(io_error(opened.error()));
    Fd fd = std::move(opened).value();
    auto synced = co_await os::fsync(fd.get());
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
            ? co_await os::write_all_at(fd, std::as_bytes(std::span(chunks[0].span())), offset)
            : co_await os::writev_all_at(fd, std::move(iov), offset);
    if (!r) co_return unexpected(io_error(r.error()));
    co_return Result<void, IoError>{};
}

Task<Result<Bytes, SysError>> read_whole(int base, std::string rel) {
    if (rel.empty()) rel.push_back('.');
    // Most files read here (metadata, sidecars, the format record) are small: a first
    // read into a 64 KiB buffer usually fetches all of it without asking for the size
    // (a statx is a trip through the ring's worker threads; a read of cached data is
    // not), and read_small_file opens, reads and closes it in one submission without a
    // descriptor of the process. Only a file that fills the buffer is opened again, then
    // measured and read whole: it may have been replaced meanwhile, and the two reads
    // must not mix two files.
    //
    // A read that leaves room in the buffer has met the end of the file: the ring
    // completes a read of a regular file in full up to its end (it retries a partial one
    // itself), so no further read is asked just to be told so. A read of anything else
    // (a directory) fails.
    PooledBuffer buf = PooledBuffer::with_capacity(kFirstRead);
    {
        std::span<uint8_t> spare = buf.spare_capacity();
        ZV_CO_TRY(size_t n,
                  co_await read_small_file(base, rel, kBeneath, std::as_writable_bytes(spare)));
        if (n < spare.size()) {
            buf.set_len(n);
            co_return std::move(buf).freeze();
        }
    }
    ZV_CO_TRY(Fd fd, co_await open_beneath(base, std::move(rel), O_RDONLY));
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
        buf.set_len(buf.size() + n);
        if (n < spare.size()) break;
    }
    close_later(std::move(fd));
    co_return std::move(buf).freeze();
}

Task<Result<std::vector<std::string>, SysError>> make_dirs(int base, std::string rel) {
    std::vector<std::string> todo{rel};
    std::vector<std::string> created;
    while (!todo.empty()) {
        std::string p = todo.back();
        // The parent is resolved beneath the base, and the new name is never followed.
        auto parent = co_await open_parent(base, p);
        Result<void, SysError> made{};
        if (parent) {
            made = co_await os::mkdir_at(parent->fd, parent->name, kDirMode);
        } else {
            made = unexpected(parent.error());
        }
        if (made) {
            created.push_back(p);
            todo.pop_back();
        } else if (made.error().code == EEXIST) {
            todo.pop_back();
        } else if (made.error().code == ENOENT && p.find('/') != std::string::npos) {
            todo.push_back(parent_path(p));
        } else {
            // ENOENT for a path of one component: the base itself is gone.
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

Task<Result<std::vector<std::string>, SysError>> create_dirs(int base, std::string rel,
                                                             bool durable) {
    ZV_CO_TRY(std::vector<std::string> created, co_await make_dirs(base, rel));
    // The deepest requested directory must be one: an existing file there would make
    // every later step fail with a less telling error.
    if (created.empty() || created.back() != rel) {
        ZV_CO_TRY(FileStat st, co_await stat_path(base, rel, true));
        if (!st.is_dir()) co_return unexpected(SysError{ENOTDIR});
    }
    if (durable && !created.empty()) {
        // A new directory survives a crash only once the entry in its parent is synced.
        std::vector<Task<Result<void, IoError>>> syncs;
        for (std::string& parent : parents_to_sync(created)) {
            syncs.push_back(fsync_dir(base, parent));
        }
        std::vector<Result<void, IoError>> results = co_await when_all(std::move(syncs));
        for (auto& r : results) {
            if (!r) {
                const OsError* os = r.error().os_error();
                co_return unexpected(
                    SysError{os != nullptr && os->raw_os_error() != 0 ? os->raw_os_error() : EIO});
            }
        }
    }
    co_return created;
}

Task<Result<Replacement, IoError>> prepare_replacement(int base, std::string target,
                                                       std::vector<Bytes> chunks) {
    if (file_name(target).empty()) {
        co_return unexpected(
            IoError::invalid_argument("atomic_write_with: empty filename for " + target));
    }
    auto parent_opened = co_await open_parent(base, target);
    if (!parent_opened) co_return unexpected(io_error(parent_opened.error()));
    Replacement r;
    r.parent = std::move(parent_opened).value();
    r.tmp = temp_path_for(r.parent.name);

    Result<void, IoError> result{};
    auto opened = co_await os::open_at(r.parent.fd, r.tmp, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
    if (!opened) co_return unexpected(io_error(opened.error()));
    {
        Fd fd = std::move(opened).value();
        result = co_await write_chunks_at(fd.get(), std::move(chunks), 0);
        if (result) {
            auto synced = co_await os::fsync(fd.get());
            if (!synced) result = unexpected(io_error(synced.error()));
        }
        auto closed = co_await fd.close();
        if (result && !closed) result = unexpected(io_error(closed.error()));
    }
    if (!result) {
        (void)co_await os::unlink_at(r.parent.fd, r.tmp);
        co_return unexpected(std::move(result).error());
    }
    co_return r;
}

Task<Result<void, IoError>> rename_replacement(Replacement& r) {
    auto renamed = co_await os::rename_at(r.parent.fd, r.tmp, r.parent.fd, r.parent.name);
    if (renamed) co_return Result<void, IoError>{};
    (void)co_await os::unlink_at(r.parent.fd, r.tmp);
    co_return unexpected(io_error(renamed.error()));
}

Task<void> drop_replacement(Replacement r) { (void)co_await os::unlink_at(r.parent.fd, r.tmp); }

Task<Result<void, IoError>> atomic_write_with(int base, std::string target,
                                              std::vector<Bytes> chunks) {
    ZV_CO_TRY(Replacement r,
              co_await prepare_replacement(base, std::move(target), std::move(chunks)));
    ZV_CO_TRY_VOID(co_await rename_replacement(r));
    // Through a descriptor of its own: the parent's may be an O_PATH one. The rename has
    // happened: the temporary name is gone, nothing to clean up.
    co_return co_await fsync_dir(r.parent.fd, "");
}

}  // namespace zendrova_io::local_fs
