#pragma once

// Helpers shared by the engine's write paths (object put and part upload): borrowing a
// set's disks for one call and opening its staged shard files.

#include "engine/promote.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrova_storage/ec/ec_read_stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zendrova_storage {

// The set's disks as plain pointers, in set order. The pointers stay valid while `disks`
// holds its references.
SetDisks borrow(const std::vector<BackendRef>& disks);

// Opens one staged shard file of `length` bytes at `path` of the staging volume on every
// disk at once. The first failure in set order fails the whole step; the writers that did
// open are dropped unfinished (the caller removes the staging directory). Suspends.
zendrova_io::Task<zendrova_io::Result<std::vector<zendrova_io::ByteSinkPtr>, zendrova_io::IoError>>
open_staging_sinks(std::vector<BackendRef> disks, std::string path, uint64_t length);

}  // namespace zendrova_storage
