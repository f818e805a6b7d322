#include "engine/disk_faults.h"
#include "engine/md5.h"
#include "engine/promote.h"
#include "engine/split_repair.h"
#include "engine/staging.h"
#include "engine/stripe_write.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/uuid.h"
#include "zendrova_storage/ec/block_check.h"
#include "zendrova_storage/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::Bytes;
using zendrova_io::ByteSinkPtr;
using zendrova_io::ByteStream;
using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

struct InlinePayload {
    std::vector<Bytes> chunks;
    std::string etag;
};

// Collects exactly `size` bytes of the body as the chunks it delivered (the last one cut
// as a view), with their MD5. Reads nothing once `size` bytes have arrived. A failed read
// or an early end is BodyFailed.
Task<Result<InlinePayload, StorageError>> drain_inline_payload(ByteStream& body, uint64_t size) {
    InlinePayload out;
    Md5 md5;
    uint64_t received = 0;
    while (received < size) {
        Task<Result<Bytes, IoError>> next = body.read();
        Result<Bytes, IoError> read = co_await std::move(next);
        if (!read) co_return unexpected(StorageError::body_failed(std::move(read).error()));
        Bytes chunk = std::move(read).value();
        if (chunk.empty()) {
            co_return unexpected(StorageError::body_failed(IoError::io_custom(
                zendrova_io::OsErrorKind::UnexpectedEof,
                fmt::format("inline put: source ended at {}/{}", received, size))));
        }
        const uint64_t take = std::min<uint64_t>(chunk.size(), size - received);
        if (take < chunk.size()) chunk = chunk.slice(0, static_cast<size_t>(take));
        md5.update(chunk.span());
        received += take;
        out.chunks.push_back(std::move(chunk));
    }
    out.etag = md5.finish_hex();
    co_return out;
}

ObjectInfo result_info(const std::string& bucket, const std::string& key, const std::string& etag,
                       const std::string& version_id,
                       const std::optional<std::string>& content_type, uint64_t size,
                       uint64_t mod_time_ms, bool no_inline_data) {
    ObjectInfo info;
    info.bucket = bucket;
    info.name = key;
    info.etag = etag;
    info.version_id = version_id;
    info.content_type = content_type;
    info.size = size;
    info.mod_time_ms = mod_time_ms;
    info.no_inline_data = no_inline_data;
    info.delete_marker = false;
    return info;
}

// The newest version's time among every disk of the set, each read on its own: 0 where no
// disk holds a version of the key ("not found" is an answer: nothing to go past). A disk
// that cannot tell (it is unreachable, fails its read, finds no descriptor, or holds a
// record that does not decode) may hold the newest version of all: its failure, as
// settle_failure words it (retryable: nothing was changed), never a time found without it.
Task<Result<uint64_t, StorageError>> newest_on_every_disk(std::vector<BackendRef> disks,
                                                          std::string bucket, std::string key) {
    std::vector<Task<Result<FileInfo, IoError>>> reads;
    reads.reserve(disks.size());
    for (const BackendRef& d : disks) {
        reads.push_back(d->read_version(std::string(), bucket, key, std::nullopt, false));
    }
    Task<std::vector<Result<FileInfo, IoError>>> all = zendrova_io::when_all(std::move(reads));
    std::vector<Result<FileInfo, IoError>> newest = co_await std::move(all);
    uint64_t latest = 0;
    for (size_t i = 0; i < newest.size(); ++i) {
        if (newest[i]) {
            latest = std::max(latest, newest[i]->mod_time_ms);
            continue;
        }
        if (!cannot_tell(newest[i].error())) continue;
        warn_if_disk_at_fault(disks[i]->label(), newest[i].error(), "version time", bucket, key);
        co_return unexpected(settle_failure(std::move(newest[i]).error(), bucket, key, i));
    }
    co_return latest;
}

}  // namespace

Result<void, StorageError> validate_object_size(uint64_t size) {
    if (size > kMaxObjectSize) {
        return unexpected(StorageError::entity_too_large(size, kMaxObjectSize));
    }
    return {};
}

Task<Result<std::string, StorageError>> Engine::resolve_put_version_id(std::string bucket,
                                                                       bool* versions_kept) {
    Task<Result<zendrova_io::BucketMeta, StorageError>> read = existing_bucket_meta(bucket);
    Result<zendrova_io::BucketMeta, StorageError> meta = co_await std::move(read);
    if (!meta) co_return unexpected(std::move(meta).error());
    if (versions_kept != nullptr) {
        *versions_kept = meta->versioning_status != zendrova_io::VersioningStatus::Unversioned;
    }
    co_return meta->next_version_id();
}

uint64_t Engine::version_clock_ms() const {
    return static_cast<uint64_t>(static_cast<int64_t>(now_ms()) + clock_offset_ms_);
}

