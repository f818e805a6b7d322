/*
 * Maps kernel paths below a chosen root and reads links, directories and PCI data there, so the
 * same collectors can work on the live machine or on a copied tree. Lookups that fail give an
 * absent value or a shorter list. pci_tie joins the pieces: it resolves a device link, takes the
 * PCI address from the path as seen inside the root, and uses it to find the NUMA node.
 */
#include "host.h"

#include "zendrovad/hardware_inventory/parse.h"

#include <system_error>

namespace zendrovad::hardware_inventory::host {

namespace fs = std::filesystem;

// Leading slashes must go, because joining a path with an absolute one discards the left side.
fs::path at(const fs::path& root, std::string_view absolute) {
    while (absolute.starts_with('/')) absolute.remove_prefix(1);
    return root / absolute;
}

std::optional<Resolved> canonical(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    fs::path resolved = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    // The root is resolved too, or a root reached through a link would not be a prefix of the
    // resolved path.
    const fs::path base = fs::canonical(root, ec);
    if (ec || base == "/") return Resolved{resolved, resolved};
    // Take the root's components off the front; a path that left the tree stays whole.
    auto r = resolved.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++r) {
        if (r == resolved.end() || *r != *b) return Resolved{resolved, resolved};
    }
    fs::path inside = "/";
    for (; r != resolved.end(); ++r) inside /= *r;
    return Resolved{std::move(resolved), std::move(inside)};
}

std::vector<Entry> list(const fs::path& dir) {
    std::vector<Entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        out.push_back(Entry{it->path().filename().native(), it->path()});
    }
    return out;
}

std::optional<std::string> link_target_name(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    return utf8_lossy(target.filename().native());
}

std::optional<int32_t> pci_numa_node(const fs::path& root, std::string_view address) {
    const fs::path dir = at(root, "/sys/bus/pci/devices") / std::string(address);
    const auto text = read_trimmed(dir / "numa_node");
    if (!text) return std::nullopt;
    // The kernel writes -1 for a function tied to no node, which becomes an absent value.
    const auto node = parse_plain_i32(*text);
    if (!node || *node < 0) return std::nullopt;
    return node;
}

PciTie pci_tie(const fs::path& root, const fs::path& entry) {
    PciTie tie;
    tie.device = canonical(root, entry / "device");
    // From here on `device` is set even if no PCI address is found.
    if (!tie.device) return tie;
    tie.pci_address = pci_address_from_path(tie.device->inside);
    if (tie.pci_address) tie.numa_node = pci_numa_node(root, *tie.pci_address);
    return tie;
}

}  // namespace zendrovad::hardware_inventory::host
