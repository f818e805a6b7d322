#pragma once

// What lies above a key on the disks of its set (see obj_meta::keys_above: keys never
// nest in a bucket).
//
// The look costs what the keys cost, not their depth. Each disk is walked from a key's
// outermost key above down, a window of kLookWindow levels at a time: one call for the
// record ("obj.meta") of each level in the window and, unless the window reaches the key,
// one for the directory of its deepest level. A missing directory ends the walk on that
// disk (nothing is stored below it), so a key whose path is not there costs at most
// kLookCallsPerDisk calls on each disk however deep it is, and a key with no more than
// kLookWindow levels above it costs one call per level, all at once. The keys are walked
// in key order, one after the other, so that what two neighbouring keys share above them
// is asked once (the keys' own text is read, never copied per level or per disk); a batch
// of many keys is cut into runs of neighbours (look_walks_per_disk), walked at once, each
// holding at most kLookCallsPerDisk calls in flight on a disk. What neighbours share is
// then asked once per run, and a disk's calls wait on it (or, for a remote disk, on a
// round trip to its node) one after the other only within a run.

#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_storage/engine.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::obj_meta::keys_above;

// The levels above a key one window of the walk asks about at once.
inline constexpr size_t kLookWindow = 3;
// The most calls one run of the look keeps in flight on one disk: a window's records and
// one directory. A local disk's call holds one descriptor.
inline constexpr size_t kLookCallsPerDisk = kLookWindow + 1;
// The fewest keys a run of the look walks, when the batch has as many: what neighbours
// share above them is asked again at most once per this many keys.
inline constexpr size_t kLookKeysPerWalk = 64;

// The runs a look above `keys` keys (those with a "/") walks at once on each disk: one per
// kLookKeysPerWalk keys, at least one, and no more than the descriptors a delete_batch holds
// on a disk allow beside the volume's one (zendrova_io::delete_batch_descriptors, which
// follows the process's descriptor budget), so that the look of a DeleteObjects holds no more on a
// disk than its removals there, which come after it: what DeleteObjects is charged on each local
// disk covers both.
size_t look_walks_per_disk(size_t keys);

// The path, in a bucket's volume, of the record ("obj.meta") that makes `key` an object.
// Pure.
std::string record_path(std::string_view key);

// The keys above some key of `keys` whose record one disk showed, each as (the index of a
// key of `keys` it lies above, its length: the position of the "/" that ends it there).
using RecordsAbove = std::vector<std::pair<size_t, size_t>>;

// The walk of `disk` above every key of `*keys` (see the top of this file): the keys
// above whose record the disk showed, by key in `*keys` order and outermost first for
// each key. A disk that cannot answer a call (any error: unreachable, the volume missing,
// an I/O error) shows no record there, and a directory it cannot tell ends the walk of
// that key: a caller that goes on relies on the disk's own check at the step that could
// harm an object there. `*keys` outlives the call. Suspends.
zendrova_io::Task<RecordsAbove> records_above_on_disk(BackendRef disk, std::string bucket,
                                                      const std::vector<std::string>* keys);

// Whether a version of bucket/key reads from `disks` (the key's set, in set order): the
// election of a read of its newest version (Engine::read_with_consensus) over every
// disk's record, without its data and without settling anything. False where the read
// would answer that there is no object (ObjectNotFound, VersionNotFound, BucketNotFound);
// any other failure of the election (disks that cannot be reached, records that agree on
// no version) is returned: whether it reads cannot be told now. Defined beside the read's
// election. Suspends.
zendrova_io::Task<zendrova_io::Result<bool, StorageError>> version_reads(
    std::vector<BackendRef> disks, std::string bucket, std::string key);

// For each key of `*keys`, in order: whether an object above it reads on `disks` (its
// set, in set order), the key then lying inside that object's directory. Only the keys
// above that some disk showed a record of are elected (version_reads), one after the
// other; a record above on fewer disks than a read needs does not count. A key whose keys
// above were shown only by disks whose election failed otherwise than by "no object"
// gets that failure, unless another key above it reads. A key without a "/" asks nothing.
// `*keys` outlives the call. Suspends.
zendrova_io::Task<std::vector<zendrova_io::Result<bool, StorageError>>> objects_above_read(
    std::vector<BackendRef> disks, std::string bucket, const std::vector<std::string>* keys);

}  // namespace zendrova_storage
