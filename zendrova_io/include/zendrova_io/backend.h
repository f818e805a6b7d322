#pragma once

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrova_io/types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_io {

// The options of `delete_version`. `reserved` travels to every implementation and is
// read by none; `undo_commit` undoes the commit of the given version instead of deleting
// the object, and `undone` is what that commit did on the disk (its RenameDataResp's
// effect), which bounds what the undo may take away.
struct DeleteOptions {
    bool reserved = false;
    bool undo_commit = false;
    CommitEffect undone = CommitEffect::Replaced;

    bool operator==(const DeleteOptions&) const = default;
};

// The options of `update_metadata`; its one field travels and is read by no
// implementation.
struct UpdateOptions {
    bool reserved = false;

    bool operator==(const UpdateOptions&) const = default;
};

// One entry of a walk: the object's key (its path inside the volume) and its newest
// version record, without inline data.
using WalkEntry = std::pair<std::string, FileInfo>;

// A disk's answer to `read_version_file`: the object's whole "obj.meta" (`file`, a local
// disk), which the reader decodes itself with obj_meta::read_version_of, or else the
// version already decoded (`decoded`, never null then).
struct VersionFile {
    Bytes file;
    std::unique_ptr<FileInfo> decoded;
};

// The interface of one disk, local or remote. The engine reaches every disk of the
// cluster, its own and its peers', only through it.
//
// A backend belongs to one runtime thread and is held there through an Rc (no atomic
// counts); it is never passed to another thread. Several tasks of that thread may run
// operations on one backend at the same time, interleaved. Every operation but `label`
// suspends and completes on the calling thread with its value or an IoError.
//
// "volume" is a directory directly under the disk root (a bucket or a system volume);
// "path" is a "/"-separated path inside it. Across the internode RPC only VolumeNotFound,
// VolumeExists, VolumeNotEmpty, FileNotFound, FileAlreadyExists and LockNotHeld keep their
// kind; callers that branch on a kind use only these six.
//
// The operations that change a key's versions (rename_data, delete_version, delete_batch)
// carry the lock of their write (WriteLock). A disk that answers to a lock table applies
// such an operation only if, at the instant it makes the change readers see, the table
// holds that lock (LeaseTable::holds); otherwise it changes nothing and fails with
// LockNotHeld. An empty lock is applied unchecked.
//
// Arguments are taken by value: they live in the operation's coroutine frame for as long
// as it runs.
class StorageBackend {
public:
    virtual ~StorageBackend() = default;

    // A short text that names the disk in messages. Does not suspend.
    virtual std::string label() const = 0;

    // Capacity, inode counts and identity of the disk.
    virtual Task<Result<DiskInfo, IoError>> disk_info() = 0;

    // Creates the volume. VolumeExists when it is there.
    virtual Task<Result<void, IoError>> make_vol(std::string volume) = 0;

    // The volumes of the disk, without the system volumes, unsorted.
    virtual Task<Result<std::vector<VolInfo>, IoError>> list_vols() = 0;

    // VolumeNotFound when the volume is absent.
    virtual Task<Result<VolInfo, IoError>> stat_vol(std::string volume) = 0;

    // Removes an empty volume; with `force` also a non-empty one. VolumeNotFound,
    // VolumeNotEmpty.
    virtual Task<Result<void, IoError>> delete_vol(std::string volume, bool force) = 0;

    // The names in one directory, at most `count` of them (0: no limit), unsorted. A
    // missing directory gives an empty list.
    virtual Task<Result<std::vector<std::string>, IoError>> list_dir(std::string volume,
                                                                     std::string dir,
                                                                     uint32_t count) = 0;

    // A stream of the bytes [offset, offset + length) of a file. FileNotFound.
    virtual Task<Result<ByteStreamPtr, IoError>> read_file_stream(std::string volume,
                                                                  std::string path, uint64_t offset,
                                                                  uint64_t length) = 0;

    // The most bytes a stream of read_file_stream holds that its reader has not read yet
    // (what a peer sends ahead of the reader). A reader that charges the memory it holds
    // charges this much per stream it opens, before opening it. A local stream reads only
    // when asked: none.
    virtual uint64_t stream_read_ahead() const { return 0; }

    // Creates or truncates the file and returns its writer; the sink's `finish` fails
    // unless exactly `size` bytes were written, and makes the file durable.
    virtual Task<Result<ByteSinkPtr, IoError>> create_file_writer(std::string volume,
                                                                  std::string path,
                                                                  uint64_t size) = 0;

    // Moves a file or directory, creating the destination's parent directories.
    // FileNotFound for a missing source.
    virtual Task<Result<void, IoError>> rename_file(std::string src_volume, std::string src_path,
                                                    std::string dst_volume,
                                                    std::string dst_path) = 0;

    // Success when the path exists (any kind of entry). FileNotFound.
    virtual Task<Result<void, IoError>> check_file(std::string volume, std::string path) = 0;

    // Removes a file or an empty directory; with `recursive` a directory with its
    // content. FileNotFound.
    virtual Task<Result<void, IoError>> delete_(std::string volume, std::string path,
                                                bool recursive) = 0;

    // Removes each object as a whole, each under its own write lock `locks[i]`; one result
    // per path, in the order of `paths` (FileNotFound for an object without metadata,
    // LockNotHeld for one whose lock is not held). A volume that fails its check, or
    // `locks` of another length than `paths` (InvalidArgument), fails the whole call.
    // `flag` is not read.
    virtual Task<Result<std::vector<Result<void, IoError>>, IoError>> delete_batch(
        std::string volume, std::vector<std::string> paths, bool flag,
        std::vector<WriteLock> locks) = 0;

    // Replaces the object's metadata by a record holding `fi` alone. `reserved` is not
    // read. In a bucket volume, FileAlreadyExists (naming the object or file in the way)
    // when the key's place is taken, as for rename_data.
    virtual Task<Result<void, IoError>> write_metadata(std::string reserved, std::string volume,
                                                       std::string path, FileInfo fi) = 0;

    // The newest version, or the one with `version_id`. FileNotFound when the object has
    // no metadata (also when its path runs through a file), FileVersionNotFound when the
    // id is not among its versions. Inline data only with `read_data`. `reserved` is not
    // read.
    virtual Task<Result<FileInfo, IoError>> read_version(std::string reserved, std::string volume,
                                                         std::string path,
                                                         std::optional<std::string> version_id,
                                                         bool read_data) = 0;

    // read_version in the form a quorum read of an erasure set takes, so that copies of one
    // file alike on several disks can be decoded once: a disk that holds the file itself
    // hands it out whole, with the errors read_version has before decoding it; any other
    // answers as read_version does (the default).
    virtual Task<Result<VersionFile, IoError>> read_version_file(
        std::string volume, std::string path, std::optional<std::string> version_id,
        bool read_data) {
        Task<Result<FileInfo, IoError>> read = this->read_version(
            "", std::move(volume), std::move(path), std::move(version_id), read_data);
        Result<FileInfo, IoError> got = co_await std::move(read);
        if (!got) co_return unexpected(std::move(got).error());
        co_return VersionFile{Bytes(), std::make_unique<FileInfo>(std::move(got).value())};
    }

    // The objects below `dir`, in ascending key order, each after `marker` and beginning
    // with `prefix`, at most `limit` of them; recursive descends into directories that
    // hold no object.
    virtual Task<Result<std::vector<WalkEntry>, IoError>> walk_dir(
        std::string volume, std::string dir, bool recursive, std::string prefix,
        std::optional<std::string> marker, std::optional<size_t> limit) = 0;

    // The same as write_metadata; `options` are not read.
    virtual Task<Result<void, IoError>> update_metadata(std::string volume, std::string path,
                                                        FileInfo fi, UpdateOptions options) = 0;

    // Removes the object as a whole, or with `options.undo_commit` undoes the commit of
    // `fi` by rename_data, which did `options.undone` on this disk; under the write lock
    // `lock` (LockNotHeld). The undo takes back that commit and nothing else, and never
    // removes what it cannot give back: the undo of a commit that replaced a version
    // restores the backup that commit wrote, and fails, changing nothing, when the backup
    // there is not that one; the undo of a commit that added a version removes that
    // version only, and fails, changing nothing, when no other version is left; only the
    // undo of a commit that created the object removes it (when nothing else is left).
    // An undo whose version the record does not hold (the commit did not take effect
    // there, or was undone already) succeeds and changes nothing. In a bucket volume, where
    // keys never nest, removing the object (whole, or the undo of its creation) removes the
    // key's whole directory, data directories no record names included; removing a key
    // that has no object there (FileNotFound) still removes what its writes left in its
    // directory (data directories, backups), and the directory when nothing else is in it,
    // unless an object lies above the key (at a proper prefix ending at a "/"): the key's
    // directory is then that object's, or lies in it, and nothing is removed; an undo that takes
    // effect also removes the data directories no record names and other commits' temporary
    // backups. `flag` and `options.reserved` are not read.
    virtual Task<Result<void, IoError>> delete_version(std::string volume, std::string path,
                                                       FileInfo fi, bool flag,
                                                       DeleteOptions options, WriteLock lock) = 0;

    // Commits a staged version: merges `fi` into the destination's metadata and moves its
    // data directory from the source (a system volume) into place. Into a bucket volume the
    // commit is refused with FileAlreadyExists (volume, and the key of the object in the
    // way) when the key cannot hold an object there: an object above it (at a proper
    // prefix ending at a "/"), or, where the key's directory holds no metadata of its own,
    // an object below it; or (naming that file instead) a file on the key's path, where a
    // directory of the key's should be: the key or a prefix of it that is no directory on
    // this disk, such as a data directory's shard file. The check and the step that makes
    // the version visible exclude every other such step for the same key and the keys
    // above and below it on the disk.
    // From the staging volume, a data directory that `fi` names must be in the source or
    // already in the destination (moved there by a commit of the same version cut short);
    // where it is in neither, the disk holds none of the version's data and the commit
    // fails with FileNotFound, changing nothing.
    // From the multipart volume (a completion; the source is the upload's directory) the
    // upload is left whole: its session record, parts and sidecars stay where they are.
    // The new data directory `fi.data_dir` (which must differ from the upload's own, the
    // one its record "obj.meta" in the source names) is made of one hard link to the shard
    // file "part.<n>" of each part `fi.parts` lists, and nothing else; no byte is copied.
    // A listed part whose shard file the upload lacks, or an upload the disk does not hold,
    // fails the commit with FileNotFound, changing nothing. The new directory and its
    // entries are durable before the record that names it can be read; a crash before that
    // leaves at worst a directory no record names (in the upload or under the object).
    // Under the write lock `lock`: LockNotHeld, changing nothing, when it is not held.
    // A commit that fails for any reason (refused, or a step that fails) leaves the key's
    // "obj.meta" and "obj.meta.bkp" byte for byte as they were. The answer says what the
    // commit did to the key's record (CommitEffect), which its undo needs. In a bucket
    // volume a commit that takes effect removes other commits' temporary backups from the
    // object's directory, and answers the data directories there that neither the record
    // nor the backup names once it is in place (unnamed_data_dirs), for the caller to
    // remove once the commit is acknowledged.
    virtual Task<Result<RenameDataResp, IoError>> rename_data(std::string src_volume,
                                                              std::string src_path, FileInfo fi,
                                                              std::string dst_volume,
                                                              std::string dst_path,
                                                              WriteLock lock) = 0;

    // Success when the file exists; `fi` is not used.
    virtual Task<Result<void, IoError>> verify_file(std::string volume, std::string path,
                                                    FileInfo fi) = 0;

    // The disk's format record; absent on an unformatted disk.
    virtual Task<Result<std::optional<FormatJson>, IoError>> read_format() = 0;

    // Replaces the format record atomically.
    virtual Task<Result<void, IoError>> write_format(FormatJson format) = 0;

    // Replaces a whole file atomically, creating parent directories.
    virtual Task<Result<void, IoError>> write_file(std::string volume, std::string path,
                                                   Bytes bytes) = 0;

    // The whole file; absent when it does not exist.
    virtual Task<Result<std::optional<Bytes>, IoError>> read_file(std::string volume,
                                                                  std::string path) = 0;

    // Creates the directory and its missing ancestors.
    virtual Task<Result<void, IoError>> make_dir_all(std::string volume, std::string path) = 0;
};

}  // namespace zendrova_io
