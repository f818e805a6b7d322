#pragma once

// How the collectors see the kernel's trees below a root directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrovad::hardware_inventory::host {

// The kernel path `absolute` ("/sys/...") below `root`.
std::filesystem::path at(const std::filesystem::path& root, std::string_view absolute);

// A path with every link followed, in two forms.
struct Resolved {
    std::filesystem::path on_disk;  // where to read it
    std::filesystem::path inside;   // as the machine below `root` names it ("/sys/...")
};

// `p` resolved; absent when it cannot be (a missing component, a link loop). Components of
// `inside` are what the collectors scan, so the root's own location never matches a name.
std::optional<Resolved> canonical(const std::filesystem::path& root,
                                  const std::filesystem::path& p);

struct Entry {
    std::string name;  // raw bytes of the entry's name
    std::filesystem::path path;
};

// The entries of `dir` in directory order; empty when it cannot be listed, and cut short
// where listing fails.
std::vector<Entry> list(const std::filesystem::path& dir);

// The last component of the target of the link `link`, with invalid UTF-8 replaced;
// absent when `link` is no link.
std::optional<std::string> link_target_name(const std::filesystem::path& link);

// The NUMA node of the PCI function `address`: its numa_node file, when 0 or more.
std::optional<int32_t> pci_numa_node(const std::filesystem::path& root, std::string_view address);

// The PCI function behind a class entry's "device" link and that function's NUMA node.
struct PciTie {
    std::optional<std::string> pci_address;
    std::optional<int32_t> numa_node;
    std::optional<Resolved> device;
};
PciTie pci_tie(const std::filesystem::path& root, const std::filesystem::path& entry);

}  // namespace zendrovad::hardware_inventory::host
