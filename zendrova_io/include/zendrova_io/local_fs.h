#pragma once

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/backend.h"
#include "zendrova_io/error.h"
#include "zendrova_io/lease_table.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/descriptors.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrova_io/types.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_io {

namespace local_fs {
class PlaceLocks;
class VolumeDirs;
}  // namespace local_fs

// The most volume directories one backend keeps open for reads of metadata, beside its
// root. They stay open between requests, outside what requests are admitted against, so
// the process reserves descriptors for them (see runtime/descriptors.h).
inline constexpr std::size_t kKeptVolumeDirs = 3;

// A delete_batch removes delete_batch_width() of its keys at once on one disk, and the
// removal of one key holds at most kBatchEntryDescriptors at once: the two parents of the
// move of its directory to the trash, or, for a key without a record, its directory and
// either those two or the looks above it. With the volume's own, the whole batch holds at
// most delete_batch_descriptors(), whatever the number of its keys.
//
// The width is sized by the process's descriptor budget (runtime/descriptors.h): a batch
// holds at most a kDeleteBatchBudgetShare-th of it on one disk, and never removes fewer
// than kMinBatchEntriesInFlight keys at once. Many at once is what makes a batch of many
// keys cheap: each removal waits on the disk between its steps (the metadata read, the
// unlink and the sync of the key's directory, the move to the trash), and keys removed a
// few at a time wait one after the other, the ring's workers and the loop going idle and
// waking again at each step.
inline constexpr std::size_t kBatchEntryDescriptors = 3;
inline constexpr std::size_t kMinBatchEntriesInFlight = 4;
inline constexpr std::size_t kDeleteBatchBudgetShare = 128;

// The keys a delete_batch removes at once on one disk, from the descriptor budget now.
// Inline, so that what charges a batch (the engine, the S3 admission) needs no disk code.
inline std::size_t delete_batch_width() {
    const std::size_t share = descriptor_budget() / kDeleteBatchBudgetShare;
    const std::size_t fit = share > 1 ? (share - 1) / kBatchEntryDescriptors : 0;
    return std::max(kMinBatchEntriesInFlight, fit);
}
// The most a delete_batch holds at once on one disk: the volume and each key in flight.
inline std::size_t delete_batch_descriptors() {
    return 1 + delete_batch_width() * kBatchEntryDescriptors;
}

