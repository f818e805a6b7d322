/*
 * Serves storage operations on one disk, a root directory whose subdirectories are the volumes.
 * The async operations resolve names beneath the root descriptor or a volume descriptor from
 * open_vol, turn system errors into IoError, and hand spare descriptors to close_later. Removal
 * with contents is a rename into the trash directory on the same disk, after which the purge
 * worker does the slow deletion. Changes to a volume's directory are reported to vol_dirs_, so
 * that descriptors kept for reads are opened again. LocalFsBackend::open must run first, because
 * it makes the directories and descriptors the rest relies on.
 */
#include "local_fs/fs_ops.h"
#include "local_fs/listing.h"
#include "local_fs/os_calls.h"
#include "local_fs/paths.h"
#include "local_fs/place.h"
#include "local_fs/vol_dirs.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/purge.h"
#include "zendrova_io/runtime/runtime.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace zendrova_io {

using namespace local_fs;

// Each step needs the one before it: the root must exist before the trash and the system volumes
// in it, and the purge worker must be started before the trash is registered with it. The root
// descriptor comes after that, since the per-disk locks and change records are looked up through
// it. The first failure ends the start and is returned; directories made by then stay, and a later
// open accepts them.
Result<LocalFsBackend, IoError> LocalFsBackend::open(std::string root,
                                                     std::shared_ptr<const LeaseTable> leases) {
    // Blocking on purpose: this runs once per runtime thread at start, before its loop.
    // Every directory this makes, missing parents included, is private to the process
    // (0700): a disk holds the objects of every client.
    auto make = [](const std::string& dir) -> Result<void, IoError> {
        // Makes each prefix in turn, as mkdir creates one level at a time. For "/a/b" the search
        // starts at 1, past the leading slash, so the prefixes are "/a" and then "/a/b"; the
        // second search finds no slash, substr takes the whole string, and the loop ends.
        for (size_t pos = 1;;) {
            const size_t slash = dir.find('/', pos);
            const std::string prefix = dir.substr(0, slash);
            // EEXIST is the usual answer on a restart and for the upper levels, so it counts as
            // success; the stat after the loop settles whether the last name is a directory.
            if (os::mkdir_now(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
                return unexpected(IoError::from_errno(errno));
            }
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
        // mkdir is content with an existing non-directory at the end.
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) return unexpected(IoError::from_errno(errno));
        if (!S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(ENOTDIR));
        return {};
    };
    ZV_TRY_VOID(make(root));
    std::string trash = root + "/" + std::string(kTrashDir);
    ZV_TRY_VOID(make(trash));
    for (std::string_view vol : {kStagingVol, kMultipartVol, kSysVol}) {
        ZV_TRY_VOID(make(root + "/" + std::string(vol)));
    }
    purge::init_purge_worker();
    // Whatever an earlier run left in the trash (a crash between the rename and the
    // removal, or a full queue) is queued again.
    purge::register_drive(trash);
    // O_PATH gives a descriptor that serves as a base for lookups but cannot itself be read, and
    // O_CLOEXEC keeps it out of programs the process may start.
    int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return unexpected(IoError::from_errno(errno));
    Fd root_dir(root_fd);
    ZV_TRY(std::shared_ptr<PlaceLocks> places, PlaceLocks::for_disk(root_dir.get()));
    ZV_TRY(std::shared_ptr<VolumeChanges> changes, VolumeChanges::for_disk(root_dir.get()));
    return LocalFsBackend(std::move(root), std::move(trash), std::move(root_dir), std::move(places),
                          std::make_unique<VolumeDirs>(std::move(changes)), std::move(leases));
}

// Does no I/O and cannot report an error: open has acquired everything by now and hands over its
// ownership.
LocalFsBackend::LocalFsBackend(std::string root, std::string trash, Fd root_fd,
                               std::shared_ptr<PlaceLocks> places,
                               std::unique_ptr<VolumeDirs> vol_dirs,
                               std::shared_ptr<const LeaseTable> leases)
    : root_(std::move(root)),
      trash_(std::move(trash)),
      root_fd_(std::move(root_fd)),
      places_(std::move(places)),
      vol_dirs_(std::move(vol_dirs)),
      leases_(std::move(leases)) {}

// Passes when the backend has no lease table or the caller sent an empty lock, so both mean "no
// lock required". Otherwise the table must hold this resource for this very uid. The answer is
// true at the moment of asking and no longer, which is why rename_data asks twice, the second time
// just before its renames.
Result<void, IoError> LocalFsBackend::check_lock(const WriteLock& lock) const {
    if (!leases_ || lock.empty() || leases_->holds(lock.resource, lock.uid)) return {};
    return unexpected(IoError::lock_not_held(lock.resource));
}

// The move operations and the destructor are defined here, where vol_dirs.h is included:
// destroying a std::unique_ptr<VolumeDirs> needs the complete type.
LocalFsBackend::LocalFsBackend(LocalFsBackend&&) noexcept = default;
LocalFsBackend& LocalFsBackend::operator=(LocalFsBackend&&) noexcept = default;
LocalFsBackend::~LocalFsBackend() = default;

std::string LocalFsBackend::label() const { return "local_fs:" + root_; }

// Plain concatenation with no check of the name, so a caller passes a volume that check_volume has
// accepted, as sweep_stale does.
std::string LocalFsBackend::vol_path(std::string_view volume) const {
    return root_ + "/" + std::string(volume);
}

std::string LocalFsBackend::file_path(std::string_view volume, std::string_view path) const {
    return append_segments(vol_path(volume), path);
}

// An object is a directory named after its key, and its record is the kMetaFile inside it.
std::string LocalFsBackend::meta_path(std::string_view volume, std::string_view path) const {
    return file_path(volume, path) + "/" + std::string(kMetaFile);
}

// The common first step of the volume operations. It validates the name, so callers that go
// through it need no check_volume of their own. A missing system volume is made again, while a
// missing bucket is reported as VolumeNotFound and never created here. The caller owns the
// returned descriptor, which is O_PATH and therefore a base for further lookups, not something to
// list or read.
Task<Result<Fd, IoError>> LocalFsBackend::open_vol(std::string volume) {
    ZV_CO_TRY_VOID(check_volume(volume));
    if (is_system_vol(volume)) {
        // Recreated on demand: someone may have removed it by hand. (Something else under
        // its name makes the operation fail at its own first step.)
        auto made = co_await make_dirs(root_fd_.get(), volume);
        if (!made) co_return unexpected(io_error(made.error()));
        // The list holds the directories that were really created. Empty means the volume was
        // there already, and dropping the kept descriptors then would cost reopens for nothing.
        if (!made->empty()) vol_dirs_->changed();
    }
    auto opened = co_await open_beneath(root_fd_.get(), volume, O_PATH | O_DIRECTORY);
    if (!opened) {
        // ENOTDIR means a non-directory stands under the volume's name, which to a caller is the
        // same as no volume.
        if (opened.error().code == ENOENT || opened.error().code == ENOTDIR) {
            co_return unexpected(IoError::volume_not_found(volume));
        }
        co_return unexpected(io_error(opened.error()));
    }
    co_return std::move(opened).value();
}

// The descriptor is shared between the table and the callers. When a change makes the table drop
// it, a read in progress still holds its own reference, so the number is not closed and reused
// under that read.
Task<Result<std::shared_ptr<const Fd>, IoError>> LocalFsBackend::open_vol_kept(std::string volume) {
    // Read before the open: a change after it has the descriptor dropped again.
    const uint64_t mark = vol_dirs_->before_open();
    ZV_CO_TRY(Fd fd, co_await open_vol(volume));
    auto kept = std::make_shared<const Fd>(std::move(fd));
    vol_dirs_->keep(volume, kept, mark);
    co_return kept;
}

// Proves that the volume could be opened at this moment; nothing keeps it from being removed
// afterwards.
Task<Result<void, IoError>> LocalFsBackend::require_vol(std::string volume) {
    ZV_CO_TRY(Fd vol, co_await open_vol(std::move(volume)));
    close_later(std::move(vol));
    co_return Result<void, IoError>{};
}

// Removes `rel` beneath `base` from view with one rename, whatever its size. The random name keeps
// entries with equal names from colliding in the trash. The raw SysError is returned so that each
// caller can give ENOENT its own meaning, as delete_vol does with VolumeNotFound.
Task<Result<void, SysError>> LocalFsBackend::move_to_trash(int base, std::string rel) {
    std::string name = random_hex32();
    const std::string target = std::string(kTrashDir) + "/" + name;
    Result<void, SysError> moved = co_await rename_beneath(base, rel, root_fd_.get(), target);
    // ENOENT does not tell whether the source or the trash directory is missing. Making the trash
    // and trying once more separates the two: if the source is what is missing, the second rename
    // fails with ENOENT again. EEXIST also leads to the retry, as another task may have made the
    // directory meanwhile. If mkdir fails otherwise, the first error is the one returned.
    if (!moved && moved.error().code == ENOENT) {
        // A disk that lost its contents lost its trash too: without it nothing could be
        // removed from that disk, and every failed write would leave its staged files.
        Result<void, SysError> made =
            co_await os::mkdir_at(root_fd_.get(), std::string(kTrashDir), 0700);
        if (made || made.error().code == EEXIST) {
            moved = co_await rename_beneath(base, std::move(rel), root_fd_.get(), target);
        }
    }
    if (!moved) co_return unexpected(moved.error());
    // The result of queueing is not looked at: the entry has already left its old place, and one
    // that was not queued waits in the trash until register_drive at the next start.
    purge::try_enqueue(trash_ + "/" + name);
    co_return Result<void, SysError>{};
}

namespace {

// The newest modification time of `path` and, for a directory, of everything below it
// (symbolic links are not followed). An entry that vanishes meanwhile counts as modified
// now: whoever removed it is alive.
struct timespec newest_mtime(const std::string& path) {
    struct stat st;
    // The greatest possible time makes the entry look newer than any cutoff, so sweep_stale leaves
    // alone what it cannot examine. The failed opendir below answers the same way.
    if (::lstat(path.c_str(), &st) != 0) return {std::numeric_limits<time_t>::max(), 0};
    struct timespec newest = st.st_mtim;
    auto later = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    // A directory's own time moves when entries are added or removed, not when a file in it is
    // written, so the files below have to be asked too.
    if (!S_ISDIR(st.st_mode)) return newest;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return {std::numeric_limits<time_t>::max(), 0};
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const struct timespec t = newest_mtime(path + "/" + std::string(name));
        if (later(t, newest)) newest = t;
    }
    ::closedir(dir);
    return newest;
}

}  // namespace

