/*
 * Works out which CPUs the runtimes are pinned to. allowed_cpus() reads the calling thread's
 * affinity mask, and physical_cores() reduces that list to one CPU per physical core, so
 * hyperthread siblings do not each get a runtime.
 */
#include "zendrovad/daemon.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <hwloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sched.h>

namespace zendrovad {

zendrova_io::Result<std::vector<size_t>, ErrorChain> allowed_cpus() {
    // A mask as wide as the kernel's: grown until the kernel accepts its size.
    for (size_t width = 1024;; width *= 2) {
        cpu_set_t* set = CPU_ALLOC(width);
        if (set == nullptr) {
            return zendrova_io::unexpected(
                ErrorChain(std::string("sched_getaffinity: ") + std::strerror(ENOMEM)));
        }
        // The size in bytes is rounded up to whole mask words, and the _S macros and the system
        // call must all be given this same size.
        const size_t bytes = CPU_ALLOC_SIZE(width);
        CPU_ZERO_S(bytes, set);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            std::vector<size_t> cpus;
            for (size_t cpu = 0; cpu < width; ++cpu) {
                if (CPU_ISSET_S(cpu, bytes, set)) cpus.push_back(cpu);
            }
            CPU_FREE(set);
            return cpus;
        }
        // Saved first, since freeing the set may overwrite errno.
        const int err = errno;
        CPU_FREE(set);
        // EINVAL is taken to mean the mask is too small, so the width doubles from 1024 up to 2^20
        // before giving up; other errors end the search at once.
        if (err != EINVAL || width >= (size_t{1} << 20)) {
            return zendrova_io::unexpected(
                ErrorChain(std::string("sched_getaffinity: ") + std::strerror(err)));
        }
    }
}

zendrova_io::Result<std::vector<size_t>, ErrorChain> physical_cores(
    const std::vector<size_t>& allowed) {
    hwloc_topology_t topo = nullptr;
    if (hwloc_topology_init(&topo) != 0) {
        return zendrova_io::unexpected(
            ErrorChain(std::string("hwloc topology init: ") + std::strerror(errno)));
    }
    if (hwloc_topology_load(topo) != 0) {
        const int err = errno;
        hwloc_topology_destroy(topo);
        return zendrova_io::unexpected(
            ErrorChain(std::string("hwloc topology init: ") + std::strerror(err)));
    }
    // The hardware library already leaves out what a cpuset cgroup forbids; the thread's
    // own mask (taskset, sched_setaffinity) it does not, so each core is met with it here.
    hwloc_bitmap_t mask = hwloc_bitmap_alloc();
    for (size_t cpu : allowed) hwloc_bitmap_set(mask, static_cast<unsigned>(cpu));
    hwloc_bitmap_t usable = hwloc_bitmap_alloc();
    std::vector<size_t> cpus;
    const int n = hwloc_get_nbobjs_by_type(topo, HWLOC_OBJ_CORE);
    for (int i = 0; i < n; ++i) {
        hwloc_obj_t core = hwloc_get_obj_by_type(topo, HWLOC_OBJ_CORE, i);
        if (core == nullptr || core->cpuset == nullptr) continue;
        // Takes the lowest allowed CPU of the core. With allowed {1, 4, 5} and cores {0, 4} and
        // {1, 5}, the picks are 4 and 1, sorted below to [1, 4]. A core with no allowed CPU gives
        // -1 and is skipped.
        hwloc_bitmap_and(usable, core->cpuset, mask);
        const int first = hwloc_bitmap_first(usable);
        if (first >= 0) cpus.push_back(static_cast<size_t>(first));
    }
    hwloc_bitmap_free(usable);
    hwloc_bitmap_free(mask);
    hwloc_topology_destroy(topo);
    std::sort(cpus.begin(), cpus.end());
    if (cpus.empty()) {
        return zendrova_io::unexpected(ErrorChain(
            fmt::format("no physical cores detected among the CPUs this process may run on [{}]",
                        fmt::join(allowed, ", "))));
    }
    return cpus;
}

}  // namespace zendrovad
