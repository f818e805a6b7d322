// The data-path mapping, the subsystem statuses and the collection run.

#include "zendrovad/hardware_inventory/collect.h"

#include "host.h"
#include "zendrova_io/utf8.h"

#include <chrono>

namespace zendrovad::hardware_inventory {

namespace fs = std::filesystem;

// Keeps the records in file order, which linux_data_path_allocations relies on to tell a later
// mount from the one it hides. An unreadable file gives an empty list, and a line that does not
// parse is skipped without ending the scan.
std::vector<MountRecord> read_mountinfo(const fs::path& root) {
    std::vector<MountRecord> mounts;
    const auto text = read_trimmed(host::at(root, "/proc/self/mountinfo"));
    if (!text) return mounts;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        // A last line without a newline uses up the whole rest; otherwise the newline goes too, so
        // each pass shortens the text and the loop ends.
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        if (auto m = parse_mountinfo_line(line)) mounts.push_back(std::move(*m));
    }
    return mounts;
}

// Follows the /sys/dev/block link of the device number and searches the resolved path from its
// deepest component upwards for a listed disk. A partition such as 8:1 may resolve to
// ".../block/sda/sda1": linux_disks leaves sda1 out, so the next component, sda, is the answer. A
// number without a link there gives nothing.
std::optional<std::string> disk_for_device(const fs::path& root, std::string_view major_minor,
                                           const std::vector<DiskDevice>& disks) {
    const auto resolved =
        host::canonical(root, host::at(root, "/sys/dev/block") / std::string(major_minor));
    if (!resolved) return std::nullopt;
    const std::vector<fs::path> parts(resolved->inside.begin(), resolved->inside.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        // Names from linux_disks have been made valid UTF-8, so a component with other bytes
        // cannot equal one.
        if (!zendrova_io::is_valid_utf8(it->native())) continue;
        for (const DiskDevice& d : disks) {
            if (d.name == it->native()) return d.name;
        }
    }
    return std::nullopt;
}

namespace {

// The components of `p`, without the empty last one a trailing separator leaves.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        if (!c.empty()) out.push_back(c.native());
    }
    return out;
}

// `p` as the machine below `root` names it after following every link, or `p` itself when
// it cannot be resolved.
fs::path resolve_data_path(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    // When the check itself fails, the root counts as not live and the data path is looked up
    // below it.
    const bool live = fs::equivalent(root, "/", ec);
    const fs::path on_disk = live ? p : host::at(root, p.native());
    if (const auto resolved = host::canonical(root, on_disk)) {
        return live ? resolved->on_disk : resolved->inside;
    }
    return p;
}

}  // namespace

// Gives one allocation per data path, in the same order, found by the deepest mount point that is
// a prefix of the resolved path. Without a match only the path is set. The disk can only be one of
// `disks`, so that list has to be collected first.
std::vector<DataPathAllocation> linux_data_path_allocations(const fs::path& root,
                                                            const std::vector<fs::path>& data_paths,
                                                            const std::vector<DiskDevice>& disks) {
    const std::vector<MountRecord> mounts = read_mountinfo(root);
    std::vector<DataPathAllocation> out;
    out.reserve(data_paths.size());
    for (const fs::path& data_path : data_paths) {
        DataPathAllocation a;
        a.path = utf8_lossy(data_path.native());
        // Mount points are compared with the resolved path because a link may lead to another
        // filesystem; the reported path stays as configured.
        const std::vector<std::string> path_parts = components(resolve_data_path(root, data_path));

        const MountRecord* best = nullptr;
        size_t best_depth = 0;
        for (const MountRecord& m : mounts) {
            const std::vector<std::string> mount_parts = components(fs::path(m.mount_point));
            // An absolute path's first component is "/", so the root mount has depth 1. An empty
            // mount point would match everything, and the size test keeps std::equal from reading
            // past the end of path_parts.
            if (mount_parts.empty() || mount_parts.size() > path_parts.size()) continue;
            // Comparing whole components keeps "/data" from matching "/database". For
            // "/data/kv/x", the mounts "/", "/data" and "/data/kv" all match with depths 1, 2 and
            // 3, and the last wins.
            if (!std::equal(mount_parts.begin(), mount_parts.end(), path_parts.begin())) continue;
            // ">=": a later mount at the same place hides the earlier one.
            if (best == nullptr || mount_parts.size() >= best_depth) {
                best = &m;
                best_depth = mount_parts.size();
            }
        }
        if (best != nullptr) {
            a.mount_point = best->mount_point;
            a.filesystem = best->filesystem;
            a.source = best->source;
            a.device = best->major_minor;
            a.disk = disk_for_device(root, best->major_minor, disks);
        }
        out.push_back(std::move(a));
    }
    return out;
}

