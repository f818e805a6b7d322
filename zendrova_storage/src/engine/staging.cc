/*
 * Opens one staged shard file per disk, all at the same time, and yields either a writer for each
 * disk or a single error. The separate borrow step only turns owning references into plain
 * pointers.
 */
#include "engine/staging.h"

#include "engine/disk_faults.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

#include <optional>
#include <utility>

namespace zendrova_storage {

using zendrova_io::ByteSinkPtr;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

SetDisks borrow(const std::vector<BackendRef>& disks) {
    SetDisks out;
    out.reserve(disks.size());
    for (const BackendRef& d : disks) out.push_back(d.get());
    return out;
}

// The parameters are taken by value so that the coroutine's frame owns them across the suspension:
// the disks, bucket and key are used again once the opens have returned.
Task<Result<std::vector<ByteSinkPtr>, StorageError>> open_staging_sinks(
    std::vector<BackendRef> disks, std::string path, uint64_t length, std::string bucket,
    std::string key) {
    std::vector<Task<Result<ByteSinkPtr, IoError>>> opens;
    opens.reserve(disks.size());
    for (const BackendRef& d : disks) {
        opens.push_back(d->create_file_writer(std::string(kStagingVolume), path, length));
    }
    Task<std::vector<Result<ByteSinkPtr, IoError>>> all = zendrova_io::when_all(std::move(opens));
    std::vector<Result<ByteSinkPtr, IoError>> opened = co_await std::move(all);
    std::optional<StorageError> failure;
    std::vector<ByteSinkPtr> writers;
    writers.reserve(opened.size());
    for (size_t i = 0; i < opened.size(); ++i) {
        if (!opened[i]) {
            // Every failing disk is named in the log; the first in set order answers.
            StorageError e = write_disk_failure(*disks[i], i, std::move(opened[i]).error(),
                                                "staging", bucket, key);
            if (!failure) failure = std::move(e);
            continue;
        }
        // After a failure the later writers move up, so their positions no longer match the disks.
        // That list is not handed out: a recorded failure returns the error instead, so in a
        // returned list writers[i] belongs to disks[i].
        writers.push_back(report_sink_faults(std::move(opened[i]).value(), *disks[i], bucket, key));
    }
    if (failure) co_return unexpected(std::move(*failure));
    co_return writers;
}

}  // namespace zendrova_storage
