#include "engine/disk_faults.h"
#include "engine/object_delete.h"
#include "engine/stripe_write.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

#include <optional>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

using VoidResult = Result<void, IoError>;

Task<VoidResult> stat_one(BackendRef disk, std::string bucket) {
    Task<Result<zendrova_io::VolInfo, IoError>> stat = disk->stat_vol(std::move(bucket));
    Result<zendrova_io::VolInfo, IoError> r = co_await std::move(stat);
    if (!r) co_return unexpected(std::move(r).error());
    co_return VoidResult{};
}

bool is_volume_missing(const IoError& e) { return e.kind() == IoErrorKind::VolumeNotFound; }

}  // namespace

Task<Result<void, StorageError>> Engine::stat_bucket(std::string bucket) {
    ZV_CO_TRY_VOID(validate_bucket_name(bucket));
    ZV_CO_TRY(std::vector<BackendRef> disks, all_backends());
    std::vector<Task<VoidResult>> stats;
    stats.reserve(disks.size());
    for (const BackendRef& d : disks) stats.push_back(stat_one(d, bucket));
    Task<std::vector<VoidResult>> all = zendrova_io::when_all(std::move(stats));
    std::vector<VoidResult> answers = co_await std::move(all);

    std::optional<IoError> first_error;
    bool unreachable = false;
    for (VoidResult& r : answers) {
        if (r) co_return Result<void, StorageError>{};
        if (is_volume_missing(r.error())) continue;
        if (is_unreachable(r.error())) unreachable = true;
        if (!first_error) first_error = std::move(r).error();
    }
    // A disk out of reach may be the one that holds the bucket: not now, rather than
    // missing, and no fault of this server either.
    if (unreachable) {
        co_return unexpected(StorageError::insufficient_online_drives(
            std::move(bucket), "", "a disk that may hold the bucket cannot be reached"));
    }
    if (first_error) co_return unexpected(StorageError(std::move(*first_error)));
    co_return unexpected(StorageError::bucket_not_found(std::move(bucket)));
}

Task<Result<void, StorageError>> Engine::delete_bucket(std::string bucket, bool force) {
    ZV_CO_TRY_VOID(validate_bucket_name(bucket));
    Task<Result<LockGuard, StorageError>> acquire =
        dlock_for_bucket(bucket).acquire(bkt_lock_key(bucket), kLockAcquireTimeout);
    ZV_CO_TRY(LockGuard guard, co_await std::move(acquire));
    ZV_CO_TRY(std::vector<BackendRef> disks, all_backends());
    const size_t n = disks.size();

    if (!force) {
        std::vector<Task<Result<std::vector<std::string>, IoError>>> lists;
        lists.reserve(n);
        for (const BackendRef& d : disks) lists.push_back(d->list_dir(bucket, std::string(), 1));
        Task<std::vector<Result<std::vector<std::string>, IoError>>> all =
            zendrova_io::when_all(std::move(lists));
        std::vector<Result<std::vector<std::string>, IoError>> listed = co_await std::move(all);
        for (Result<std::vector<std::string>, IoError>& r : listed) {
            if (r) {
                if (!r->empty()) co_return unexpected(StorageError::bucket_not_empty(bucket));
            } else if (!is_volume_missing(r.error())) {
                co_return unexpected(StorageError(std::move(r).error()));
            }
        }
    }

    // Without force the disks remove only empty volumes: an object that was committed
    // after the check above makes its disk refuse rather than lose it.
    std::vector<Task<VoidResult>> removals;
    removals.reserve(n);
    for (const BackendRef& d : disks) removals.push_back(d->delete_vol(bucket, force));
    Task<std::vector<VoidResult>> all_removals = zendrova_io::when_all(std::move(removals));
    std::vector<VoidResult> removed = co_await std::move(all_removals);

    Result<void, IoError> quorum = require_quorum(removed, n, is_volume_missing);
    if (!quorum) {
        if (!force) {
            // The bucket stays as it was: the volumes this call removed were empty, so
            // making them again loses nothing, and writes to the bucket work on every disk.
            std::vector<Task<VoidResult>> remakes;
            for (size_t i = 0; i < n; ++i) {
                if (removed[i]) remakes.push_back(disks[i]->make_vol(bucket));
            }
            Task<std::vector<VoidResult>> all_remakes = zendrova_io::when_all(std::move(remakes));
            (void)co_await std::move(all_remakes);
        }
        co_return unexpected(StorageError(std::move(quorum).error()));
    }

    // The record goes last: a bucket whose deletion failed keeps its settings. The record
    // is the engine's own object, outside every client bucket, so no name check applies.
    Task<Result<void, StorageError>> forget =
        delete_object_locked(*this, std::string(kSysVolume), bkt_meta_key(bucket));
    (void)co_await std::move(forget);
    co_return Result<void, StorageError>{};
}

}  // namespace zendrova_storage
