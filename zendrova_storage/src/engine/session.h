#pragma once

#include "engine/promote.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/types.h"
#include "zendrova_storage/error.h"

#include <string>

namespace zendrova_storage {

// Reads the session record of the multipart upload `upload_id` of bucket/key (at bucket +
// "/" + key + "/" + upload id inside ".zendrova.multipart") from every disk of its set at
// once, and returns the record that more than half of all the set's disks (n / 2 rounded
// down, plus one; n = disks.size(), not the disks that answered) agree on. Records agree
// when their data directory and data and parity shard counts are equal; parts, times and
// metadata may differ. The first agreeing record in set order is returned.
//
// Without such a majority: NoSuchUpload only when more than half of all the set's disks
// answer that they hold no record (FileNotFound or FileVersionNotFound), which no answer of
// the other disks could outvote. Otherwise the upload may live on: a read its caller
// cancelled (IoError::cancelled) ends with that error as Io; else QuorumLost, which a
// client retries, naming why, in this order: a disk of the set could not be reached; a
// disk failed its read (the first such in set order, its error's text included); some
// disks hold no record, too few to tell the upload gone; the disks' records disagree
// ("session <path>: no quorum on data_dir/erasure"). Changes nothing on disk; takes no
// lock. Suspends.
zendrova_io::Task<zendrova_io::Result<zendrova_io::FileInfo, StorageError>> read_session_fi(
    SetDisks disks, std::string bucket, std::string key, std::string upload_id);

}  // namespace zendrova_storage
