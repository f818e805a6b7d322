#pragma once

#include "engine/promote.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/types.h"
#include "zendrova_storage/error.h"

#include <string>

namespace zendrova_storage {

// What a read of an upload's session record found on the disks of its set.
struct SessionRead {
    // The upload's record, or why there is none (see read_session).
    zendrova_io::Result<zendrova_io::FileInfo, StorageError> record;
    // With NoSuchUpload only: some disk still holds a record of the upload (what a removal
    // cut short left behind, or a record no majority shares), so its directory is there
    // to remove. False with every other answer.
    bool left_behind = false;
};

// Reads the session record of the multipart upload `upload_id` of bucket/key (at bucket +
// "/" + key + "/" + upload id inside ".zendrova.multipart") from every disk of its set at
// once, and returns the record that more than half of all the set's disks (n / 2 rounded
// down, plus one; n = disks.size(), not the disks that answered) agree on. Records agree
// when their data directory and data and parity shard counts are equal; parts, times and
// metadata may differ. The first agreeing record in set order is returned.
//
// Without such a majority the upload is gone (NoSuchUpload) when either more than half of
// all the set's disks answer that they hold no record (FileNotFound or
// FileVersionNotFound), which no answer of the other disks could outvote; or every disk
// answered cleanly (a record, or no record): a record is only ever written by the
// upload's creation, the same on every disk, and written again by a completion only
// where a majority already holds it, so no majority can ever form again and neither a
// part upload nor a completion could ever use the upload. `left_behind` then tells
// whether a disk still holds a record.
//
// Otherwise a disk that did not answer may hold what would make a majority: a read its
// caller cancelled (IoError::cancelled) ends with that error as Io; else QuorumLost,
// which a client retries, naming why: a disk of the set could not be reached; else a
// disk failed its read (the first such in set order, its error's text included).
// Changes nothing on disk; takes no lock. Suspends.
zendrova_io::Task<SessionRead> read_session(SetDisks disks, std::string bucket, std::string key,
                                            std::string upload_id);

}  // namespace zendrova_storage
