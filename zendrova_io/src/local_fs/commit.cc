#include "local_fs/fs_ops.h"
#include "local_fs/leftovers.h"
#include "local_fs/meta_ids.h"
#include "local_fs/os_calls.h"
#include "local_fs/paths.h"
#include "local_fs/place.h"
#include "local_fs/vol_dirs.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/when_all.h"

#include <algorithm>
#include <cstdio>
#include <errno.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace zendrova_io {

using namespace local_fs;

namespace {

Result<void, IoError> check_data_dir(const std::string& data_dir) {
    // The data directory name becomes a path component of the object's directory.
    if (data_dir.empty() || is_canonical_uuid(data_dir)) return {};
    return unexpected(IoError::invalid_argument("data_dir " + debug_quoted(data_dir)));
}

// Where the new backup of a replaced version stands (see place_backup).
enum class BackupAt {
    kNone,         // the commit replaces no version, or wrote nothing yet
    kTemporary,    // written under its temporary name; "obj.meta.bkp" untouched
    kSwapped,      // in place; the backup there before under the temporary name
    kFresh,        // in place; there was no backup before
    kOverwritten,  // in place over the backup before (a file system that cannot exchange)
};

// The file descriptors a commit keeps between its steps. Everything that must be durable
// before the visible rename is first written (step 1, concurrently), then synced (step 2,
// arranged so that one journal commit can carry it all).
struct CommitState {
    Fd src_dir;               // the staging directory, or the upload's
    Fd staged;                // the staged "obj.meta", written, not yet synced
    std::string staged_name;  // its name in the staging directory
    Fd backup;                // the new backup, when the commit replaces a version
    std::string backup_name;  // its temporary name in dst_dir
    BackupAt backup_at = BackupAt::kNone;
    Fd dst_dir;                        // the object directory
    std::vector<std::string> created;  // the directories this commit created, outermost
                                       // first
    std::vector<Fd> new_dir_parents;   // parents of the directories this commit created
    bool move_data = false;            // the staged data directory is there to be moved
    // A completion's data directory, made in the upload's directory and not yet moved:
    // the names linked into it (see link_upload_parts), which a commit given up removes.
    std::string linked_dir;
    std::vector<std::string> linked;
};

Task<Result<Fd, IoError>> open_dir(int base, std::string dir) {
    auto opened = co_await open_beneath(base, std::move(dir), O_RDONLY | O_DIRECTORY);
    if (!opened) co_return unexpected(io_error(opened.error()));
    co_return std::move(opened).value();
}

// Creates `name` directly in the directory `dir` (`create`: O_EXCL for a new file only,
// O_TRUNC to truncate one there) and writes `chunks`.
Task<Result<Fd, IoError>> open_and_write(int dir, std::string name, int create,
                                         std::vector<Bytes> chunks) {
    auto opened = co_await os::open_at(dir, std::move(name),
                                       O_WRONLY | O_CREAT | create | O_NOFOLLOW, kFileMode);
    if (!opened) co_return unexpected(io_error(opened.error()));
    Fd fd = std::move(opened).value();
    ZV_CO_TRY_VOID(co_await write_chunks_at(fd.get(), std::move(chunks), 0));
    co_return fd;
}

Task<Result<void, SysError>> no_op() { co_return Result<void, SysError>{}; }

Task<Result<void, IoError>> sync_fd(int fd) {
    auto synced = co_await os::fsync(fd);
    if (!synced) co_return unexpected(io_error(synced.error()));
    co_return Result<void, IoError>{};
}

// Removes the data directory `dir` that a completion made in the upload's directory
// `src_dir` and the hard links `names` in it (failures are ignored). The files they name
// stay in the upload.
Task<void> drop_linked(int src_dir, std::string dir, std::vector<std::string> names) {
    for (std::string& name : names) (void)co_await os::unlink_at(src_dir, dir + "/" + name);
    (void)co_await os::unlink_at(src_dir, std::move(dir), AT_REMOVEDIR);
}

// Removes the staged "obj.meta" of a commit given up before its rename, and a
// completion's data directory not yet moved (failures are ignored): the source, an
// upload's session among others, stays as it was.
Task<void> drop_staged(const CommitState& st) {
    if (!st.src_dir.valid()) co_return;
    if (!st.staged_name.empty()) (void)co_await os::unlink_at(st.src_dir.get(), st.staged_name);
    if (!st.linked_dir.empty()) co_await drop_linked(st.src_dir.get(), st.linked_dir, st.linked);
}

// Removes the new backup's temporary file while it is one (a failure is ignored).
Task<void> drop_backup(CommitState& st) {
    if (st.backup_at != BackupAt::kTemporary || !st.dst_dir.valid()) co_return;
    (void)co_await os::unlink_at(st.dst_dir.get(), st.backup_name);
    st.backup_at = BackupAt::kNone;
}

// Gives up a commit once its staging began: drop_backup and drop_staged, then `error`.
// "obj.meta.bkp" is as the commit found it unless the backup was put in place (see
// take_back_backup).
Task<Result<RenameDataResp, IoError>> give_up(CommitState& st, IoError error) {
    co_await drop_backup(st);
    co_await drop_staged(st);
    co_return unexpected(std::move(error));
}

// Gives up a commit after step 2, with the disk as the commit found it: no new backup, no
// directories of its own (taken away while the key's `place` is held, so that a commit of
// a key above, waiting for it, never finds its object directory gone), no staged metadata.
// The staged data stays for the caller's clean-up of the source.
Task<Result<RenameDataResp, IoError>> back_out(CommitState& st, int dst_vol,
                                               PlaceLocks::Guard place, IoError error) {
    co_await drop_backup(st);
    co_await remove_created_dirs(dst_vol, std::move(st.created));
    place.release();
    co_return co_await give_up(st, std::move(error));
}

// Under the key's place, with nothing but the renames of the commit left: the new backup,
// written and synced under its temporary name, becomes "obj.meta.bkp". The backup there
// before is exchanged with it (renameat2 RENAME_EXCHANGE, one atomic step: whatever a
// crash leaves, each name holds one of the two whole) and kept under the temporary name
// until the commit is done, so that a last rename that fails can put it back
// (take_back_backup); with none there, the new one takes the name. On a file system that
// cannot exchange, the new backup replaces the old outright. Changes nothing on failure.
Task<Result<void, IoError>> place_backup(CommitState* st) {
    const int dir = st->dst_dir.get();
    const std::string backup(kMetaBackupFile);
    auto swapped = co_await os::rename_at(dir, st->backup_name, dir, backup, RENAME_EXCHANGE);
    if (swapped) {
        st->backup_at = BackupAt::kSwapped;
        co_return Result<void, IoError>{};
    }
    const int err = swapped.error().code;
    if (err != ENOENT && err != EINVAL) co_return unexpected(io_error(swapped.error()));
    auto placed = co_await os::rename_at(dir, st->backup_name, dir, backup);
    if (!placed) co_return unexpected(io_error(placed.error()));
    st->backup_at = err == ENOENT ? BackupAt::kFresh : BackupAt::kOverwritten;
    co_return Result<void, IoError>{};
}

// After place_backup, when the commit's last rename failed: "obj.meta.bkp" as the commit
// found it (failures are ignored). The backup before is never removed: should the
// exchange back fail, it stays under the temporary name.
Task<void> take_back_backup(CommitState* st) {
    const int dir = st->dst_dir.get();
    const std::string backup(kMetaBackupFile);
    switch (st->backup_at) {
        case BackupAt::kSwapped: {
            auto back = co_await os::rename_at(dir, st->backup_name, dir, backup, RENAME_EXCHANGE);
            // The temporary name holds the new backup again.
            if (back) (void)co_await os::unlink_at(dir, st->backup_name);
            break;
        }
        case BackupAt::kFresh:
            (void)co_await os::unlink_at(dir, backup);
            break;
        case BackupAt::kNone:
        case BackupAt::kTemporary:
        case BackupAt::kOverwritten:
            break;
    }
    st->backup_at = BackupAt::kNone;
}

// Step 1: the staging directory made and opened, and the new "obj.meta" written into it.
// A completion's source directory is open already (link_upload_parts).
Task<Result<void, IoError>> write_staged(int src_vol, std::string src,
                                         obj_meta::EncodedObjMeta encoded, CommitState* st) {
    if (!st->src_dir.valid()) {
        auto made = co_await make_dirs(src_vol, src);
        if (!made) co_return unexpected(io_error(made.error()));
        ZV_CO_TRY(st->src_dir, co_await open_dir(src_vol, src));
    }
    std::vector<Bytes> chunks;
    chunks.reserve(1 + encoded.frames.size());
    chunks.push_back(std::move(encoded.head));
    for (Bytes& f : encoded.frames) chunks.push_back(std::move(f));
    // Under a new name of its own, never over a file there: the source of an upload's
    // completion holds the upload's record as "obj.meta", and its truncation reaches the
    // disk before the data written after it, so a power cut in between would leave the
    // upload without its record on every disk at once.
    st->staged_name = temp_path_for(kMetaFile);
    ZV_CO_TRY(st->staged, co_await open_and_write(st->src_dir.get(), st->staged_name, O_EXCL,
                                                  std::move(chunks)));
    co_return Result<void, IoError>{};
}

// make_destination without the judgement of its failure.
Task<Result<void, IoError>> make_and_open_dirs(int dst_vol, std::string volume, std::string dst,
                                               bool absent_ok, CommitState* st) {
    std::vector<std::string> dirs_in;
    if (!dst.empty()) {
        auto made = co_await make_dirs(dst_vol, dst);
        if (!made) {
            if (made.error().code == ENOENT) {
                co_return unexpected(IoError::volume_not_found(std::move(volume)));
            }
            co_return unexpected(io_error(made.error()));
        }
        dirs_in = parents_to_sync(*made);
        for (std::string& dir : *made) st->created.push_back(std::move(dir));
    }
    std::vector<Task<Result<Fd, IoError>>> opens;
    opens.push_back(open_dir(dst_vol, dst));  // also fails, as ENOTDIR, when dst is no directory
    for (std::string& parent : dirs_in) opens.push_back(open_dir(dst_vol, parent));
    std::vector<Result<Fd, IoError>> fds = co_await when_all(std::move(opens));
    for (Result<Fd, IoError>& fd : fds) {
        if (fd) continue;
        const OsError* os = fd.error().os_error();
        if (absent_ok && os != nullptr && os->raw_os_error() == ENOENT) {
            for (Result<Fd, IoError>& other : fds) {
                if (other) close_later(std::move(other).value());
            }
            co_return Result<void, IoError>{};
        }
        co_return unexpected(std::move(fd).error());
    }
    st->dst_dir = std::move(fds[0]).value();
    for (size_t i = 1; i < fds.size(); ++i) {
        st->new_dir_parents.push_back(std::move(fds[i]).value());
    }
    co_return Result<void, IoError>{};
}

// The object directory and any missing prefix directories made below the volume's
// descriptor (their parents opened for the sync), and the object directory opened. The
// volume itself is never made: one removed since it was opened fails the commit (ENOENT)
// instead of coming back. With `absent_ok`, a directory on the way that a prune removed
// again before it was opened leaves `st->dst_dir` unopened instead of failing. In a bucket
// volume, a file on the key's path fails it with FileAlreadyExists (see key_path_error).
Task<Result<void, IoError>> make_destination(int dst_vol, std::string volume, std::string dst,
                                             bool absent_ok, CommitState* st) {
    Result<void, IoError> made = co_await make_and_open_dirs(dst_vol, volume, dst, absent_ok, st);
    if (made || is_system_vol(volume)) co_return made;
    co_return unexpected(co_await key_path_error(dst_vol, std::move(volume), std::move(dst),
                                                 std::move(made).error()));
}

// Step 1: the object directory made and opened (see make_destination), the backup of a
// replaced version written into it under a temporary name of its own: "obj.meta.bkp"
// changes only once the commit is sure to happen (place_backup). In a bucket volume, the
// directory of a key without an object may be removed again by a prune (a delete or an
// undone commit of a key below it) until the commit holds the key's place, which then
// makes it again (ensure_destination); one holding a version cannot be, and a backup
// needs it now.
Task<Result<void, IoError>> prepare_destination(int dst_vol, std::string volume, std::string dst,
                                                std::optional<Bytes> backup, bool may_vanish,
                                                CommitState* st) {
    ZV_CO_TRY_VOID(co_await make_destination(dst_vol, std::move(volume), std::move(dst),
                                             may_vanish && !backup, st));
    if (backup) {
        std::vector<Bytes> chunks{std::move(*backup)};
        st->backup_name = temp_path_for(kMetaBackupFile);
        ZV_CO_TRY(st->backup, co_await open_and_write(st->dst_dir.get(), st->backup_name, O_EXCL,
                                                      std::move(chunks)));
        st->backup_at = BackupAt::kTemporary;
    }
    co_return Result<void, IoError>{};
}

// Step 1: the staged data directory looked up. `move_data` stays false only when it is
// not in the staging area at all (see require_moved_data); any other failure, and a
// non-directory under that name, is an error. Its entries (the shard files, synced by their
// writers) are made durable in step 2, before it moves.
Task<Result<void, IoError>> find_data_dir(int src_vol, std::string path, CommitState* st,
                                          Fd* dir_fd) {
    auto opened = co_await open_beneath(src_vol, std::move(path), O_RDONLY | O_DIRECTORY);
    if (!opened) {
        if (opened.error().code == ENOENT) co_return Result<void, IoError>{};
        co_return unexpected(io_error(opened.error()));
    }
    *dir_fd = std::move(opened).value();
    st->move_data = true;
    co_return Result<void, IoError>{};
}

// Before the renames (under the key's place), when the staged data directory was not in
// the staging area (step 1): it must be under the object already (moved there by an
// earlier commit of the same version that was cut short), or this disk holds none of the
// version's data and the commit fails. A record naming a data directory the disk does not
// hold would count towards the version's quorum while holding no shard of it. Only
// writers of this key, which the caller locks out, move or remove its data directories.
Task<Result<void, IoError>> require_moved_data(int dst_vol, std::string dst,
                                               const std::string& data_dir,
                                               const std::string& src_volume,
                                               const std::string& src) {
    std::string path = dst.empty() ? data_dir : dst + "/" + data_dir;
    auto opened = co_await open_beneath(dst_vol, std::move(path), O_RDONLY | O_DIRECTORY);
    if (opened) {
        close_later(std::move(opened).value());
        co_return Result<void, IoError>{};
    }
    if (opened.error().code == ENOENT || opened.error().code == ENOTDIR) {
        co_return unexpected(
            IoError::file_not_found(src_volume, src.empty() ? data_dir : src + "/" + data_dir));
    }
    co_return unexpected(io_error(opened.error()));
}

// What a commit in a bucket volume clears from the key's directory (see leftovers.h).
struct Leftovers {
    std::vector<std::string> temp_backups;  // removed under the place once the record is in
    std::vector<std::string> unnamed_dirs;  // answered, for removal once acknowledged
};

// Under the key's place and the write's lock, before the commit's renames: the temporary
// backups in the object directory `dir` other than the commit's own (`own_backup`), and the
// data directories there that neither the new record (`versions`) nor the backup names
// once the commit is in place. That backup is the record the commit replaces (the
// versions it keeps, and `replaced_dirs` of the versions it replaces) when `replaced`,
// else "obj.meta.bkp" as it is, read only when a data directory is left to judge; one
// that cannot be read or decoded names what it may, and nothing is answered. Listing the
// directory is two getdents64 calls on a directory just looked up (see list_key_dir); a
// listing that fails finds nothing.
Task<Leftovers> find_leftovers(int dir, const std::vector<FileInfo>* versions,
                               std::vector<std::string> replaced_dirs, bool replaced,
                               std::string own_backup) {
    Leftovers out;
    KeyDirEntries listed = list_key_dir(dir, false);
    if (listed.err != 0) co_return out;
    for (std::string& name : listed.temp_backups) {
        if (name != own_backup) out.temp_backups.push_back(std::move(name));
    }
    std::vector<std::string> unnamed = std::move(listed.data_dirs);
    for (const FileInfo& v : *versions) {
        if (!v.data_dir.empty()) drop_name(v.data_dir, &unnamed);
    }
    if (replaced) {
        for (const std::string& d : replaced_dirs) drop_name(d, &unnamed);
    } else if (!unnamed.empty()) {
        co_await drop_named_by_backup(dir, &unnamed);
    }
    out.unnamed_dirs = std::move(unnamed);
    co_return out;
}

// The temporary backups in the object directory `dir` other than the commit's own
// (`own_backup`), for a commit in a system volume, where records nest: of what a cut
// commit leaves, only these are surely the key's own. No place or write lock on the disk
// keeps another commit of the key out there; the engine's lock on the key does (a
// bucket's record is written under the bucket's lock). Where that lapsed, two commits of
// the key interleave their renames in this directory anyway, and removing the other's
// temporary backup either fails it before it puts that backup in place, or takes the
// backup before, which it kept only to put back should its last rename fail. A listing
// that fails finds nothing.
std::vector<std::string> other_temp_backups(int dir, const std::string& own_backup) {
    KeyDirEntries listed = list_key_dir(dir, false);
    std::erase(listed.temp_backups, own_backup);
    return std::move(listed.temp_backups);
}

// Under the key's place: the object directory as prepare_destination left it, when that
// is still the directory at `dst`; otherwise it was taken away since, by a prune (an
// unlinked directory takes no new entries) or by the removal of an object above, whose
// whole directory goes to the trash with this one inside. A commit that creates the object
// (`merged` false: no record was there) then makes and opens the directory again. One that
// merged with a record fails with FileNotFound (volume, `path`), its directory as it was:
// that record is gone, and a backup the commit wrote went with it. While the place is held
// neither removal can happen: each holds the place of the key it removed, which is this
// one or lies above or below it.
Task<Result<void, IoError>> ensure_destination(int dst_vol, std::string volume, std::string dst,
                                               std::string path, bool merged, CommitState* st) {
    if (st->dst_dir.valid()) {
        auto opened = co_await open_beneath(dst_vol, dst, O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (opened) {
            // Both directories are open: their identities are read without a disk access,
            // so directly rather than through the ring.
            struct stat now {};
            struct stat kept {};
            const bool same = ::fstat(opened->get(), &now) == 0 &&
                              ::fstat(st->dst_dir.get(), &kept) == 0 && now.st_dev == kept.st_dev &&
                              now.st_ino == kept.st_ino;
            close_later(std::move(opened).value());
            if (same) co_return Result<void, IoError>{};
        } else if (opened.error().code != ENOENT && opened.error().code != ENOTDIR) {
            co_return unexpected(io_error(opened.error()));
        }
        if (merged) co_return unexpected(IoError::file_not_found(volume, std::move(path)));
        close_later(std::move(st->dst_dir));
    }
    co_return co_await make_destination(dst_vol, std::move(volume), std::move(dst), false, st);
}

}  // namespace

Task<Result<void, IoError>> LocalFsBackend::write_single_version(std::string volume,
                                                                 std::string path, FileInfo fi) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    std::string dir = relative_path(path);
    std::vector<std::string> created;
    if (!dir.empty()) {
        auto made = co_await create_dirs(vol.get(), dir, true);
        if (!made) {
            IoError failed = io_error(made.error());
            if (!is_system_vol(volume)) {
                failed = co_await key_path_error(vol.get(), volume, dir, std::move(failed));
            }
            co_return unexpected(std::move(failed));
        }
        created = std::move(made).value();
    }
    ZV_CO_TRY(obj_meta::EncodedObjMeta encoded, obj_meta::encode(fi));
    std::vector<Bytes> chunks;
    chunks.push_back(std::move(encoded.head));
    for (Bytes& f : encoded.frames) chunks.push_back(std::move(f));
    std::string meta = dir.empty() ? std::string(kMetaFile) : dir + "/" + std::string(kMetaFile);
    if (is_system_vol(volume)) {
        Result<void, IoError> written =
            co_await atomic_write_with(vol.get(), std::move(meta), std::move(chunks));
        close_later(std::move(vol));
        co_return written;
    }

