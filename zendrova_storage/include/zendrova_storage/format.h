#pragma once

#include "zendrova_io/backend.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/uuid.h"
#include "zendrova_storage/cluster.h"
#include "zendrova_storage/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zendrova_storage::format {

// Asks every disk of `disks` for its format record, one disk after the other (the next
// is asked only once the previous one answered), and returns exactly one answer per disk
// in input order: the record, none for a disk without one, or the disk's error. No
// disk's failure ends the survey or changes another entry; an empty list gives an empty
// result. Suspends; runs on the calling runtime thread. The handles are borrowed: the
// caller keeps every backend alive until the call returns.
zendrova_io::Task<std::vector<FormatAnswer>> read_all(
    std::vector<zendrova_io::StorageBackend*> disks);

// True when every answer is "no record" (an empty list too): the disks are fresh.
bool all_ok_none(std::span<const FormatAnswer> answers);

// What the cluster format bootstrap of one node works on. Disk handles are borrowed: the
// caller keeps every backend alive until the bootstrap returns.
struct BootstrapInputs {
    // This node's disks in data_dirs order, and their 1-based cluster-wide positions.
    std::vector<zendrova_io::StorageBackend*> local;
    std::vector<uint32_t> local_positions;
    // Every disk of every other node (nodes in configuration order, disks by index).
    std::vector<zendrova_io::StorageBackend*> remote;
    std::vector<uint32_t> remote_positions;
    NodeId self_id = 0;
    std::vector<NodeId> node_ids;  // every configured node, ascending; not empty
    uint64_t set_drive_count = 0;
    zendrova_io::Duration poll_interval = std::chrono::seconds(1);
    zendrova_io::Duration timeout = std::chrono::seconds(300);
    // Longest wait for one remote disk's answer (never longer than what is left until the
    // deadline, but at least kMinRemoteRead), so an unresponsive peer cannot hold a pass
    // past the deadline.
    zendrova_io::Duration remote_read_timeout = std::chrono::seconds(5);
    // While it waits, the bootstrap says at WARN what it waits for ("cluster format
    // bootstrap waiting": local disks without a record, disks that cannot be read, the
    // formatted count against the quorum): at once when a disk is missing or unreadable,
    // then once per this interval.
    zendrova_io::Duration warn_interval = std::chrono::seconds(30);
};

inline constexpr zendrova_io::Duration kMinRemoteRead = std::chrono::milliseconds(200);

// Agrees on the cluster's deployment id. Once per poll interval it reads every disk's
// format record (local disks, then remote ones, one at a time) until one of:
//  - the whole cluster answers and no disk is formatted: the seed (smallest node id)
//    writes a new random id to every disk and returns it; other nodes keep waiting;
//  - at least half of all disks plus one are formatted and every local disk is too:
//    the id held by more than half of the formatted disks (QuorumDisagreement when none),
//    refusing a local disk with another id (LocalDiskWrongDeploymentId) or with a record
//    for another position or set size (LocalDiskLayoutMismatch);
//  - the deadline passes: LocalDiskMissingFormat (naming those disks) when the last pass
//    saw a quorum with an unformatted local disk (the seed may still have been writing
//    it), else Timeout
//    carrying the configured time-out.
// A seed's failed write is Io with that disk's error. Suspends on the calling runtime.
zendrova_io::Task<zendrova_io::Result<zendrova_io::Uuid, FormatError>> bootstrap_format(
    BootstrapInputs in);

// Writes the format record {1, "zendrova", id, set_drive_count, position} to every local
// disk in order, then every remote disk, one at a time; the first failure ends it with Io
// (disks written before keep their record).
zendrova_io::Task<zendrova_io::Result<void, FormatError>> write_all_disks(
    std::vector<zendrova_io::StorageBackend*> local, std::vector<uint32_t> local_positions,
    std::vector<zendrova_io::StorageBackend*> remote, std::vector<uint32_t> remote_positions,
    zendrova_io::Uuid id, uint64_t set_drive_count);

}  // namespace zendrova_storage::format

namespace zendrova_storage {

// The debug text of a format error, compact form, as start-up writes its error chain:
//   Timeout(300s)   QuorumDisagreement   SeedUnreachable("no route")
//   LocalDiskWrongDeploymentId { local: <uuid>, cluster: <uuid> }
//   Io(FileNotFound { volume: "v", path: "p" })
std::string debug(const FormatError& e);

// The alternate (multi-line) debug text: every field or tuple element on a line of its
// own, indented by four spaces per level and followed by a comma, e.g.
//   Io(
//       Decode(
//           "format.json: truncated",
//       ),
//   )
std::string debug_pretty(const FormatError& e);

// Turns a compact debug text (names, "Name(a, b)" tuples, "Name { f: v }" structs,
// quoted strings and plain values) into its alternate multi-line form. A text it cannot
// read is returned unchanged.
std::string pretty_debug_text(std::string_view compact);

}  // namespace zendrova_storage
