#pragma once

#include "zendrova_io/result.h"
#include "zendrova_io/uuid.h"

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The configuration reader's node type; only a reference crosses this header.
namespace toml {
inline namespace v3 {
class node;
}  // namespace v3
}  // namespace toml

namespace zendrova_storage {

using NodeId = uint16_t;

// Why one entry of the configuration's `nodes` list could not be read, and where: the
// 1-based line and column of the offending value (of the entry itself for a missing key).
struct NodeAddrError {
    std::string message;  // e.g. "missing field `id`", "invalid socket address syntax"
    uint32_t line = 0;
    uint32_t column = 0;

    bool operator==(const NodeAddrError&) const = default;
};

// One node of the configuration. The layout reads only `id` and `disk_count`.
struct NodeAddr {
    NodeId id = 0;
    // The RPC listener's socket address in its display form: "a.b.c.d:port" or
    // "[v6]:port". Only numeric addresses are accepted; no name is ever resolved.
    std::string rpc_addr;
    uint16_t disk_count = 1;  // 0 is valid: the node contributes no disk

    bool operator==(const NodeAddr&) const = default;

    // Reads one element of the TOML `nodes` list. Accepted forms:
    //  - a table ([[nodes]] or inline): keys "id", "rpc_addr" and optional "disk_count"
    //    (default 1); other keys are skipped whatever their value. A missing "id" is
    //    reported before a missing "rpc_addr": "missing field `id`".
    //  - an inline array [id, rpc_addr, disk_count]: disk_count may be left out; elements
    //    after the third are ignored; fewer than two elements fail with "invalid length
    //    N, expected struct NodeAddr with 3 elements".
    // id and disk_count must be integers in 0..=65535 ("invalid value: integer `65536`,
    // expected u16"); rpc_addr a string holding a numeric socket address ("invalid
    // socket address syntax" otherwise). Any other value type fails with "invalid type:
    // <what was found>, expected <what was wanted>". The record checks nothing beyond
    // this: ids and disk totals are validated with the rest of the configuration.
    static zendrova_io::Result<NodeAddr, NodeAddrError> deserialize(const toml::node& entry);

    // The JSON form of the configuration view: {"id":..,"rpc_addr":"..","disk_count":..},
    // members in this order (dump() writes no white space between tokens).
    nlohmann::ordered_json serialize() const;
};

// The hook that lets `nlohmann::ordered_json j = nodes;` write a whole `nodes` list (an
// array in list order, "[]" when empty) in the form of NodeAddr::serialize.
void to_json(nlohmann::ordered_json& j, const NodeAddr& node);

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
    // Whether a lock of some set can be granted without the lock table of `node` while
    // that table is one of the set's: a lock needs set_node_ids / 2 + 1 tables (see
    // DlockClient), fewer than all of them once a set spans three nodes or more. False for
    // a node in no set.
    bool lock_quorum_can_leave_out(NodeId node) const;
};

// Lock and system-object names.
std::string obj_lock_key(std::string_view bucket, std::string_view key);
std::string bkt_lock_key(std::string_view bucket);
std::string part_lock_key(std::string_view bucket, std::string_view key, std::string_view upload_id,
                          uint32_t part_number);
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
