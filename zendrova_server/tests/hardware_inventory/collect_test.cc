#include "zendrovad/hardware_inventory/collect.h"

#include "support/build_paths.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zendrovad::hardware_inventory {
namespace {

using zendrova_io::testing::slurp;
using zendrova_io::testing::spit;
using zendrova_io::testing::TempDir;

const std::string kFixture =
    std::string(zendrova_io::testing::build_paths::testdata_dir) + "/hardware_inventory/host";

CollectOptions fixture_options(std::filesystem::path root) {
    CollectOptions o;
    o.root = std::move(root);
    // Never the machine's own nvidia-smi: the fixture has a GPU without one.
    o.nvidia_smi.program = "/nonexistent/nvidia-smi";
    return o;
}

// The fixture tree is a small machine the way sysfs shows it: two CPU packages (one core
// with two threads), two NUMA nodes (one without a CPU list), a GPU behind a bridge,
// a NIC with its InfiniBand device and two ports, a SATA disk with a partition, an NVMe
// disk, a loop device, DMI files (one blank, one missing) and a mount table with two
// mounts at /data and an escaped space. Data paths cover a later mount hiding an earlier
// one, a link resolved inside the tree, a memory-backed mount without a disk and a path
// that only a prefix-by-component match keeps off /data.
TEST(CollectTest, FixtureSnapshotIsExact) {
    CollectOptions o = fixture_options(kFixture);
    o.data_paths = {"/data/disk1", "/srv/zv", "/mnt/scratch space/x", "/database"};
    o.kv_cache_capacity_bytes = 1073741824;
    const u128 before = now_unix_ms();
    HardwareSnapshot s = collect(o);
    EXPECT_GE(s.collected_at_unix_ms, before);
    EXPECT_LE(s.collected_at_unix_ms, now_unix_ms());

    s.collected_at_unix_ms = 1765000000123;
    EXPECT_EQ(to_json(s) + "\n",
              slurp(std::string(zendrova_io::testing::build_paths::testdata_dir) +
                    "/hardware_inventory/host.json"));
    // Copies are deep and equal.
    const HardwareSnapshot copy = s;
    EXPECT_EQ(copy, s);
}

std::vector<std::pair<std::string, std::string>> statuses(const HardwareSnapshot& s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& st : s.subsystems) out.emplace_back(st.subsystem, st.status);
    return out;
}

// A machine that shows nothing: every list empty, never an error, and the statuses say
// which sections matter.
TEST(CollectTest, EmptyRootGivesStatusesNotErrors) {
    TempDir root("zv-inventory");
    CollectOptions o = fixture_options(root.path());
    o.data_paths = {"/data/a", "rel"};
    const HardwareSnapshot s = collect(o);
    EXPECT_EQ(s.collection_status, "partial");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"system", "available"},    {"cpu", "unavailable"},
        {"memory", "unavailable"},  {"numa", "absent"},
        {"pci", "absent"},          {"gpu", "absent"},
        {"network", "unavailable"}, {"infiniband", "absent"},
        {"disk", "unavailable"},    {"zendrova_mapping", "available"},
    };
    EXPECT_EQ(statuses(s), expected);
    EXPECT_EQ(s.cpu.physical_core_count, 0u);
    EXPECT_EQ(s.cpu.package_count, 0u);
    EXPECT_EQ(s.zendrova.kv_cache_capacity_bytes, std::nullopt);
    ASSERT_EQ(s.zendrova.data_paths.size(), 2u);
    EXPECT_EQ(s.zendrova.data_paths[0], DataPathAllocation{.path = "/data/a"});
    EXPECT_EQ(s.zendrova.data_paths[1], DataPathAllocation{.path = "rel"});
}

// Only the sections whose absence makes a node partial turn the collection partial.
TEST(CollectTest, OverallStatus) {
    const struct {
        std::vector<std::string> words;
        std::string_view overall;
    } cases[] = {
        {{"available", "absent", "absent"}, "available"},
        {{"available", "unavailable"}, "partial"},
        {{"partial"}, "partial"},
        {{"unsupported", "available"}, "partial"},
        {{}, "available"},
    };
    for (const auto& c : cases) {
        std::vector<SubsystemStatus> list;
        for (const auto& w : c.words) list.push_back({"x", w, std::nullopt});
        EXPECT_EQ(overall_status(list), c.overall);
    }
}

