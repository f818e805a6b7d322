/*
 * Writes a HardwareSnapshot as one JSON object. write_json fixes the top-level order and hands
 * each section to its own function, which opens an object, writes its keys and closes it again.
 * Small overloaded helpers pair a key with one value, and `list` does the same for arrays by
 * calling a writer per item. All of them share one JsonWriter, so the order of calls is the order
 * of the output, and each key must be followed by exactly one value.
 */
#include "zendrovad/hardware_inventory/snapshot.h"

namespace zendrovad::hardware_inventory {

namespace {

using W = JsonWriter;

// The field's type picks the overload: a std::string lands here, an optional one in the next.
// Making a field optional therefore needs no change at the call.
void text(W& w, std::string_view key, const std::string& v) {
    w.key(key);
    w.string(v);
}
// The key is written whether or not `v` has a value, and the empty case is left to w.optional, so
// no key is skipped here.
void text(W& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    w.optional(v, &W::string);
}
// The underscore is needed because `unsigned` is a keyword. A plain uint32_t also comes here,
// since widening an integer ranks above building an optional.
void unsigned_(W& w, std::string_view key, uint64_t v) {
    w.key(key);
    w.u64(v);
}
void unsigned_(W& w, std::string_view key, const std::optional<uint64_t>& v) {
    w.key(key);
    w.optional(v, &W::u64);
}
// Narrower optionals go out through the same u64 call, so readers see no difference in width.
void unsigned_(W& w, std::string_view key, const std::optional<uint32_t>& v) {
    w.key(key);
    w.optional(v, &W::u64);
}
// Used for NUMA nodes, which the inventory keeps as int32_t.
void signed_(W& w, std::string_view key, const std::optional<int32_t>& v) {
    w.key(key);
    w.optional(v, &W::i64);
}

// `write` is called as write(w, item) and must produce exactly one value. Items keep the vector's
// order, and an empty vector still gives its key with an empty array.
template <typename T, typename Write>
void list(W& w, std::string_view key, const std::vector<T>& items, Write write) {
    w.key(key);
    w.begin_array();
    for (const T& item : items) write(w, item);
    w.end_array();
}

// This and write_text give bare numbers and strings the call shape that `list` expects.
void write_u32(W& w, uint32_t v) { w.u64(v); }
void write_text(W& w, const std::string& v) { w.string(v); }

void write_system(W& w, const SystemInventory& s) {
    w.begin_object();
    text(w, "operating_system", s.operating_system);
    text(w, "architecture", s.architecture);
    text(w, "kernel_release", s.kernel_release);
    text(w, "hostname", s.hostname);
    text(w, "vendor", s.vendor);
    text(w, "product_name", s.product_name);
    text(w, "product_version", s.product_version);
    text(w, "board_vendor", s.board_vendor);
    text(w, "board_name", s.board_name);
    w.end_object();
}

// Defined before write_package, which passes it to `list`; the nesting of the output runs from the
// inner writers to the outer ones.
void write_core(W& w, const CpuCore& c) {
    w.begin_object();
    w.key("id");
    // The id is always present and signed, so it goes straight to i64 instead of through the
    // optional helper.
    w.i64(c.id);
    list(w, "logical_cpus", c.logical_cpus, write_u32);
    w.end_object();
}

// Package 0 with core 0 on CPUs 0 and 4 comes out as
// {"id":0,"cores":[{"id":0,"logical_cpus":[0,4]}]}.
void write_package(W& w, const CpuPackage& p) {
    w.begin_object();
    w.key("id");
    w.i64(p.id);
    list(w, "cores", p.cores, write_core);
    w.end_object();
}

// The counts are written as stored, not recounted from `packages`; linux_cpu_inventory keeps the
// two in step.
void write_cpu(W& w, const CpuInventory& c) {
    w.begin_object();
    text(w, "architecture", c.architecture);
    text(w, "model", c.model);
    unsigned_(w, "logical_cpu_count", c.logical_cpu_count);
    unsigned_(w, "physical_core_count", c.physical_core_count);
    unsigned_(w, "package_count", c.package_count);
    list(w, "packages", c.packages, write_package);
    w.end_object();
}

// The figures are already bytes, since meminfo_bytes multiplied them by 1024.
void write_memory(W& w, const MemoryInventory& m) {
    w.begin_object();
    unsigned_(w, "total_bytes", m.total_bytes);
    unsigned_(w, "available_bytes", m.available_bytes);
    w.end_object();
}

void write_numa(W& w, const NumaNode& n) {
    w.begin_object();
    unsigned_(w, "id", n.id);
    list(w, "logical_cpus", n.logical_cpus, write_u32);
    unsigned_(w, "memory_total_bytes", n.memory_total_bytes);
    // Only addresses are listed; the full record is the entry in the top-level pci_devices with
    // the same address.
    list(w, "pci_devices", n.pci_devices, write_text);
    w.end_object();
}

// Ids are written as text because they are hex with leading zeros: "030200" as a number would lose
// its first digit and its base.
void write_pci(W& w, const PciDevice& d) {
    w.begin_object();
    text(w, "address", d.address);
    text(w, "vendor_id", d.vendor_id);
    text(w, "vendor_name", d.vendor_name);
    text(w, "device_id", d.device_id);
    text(w, "subsystem_vendor_id", d.subsystem_vendor_id);
    text(w, "subsystem_device_id", d.subsystem_device_id);
    text(w, "class_id", d.class_id);
    text(w, "device_type", d.device_type);
    text(w, "driver", d.driver);
    signed_(w, "numa_node", d.numa_node);
    text(w, "parent_address", d.parent_address);
    text(w, "current_link_speed", d.current_link_speed);
    unsigned_(w, "current_link_width", d.current_link_width);
    text(w, "max_link_speed", d.max_link_speed);
    unsigned_(w, "max_link_width", d.max_link_width);
    w.end_object();
}

// The state text stays beside the number read from it, so a link whose bandwidth couldn't be
// parsed still shows what was reported.
void write_nvlink(W& w, const NvLink& l) {
    w.begin_object();
    unsigned_(w, "link", l.link);
    text(w, "state", l.state);
    w.key("bandwidth_gbps");
    w.optional(l.bandwidth_gbps, &W::f64);
    text(w, "peer_pci_address", l.peer_pci_address);
    w.end_object();
}

// `source` tells the reader how much to expect: a record from sysfs alone was given no index, uuid
// or memory size.
void write_gpu(W& w, const GpuDevice& g) {
    w.begin_object();
    unsigned_(w, "index", g.index);
    text(w, "name", g.name);
    text(w, "vendor", g.vendor);
    text(w, "uuid", g.uuid);
    text(w, "pci_address", g.pci_address);
    signed_(w, "numa_node", g.numa_node);
    unsigned_(w, "memory_total_bytes", g.memory_total_bytes);
    list(w, "nvlinks", g.nvlinks, write_nvlink);
    text(w, "source", g.source);
    w.end_object();
}

// pci_address and numa_node use the same keys and helpers as in GPUs, InfiniBand devices and
// disks; a rename in one place would make the sections differ.
void write_interface(W& w, const NetworkInterface& n) {
    w.begin_object();
    text(w, "name", n.name);
    text(w, "mac_address", n.mac_address);
    text(w, "operational_state", n.operational_state);
    unsigned_(w, "mtu", n.mtu);
    unsigned_(w, "speed_mbps", n.speed_mbps);
    text(w, "duplex", n.duplex);
    text(w, "pci_address", n.pci_address);
    signed_(w, "numa_node", n.numa_node);
    text(w, "driver", n.driver);
    text(w, "infiniband_device", n.infiniband_device);
    w.end_object();
}

void write_port(W& w, const InfiniBandPort& p) {
    w.begin_object();
    unsigned_(w, "port", p.port);
    text(w, "state", p.state);
    text(w, "physical_state", p.physical_state);
    text(w, "rate", p.rate);
    text(w, "link_layer", p.link_layer);
    w.end_object();
}

// Ports are nested in their device, so a port number needs no device name beside it.
void write_infiniband(W& w, const InfiniBandDevice& d) {
    w.begin_object();
    text(w, "name", d.name);
    text(w, "firmware_version", d.firmware_version);
    text(w, "node_guid", d.node_guid);
    text(w, "pci_address", d.pci_address);
    signed_(w, "numa_node", d.numa_node);
    list(w, "ports", d.ports, write_port);
    w.end_object();
}

void write_disk(W& w, const DiskDevice& d) {
    w.begin_object();
    text(w, "name", d.name);
    text(w, "device_path", d.device_path);
    text(w, "major_minor", d.major_minor);
    unsigned_(w, "size_bytes", d.size_bytes);
    // Written by hand because no helper takes an optional bool; an unknown value stays distinct
    // from false.
    w.key("rotational");
    w.optional(d.rotational, &W::boolean);
    text(w, "vendor", d.vendor);
    text(w, "model", d.model);
    text(w, "transport", d.transport);
    text(w, "pci_address", d.pci_address);
    signed_(w, "numa_node", d.numa_node);
    w.end_object();
}

// One record holds the whole trail from the path through its mount to the disk, so a reader
// needn't join sections.
void write_data_path(W& w, const DataPathAllocation& a) {
    w.begin_object();
    text(w, "path", a.path);
    text(w, "mount_point", a.mount_point);
    text(w, "filesystem", a.filesystem);
    text(w, "source", a.source);
    text(w, "device", a.device);
    text(w, "disk", a.disk);
    w.end_object();
}

void write_zendrova(W& w, const ZendrovaAllocation& z) {
    w.begin_object();
    unsigned_(w, "kv_cache_capacity_bytes", z.kv_cache_capacity_bytes);
    list(w, "data_paths", z.data_paths, write_data_path);
    w.end_object();
}

void write_status(W& w, const SubsystemStatus& s) {
    w.begin_object();
    text(w, "subsystem", s.subsystem);
    text(w, "status", s.status);
    text(w, "detail", s.detail);
    w.end_object();
}

}  // namespace

// Writes one complete value and nothing around it, so it can also fill a slot in a larger document
// on the same writer.
void write_json(JsonWriter& w, const HardwareSnapshot& s) {
    w.begin_object();
    text(w, "schema_version", s.schema_version);
    w.key("collected_at_unix_ms");
    // Goes through u128 so that the millisecond count isn't narrowed.
    w.u128(s.collected_at_unix_ms);
    text(w, "collection_status", s.collection_status);
    w.key("system");
    write_system(w, s.system);
    w.key("cpu");
    write_cpu(w, s.cpu);
    w.key("memory");
    write_memory(w, s.memory);
    list(w, "numa_nodes", s.numa_nodes, write_numa);
    list(w, "pci_devices", s.pci_devices, write_pci);
    list(w, "gpus", s.gpus, write_gpu);
    list(w, "network_interfaces", s.network_interfaces, write_interface);
    list(w, "infiniband_devices", s.infiniband_devices, write_infiniband);
    list(w, "disks", s.disks, write_disk);
    w.key("zendrova");
    write_zendrova(w, s.zendrova);
    list(w, "subsystems", s.subsystems, write_status);
    w.end_object();
}

// `out` must exist before the writer, which is bound to it on construction and fills it during
// write_json.
std::string to_json(const HardwareSnapshot& snapshot) {
    std::string out;
    JsonWriter w(out);
    write_json(w, snapshot);
    return out;
}

}  // namespace zendrovad::hardware_inventory
