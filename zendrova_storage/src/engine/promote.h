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
#include <set>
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
//   commit failed are left as their failure left them (logged, not reported to the caller).
// - Fewer: every disk that committed undoes exactly this commit (`delete_version` with
//   `undo_commit`): a version this commit replaced comes back, one it added beside older
//   versions goes and the older ones stay, an object it created is removed. Undo failures
//   are ignored. The source path is then removed on every disk (the undo has already sent
//   the committed disks' copy of the data to the trash). Returns KeyConflict (dst_path,
//   and the object a disk named) when a disk refused the key's place (FileAlreadyExists:
//   an object above or below the key); otherwise the error of the lowest failing disk
//   position (not the earliest in time), or QuorumLost when no disk failed (quorum above
//   the disk count). The callers have found the destination volume before: when most
//   disks answer that it is missing, the bucket went away (BucketNotFound dst_volume);
//   a disk that lacks it otherwise is an unavailable disk (InsufficientOnlineDrives
//   naming it, see write_failure). Each failing disk is logged.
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
// as the new version of `bucket`/`key`: promote_versions, except that a missed quorum
// gives the upload back, so that the client can complete it again.
//
// On success it is promote_versions: the upload's directory is removed on every disk (a
// lock that is not proven leaves it, and everything else, as it is).
// After a missed quorum, on every disk that committed, the upload's data directory (the
// parts and their sidecars) is first moved back from the object into the upload's
// directory, then the commit is undone as promote_versions does (the undo finds no data
// directory left to trash): undo_commit_on with the part locks `held_parts`, so a disk
// whose moved data holds a part not among them keeps its commit for a later take-back.
// Then on every disk of the set the session record is written back as the upload's
// "obj.meta" (`session_records[i]` on disk i; a local commit that failed late has already
// replaced it there with the staged record). Nothing is removed. Failures of these steps
// are ignored: a disk whose data could not be moved back has that copy of the parts
// trashed by the undo. Returns the error promote_versions would. Suspends; takes no lock
// (the caller holds the object's lock and the locks of the parts `held_parts`).
// REQUIRES: records.size() == session_records.size() == disks.size().
zendrova_io::Task<zendrova_io::Result<void, StorageError>> promote_upload(
    SetDisks disks, std::string upload_path, std::vector<zendrova_io::FileInfo> records,
    std::vector<zendrova_io::FileInfo> session_records, std::string bucket, std::string key,
    size_t quorum, CommitScope& committing, std::set<uint32_t> held_parts);

// Takes back one disk's commit of `record` into `dst_volume`/`dst_path` (delete_version
// with `undo_commit`: a version the commit replaced comes back from the backup, one it
// added goes, an object it created is removed). With `upload_path` (an upload's directory
// in ".zendrova.multipart" whose data directory the commit moved into the object), that
// data directory is first moved back there, so the undo leaves the upload whole: as a
// whole, or part by part beside parts uploaded again since (merge_upload_data_on). The
// parts' files move only under their locks: when the moved data directory holds a part
// whose number is not in `held_parts` (an UploadPart of it may be under way), nothing is
// done on this disk, and its commit stays for a later take-back. The undo carries `lock`,
// the object's lock (the disk refuses it once its lock table no longer holds that). Every
// result is ignored. Suspends; takes no lock (the caller holds the object's lock and the
// locks of the parts `held_parts`).
zendrova_io::Task<void> undo_commit_on(zendrova_io::StorageBackend* disk,
                                       zendrova_io::FileInfo record, std::string dst_volume,
                                       std::string dst_path, std::optional<std::string> upload_path,
                                       std::set<uint32_t> held_parts, zendrova_io::WriteLock lock);

// Removes `path` of `volume` recursively on every disk at once (a local disk moves it to
// its trash) and waits for every answer. Every failure, "not found" included, is
// ignored: a path whose removal failed stays behind. Suspends; never fails.
zendrova_io::Task<void> cleanup_src(SetDisks disks, std::string volume, std::string path);

}  // namespace zendrova_storage