    // In a bucket volume this may create an object where there was none: its place is
    // checked and taken as a commit's is, around the rename only.
    ZV_CO_TRY(Replacement staged,
              co_await prepare_replacement(vol.get(), std::move(meta), std::move(chunks)));
    Result<PlaceLocks::Guard, IoError> place = co_await places_->lock(volume, dir);
    Result<std::optional<std::string>, IoError> taken{std::optional<std::string>()};
    if (place) {
        taken = co_await find_place_conflict(vol.get(), dir);
    } else {
        taken = unexpected(place.error());
    }
    if (!taken || *taken) {
        // The directories go while the place is held: a commit of a key above waiting for
        // it may hold one of them open.
        co_await drop_replacement(std::move(staged));
        co_await remove_created_dirs(vol.get(), std::move(created));
        if (place) place->release();
        close_later(std::move(vol));
        if (!taken) co_return unexpected(std::move(taken).error());
        co_return unexpected(IoError::file_already_exists(std::move(volume), std::move(**taken)));
    }
    Result<void, IoError> renamed = co_await rename_replacement(staged);
    place->release();
    if (renamed) renamed = co_await fsync_dir(staged.parent.fd, "");
    close_later(std::move(vol));
    co_return renamed;
}

Task<Result<void, IoError>> LocalFsBackend::write_metadata(std::string, std::string volume,
                                                           std::string path, FileInfo fi) {
    co_return co_await write_single_version(std::move(volume), std::move(path), std::move(fi));
}

