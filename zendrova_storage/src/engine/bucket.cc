#include "engine/disk_faults.h"
#include "engine/promote.h"
#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/uuid.h"
#include "zendrova_storage/ec/block_check.h"
#include "zendrova_storage/engine.h"
#include "zendrova_storage/hash.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::BucketMeta;
using zendrova_io::Bytes;
using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

// Removes the bucket's volume, with whatever it holds, from each of `disks` at once and
// waits for all; every outcome is ignored (the undo of a creation that did not complete).
Task<void> remove_volumes(std::vector<BackendRef> disks, std::string bucket) {
    std::vector<Task<Result<void, IoError>>> removals;
    removals.reserve(disks.size());
    for (const BackendRef& d : disks) removals.push_back(d->delete_vol(bucket, true));
    Task<std::vector<Result<void, IoError>>> all = zendrova_io::when_all(std::move(removals));
    (void)co_await std::move(all);
}

}  // namespace

Task<Result<void, StorageError>> Engine::create_bucket(std::string bucket, BucketMeta meta) {
    ZV_CO_TRY_VOID(validate_bucket_name(bucket));
    Task<Result<LockGuard, StorageError>> acquire =
        dlock_for_bucket(bucket).acquire(bkt_lock_key(bucket), kLockAcquireTimeout);
    ZV_CO_TRY(LockGuard guard, co_await std::move(acquire));
    ZV_CO_TRY(std::vector<BackendRef> disks, all_backends());
    const size_t n = disks.size();

    std::vector<Task<Result<void, IoError>>> makes;
    makes.reserve(n);
    for (const BackendRef& d : disks) makes.push_back(d->make_vol(bucket));
    Task<std::vector<Result<void, IoError>>> all = zendrova_io::when_all(std::move(makes));
    std::vector<Result<void, IoError>> made = co_await std::move(all);

    size_t ok = 0;
    size_t exists = 0;
    std::vector<IoError> failures;
    for (Result<void, IoError>& r : made) {
        if (r.has_value()) {
            ++ok;
        } else if (r.error().kind() == IoErrorKind::VolumeExists) {
            ++exists;
        } else {
            failures.push_back(std::move(r).error());
        }
    }
    if (exists > n / 2) co_return unexpected(StorageError::bucket_exists(std::move(bucket)));

    if (ok == n) {
        Task<Result<void, StorageError>> store = put_bucket_meta(bucket, meta);
        Result<void, StorageError> stored = co_await std::move(store);
        if (!stored) {
            Task<void> undo = remove_volumes(disks, bucket);
            co_await std::move(undo);
        }
        co_return stored;
    }

    // Not every disk made the volume: undo what this call made, and leave the volumes
    // that were there before alone (they may hold objects that reads still return).
    std::vector<BackendRef> ours;
    for (size_t i = 0; i < n; ++i) {
        if (made[i].has_value() || made[i].error().kind() != IoErrorKind::VolumeExists) {
            ours.push_back(disks[i]);
        }
    }
    Task<void> undo = remove_volumes(std::move(ours), bucket);
    co_await std::move(undo);
    if (!failures.empty()) {
        // An unreachable disk is named before other failures: the client can retry once
        // its node is back.
        auto down = std::find_if(failures.begin(), failures.end(),
                                 [](const IoError& e) { return is_unreachable(e); });
        IoError reported = std::move(down != failures.end() ? *down : failures.back());
        co_return unexpected(write_failure(std::move(reported), bucket, ""));
    }
    co_return unexpected(StorageError(IoError::volume_exists(std::move(bucket))));
}

Task<Result<void, StorageError>> Engine::put_bucket_meta(std::string bucket, BucketMeta meta) {
    ZV_CO_TRY_VOID(validate_bucket_name(bucket));
    Result<std::vector<uint8_t>, IoError> blob = meta.encode();
    if (!blob) co_return unexpected(StorageError(std::move(blob).error()));
    Task<Result<void, StorageError>> save = save_config(
        std::string(kSysVolume), bkt_meta_key(bucket), Bytes::from_vector(std::move(blob).value()));
    co_return co_await std::move(save);
}

