#pragma once

#include "zendrova_io/backend.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_storage/error.h"

#include <optional>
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
