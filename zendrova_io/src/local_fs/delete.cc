#include "local_fs/fs_ops.h"
#include "local_fs/leftovers.h"
#include "local_fs/meta_ids.h"
#include "local_fs/os_calls.h"
#include "local_fs/paths.h"
#include "local_fs/place.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/out_of_descriptors.h"
#include "zendrova_io/purge.h"
#include "zendrova_io/runtime/descriptors.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

namespace zendrova_io {

using namespace local_fs;

namespace {

// What identifies a stored version for the undo's comparison of two metadata files.
using VersionKey = std::tuple<std::optional<obj_meta::Id16>, std::string, uint64_t, bool, int64_t>;

VersionKey key_of(const obj_meta::DecodedRecord& r) {
    return {id_bytes(r.version_id), r.data_dir, r.mod_time_ms, r.deleted, r.size};
}

// The keys of every record except those with id `skip`, in stored order.
std::vector<VersionKey> keys_except(const std::vector<obj_meta::DecodedRecord>& records,
                                    const obj_meta::Id16& skip) {
    std::vector<VersionKey> out;
    for (const auto& r : records) {
        if (id_bytes(r.version_id) != skip) out.push_back(key_of(r));
    }
    return out;
}

bool has_version(const std::vector<obj_meta::DecodedRecord>& records, const obj_meta::Id16& id) {
    for (const auto& r : records) {
        if (id_bytes(r.version_id) == id) return true;
    }
    return false;
}

}  // namespace

Task<Result<void, IoError>> LocalFsBackend::delete_(std::string volume, std::string path,
                                                    bool recursive) {
    ZV_CO_TRY_VOID(check_path(path));
    std::string p = relative_path(path);
    // A staging entry must go even when the process is out of descriptors (the write it
    // belonged to may have failed for that very reason): such an entry is removed through
    // the root's descriptor instead.
    const bool bare_entry = is_system_vol(volume) && !p.empty() && p.find('/') == std::string::npos;
    const auto out_of_descriptors = [&](const IoError& e) {
        return bare_entry && is_out_of_descriptors(e);
    };
    auto opened = co_await open_vol(volume);
    if (!opened) {
        if (out_of_descriptors(opened.error())) {
            co_return co_await delete_without_descriptors(std::move(volume), std::move(p),
                                                          recursive);
        }
        co_return unexpected(std::move(opened).error());
    }
    Fd vol = std::move(opened).value();
    // The entry itself, not what a symbolic link there points to: a link is removed.
    auto st = co_await stat_path(vol.get(), p, false);
    if (!st) {
        if (st.error().code == ENOENT) co_return unexpected(IoError::file_not_found(volume, path));
        co_return unexpected(io_error(st.error()));
    }
    Result<void, SysError> r{};
    if (!st->is_dir()) {
        r = co_await unlink_beneath(vol.get(), p);
    } else if (recursive) {
        // One rename whatever the size of the tree; quib-purge removes it later.
        r = co_await move_to_trash(vol.get(), p);
    } else {
        r = co_await unlink_beneath(vol.get(), p, AT_REMOVEDIR);
    }
    close_later(std::move(vol));
    if (!r) {
        if (out_of_descriptors(io_error(r.error()))) {
            co_return co_await delete_without_descriptors(std::move(volume), std::move(p),
                                                          recursive);
        }
        co_return unexpected(io_error(r.error()));
    }
    co_return Result<void, IoError>{};
}

Task<Result<void, IoError>> LocalFsBackend::delete_without_descriptors(std::string volume,
                                                                       std::string name,
                                                                       bool recursive) {
    const int root = root_fd_.get();
    // Paths resolved from the root are not confined beneath it: the volume and the trash
    // must be the directories the disk made, not symbolic links to elsewhere.
    for (std::string_view dir : {std::string_view(volume), kTrashDir}) {
        auto st = co_await statx(root, std::string(dir), AT_SYMLINK_NOFOLLOW, STATX_TYPE);
        if (!st) co_return unexpected(io_error(st.error()));
        if (!S_ISDIR(st->stx_mode)) co_return unexpected(IoError::from_errno(ENOTDIR));
    }
    std::string rel = volume + "/" + name;
    auto st = co_await statx(root, rel, AT_SYMLINK_NOFOLLOW, STATX_TYPE);
    if (!st) {
        if (st.error().code == ENOENT) co_return unexpected(IoError::file_not_found(volume, name));
        co_return unexpected(io_error(st.error()));
    }
    Result<void, SysError> r{};
    if (!S_ISDIR(st->stx_mode)) {
        r = co_await os::unlink_at(root, std::move(rel));
    } else if (recursive) {
        const std::string trashed = random_hex32();
        r = co_await os::rename_at(root, std::move(rel), root,
                                   std::string(kTrashDir) + "/" + trashed);
        if (r) purge::try_enqueue(trash_ + "/" + trashed);
    } else {
        r = co_await os::unlink_at(root, std::move(rel), AT_REMOVEDIR);
    }
    if (!r) co_return unexpected(io_error(r.error()));
    co_return Result<void, IoError>{};
}

Task<Result<void, IoError>> LocalFsBackend::delete_object_scoped(int vol, std::string volume,
                                                                 std::string path, WriteLock lock) {
    std::string dir = relative_path(path);
    const std::string in_dir = dir.empty() ? std::string() : dir + "/";
    std::string meta = in_dir + std::string(kMetaFile);
    const bool bucket_key = !dir.empty() && !is_system_vol(volume);
    auto bytes = co_await read_whole(vol, meta);
    if (!bytes) {
        // ENOTDIR: the key's path runs through a file, below which nothing can be stored,
        // so there is no object here, and the file is left as it is.
        if (bytes.error().code == ENOTDIR) {
            co_return unexpected(IoError::file_not_found(volume, path));
        }
        if (bytes.error().code != ENOENT) co_return unexpected(io_error(bytes.error()));
        if (bucket_key) {
            co_return co_await delete_unrecorded(vol, std::move(volume), std::move(path),
                                                 std::move(lock));
        }
        co_return unexpected(IoError::file_not_found(volume, path));
    }
    auto records = obj_meta::decode_all(std::move(bytes).value());

    // In a bucket volume keys never nest, so everything in the key's directory is the
    // object's: the data directories its records name, those no record names (a completion
    // cut after it linked its parts there), the backup, temporary files a crash left. The
    // whole directory goes, in one move to the trash whatever its size. The key's place is
    // held from before "obj.meta" goes until then: while "obj.meta" is there no object can
    // be made below the key, and while the place is held none either, so nothing but the
    // object's own files goes. (A commit of a key below that made its directory in there
    // beforehand finds it gone once it holds its own place, and makes it again.) The
    // place also covers the prune of the empty parents: a commit of a key above (whose
    // object directory is one of them) may have made and opened its directory already,
    // and makes it again under its own place if the prune got there first.
    PlaceLocks::Guard place;
    if (bucket_key) {
        Result<PlaceLocks::Guard, IoError> locked = co_await places_->lock(volume, dir);
        // Without the place only what the records name goes, as in a system volume, and
        // the empty directories stay: they hold no object.
        if (locked) place = std::move(locked).value();
    }

    // The object disappears here, before any of its data: a crash at any later point
    // leaves no object rather than metadata naming data that is gone. The removal is
    // synced before the data directories move. Only under the delete's lock, asked right
    // before the unlink.
    ZV_CO_TRY_VOID(check_lock(lock));
    auto removed = co_await unlink_beneath(vol, meta);
    if (!removed) co_return unexpected(io_error(removed.error()));
    ZV_CO_TRY_VOID(co_await fsync_dir(vol, dir));
    bool moved = false;
    if (place.held()) {
        Result<void, SysError> trashed = co_await move_to_trash(vol, dir);
        moved = trashed.has_value();
    }
    if (!moved) {
        // A system volume, whose records may nest, or a directory that did not move: what
        // the records name, and the backup.
        if (records) {
            for (const obj_meta::DecodedRecord& r : *records) {
                if (r.data_dir.empty()) continue;
                (void)co_await move_to_trash(vol, in_dir + r.data_dir);
            }
        }
        (void)co_await unlink_beneath(vol, in_dir + std::string(kMetaBackupFile));
    }

    // Prune the directories left empty, up to (not including) the volume directory.
    if (bucket_key && !place.held()) co_return Result<void, IoError>{};
    std::string cur = moved ? parent_path(dir) : dir;
    while (!cur.empty()) {
        auto gone = co_await unlink_beneath(vol, cur, AT_REMOVEDIR);
        if (!gone) break;
        cur = parent_path(cur);
    }
    co_return Result<void, IoError>{};
}

// The delete of a key of a bucket volume without "obj.meta": the key holds no object on
// this disk, and what its writes left in its directory (data directories and backups no
// record names, temporary backups, see leftovers.h) goes with the key, and the directory
// with them when nothing else is in it; a directory that is also the way to keys below
// keeps what leads to them. The directory is listed on the blocking worker (unlike a
// commit's, nothing has touched it lately) before the key's place is taken, so that a
// directory that only leads to keys below, the common case, keeps no commit below it
// waiting; what the listing found is checked again under the place, which no commit of
// the key or of a key above or below passes meanwhile, and goes under the delete's lock.
// Nothing goes when an object lies above the key, looked up under the place: the key's
// directory is then that object's data directory or lies in one (a key named after it),
// and its files are the object's, not the key's leftovers. Nor when that cannot be told.
Task<Result<void, IoError>> LocalFsBackend::delete_unrecorded(int vol, std::string volume,
                                                              std::string path, WriteLock lock) {
    const std::string dir = relative_path(path);
    IoError absent = IoError::file_not_found(volume, path);
    auto opened = co_await open_beneath(vol, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) co_return unexpected(std::move(absent));
    Fd dir_fd = std::move(opened).value();
    const int fd = dir_fd.get();
    Task<KeyDirEntries> listing = run_blocking([fd] { return list_key_dir(fd, true); });
    KeyDirEntries listed = co_await std::move(listing);
    const bool own =
        !listed.data_dirs.empty() || !listed.temp_backups.empty() || !listed.files.empty();
    // A record made meanwhile is a commit's that got there first: its object stays.
    if (listed.err != 0 || listed.has_meta || (!own && listed.other_dirs)) {
        close_later(std::move(dir_fd));
        co_return unexpected(std::move(absent));
    }
    Result<PlaceLocks::Guard, IoError> place = co_await places_->lock(volume, dir);
    bool under_object = true;
    if (place) {
        // Under the place, so that no object above is made or removed until the files go.
        Task<Result<std::optional<std::string>, IoError>> look = find_object_above(vol, dir);
        Result<std::optional<std::string>, IoError> above = co_await std::move(look);
        under_object = !above || above->has_value();
    }
    if (place && !under_object) {
        KeyDirEntries* found = &listed;  // in this frame, which waits for the check
        Task<void> recheck = run_blocking([fd, found] { recheck_key_dir(fd, found); });
        co_await std::move(recheck);
    }
    close_later(std::move(dir_fd));
    // Left as it is, answered as for a key without an object, which it is: no fault of
    // the disk's, and no failure of the delete's.
    if (!place || under_object || listed.has_meta) co_return unexpected(std::move(absent));
    ZV_CO_TRY_VOID(check_lock(lock));
    const std::string in_dir = dir + "/";
    for (const std::string& d : listed.data_dirs) (void)co_await move_to_trash(vol, in_dir + d);
    for (const std::vector<std::string>* files : {&listed.temp_backups, &listed.files}) {
        for (const std::string& f : *files) (void)co_await unlink_beneath(vol, in_dir + f);
    }
    // The directory and the parents left empty, as the removal of an object prunes them.
    for (std::string cur = dir; !cur.empty(); cur = parent_path(cur)) {
        Result<void, SysError> gone = co_await unlink_beneath(vol, cur, AT_REMOVEDIR);
        if (!gone) break;
    }
    co_return unexpected(std::move(absent));
}

// The look above a key without a record holds its looks beside the key's directory.
static_assert(1 + kObjectAboveLooks <= kBatchEntryDescriptors);

Task<Result<std::vector<Result<void, IoError>>, IoError>> LocalFsBackend::delete_batch(
    std::string volume, std::vector<std::string> paths, bool, std::vector<WriteLock> locks) {
    if (locks.size() != paths.size()) {
        co_return unexpected(
            IoError::invalid_argument("delete_batch: " + std::to_string(locks.size()) +
                                      " locks for " + std::to_string(paths.size()) + " paths"));
    }
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    std::vector<Task<Result<void, IoError>>> removals;
    removals.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        removals.push_back(
            delete_batch_entry(vol.get(), volume, std::move(paths[i]), std::move(locks[i])));
    }
    // Many keys at once, within the batch's share of the descriptors: each removal holds up
    // to kBatchEntryDescriptors at once, and a batch of a thousand keys must not hold a
    // thousand times that on one disk.
    std::vector<Result<void, IoError>> results =
        co_await when_all_bounded(std::move(removals), delete_batch_width());
    close_later(std::move(vol));
    co_return results;
}