Task<Result<uint64_t, StorageError>> Engine::new_version_time(bool versions_kept,
                                                              std::optional<uint64_t> newest_ms,
                                                              const LockGuard& guard,
                                                              std::vector<BackendRef> disks,
                                                              std::string bucket, std::string key) {
    const uint64_t now = version_clock_ms();
    if (!versions_kept) co_return now;
    if (!newest_ms) {
        // The disks are asked again below, each on its own, when the read cannot tell.
        Task<Result<ConsensusRecord, StorageError>> read =
            read_latest(disks, bucket, key, false, &guard);
        Result<ConsensusRecord, StorageError> latest = co_await std::move(read);
        if (latest) {
            newest_ms = latest->record.mod_time_ms;
        } else if (latest.error().kind() == StorageErrorKind::ObjectNotFound ||
                   latest.error().kind() == StorageErrorKind::VersionNotFound) {
            // Absent by the read's vote, yet disks short of a read quorum may still hold
            // versions (disks replaced by blank ones outvote them): the new version goes
            // past those too, or a clock behind theirs would leave it below them there,
            // and the next read would take them back as a commit added over it. A disk
            // that cannot tell may be one of them: the write is refused (the commit needs
            // every disk anyway), never dated by this clock alone.
            Task<Result<uint64_t, StorageError>> each = newest_on_every_disk(disks, bucket, key);
            ZV_CO_TRY(newest_ms, co_await std::move(each));
        } else if (latest.error().kind() == StorageErrorKind::InsufficientOnlineDrives ||
                   latest.error().kind() == StorageErrorKind::InconsistentMetadata) {
            // The disks agree on no version, and the read's take-back could not settle
            // them. The commit needs every disk anyway: with each disk's own newest version
            // known, the new one goes past all of them and is then the newest everywhere,
            // so the key stays writable. A disk that cannot tell may hold a later one.
            Task<Result<uint64_t, StorageError>> each = newest_on_every_disk(disks, bucket, key);
            Result<uint64_t, StorageError> each_newest = co_await std::move(each);
            if (!each_newest) co_return unexpected(std::move(latest).error());
            newest_ms = *each_newest;
        } else {
            // Without the newest version's time the new one cannot be placed after it.
            co_return unexpected(std::move(latest).error());
        }
    }
    // The new version goes past the newest version any disk keeps, however far ahead of
    // this clock that one is dated (its writer's clock ran ahead, or it is a record that
    // disks replaced by blank ones outvote but cannot take back). Dated below it, the new
    // version would sit under it on the disks that hold it, where the next read would
    // take it for a commit added over the new one and take it back, or could not settle
    // the key. No clock here can tell a wrong time from a right one, so every later
    // version of the key is dated past it too (modified "in the future" until the clocks
    // catch up), still in write order. A record that the other disks do outvote is taken
    // back by the next read or by the write's own settling, and dates nothing. The times
    // come from the disks' records, which a peer's reply carries: at the last
    // representable time no later one exists, and wrapping round would date the new
    // version before the one it follows, so the key takes no new version while a record
    // dated so is kept.
    if (*newest_ms == UINT64_MAX) {
        co_return unexpected(StorageError::inconsistent_metadata(
            std::move(bucket), std::move(key),
            "the newest version is dated at the last representable time; no later version "
            "can follow it"));
    }
    co_return std::max(now, *newest_ms + 1);
}

Task<Result<std::optional<uint64_t>, StorageError>> Engine::check_precondition(
    WritePrecondition precondition, const LockGuard& guard, std::vector<BackendRef> disks,
    std::string bucket, std::string key) {
    if (!precondition) co_return std::optional<uint64_t>();
    Task<Result<ConsensusRecord, StorageError>> read =
        read_latest(std::move(disks), bucket, key, false, &guard);
    Result<ConsensusRecord, StorageError> latest = co_await std::move(read);
    std::optional<ObjectInfo> current;
    // A key the read calls absent may still have versions on disks the others outvote:
    // new_version_time looks for them on every disk.
    std::optional<uint64_t> newest_ms;
    if (latest) {
        newest_ms = latest->record.mod_time_ms;
        ObjectInfo info = to_object_info(bucket, latest->record);
        if (!info.delete_marker) current = std::move(info);
    } else if (latest.error().kind() != StorageErrorKind::ObjectNotFound &&
               latest.error().kind() != StorageErrorKind::VersionNotFound) {
        // Without the newest version the condition cannot be judged: the write fails.
        co_return unexpected(std::move(latest).error());
    }
    if (!precondition(current ? &*current : nullptr)) {
        co_return unexpected(StorageError::precondition_failed(std::move(bucket), std::move(key)));
    }
    co_return newest_ms;
}

