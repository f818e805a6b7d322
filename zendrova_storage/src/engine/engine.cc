#include "zendrova_storage/engine.h"

#include "engine/disk_faults.h"
#include "engine/objects_above.h"
#include "engine/split_repair.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::Rc;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

Engine::Engine(ClusterConfig config, std::vector<zendrova_io::Rc<DlockClient>> dlocks,
               BackendMap backends, NodeId self_id)
    : config_(std::move(config)),
      dlocks_(std::move(dlocks)),
      backends_(std::move(backends)),
      self_id_(self_id) {
    ZV_ASSERT(dlocks_.size() >= std::max<size_t>(config_.num_sets(), 1),
              "one lock client per erasure set");
}

Result<BackendRef, StorageError> Engine::backend(NodeId node, uint16_t disk) const {
    const DiskAddr addr{node, disk};
    auto it = backends_.find(addr);
    if (it == backends_.end() || !it->second) {
        return unexpected(
            StorageError(IoError::invalid_argument(fmt::format("unknown disk {}", addr))));
    }
    return it->second;
}

Result<std::vector<BackendRef>, StorageError> Engine::lookup_all(
    const std::vector<DiskAddr>& addrs) const {
    std::vector<BackendRef> out;
    out.reserve(addrs.size());
    for (const DiskAddr& a : addrs) {
        ZV_TRY(BackendRef b, backend(a.node, a.disk));
        out.push_back(std::move(b));
    }
    return out;
}

Result<std::vector<BackendRef>, StorageError> Engine::all_backends() const {
    return lookup_all(config_.all_disks());
}

Result<std::vector<BackendRef>, StorageError> Engine::set_backends(std::string_view bucket,
                                                                   std::string_view key) const {
    return lookup_all(config_.disks_for(bucket, key));
}

DlockClient& Engine::dlock_for_obj(std::string_view bucket, std::string_view key) const {
    const size_t set = config_.set_index_for(bucket, key);
    ZV_ASSERT(set < dlocks_.size(), "no lock client for an erasure set");
    return *dlocks_[set];
}

DlockClient& Engine::dlock_for_bucket(std::string_view bucket) const {
    return dlock_for_obj(bucket, "");
}

Task<void> Engine::stop() {
    for (const Rc<DlockClient>& c : dlocks_) co_await c->stop();
}

Task<void> Engine::idle() {
    for (const Rc<DlockClient>& c : dlocks_) co_await c->gate().idle();
}

StorageError map_object_missing(std::string_view bucket, std::string_view key, IoError error) {
    switch (error.kind()) {
        case IoErrorKind::VolumeNotFound:
            return StorageError::bucket_not_found(std::string(bucket));
        case IoErrorKind::FileNotFound:
            return StorageError::object_not_found(std::string(bucket), std::string(key));
        case IoErrorKind::FileVersionNotFound:
            return StorageError::version_not_found(
                std::string(bucket), std::string(key),
                error.as<IoError::FileVersionNotFound>()->version_id);
        case IoErrorKind::VolumeExists:
        case IoErrorKind::VolumeNotEmpty:
        case IoErrorKind::FileAlreadyExists:
        case IoErrorKind::CorruptMetadata:
        case IoErrorKind::UnsupportedMetadataVersion:
        case IoErrorKind::BitrotCheckFailed:
        case IoErrorKind::InvalidArgument:
        case IoErrorKind::Unsupported:
        case IoErrorKind::Encode:
        case IoErrorKind::Decode:
        case IoErrorKind::Io:
        case IoErrorKind::LockNotHeld:
            break;
    }
    return StorageError(std::move(error));
}