Task<Result<void, IoError>> LocalFsBackend::update_metadata(std::string volume, std::string path,
                                                            FileInfo fi, UpdateOptions) {
    co_return co_await write_single_version(std::move(volume), std::move(path), std::move(fi));
}

namespace {

// The "obj.meta" of the object at `path` (a checked path), relative to its volume: the
// non-empty segments of `path` and the file name, built in one allocation.
std::string meta_file_of(std::string_view path) {
    std::string meta;
    meta.reserve(path.size() + 1 + kMetaFile.size());
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            meta.append(path.substr(start, end - start));
            meta += '/';
        }
        start = end + 1;
    }
    meta.append(kMetaFile);
    return meta;
}

// The error of reading an object's "obj.meta": FileNotFound when there is none.
IoError meta_read_error(const SysError& e, const std::string& volume, const std::string& path) {
    if (e.code == ENOENT) return IoError::file_not_found(volume, path);
    return io_error(e);
}

// The error of reading the record of the key at `path` itself. ENOTDIR says that an entry
// on the key's path is a file (a volume is always opened as a directory): nothing can be
// stored below a file, so this disk holds no such object, which is no fault of the disk.
// (A walk's reads keep ENOTDIR as an error: there it marks a listed name that is a plain
// file, left out of the walk rather than descended into.)
IoError key_meta_read_error(const SysError& e, const std::string& volume, const std::string& path) {
    if (e.code == ENOTDIR) return IoError::file_not_found(volume, path);
    return meta_read_error(e, volume, path);
}