Task<Result<void, IoError>> LocalFsBackend::delete_batch_entry(int vol, std::string volume,
                                                               std::string path, WriteLock lock) {
    // A refused path, or one whose lock is not held, fails alone; the others go on.
    ZV_CO_TRY_VOID(check_path(path));
    co_return co_await delete_object_scoped(vol, std::move(volume), std::move(path),
                                            std::move(lock));
}

Task<Result<void, IoError>> LocalFsBackend::delete_version(std::string volume, std::string path,
                                                           FileInfo fi, bool, DeleteOptions options,
                                                           WriteLock lock) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    Result<void, IoError> r{};
    if (options.undo_commit) {
        r = co_await undo_commit(vol.get(), std::move(volume), std::move(path), std::move(fi),
                                 options.undone, std::move(lock));
    } else {
        r = co_await delete_object_scoped(vol.get(), std::move(volume), std::move(path),
                                          std::move(lock));
    }
    close_later(std::move(vol));
    co_return r;
}

Task<void> LocalFsBackend::clear_unnamed(int vol, std::string dir, std::vector<std::string> named,
                                         bool backup_known) {
    auto opened = co_await open_beneath(vol, std::move(dir), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) co_return;
    Fd dir_fd = std::move(opened).value();
    KeyDirEntries listed = list_key_dir(dir_fd.get(), false);
    std::vector<std::string> unnamed = std::move(listed.data_dirs);
    for (const std::string& n : named) drop_name(n, &unnamed);
    if (!backup_known && !unnamed.empty()) co_await drop_named_by_backup(dir_fd.get(), &unnamed);
    for (std::string& d : unnamed) (void)co_await move_to_trash(dir_fd.get(), std::move(d));
    for (std::string& t : listed.temp_backups) {
        (void)co_await unlink_beneath(dir_fd.get(), std::move(t));
    }
    close_later(std::move(dir_fd));
}

