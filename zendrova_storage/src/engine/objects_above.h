#pragma once

// What lies above a key on the disks of its set (see obj_meta::keys_above: keys never
// nest in a bucket).

#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_storage/engine.h"

#include <string>
#include <string_view>
#include <vector>

namespace zendrova_storage {

using zendrova_io::obj_meta::keys_above;

// The path, in a bucket's volume, of the record ("obj.meta") that makes `key` an object.
// Pure.
std::string record_path(std::string_view key);

// For each of `keys`, in order, whether some disk of `disks` holds its record. Every disk
// is asked for every key at once; nothing when `keys` is empty. A disk that cannot answer
// (any error: unreachable, the volume missing, an I/O error) holds none as far as this
// says: a caller that goes on relies on the disk's own check at the step that could harm
// an object there. Suspends.
zendrova_io::Task<std::vector<bool>> records_on_any_disk(std::vector<BackendRef> disks,
                                                         std::string bucket,
                                                         std::vector<std::string> keys);

}  // namespace zendrova_storage