// The StorageBackend of one local data directory ("disk"). Layout under `root`:
//
//   .zendrova.format.json          the disk's format record (pretty JSON)
//   .zendrova.trash/<32 hex>       entries moved out of the way, emptied by quib-purge
//   .zendrova.sys/                 system volume: the engine's own objects
//   .zendrova.staging/             system volume: versions being written
//   .zendrova.multipart/           system volume: multipart upload sessions
//   <bucket>/<key segments...>/    one directory per object, holding
//       obj.meta                   all versions, newest first, inline data in its tail
//       obj.meta.bkp               the previous obj.meta, left by a commit that replaced
//                                  a version with the same id
//       <data dir uuid>/part.N     the shard files of one erasure-coded version
//   .<name>.<32 hex>.tmp           temporary file of an atomic replacement; in an object's
//                                  directory also a commit's new obj.meta.bkp before it
//                                  goes in place, and the one it replaced until the commit
//                                  is done
//
// What a crash leaves in an object's directory (temporary backups, data directories no
// record names) goes with the key's next commit, take-back or delete (local_fs/leftovers.h).
//
// Every file I/O goes through the thread's io_uring runtime; directory listings and
// statvfs run on the runtime's blocking worker. Every runtime thread opens its own backend
// on the same directory and peers reach it through the RPC server; writers of one object
// are kept apart by the engine's distributed locks, and every metadata replacement is one
// rename of a complete, synced file, so readers on any thread see the old or the new file
// whole. The one lock the disk takes itself keeps keys from nesting: writers of a key and
// of a key above or below it take different distributed locks, so every step that can
// create an object's "obj.meta" in a bucket volume (rename_data, write_metadata,
// update_metadata) checks the key's place and makes the object visible while it holds
// the key's place in a table that all the process's backends of the disk share (see
// local_fs/place.h). A key may hold an object only when no key above it (a proper prefix
// ending at a "/") holds one and, when its directory is there without "obj.meta", no
// directory below it holds "obj.meta"; otherwise the step fails with FileAlreadyExists
// naming the object in the way, and leaves the disk as it found it. The prune of the
// directories a removed object leaves empty holds that key's place too, so a commit never
// makes its object visible in a directory a prune has just removed. System volumes are
// not checked.
//
// Every volume and path is checked before it touches the disk: a volume must be one
// non-empty segment (not "." or ".."), a path must not start with "/" nor hold a "." or
// ".." segment or a NUL, and a data directory name must be a canonical lowercase UUID;
// anything else is InvalidArgument. These are the last line of defence; the engine
// checks names too.
//
// The operations that change a key's versions are applied only under their write's lock
// (see StorageBackend): with a lease table (the lock table of the node, given to open),
// rename_data, delete_version (whole or undo) and delete_batch ask it whether it holds
// the operation's WriteLock right before the step that changes what readers see, and
// fail with LockNotHeld, changing nothing, when it does not. rename_data asks before it
// changes anything and again under the key's place, with nothing but its renames after
// it; the whole-object delete right before "obj.meta" goes; the undo first and right
// before the backup comes back, the record is rewritten or the object removed;
// delete_batch per key. A late operation of a write that lost its lock thus never lands
// after the next writer's. A disk opened without a table (tools, tests of the disk alone)
// applies every operation.
class LocalFsBackend final : public StorageBackend {
public:
    // Opens the disk at `root`: creates the root and its ancestors, then the trash and
    // the three system volumes (existing ones are fine; new ones get mode 0700), starts the purge
    // worker if it is not running, and queues what an earlier run left in the trash. Blocking;
    // called by each runtime thread at start. Fails with the operating-system error of the first
    // directory it could not create (directories made before it stay). `leases` is the lock
    // table the operations of writes are checked against (none: every one is applied).
    static Result<LocalFsBackend, IoError> open(std::string root,
                                                std::shared_ptr<const LeaseTable> leases = nullptr);

    LocalFsBackend(LocalFsBackend&&) noexcept;
    LocalFsBackend& operator=(LocalFsBackend&&) noexcept;
    ~LocalFsBackend() override;

    const std::string& root() const { return root_; }
    const std::string& trash() const { return trash_; }

    // Moves into the trash every entry directly in `volume` whose newest modification
    // time (its own, and for a directory that of everything below it) lies before
    // `before` and that no file writer of this process holds (StagingHold), and returns
    // how many it moved. For the leftovers of writes whose process died, or whose peer
    // died while writing through this node: `before` must lie far enough back that a
    // live write, which touches its files as it writes, a commit or a part placement
    // after its writers closed, has touched them since; a write whose client trickles
    // its body may touch nothing for longer, and its open writer keeps it. Sound only
    // because the process holds its data directories alone: every writer of them is one
    // of its own. Blocking (run it on the blocking worker while the disk serves); any
    // thread. Errors: InvalidArgument for a bad volume name, Io when the volume cannot be
    // listed or an entry not moved.
    Result<size_t, IoError> sweep_stale(std::string_view volume,
                                        std::chrono::system_clock::time_point before) const;

    // "local_fs:" + root.
    std::string label() const override;

