#pragma once

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/sys_error.h"
#include "zendrova_io/runtime/task.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// The file-system steps the local disk is made of, over the thread's io_uring. Paths are
// absolute (or relative to the working directory) and already checked by the caller.
namespace zendrova_io::local_fs {

inline constexpr mode_t kFileMode = 0666;
inline constexpr mode_t kDirMode = 0777;

inline IoError io_error(const SysError& e) { return IoError::from_errno(e.code); }

// The error of opening a file: not found -> FileNotFound, already exists ->
// FileAlreadyExists, anything else -> Io.
IoError map_open_err(const SysError& e, std::string volume, std::string path);

// Closes `fd` through the ring in a task of its own, off the caller's path: for
// descriptors whose close cannot lose data (read-only ones, and written files that were
// already synced). Must be called on a runtime thread.
void close_later(Fd fd);

// What the disk needs to know of an entry.
struct FileStat {
    mode_t mode = 0;
    uint64_t size = 0;
    bool is_dir() const { return S_ISDIR(mode); }
};

// The metadata of `path`; symbolic links followed with `follow`.
Task<Result<FileStat, SysError>> stat_path(std::string path, bool follow);

// Opens `dir` read-only, syncs it, closes it (off the caller's path). Makes its entries
// (renames, creations, removals inside it) durable. Any failure is Io.
Task<Result<void, IoError>> fsync_dir(std::string dir);

// Writes `chunks` back to back from `offset`, as one vectored write repeated from the
// first unwritten byte until everything is written. Failures are Io.
Task<Result<void, IoError>> write_chunks_at(int fd, std::vector<Bytes> chunks, uint64_t offset);

// Opens (O_WRONLY | O_CREAT | O_TRUNC, 0666), writes `chunks` from offset 0, syncs and
// closes `path` (the close, after the sync, off the caller's path): a file written in
// place, durable when this succeeds.
Task<Result<void, IoError>> write_file_synced(std::string path, std::vector<Bytes> chunks);

// The whole content of `path`, read into one pooled buffer: a small file (up to 64 KiB)
// with one read plus the read that finds its end, a larger one after a statx for its
// size. The returned chunk shares that buffer.
Task<Result<Bytes, SysError>> read_whole(std::string path);

// Creates `path` and every missing ancestor (0777 reduced by the umask) and returns the
// directories it created, outermost first; existing ones (also one a concurrent creator
// just made) are skipped. Syncs nothing and does not check that an existing `path` is a
// directory.
Task<Result<std::vector<std::string>, SysError>> make_dirs(std::string path);

// The directories whose sync makes the entries of `created` durable: their parents.
std::vector<std::string> parents_to_sync(const std::vector<std::string>& created);

// Creates `path` and every missing ancestor (0777 reduced by the umask); an existing
// directory, also one a concurrent creator just made, is success. With `durable` the
// parent of every directory it created is synced before it returns, so that the new
// directories survive a crash. Returns the operating-system error of the first failure.
Task<Result<void, SysError>> create_dirs(std::string path, bool durable);

// Replaces `target` atomically: writes `chunks` into a new temporary sibling
// ("." + name + "." + 32 hex digits + ".tmp", created exclusively, 0666), syncs and
// closes it, renames it over `target` and syncs the directory. On failure the temporary
// file is removed and the first error returned; the target keeps its old content unless
// only the final directory sync failed. Errors: InvalidArgument for a target without a
// parent or file name; Io for the rest.
Task<Result<void, IoError>> atomic_write_with(std::string target, std::vector<Bytes> chunks);

}  // namespace zendrova_io::local_fs
