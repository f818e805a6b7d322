#include "engine/promote.h"

#include "engine/disk_faults.h"
#include "zendrova_io/assert.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace zendrova_storage {

using zendrova_io::DeleteOptions;
using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::RenameDataResp;
using zendrova_io::Result;
using zendrova_io::Task;

namespace {

// The answers of one disk's failing call are dropped; the callers of these steps
// ignore them by contract.
Task<void> ignore_result(Task<Result<void, IoError>> op) { (void)co_await std::move(op); }

}  // namespace

Task<Result<void, IoError>> undo_commit_on(zendrova_io::StorageBackend* disk, FileInfo record,
                                           zendrova_io::CommitEffect effect, std::string dst_volume,
                                           std::string dst_path, zendrova_io::WriteLock lock) {
    Task<Result<void, IoError>> undo =
        disk->delete_version(std::move(dst_volume), std::move(dst_path), std::move(record), false,
                             DeleteOptions{false, true, effect}, std::move(lock));
    co_return co_await std::move(undo);
}

namespace {

// The promotion; with `keep_source` (an upload's completion) a missed quorum leaves the
// source as it is, without it the source goes on every path.
Task<Result<void, StorageError>> promote(SetDisks disks, std::string src_volume,
                                         std::string src_path, std::vector<FileInfo> records,
                                         std::string dst_volume, std::string dst_path,
                                         size_t quorum, bool keep_source, CommitScope& committing) {
    ZV_ASSERT(records.size() == disks.size(), "promote_versions: one record per disk");

    const zendrova_io::WriteLock lock = committing.write_lock();
    std::vector<Task<Result<RenameDataResp, IoError>>> commits;
    commits.reserve(disks.size());
    for (size_t i = 0; i < disks.size(); ++i) {
        commits.push_back(
            disks[i]->rename_data(src_volume, src_path, records[i], dst_volume, dst_path, lock));
    }
    // Named before it is awaited: g++ 12 mishandles temporaries that live across a
    // suspension point.
    Task<std::vector<Result<RenameDataResp, IoError>>> all_commits =
        zendrova_io::when_all(std::move(commits));
    std::vector<Result<RenameDataResp, IoError>> answers = co_await std::move(all_commits);

    // Disk order, not completion order, decides which failure is reported, so the same
    // set of failures always gives the same error. A disk that refused the key's place
    // (an object above or below it got there first) decides it: the key cannot hold an
    // object now, which is what the check before the upload answers too.
    std::vector<size_t> committed;
    std::optional<IoError> first_failure;
    size_t first_failed = 0;
    size_t volume_missing = 0;
    std::optional<std::string> place_taken;  // the object in the key's way
    for (size_t i = 0; i < answers.size(); ++i) {
        if (answers[i]) {
            committed.push_back(i);
            continue;
        }
        if (const auto* taken = answers[i].error().as<IoError::FileAlreadyExists>()) {
            if (!place_taken) place_taken = taken->path;
        } else if (answers[i].error().kind() == zendrova_io::IoErrorKind::VolumeNotFound) {
            ++volume_missing;
        }
        if (!first_failure) {
            first_failure = answers[i].error();
            first_failed = i;
        }
    }

    // Logged as the disk's fault: what is_disk_fault calls one, and a volume missing on a
    // disk while most disks hold it (reported as that disk unavailable, see below). An
    // answer a sound disk gives too (a part it lacks, a key's place taken, a bucket gone
    // from most disks) is the caller's to report, and blames no disk.
    for (size_t i = 0; i < answers.size(); ++i) {
        if (answers[i]) continue;
        const IoError& e = answers[i].error();
        const bool volume_lost = e.kind() == zendrova_io::IoErrorKind::VolumeNotFound &&
                                 2 * volume_missing <= disks.size();
        if (is_disk_fault(e) || volume_lost) {
            warn_disk_fault(disks[i]->label(), e, "commit", dst_volume, dst_path);
        }
    }

    if (committed.size() < quorum) {
        // Take back exactly this commit on the disks that made it, each as its commit
        // answered: the backend restores a version this record replaced, or removes only
        // this version when it was added beside others, so older versions of the object
        // stay readable; only where the commit created the object does it go.
        std::vector<Task<void>> undos;
        undos.reserve(committed.size());
        for (size_t i : committed) {
            undos.push_back(ignore_result(undo_commit_on(disks[i], records[i], answers[i]->effect,
                                                         dst_volume, dst_path, lock)));
        }
        Task<void> all_undos = zendrova_io::when_all(std::move(undos));
        co_await std::move(all_undos);
        if (!keep_source) {
            Task<void> cleanup = cleanup_src(disks, src_volume, src_path);
            co_await std::move(cleanup);
        }
        if (place_taken) {
            co_return zendrova_io::unexpected(
                StorageError::key_conflict(dst_volume, dst_path, std::move(*place_taken)));
        }
        if (!first_failure) {
            co_return zendrova_io::unexpected(
                StorageError::quorum_lost(dst_volume, dst_path,
                                          fmt::format("{} of {} disks committed, {} needed",
                                                      committed.size(), disks.size(), quorum)));
        }
        // Most disks without the volume: the bucket went away under the write (reads vote
        // the same way). Fewer: the disks that lack it are unavailable ones.
        if (2 * volume_missing > disks.size()) {
            co_return zendrova_io::unexpected(StorageError::bucket_not_found(dst_volume));
        }
        co_return zendrova_io::unexpected(
            write_failure(std::move(*first_failure), dst_volume, dst_path, first_failed));
    }

    // Acknowledge only what a read can return: a lock lost at any instant of the commit
    // may have let a reader take the key and take the commit back where it had landed; it
    // then restored the replaced version, whose data directories must stay.
    Task<Result<void, StorageError>> proven = committing.prove_held();
    ZV_CO_TRY_VOID(co_await std::move(proven));

    // The versions these commits replaced no longer name their data directories; nor does
    // anything name those a disk found unnamed under the key (a crash's leftovers, and
    // what only the backup its commit replaced named).
    std::vector<Task<void>> drops;
    for (size_t i : committed) {
        const std::string& old_dir = answers[i]->old_data_dir;
        if (!old_dir.empty() && old_dir != records[i].data_dir) {
            drops.push_back(
                ignore_result(disks[i]->delete_(dst_volume, dst_path + "/" + old_dir, true)));
        }
        if (!answers[i]->unnamed_data_dirs) continue;
        for (const std::string& dir : *answers[i]->unnamed_data_dirs) {
            if (dir.empty() || dir == records[i].data_dir || dir == old_dir) continue;
            drops.push_back(
                ignore_result(disks[i]->delete_(dst_volume, dst_path + "/" + dir, true)));
        }
    }
    Task<void> all_drops = zendrova_io::when_all(std::move(drops));
    co_await std::move(all_drops);
    Task<void> cleanup = cleanup_src(std::move(disks), std::move(src_volume), std::move(src_path));
    co_await std::move(cleanup);
    co_return Result<void, StorageError>{};
}

}  // namespace

