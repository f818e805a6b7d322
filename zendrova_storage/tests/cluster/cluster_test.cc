/*
 * Tests how a cluster configuration cuts its disks into sets, which set a key is placed on, which
 * nodes a set touches, and the texts of disk addresses and lock keys. Disks are listed node by
 * node in configuration order, and each set is a consecutive run of set_drive_count of them. The
 * configurations are built in memory with empty addresses, so no node is ever contacted.
 */
#include "zendrova_storage/cluster.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace zendrova_storage {
namespace {

// A cluster of `nodes` nodes with ids 1.. and `disks` disks each.
ClusterConfig uniform(size_t nodes, uint16_t disks, size_t set_drive_count) {
    ClusterConfig c;
    for (size_t i = 0; i < nodes; ++i) c.nodes.push_back(NodeAddr{NodeId(i + 1), "", disks});
    c.set_drive_count = set_drive_count;
    return c;
}

// The expected indexes are fixed numbers, so a change in how keys are hashed shows up here: the
// same bucket and key would then land on another set.
TEST(ClusterTest, PlacementVectors) {
    const struct {
        const char* bucket;
        const char* key;
        size_t sets;
        size_t want;
    } cases[] = {
        {"photos", "cat.jpg", 2, 1},
        {"photos", "cat.jpg", 3, 1},
        {"photos", "cat.jpg", 4, 1},
        {"photos", "cat.jpg", 8, 5},
        {"photos", "", 4, 2},
        {"photos", "", 8, 6},
        {"a", "b", 4, 2},
        {"photos", "cat.jpg", 1, 0},
        {"a", "b", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{} over {} sets", c.bucket, c.key, c.sets));
        // One node per set, with two disks each and sets of two: 8 nodes give 16 disks and so 8
        // sets.
        const ClusterConfig cfg = uniform(c.sets, 2, 2);
        ASSERT_EQ(cfg.num_sets(), c.sets);
        EXPECT_EQ(cfg.set_index_for(c.bucket, c.key), c.want);
        EXPECT_EQ(cfg.disks_for(c.bucket, c.key), cfg.set_disks(c.want));
    }
}

TEST(ClusterTest, ZeroSetsMapToSetZero) {
    // Without sets there is no count to reduce a key to, and the lookup must still answer 0
    // instead of failing.
    ClusterConfig empty;
    EXPECT_EQ(empty.num_sets(), 0u);
    EXPECT_EQ(empty.set_index_for("photos", "cat.jpg"), 0u);
    // Fewer disks than a set: excluded by validation, still placed on set 0.
    const ClusterConfig short_cfg = uniform(1, 2, 4);
    // Two disks do not fill a set of four, and only full sets count.
    EXPECT_EQ(short_cfg.num_sets(), 0u);
    EXPECT_EQ(short_cfg.set_index_for("a", "b"), 0u);
}

TEST(ClusterTest, SetsFollowConfigurationOrder) {
    ClusterConfig c;
    // The ids are deliberately out of numeric order, so sorted output would fail the test. Node 9
    // has no disks and must appear neither among the disks nor among the node ids.
    c.nodes = {NodeAddr{7, "", 2}, NodeAddr{9, "", 0}, NodeAddr{3, "", 2}};
    c.set_drive_count = 4;
    EXPECT_EQ(c.total_disks(), 4u);
    EXPECT_EQ(c.num_sets(), 1u);
    const std::vector<DiskAddr> want = {{7, 0}, {7, 1}, {3, 0}, {3, 1}};
    EXPECT_EQ(c.all_disks(), want);
    EXPECT_EQ(c.set_disks(0), want);
    EXPECT_EQ(c.set_node_ids(0), (std::vector<NodeId>{7, 3}));

    // The same four disks in sets of two: the first set is all node 7, the second all node 3.
    c.set_drive_count = 2;
    EXPECT_EQ(c.num_sets(), 2u);
    EXPECT_EQ(c.set_disks(1), (std::vector<DiskAddr>{{3, 0}, {3, 1}}));
    EXPECT_EQ(c.set_node_ids(0), (std::vector<NodeId>{7}));
    EXPECT_EQ(c.set_node_ids(1), (std::vector<NodeId>{3}));

    // A set that straddles two nodes.
    c.nodes = {NodeAddr{1, "", 3}, NodeAddr{2, "", 3}};
    // Six disks in runs of two: set 0 takes disks 0 and 1 of node 1, so set 1 gets its disk 2 and
    // the first disk of node 2.
    EXPECT_EQ(c.set_disks(1), (std::vector<DiskAddr>{{1, 2}, {2, 0}}));
    EXPECT_EQ(c.set_node_ids(1), (std::vector<NodeId>{1, 2}));
}

// Whether a restarted lock table of a node could be outvoted by the other tables of one of
// its sets: only sets of three nodes or more grant without every table.
TEST(ClusterTest, LockQuorumCanLeaveOutANodeOnlyInSetsOfThreeNodesOrMore) {
    // A set of two nodes needs both lock tables for its quorum, while a set of three needs two and
    // can do without one. One such set is enough to make a node's answer true: node 3 below is
    // true through {1, 2, 3} although {3, 4} needs both. A node without disks belongs to no set
    // and is false.
    const struct {
        const char* shape;
        std::vector<uint16_t> disks;  // per node, ids 1..
        size_t set_drive_count;
        std::vector<bool> can_leave_out;  // per node
    } cases[] = {
        {"one node", {6}, 6, {false}},
        {"one node, two sets", {8}, 4, {false}},
        {"two nodes, one set", {3, 3}, 6, {false, false}},
        {"three nodes, one set", {2, 2, 2}, 6, {true, true, true}},
        {"three nodes, a set each", {4, 4, 4}, 4, {false, false, false}},
        {"four nodes, two sets of two", {2, 2, 2, 2}, 4, {false, false, false, false}},
        {"four nodes, one set", {1, 1, 1, 1}, 4, {true, true, true, true}},
        // Sets {1, 2, 3} and {3, 4}: node 3 serves both.
        {"a set of three nodes and one of two", {1, 1, 2, 2}, 3, {true, true, true, false}},
        {"a node without disks", {2, 0, 2, 2}, 6, {true, false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            fmt::format("{}: {} / {}", c.shape, fmt::join(c.disks, ","), c.set_drive_count));
        ClusterConfig cfg;
        for (size_t i = 0; i < c.disks.size(); ++i) {
            cfg.nodes.push_back(NodeAddr{NodeId(i + 1), "", c.disks[i]});
        }
        cfg.set_drive_count = c.set_drive_count;
        for (size_t i = 0; i < c.disks.size(); ++i) {
            // Adds the node id to the failure message, on top of the case's shape.
            SCOPED_TRACE(i + 1);
            EXPECT_EQ(cfg.lock_quorum_can_leave_out(NodeId(i + 1)), c.can_leave_out[i]);
        }
    }
}

// Four disks in sets of two make sets 0 and 1, so 2 is the first index outside. The death test
// runs the call in a child process and matches the message it leaves on stderr.
TEST(ClusterTest, SetOutsideDiskListEndsProcess) {
    const ClusterConfig c = uniform(2, 2, 2);
    EXPECT_DEATH(c.set_disks(2), "outside the disk list");
}

TEST(ClusterTest, Texts) {
    // These texts are compared exactly, prefixes included, since the prefix is what separates an
    // object lock from a bucket or part lock. 65535 is the largest 16-bit value. The width in
    // {:>12} must be accepted but adds no padding.
    const struct {
        std::string got;
        std::string_view want;
    } cases[] = {
        {DiskAddr{3, 0}.to_string(), "n3d0"},
        {DiskAddr{0, 0}.to_string(), "n0d0"},
        {DiskAddr{65535, 65535}.to_string(), "n65535d65535"},
        {fmt::format("[{:>12}]", DiskAddr{2, 5}), "[n2d5]"},
        {obj_lock_key("b", "k"), "obj:b/k"},
        {bkt_lock_key("b"), "bkt:b"},
        {part_lock_key("b", "k", "u", 7), "part:b/k/u/7"},
        {bkt_meta_key("b"), "buckets/b/.metadata.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.got, c.want);
    }
}

}  // namespace
}  // namespace zendrova_storage
