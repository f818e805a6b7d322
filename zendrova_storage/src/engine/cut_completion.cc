#include "engine/cut_completion.h"

#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

namespace zendrova_storage {

using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;

bool UploadDataPlaces::any_under_object() const {
    return std::find(under_object.begin(), under_object.end(), true) != under_object.end();
}

namespace {

Task<bool> exists(zendrova_io::StorageBackend* disk, std::string volume, std::string path) {
    Task<Result<void, IoError>> check = disk->check_file(std::move(volume), std::move(path));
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

Task<bool> move(zendrova_io::StorageBackend* disk, std::string src_volume, std::string src,
                std::string dst) {
    Task<Result<void, IoError>> moved = disk->rename_file(
        std::move(src_volume), std::move(src), std::string(kMultipartVolume), std::move(dst));
    co_return (co_await std::move(moved)).has_value();
}

}  // namespace

// Each part moves shard first, sidecar last, so that a merge cut short leaves the
// object's copy the sidecar of a part it has not yet handed over; the next merge
// finishes that part.
Task<void> merge_upload_data_on(zendrova_io::StorageBackend* disk, std::string bucket,
                                std::string from, std::string to) {
    Task<std::set<std::string>> list_from = names_in(disk, bucket, from);
    Task<std::set<std::string>> list_to = names_in(disk, std::string(kMultipartVolume), to);
    Task<std::tuple<std::set<std::string>, std::set<std::string>>> both =
        zendrova_io::when_all(std::move(list_from), std::move(list_to));
    auto [object_names, upload_names] = co_await std::move(both);
    constexpr std::string_view kSidecarSuffix = ".meta";
    for (const std::string& name : object_names) {
        if (!name.starts_with("part.") || !name.ends_with(kSidecarSuffix)) continue;
        if (upload_names.contains(name)) continue;
        const std::string shard = name.substr(0, name.size() - kSidecarSuffix.size());
        if (object_names.contains(shard)) {
            Task<bool> moved = move(disk, bucket, from + "/" + shard, to + "/" + shard);
            if (!co_await std::move(moved)) co_return;
        }
        Task<bool> moved = move(disk, bucket, from + "/" + name, to + "/" + name);
        if (!co_await std::move(moved)) co_return;
    }
    Task<Result<void, IoError>> drop = disk->delete_(std::move(bucket), std::move(from), true);
    (void)co_await std::move(drop);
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
        places.under_object[i] = found[2 * i];
        places.in_upload[i] = found[2 * i + 1];
    }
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
        if (!places.committed_record) places.committed_record = std::move(r);
    }
    co_return places;
}

Task<void> merge_upload_data(SetDisks disks, UploadDataPlaces places, std::string bucket,
                             std::string key, std::string upload_path, std::string data_dir) {
    std::vector<Task<void>> merges;
    for (size_t i = 0; i < disks.size(); ++i) {
        if (!places.under_object[i] || !places.in_upload[i]) continue;
        merges.push_back(merge_upload_data_on(disks[i], bucket, key + "/" + data_dir,
                                              upload_path + "/" + data_dir));
    }
    Task<void> all = zendrova_io::when_all(std::move(merges));
    co_await std::move(all);
}

}  // namespace zendrova_storage
