/*
 * Finds the data directory of a multipart upload when some disks hold it under the object and
 * others still in the upload, and moves parts from the object's side back into the upload.
 * find_upload_data comes first, as its places tell upload_part_numbers where to list and
 * merge_upload_data which disks to work on. lock_parts turns the part numbers into held locks, and
 * the merge leaves a disk alone if the object's directory there shows a part outside the locked
 * set. The places are indexed by disk, so each step needs the same disks in the same order.
 */
#include "engine/cut_completion.h"

#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

namespace zendrova_storage {

using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;

// One disk is enough. find_upload_data uses this to skip reading the object's records when no disk
// has the directory under the object.
bool UploadDataPlaces::any_under_object() const {
    return std::find(under_object.begin(), under_object.end(), true) != under_object.end();
}

namespace {

Task<bool> exists(zendrova_io::StorageBackend* disk, std::string volume, std::string path) {
    Task<Result<void, IoError>> check = disk->check_file(std::move(volume), std::move(path));
    // An error of any kind counts as absent, so a disk that cannot answer looks the same as one
    // without the path.
    co_return (co_await std::move(check)).has_value();
}

// Whether the disk's record of the object holds `version_id` with `data_dir`; that
// record when it does.
Task<std::optional<FileInfo>> committed_on(zendrova_io::StorageBackend* disk, std::string bucket,
                                           std::string key, std::string version_id,
                                           std::string data_dir) {
    Task<Result<FileInfo, IoError>> read =
        disk->read_version("", std::move(bucket), std::move(key), std::move(version_id), false);
    Result<FileInfo, IoError> fi = co_await std::move(read);
    // The same version with another data_dir was not committed from this upload's data, so it
    // counts as no record, just like a failed read.
    if (!fi || fi->data_dir != data_dir) co_return std::nullopt;
    co_return std::move(fi).value();
}

// The names of one directory as a set; empty when it cannot be listed.
Task<std::set<std::string>> names_in(zendrova_io::StorageBackend* disk, std::string volume,
                                     std::string dir) {
    Task<Result<std::vector<std::string>, IoError>> list =
        disk->list_dir(std::move(volume), std::move(dir), 0);
    Result<std::vector<std::string>, IoError> names = co_await std::move(list);
    if (!names) co_return std::set<std::string>{};
    co_return std::set<std::string>(names->begin(), names->end());
}

// The destination volume is fixed, so files can only be moved into the multipart volume, never out
// to the object.
Task<bool> move(zendrova_io::StorageBackend* disk, std::string src_volume, std::string src,
                std::string dst) {
    Task<Result<void, IoError>> moved = disk->rename_file(
        std::move(src_volume), std::move(src), std::string(kMultipartVolume), std::move(dst));
    co_return (co_await std::move(moved)).has_value();
}

}  // namespace

namespace {

// The number of the part a name of a data directory belongs to ("part.<n>" or
// "part.<n>.meta"), nullopt for any other name.
std::optional<uint32_t> part_number_of(std::string_view name) {
    constexpr std::string_view kPrefix = "part.";
    constexpr std::string_view kSidecarSuffix = ".meta";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    // Shard and sidecar give the same number: "part.7" and "part.7.meta" both yield 7.
    if (name.ends_with(kSidecarSuffix)) name.remove_suffix(kSidecarSuffix.size());
    uint32_t number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    // The digits must fill the rest of the name. "part.7x" stops at the x, "part." has no digits,
    // and a number too large for 32 bits sets an error; all three give nullopt.
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return number;
}

std::set<uint32_t> part_numbers(const std::set<std::string>& names) {
    std::set<uint32_t> out;
    for (const std::string& name : names) {
        if (std::optional<uint32_t> n = part_number_of(name)) out.insert(*n);
    }
    return out;
}

}  // namespace

Task<std::set<uint32_t>> part_numbers_in(zendrova_io::StorageBackend* disk, std::string volume,
                                         std::string dir) {
    Task<std::set<std::string>> list = names_in(disk, std::move(volume), std::move(dir));
    co_return part_numbers(co_await std::move(list));
}

Task<std::set<uint32_t>> upload_part_numbers(SetDisks disks, UploadDataPlaces places,
                                             std::string bucket, std::string key,
                                             std::string upload_path, std::string data_dir) {
    std::vector<Task<std::set<uint32_t>>> lists;
    for (size_t i = 0; i < disks.size(); ++i) {
        // A disk that holds both directories adds two lists. The union taken below keeps a part
        // that even a single disk knows of, so that it gets locked too.
        if (places.in_upload[i]) {
            lists.push_back(part_numbers_in(disks[i], std::string(kMultipartVolume),
                                            upload_path + "/" + data_dir));
        }
        if (places.under_object[i]) {
            lists.push_back(part_numbers_in(disks[i], bucket, key + "/" + data_dir));
        }
    }
    Task<std::vector<std::set<uint32_t>>> all = zendrova_io::when_all(std::move(lists));
    std::vector<std::set<uint32_t>> found = co_await std::move(all);
    std::set<uint32_t> out;
    for (const std::set<uint32_t>& f : found) out.insert(f.begin(), f.end());
    co_return out;
}

// Tries all the locks at once and returns those it got; a failed acquire is no error here. The
// guards in the result must be kept until the merge has finished, since its `numbers` vouch for
// the parts only while the locks are held.
Task<HeldParts> lock_parts(Engine& engine, std::string bucket, std::string key,
                           std::string upload_id, std::set<uint32_t> numbers) {
    DlockClient& dlock = engine.dlock_for_obj(bucket, key);
    std::vector<Task<Result<LockGuard, StorageError>>> acquires;
    acquires.reserve(numbers.size());
    for (uint32_t n : numbers) {
        acquires.push_back(
            dlock.acquire(Engine::part_lock_key(bucket, key, upload_id, n), kLockAcquireTimeout));
    }
    Task<std::vector<Result<LockGuard, StorageError>>> all =
        zendrova_io::when_all(std::move(acquires));
    std::vector<Result<LockGuard, StorageError>> got = co_await std::move(all);
    HeldParts held;
    // Both loops walk the same ordered set, so got[i] is the answer for the i-th smallest number.
    // With {2, 5, 9} and a failure on 5, held.numbers becomes {2, 9}, and a disk whose object
    // directory shows part 5 is then not merged.
    size_t i = 0;
    for (uint32_t n : numbers) {
        Result<LockGuard, StorageError>& r = got[i++];
        if (!r) continue;
        held.guards.push_back(std::move(r).value());
        held.numbers.insert(n);
    }
    co_return held;
}

// Each part moves shard first, sidecar last, so that a merge cut short leaves the
// object's copy the sidecar of a part it has not yet handed over; the next merge
// finishes that part.
Task<bool> merge_upload_data_on(zendrova_io::StorageBackend* disk, std::string bucket,
                                std::string from, std::string to, std::set<uint32_t> locked) {
    Task<std::set<std::string>> list_from = names_in(disk, bucket, from);
    Task<std::set<std::string>> list_to = names_in(disk, std::string(kMultipartVolume), to);
    Task<std::tuple<std::set<std::string>, std::set<std::string>>> both =
        zendrova_io::when_all(std::move(list_from), std::move(list_to));
    auto [object_names, upload_names] = co_await std::move(both);
    // An UploadPart of a part not locked here may be between its shard and its sidecar in
    // the upload: neither copy of that part may be touched now.
    for (uint32_t n : part_numbers(object_names)) {
        // All parts are checked before the first move, so false means that nothing on this disk
        // was touched.
        if (!locked.contains(n)) co_return false;
    }
    constexpr std::string_view kSidecarSuffix = ".meta";
    for (const std::string& name : object_names) {
        // Sidecars drive the loop. A shard under the object without its sidecar is not moved.
        if (!name.starts_with("part.") || !name.ends_with(kSidecarSuffix)) continue;
        // The upload already has this part's sidecar, so its copy is kept and the object's copy is
        // left to go with the directory.
        if (upload_names.contains(name)) continue;
        const std::string shard = name.substr(0, name.size() - kSidecarSuffix.size());
        // The shard is gone when an earlier merge stopped between the two moves. If part.3 was
        // moved but part.3.meta was not, only the sidecar is left to move now.
        if (object_names.contains(shard)) {
            Task<bool> moved = move(disk, bucket, from + "/" + shard, to + "/" + shard);
            // Stops before the directory is dropped, so the parts not yet moved stay under the
            // object for the next merge. True therefore means the locks sufficed, not that every
            // part arrived.
            if (!co_await std::move(moved)) co_return true;
        }
        Task<bool> moved = move(disk, bucket, from + "/" + name, to + "/" + name);
        if (!co_await std::move(moved)) co_return true;
    }
    // Comes last, once each sidecar listed under the object is in the upload; dropping the
    // directory earlier would lose parts not yet moved. A failed delete is ignored.
    Task<Result<void, IoError>> drop = disk->delete_(std::move(bucket), std::move(from), true);
    (void)co_await std::move(drop);
    co_return true;
}

Task<UploadDataPlaces> find_upload_data(SetDisks disks, std::string bucket, std::string key,
                                        std::string upload_path, FileInfo record) {
    const size_t n = disks.size();
    const std::string under_object = key + "/" + record.data_dir;
    const std::string in_upload = upload_path + "/" + record.data_dir;
    std::vector<Task<bool>> checks;
    checks.reserve(2 * n);
    for (zendrova_io::StorageBackend* disk : disks) {
        checks.push_back(exists(disk, bucket, under_object));
        checks.push_back(exists(disk, std::string(kMultipartVolume), in_upload));
    }
    Task<std::vector<bool>> all_checks = zendrova_io::when_all(std::move(checks));
    const std::vector<bool> found = co_await std::move(all_checks);

    UploadDataPlaces places;
    places.under_object.resize(n);
    places.in_upload.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // The checks were queued in pairs, object first and upload second. For disk 1 the answers
        // are found[2] and found[3].
        places.under_object[i] = found[2 * i];
        places.in_upload[i] = found[2 * i + 1];
    }
    // Without data under the object there is nothing to merge, so the record reads are skipped and
    // `committed` and `committed_record` keep their initial values.
    if (!places.any_under_object()) co_return places;

