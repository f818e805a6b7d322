#include "zendrovad/daemon.h"

#include <hwloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zendrovad {

zendrova_io::Result<std::vector<size_t>, ErrorChain> physical_cores() {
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
    std::vector<size_t> cpus;
    const int n = hwloc_get_nbobjs_by_type(topo, HWLOC_OBJ_CORE);
    for (int i = 0; i < n; ++i) {
        hwloc_obj_t core = hwloc_get_obj_by_type(topo, HWLOC_OBJ_CORE, i);
        if (core == nullptr || core->cpuset == nullptr || hwloc_bitmap_iszero(core->cpuset)) {
            continue;
        }
        const int first = hwloc_bitmap_first(core->cpuset);
        if (first >= 0) cpus.push_back(static_cast<size_t>(first));
    }
    hwloc_topology_destroy(topo);
    std::sort(cpus.begin(), cpus.end());
    if (cpus.empty()) return zendrova_io::unexpected(ErrorChain("no physical cores detected"));
    return cpus;
}

}  // namespace zendrovad