namespace {

// The refusal of an undo that would take away what it cannot give back.
IoError undo_refused(const std::string& volume, const std::string& path, const FileInfo& fi,
                     std::string_view why) {
    return IoError::invalid_argument("undo of the commit of " + volume + "/" + path + "@" +
                                     fi.version_id + ": " + std::string(why));
}

}  // namespace

// Undoes the commit of `fi` by rename_data, which did `undone` on this disk, taking back
// that commit and nothing else:
//  - a commit that replaced a version with the same id: when "obj.meta.bkp" is the backup
//    that commit wrote (it holds the replaced version and, apart from it, exactly the
//    versions "obj.meta" holds besides `fi`), the backup goes back over "obj.meta" and the
//    replaced version returns byte for byte; any other backup, or none, refuses the undo
//    (InvalidArgument), the record left as it is: the version before is not there to give
//    back, and removing `fi` would take away what the disk held before the commit;
//  - a commit that added a version: only `fi`'s version is removed from "obj.meta", the
//    other versions stay; when none is left the undo is refused the same way (the object
//    was there before the commit, and the versions it held are gone since);
//  - a commit that created the object: `fi`'s version is removed, and the object with it
//    when nothing else is left (delete_object_scoped).
// `fi`'s data directory goes to the trash unless a version that stays still uses it.
// Nothing happens when "obj.meta" does not hold the committed version (the commit did not
// take effect here, or was undone already). The undo's `lock` is asked first, and again
// right before the backup comes back, the record is rewritten or the object removed.
Task<Result<void, IoError>> LocalFsBackend::undo_commit(int vol, std::string volume,
                                                        std::string path, FileInfo fi,
                                                        CommitEffect undone, WriteLock lock) {
    if (!fi.data_dir.empty() && !is_canonical_uuid(fi.data_dir)) {
        co_return unexpected(IoError::invalid_argument("data_dir " + debug_quoted(fi.data_dir)));
    }
    ZV_CO_TRY(obj_meta::Id16 id, obj_meta::parse_uuid_bytes(fi.version_id, "version_id"));
    // Asked first too: an undo whose lock is gone is refused as such, whatever the disk holds.
    ZV_CO_TRY_VOID(check_lock(lock));
    std::string dir = relative_path(path);
    const std::string in_dir = dir.empty() ? std::string() : dir + "/";
    std::string meta = in_dir + std::string(kMetaFile);
    std::string bkp = in_dir + std::string(kMetaBackupFile);

    auto bytes = co_await read_whole(vol, meta);
    if (!bytes) {
        if (bytes.error().code == ENOENT)
            co_return unexpected(IoError::file_not_found(volume, path));
        co_return unexpected(io_error(bytes.error()));
    }
    auto current = obj_meta::decode_all(std::move(bytes).value());
    if (!current) co_return unexpected(std::move(current).error().with_location(volume, path));

    bool committed = false;
    for (const auto& r : *current) {
        if (id_bytes(r.version_id) == id && r.data_dir == fi.data_dir &&
            r.mod_time_ms == fi.mod_time_ms) {
            committed = true;
        }
    }
    if (!committed) co_return Result<void, IoError>{};

    // The versions that stay, to decide whether fi's data directory is still in use.
    std::vector<std::string> kept_dirs;
    // In a bucket volume the record changes under the key's place, where the take-back
    // then clears what no record names (clear_unnamed); without the place, nothing is
    // cleared. `named`: the data directories the record (and the backup) named before.
    const bool bucket_key = !dir.empty() && !is_system_vol(volume);
    PlaceLocks::Guard place;
    std::vector<std::string> named;
    for (const auto& r : *current) named.push_back(r.data_dir);
    if (undone == CommitEffect::Replaced) {
        auto backup = co_await read_whole(vol, bkp);
        if (!backup && backup.error().code != ENOENT) {
            co_return unexpected(io_error(backup.error()));
        }
        std::optional<std::vector<obj_meta::DecodedRecord>> saved;
        if (backup) {
            auto decoded = obj_meta::decode_all(*backup);
            if (decoded) saved = std::move(decoded).value();
        }
        if (!saved || !has_version(*saved, id) ||
            keys_except(*saved, id) != keys_except(*current, id)) {
            co_return unexpected(
                undo_refused(volume, path, fi, "obj.meta.bkp is not the backup it wrote"));
        }
        for (const auto& r : *saved) kept_dirs.push_back(r.data_dir);
        if (bucket_key) {
            Result<PlaceLocks::Guard, IoError> locked = co_await places_->lock(volume, dir);
            if (locked) place = std::move(locked).value();
        }
        ZV_CO_TRY_VOID(check_lock(lock));
        auto renamed = co_await rename_beneath(vol, bkp, vol, meta);
        if (!renamed) co_return unexpected(io_error(renamed.error()));
        if (place.held()) {
            named.insert(named.end(), kept_dirs.begin(), kept_dirs.end());
            co_await clear_unnamed(vol, dir, std::move(named), true);
            place.release();
        }
        ZV_CO_TRY_VOID(co_await fsync_dir(vol, dir));
    } else {
        std::vector<FileInfo> rest;
        for (obj_meta::DecodedRecord& r : *current) {
            if (id_bytes(r.version_id) == id) continue;
            kept_dirs.push_back(r.data_dir);
            rest.push_back(obj_meta::file_info_from_record(std::move(r), volume, path));
        }
        if (rest.empty()) {
            if (undone != CommitEffect::Created) {
                co_return unexpected(
                    undo_refused(volume, path, fi, "no version it was added beside is left"));
            }
            // The commit created the object: nothing else to keep.
            co_return co_await delete_object_scoped(vol, std::move(volume), std::move(path),
                                                    std::move(lock));
        }
        ZV_CO_TRY(obj_meta::EncodedObjMeta encoded, obj_meta::encode_versions(rest));
        std::vector<Bytes> chunks;
        chunks.push_back(std::move(encoded.head));
        for (Bytes& f : encoded.frames) chunks.push_back(std::move(f));
        ZV_CO_TRY(Replacement rewritten,
                  co_await prepare_replacement(vol, meta, std::move(chunks)));
        if (bucket_key) {
            Result<PlaceLocks::Guard, IoError> locked = co_await places_->lock(volume, dir);
            if (locked) place = std::move(locked).value();
        }
        if (Result<void, IoError> held = check_lock(lock); !held) {
            co_await drop_replacement(std::move(rewritten));
            co_return unexpected(std::move(held).error());
        }
        ZV_CO_TRY_VOID(co_await rename_replacement(rewritten));
        if (place.held()) {
            co_await clear_unnamed(vol, dir, std::move(named), false);
            place.release();
        }
        ZV_CO_TRY_VOID(co_await fsync_dir(rewritten.parent.fd, ""));
    }

    if (!fi.data_dir.empty() &&
        std::find(kept_dirs.begin(), kept_dirs.end(), fi.data_dir) == kept_dirs.end()) {
        (void)co_await move_to_trash(vol, in_dir + fi.data_dir);
    }
    co_return Result<void, IoError>{};
}

}  // namespace zendrova_io
