#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "local_fs/fs_ops.h"
#include "local_fs/meta_ids.h"
#include "local_fs/paths.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/when_all.h"

namespace zendrova_io {

using namespace local_fs;

namespace {

Result<void, IoError> check_data_dir(const std::string& data_dir) {
    // The data directory name becomes a path component of the object's directory.
    if (data_dir.empty() || is_canonical_uuid(data_dir)) return {};
    return unexpected(IoError::invalid_argument("data_dir " + debug_quoted(data_dir)));
}

// Step of a commit: the staged "obj.meta" written in place in the staging directory and
// synced before anything refers to it.
Task<Result<void, IoError>> write_staged_meta(std::string path, obj_meta::EncodedObjMeta encoded) {
    std::vector<Bytes> chunks;
    chunks.reserve(1 + encoded.frames.size());
    chunks.push_back(std::move(encoded.head));
    for (Bytes& f : encoded.frames) chunks.push_back(std::move(f));
    co_return co_await write_file_synced(std::move(path), std::move(chunks));
}

// Step of a commit: the object directory (and any missing prefix directories) made, with
// their entries synced. Then, for a commit that replaces a version, "obj.meta.bkp"
// written in place and synced, so the undo of this commit can put back exactly what it
// replaced.
Task<Result<void, IoError>> prepare_destination(std::string dst, std::optional<Bytes> backup) {
    auto made = co_await create_dirs(dst, true);
    if (!made) co_return unexpected(io_error(made.error()));
    if (backup) {
        std::vector<Bytes> chunks{std::move(*backup)};
        ZV_CO_TRY_VOID(co_await write_file_synced(dst + "/" + std::string(kMetaBackupFile),
                                                  std::move(chunks)));
    }
    co_return Result<void, IoError>{};
}

// Step of a commit: the staged data directory looked up and its entries (the shard
// files, already synced by their writers) made durable before it moves. `*present` is
// false only when it is not in the staging area at all (a version whose shards are not
// on this disk); any other failure, and a non-directory under that name, is an error.
Task<Result<void, IoError>> prepare_data_dir(std::string path, bool* present) {
    *present = false;
    auto st = co_await stat_path(path, true);
    if (!st) {
        if (st.error().code == ENOENT) co_return Result<void, IoError>{};
        co_return unexpected(io_error(st.error()));
    }
    if (!st->is_dir()) co_return unexpected(IoError::from_errno(ENOTDIR));
    *present = true;
    co_return co_await fsync_dir(std::move(path));
}

}  // namespace

Task<Result<void, IoError>> LocalFsBackend::write_single_version(std::string volume,
                                                                 std::string path, FileInfo fi) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY_VOID(co_await require_vol(volume));
    std::string dir = file_path(volume, path);
    auto made = co_await create_dirs(dir, true);
    if (!made) co_return unexpected(io_error(made.error()));
    ZV_CO_TRY(obj_meta::EncodedObjMeta encoded, obj_meta::encode(fi));
    std::vector<Bytes> chunks;
    chunks.push_back(std::move(encoded.head));
    for (Bytes& f : encoded.frames) chunks.push_back(std::move(f));
    co_return co_await atomic_write_with(dir + "/" + std::string(kMetaFile), std::move(chunks));
}

Task<Result<void, IoError>> LocalFsBackend::write_metadata(std::string, std::string volume,
                                                           std::string path, FileInfo fi) {
    co_return co_await write_single_version(std::move(volume), std::move(path), std::move(fi));
}

Task<Result<void, IoError>> LocalFsBackend::update_metadata(std::string volume, std::string path,
                                                            FileInfo fi, UpdateOptions) {
    co_return co_await write_single_version(std::move(volume), std::move(path), std::move(fi));
}

Task<Result<FileInfo, IoError>> LocalFsBackend::read_version(
    std::string, std::string volume, std::string path, std::optional<std::string> version_id,
    bool read_data) {
    ZV_CO_TRY_VOID(check_path(path));
    ZV_CO_TRY_VOID(co_await require_vol(volume));
    auto bytes = co_await read_whole(meta_path(volume, path));
    if (!bytes) {
        if (bytes.error().code == ENOENT) co_return unexpected(IoError::file_not_found(volume, path));
        co_return unexpected(io_error(bytes.error()));
    }
    auto records = obj_meta::decode_all(std::move(bytes).value());
    if (!records) co_return unexpected(std::move(records).error().with_location(volume, path));
    std::optional<obj_meta::DecodedRecord> found;
    if (!version_id) {
        found = std::move(records->front());
    } else {
        // Ids compare as their 16 bytes: "" and "null" name the null version, and
        // capitals or a missing dash do not make another id.
        std::optional<obj_meta::Id16> wanted = id_bytes(*version_id);
        if (wanted) {
            for (obj_meta::DecodedRecord& r : *records) {
                if (id_bytes(r.version_id) == wanted) {
                    found = std::move(r);
                    break;
                }
            }
        }
        if (!found) {
            co_return unexpected(IoError::file_version_not_found(volume, path, *version_id));
        }
    }
    FileInfo fi = obj_meta::file_info_from_record(std::move(*found), volume, path);
    if (!read_data) fi.data.reset();
    co_return fi;
}

