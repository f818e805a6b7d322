#include "local_fs/fs_ops.h"
#include "local_fs/os_calls.h"
#include "local_fs/paths.h"
#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/when_all.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_io {

using namespace local_fs;

Task<Result<ByteStreamPtr, IoError>> LocalFsBackend::read_file_stream(std::string volume,
                                                                      std::string path,
                                                                      uint64_t offset,
                                                                      uint64_t length) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    auto opened = co_await open_beneath(vol.get(), relative_path(path), O_RDONLY | O_DIRECT);
    close_later(std::move(vol));
    if (!opened) co_return unexpected(map_open_err(opened.error(), volume, path));
    // A range that would run past the largest offset ends there instead of wrapping.
    uint64_t end = length > std::numeric_limits<uint64_t>::max() - offset
                       ? std::numeric_limits<uint64_t>::max()
                       : offset + length;
    co_return ByteStreamPtr(
        std::make_unique<LocalFileStream>(std::move(opened).value(), offset, end));
}

Task<Result<ByteSinkPtr, IoError>> LocalFsBackend::create_file_writer(std::string volume,
                                                                      std::string path,
                                                                      uint64_t size) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    std::string p = relative_path(path);
    // Held before the entry exists, so the sweep never finds it unheld while it is new.
    StagingHold hold(vol_path(volume) + "/" + p.substr(0, p.find('/')));
    std::string parent = parent_path(p);
    if (!parent.empty()) {
        // Staging directories need no sync: the commit syncs what it moves into place.
        auto made = co_await create_dirs(vol.get(), parent, false);
        if (!made) co_return unexpected(io_error(made.error()));
    }
    auto opened =
        co_await open_beneath(vol.get(), std::move(p), O_RDWR | O_CREAT | O_TRUNC, kFileMode);
    close_later(std::move(vol));
    if (!opened) co_return unexpected(map_open_err(opened.error(), volume, path));
    co_return ByteSinkPtr(
        std::make_unique<LocalFileSink>(std::move(opened).value(), size, std::move(hold)));
}

Task<Result<Bytes, IoError>> LocalFileStream::read() {
    uint64_t remaining = end_ - position_;
    if (remaining == 0) co_return Bytes();
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kMaxChunk));
    // Pool buffers are 4096-aligned, which satisfies O_DIRECT's rule for the address.
    PooledBuffer buf = PooledBuffer::with_capacity(std::max<size_t>(want, 4096));
    std::span<uint8_t> into = buf.spare_capacity().first(want);
    auto n = co_await read_at(file_.get(), std::as_writable_bytes(into), position_);
    // On an error the buffer goes back to the pool as it leaves this frame.
    if (!n) co_return unexpected(io_error(n.error()));
    position_ += *n;
    buf.set_len(*n);
    co_return std::move(buf).freeze();
}

Task<Result<size_t, IoError>> LocalFileStream::read_buffer(std::span<uint8_t> buf) {
    size_t filled = 0;
    while (filled < buf.size()) {
        uint64_t remaining = end_ - position_;
        if (remaining == 0) break;
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, buf.size() - filled));
        auto got = co_await read_at(file_.get(), std::as_writable_bytes(buf.subspan(filled, n)),
                                    position_);
        if (!got) co_return unexpected(io_error(got.error()));
        if (*got == 0) break;
        position_ += *got;
        filled += *got;
    }
    co_return filled;
}

Task<Result<void, IoError>> LocalFileSink::write_all(Bytes chunk) {
    if (chunk.empty()) co_return Result<void, IoError>{};
    if (!file_) co_return unexpected(IoError::io_custom(OsErrorKind::Other, "write after finish"));
    const int fd = file_->get();
    Result<void, SysError> wrote;
    const uint64_t unstarted = offset_ - write_back_from_;
    if (unstarted < kWriteBackStep) {
        wrote = co_await os::write_all_at(fd, std::as_bytes(chunk.span()), offset_);
    } else {
        // The write-back of what earlier writes left in the page cache runs beside this
        // write. Its outcome does not matter: it makes nothing durable, and an error of
        // the write-back itself is reported by the sync in finish.
        std::vector<Task<Result<void, SysError>>> both;
        both.push_back(os::write_all_at(fd, std::as_bytes(chunk.span()), offset_));
        both.push_back(os::start_write_back(
            fd, write_back_from_,
            static_cast<uint32_t>(std::min<uint64_t>(unstarted, uint64_t{1} << 30))));
        std::vector<Result<void, SysError>> done = co_await when_all(std::move(both));
        wrote = std::move(done[0]);
        write_back_from_ = offset_;
    }
    if (!wrote) co_return unexpected(io_error(wrote.error()));
    offset_ += chunk.size();
    written_ += chunk.size();
    co_return Result<void, IoError>{};
}

Task<Result<void, IoError>> LocalFileSink::finish() {
    if (written_ != expected_) {
        // The file stays open: nothing is synced for a write that is incomplete.
        co_return unexpected(IoError::io_custom(
            OsErrorKind::UnexpectedEof, "create_file_writer: wrote " + std::to_string(written_) +
                                            "/" + std::to_string(expected_)));
    }
    if (!file_) {
        // Finished before: a failure stays a failure, so a caller that retries cannot
        // take a file that never became durable for a written one.
        if (failed_) co_return unexpected(*failed_);
        co_return Result<void, IoError>{};
    }
    Fd fd = std::move(*file_);
    file_.reset();
    auto synced = co_await os::fsync(fd.get());
    if (!synced) {
        failed_ = io_error(synced.error());
        co_return unexpected(*failed_);
    }
    auto closed = co_await fd.close();
    if (!closed) {
        failed_ = io_error(closed.error());
        co_return unexpected(*failed_);
    }
    co_return Result<void, IoError>{};
}

}  // namespace zendrova_io
