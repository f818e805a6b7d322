#pragma once

// POSIX shared-memory objects: the slab a kv-mode node lends to clients on the same host,
// who map it themselves by its name. Every function here is synchronous and may run on
// any thread.

#include "zendrova_io/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zendrova_io::shm {

// A failure to create a shared-memory object or a slab on it: the errno of the step that
// failed (0 for a refusal that is not the system's), and the display text that replies
// carry, "<strerror> (os error N)" with what was being done in front when that helps.
struct ShmError {
    int code = 0;
    std::string text;

    // The system's error `code`, after "<context>: " when `context` is not empty.
    static ShmError os(int code, std::string_view context = {});
    // A refusal of ours (code 0) with its whole text.
    static ShmError refused(std::string text) { return ShmError{0, std::move(text)}; }

    const std::string& message() const { return text; }
};

// Creates the object `name` (a leading "/", no other slash) exclusively, readable and
// writable by this user only (mode 0600), `length` bytes long and backed by memory now:
// a length that the shared-memory file system cannot hold fails here with ENOSPC rather
// than with SIGBUS in whoever touches the pages later. Maps it whole, shared, readable and
// writable, and returns the address. On failure nothing is left behind: the name is
// removed again once it was created. Errors: EINVAL for a name with a NUL byte inside;
// EEXIST when the name exists; the errno of shm_open, ftruncate, the backing or mmap.
Result<void*, ShmError> create(std::string_view name, uint64_t length);

// Removes the name; mappings that exist stay valid. Ignores every error.
void unlink(std::string_view name);

// Unmaps [base, base + length) when base is not null.
void unmap(void* base, uint64_t length);

}  // namespace zendrova_io::shm
