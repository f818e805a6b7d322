// PCI functions and GPUs.

#include "host.h"
#include "zendrova_io/ascii.h"
#include "zendrova_io/utf8.h"
#include "zendrovad/hardware_inventory/collect.h"

#include <algorithm>
#include <limits>

namespace zendrovad::hardware_inventory {

namespace fs = std::filesystem;

namespace {

// A file holding "0x10de" gives "10de"; one that read_trimmed rejects gives nothing.
std::optional<std::string> hex_id(const fs::path& file) {
    auto text = read_trimmed(file);
    if (!text) return std::nullopt;
    return strip_hex_prefix(std::move(*text));
}

}  // namespace

// Reads one directory per PCI function. Each attribute stands alone: an unreadable file empties
// its own field and the device is still listed. vendor_id, class_id and address must be filled
// before the fields derived from them.
std::vector<PciDevice> linux_pci_devices(const fs::path& root) {
    std::vector<PciDevice> devices;
    for (const auto& entry : host::list(host::at(root, "/sys/bus/pci/devices"))) {
        const fs::path& dir = entry.path;
        PciDevice d;
        d.address = utf8_lossy(entry.name);
        d.vendor_id = hex_id(dir / "vendor");
        d.class_id = hex_id(dir / "class");
        d.driver = host::link_target_name(dir / "driver");
        if (const auto node = read_trimmed(dir / "numa_node")) {
            const auto n = parse_plain_i32(*node);
            // The kernel reports -1 for a device tied to no NUMA node; that is stored as no value,
            // not as a node number.
            if (n && *n >= 0) d.numa_node = n;
        }
        // Entries on the PCI bus are links into the device tree, and only the resolved path shows
        // the bridges above the device.
        if (const auto resolved = host::canonical(root, dir)) {
            d.parent_address = parent_pci_address(resolved->inside, d.address);
        }
        if (const auto name = pci_vendor_display_name(d.vendor_id))
            d.vendor_name = std::string(*name);
        d.device_id = hex_id(dir / "device");
        d.subsystem_vendor_id = hex_id(dir / "subsystem_vendor");
        d.subsystem_device_id = hex_id(dir / "subsystem_device");
        d.device_type = pci_device_type(d.class_id);
        d.current_link_speed = read_trimmed(dir / "current_link_speed");
        d.current_link_width = parse_u64(read_trimmed(dir / "current_link_width"));
        d.max_link_speed = read_trimmed(dir / "max_link_speed");
        d.max_link_width = parse_u64(read_trimmed(dir / "max_link_width"));
        devices.push_back(std::move(d));
    }
    // Addresses of equal width in lower-case hex sort by text in domain, bus, device and function
    // order, whatever order the directory was listed in.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const PciDevice& a, const PciDevice& b) { return a.address < b.address; });
    return devices;
}

// The first two hex digits are the PCI base class: "030200" starts with "03" and is a display
// controller. linux_gpus picks its candidates by the names returned here, so the strings must
// match there.
std::string pci_device_type(const std::optional<std::string>& class_id) {
    const std::string_view c = class_id ? std::string_view(*class_id) : std::string_view();
    // The two leading characters must be whole characters; anything else is "other".
    if (c.size() < 2 || !zendrova_io::is_valid_utf8(c.substr(0, 2))) return "other";
    const std::string_view head = c.substr(0, 2);
    if (head == "01") return "storage_controller";
    if (head == "02") return "network_controller";
    if (head == "03") return "display_controller";
    if (head == "06") return "bridge";
    if (head == "0c") return "serial_bus_controller";
    if (head == "12") return "processing_accelerator";
    return "other";
}

// Walks up from the device to the nearest PCI address above it. For
// .../pci0000:3a/0000:3a:00.0/0000:3b:00.0 that is 0000:3a:00.0. A device directly below
// pci0000:3a has no parent, as that name isn't a full address.
std::optional<std::string> parent_pci_address(const fs::path& canonical_path,
                                              std::string_view own_address) {
    std::vector<fs::path> parts(canonical_path.begin(), canonical_path.end());
    auto it = parts.rbegin();
    const auto usable = [](const fs::path& p) { return zendrova_io::is_valid_utf8(p.native()); };
    // The device's own directory (and any repeat of it) ends the path.
    while (it != parts.rend() && (!usable(*it) || it->native() == own_address)) ++it;
    for (; it != parts.rend(); ++it) {
        if (usable(*it) && is_pci_address(it->native())) return it->native();
    }
    return std::nullopt;
}

// Runs nvidia-smi once for one GPU. A failed command gives an empty list, the same as a GPU
// without links; header lines are dropped because parse_nvlink_status_line refuses them.
std::vector<NvLink> linux_nvlinks(uint32_t index, const CommandOptions& nvidia_smi) {
    std::vector<NvLink> links;
    const auto out =
        command_output({"nvlink", "--status", "-i", std::to_string(index)}, nvidia_smi);
    if (!out) return links;
    std::string_view text = *out;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (auto link = parse_nvlink_status_line(line)) links.push_back(std::move(*link));
    }
    return links;
}

