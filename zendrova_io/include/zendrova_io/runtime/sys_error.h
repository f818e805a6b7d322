#pragma once

#include <string>

namespace zendrova_io {

// An operating-system error as returned by a system call or an io_uring completion.
// `code` is the positive errno value.
struct SysError {
    int code = 0;

    // The C library's text for the code (strerror), e.g. "No such file or directory".
    std::string message() const;

    // From a negative io_uring result or a raw -errno.
    static SysError from_result(int negative_errno) { return SysError{-negative_errno}; }
    bool operator==(const SysError&) const = default;
};

}  // namespace zendrova_io