Result<void, StorageError> validate_object_key(std::string_view key) {
    const auto refuse = [&] {
        return unexpected(StorageError::invalid_object_key(std::string(key)));
    };
    if (key.empty() || key.size() > kMaxKeyBytes) return refuse();
    if (key.find('\0') != std::string_view::npos) return refuse();
    // Listings compare and hand out keys as UTF-8 text: a key that is not would be stored
    // but never listed.
    if (!zendrova_io::is_valid_utf8(key)) return refuse();
    // Every segment, the first and the last included, must be a plain non-empty name: an
    // empty segment ("a//b", "a/", "/a") would alias another key on disk, and the rest
    // would step out of the object's place or onto its metadata files.
    size_t start = 0;
    while (true) {
        const size_t slash = key.find('/', start);
        const std::string_view seg = key.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == ".." || seg == "obj.meta" ||
            seg == "obj.meta.bkp") {
            return refuse();
        }
        // Each segment is a directory name on every disk; the layout's own names (the
        // upload id, data directories, part files) are separate segments, so this is the
        // whole per-name bound. Whole paths stay far below the platform's path bound:
        // the longest is an upload's part record, a bucket, the key and fixed names.
        if (seg.size() > kMaxKeySegmentBytes) {
            return unexpected(StorageError::key_too_long(std::string(key)));
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return {};
}

Result<void, StorageError> validate_bucket_and_key(std::string_view bucket, std::string_view key) {
    ZV_TRY_VOID(validate_bucket_name(bucket));
    return validate_object_key(key);
}

std::optional<ByteWindow> resolve(const ByteRange& range, uint64_t size) {
    if (const auto* r = std::get_if<ByteRange::FromTo>(&range.v)) {
        if (r->start >= size) return std::nullopt;
        const uint64_t last = std::min(r->end, size - 1);
        if (last < r->start) return std::nullopt;  // end before start: nothing overlaps
        return ByteWindow{r->start, last - r->start + 1};
    }
    if (const auto* r = std::get_if<ByteRange::From>(&range.v)) {
        if (r->start >= size) return std::nullopt;
        return ByteWindow{r->start, size - r->start};
    }
    const auto& r = std::get<ByteRange::Suffix>(range.v);
    if (r.length == 0 || size == 0) return std::nullopt;
    const uint64_t length = std::min(r.length, size);
    return ByteWindow{size - length, length};
}

namespace {

// What one disk says about the key's place: the key of an object in its way, if any, and
// the key's newest version there, or why it has none. Errors (an unreachable disk, a
// missing volume) put nothing in the way.
struct PlaceAnswer {
    std::optional<std::string> in_the_way;
    Result<FileInfo, IoError> newest;
};

Task<PlaceAnswer> probe_place(BackendRef disk, std::string bucket, std::string key) {
    // Any key above that holds an object on this disk makes this key its child: the
    // disk's walk above the key (see objects_above.h) beside the key's own directory; where
    // the directory is there, its newest version next, in place of a check of its metadata:
    // a new key costs one round trip (a deep key a few more, its depth where nothing is
    // stored costing nothing) and a key that holds an object one more, as without the
    // record, and the record comes free with it.
    const std::vector<std::string> keys{key};
    Task<RecordsAbove> above = records_above_on_disk(disk, bucket, &keys);
    Task<Result<void, IoError>> own_dir = disk->check_file(bucket, key);
    Task<std::tuple<RecordsAbove, Result<void, IoError>>> all =
        zendrova_io::when_all(std::move(above), std::move(own_dir));
    auto [found, dir] = co_await std::move(all);
    PlaceAnswer out{std::nullopt, unexpected(IoError::file_not_found(bucket, key))};
    if (!found.empty()) {
        out.in_the_way = key.substr(0, found.front().second);
        co_return out;
    }
    // The key's own directory: absent or an object's is fine; a directory that is not an
    // object's encloses other objects when an object's metadata lies anywhere below it.
    // Decided by what is there, not by the shape of the names: a dot-file or a name like a
    // UUID is an ordinary key, while a data directory left by a crash (shard files, no
    // metadata) holds no object.
    if (!dir) {
        // A disk that could not tell keeps its error: it is no answer about the key.
        if (dir.error().kind() != zendrova_io::IoErrorKind::FileNotFound) {
            out.newest = unexpected(std::move(dir).error());
        }
        co_return out;
    }
    Task<Result<FileInfo, IoError>> own_newest =
        disk->read_version(std::string(), bucket, key, std::nullopt, false);
    out.newest = co_await std::move(own_newest);
    if (out.newest) co_return out;
    // No record read: the metadata may still be there (damaged, or unreadable just now).
    Task<Result<void, IoError>> own_meta = disk->check_file(bucket, key + "/obj.meta");
    if (co_await std::move(own_meta)) co_return out;
    Task<Result<std::vector<zendrova_io::WalkEntry>, IoError>> walk =
        disk->walk_dir(bucket, key, true, std::string(), std::nullopt, size_t{1});
    Result<std::vector<zendrova_io::WalkEntry>, IoError> below = co_await std::move(walk);
    if (below && !below->empty()) out.in_the_way = std::move(below->front().first);
    co_return out;
}

}  // namespace

Task<Result<void, StorageError>> Engine::check_key_nesting(std::vector<BackendRef> disks,
                                                           std::string bucket, std::string key,
                                                           const LockGuard& guard) {
    std::vector<Task<PlaceAnswer>> probes;
    probes.reserve(disks.size());
    for (const BackendRef& d : disks) probes.push_back(probe_place(d, bucket, key));
    Task<std::vector<PlaceAnswer>> all = zendrova_io::when_all(std::move(probes));
    std::vector<PlaceAnswer> answers = co_await std::move(all);
    std::vector<Result<FileInfo, IoError>> newest;
    newest.reserve(answers.size());
    for (PlaceAnswer& a : answers) {
        if (a.in_the_way) {
            co_return unexpected(StorageError::key_conflict(std::move(bucket), std::move(key),
                                                            std::move(*a.in_the_way)));
        }
        newest.push_back(std::move(a.newest));
    }
    // A disk that could not tell what it holds counts for neither version: an error of one
    // disk must not hide the unfinished commit the others show. Where every disk told, the
    // states of commits cut one after another, and disks without a record, are settled
    // as a read settles them.
    if (is_system_volume(bucket) ||
        (!unfinished_commit_among_answers(newest) && !several_states(newest))) {
        co_return Result<void, StorageError>{};
    }
    // A commit its writer left on some disks only is settled before this write commits:
    // the disks that made it keep the version before only as their backup, which this
    // write's own commit would replace (and its undo consume), and a take-back needs it.
    // A take-back refused or failed on a disk leaves that backup there, and this write
    // then commits nothing.
    Task<SplitRepairOutcome> repair = repair_split(*this, disks, bucket, key, &guard);
    SplitRepairOutcome settled = co_await std::move(repair);
    if (settled.unsettled) co_return unexpected(std::move(*settled.unsettled));
    // A disk that could not tell may hold the older state the take-back needed to see (or
    // the newer one it did not take back); committing on the others would only use their
    // backups up.
    for (size_t i = 0; i < newest.size(); ++i) {
        if (newest[i] || !cannot_tell(newest[i].error())) continue;
        warn_if_disk_at_fault(disks[i]->label(), newest[i].error(), "place check", bucket, key);
        co_return unexpected(settle_failure(std::move(newest[i]).error(), bucket, key, i));
    }
    co_return Result<void, StorageError>{};
}

}  // namespace zendrova_storage