    Task<Result<DiskInfo, IoError>> disk_info() override;
    Task<Result<void, IoError>> make_vol(std::string volume) override;
    Task<Result<std::vector<VolInfo>, IoError>> list_vols() override;
    Task<Result<VolInfo, IoError>> stat_vol(std::string volume) override;
    Task<Result<void, IoError>> delete_vol(std::string volume, bool force) override;
    Task<Result<std::vector<std::string>, IoError>> list_dir(std::string volume, std::string dir,
                                                             uint32_t count) override;
    Task<Result<ByteStreamPtr, IoError>> read_file_stream(std::string volume, std::string path,
                                                          uint64_t offset,
                                                          uint64_t length) override;
    Task<Result<ByteSinkPtr, IoError>> create_file_writer(std::string volume, std::string path,
                                                          uint64_t size) override;
    Task<Result<void, IoError>> rename_file(std::string src_volume, std::string src_path,
                                            std::string dst_volume, std::string dst_path) override;
    Task<Result<void, IoError>> check_file(std::string volume, std::string path) override;
    Task<Result<void, IoError>> delete_(std::string volume, std::string path,
                                        bool recursive) override;
    Task<Result<std::vector<Result<void, IoError>>, IoError>> delete_batch(
        std::string volume, std::vector<std::string> paths, bool flag,
        std::vector<WriteLock> locks) override;
    Task<Result<void, IoError>> write_metadata(std::string reserved, std::string volume,
                                               std::string path, FileInfo fi) override;
    Task<Result<FileInfo, IoError>> read_version(std::string reserved, std::string volume,
                                                 std::string path,
                                                 std::optional<std::string> version_id,
                                                 bool read_data) override;
    // The file itself (see StorageBackend::read_version_file); `version_id` and
    // `read_data` are the decoder's to apply.
    Task<Result<VersionFile, IoError>> read_version_file(std::string volume, std::string path,
                                                         std::optional<std::string> version_id,
                                                         bool read_data) override;
    Task<Result<std::vector<WalkEntry>, IoError>> walk_dir(std::string volume, std::string dir,
                                                           bool recursive, std::string prefix,
                                                           std::optional<std::string> marker,
                                                           std::optional<size_t> limit) override;
    Task<Result<void, IoError>> update_metadata(std::string volume, std::string path, FileInfo fi,
                                                UpdateOptions options) override;
    Task<Result<void, IoError>> delete_version(std::string volume, std::string path, FileInfo fi,
                                               bool flag, DeleteOptions options,
                                               WriteLock lock) override;
    Task<Result<RenameDataResp, IoError>> rename_data(std::string src_volume, std::string src_path,
                                                      FileInfo fi, std::string dst_volume,
                                                      std::string dst_path,
                                                      WriteLock lock) override;
    Task<Result<void, IoError>> verify_file(std::string volume, std::string path,
                                            FileInfo fi) override;
    Task<Result<std::optional<FormatJson>, IoError>> read_format() override;
    Task<Result<void, IoError>> write_format(FormatJson format) override;
    Task<Result<void, IoError>> write_file(std::string volume, std::string path,
                                           Bytes bytes) override;
    Task<Result<std::optional<Bytes>, IoError>> read_file(std::string volume,
                                                          std::string path) override;
    Task<Result<void, IoError>> make_dir_all(std::string volume, std::string path) override;

private:
    // --- The routines the operations share. ---

    // root + "/" + volume. REQUIRES: a checked volume.
    std::string vol_path(std::string_view volume) const;
    // The absolute path of `path` inside the volume (empty segments skipped; the empty
    // path is the volume directory). REQUIRES: a checked volume and path.
    std::string file_path(std::string_view volume, std::string_view path) const;
    // file_path + "/obj.meta".
    std::string meta_path(std::string_view volume, std::string_view path) const;

    // Checks the volume's name, then opens its directory (O_PATH), beneath the root: a
    // system volume is created on demand (a failure is Io); any other volume must exist as
    // a directory beneath the root, else VolumeNotFound; another error is Io. The
    // operation then works below this descriptor, so a volume removed meanwhile makes it
    // fail instead of coming back.
    Task<Result<Fd, IoError>> open_vol(std::string volume);
    // open_vol without keeping the descriptor.
    Task<Result<void, IoError>> require_vol(std::string volume);

    // Moves the file or directory `rel` (beneath `base`, a volume's descriptor) into the
    // trash under a new 32-digit name by one rename and hands it to the purge worker.
    // Returns the operating-system error of the rename.
    Task<Result<void, SysError>> move_to_trash(int base, std::string rel);

