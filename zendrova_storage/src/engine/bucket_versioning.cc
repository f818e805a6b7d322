/*
 * Lists the buckets found across all disks and reads or changes a bucket's versioning status. The
 * listing asks all disks at once, merges their volume names, then reads each named bucket's record
 * for its creation time. The status lives in that same record: the setter loads it, changes it and
 * writes it back under the bucket's lock, while the getter takes no lock. Both check the name and
 * call stat_bucket before they read the record, and stop at the first error.
 */
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::BucketMeta;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;
using zendrova_io::VersioningStatus;
using zendrova_io::VolInfo;

Task<Result<std::vector<std::pair<std::string, uint64_t>>, StorageError>> Engine::list_buckets() {
    ZV_CO_TRY(std::vector<BackendRef> disks, all_backends());
    std::vector<Task<Result<std::vector<VolInfo>, IoError>>> lists;
    lists.reserve(disks.size());
    for (const BackendRef& d : disks) lists.push_back(d->list_vols());
    Task<std::vector<Result<std::vector<VolInfo>, IoError>>> all =
        zendrova_io::when_all(std::move(lists));
    std::vector<Result<std::vector<VolInfo>, IoError>> answers = co_await std::move(all);

    // A bucket is listed when any answering disk holds it: a bucket that some disks lost
    // stays visible (and deletable) rather than vanishing from the listing.
    constexpr size_t kThreshold = 1;
    std::map<std::string, size_t> counts;  // ordered by bytes
    // Counts the disks whose call succeeded, even with an empty list, so disks that hold no
    // buckets give an empty result and not an error.
    size_t answered = 0;
    std::optional<IoError> last_error;
    for (Result<std::vector<VolInfo>, IoError>& r : answers) {
        if (!r) {
            last_error = std::move(r).error();
            continue;
        }
        ++answered;
        for (const VolInfo& v : *r) ++counts[v.name];
    }
    // With a threshold of 1 this holds only when no disk answered. The caller gets the error of
    // the last failed disk in list order; the invalid_argument error is left for an empty disk
    // list.
    if (answered < kThreshold) {
        if (last_error) co_return unexpected(StorageError(std::move(*last_error)));
        co_return unexpected(
            StorageError(IoError::invalid_argument("no disks responded to list_vols")));
    }

    std::vector<std::string> names;
    for (auto& [name, count] : counts) {
        if (count >= kThreshold) names.push_back(name);
    }
    std::vector<Task<Result<BucketMeta, StorageError>>> reads;
    reads.reserve(names.size());
    for (const std::string& name : names) reads.push_back(get_bucket_meta(name));
    Task<std::vector<Result<BucketMeta, StorageError>>> metas =
        zendrova_io::when_all(std::move(reads));
    std::vector<Result<BucketMeta, StorageError>> records = co_await std::move(metas);

    std::vector<std::pair<std::string, uint64_t>> out;
    out.reserve(names.size());
    // records[i] belongs to names[i] because the reads were started in that order. A bucket whose
    // record cannot be read is still listed, with creation time 0.
    for (size_t i = 0; i < names.size(); ++i) {
        out.emplace_back(std::move(names[i]), records[i] ? records[i]->created_ms : 0);
    }
    co_return out;
}

Task<Result<void, StorageError>> Engine::put_bucket_versioning(std::string bucket,
                                                               VersioningStatus status) {
    ZV_CO_TRY_VOID(validate_bucket_name(bucket));
    // Taken before the record is read and held until the write ends: otherwise two setters could
    // both load the old record, and the later write would undo the earlier one.
    Task<Result<LockGuard, StorageError>> acquire =
        dlock_for_bucket(bucket).acquire(bkt_lock_key(bucket), kLockAcquireTimeout);
    // The guard releases the lock on every path out of this function.
    ZV_CO_TRY(LockGuard guard, co_await std::move(acquire));
    Task<Result<void, StorageError>> stat = stat_bucket(bucket);
    ZV_CO_TRY_VOID(co_await std::move(stat));
    Task<Result<BucketMeta, StorageError>> read = existing_bucket_meta(bucket);
    ZV_CO_TRY(BucketMeta meta, co_await std::move(read));
    // The whole record is written back, so fields not set here must come from the copy just read.
    meta.versioning_status = status;
    meta.versioning_updated_ms = now_ms();
    Task<Result<void, StorageError>> write = put_bucket_meta(std::move(bucket), meta);
    co_return co_await std::move(write);
}

Task<Result<VersioningStatus, StorageError>> Engine::get_bucket_versioning(std::string bucket) {
    ZV_CO_TRY_VOID(validate_bucket_name(bucket));
    Task<Result<void, StorageError>> stat = stat_bucket(bucket);
    ZV_CO_TRY_VOID(co_await std::move(stat));
    Task<Result<BucketMeta, StorageError>> read = existing_bucket_meta(std::move(bucket));
    ZV_CO_TRY(BucketMeta meta, co_await std::move(read));
    co_return meta.versioning_status;
}

}  // namespace zendrova_storage
