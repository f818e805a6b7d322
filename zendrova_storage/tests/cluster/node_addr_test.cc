// The `nodes` entries of the configuration: table and array forms, their decoding
// errors with positions, and the JSON form of the configuration view.

#include "zendrova_storage/cluster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <optional>
#include <string>
#include <vector>

namespace zendrova_storage {
namespace {

// Decodes every element of the document's `nodes` array; the first failure ends it.
zendrova_io::Result<std::vector<NodeAddr>, NodeAddrError> decode_nodes(std::string_view doc) {
    // The document has to be valid TOML: a syntax error comes from the parser and not as a
    // NodeAddrError.
    toml::table t = toml::parse(doc);
    std::vector<NodeAddr> out;
    const toml::array* nodes = t["nodes"].as_array();
    EXPECT_NE(nodes, nullptr);
    // EXPECT_NE records a failure but carries on, so this return is what prevents the null
    // dereference below. ASSERT_NE cannot be used in a function that returns a value.
    if (nodes == nullptr) return out;
    for (const toml::node& entry : *nodes) {
        // On a failure the macro returns the error from this function, and the entries decoded so
        // far are dropped.
        ZV_TRY(NodeAddr n, NodeAddr::deserialize(entry));
        out.push_back(std::move(n));
    }
    return out;
}

TEST(NodeAddrTest, AcceptedForms) {
    // A missing disk_count becomes 1, while an explicit 0 is kept. The array form is positional,
    // id then address then disk count, and anything after the third element is ignored. Addresses
    // are stored in normal form, so port 0080 becomes 80.
    const struct {
        const char* name;
        const char* doc;
        std::vector<NodeAddr> want;
    } cases[] = {
        {"array of tables",
         "[[nodes]]\nid = 1\nrpc_addr = \"10.0.0.1:9100\"\ndisk_count = 4\n"
         "[[nodes]]\nid = 2\nrpc_addr = \"[::1]:9100\"\n",
         {{1, "10.0.0.1:9100", 4}, {2, "[::1]:9100", 1}}},
        {"inline tables",
         "nodes = [{ id = 0, rpc_addr = \"127.0.0.1:1\", disk_count = 0 },"
         " { rpc_addr = \"127.0.0.1:2\", id = 65535 }]",
         {{0, "127.0.0.1:1", 0}, {65535, "127.0.0.1:2", 1}}},
        {"extra keys are dropped",
         "[[nodes]]\nid = 3\nname = \"rack-b\"\ncomment = { any = [1, 2] }\n"
         "rpc_addr = \"10.0.0.3:9100\"\n",
         {{3, "10.0.0.3:9100", 1}}},
        {"array forms",
         "nodes = [[1, \"10.0.0.1:9100\"], [2, \"10.0.0.2:9100\", 3, \"x\", 9]]",
         {{1, "10.0.0.1:9100", 1}, {2, "10.0.0.2:9100", 3}}},
        {"IPv6 shown in its shortest form",
         "nodes = [[7, \"[2001:db8:0:0:0:0:0:1]:0080\"]]",
         {{7, "[2001:db8::1]:80", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode_nodes(c.doc);
        // Must stop the test here, because *got may not be read when decoding failed. The message
        // says why it did.
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.want);
    }
}

TEST(NodeAddrTest, DecodingErrorsNameTheFaultAndItsPosition) {
    // The numbers are line and column, both counted from 1: in "nodes = [{" the brace is at column
    // 10. A missing field or a wrong length points at the whole entry, a bad value at the value
    // itself, as with -1 at column 17. The length message speaks of 3 elements, yet two are
    // enough, as the accepted forms show.
    const struct {
        const char* doc;
        NodeAddrError want;
    } cases[] = {
        // Both keys missing: the id is reported, at the entry.
        {"nodes = [{ disk_count = 2 }]", {"missing field `id`", 1, 10}},
        {"[[nodes]]\nid = 1\n", {"missing field `rpc_addr`", 1, 1}},
        {"nodes = [[1]]", {"invalid length 1, expected struct NodeAddr with 3 elements", 1, 10}},
        {"nodes = [[]]", {"invalid length 0, expected struct NodeAddr with 3 elements", 1, 10}},
        {"nodes = [\"n1\"]", {"invalid type: string \"n1\", expected struct NodeAddr", 1, 10}},
        {"nodes = [5]", {"invalid type: integer `5`, expected struct NodeAddr", 1, 10}},
        {"nodes = [true]", {"invalid type: boolean `true`, expected struct NodeAddr", 1, 10}},
        {"nodes = [[65536, \"10.0.0.1:1\"]]",
         {"invalid value: integer `65536`, expected u16", 1, 11}},
        {"nodes = [{ id = -1, rpc_addr = \"10.0.0.1:1\" }]",
         {"invalid value: integer `-1`, expected u16", 1, 17}},
        {"nodes = [{ id = \"1\", rpc_addr = \"10.0.0.1:1\" }]",
         {"invalid type: string \"1\", expected u16", 1, 17}},
        {"nodes = [[1, \"10.0.0.1:1\", 1.0]]",
         {"invalid type: floating point `1.0`, expected u16", 1, 28}},
        {"nodes = [[1, 9100]]", {"invalid type: integer `9100`, expected socket address", 1, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto got = decode_nodes(c.doc);
        ASSERT_FALSE(got.has_value());
        // Compares the complete error, so a right message at a wrong position fails too.
        EXPECT_EQ(got.error(), c.want);
    }
}

TEST(NodeAddrTest, OnlyNumericSocketAddresses) {
    for (const char* addr : {"node1.example:9100", "localhost:9100", "10.0.0.1", "10.0.0.1:",
                             "10.0.0.1:65536", "10.0.0.01:80", "10.0.0:80", "::1:9100", "[::1]",
                             "[::1]9100", "[10.0.0.1]:80", " 10.0.0.1:80", "10.0.0.1:+80", ""}) {
        SCOPED_TRACE(addr);
        auto got = decode_nodes(fmt::format("nodes = [[1, \"{}\"]]", addr));
        ASSERT_FALSE(got.has_value());
        // One message covers all these faults, and the position is not checked here.
        EXPECT_EQ(got.error().message, "invalid socket address syntax");
    }
}

TEST(NodeAddrTest, JsonForm) {
    const std::vector<NodeAddr> nodes = {{3, "10.0.0.3:9100", 3}, {4, "[fe80::1]:9100", 0}};
    // The texts are compared character by character, so the order of the keys matters: id,
    // rpc_addr, disk_count.
    EXPECT_EQ(nodes[0].serialize().dump(), R"({"id":3,"rpc_addr":"10.0.0.3:9100","disk_count":3})");
    // The ordered variant keeps keys in insertion order; plain nlohmann::json would sort them and
    // put disk_count first.
    const nlohmann::ordered_json list = nodes;
    EXPECT_EQ(list.dump(), R"([{"id":3,"rpc_addr":"10.0.0.3:9100","disk_count":3},)"
                           R"({"id":4,"rpc_addr":"[fe80::1]:9100","disk_count":0}])");
    // An empty list must come out as an empty array, not as null, which is what a
    // default-constructed JSON value prints.
    EXPECT_EQ(nlohmann::ordered_json(std::vector<NodeAddr>{}).dump(), "[]");
}

}  // namespace
}  // namespace zendrova_storage
