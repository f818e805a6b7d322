// System identity, CPU topology, memory and NUMA nodes.

#include "host.h"
#include "zendrova_io/utf8.h"
#include "zendrovad/hardware_inventory/collect.h"

#include <algorithm>
#include <map>

namespace zendrovad::hardware_inventory {

namespace fs = std::filesystem;

// Each fact has its own file, so one that is missing, as the DMI files are on many virtual or ARM
// hosts, empties only its field. Paths are resolved under `root`, and operating_system and
// architecture aren't set here.
SystemInventory linux_system_inventory(const fs::path& root) {
    const auto read = [&](std::string_view path) { return read_trimmed(host::at(root, path)); };
    SystemInventory s;
    s.kernel_release = read("/proc/sys/kernel/osrelease");
    s.hostname = read("/proc/sys/kernel/hostname");
    s.vendor = read("/sys/class/dmi/id/sys_vendor");
    s.product_name = read("/sys/class/dmi/id/product_name");
    s.product_version = read("/sys/class/dmi/id/product_version");
    s.board_vendor = read("/sys/class/dmi/id/board_vendor");
    s.board_name = read("/sys/class/dmi/id/board_name");
    return s;
}

namespace {

// The value of the first "model name", "Hardware" or "Processor" line of a cpuinfo text.
std::optional<std::string> cpu_model(std::string_view cpuinfo) {
    while (!cpuinfo.empty()) {
        const size_t eol = cpuinfo.find('\n');
        const std::string_view line = cpuinfo.substr(0, eol);
        cpuinfo.remove_prefix(eol == std::string_view::npos ? cpuinfo.size() : eol + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim_white(line.substr(0, colon));
        // Keys are compared whole, so the x86 line "model : 85" isn't taken for "model name". The
        // first hit wins even if its value is blank, which gives an empty string, not an empty
        // optional.
        if (key == "model name" || key == "Hardware" || key == "Processor") {
            return std::string(trim_white(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

// The number N of a directory entry named prefix + N; nothing for any other name.
std::optional<uint32_t> numbered_entry(const std::string& name, std::string_view prefix) {
    // "cpu12" with prefix "cpu" gives 12, while "cpufreq" and "cpuidle" are refused because their
    // rest isn't a number.
    if (!zendrova_io::is_valid_utf8(name) || !name.starts_with(prefix)) return std::nullopt;
    return parse_plain_u32(std::string_view(name).substr(prefix.size()));
}

}  // namespace

// Groups logical CPUs by package and core from sysfs; /proc/cpuinfo supplies only the model name.
// Without a readable CPU directory the counts end at zero and the package list stays empty.
CpuInventory linux_cpu_inventory(const fs::path& root) {
    CpuInventory cpu;
    if (const auto cpuinfo = read_trimmed(host::at(root, "/proc/cpuinfo"))) {
        cpu.model = cpu_model(*cpuinfo);
    }

    // Cores are keyed within their package because core ids repeat: core 0 of packages 0 and 1
    // must count as two. The maps also put packages and cores in ascending order.
    std::map<int32_t, std::map<int32_t, std::vector<uint32_t>>> topology;
    for (const auto& entry : host::list(host::at(root, "/sys/devices/system/cpu"))) {
        const auto n = numbered_entry(entry.name, "cpu");
        if (!n) continue;
        const auto id = [&](const char* file) -> std::optional<int32_t> {
            const auto text = read_trimmed(entry.path / "topology" / file);
            return text ? parse_plain_i32(*text) : std::nullopt;
        };
        const int32_t package = id("physical_package_id").value_or(0);
        // A CPU without topology files goes to package 0 as a core of its own, so four such CPUs
        // count as four cores instead of merging into one.
        const int32_t core = id("core_id").value_or(static_cast<int32_t>(*n));
        topology[package][core].push_back(*n);
        ++cpu.logical_cpu_count;
    }

    uint64_t cores = 0;
    for (auto& [package_id, package_cores] : topology) {
        CpuPackage package{.id = package_id, .cores = {}};
        for (auto& [core_id, cpus] : package_cores) {
            // CPUs arrive in listing order, where cpu10 may precede cpu2, so they are sorted by
            // number.
            std::sort(cpus.begin(), cpus.end());
            package.cores.push_back(CpuCore{.id = core_id, .logical_cpus = std::move(cpus)});
            ++cores;
        }
        cpu.packages.push_back(std::move(package));
    }
    cpu.physical_core_count = cores;
    cpu.package_count = cpu.packages.size();
    return cpu;
}

MemoryInventory linux_memory_inventory(const fs::path& root) {
    // An unreadable file becomes empty text, in which meminfo_bytes finds nothing, so both figures
    // stay empty.
    const std::string meminfo = read_trimmed(host::at(root, "/proc/meminfo")).value_or("");
    return MemoryInventory{
        .total_bytes = meminfo_bytes(meminfo, "MemTotal"),
        .available_bytes = meminfo_bytes(meminfo, "MemAvailable"),
    };
}

// `pci` must already be collected, since the devices of each node are picked from it by NUMA
// number. An unreadable cpulist or meminfo leaves the node in the list with that part empty.
std::vector<NumaNode> linux_numa_nodes(const fs::path& root, const std::vector<PciDevice>& pci) {
    std::vector<NumaNode> nodes;
    for (const auto& entry : host::list(host::at(root, "/sys/devices/system/node"))) {
        const auto id = numbered_entry(entry.name, "node");
        if (!id) continue;
        NumaNode node;
        node.id = *id;
        node.logical_cpus = parse_cpu_list(read_trimmed(entry.path / "cpulist").value_or(""));
        if (const auto meminfo = read_trimmed(entry.path / "meminfo")) {
            node.memory_total_bytes = meminfo_bytes(*meminfo, "MemTotal");
        }
        for (const PciDevice& d : pci) {
            // The sign is tested before the cast, because -1 would turn into 4294967295.
            if (d.numa_node && *d.numa_node >= 0 && static_cast<uint32_t>(*d.numa_node) == *id) {
                node.pci_devices.push_back(d.address);
            }
        }
        nodes.push_back(std::move(node));
    }
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const NumaNode& a, const NumaNode& b) { return a.id < b.id; });
    return nodes;
}

// "0-3,8" gives 0, 1, 2, 3, 8. The result is ascending and free of duplicates; a malformed piece
// or a reversed range such as "5-3" is skipped and the rest still counts.
std::vector<uint32_t> parse_cpu_list(std::string_view text) {
    // Ranges are clipped to the numbers that can be kept, merged, and only then expanded:
    // the work and the result stay bounded whatever the text says.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    const auto add = [&](uint32_t from, uint32_t to) {
        // A range starting past the limit is dropped, one ending past it is shortened. Clipping
        // also protects the expansion loop: with `to` at 4294967295, ++n would wrap to 0 and never
        // finish.
        if (from <= kMaxCpuNumber) ranges.emplace_back(from, std::min(to, kMaxCpuNumber));
    };
    text = trim_white(text);
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
        if (piece.empty()) continue;
        const size_t dash = piece.find('-');
        if (dash == std::string_view::npos) {
            if (const auto n = parse_plain_u32(piece)) add(*n, *n);
            continue;
        }
        const auto start = parse_plain_u32(piece.substr(0, dash));
        const auto end = parse_plain_u32(piece.substr(dash + 1));
        if (start && end && *start <= *end) add(*start, *end);
    }
    // The merge below compares only with the last number kept, which works only if ranges come in
    // order of their start.
    std::sort(ranges.begin(), ranges.end());
    std::vector<uint32_t> out;
    for (const auto& [from, to] : ranges) {
        // Sorted by start, so only the part beyond the last number kept is new.
        uint32_t n = out.empty() || from > out.back() ? from : out.back() + 1;
        // For "0-3,2-5" the second range starts at 4 and adds 4 and 5. For "0-7,2-3" it would
        // start at 8, past its end, and adds nothing.
        for (; n <= to; ++n) out.push_back(n);
    }
    return out;
}

}  // namespace zendrovad::hardware_inventory
