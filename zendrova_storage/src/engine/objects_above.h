#pragma once

// Keys never nest in a bucket: an object's directory holds its versions and their data,
// and no other key's. What lies above a key on the disks of its set.

#include "zendrova_io/runtime/task.h"
#include "zendrova_storage/engine.h"

#include <string>
#include <string_view>
#include <vector>

namespace zendrova_storage {

// The keys whose object would hold `key` inside its directory: every proper prefix of
// `key` that ends before a "/", outermost first. Empty for a key without a "/". Pure.
std::vector<std::string> keys_above(std::string_view key);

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