Task<Result<void, StorageError>> promote_versions(SetDisks disks, std::string src_volume,
                                                  std::string src_path,
                                                  std::vector<FileInfo> records,
                                                  std::string dst_volume, std::string dst_path,
                                                  size_t quorum, CommitScope& committing) {
    Task<Result<void, StorageError>> run =
        promote(std::move(disks), std::move(src_volume), std::move(src_path), std::move(records),
                std::move(dst_volume), std::move(dst_path), quorum, false, committing);
    co_return co_await std::move(run);
}

Task<Result<void, StorageError>> promote_upload(SetDisks disks, std::string upload_path,
                                                std::vector<FileInfo> records, std::string bucket,
                                                std::string key, size_t quorum,
                                                CommitScope& committing) {
    Task<Result<void, StorageError>> run =
        promote(std::move(disks), std::string(kMultipartVolume), std::move(upload_path),
                std::move(records), std::move(bucket), std::move(key), quorum, true, committing);
    co_return co_await std::move(run);
}

Task<void> cleanup_src(SetDisks disks, std::string volume, std::string path) {
    std::vector<Task<void>> deletes;
    deletes.reserve(disks.size());
    for (zendrova_io::StorageBackend* disk : disks) {
        deletes.push_back(ignore_result(disk->delete_(volume, path, true)));
    }
    Task<void> all_deletes = zendrova_io::when_all(std::move(deletes));
    co_await std::move(all_deletes);
}

}  // namespace zendrova_storage