// Moves entries of the volume that are neither held nor modified since `before` to the trash, and
// returns how many. A volume that does not exist has nothing to sweep and gives 0. The calls block
// the calling thread, with a walk of each entry's whole tree.
Result<size_t, IoError> LocalFsBackend::sweep_stale(
    std::string_view volume, std::chrono::system_clock::time_point before) const {
    ZV_TRY_VOID(check_volume(volume));
    const std::string dir_path = vol_path(volume);
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) return size_t{0};
        return unexpected(IoError::from_errno(errno));
    }
    // The names are collected and the directory closed before the first rename, because it is
    // unspecified what readdir returns for entries removed during the scan.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // Ages are compared in whole seconds, and a tie keeps the entry: with a cutoff of 1000, one
    // modified at 1000.2 stays and one modified at 999.9 is swept.
    const time_t cutoff = std::chrono::system_clock::to_time_t(before);
    size_t swept = 0;
    for (const std::string& name : names) {
        const std::string entry = dir_path + "/" + name;
        // Held first: a writer that holds the entry now may have written nothing for long.
        if (StagingHold::held(entry) || newest_mtime(entry).tv_sec >= cutoff) continue;
        const std::string trashed = trash_ + "/" + random_hex32();
        if (os::rename_now(entry.c_str(), trashed.c_str()) != 0) {
            // The entry went away after the listing, for example because its writer finished, so
            // it is not counted. Any other error ends the sweep, and entries already moved stay in
            // the trash.
            if (errno == ENOENT) continue;
            return unexpected(IoError::from_errno(errno));
        }
        purge::try_enqueue(trashed);
        ++swept;
    }
    return swept;
}