Task<Result<ObjectInfo, StorageError>> Engine::put(std::string bucket, std::string key,
                                                   uint64_t size, ByteStream& body,
                                                   std::optional<std::string> content_type,
                                                   WritePrecondition precondition) {
    ZV_CO_TRY_VOID(validate_bucket_and_key(bucket, key));
    // Before the lock and the body: every size computed from it below stays far from
    // wrapping, and the record holds it as a non-negative int64.
    ZV_CO_TRY_VOID(validate_object_size(size));

    const std::string resource = obj_lock_key(bucket, key);
    Task<Result<LockGuard, StorageError>> acquire =
        dlock_for_obj(bucket, key).acquire(resource, kLockAcquireTimeout);
    ZV_CO_TRY(LockGuard guard, co_await std::move(acquire));

    PutPlan plan;
    ZV_CO_TRY(std::vector<BackendRef> disks, set_backends(bucket, key));
    Task<Result<std::optional<uint64_t>, StorageError>> condition =
        check_precondition(std::move(precondition), guard, disks, bucket, key);
    ZV_CO_TRY(std::optional<uint64_t> newest_ms, co_await std::move(condition));
    // The version id and the key's place are independent reads: both at once, the
    // version id's error first.
    bool versions_kept = false;
    Task<Result<std::string, StorageError>> vid = resolve_put_version_id(bucket, &versions_kept);
    Task<Result<void, StorageError>> nesting = check_key_nesting(disks, bucket, key, guard);
    Task<std::tuple<Result<std::string, StorageError>, Result<void, StorageError>>> both =
        zendrova_io::when_all(std::move(vid), std::move(nesting));
    auto [version_id, place] = co_await std::move(both);
    if (!version_id) co_return unexpected(std::move(version_id).error());
    if (!place) co_return unexpected(std::move(place).error());
    plan.version_id = std::move(version_id).value();
    Task<Result<uint64_t, StorageError>> stamp =
        new_version_time(versions_kept, newest_ms, guard, disks, bucket, key);
    ZV_CO_TRY(plan.mod_time_ms, co_await std::move(stamp));

    plan.bucket = std::move(bucket);
    plan.key = std::move(key);
    plan.size = size;
    plan.content_type = std::move(content_type);
    plan.quorum = config_.set_drive_count;
    // The lock stays held until the chosen path has committed or cleaned up.
    if (size <= kInlineThreshold) {
        Task<Result<ObjectInfo, StorageError>> write =
            put_inline(std::move(plan), std::move(disks), guard, body);
        co_return co_await std::move(write);
    }
    Task<Result<ObjectInfo, StorageError>> write =
        put_ec(std::move(plan), std::move(disks), guard, body);
    co_return co_await std::move(write);
}

Task<Result<ObjectInfo, StorageError>> Engine::put_inline(PutPlan plan,
                                                          std::vector<BackendRef> disks,
                                                          const LockGuard& guard,
                                                          ByteStream& body) {
    const size_t n = disks.size();
    const size_t p = config_.default_parity_count;
    if (p >= n) {
        co_return unexpected(StorageError(IoError::invalid_argument(
            fmt::format("parity count {} leaves no data shard in a set of {}", p, n))));
    }
    const size_t d = n - p;

    Task<Result<InlinePayload, StorageError>> drain = drain_inline_payload(body, plan.size);
    ZV_CO_TRY(InlinePayload payload, co_await std::move(drain));

    std::vector<zendrova_io::ObjectPartInfo> parts =
        single_part_info(payload.etag, static_cast<int64_t>(plan.size),
                         static_cast<int64_t>(plan.size), plan.mod_time_ms);
    FileInfo fi = build_file_info(plan.bucket, plan.key, static_cast<int64_t>(plan.size),
                                  payload.etag, plan.mod_time_ms, plan.content_type,
                                  std::move(payload.chunks), std::move(parts));
    fi.version_id = plan.version_id;
    zendrova_io::ErasureInfo layout = default_erasure_info(
        static_cast<uint8_t>(d), static_cast<uint8_t>(p), static_cast<uint8_t>(n));
    if (block_checks_) layout.checksums.push_back(make_inline_checks(*fi.data));
    const std::string tmp = zendrova_io::Uuid::new_v4().to_simple_string();
    std::vector<FileInfo> copies = with_per_disk_index(fi, layout, static_cast<uint8_t>(n));

    ZV_CO_TRY(CommitScope committing, guard.begin_commit());
    // Proves the lock before it succeeds: a lock lost during the commit may have let a
    // reader take the half-made version back, and then nothing is acknowledged (the
    // disks' state is left for the next reader).
    Task<Result<void, StorageError>> commit =
        promote_versions(borrow(disks), std::string(kStagingVolume), tmp, std::move(copies),
                         plan.bucket, plan.key, plan.quorum, committing);
    ZV_CO_TRY_VOID(co_await std::move(commit));
    co_return result_info(plan.bucket, plan.key, payload.etag, plan.version_id, plan.content_type,
                          plan.size, plan.mod_time_ms, false);
}