// The version a read asks for (the newest without `version_id`), from the bytes of the
// object's "obj.meta" or the error of reading them. A plain function, not part of the
// reading task: what it holds (the decoded records, the result) would otherwise sit in
// that task's frame.
Result<FileInfo, IoError> version_from_meta(Result<Bytes, SysError> bytes, std::string volume,
                                            std::string path,
                                            const std::optional<std::string>& version_id,
                                            bool read_data) {
    if (!bytes) return unexpected(meta_read_error(bytes.error(), volume, path));
    Result<obj_meta::VersionRead, IoError> read = obj_meta::read_version_of(
        std::move(bytes).value(), std::move(volume), std::move(path), version_id, read_data);
    if (!read) return unexpected(std::move(read).error());
    return std::move(read->version);
}

}  // namespace

Task<Result<VersionFile, IoError>> LocalFsBackend::read_version_file(std::string volume,
                                                                     std::string path,
                                                                     std::optional<std::string>,
                                                                     bool) {
    // The path's error is made again when it is returned rather than kept in this task's
    // frame: every GET reads through here once per disk, and a frame under 1 KiB comes
    // from the allocator's per-thread cache.
    if (!check_path(path)) co_return unexpected(check_path(path).error());
    // Through the volume's kept descriptor when there is one (a bad volume name never
    // has one: open_vol refuses it).
    std::shared_ptr<const Fd> vol = vol_dirs_->find(volume);
    Result<Bytes, SysError> bytes = unexpected(SysError{ENOENT});
    if (vol) {
        bytes = co_await read_whole(vol->get(), meta_file_of(path));
        // Nothing there may also mean that the kept directory is gone, removed behind the
        // process's back (a disk wiped under it), and perhaps made again since: the
        // volume is opened afresh and read once more.
        if (!bytes && bytes.error().code == ENOENT) {
            vol_dirs_->forget(volume);
            vol.reset();
        }
    }
    if (!vol) {
        Result<std::shared_ptr<const Fd>, IoError> opened = co_await open_vol_kept(volume);
        if (!opened) co_return unexpected(std::move(opened).error());
        bytes = co_await read_whole((*opened)->get(), meta_file_of(path));
    }
    if (!bytes) co_return unexpected(key_meta_read_error(bytes.error(), volume, path));
    co_return VersionFile{std::move(bytes).value(), nullptr};
}

