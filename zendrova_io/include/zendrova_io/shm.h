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

// The mark of an object's creator that the object is in use: the object's descriptor,
// with an exclusive lock (flock) on it, kept open for as long as the object lives. The
// lock belongs to the open descriptor, not to a process id, so it is seen from every
// process that shares the shared-memory file system, whatever its PID namespace, and it
// ends by itself when its holder exits. A mapping made through the descriptor shares it:
// the lock ends once the descriptor is closed and that mapping is gone. Clients that map
// an object by its name never take it. Move-only; the destructor closes the descriptor.
class OwnerLock {
public:
    OwnerLock() = default;
    explicit OwnerLock(int fd) : fd_(fd) {}
    OwnerLock(OwnerLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OwnerLock& operator=(OwnerLock&& o) noexcept;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    ~OwnerLock();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A created object: its mapping, and the creator's mark that it is in use. The creator
// removes the name (unlink) before it drops the mark, so no other creator can take the
// name for stale while it is still in use.
struct Created {
    void* base = nullptr;
    OwnerLock lock;
};

// Creates the object `name` (a leading "/", no other slash) exclusively, readable and
// writable by this user only (mode 0600), takes its owner lock, makes it `length` bytes
// long and backed by memory now: a length that the shared-memory file system cannot hold
// fails here with ENOSPC rather than with SIGBUS in whoever touches the pages later. Maps
// it whole, shared, readable and writable. On failure nothing is left behind: the name is
// removed again once it was created and locked. Errors: EINVAL for a name with a NUL byte
// inside; EEXIST when the name exists, or when another creator took the new object for
// stale before its lock was in place and removed it (the name is then that creator's);
// the errno of shm_open, flock, ftruncate, the backing or mmap.
Result<Created, ShmError> create(std::string_view name, uint64_t length);

// What remove_if_stale found under a name.
enum class Found {
    kRemoved,  // an object no one held: its name is removed
    kLive,     // an object someone holds (or that this user cannot open): left untouched
    kGone,     // no object, or the name changed while it was looked at: nothing done
};

// Removes the object `name` when no creator holds its owner lock: its creator ended, or
// closed the lock, without removing the name. The object is locked first, and the name is
// removed only while it still refers to the object locked, so an object another creator
// made under the name meanwhile is never removed.
Found remove_if_stale(std::string_view name);

// create, and while the name is taken by a stale object (remove_if_stale), removes it and
// creates again, a bounded number of times. EEXIST when a live object holds the name.
// Another error of create is returned at once.
Result<Created, ShmError> create_replacing_stale(std::string_view name, uint64_t length);

// Removes the name; mappings that exist stay valid. Ignores every error.
void unlink(std::string_view name);

// Unmaps [base, base + length) when base is not null.
void unmap(void* base, uint64_t length);

}  // namespace zendrova_io::shm