namespace {

// Only `address` is normalized here, so `bus_id` must already be. A missing address matches
// nothing.
bool same_address(const std::optional<std::string>& address, std::string_view bus_id) {
    return address && normalize_pci_address(*address) == bus_id;
}

}  // namespace

// Works in two stages: sysfs gives a basic record for each display controller and accelerator,
// then nvidia-smi overwrites or adds records, matched by PCI address. If the query fails, the
// sysfs records are still returned.
GpuInventory linux_gpus(const std::vector<PciDevice>& pci, const CommandOptions& nvidia_smi) {
    GpuInventory out;
    for (const PciDevice& d : pci) {
        if (d.device_type == "display_controller" || d.device_type == "processing_accelerator") {
            out.gpus.push_back(sysfs_gpu_from_pci(d));
        }
    }

    const auto query = command_output(
        {"--query-gpu=index,uuid,name,pci.bus_id,memory.total", "--format=csv,noheader,nounits"},
        nvidia_smi);
    if (!query) {
        // The detail is set only when sysfs shows an NVIDIA GPU, so hosts without one don't report
        // a missing tool.
        const bool nvidia = std::any_of(out.gpus.begin(), out.gpus.end(), [](const GpuDevice& g) {
            return zendrova_io::ascii_iequals(g.vendor, "NVIDIA");
        });
        if (nvidia) out.detail = std::string(kGpuDetailNvmlUnavailable);
        return out;
    }

    std::string_view text = *query;
    // The cap counts lines, skipped ones too, which also bounds the nvidia-smi runs started below.
    for (size_t line_no = 0; !text.empty() && line_no < kMaxNvidiaSmiGpus; ++line_no) {
        const size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        std::vector<std::string_view> fields;
        for (size_t start = 0;;) {
            const size_t comma = line.find(',', start);
            // For the last field comma is npos and the count is huge; substr stops at the end of
            // the line. Empty fields are kept so that later columns don't shift.
            fields.push_back(trim_white(line.substr(start, comma - start)));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (fields.size() < 5) continue;

        const auto index = parse_plain_u32(fields[0]);
        const std::string bus_id = normalize_pci_address(fields[3]);
        std::optional<uint64_t> memory;
        // The figure is in MiB, and 2^44 MiB would be 2^64 bytes, one too many for uint64_t. 1024
        // becomes 1073741824; text that isn't a number leaves the memory empty.
        if (const auto mib = parse_plain_u64(fields[4]); mib && *mib < (uint64_t{1} << 44)) {
            memory = *mib << 20;
        }
        std::vector<NvLink> nvlinks;
        if (index) nvlinks = linux_nvlinks(*index, nvidia_smi);

        // Searches records added by earlier lines as well, so a repeated bus id updates one record
        // instead of making two.
        const auto match = std::find_if(out.gpus.begin(), out.gpus.end(), [&](const GpuDevice& g) {
            return same_address(g.pci_address, bus_id);
        });
        GpuDevice* gpu;
        if (match != out.gpus.end()) {
            gpu = &*match;  // keeps its sysfs address and NUMA node
        } else {
            // emplace_back may move the vector's elements, so `gpu` is valid only within this
            // pass.
            gpu = &out.gpus.emplace_back();
            gpu->pci_address = bus_id;
            // The function may be in `pci` under a class that the first stage didn't pick; its
            // NUMA node is still usable.
            const auto fn = std::find_if(pci.begin(), pci.end(), [&](const PciDevice& d) {
                return normalize_pci_address(d.address) == bus_id;
            });
            if (fn != pci.end()) gpu->numa_node = fn->numa_node;
        }
        gpu->index = index;
        gpu->uuid = std::string(fields[1]);
        gpu->name = std::string(fields[2]);
        gpu->vendor = "NVIDIA";
        gpu->memory_total_bytes = memory;
        gpu->nvlinks = std::move(nvlinks);
        gpu->source = std::string(kGpuSourceNvml);
    }

    // GPUs without an index sort last, and the stable sort keeps them in the order of `pci`.
    constexpr uint64_t kLast = std::numeric_limits<uint32_t>::max();
    std::stable_sort(out.gpus.begin(), out.gpus.end(), [&](const GpuDevice& a, const GpuDevice& b) {
        return a.index.value_or(kLast) < b.index.value_or(kLast);
    });
    return out;
}

}  // namespace zendrovad::hardware_inventory
