#pragma once

#include "zendrova_io/backend.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/types.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_storage {

// The disks of one erasure set in set order (disk i holds erasure index i + 1). The
// handles are borrowed: the caller keeps every backend alive until the call returns.
// All run on the calling runtime thread.
using SetDisks = std::vector<zendrova_io::StorageBackend*>;

// Commits one prepared version on every disk of its set at once and makes the outcome
// all-or-nothing as far as the quorum allows.
//
// `records[i]` is disk i's copy of the version record (erasure index i + 1); the data is
// prepared under `src_volume`/`src_path` on every disk (a staging path in
// ".zendrova.staging" or an upload's directory in ".zendrova.multipart"). Each disk
// commits with `rename_data` into `dst_volume`/`dst_path`; all disks are waited for.
//
// - At least `quorum` commits: the writer's locks are proven (`committing.prove_held()`,
//   the step that turns the commit into an acknowledgement). When a lock is not, the call
//   fails with LockLost and changes nothing more: a reader that took the key meanwhile may
//   have taken the commit back on some disks and needs what this commit replaced there,
//   and the next reader does the same for the rest. Otherwise the data directories the
//   commits superseded (a replaced version with another data directory) go to each disk's
//   trash, the source path is removed on every disk, and the call succeeds. Disks whose
//   commit failed are left as their failure left them (not reported to the caller; logged
//   when the failure is a disk fault, see is_disk_fault).
// - Fewer: every disk that committed undoes exactly this commit (`delete_version` with
//   `undo_commit` and what that disk's commit answered it did): a version this commit
//   replaced comes back, one it added beside older versions goes and the older ones stay,
//   an object it created is removed. Undo failures are ignored: a disk that cannot give
//   back what the commit took keeps its record for the next write or read to settle. The
//   source path is then removed on every disk (the undo has already sent the committed
//   disks' copy of the data to the trash). Returns KeyConflict (dst_path, and the object a
//   disk named) when a disk refused the key's place (FileAlreadyExists: an object above or
//   below the key, or a file on the key's path); otherwise the error of the lowest failing
//   disk position (not the earliest in time), or QuorumLost when no disk failed (quorum
//   above the disk count). The callers have found the destination volume before: when most
//   disks answer that it is missing, the bucket went away (BucketNotFound dst_volume); a
//   disk that lacks it otherwise is an unavailable disk (InsufficientOnlineDrives naming
//   it, see write_failure). A failing disk is logged when it failed as a disk
//   (is_disk_fault).
//
// With quorum 0 the call succeeds whatever the disks answer (after the proof). Suspends;
// takes no lock: the caller holds the object's distributed lock around it, and
// `committing` (lent for the call) holds the locks that protect the commit (none for a
// record no reader ever takes back). Each disk's commit and undo carries the object's
// lock (CommitScope::write_lock): a disk whose lock table no longer holds it refuses
// them (LockNotHeld, a failed disk like any other; a missed quorum answers LockLost).
// REQUIRES: records.size() == disks.size().
zendrova_io::Task<zendrova_io::Result<void, StorageError>> promote_versions(
    SetDisks disks, std::string src_volume, std::string src_path,
    std::vector<zendrova_io::FileInfo> records, std::string dst_volume, std::string dst_path,
    size_t quorum, CommitScope& committing);

// The promotion of a multipart upload's directory `upload_path` (in ".zendrova.multipart")
// as the new version of `bucket`/`key`: promote_versions, except that the upload is never
// touched before the commit is acknowledged. Each disk's commit makes the version's data
// directory of hard links to the upload's listed parts and leaves the upload whole (see
// StorageBackend::rename_data), so a commit undone after a missed quorum, or taken back by
// a reader later, leaves nothing to give back: the upload stays exactly as it was for the
// client to complete again. On success (the locks proven) the upload's directory is
// removed on every disk, as promote_versions removes its source. Suspends; takes no lock
// (the caller holds the object's lock and the locks of the listed parts).
// REQUIRES: records.size() == disks.size(); every record names a data directory of its
// own (never the upload's).
zendrova_io::Task<zendrova_io::Result<void, StorageError>> promote_upload(
    SetDisks disks, std::string upload_path, std::vector<zendrova_io::FileInfo> records,
    std::string bucket, std::string key, size_t quorum, CommitScope& committing);

// Takes back one disk's commit of `record` into `dst_volume`/`dst_path`, which did
// `effect` there (delete_version with `undo_commit`: a version the commit replaced comes
// back from the backup it wrote, one it added goes, an object it created is removed; the
// committed data directory goes to the trash). The disk never removes what it cannot give
// back: a backup that is not the commit's, or an added version left alone, fails the undo
// and leaves the disk's record as it is. A completion's data directory holds only links
// to its upload's parts, so its upload stays whole. The undo carries `lock`, the object's
// lock (the disk refuses it once its lock table no longer holds that). Returns the disk's
// answer. Suspends; takes no lock (the caller holds the object's lock).
zendrova_io::Task<zendrova_io::Result<void, zendrova_io::IoError>> undo_commit_on(
    zendrova_io::StorageBackend* disk, zendrova_io::FileInfo record,
    zendrova_io::CommitEffect effect, std::string dst_volume, std::string dst_path,
    zendrova_io::WriteLock lock);

// Removes `path` of `volume` recursively on every disk at once (a local disk moves it to
// its trash) and waits for every answer. Every failure, "not found" included, is
// ignored: a path whose removal failed stays behind. Suspends; never fails.
zendrova_io::Task<void> cleanup_src(SetDisks disks, std::string volume, std::string path);

}  // namespace zendrova_storage