Task<Result<DiskInfo, IoError>> LocalFsBackend::disk_info() {
    // c_str() would end at the NUL, and statvfs would then describe a different, shorter path.
    if (root_.find('\0') != std::string::npos) {
        co_return unexpected(IoError::invalid_argument("root path contains NUL"));
    }
    // The lambda gets its own copy of the path, so the blocking call does not touch this object.
    std::string root = root_;
    // Named, not a temporary in the co_await: g++ 12 destroys a capturing lambda
    // temporary of a co_await expression twice.
    auto call = [root] {
        struct statvfs s {};
        int r = ::statvfs(root.c_str(), &s);
        // errno belongs to the thread that made the call, so it is carried back in the tuple; read
        // after the co_await, it could be another thread's.
        return std::tuple<int, int, struct statvfs>(r, r == 0 ? 0 : errno, s);
    };
    auto [rc, err, st] = co_await run_blocking(std::move(call));
    if (rc != 0) co_return unexpected(IoError::from_errno(err));
    DiskInfo info;
    // Block counts are in units of f_frsize. Free space uses f_bavail, what unprivileged processes
    // may take, so blocks reserved for root count as used: with 1000 blocks of 4096 bytes and 300
    // available, total is 4096000, free 1228800 and used 2867200.
    info.total = uint64_t{st.f_blocks} * uint64_t{st.f_frsize};
    info.free = uint64_t{st.f_bavail} * uint64_t{st.f_frsize};
    // The values are unsigned, so an odd report with more free than total would wrap to a huge
    // number; it gives 0 instead. The inode count below is guarded likewise.
    info.used = info.total >= info.free ? info.total - info.free : 0;
    info.used_inodes = st.f_files >= st.f_favail ? uint64_t{st.f_files} - st.f_favail : 0;
    info.free_inodes = st.f_favail;
    info.mount_path = root_;
    info.id = root_;
    co_return info;
}

