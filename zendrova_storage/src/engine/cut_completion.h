#pragma once

// What a multipart completion that died part-way left of an upload on the disks of its
// set, and the steps that carry such a completion forward.
//
// One disk's commit of a completion (rename_data) moves the upload's data directory (the
// parts and their sidecars) from the upload's directory into the object's, then makes
// the object's record name it; the upload's directory, its record among it, goes only
// after every disk committed. A process that dies in between leaves each disk in one of
// these states, independently of the others:
//   - nothing moved: the data directory is in the upload;
//   - moved, not named: the data directory is under the object, no record names it;
//   - committed: the object's record names it as well;
//   - finished: committed, and the upload's directory is gone.
// While the upload's record still stands the completion is carried forward by the next
// completion of the upload: every disk that holds the data directory under the object
// hands its parts to that completion from there, and its commit, finding nothing to move,
// only writes the record that names them.

#include "engine/promote.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/types.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/error.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zendrova_storage {

class Engine;

// Where an upload's data directory is on each disk of its set.
struct UploadDataPlaces {
    // Disk i holds the data directory under the object (moved by a commit, or a commit's
    // undo that could not move it back).
    std::vector<bool> under_object;
    // Disk i also holds it in the upload: parts uploaded again after the move.
    std::vector<bool> in_upload;
    // Disks whose record of the object names the upload's version with that data
    // directory (looked for only where some disk holds it under the object).
    size_t committed = 0;
    // One of those records, the first in set order.
    std::optional<zendrova_io::FileInfo> committed_record;

    bool any_under_object() const;
};

// Looks on every disk of `disks` (the set of bucket/key, in set order) for the data
// directory `record.data_dir` of the upload at `upload_path` (in ".zendrova.multipart"),
// under the object and in the upload, and, where some disk holds it under the object,
// for the object's record of `record.version_id` naming it. A disk that fails to answer
// counts as not holding it. Changes nothing. Suspends; takes no lock (the caller holds
// the object's lock).
zendrova_io::Task<UploadDataPlaces> find_upload_data(SetDisks disks, std::string bucket,
                                                     std::string key, std::string upload_path,
                                                     zendrova_io::FileInfo record);

// The numbers of the parts (shard or sidecar) that the directory `dir` of `volume` holds
// on `disk`; none when it cannot be listed. Suspends; takes no lock.
zendrova_io::Task<std::set<uint32_t>> part_numbers_in(zendrova_io::StorageBackend* disk,
                                                      std::string volume, std::string dir);

// The numbers of the parts that the upload's data directory `data_dir` holds on any disk
// of `disks` (the set of bucket/key), in the upload (at `upload_path`) and, where `places`
// has it, under the object. Suspends; takes no lock.
zendrova_io::Task<std::set<uint32_t>> upload_part_numbers(SetDisks disks, UploadDataPlaces places,
                                                          std::string bucket, std::string key,
                                                          std::string upload_path,
                                                          std::string data_dir);

// Part locks of one upload that a merge of moved parts holds: an UploadPart holds its
// part's lock from before it clears the part's files until its sidecar is written, so a
// merge that moves a part's files only under that lock never meets a part half
// replaced. Lock order: the object's lock, then part locks (as a completion takes them);
// an UploadPart waits for no other lock while it holds its own.
struct HeldParts {
    std::vector<LockGuard> guards;
    std::set<uint32_t> numbers;  // the parts whose lock is held, by this or by the caller
};

// Takes the locks of the parts `numbers` of the upload `upload_id` of bucket/key, all at
// once, each within the usual time limit. A part whose lock was not got is left out of
// the result (its files stay where they are for a later merge). REQUIRES: the caller
// holds the object's lock and no lock of these parts. Suspends.
zendrova_io::Task<HeldParts> lock_parts(Engine& engine, std::string bucket, std::string key,
                                        std::string upload_id, std::set<uint32_t> numbers);

// On every disk that holds the data directory both under the object and in the upload
// (`places`), moves the parts that only the object's copy holds whole into the upload's
// and removes the object's copy, so that the commit can move the upload's copy in again
// (merge_upload_data_on, with the part locks `locked`). Failures are ignored: the commit
// of a disk whose object copy is still there fails, and its parts stay where they are.
// Suspends; takes no lock (the caller holds the object's lock and the parts' locks).
zendrova_io::Task<void> merge_upload_data(SetDisks disks, UploadDataPlaces places,
                                          std::string bucket, std::string key,
                                          std::string upload_path, std::string data_dir,
                                          std::set<uint32_t> locked);

// One disk's merge: moves the parts that only `from` (in `bucket`, the object's copy of
// the data directory) holds whole into `to` (the upload's copy, in ".zendrova.multipart")
// and removes `from` once every such part moved. A part counts as held whole by a copy
// that has its sidecar (written after the shard); the upload's whole part wins, being the
// later upload. Only when the caller holds the lock of every part `from` holds (their
// numbers in `locked`): otherwise nothing is touched and false is returned, the object's
// copy staying for a later merge. Failures stop the merge and leave `from` in place.
// Suspends; takes no lock (the caller holds the object's lock).
zendrova_io::Task<bool> merge_upload_data_on(zendrova_io::StorageBackend* disk, std::string bucket,
                                             std::string from, std::string to,
                                             std::set<uint32_t> locked);

}  // namespace zendrova_storage