TEST(CollectTest, CpusWithoutTopologyFiles) {
    TempDir root("zv-inventory");
    const std::string cpu = root.path() + "/sys/devices/system/cpu";
    for (int n = 0; n < 4; ++n) {
        std::filesystem::create_directories(cpu + "/cpu" + std::to_string(n));
    }
    spit(cpu + "/cpu4/topology/core_id", "-1\n");
    spit(cpu + "/cpu4/topology/physical_package_id", "junk\n");  // package 0
    spit(cpu + "/cpuidle/x", "");
    spit(cpu + "/cpu/x", "");
    spit(root.path() + "/proc/cpuinfo", "Processor\t: ARMv8 rev 1\nmodel name\t: later\n");
    const CpuInventory c = linux_cpu_inventory(root.path());
    EXPECT_EQ(c.model, "ARMv8 rev 1");
    EXPECT_EQ(c.logical_cpu_count, 5u);
    EXPECT_EQ(c.physical_core_count, 5u);
    EXPECT_EQ(c.package_count, 1u);
    ASSERT_EQ(c.packages.size(), 1u);
    const std::vector<CpuCore> cores = {{-1, {4}}, {0, {0}}, {1, {1}}, {2, {2}}, {3, {3}}};
    EXPECT_EQ(c.packages[0], (CpuPackage{0, cores}));

    spit(root.path() + "/proc/cpuinfo", "processor\t: 0\nvendor_id\t: x\n");
    EXPECT_EQ(linux_cpu_inventory(root.path()).model, std::nullopt);
}

// Entry and link names that are not UTF-8 are kept with U+FFFD; file contents that are not
// UTF-8 are absent. Either way the document stays well-formed.
TEST(CollectTest, NonUtf8NamesAndContents) {
    TempDir root("zv-inventory");
    const std::string r = root.path();
    spit(r + "/sys/class/net/eth\xFF/operstate", "up\n");
    spit(r + "/sys/class/net/eth\xFF/address", "\xC3\x28\n");
    spit(r + "/sys/class/block/sd\xFE/dev", "8:0\n");
    spit(r + "/sys/bus/pci/devices/0000:00:0\xFF.0/vendor", "0x10de\n");
    std::filesystem::create_directories(r + "/drivers/drv\xFF");
    std::filesystem::create_symlink("../../../../drivers/drv\xFF",
                                    r + "/sys/bus/pci/devices/0000:00:0\xFF.0/driver");
    spit(r + "/proc/sys/kernel/hostname", "host\xFF\n");

    const HardwareSnapshot s = collect(fixture_options(r));
    ASSERT_EQ(s.network_interfaces.size(), 1u);
    EXPECT_EQ(s.network_interfaces[0].name, "eth\xEF\xBF\xBD");
    EXPECT_EQ(s.network_interfaces[0].operational_state, "up");
    EXPECT_EQ(s.network_interfaces[0].mac_address, std::nullopt);
    ASSERT_EQ(s.disks.size(), 1u);
    EXPECT_EQ(s.disks[0].device_path, "/dev/sd\xEF\xBF\xBD");
    ASSERT_EQ(s.pci_devices.size(), 1u);
    EXPECT_EQ(s.pci_devices[0].address, "0000:00:0\xEF\xBF\xBD.0");
    EXPECT_EQ(s.pci_devices[0].driver, "drv\xEF\xBF\xBD");
    EXPECT_EQ(s.system.hostname, std::nullopt);
    EXPECT_NO_THROW((void)nlohmann::json::parse(to_json(s)));
}

// The live machine: only the shape is checked, since the values are the machine's own.
TEST(CollectTest, LiveMachineSmoke) {
    TempDir data("zv-inventory");
    CollectOptions o;
    o.data_paths = {data.path()};
    o.nvidia_smi.timeout = std::chrono::milliseconds(5000);
    const HardwareSnapshot s = collect(o);
    const auto doc = nlohmann::ordered_json::parse(to_json(s));

    const std::vector<std::string> keys = {"schema_version",
                                           "collected_at_unix_ms",
                                           "collection_status",
                                           "system",
                                           "cpu",
                                           "memory",
                                           "numa_nodes",
                                           "pci_devices",
                                           "gpus",
                                           "network_interfaces",
                                           "infiniband_devices",
                                           "disks",
                                           "zendrova",
                                           "subsystems"};
    std::vector<std::string> got;
    for (const auto& [k, v] : doc.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(doc["schema_version"], "1.0");
    EXPECT_GT(doc["collected_at_unix_ms"].get<uint64_t>(), 1'600'000'000'000u);
    EXPECT_GT(s.cpu.logical_cpu_count, 0u);
    EXPECT_TRUE(s.memory.total_bytes.has_value());
    EXPECT_TRUE(s.system.kernel_release.has_value());

    const std::vector<std::string> names = {
        "system", "cpu",     "memory",     "numa", "pci",
        "gpu",    "network", "infiniband", "disk", "zendrova_mapping"};
    ASSERT_EQ(s.subsystems.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(s.subsystems[i].subsystem, names[i]);
    ASSERT_EQ(s.zendrova.data_paths.size(), 1u);
    EXPECT_EQ(s.zendrova.data_paths[0].path, data.path());
    EXPECT_TRUE(s.zendrova.data_paths[0].mount_point.has_value());
}

}  // namespace
}  // namespace zendrovad::hardware_inventory