// mkdir itself decides between creating and finding the name taken, so of two concurrent calls for
// one volume a single one succeeds and the other gets VolumeExists.
Task<Result<void, IoError>> LocalFsBackend::make_vol(std::string volume) {
    ZV_CO_TRY_VOID(check_volume(volume));
    auto made = co_await os::mkdir_at(root_fd_.get(), volume, kDirMode);
    if (made) vol_dirs_->changed();
    if (!made) {
        if (made.error().code == EEXIST) co_return unexpected(IoError::volume_exists(volume));
        co_return unexpected(io_error(made.error()));
    }
    // The bucket's entry in the root must survive a crash like the objects inside it.
    co_return co_await fsync_dir(root_fd_.get(), "");
}

Task<Result<std::vector<VolInfo>, IoError>> LocalFsBackend::list_vols() {
    std::string root = root_;
    auto call = [root] { return list_volumes(root); };
    ListResult listed = co_await run_blocking(std::move(call));
    // A root directory that is gone reads as a disk without volumes, not as an error.
    if (listed.err == ENOENT) co_return std::vector<VolInfo>{};
    if (listed.err != 0) co_return unexpected(IoError::from_errno(listed.err));
    std::vector<VolInfo> vols;
    vols.reserve(listed.names.size());
    for (std::string& name : listed.names) vols.push_back(VolInfo{std::move(name)});
    co_return vols;
}

// Looks without side effects: unlike open_vol, it does not make a missing system volume again.
Task<Result<VolInfo, IoError>> LocalFsBackend::stat_vol(std::string volume) {
    ZV_CO_TRY_VOID(check_volume(volume));
    auto st = co_await stat_path(root_fd_.get(), volume, true);
    // Every failure reads as absence here, permission errors included; but a disk that had
    // no descriptor to look with said nothing about the volume.
    if (!st && (st.error().code == EMFILE || st.error().code == ENFILE)) {
        co_return unexpected(io_error(st.error()));
    }
    if (!st || !st->is_dir()) co_return unexpected(IoError::volume_not_found(volume));
    co_return VolInfo{std::move(volume)};
}

