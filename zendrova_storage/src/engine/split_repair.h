#pragma once

// What tells an unfinished commit apart from any other disagreement of an erasure set's
// disks: the election's first look at the records it had, and the comparison of version
// records that the repair's closer look uses too.

#include "zendrova_io/error.h"
#include "zendrova_io/types.h"

#include <vector>

namespace zendrova_storage {

// Whether two records are copies of one version: they agree on every field a decoder
// relies on (same_decode_contract) and name the same data directory. Pure.
bool same_version(const zendrova_io::FileInfo& a, const zendrova_io::FileInfo& b);

// Whether an election that chose nothing may have met one version and its unfinished
// successor: every disk that could be reached answered with a record (`errors[i]` null
// where `records[i]` is set), and the records are copies of exactly two versions. Pure.
bool two_versions(const std::vector<const zendrova_io::FileInfo*>& records,
                  const std::vector<const zendrova_io::IoError*>& errors);

}  // namespace zendrova_storage