// The choice between this word and "absent" matters: "unavailable" turns the overall status to
// "partial", while "absent" leaves it alone. So a machine without a GPU can still be fully
// "available".
std::string_view present(bool yes) { return yes ? "available" : "unavailable"; }

std::string_view absent_or_available(bool yes) { return yes ? "available" : "absent"; }

std::string overall_status(const std::vector<SubsystemStatus>& subsystems) {
    for (const SubsystemStatus& s : subsystems) {
        if (s.status == "partial" || s.status == "unavailable" || s.status == "unsupported") {
            return "partial";
        }
    }
    return "available";
}

// A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned value.
u128 now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<u128>(ms);
}

// The order of the steps matters: the NUMA and GPU steps read the PCI list, and the data-path
// mapping reads the disk list.
HardwareSnapshot collect_linux(const CollectOptions& options) {
    const fs::path& root = options.root;
    HardwareSnapshot s;
    s.system = linux_system_inventory(root);
    s.cpu = linux_cpu_inventory(root);
    s.memory = linux_memory_inventory(root);
    s.pci_devices = linux_pci_devices(root);
    s.numa_nodes = linux_numa_nodes(root, s.pci_devices);
    GpuInventory gpus = linux_gpus(s.pci_devices, options.nvidia_smi);
    s.gpus = std::move(gpus.gpus);
    s.network_interfaces = linux_network_interfaces(root);
    s.infiniband_devices = linux_infiniband_devices(root);
    s.disks = linux_disks(root);
    s.zendrova.kv_cache_capacity_bytes = options.kv_cache_capacity_bytes;
    s.zendrova.data_paths = linux_data_path_allocations(root, options.data_paths, s.disks);

    const auto status = [](std::string_view name, std::string_view word,
                           std::optional<std::string> detail = std::nullopt) {
        return SubsystemStatus{std::string(name), std::string(word), std::move(detail)};
    };
    // Built after the collection steps because each word is judged from the fields they filled.
    // The GPU list has been moved into the snapshot by now, so the test reads s.gpus, while the
    // detail text is still in `gpus`.
    s.subsystems = {
        status("system", present(!s.system.architecture.empty())),
        status("cpu", present(s.cpu.logical_cpu_count != 0)),
        status("memory", present(s.memory.total_bytes.has_value())),
        status("numa", absent_or_available(!s.numa_nodes.empty())),
        status("pci", absent_or_available(!s.pci_devices.empty())),
        status("gpu", absent_or_available(!s.gpus.empty()), std::move(gpus.detail)),
        status("network", present(!s.network_interfaces.empty())),
        status("infiniband", absent_or_available(!s.infiniband_devices.empty())),
        status("disk", present(!s.disks.empty())),
        status("zendrova_mapping", "available"),
    };
    s.collection_status = overall_status(s.subsystems);
    s.collected_at_unix_ms = now_unix_ms();
    return s;
}

HardwareSnapshot collect(const CollectOptions& options) { return collect_linux(options); }

}  // namespace zendrovad::hardware_inventory