// With `force` the volume goes to the trash in one rename, contents included. Without it the
// volume must be empty.
Task<Result<void, IoError>> LocalFsBackend::delete_vol(std::string volume, bool force) {
    ZV_CO_TRY_VOID(check_volume(volume));
    if (force) {
        auto moved = co_await move_to_trash(root_fd_.get(), volume);
        // Whatever the rename did: the kept descriptors of this disk are opened again.
        vol_dirs_->changed();
        if (!moved) {
            if (moved.error().code == ENOENT) {
                co_return unexpected(IoError::volume_not_found(volume));
            }
            co_return unexpected(io_error(moved.error()));
        }
        co_return Result<void, IoError>{};
    }
    // AT_REMOVEDIR makes this an rmdir, which refuses a non-empty directory in the same step. A
    // separate check beforehand could miss an object created in between.
    auto removed = co_await unlink_beneath(root_fd_.get(), volume, AT_REMOVEDIR);
    vol_dirs_->changed();
    if (!removed) {
        switch (removed.error().code) {
            case ENOENT:
                co_return unexpected(IoError::volume_not_found(volume));
            case ENOTEMPTY:
                co_return unexpected(IoError::volume_not_empty(volume));
            default:
                co_return unexpected(io_error(removed.error()));
        }
    }
    co_return Result<void, IoError>{};
}

// A missing directory gives an empty list, while a missing volume is an error from open_vol. The
// listing reads the directory on a blocking thread.
Task<Result<std::vector<std::string>, IoError>> LocalFsBackend::list_dir(std::string volume,
                                                                         std::string dir,
                                                                         uint32_t count) {
    ZV_CO_TRY_VOID(check_path(dir));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    // Opened with O_RDONLY because the entries are to be read, which the volume's O_PATH
    // descriptor does not allow.
    auto opened = co_await open_beneath(vol.get(), relative_path(dir), O_RDONLY | O_DIRECTORY);
    close_later(std::move(vol));
    if (!opened) {
        if (opened.error().code == ENOENT) co_return std::vector<std::string>{};
        co_return unexpected(io_error(opened.error()));
    }
    int fd = opened->release();  // the listing owns it now
    auto call = [fd, count] { return list_names(fd, count); };
    ListResult listed = co_await run_blocking(std::move(call));
    // The directory can be removed between the open and the reading of its entries; this gives the
    // same answer as finding it missing at the open.
    if (listed.err == ENOENT) co_return std::vector<std::string>{};
    if (listed.err != 0) co_return unexpected(IoError::from_errno(listed.err));
    co_return std::move(listed.names);
}

// Moves a file between volumes of this disk or within one, making the destination's missing parent
// directories first.
Task<Result<void, IoError>> LocalFsBackend::rename_file(std::string src_volume,
                                                        std::string src_path,
                                                        std::string dst_volume,
                                                        std::string dst_path) {
    ZV_CO_TRY_VOID(check_path(src_path));
    ZV_CO_TRY_VOID(check_path(dst_path));
    ZV_CO_TRY(Fd src_vol, co_await open_vol(src_volume));
    ZV_CO_TRY(Fd dst_vol, co_await open_vol(dst_volume));
    std::string src = relative_path(src_path);
    std::string dst = relative_path(dst_path);
    std::string parent = parent_path(dst);
    // An empty parent means the target lies directly in the volume, which is open already.
    if (!parent.empty()) {
        auto made = co_await create_dirs(dst_vol.get(), parent, true);
        if (!made) co_return unexpected(io_error(made.error()));
    }
    auto renamed =
        co_await rename_beneath(src_vol.get(), std::move(src), dst_vol.get(), std::move(dst));
    close_later(std::move(src_vol));
    close_later(std::move(dst_vol));
    if (!renamed) {
        // The destination's parents were made just above, so ENOENT is taken to mean that the
        // source is missing.
        if (renamed.error().code == ENOENT) {
            co_return unexpected(IoError::file_not_found(src_volume, src_path));
        }
        co_return unexpected(io_error(renamed.error()));
    }
    co_return Result<void, IoError>{};
}

