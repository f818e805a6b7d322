/*
 * Maps buckets and keys to the disks and nodes that serve them, and builds the matching lock and
 * metadata keys. Disks form one flat sequence, node by node in configured order, cut into
 * consecutive runs of set_drive_count. A bucket and key hash to a run number, set_disks turns that
 * into addresses, and the lock helpers work from the nodes in it. Reordering nodes or changing
 * counts therefore moves existing keys to other disks.
 */
#include "zendrova_storage/cluster.h"

#include "zendrova_io/assert.h"
#include "zendrova_storage/hash.h"

#include <algorithm>

namespace zendrova_storage {

std::string DiskAddr::to_string() const { return fmt::format("n{}d{}", node, disk); }

size_t ClusterConfig::total_disks() const {
    size_t total = 0;
    for (const NodeAddr& n : nodes) total += n.disk_count;
    return total;
}

// Rounds down: 9 disks in sets of 4 give 2 sets, and the last disk belongs to none.
size_t ClusterConfig::num_sets() const {
    const size_t total = total_disks();
    if (total == 0) return 0;
    ZV_ASSERT(set_drive_count != 0, "set_drive_count is 0 while disks exist");
    return total / set_drive_count;
}

std::vector<DiskAddr> ClusterConfig::all_disks() const {
    std::vector<DiskAddr> out;
    out.reserve(total_disks());
    for (const NodeAddr& n : nodes) {
        for (uint16_t d = 0; d < n.disk_count; ++d) out.push_back(DiskAddr{n.id, d});
    }
    return out;
}

std::vector<DiskAddr> ClusterConfig::set_disks(size_t set) const {
    // Walks the node list instead of building every address: only the set's run is made.
    const size_t start = set * set_drive_count;
    // Dividing back exposes a product that wrapped around size_t.
    ZV_ASSERT(set_drive_count == 0 || start / set_drive_count == set, "set index overflows");
    ZV_ASSERT(start + set_drive_count <= total_disks() && start + set_drive_count >= start,
              "erasure set lies outside the disk list");
    std::vector<DiskAddr> out;
    out.reserve(set_drive_count);
    size_t pos = 0;
    for (const NodeAddr& n : nodes) {
        if (out.size() == set_drive_count) break;
        // With three nodes of 3 disks and sets of 4, set 1 starts at 4: the first node is skipped
        // whole, the second gives disks 1 and 2, the third 0 and 1.
        if (pos + n.disk_count <= start) {
            pos += n.disk_count;
            continue;
        }
        for (uint16_t d = 0; d < n.disk_count && out.size() < set_drive_count; ++d, ++pos) {
            if (pos >= start) out.push_back(DiskAddr{n.id, d});
        }
    }
    return out;
}

size_t ClusterConfig::set_index_for(std::string_view bucket, std::string_view key) const {
    // The fixed zero keys make every node compute the same set for the same name.
    SipHasher24 h(0, 0);
    h.update(bucket);
    h.update(std::string_view("/"));
    h.update(key);
    // With no sets the divisor is 1, which avoids a modulo by zero.
    const uint64_t n = std::max<size_t>(num_sets(), 1);
    return static_cast<size_t>(h.finish() % n);
}

std::vector<DiskAddr> ClusterConfig::disks_for(std::string_view bucket,
                                               std::string_view key) const {
    return set_disks(set_index_for(bucket, key));
}

std::vector<NodeId> ClusterConfig::set_node_ids(size_t set) const {
    std::vector<NodeId> ids;
    for (const DiskAddr& d : set_disks(set)) {
        if (std::find(ids.begin(), ids.end(), d.node) == ids.end()) ids.push_back(d.node);
    }
    return ids;
}

bool ClusterConfig::lock_quorum_can_leave_out(NodeId node) const {
    for (size_t s = 0; s < num_sets(); ++s) {
        const std::vector<NodeId> tables = set_node_ids(s);
        // A majority can miss a member only from three nodes up: 3 / 2 + 1 = 2 is below 3, while 2
        // / 2 + 1 = 2 needs both.
        if (tables.size() / 2 + 1 < tables.size() &&
            std::find(tables.begin(), tables.end(), node) != tables.end()) {
            return true;
        }
    }
    return false;
}

std::string obj_lock_key(std::string_view bucket, std::string_view key) {
    return fmt::format("obj:{}/{}", bucket, key);
}

std::string bkt_lock_key(std::string_view bucket) { return fmt::format("bkt:{}", bucket); }

// The part number is in the key, so different parts of one upload do not contend for the same
// lock.
std::string part_lock_key(std::string_view bucket, std::string_view key, std::string_view upload_id,
                          uint32_t part_number) {
    return fmt::format("part:{}/{}/{}/{}", bucket, key, upload_id, part_number);
}

std::string bkt_meta_key(std::string_view bucket) {
    return fmt::format("buckets/{}/.metadata.bin", bucket);
}

}  // namespace zendrova_storage
