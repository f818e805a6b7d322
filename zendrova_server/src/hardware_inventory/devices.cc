// Network interfaces, InfiniBand devices and whole disks.

#include "host.h"
#include "zendrova_io/utf8.h"
#include "zendrovad/hardware_inventory/collect.h"

#include <algorithm>
#include <system_error>

namespace zendrovad::hardware_inventory {

namespace fs = std::filesystem;

namespace {

// Directory order is not fixed, so sorting makes snapshots comparable. Names compare byte by byte,
// which puts "eth10" before "eth2"; entries with equal names keep their directory order.
template <typename T>
void sort_by_name(std::vector<T>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const T& a, const T& b) { return a.name < b.name; });
}

}  // namespace

// Each entry becomes a record even when its attributes cannot be read. An interface without a
// "device" link, such as loopback, has no PCI address, NUMA node or driver.
std::vector<NetworkInterface> linux_network_interfaces(const fs::path& root) {
    std::vector<NetworkInterface> out;
    for (const auto& entry : host::list(host::at(root, "/sys/class/net"))) {
        const fs::path& dir = entry.path;
        NetworkInterface n;
        n.name = utf8_lossy(entry.name);
        const host::PciTie tie = host::pci_tie(root, dir);
        n.pci_address = tie.pci_address;
        n.numa_node = tie.numa_node;
        // The driver link is read through the on_disk form because `inside` need not exist on the
        // running machine. A target ending in "drivers/mlx5_core" gives "mlx5_core".
        if (tie.device) n.driver = host::link_target_name(tie.device->on_disk / "driver");
        n.mac_address = read_trimmed(dir / "address");
        n.operational_state = read_trimmed(dir / "operstate");
        n.mtu = parse_u64(read_trimmed(dir / "mtu"));
        n.speed_mbps = parse_u64(read_trimmed(dir / "speed"));
        n.duplex = read_trimmed(dir / "duplex");
        // Takes the raw entry name, not n.name, since a name with replaced bytes would no longer
        // match the directory entry.
        n.infiniband_device = infiniband_for_interface(root, entry.name);
        out.push_back(std::move(n));
    }
    sort_by_name(out);
    return out;
}

// An RDMA device and an interface belong together when the device's own "device/net" directory
// holds the interface's name. The first match in directory order wins, and an existence check that
// fails counts as no match.
std::optional<std::string> infiniband_for_interface(const fs::path& root,
                                                    std::string_view interface_name) {
    // "." and ".." would exist below any device that has a net directory and so give a false
    // match, and a slash could lead to some other path.
    if (interface_name.empty() || interface_name.find('/') != std::string_view::npos ||
        interface_name == "." || interface_name == "..") {
        return std::nullopt;  // not an entry name: it cannot be inside device/net
    }
    for (const auto& entry : host::list(host::at(root, "/sys/class/infiniband"))) {
        std::error_code ec;
        if (fs::exists(entry.path / "device" / "net" / std::string(interface_name), ec)) {
            return utf8_lossy(entry.name);
        }
    }
    return std::nullopt;
}

std::vector<InfiniBandDevice> linux_infiniband_devices(const fs::path& root) {
    std::vector<InfiniBandDevice> out;
    for (const auto& entry : host::list(host::at(root, "/sys/class/infiniband"))) {
        const fs::path& dir = entry.path;
        InfiniBandDevice d;
        const host::PciTie tie = host::pci_tie(root, dir);
        d.pci_address = tie.pci_address;
        d.numa_node = tie.numa_node;
        for (const auto& port_entry : host::list(dir / "ports")) {
            if (!zendrova_io::is_valid_utf8(port_entry.name)) continue;
            // The directory name is the port number, so entries that are not plain numbers are
            // passed over.
            const auto port = parse_plain_u32(port_entry.name);
            if (!port) continue;
            const fs::path& p = port_entry.path;
            d.ports.push_back(InfiniBandPort{
                .port = *port,
                .state = read_trimmed(p / "state"),
                .physical_state = read_trimmed(p / "phys_state"),
                .rate = read_trimmed(p / "rate"),
                .link_layer = read_trimmed(p / "link_layer"),
            });
        }
        // Ports sort by number, so port 10 comes after port 2, unlike the order by name used for
        // devices.
        std::stable_sort(
            d.ports.begin(), d.ports.end(),
            [](const InfiniBandPort& a, const InfiniBandPort& b) { return a.port < b.port; });
        d.name = utf8_lossy(entry.name);
        d.firmware_version = read_trimmed(dir / "fw_ver");
        d.node_guid = read_trimmed(dir / "node_guid");
        out.push_back(std::move(d));
    }
    sort_by_name(out);
    return out;
}

// Lists whole disks only. disk_for_device depends on partitions being left out, as it would
// otherwise stop at the partition instead of its disk.
std::vector<DiskDevice> linux_disks(const fs::path& root) {
    std::vector<DiskDevice> out;
    for (const auto& entry : host::list(host::at(root, "/sys/class/block"))) {
        const fs::path& dir = entry.path;
        std::error_code ec;
        // The kernel gives a "partition" file to partitions only.
        if (fs::exists(dir / "partition", ec)) continue;
        const std::string_view raw = entry.name;
        if (raw.starts_with("loop") || raw.starts_with("ram") || raw.starts_with("zram")) continue;

        DiskDevice d;
        const host::PciTie tie = host::pci_tie(root, dir);
        d.pci_address = tie.pci_address;
        d.numa_node = tie.numa_node;
        d.name = utf8_lossy(entry.name);
        d.device_path = "/dev/" + d.name;
        d.major_minor = read_trimmed(dir / "dev");
        // The kernel counts this size in 512-byte sectors whatever the disk's block size, so
        // 1953525168 sectors are 1000204886016 bytes. From 2^55 sectors on, the product would
        // reach 2^64 and overflow, so the size is left unset.
        if (const auto sectors = parse_u64(read_trimmed(dir / "size"));
            sectors && *sectors < (uint64_t{1} << 55)) {
            d.size_bytes = *sectors * 512;
        }
        // A missing value leaves the field unset, which keeps "unknown" apart from "not
        // rotational".
        if (const auto rotational = parse_u64(read_trimmed(dir / "queue" / "rotational"))) {
            d.rotational = *rotational != 0;
        }
        d.vendor = read_trimmed(dir / "device" / "vendor");
        d.model = read_trimmed(dir / "device" / "model");
        d.transport = read_trimmed(dir / "device" / "transport");
        out.push_back(std::move(d));
    }
    sort_by_name(out);
    return out;
}

}  // namespace zendrovad::hardware_inventory