// Any kind of entry passes, a directory included, since the type is not looked at. ENOENT becomes
// FileNotFound with the caller's names; other errors are passed on as I/O errors.
Task<Result<void, IoError>> LocalFsBackend::check_file(std::string volume, std::string path) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    auto st = co_await stat_path(vol.get(), relative_path(path), true);
    close_later(std::move(vol));
    if (!st) {
        if (st.error().code == ENOENT) co_return unexpected(IoError::file_not_found(volume, path));
        co_return unexpected(io_error(st.error()));
    }
    co_return Result<void, IoError>{};
}

Task<Result<void, IoError>> LocalFsBackend::verify_file(std::string volume, std::string path,
                                                        FileInfo) {
    // Presence only: no content is read or hashed.
    co_return co_await check_file(std::move(volume), std::move(path));
}

// Keeps three cases apart: no file gives an empty optional, a file that cannot be read gives an
// I/O error, and contents that do not parse give the error of from_json.
Task<Result<std::optional<FormatJson>, IoError>> LocalFsBackend::read_format() {
    auto bytes = co_await read_whole(root_fd_.get(), std::string(kFormatFile));
    if (!bytes) {
        if (bytes.error().code == ENOENT) co_return std::optional<FormatJson>{};
        co_return unexpected(io_error(bytes.error()));
    }
    ZV_CO_TRY(FormatJson format, FormatJson::from_json(bytes->as_string_view()));
    co_return std::optional<FormatJson>(std::move(format));
}

// The format file lies directly in the root, so there is no volume to open and no parent to make.
Task<Result<void, IoError>> LocalFsBackend::write_format(FormatJson format) {
    std::vector<Bytes> chunks{Bytes::copy_from(format.to_json())};
    co_return co_await atomic_write_with(root_fd_.get(), std::string(kFormatFile),
                                         std::move(chunks));
}

Task<Result<void, IoError>> LocalFsBackend::write_file(std::string volume, std::string path,
                                                       Bytes bytes) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    std::string p = relative_path(path);
    std::string parent = parent_path(p);
    if (!parent.empty()) {
        auto made = co_await create_dirs(vol.get(), parent, true);
        if (!made) co_return unexpected(io_error(made.error()));
    }
    std::vector<Bytes> chunks{std::move(bytes)};
    // Awaited here rather than returned as a task: the write gets just the descriptor's number,
    // and `vol` in this coroutine's frame keeps it open until the write is done.
    co_return co_await atomic_write_with(vol.get(), std::move(p), std::move(chunks));
}

// A missing file is an empty optional, not an error; a missing volume still fails in open_vol.
Task<Result<std::optional<Bytes>, IoError>> LocalFsBackend::read_file(std::string volume,
                                                                      std::string path) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    auto bytes = co_await read_whole(vol.get(), relative_path(path));
    close_later(std::move(vol));
    if (!bytes) {
        if (bytes.error().code == ENOENT) co_return std::optional<Bytes>{};
        co_return unexpected(io_error(bytes.error()));
    }
    co_return std::optional<Bytes>(std::move(bytes).value());
}

// The volume is opened before the path is looked at, so even an empty path, which asks for no
// directory, fails when the volume does not exist.
Task<Result<void, IoError>> LocalFsBackend::make_dir_all(std::string volume, std::string path) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    std::string p = relative_path(path);
    if (p.empty()) co_return Result<void, IoError>{};  // the volume itself
    auto made = co_await create_dirs(vol.get(), std::move(p), true);
    if (!made) co_return unexpected(io_error(made.error()));
    co_return Result<void, IoError>{};
}

}  // namespace zendrova_io
