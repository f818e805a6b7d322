#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zendrova_io/uuid.h"

namespace zendrova_storage {

using NodeId = uint16_t;

// One node of the configuration. The layout reads only `id` and `disk_count`.
struct NodeAddr {
    NodeId id = 0;
    std::string rpc_addr;     // "a.b.c.d:port" or "[v6]:port"
    uint16_t disk_count = 1;  // 0 is valid: the node contributes no disk

    bool operator==(const NodeAddr&) const = default;
};

// The address of one disk: node id and the disk's index within its node (from 0).
struct DiskAddr {
    NodeId node = 0;
    uint16_t disk = 0;

    bool operator==(const DiskAddr&) const = default;
    // "n{node}d{disk}", e.g. n3d0.
    std::string to_string() const;
};

struct DiskAddrHash {
    size_t operator()(const DiskAddr& a) const noexcept {
        return std::hash<uint32_t>{}(uint32_t{a.node} << 16 | a.disk);
    }
};

// The cluster layout: disks numbered in node order, cut into erasure sets of
// `set_drive_count`. Immutable after construction; one copy per runtime.
//
// REQUIRES (guaranteed by configuration validation): at least one disk, `set_drive_count`
// between 1 and the total number of disks, and the total a multiple of it. Broken
// invariants end the process.
struct ClusterConfig {
    std::vector<NodeAddr> nodes;
    size_t set_drive_count = 0;
    size_t default_parity_count = 0;
    zendrova_io::Uuid deployment_id;

    // Sum of `disk_count` over `nodes`.
    size_t total_disks() const;
    // total_disks / set_drive_count; 0 when there are no disks.
    size_t num_sets() const;
    // Every disk in global order: nodes in configuration order, disks 0..disk_count-1.
    std::vector<DiskAddr> all_disks() const;
    // The disks of set i, in shard order (disk k holds erasure index k + 1).
    std::vector<DiskAddr> set_disks(size_t set) const;
    // SipHash-2-4 (keys zero) of bucket + "/" + key, modulo max(num_sets, 1).
    size_t set_index_for(std::string_view bucket, std::string_view key) const;
    std::vector<DiskAddr> disks_for(std::string_view bucket, std::string_view key) const;
    // Distinct node ids of set i in order of first appearance: one lock peer per node.
    std::vector<NodeId> set_node_ids(size_t set) const;
};

// Lock and system-object names.
std::string obj_lock_key(std::string_view bucket, std::string_view key);
std::string bkt_lock_key(std::string_view bucket);
std::string part_lock_key(std::string_view bucket, std::string_view key,
                          std::string_view upload_id, uint32_t part_number);
// The object of ".zendrova.sys" that holds a bucket's metadata record.
std::string bkt_meta_key(std::string_view bucket);

}  // namespace zendrova_storage

// Writes the text form directly; width and alignment requests are ignored.
template <>
struct fmt::formatter<zendrova_storage::DiskAddr> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    template <typename Ctx>
    auto format(const zendrova_storage::DiskAddr& a, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "n{}d{}", a.node, a.disk);
    }
};