    std::vector<Task<std::optional<FileInfo>>> reads;
    reads.reserve(n);
    for (zendrova_io::StorageBackend* disk : disks) {
        reads.push_back(committed_on(disk, bucket, key, record.version_id, record.data_dir));
    }
    Task<std::vector<std::optional<FileInfo>>> all_reads = zendrova_io::when_all(std::move(reads));
    std::vector<std::optional<FileInfo>> records = co_await std::move(all_reads);
    for (std::optional<FileInfo>& r : records) {
        if (!r) continue;
        ++places.committed;
        // Later matches are only counted. If disks 1 and 2 both match, `committed` rises by 2 and
        // the record kept is that of disk 1.
        if (!places.committed_record) places.committed_record = std::move(r);
    }
    co_return places;
}

Task<void> merge_upload_data(SetDisks disks, UploadDataPlaces places, std::string bucket,
                             std::string key, std::string upload_path, std::string data_dir,
                             std::set<uint32_t> locked) {
    std::vector<Task<bool>> merges;
    for (size_t i = 0; i < disks.size(); ++i) {
        // A merge needs both directories on the same disk. A disk with only one of them is left as
        // it is, even if its data lies under the object.
        if (!places.under_object[i] || !places.in_upload[i]) continue;
        merges.push_back(merge_upload_data_on(disks[i], bucket, key + "/" + data_dir,
                                              upload_path + "/" + data_dir, locked));
    }
    // Waits for every disk but drops the results, so a caller that must know what is left has to
    // look up the places again.
    Task<std::vector<bool>> all = zendrova_io::when_all(std::move(merges));
    (void)co_await std::move(all);
}

}  // namespace zendrova_storage
