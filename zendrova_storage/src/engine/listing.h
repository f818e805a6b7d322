#pragma once

// The listing merges: the walks of one erasure set's disks voted into a ListingPage, and
// the pages of every set merged into one.

#include "zendrova_io/backend.h"
#include "zendrova_io/result.h"
#include "zendrova_storage/engine.h"
#include "zendrova_storage/error.h"
#include "zendrova_storage/object.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_storage {

// The listing quorum of a set of n disks: (n + 1) / 2.
inline constexpr size_t listing_quorum(size_t set_size) { return (set_size + 1) / 2; }

// Merges the walks of the disks of one erasure set.
//
// `walks` holds one list per disk that answered its walk, in set order; failed disks are
// simply absent. `limit` is the per-disk limit the walks were given (absent: none); a
// list of `limit` entries or more counts as cut at its last name. A name is listed when
// at least `quorum` lists report it and at least `quorum` of their records agree on the
// newest version (ETag, time, version id, size, delete flag), and that version is not a
// delete marker; the largest agreeing group wins, its first record in set order gives
// the entry, named by the walk.
//
// Lists are expected in ascending name order, as walks return them; a list that is not
// is put in order first (keeping the first record of a repeated name), so a peer's
// different order never drops a name.
//
// Fails with InsufficientOnlineDrives (bucket, empty key) when fewer than `quorum` disks
// answered: a listing is never answered with the empty list of a set it could not read.
// Pure; performs no I/O.
zendrova_io::Result<ListingPage, StorageError> merge_within_set(
    std::vector<std::vector<zendrova_io::WalkEntry>> walks, size_t quorum, std::string_view bucket,
    std::optional<size_t> limit);

// Merges the per-set pages, in set order, into one page with each name once: of the
// sets holding a name, the entry with the strictly latest modification time wins, the
// lowest set on equal times. When any set's page is undecided after some name, the
// result is undecided after the smallest such name and leaves out every name after it.
// Pure; performs no I/O.
ListingPage merge_across_sets(std::vector<ListingPage> sets);

}  // namespace zendrova_storage
