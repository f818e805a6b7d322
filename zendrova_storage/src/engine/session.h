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
// Without such a majority, in this order: NoSuchUpload when more than half of the disks
// hold no record; QuorumLost when a disk could not be reached (the answer may come once
// it is back); NoSuchUpload when a disk holds no record; the error of the last failing
// disk in set order as StorageError::Io when any disk failed; else QuorumLost "session
// <path>: no quorum on data_dir/erasure". Changes nothing on disk; takes no lock.
// Suspends.
zendrova_io::Task<zendrova_io::Result<zendrova_io::FileInfo, StorageError>> read_session_fi(
    SetDisks disks, std::string bucket, std::string key, std::string upload_id);

}  // namespace zendrova_storage
