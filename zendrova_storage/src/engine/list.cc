#include "engine/listing.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;
using zendrova_io::WalkEntry;

namespace {

using WalkResult = Result<std::vector<WalkEntry>, IoError>;

// A disk that is not in the engine's map cannot be walked: it answers like a failed walk.
Task<WalkResult> walk_one(BackendRef disk, std::string bucket, std::string prefix,
                          std::optional<std::string> marker, std::optional<size_t> limit) {
    if (!disk) co_return unexpected(IoError::invalid_argument("no backend for disk"));
    Task<WalkResult> walk = disk->walk_dir(std::move(bucket), std::string(), true,
                                           std::move(prefix), std::move(marker), limit);
    co_return co_await std::move(walk);
}

}  // namespace

Task<Result<ListingPage, StorageError>> Engine::list_one_set(size_t set, std::string bucket,
                                                             std::string prefix,
                                                             std::optional<std::string> marker,
                                                             std::optional<size_t> disk_limit) {
    const std::vector<DiskAddr> addrs = config_.set_disks(set);
    // The quorum is taken over the set as configured: a disk without a backend is a disk
    // that did not answer, not a smaller set.
    const size_t quorum = listing_quorum(addrs.size());
    std::vector<Task<WalkResult>> walks;
    walks.reserve(addrs.size());
    for (const DiskAddr& a : addrs) {
        auto it = backends_.find(a);
        walks.push_back(walk_one(it != backends_.end() ? it->second : BackendRef(), bucket, prefix,
                                 marker, disk_limit));
    }
    Task<std::vector<WalkResult>> all = zendrova_io::when_all(std::move(walks));
    std::vector<WalkResult> answers = co_await std::move(all);

    // A walk its caller cancelled (the client went away) ends the listing so: the disks it
    // cut short did not fail to answer.
    if (std::optional<StorageError> cancelled = first_cancelled(answers)) {
        co_return unexpected(std::move(*cancelled));
    }
    std::vector<std::vector<WalkEntry>> lists;
    size_t missing_volume = 0;
    for (WalkResult& r : answers) {
        if (r) {
            lists.push_back(std::move(r).value());
        } else if (r.error().kind() == IoErrorKind::VolumeNotFound) {
            ++missing_volume;
        }
    }
    // A set that cannot be read fails the listing instead of silently dropping its
    // objects; a bucket that the set's disks say is not there is reported as such.
    if (lists.size() < quorum && missing_volume >= quorum) {
        co_return unexpected(StorageError::bucket_not_found(std::move(bucket)));
    }
    co_return merge_within_set(std::move(lists), quorum, bucket, disk_limit);
}

Task<Result<ListingPage, StorageError>> Engine::list(std::string bucket, std::string prefix,
                                                     std::optional<std::string> marker,
                                                     size_t limit) {
    // System volumes hold sessions and records that no client may list.
    ZV_CO_TRY_VOID(validate_bucket_name(bucket));
    const size_t sets = config_.num_sets();
    if (sets == 0) co_return ListingPage{};
    std::optional<size_t> disk_limit;
    // One entry beyond the page tells the caller it is truncated; a limit that large is
    // no limit at all.
    if (limit > 0 && limit < std::numeric_limits<size_t>::max()) disk_limit = limit + 1;

    std::vector<Task<Result<ListingPage, StorageError>>> per_set;
    per_set.reserve(sets);
    for (size_t s = 0; s < sets; ++s) {
        per_set.push_back(list_one_set(s, bucket, prefix, marker, disk_limit));
    }
    Task<std::vector<Result<ListingPage, StorageError>>> all =
        zendrova_io::when_all(std::move(per_set));
    std::vector<Result<ListingPage, StorageError>> answers = co_await std::move(all);

    std::vector<ListingPage> pages;
    pages.reserve(sets);
    for (Result<ListingPage, StorageError>& r : answers) {
        if (!r) co_return unexpected(std::move(r).error());
        pages.push_back(std::move(r).value());
    }
    ListingPage merged = merge_across_sets(std::move(pages));
    if (disk_limit && merged.objects.size() > *disk_limit) {
        merged.objects.resize(*disk_limit);
        // Everything up to the last kept name is in the page; the rest comes after it.
        merged.undecided_after = merged.objects.back().name;
    }
    co_return merged;
}

}  // namespace zendrova_storage
