#pragma once

// The Linux hardware collectors and the collection run. Each collector reads /proc and
// /sys below a root directory ("/" on a live machine, a fixture tree in tests): every
// kernel path "/x/y" is read as root/x/y and every symbolic link is followed inside that
// tree. Collectors block, never fail as a whole and report nothing: an unreadable file is
// an absent field, an unlistable directory an empty list, an unparsable entry is skipped.
// Texts the kernel or nvidia-smi give that are not UTF-8 become absent (file contents,
// command output) or carry U+FFFD (directory entry and link names).

#include "zendrovad/hardware_inventory/parse.h"
#include "zendrovad/hardware_inventory/snapshot.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrovad::hardware_inventory {

struct CollectOptions {
    // Where the kernel's /proc and /sys trees are found.
    std::filesystem::path root = "/";
    // The node's data directories, in configuration order. Absolute ones are resolved
    // below `root`; relative ones from the working directory when `root` is "/".
    std::vector<std::filesystem::path> data_paths;
    // The KV slab's configured capacity on a kv node; absent on a storage node.
    std::optional<uint64_t> kv_cache_capacity_bytes;
    CommandOptions nvidia_smi;
};

// The whole inventory, collected once: every section in a fixed order, the data-path
// mapping, the ten statuses and the collection time (read last). Blocks for as long as its
// file reads and nvidia-smi runs take (each run bounded by options.nvidia_smi).
HardwareSnapshot collect(const CollectOptions& options);
// What `collect` does on Linux, the only platform served.
HardwareSnapshot collect_linux(const CollectOptions& options);

// ---- System, CPU, memory and NUMA ------------------------------------------------------

SystemInventory linux_system_inventory(const std::filesystem::path& root);
CpuInventory linux_cpu_inventory(const std::filesystem::path& root);
MemoryInventory linux_memory_inventory(const std::filesystem::path& root);
// `pci` is the finished, address-sorted PCI list; each node lists the functions on it.
std::vector<NumaNode> linux_numa_nodes(const std::filesystem::path& root,
                                       const std::vector<PciDevice>& pci);

// CPU numbers from this one up are dropped: no kernel numbers CPUs that high, and it keeps
// a hostile range such as 0-4294967295 from allocating.
inline constexpr uint32_t kMaxCpuNumber = 65535;

// The CPU numbers of a kernel CPU list ("0-3,8,10-11"), ascending, without repeats.
// Malformed pieces are skipped, a range whose start exceeds its end gives nothing.
std::vector<uint32_t> parse_cpu_list(std::string_view text);

// ---- PCI and GPUs -----------------------------------------------------------------------

std::vector<PciDevice> linux_pci_devices(const std::filesystem::path& root);
// The device type word of a class id: its first two characters decide.
std::string pci_device_type(const std::optional<std::string>& class_id);
// The nearest PCI function above the device at `canonical_path` (skipping the trailing
// components equal to `own_address`); absent on a root bus.
std::optional<std::string> parent_pci_address(const std::filesystem::path& canonical_path,
                                              std::string_view own_address);

inline constexpr std::string_view kGpuDetailNvmlUnavailable =
    "NVIDIA device identity is available through sysfs; NVML is unavailable";

// Lines of the GPU query past this many are not read (each indexed GPU costs one more
// nvidia-smi run).
inline constexpr size_t kMaxNvidiaSmiGpus = 256;

struct GpuInventory {
    std::vector<GpuDevice> gpus;
    // kGpuDetailNvmlUnavailable when nvidia-smi gave nothing and NVIDIA hardware is seen.
    std::optional<std::string> detail;
};

// The sysfs display and accelerator functions of `pci`, merged with what nvidia-smi
// reports.
GpuInventory linux_gpus(const std::vector<PciDevice>& pci, const CommandOptions& nvidia_smi);
// The NVLink status lines nvidia-smi gives for GPU `index`; empty when it gives none.
std::vector<NvLink> linux_nvlinks(uint32_t index, const CommandOptions& nvidia_smi);

// ---- Network interfaces, InfiniBand devices and disks ------------------------------------

std::vector<NetworkInterface> linux_network_interfaces(const std::filesystem::path& root);
// The first InfiniBand device (directory order) whose device/net holds `interface_name`.
std::optional<std::string> infiniband_for_interface(const std::filesystem::path& root,
                                                    std::string_view interface_name);
std::vector<InfiniBandDevice> linux_infiniband_devices(const std::filesystem::path& root);
// Whole disks only: partitions, loop, ram and zram devices are left out.
std::vector<DiskDevice> linux_disks(const std::filesystem::path& root);

// ---- Data paths, statuses ---------------------------------------------------------------

// The mount table of the collecting process, in table order.
std::vector<MountRecord> read_mountinfo(const std::filesystem::path& root);
// The disk of `disks` that holds device `major_minor` (a partition maps to its disk).
std::optional<std::string> disk_for_device(const std::filesystem::path& root,
                                           std::string_view major_minor,
                                           const std::vector<DiskDevice>& disks);
// One allocation per data path, in input order: the deepest mount holding the path (the
// later one of equal depth), its device and disk.
std::vector<DataPathAllocation> linux_data_path_allocations(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& data_paths,
    const std::vector<DiskDevice>& disks);

std::string_view present(bool yes);              // "available" / "unavailable"
std::string_view absent_or_available(bool yes);  // "available" / "absent"
// "partial" when a status is "partial", "unavailable" or "unsupported"; else "available".
std::string overall_status(const std::vector<SubsystemStatus>& subsystems);
// Wall-clock milliseconds since the Unix epoch; 0 before it.
u128 now_unix_ms();

}  // namespace zendrovad::hardware_inventory