Task<Result<FileInfo, IoError>> LocalFsBackend::read_version(std::string, std::string volume,
                                                             std::string path,
                                                             std::optional<std::string> version_id,
                                                             bool read_data) {
    Task<Result<VersionFile, IoError>> read =
        read_version_file(volume, path, version_id, read_data);
    Result<VersionFile, IoError> file = co_await std::move(read);
    if (!file) co_return unexpected(std::move(file).error());
    co_return version_from_meta(std::move(file->file), std::move(volume), std::move(path),
                                version_id, read_data);
}

Task<Result<FileInfo, IoError>> LocalFsBackend::read_version_in(
    int vol, std::string volume, std::string path, std::optional<std::string> version_id,
    bool read_data) {
    Result<Bytes, SysError> bytes = co_await read_whole(vol, meta_file_of(path));
    co_return version_from_meta(std::move(bytes), std::move(volume), std::move(path), version_id,
                                read_data);
}

namespace {

// Parts linked at once by a completion.
constexpr size_t kLinkWindow = 64;

Task<Result<void, SysError>> link_part(int from, int to, std::string name) {
    co_return co_await os::link_at(from, name, to, name);
}

// Step 0 of a completion (the source `src` is an upload's directory): the upload's
// directory opened into `st->src_dir`; the data directory its record "obj.meta" names
// opened; the version's data directory `fi.data_dir` made beside it and one hard link in
// it to the shard file "part.<n>" of every part `fi.parts` lists (no sidecar, no part it
// does not list). No byte is copied, and the upload keeps every file it had. Returns the
// new directory, opened for its sync. FileNotFound when the disk holds no such upload, or
// lacks a listed part's shard file, and every other failure, leave the upload as it was
// (what this made is removed again).
Task<Result<Fd, IoError>> link_upload_parts(int src_vol, std::string src, std::string src_volume,
                                            std::string src_path, const FileInfo& fi,
                                            CommitState* st) {
    auto opened = co_await open_beneath(src_vol, src, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        if (opened.error().code == ENOENT) {
            co_return unexpected(IoError::file_not_found(src_volume, src_path));
        }
        co_return unexpected(io_error(opened.error()));
    }
    st->src_dir = std::move(opened).value();
    Result<Bytes, SysError> bytes = co_await read_whole(st->src_dir.get(), std::string(kMetaFile));
    Result<FileInfo, IoError> upload =
        version_from_meta(std::move(bytes), src_volume, src_path, std::nullopt, false);
    if (!upload) co_return unexpected(std::move(upload).error());
    const std::string& parts_dir = upload->data_dir;
    if (parts_dir.empty() || !is_canonical_uuid(parts_dir) || parts_dir == fi.data_dir) {
        co_return unexpected(IoError::invalid_argument(
            "upload data_dir " + debug_quoted(parts_dir) + " for " + debug_quoted(fi.data_dir)));
    }
    auto from = co_await open_beneath(st->src_dir.get(), parts_dir, O_RDONLY | O_DIRECTORY);
    if (!from) {
        if (from.error().code == ENOENT) {
            co_return unexpected(IoError::file_not_found(src_volume, src_path + "/" + parts_dir));
        }
        co_return unexpected(io_error(from.error()));
    }
    auto made = co_await os::mkdir_at(st->src_dir.get(), fi.data_dir, kDirMode);
    if (!made) co_return unexpected(io_error(made.error()));
    auto to = co_await open_beneath(st->src_dir.get(), fi.data_dir, O_RDONLY | O_DIRECTORY);
    if (!to) {
        close_later(std::move(from).value());
        co_await drop_linked(st->src_dir.get(), fi.data_dir, {});
        co_return unexpected(io_error(to.error()));
    }
    st->linked_dir = fi.data_dir;
    Result<void, IoError> linked{};
    for (size_t start = 0; start < fi.parts.size() && linked; start += kLinkWindow) {
        const size_t end = std::min(fi.parts.size(), start + kLinkWindow);
        std::vector<Task<Result<void, SysError>>> links;
        std::vector<std::string> names;
        for (size_t i = start; i < end; ++i) {
            names.push_back("part." + std::to_string(fi.parts[i].number));
            links.push_back(link_part(from->get(), to->get(), names.back()));
        }
        std::vector<Result<void, SysError>> done = co_await when_all(std::move(links));
        for (size_t i = 0; i < done.size(); ++i) {
            if (done[i]) {
                st->linked.push_back(std::move(names[i]));
            } else if (linked) {
                linked =
                    unexpected(done[i].error().code == ENOENT
                                   ? IoError::file_not_found(
                                         src_volume, src_path + "/" + parts_dir + "/" + names[i])
                                   : io_error(done[i].error()));
            }
        }
    }
    close_later(std::move(from).value());
    if (!linked) {
        close_later(std::move(to).value());
        co_await drop_linked(st->src_dir.get(), std::move(st->linked_dir), std::move(st->linked));
        st->linked_dir.clear();
        st->linked.clear();
        co_return unexpected(std::move(linked).error());
    }
    co_return std::move(to).value();
}

}  // namespace