Task<Result<ObjectInfo, StorageError>> Engine::put_ec(PutPlan plan, std::vector<BackendRef> disks,
                                                      const LockGuard& guard, ByteStream& body) {
    const size_t n = disks.size();
    const size_t p = config_.default_parity_count;
    const size_t d = p < n ? n - p : 0;
    Result<Erasure, IoError> codec = Erasure::create(d, p);
    if (!codec) {
        const zendrova_io::OsError* os = codec.error().os_error();
        co_return unexpected(StorageError(IoError::invalid_argument(
            fmt::format("EC init ({}+{}): {}", d, p,
                        os != nullptr ? os->message() : codec.error().message()))));
    }
    const std::string data_dir = zendrova_io::new_uuid_string();
    const std::string tmp = zendrova_io::Uuid::new_v4().to_simple_string();

    Task<Result<ObjectInfo, StorageError>> block =
        put_ec_block(std::move(plan), disks, guard, body, std::move(codec).value(), tmp, data_dir);
    Result<ObjectInfo, StorageError> done = co_await std::move(block);
    if (!done) {
        // Whatever step failed, no staged shard may outlive the put.
        Task<void> cleanup = cleanup_src(borrow(disks), std::string(kStagingVolume), tmp);
        co_await std::move(cleanup);
    }
    co_return done;
}

Task<Result<ObjectInfo, StorageError>> Engine::put_ec_block(PutPlan plan,
                                                            std::vector<BackendRef> disks,
                                                            const LockGuard& guard,
                                                            ByteStream& body, Erasure codec,
                                                            std::string tmp, std::string data_dir) {
    const size_t n = disks.size();
    const size_t d = codec.data_shards();
    const size_t p = codec.parity_shards();
    const size_t stripe_bytes = d * kShardUnit;
    const uint64_t stripes = stripe_count(plan.size, stripe_bytes);
    const uint64_t shard_file_length = stripes * kShardUnit;
    const uint64_t part_size = shard_size(plan.size, d);

    Task<Result<std::vector<ByteSinkPtr>, StorageError>> open = open_staging_sinks(
        disks, tmp + "/" + data_dir + "/part.1", shard_file_length, plan.bucket, plan.key);
    ZV_CO_TRY(std::vector<ByteSinkPtr> writers, co_await std::move(open));

    Task<Result<StripeWriteResult, StorageError>> write = encode_and_write_stripes(
        std::move(writers), codec, body, plan.size, stripe_bytes, block_checks_);
    Result<StripeWriteResult, StorageError> written = co_await std::move(write);
    if (!written)
        co_return unexpected(write_failure(std::move(written).error(), plan.bucket, plan.key));
    const std::string etag = written->etag;

    Task<Result<void, IoError>> finish =
        finalize_sinks_quorum(std::move(written->writers), plan.quorum);
    Result<void, IoError> finished = co_await std::move(finish);
    if (!finished) {
        co_return unexpected(write_failure(std::move(finished).error(), plan.bucket, plan.key));
    }

    std::vector<zendrova_io::ObjectPartInfo> parts = single_part_info(
        etag, static_cast<int64_t>(part_size), static_cast<int64_t>(plan.size), plan.mod_time_ms);
    FileInfo fi =
        build_file_info(plan.bucket, plan.key, static_cast<int64_t>(plan.size), etag,
                        plan.mod_time_ms, plan.content_type, std::nullopt, std::move(parts));
    fi.version_id = plan.version_id;
    fi.data_dir = data_dir;
    zendrova_io::ErasureInfo layout = default_erasure_info(
        static_cast<uint8_t>(d), static_cast<uint8_t>(p), static_cast<uint8_t>(n));
    if (!written->block_checks.empty()) {
        layout.checksums.push_back(make_block_checks(1, std::move(written->block_checks)));
    }
    std::vector<FileInfo> copies = with_per_disk_index(fi, layout, static_cast<uint8_t>(n));

    ZV_CO_TRY(CommitScope committing, guard.begin_commit());
    Task<Result<void, StorageError>> commit =  // as put_inline
        promote_versions(borrow(disks), std::string(kStagingVolume), tmp, std::move(copies),
                         plan.bucket, plan.key, plan.quorum, committing);
    ZV_CO_TRY_VOID(co_await std::move(commit));
    co_return result_info(plan.bucket, plan.key, etag, plan.version_id, plan.content_type,
                          plan.size, plan.mod_time_ms, true);
}

}  // namespace zendrova_storage
