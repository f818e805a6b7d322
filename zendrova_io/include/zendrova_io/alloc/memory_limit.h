#pragma once

// How much memory the process may use, for sizing the defaults of memory budgets: the
// host's memory, or less when the process's memory cgroup sets a limit on it or on any
// group above it. Both cgroup hierarchies count: v2 (`memory.max`) and v1
// (`memory.limit_in_bytes`, as a v1 host or a hybrid one mounts the memory controller).

#include <cstddef>
#include <string>

namespace zendrova_io {

struct MemoryLimit {
    // The bytes the process may use; 0 when neither the host's memory nor a limit could
    // be read.
    std::size_t bytes = 0;
    // Where `bytes` came from, for the start-up log: "MemTotal of /proc/meminfo", or the
    // limit file that set it (its full path), or "unknown".
    std::string source;
};

// Reads the limit through `proc` (the process's /proc: its meminfo, self/cgroup and
// self/mountinfo; mount points in mountinfo are taken as they stand). The limit of a
// cgroup is the smallest one set on it or on any of its ancestors up to the root of its
// mount; "max" and v1's page-rounded maximum mean no limit. Reads files only; never fails.
MemoryLimit find_memory_limit(const std::string& proc = "/proc");

// find_memory_limit().bytes, read once per process.
std::size_t machine_memory_bytes();

}  // namespace zendrova_io