Task<Result<RenameDataResp, IoError>> LocalFsBackend::rename_data(std::string src_volume,
                                                                  std::string src_path, FileInfo fi,
                                                                  std::string dst_volume,
                                                                  std::string dst_path,
                                                                  WriteLock lock) {
    if (!is_system_vol(src_volume)) {
        co_return unexpected(IoError::invalid_argument(
            "rename_data: src_volume must be a system volume (got " + src_volume + ")"));
    }
    ZV_CO_TRY_VOID(check_path(src_path));
    ZV_CO_TRY_VOID(check_path(dst_path));
    ZV_CO_TRY_VOID(check_data_dir(fi.data_dir));
    ZV_CO_TRY(obj_meta::Id16 new_id, obj_meta::parse_uuid_bytes(fi.version_id, "version_id"));
    // Asked first, before anything changes (a commit refused here costs nothing), and again
    // right before the renames.
    ZV_CO_TRY_VOID(check_lock(lock));

    // The volumes' directories, opened once: everything below happens beneath them.
    Task<Result<Fd, IoError>> open_src = open_vol(src_volume);
    Task<Result<Fd, IoError>> open_dst = open_vol(dst_volume);
    auto [src_opened, dst_opened] = co_await when_all(std::move(open_src), std::move(open_dst));
    if (!dst_opened) co_return unexpected(std::move(dst_opened).error());
    if (!src_opened) co_return unexpected(std::move(src_opened).error());
    Fd src_vol = std::move(src_opened).value();
    Fd dst_vol = std::move(dst_opened).value();

    // The versions the object has now, if any.
    std::string dst = relative_path(dst_path);
    std::string dst_meta =
        dst.empty() ? std::string(kMetaFile) : dst + "/" + std::string(kMetaFile);
    Result<Bytes, SysError> read = co_await read_whole(dst_vol.get(), dst_meta);
    std::optional<Bytes> old_bytes;
    std::vector<obj_meta::DecodedRecord> records;
    if (read) {
        old_bytes = *read;
        auto decoded = obj_meta::decode_all(std::move(read).value());
        if (!decoded) {
            co_return unexpected(std::move(decoded).error().with_location(dst_volume, dst_path));
        }
        records = std::move(decoded).value();
    } else if (read.error().code != ENOENT) {
        // A file on the key's path answers ENOTDIR here first: the key's place is taken.
        IoError failed = io_error(read.error());
        if (!is_system_vol(dst_volume)) {
            failed = co_await key_path_error(dst_vol.get(), dst_volume, dst, std::move(failed));
        }
        co_return unexpected(std::move(failed));
    }

    // Merge: every stored version but the one with the new id, then the new one, newest
    // first; a version with the same time as the new one stays before it.
    bool replaced = false;
    std::string old_data_dir;
    std::vector<std::string> replaced_dirs;  // of the records the new version replaces
    std::vector<FileInfo> versions;
    versions.reserve(records.size() + 1);
    for (obj_meta::DecodedRecord& r : records) {
        if (id_bytes(r.version_id) == new_id) {
            if (!replaced && !r.data_dir.empty() && r.data_dir != fi.data_dir) {
                old_data_dir = r.data_dir;
            }
            if (!r.data_dir.empty()) replaced_dirs.push_back(std::move(r.data_dir));
            replaced = true;
            continue;
        }
        versions.push_back(obj_meta::file_info_from_record(std::move(r), dst_volume, dst_path));
    }
    const CommitEffect effect = replaced           ? CommitEffect::Replaced
                                : versions.empty() ? CommitEffect::Created
                                                   : CommitEffect::Added;
    versions.push_back(fi);
    std::stable_sort(versions.begin(), versions.end(), [](const FileInfo& a, const FileInfo& b) {
        return a.mod_time_ms > b.mod_time_ms;
    });
    ZV_CO_TRY(obj_meta::EncodedObjMeta encoded, obj_meta::encode_versions(versions));

    std::string src = relative_path(src_path);
    CommitState st;
    Fd data_fd;

    // 0: a completion's data directory is made of links to the upload's parts, in the
    // upload's directory, where a commit given up (or cut by a crash) leaves it unnamed.
    const bool from_upload = src_volume == kMultipartVol && !fi.data_dir.empty();
    if (from_upload) {
        Result<Fd, IoError> linked =
            co_await link_upload_parts(src_vol.get(), src, src_volume, src_path, fi, &st);
        if (!linked) co_return unexpected(std::move(linked).error());
        data_fd = std::move(linked).value();
        st.move_data = true;
    }

    // 1: write everything the commit needs, concurrently. Nothing is visible yet.
    std::optional<Bytes> backup;
    if (replaced) backup = old_bytes;
    {
        std::vector<Task<Result<void, IoError>>> steps;
        steps.push_back(write_staged(src_vol.get(), src, std::move(encoded), &st));
        if (!fi.data_dir.empty() && !from_upload) {
            std::string data = src.empty() ? fi.data_dir : src + "/" + fi.data_dir;
            steps.push_back(find_data_dir(src_vol.get(), std::move(data), &st, &data_fd));
        }
        steps.push_back(prepare_destination(dst_vol.get(), dst_volume, dst, std::move(backup),
                                            !is_system_vol(dst_volume), &st));
        std::vector<Result<void, IoError>> done = co_await when_all(std::move(steps));
        for (Result<void, IoError>& r : done) {
            if (!r) co_return co_await give_up(st, std::move(r).error());
        }
    }
    // 2: make the new files durable, and the entries of the staged data directory before
    // it moves (the files first: their syncs allocate their blocks, and a directory sync
    // issued beside them could start a journal commit too early and cost a second one).
    {
        std::vector<Task<Result<void, IoError>>> file_syncs;
        file_syncs.push_back(sync_fd(st.staged.get()));
        if (st.backup.valid()) file_syncs.push_back(sync_fd(st.backup.get()));
        std::vector<Result<void, IoError>> files_done = co_await when_all(std::move(file_syncs));
        close_later(std::move(st.staged));
        close_later(std::move(st.backup));
        for (Result<void, IoError>& r : files_done) {
            if (!r) co_return co_await give_up(st, std::move(r).error());
        }
        if (data_fd.valid()) {
            auto synced = co_await sync_fd(data_fd.get());
            close_later(std::move(data_fd));
            if (!synced) co_return co_await give_up(st, std::move(synced).error());
        }
    }

    // In a bucket volume the key's place is checked, and the version made visible, while
    // the place is held: a commit of a key above or below it on this disk (the engine
    // locks each key on its own) waits, then finds this object in its way. Nothing is
    // synced while it is held.
    PlaceLocks::Guard place;
    if (!is_system_vol(dst_volume)) {
        Result<PlaceLocks::Guard, IoError> locked = co_await places_->lock(dst_volume, dst);
        if (!locked) co_return co_await give_up(st, std::move(locked).error());
        place = std::move(locked).value();
        Result<std::optional<std::string>, IoError> taken{std::optional<std::string>()};
        Result<void, IoError> ready = co_await ensure_destination(
            dst_vol.get(), dst_volume, dst, dst_path, effect != CommitEffect::Created, &st);
        if (ready) {
            taken = co_await find_place_conflict(dst_vol.get(), dst);
        } else {
            taken = unexpected(std::move(ready).error());
        }
        if (!taken) {
            co_return co_await back_out(st, dst_vol.get(), std::move(place),
                                        std::move(taken).error());
        }
        if (*taken) {
            co_return co_await back_out(
                st, dst_vol.get(), std::move(place),
                IoError::file_already_exists(dst_volume, std::move(**taken)));
        }
    }
    if (!fi.data_dir.empty() && !st.move_data) {
        Result<void, IoError> held =
            co_await require_moved_data(dst_vol.get(), dst, fi.data_dir, src_volume, src);
        if (!held) {
            co_return co_await back_out(st, dst_vol.get(), std::move(place),
                                        std::move(held).error());
        }
    }

    // Only while the write's lock holds, asked here with nothing but the renames after it:
    // a commit sent under a lease that lapsed on its way must not land after the next
    // writer's.
    if (Result<void, IoError> held = check_lock(lock); !held) {
        co_return co_await back_out(st, dst_vol.get(), std::move(place), std::move(held).error());
    }
    // What the key's directory holds that no record names, found under the key's place
    // and the lock just asked: a directory this commit made holds nothing of the sort. In
    // a system volume, only what is surely the key's own.
    Leftovers left;
    const bool made_here = !st.created.empty() && st.created.back() == dst;
    if (place.held() && !made_here) {
        Task<Leftovers> found = find_leftovers(st.dst_dir.get(), &versions,
                                               std::move(replaced_dirs), replaced, st.backup_name);
        left = co_await std::move(found);
    } else if (is_system_vol(dst_volume) && !made_here) {
        left.temp_backups = other_temp_backups(st.dst_dir.get(), st.backup_name);
    }

    // The data arrives before the metadata that refers to it: a crash in between leaves
    // a directory no version names, and the old versions readable. The backup goes in
    // place last before the record, which a reader's take-back needs beside the new
    // record: a crash in between leaves the record as it was, its backup a copy of it (the
    // backup before under its temporary name). Every rename goes between the directories
    // opened above, by name.
    if (st.move_data) {
        auto moved =
            co_await os::rename_at(st.src_dir.get(), fi.data_dir, st.dst_dir.get(), fi.data_dir);
        if (!moved) {
            co_return co_await back_out(st, dst_vol.get(), std::move(place),
                                        io_error(moved.error()));
        }
        st.linked_dir.clear();
        st.linked.clear();
    }
    if (st.backup_at == BackupAt::kTemporary) {
        if (Result<void, IoError> placed = co_await place_backup(&st); !placed) {
            co_return co_await back_out(st, dst_vol.get(), std::move(place),
                                        std::move(placed).error());
        }
    }
    // The one step that changes what readers see.
    auto renamed = co_await os::rename_at(st.src_dir.get(), st.staged_name, st.dst_dir.get(),
                                          std::string(kMetaFile));
    if (!renamed) {
        co_await take_back_backup(&st);
        place.release();
        co_return co_await give_up(st, io_error(renamed.error()));
    }
    // The commit took effect: other commits' backups go while the place, where there is
    // one, is held (a failure is ignored: the next write tries again).
    for (std::string& name : left.temp_backups) {
        (void)co_await os::unlink_at(st.dst_dir.get(), std::move(name));
    }
    place.release();

    // 3: both renames into the object directory become durable with its sync, the
    // directories this commit created with the syncs of their parents; meanwhile the
    // staging directory goes when nothing else is left in it (a failure there is moot).
    // The commit succeeds only once all of it is durable.
    std::vector<Task<Result<void, IoError>>> syncs;
    syncs.push_back(sync_fd(st.dst_dir.get()));
    for (const Fd& parent : st.new_dir_parents) syncs.push_back(sync_fd(parent.get()));
    Task<std::vector<Result<void, IoError>>> all_synced = when_all(std::move(syncs));
    // (An upload's directory is never empty, and stays: the engine removes it once the
    // completion is acknowledged.)
    Task<Result<void, SysError>> cleanup = unlink_beneath(src_vol.get(), src, AT_REMOVEDIR);
    // The backup the new one replaced, no longer needed (a crash leaves it under its
    // temporary name, which nothing reads).
    Task<Result<void, SysError>> old_backup = st.backup_at == BackupAt::kSwapped
                                                  ? os::unlink_at(st.dst_dir.get(), st.backup_name)
                                                  : no_op();
    auto [synced, cleaned, dropped] =
        co_await when_all(std::move(all_synced), std::move(cleanup), std::move(old_backup));
    (void)cleaned;
    (void)dropped;
    close_later(std::move(st.dst_dir));
    close_later(std::move(st.src_dir));
    close_later(std::move(src_vol));
    close_later(std::move(dst_vol));
    for (Fd& parent : st.new_dir_parents) close_later(std::move(parent));
    for (Result<void, IoError>& r : synced) {
        if (!r) co_return unexpected(std::move(r).error());
    }
    RenameDataResp answer{{}, std::move(old_data_dir), effect, std::nullopt};
    if (!left.unnamed_dirs.empty()) answer.unnamed_data_dirs = std::move(left.unnamed_dirs);
    co_return answer;
}

}  // namespace zendrova_io