    // delete_ of one entry directly in a system volume without opening a descriptor, for
    // when the process has none left: the entry is examined, removed or moved into the
    // trash through the root's descriptor alone (the volume and the trash are resolved
    // as the disk made them; both are checked not to be symbolic links first). So the
    // clean-up of a failed write still removes its staging when the write failed for
    // want of descriptors. Errors as delete_.
    Task<Result<void, IoError>> delete_without_descriptors(std::string volume, std::string name,
                                                           bool recursive);

private:
    LocalFsBackend(std::string root, std::string trash, Fd root_fd,
                   std::shared_ptr<local_fs::PlaceLocks> places,
                   std::unique_ptr<local_fs::VolumeDirs> vol_dirs,
                   std::shared_ptr<const LeaseTable> leases);

    // Success when the operation under `lock` may change what readers see now: no lease
    // table, an empty lock, or a table that holds it; LockNotHeld otherwise. Does not
    // suspend.
    Result<void, IoError> check_lock(const WriteLock& lock) const;

    // The volume's directory for a read of metadata: open_vol's descriptor, kept for the
    // reads after it (see local_fs/vol_dirs.h). Errors as open_vol.
    Task<Result<std::shared_ptr<const Fd>, IoError>> open_vol_kept(std::string volume);

    // Removes the object as a whole under `lock` (checked right before "obj.meta" goes).
    Task<Result<void, IoError>> delete_object_scoped(int vol, std::string volume, std::string path,
                                                     WriteLock lock);
    // delete_object_scoped of a key of a bucket volume that holds no "obj.meta": removes
    // what the key's writes left in its directory (see local_fs/leftovers.h) under the
    // key's place and `lock`, and the directory when nothing else is in it; nothing when
    // an object lies above the key, or that cannot be told (looked up under the place).
    // Answers FileNotFound as for a key without a directory; LockNotHeld, changing
    // nothing, when there is something to remove and the lock is not held.
    Task<Result<void, IoError>> delete_unrecorded(int vol, std::string volume, std::string path,
                                                  WriteLock lock);
    // Under the key's place, once a take-back changed the record of the key at `dir` (a
    // path beneath the bucket volume `vol`): removes from its directory the temporary
    // backups and the data directories that neither `named` (what the record, and with
    // `backup_known` the backup, named before) nor "obj.meta.bkp" names. Failures are
    // ignored: the key's next write tries again.
    Task<void> clear_unnamed(int vol, std::string dir, std::vector<std::string> named,
                             bool backup_known);
    // read_version without the checks of the volume and path (done by the caller); `vol`
    // is the volume's descriptor.
    Task<Result<FileInfo, IoError>> read_version_in(int vol, std::string volume, std::string path,
                                                    std::optional<std::string> version_id,
                                                    bool read_data);
    Task<Result<void, IoError>> delete_batch_entry(int vol, std::string volume, std::string path,
                                                   WriteLock lock);
    Task<Result<void, IoError>> undo_commit(int vol, std::string volume, std::string path,
                                            FileInfo fi, CommitEffect undone, WriteLock lock);
    Task<Result<void, IoError>> write_single_version(std::string volume, std::string path,
                                                     FileInfo fi);
    Task<Result<void, IoError>> walk_inner(int vol, std::string volume, std::string dir,
                                           const std::string& prefix,
                                           const std::optional<std::string>& marker,
                                           std::optional<size_t> limit, bool recursive,
                                           std::vector<WalkEntry>& out);

    std::string root_;
    std::string trash_;
    Fd root_fd_;  // the root directory, O_PATH: every path is resolved beneath it
    std::shared_ptr<local_fs::PlaceLocks> places_;    // the disk's table of held key places
    std::unique_ptr<local_fs::VolumeDirs> vol_dirs_;  // volume directories kept open
    std::shared_ptr<const LeaseTable> leases_;        // the node's lock table, or none
};

