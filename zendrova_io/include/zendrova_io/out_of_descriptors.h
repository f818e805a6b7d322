#pragma once

#include "zendrova_io/error.h"

#include <cerrno>

namespace zendrova_io {

// Whether `error` says that the process (EMFILE) or the whole system (ENFILE) has no
// file descriptor left: the process's condition, never a fault of the disk that was
// asked. A peer's arrives in its own wire kind (WireError::OutOfDescriptors) and becomes
// the same Io error here.
inline bool is_out_of_descriptors(const IoError& error) {
    const OsError* os = error.os_error();
    return os != nullptr && (os->raw_os_error() == EMFILE || os->raw_os_error() == ENFILE);
}

}  // namespace zendrova_io
