#pragma once

// The node's hardware inventory as the telemetry API reports it. Every record is a plain
// value: copying copies everything below it. Text fields hold UTF-8; an absent optional is
// written as null and an empty list as [], so every field of every record is always
// present in the JSON, under its field name, in declaration order.

#include "zendrovad/hardware_inventory/json_writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zendrovad::hardware_inventory {

inline constexpr std::string_view kHardwareSchemaVersion = "1.0";

struct SystemInventory {
    std::string operating_system = "linux";
    std::string architecture = "x86_64";
    std::optional<std::string> kernel_release;
    std::optional<std::string> hostname;
    std::optional<std::string> vendor;
    std::optional<std::string> product_name;
    std::optional<std::string> product_version;
    std::optional<std::string> board_vendor;
    std::optional<std::string> board_name;

    bool operator==(const SystemInventory&) const = default;
};

struct CpuCore {
    int32_t id = 0;
    std::vector<uint32_t> logical_cpus;  // ascending

    bool operator==(const CpuCore&) const = default;
};

struct CpuPackage {
    int32_t id = 0;
    std::vector<CpuCore> cores;  // ascending by id

    bool operator==(const CpuPackage&) const = default;
};

struct CpuInventory {
    std::string architecture = "x86_64";
    std::optional<std::string> model;
    uint64_t logical_cpu_count = 0;
    std::optional<uint64_t> physical_core_count;
    std::optional<uint64_t> package_count;
    std::vector<CpuPackage> packages;  // ascending by id

    bool operator==(const CpuInventory&) const = default;
};

struct MemoryInventory {
    std::optional<uint64_t> total_bytes;
    std::optional<uint64_t> available_bytes;

    bool operator==(const MemoryInventory&) const = default;
};

struct NumaNode {
    uint32_t id = 0;
    std::vector<uint32_t> logical_cpus;  // ascending, no duplicates
    std::optional<uint64_t> memory_total_bytes;
    std::vector<std::string> pci_devices;  // addresses, in the PCI list's order

    bool operator==(const NumaNode&) const = default;
};

struct PciDevice {
    std::string address;                   // dddd:bb:dd.f as the kernel names the function
    std::optional<std::string> vendor_id;  // lower-case hex without "0x"
    std::optional<std::string> vendor_name;
    std::optional<std::string> device_id;
    std::optional<std::string> subsystem_vendor_id;
    std::optional<std::string> subsystem_device_id;
    std::optional<std::string> class_id;
    std::string device_type = "other";
    std::optional<std::string> driver;
    std::optional<int32_t> numa_node;  // never negative
    std::optional<std::string> parent_address;
    std::optional<std::string> current_link_speed;
    std::optional<uint64_t> current_link_width;
    std::optional<std::string> max_link_speed;
    std::optional<uint64_t> max_link_width;

    bool operator==(const PciDevice&) const = default;
};

struct NvLink {
    uint32_t link = 0;
    std::string state;
    std::optional<double> bandwidth_gbps;         // may hold a non-finite value, written as null
    std::optional<std::string> peer_pci_address;  // never filled

    bool operator==(const NvLink&) const = default;
};

inline constexpr std::string_view kGpuSourceSysfs = "sysfs";
inline constexpr std::string_view kGpuSourceNvml = "NVML (nvidia-smi)";

struct GpuDevice {
    std::optional<uint32_t> index;
    std::string name;
    std::string vendor;
    std::optional<std::string> uuid;
    std::optional<std::string> pci_address;
    std::optional<int32_t> numa_node;
    std::optional<uint64_t> memory_total_bytes;
    std::vector<NvLink> nvlinks;
    std::string source;

    bool operator==(const GpuDevice&) const = default;
};

struct NetworkInterface {
    std::string name;
    std::optional<std::string> mac_address;
    std::optional<std::string> operational_state;
    std::optional<uint64_t> mtu;
    std::optional<uint64_t> speed_mbps;
    std::optional<std::string> duplex;
    std::optional<std::string> pci_address;
    std::optional<int32_t> numa_node;
    std::optional<std::string> driver;
    std::optional<std::string> infiniband_device;

    bool operator==(const NetworkInterface&) const = default;
};

struct InfiniBandPort {
    uint32_t port = 0;
    std::optional<std::string> state;
    std::optional<std::string> physical_state;
    std::optional<std::string> rate;
    std::optional<std::string> link_layer;

    bool operator==(const InfiniBandPort&) const = default;
};

struct InfiniBandDevice {
    std::string name;
    std::optional<std::string> firmware_version;
    std::optional<std::string> node_guid;
    std::optional<std::string> pci_address;
    std::optional<int32_t> numa_node;
    std::vector<InfiniBandPort> ports;  // ascending by port

    bool operator==(const InfiniBandDevice&) const = default;
};

struct DiskDevice {
    std::string name;
    std::string device_path;  // "/dev/" + name
    std::optional<std::string> major_minor;
    std::optional<uint64_t> size_bytes;
    std::optional<bool> rotational;
    std::optional<std::string> vendor;
    std::optional<std::string> model;
    std::optional<std::string> transport;
    std::optional<std::string> pci_address;
    std::optional<int32_t> numa_node;

    bool operator==(const DiskDevice&) const = default;
};

struct DataPathAllocation {
    std::string path;  // as configured, never the resolved form
    std::optional<std::string> mount_point;
    std::optional<std::string> filesystem;
    std::optional<std::string> source;
    std::optional<std::string> device;  // major:minor of the mount
    std::optional<std::string> disk;    // name of the whole disk holding that device

    bool operator==(const DataPathAllocation&) const = default;
};

struct ZendrovaAllocation {
    std::optional<uint64_t> kv_cache_capacity_bytes;
    std::vector<DataPathAllocation> data_paths;  // configuration order

    bool operator==(const ZendrovaAllocation&) const = default;
};

struct SubsystemStatus {
    std::string subsystem;
    std::string status;  // "available", "unavailable" or "absent"
    std::optional<std::string> detail;

    bool operator==(const SubsystemStatus&) const = default;
};

struct HardwareSnapshot {
    std::string schema_version{kHardwareSchemaVersion};
    u128 collected_at_unix_ms = 0;
    std::string collection_status;  // "available" or "partial"
    SystemInventory system;
    CpuInventory cpu;
    MemoryInventory memory;
    std::vector<NumaNode> numa_nodes;                  // ascending by id
    std::vector<PciDevice> pci_devices;                // ascending by address, bytewise
    std::vector<GpuDevice> gpus;                       // indexed GPUs first, by index
    std::vector<NetworkInterface> network_interfaces;  // ascending by name
    std::vector<InfiniBandDevice> infiniband_devices;  // ascending by name
    std::vector<DiskDevice> disks;                     // ascending by name
    ZendrovaAllocation zendrova;
    std::vector<SubsystemStatus> subsystems;  // the ten sections, in their fixed order

    bool operator==(const HardwareSnapshot&) const = default;
};

// Writes `snapshot` as one JSON object value at the writer's current position (for
// example right after key("hardware")).
void write_json(JsonWriter& w, const HardwareSnapshot& snapshot);

// The compact JSON text of `snapshot` alone.
std::string to_json(const HardwareSnapshot& snapshot);

}  // namespace zendrovad::hardware_inventory