Task<Result<void, StorageError>> Engine::save_config(std::string volume, std::string path,
                                                     Bytes data) {
    const uint64_t now = now_ms();
    ZV_CO_TRY(std::vector<BackendRef> disks, set_backends(volume, path));
    const size_t n = disks.size();
    const size_t p = config_.default_parity_count;
    if (p >= n) {
        co_return unexpected(StorageError(IoError::invalid_argument(
            fmt::format("parity count {} leaves no data shard in a set of {}", p, n))));
    }
    const std::string etag = to_hex(Blake3::hash(data.span()));
    const int64_t size = static_cast<int64_t>(data.size());
    std::vector<zendrova_io::ObjectPartInfo> parts = single_part_info(etag, size, size, now);
    FileInfo fi = build_file_info(volume, path, size, etag, now, std::nullopt,
                                  std::vector<Bytes>{std::move(data)}, std::move(parts));
    fi.version_id = "null";
    zendrova_io::ErasureInfo layout = default_erasure_info(
        static_cast<uint8_t>(n - p), static_cast<uint8_t>(p), static_cast<uint8_t>(n));
    if (block_checks_) layout.checksums.push_back(make_inline_checks(*fi.data));
    std::vector<FileInfo> copies = with_per_disk_index(fi, layout, static_cast<uint8_t>(n));
    const std::string tmp = zendrova_io::Uuid::new_v4().to_simple_string();

    SetDisks borrowed;
    borrowed.reserve(n);
    for (const BackendRef& d : disks) borrowed.push_back(d.get());
    // No lock to prove: reads never take a system record back (the caller's lock, if any,
    // only orders the writers of the record).
    CommitScope no_locks;
    Task<Result<void, StorageError>> commit =
        promote_versions(std::move(borrowed), std::string(kStagingVolume), tmp, std::move(copies),
                         std::move(volume), std::move(path), config_.set_drive_count, no_locks);
    co_return co_await std::move(commit);
}

Task<Result<BucketMeta, StorageError>> Engine::get_bucket_meta(std::string bucket) {
    ZV_CO_TRY_VOID(validate_bucket_name(bucket));
    Task<Result<GetObjectResult, StorageError>> read =
        read_object(std::string(kSysVolume), bkt_meta_key(bucket), std::nullopt, std::nullopt);
    ZV_CO_TRY(GetObjectResult object, co_await std::move(read));

    zendrova_io::PooledBuffer buf = zendrova_io::PooledBuffer::with_capacity(
        static_cast<size_t>(std::min<uint64_t>(object.info.size, 1 << 20)));
    while (true) {
        Task<Result<Bytes, IoError>> next = object.stream->read();
        Result<Bytes, IoError> chunk = co_await std::move(next);
        if (!chunk) co_return unexpected(StorageError(std::move(chunk).error()));
        if (chunk->empty()) break;
        buf.extend_from_slice(chunk->span());
    }
    Result<BucketMeta, IoError> meta = BucketMeta::decode(buf.span());
    if (!meta) co_return unexpected(StorageError(std::move(meta).error()));
    co_return std::move(meta).value();
}

Task<Result<BucketMeta, StorageError>> Engine::existing_bucket_meta(std::string bucket) {
    Task<Result<BucketMeta, StorageError>> read = get_bucket_meta(bucket);
    Result<BucketMeta, StorageError> meta = co_await std::move(read);
    if (meta) co_return meta;
    switch (meta.error().kind()) {
        case StorageErrorKind::ObjectNotFound:
        case StorageErrorKind::VersionNotFound:
        case StorageErrorKind::BucketNotFound:
            break;
        default:
            co_return meta;
    }
    // "Not found" from the record's disks may come from blank ones, which know nothing
    // of what was written before them: the bucket is missing only where no disk holds it.
    // A disk that cannot be reached may hold the bucket: stat_bucket says "not now" then.
    Task<Result<void, StorageError>> stat = stat_bucket(bucket);
    ZV_CO_TRY_VOID(co_await std::move(stat));
    co_return unexpected(StorageError::insufficient_online_drives(
        std::move(bucket), "", "the bucket's record cannot be read on enough of its disks"));
}

}  // namespace zendrova_storage