// The reader of one byte range of a local file, opened with O_DIRECT. Each `read` is one
// positional read of at most 4 MiB at the current position straight into a pooled
// 4096-aligned buffer, handed to the caller as a chunk without a copy (the buffer goes
// back to the pool when the caller's last view is dropped). The range's offset and
// length must be multiples of the disk's logical block size: the stream neither checks
// nor adjusts them, and a misaligned read is the system's refusal as IoError::Io.
// Belongs to the runtime thread that created it.
class LocalFileStream final : public ByteStream {
public:
    static constexpr size_t kMaxChunk = 4194304;

    LocalFileStream(Fd file, uint64_t position, uint64_t end)
        : file_(std::move(file)), position_(position), end_(end) {}

    // The next chunk; empty at the end of the range, or when the file ends before it
    // (without an error: the consumer sees a short stream). On an error the position is
    // unchanged.
    Task<Result<Bytes, IoError>> read() override;

    // Reads straight into `buf` (which must satisfy the O_DIRECT rules too), without a
    // pool buffer and without the 4 MiB cap; yields the count placed at its start.
    Task<Result<size_t, IoError>> read_buffer(std::span<uint8_t> buf) override;

    uint64_t position() const { return position_; }

private:
    Fd file_;
    uint64_t position_;
    uint64_t end_;
};

// The mark that a writer of this process holds an entry of a volume (the first segment of
// the path it writes): the stale-entry sweep passes such an entry by, however old its
// files look. Process-wide; any thread. Move-only; the mark goes with the last holder.
class StagingHold {
public:
    StagingHold() = default;
    // Holds `entry` (an absolute path: the volume's directory and the entry's name).
    explicit StagingHold(std::string entry);
    StagingHold(StagingHold&& o) noexcept : entry_(std::move(o.entry_)) { o.entry_.clear(); }
    StagingHold& operator=(StagingHold&& o) noexcept;
    StagingHold(const StagingHold&) = delete;
    StagingHold& operator=(const StagingHold&) = delete;
    ~StagingHold() { release(); }

    // Whether some writer of the process holds `entry` now.
    static bool held(const std::string& entry);

private:
    void release();
    std::string entry_;  // empty: holds nothing
};

// The writer of one local file from its first byte, expecting exactly `expected` bytes.
// Writes go through the page cache; once kWriteBackStep bytes or more were written since,
// a write also starts the write-back of them (beside itself), so the disk works while the
// rest arrives and the final sync has little left. Only `finish` makes anything durable:
// it checks the count, then syncs (fsync, data and metadata) and closes the file. A failed `finish`
// stays failed: calling it again returns the first failure. The directory entry becomes durable
// with the directory syncs of the version commit. Belongs to the runtime thread that created it.
class LocalFileSink final : public ByteSink {
public:
    LocalFileSink(Fd file, uint64_t expected, StagingHold hold = {})
        : file_(std::move(file)), expected_(expected), hold_(std::move(hold)) {}

    // Writes all of `chunk` at the current offset. An empty chunk succeeds at once; a
    // non-empty one after finish fails with "write after finish". On an error the
    // counters are unchanged (part of the chunk may be on disk).
    Task<Result<void, IoError>> write_all(Bytes chunk) override;

    // Fails with "create_file_writer: wrote {written}/{expected}" (the file stays open)
    // when the count differs; otherwise syncs and closes the file.
    Task<Result<void, IoError>> finish() override;

    uint64_t written() const { return written_; }

    static constexpr uint64_t kWriteBackStep = 1024 * 1024;

private:
    std::optional<Fd> file_;
    uint64_t offset_ = 0;
    uint64_t write_back_from_ = 0;  // the bytes before it have their write-back started
    uint64_t expected_;
    uint64_t written_ = 0;
    std::optional<IoError> failed_;  // the failure of a finish that took the file
    StagingHold hold_;               // the written entry, kept from the sweep while the sink lives
};

}  // namespace zendrova_io
