#pragma once

#include <string_view>

namespace zendrova_io {

// The lock table of the node that holds a disk, as the disk asks it before it applies an
// operation of a write (WriteLock): a late operation, sent under a lock whose lease lapsed
// meanwhile (its writer's node froze, a queue did not drain), must not land after the
// next writer of the key. Shared by every backend of the process's disks and by the
// process's lock server; thread-safe.
class LeaseTable {
public:
    virtual ~LeaseTable() = default;

    // Whether the table holds `resource` for the owner id `uid` now, with a lease that has
    // not lapsed. Any thread; never suspends; takes at most a short lock of its own.
    virtual bool holds(std::string_view resource, std::string_view uid) const = 0;
};

}  // namespace zendrova_io
