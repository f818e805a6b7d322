#pragma once

// Helpers shared by the engine's write paths (object put and part upload): borrowing a
// set's disks for one call and opening its staged shard files.

#include "engine/promote.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrova_storage/ec/ec_read_stream.h"
#include "zendrova_storage/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zendrova_storage {

// The set's disks as plain pointers, in set order. The pointers stay valid while `disks`
// holds its references.
SetDisks borrow(const std::vector<BackendRef>& disks);

// Opens one staged shard file of `length` bytes at `path` of the staging volume on every
// disk at once, for a write of `bucket`/`key`. The first failure in set order fails the
// whole step, as write_disk_failure maps it (a disk whose staging volume is gone is an
// unavailable disk); the writers that did open are dropped unfinished (the caller removes
// the staging directory). Each writer logs its disk's failures. Suspends.
zendrova_io::Task<zendrova_io::Result<std::vector<zendrova_io::ByteSinkPtr>, StorageError>>
open_staging_sinks(std::vector<BackendRef> disks, std::string path, uint64_t length,
                   std::string bucket, std::string key);

}  // namespace zendrova_storage
