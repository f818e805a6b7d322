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

// The file-system steps the local disk is made of, over the thread's io_uring.
//
// Every path is relative to a directory descriptor `base` (the disk's root, a volume, an
// object directory) and is resolved beneath it: no step of it, a symbolic link included,
// may lead out of `base` (openat2 RESOLVE_BENEATH; such a path fails with EXDEV), and the
// last component of a removal, rename or creation is never followed. The empty path names
// `base` itself. Paths are already checked by the caller (no "." or ".." segments).
namespace zendrova_io::local_fs {

inline constexpr mode_t kFileMode = 0666;
inline constexpr mode_t kDirMode = 0777;

inline IoError io_error(const SysError& e) { return IoError::from_errno(e.code); }

// The error of opening a file: not found -> FileNotFound, already exists ->
// FileAlreadyExists, anything else -> Io.
IoError map_open_err(const SysError& e, std::string volume, std::string path);

// Closes `fd` through the ring without waiting for it, off the caller's path: for
// descriptors whose close cannot lose data (read-only ones, and written files that were
// already synced). Must be called on a runtime thread.
void close_later(Fd fd);

// Opens `rel` beneath `base` (see above); O_CLOEXEC is always added.
Task<Result<Fd, SysError>> open_beneath(int base, std::string rel, int flags, mode_t mode = 0);

// The directory that holds the last component of `rel`, resolved beneath `base`, and that
// component. `fd` is `base` itself for a path of one component.
struct Parent {
    Fd owned;
    int fd = -1;
    std::string name;
};
Task<Result<Parent, SysError>> open_parent(int base, std::string rel);

// unlinkat(2) of `rel` beneath `base` (AT_REMOVEDIR for an empty directory).
Task<Result<void, SysError>> unlink_beneath(int base, std::string rel, int flags = 0);

// renameat2(2) of `from` beneath `from_base` to `to` beneath `to_base`.
Task<Result<void, SysError>> rename_beneath(int from_base, std::string from, int to_base,
                                            std::string to, unsigned flags = 0);

// What the disk needs to know of an entry.
struct FileStat {
    mode_t mode = 0;
    uint64_t size = 0;
    bool is_dir() const { return S_ISDIR(mode); }
};

// The metadata of `rel` beneath `base`; a symbolic link as the last component is
// followed (when it stays beneath `base`) with `follow`.
Task<Result<FileStat, SysError>> stat_path(int base, std::string rel, bool follow);

// Opens `rel` read-only, syncs it, closes it (off the caller's path). Makes its entries
// (renames, creations, removals inside it) durable. Any failure is Io.
Task<Result<void, IoError>> fsync_dir(int base, std::string rel);

// Writes `chunks` back to back from `offset`, as one vectored write repeated from the
// first unwritten byte until everything is written. Failures are Io.
Task<Result<void, IoError>> write_chunks_at(int fd, std::vector<Bytes> chunks, uint64_t offset);

// The whole content of `rel`, read into one pooled buffer: a small file (under 64 KiB)
// with one read, a larger one after a statx for its size. The returned chunk shares that
// buffer.
Task<Result<Bytes, SysError>> read_whole(int base, std::string rel);

// Creates `rel` and every missing ancestor below `base` (0777 reduced by the umask) and
// returns the directories it created, outermost first; existing ones (also one a
// concurrent creator just made) are skipped. Never creates `base` itself: when `base` was
// removed meanwhile, the creation fails with ENOENT. Syncs nothing and does not check that
// an existing `rel` is a directory.
Task<Result<std::vector<std::string>, SysError>> make_dirs(int base, std::string rel);

// The directories whose sync makes the entries of `created` durable: their parents
// ("" for `base` itself).
std::vector<std::string> parents_to_sync(const std::vector<std::string>& created);

// Creates `rel` and every missing ancestor below `base` as make_dirs does, and returns the
// directories it created as make_dirs does; an existing directory is success. With
// `durable` the parent of every directory it created is synced before it returns, so that
// the new directories survive a crash. Returns the operating-system error of the first
// failure.
Task<Result<std::vector<std::string>, SysError>> create_dirs(int base, std::string rel,
                                                             bool durable);

// Replaces `target` (beneath `base`) atomically: writes `chunks` into a new temporary
// sibling ("." + name + "." + 32 hex digits + ".tmp", created exclusively, 0666), syncs
// and closes it, renames it over `target` and syncs the directory. On failure the
// temporary file is removed and the first error returned; the target keeps its old
// content unless only the final directory sync failed. Errors: InvalidArgument for an
// empty file name; Io for the rest.
Task<Result<void, IoError>> atomic_write_with(int base, std::string target,
                                              std::vector<Bytes> chunks);

// atomic_write_with in steps, for a caller that must do something between the durable
// write and the rename: prepare_replacement writes, syncs and closes the temporary file
// (on failure it is removed again; errors as atomic_write_with); rename_replacement renames
// it over the target (Io on failure, the temporary file then removed), which is durable
// once `parent.fd` is synced (fsync_dir(parent.fd, "")); drop_replacement removes the
// temporary file of a replacement given up (a failure is ignored).
struct Replacement {
    Parent parent;    // the target's directory, and the target's name in it
    std::string tmp;  // the temporary file's name in that directory
};
Task<Result<Replacement, IoError>> prepare_replacement(int base, std::string target,
                                                       std::vector<Bytes> chunks);
Task<Result<void, IoError>> rename_replacement(Replacement& r);
Task<void> drop_replacement(Replacement r);

}  // namespace zendrova_io::local_fs