Task<Result<RenameDataResp, IoError>> LocalFsBackend::rename_data(std::string src_volume,
                                                                  std::string src_path,
                                                                  FileInfo fi,
                                                                  std::string dst_volume,
                                                                  std::string dst_path) {
    if (!is_system_vol(src_volume)) {
        co_return unexpected(IoError::invalid_argument(
            "rename_data: src_volume must be a system volume (got " + src_volume + ")"));
    }
    ZV_CO_TRY_VOID(check_path(src_path));
    ZV_CO_TRY_VOID(check_path(dst_path));
    ZV_CO_TRY_VOID(check_data_dir(fi.data_dir));
    ZV_CO_TRY(obj_meta::Id16 new_id, obj_meta::parse_uuid_bytes(fi.version_id, "version_id"));
    ZV_CO_TRY_VOID(co_await require_vol(dst_volume));

    // The versions the object has now, if any.
    std::string dst = file_path(dst_volume, dst_path);
    std::string dst_meta = dst + "/" + std::string(kMetaFile);
    std::optional<Bytes> old_bytes;
    std::vector<obj_meta::DecodedRecord> records;
    auto read = co_await read_whole(dst_meta);
    if (read) {
        old_bytes = *read;
        auto decoded = obj_meta::decode_all(std::move(read).value());
        if (!decoded) {
            co_return unexpected(std::move(decoded).error().with_location(dst_volume, dst_path));
        }
        records = std::move(decoded).value();
    } else if (read.error().code != ENOENT) {
        co_return unexpected(io_error(read.error()));
    }

    // Merge: every stored version but the one with the new id, then the new one, newest
    // first; a version with the same time as the new one stays before it.
    bool replaced = false;
    std::string old_data_dir;
    std::vector<FileInfo> versions;
    versions.reserve(records.size() + 1);
    for (obj_meta::DecodedRecord& r : records) {
        if (id_bytes(r.version_id) == new_id) {
            if (!replaced && !r.data_dir.empty() && r.data_dir != fi.data_dir) {
                old_data_dir = r.data_dir;
            }
            replaced = true;
            continue;
        }
        versions.push_back(obj_meta::file_info_from_record(std::move(r), dst_volume, dst_path));
    }
    versions.push_back(fi);
    std::stable_sort(versions.begin(), versions.end(), [](const FileInfo& a, const FileInfo& b) {
        return a.mod_time_ms > b.mod_time_ms;
    });
    ZV_CO_TRY(obj_meta::EncodedObjMeta encoded, obj_meta::encode_versions(versions));

    std::string src = file_path(src_volume, src_path);
    auto made_src = co_await create_dirs(src, false);
    if (!made_src) co_return unexpected(io_error(made_src.error()));
    std::string staged_meta = src + "/" + std::string(kMetaFile);

    // Everything that must be durable before the one visible step is done at once: the
    // staged metadata, the destination directories, the backup of a replaced version and
    // the staged data directory's entries. None of it is visible to readers yet.
    std::optional<Bytes> backup;
    if (replaced) backup = old_bytes;
    bool move_data = false;
    std::vector<Task<Result<void, IoError>>> steps;
    steps.push_back(write_staged_meta(staged_meta, std::move(encoded)));
    if (!fi.data_dir.empty()) steps.push_back(prepare_data_dir(src + "/" + fi.data_dir, &move_data));
    steps.push_back(prepare_destination(dst, std::move(backup)));
    std::vector<Result<void, IoError>> done = co_await when_all(std::move(steps));
    for (Result<void, IoError>& r : done) {
        if (!r) co_return unexpected(std::move(r).error());
    }

    // The data arrives before the metadata that refers to it: a crash in between leaves
    // a directory no version names, and the old versions readable.
    if (move_data) {
        auto moved = co_await rename_at(AT_FDCWD, src + "/" + fi.data_dir, AT_FDCWD,
                                        dst + "/" + fi.data_dir);
        if (!moved) co_return unexpected(io_error(moved.error()));
    }
    // The one step that changes what readers see.
    auto renamed = co_await rename_at(AT_FDCWD, staged_meta, AT_FDCWD, dst_meta);
    if (!renamed) co_return unexpected(io_error(renamed.error()));
    // Both renames into the object directory become durable here.
    ZV_CO_TRY_VOID(co_await fsync_dir(dst));

    // The staging directory goes when nothing else is left in it.
    (void)co_await unlink_at(AT_FDCWD, src, AT_REMOVEDIR);
    co_return RenameDataResp{{}, std::move(old_data_dir)};
}

}  // namespace zendrova_io
