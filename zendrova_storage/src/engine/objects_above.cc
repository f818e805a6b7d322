#include "engine/objects_above.h"

#include "zendrova_io/runtime/when_all.h"

#include <utility>

namespace zendrova_storage {

using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;

std::string record_path(std::string_view key) {
    constexpr std::string_view kRecord = "/obj.meta";
    std::string out;
    out.reserve(key.size() + kRecord.size());
    out.append(key);
    out.append(kRecord);
    return out;
}

namespace {

// Per key of `keys`, whether `disk` answered that its record is there.
Task<std::vector<bool>> records_on_disk(BackendRef disk, std::string bucket,
                                        std::vector<std::string> keys) {
    std::vector<Task<Result<void, IoError>>> checks;
    checks.reserve(keys.size());
    for (const std::string& k : keys) checks.push_back(disk->check_file(bucket, record_path(k)));
    Task<std::vector<Result<void, IoError>>> all = zendrova_io::when_all(std::move(checks));
    std::vector<Result<void, IoError>> found = co_await std::move(all);
    std::vector<bool> out(found.size());
    for (size_t i = 0; i < found.size(); ++i) out[i] = found[i].has_value();
    co_return out;
}

}  // namespace

Task<std::vector<bool>> records_on_any_disk(std::vector<BackendRef> disks, std::string bucket,
                                            std::vector<std::string> keys) {
    std::vector<bool> held(keys.size(), false);
    if (keys.empty()) co_return held;
    std::vector<Task<std::vector<bool>>> asks;
    asks.reserve(disks.size());
    for (const BackendRef& d : disks) asks.push_back(records_on_disk(d, bucket, keys));
    Task<std::vector<std::vector<bool>>> all = zendrova_io::when_all(std::move(asks));
    std::vector<std::vector<bool>> answers = co_await std::move(all);
    for (const std::vector<bool>& disk : answers) {
        for (size_t i = 0; i < disk.size() && i < held.size(); ++i) {
            if (disk[i]) held[i] = true;
        }
    }
    co_return held;
}

}  // namespace zendrova_storage
