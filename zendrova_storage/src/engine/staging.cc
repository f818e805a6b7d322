#include "engine/staging.h"

#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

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

Task<Result<std::vector<ByteSinkPtr>, IoError>> open_staging_sinks(std::vector<BackendRef> disks,
                                                                   std::string path,
                                                                   uint64_t length) {
    std::vector<Task<Result<ByteSinkPtr, IoError>>> opens;
    opens.reserve(disks.size());
    for (const BackendRef& d : disks) {
        opens.push_back(d->create_file_writer(std::string(kStagingVolume), path, length));
    }
    Task<std::vector<Result<ByteSinkPtr, IoError>>> all = zendrova_io::when_all(std::move(opens));
    std::vector<Result<ByteSinkPtr, IoError>> opened = co_await std::move(all);
    std::vector<ByteSinkPtr> writers;
    writers.reserve(opened.size());
    for (Result<ByteSinkPtr, IoError>& r : opened) {
        if (!r) co_return unexpected(std::move(r).error());
        writers.push_back(std::move(r).value());
    }
    co_return writers;
}

}  // namespace zendrova_storage
