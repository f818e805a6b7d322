/*
 * Feeds TOML documents to Config::read_toml and checks either the record it returns or the error
 * that names the fault. Rows usually start from a ConfigDoc, which reads without error as it
 * stands, then change a key or append a section and render the result with text(), so the outcome
 * follows from that one edit. Only the form of a document is judged here: an empty credentials
 * list is read, though Config::from_toml refuses it in validate_test.cc. Socket addresses are
 * parsed while reading, so the last test exercises SocketAddr::parse and to_string on their own.
 * Rows share no state, and a failed one is found by its trace.
 */
#include "config/config_doc.h"
#include "zendrovad/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace zendrovad {
namespace {

using testing::ConfigDoc;

// Documents the reader refuses: the message and the key path of the error.
TEST(ConfigReaderTest, RefusedDocuments) {
    // The integer rows sit one step past a type's range: 65536 is 2^16 where u16 ends at 65535,
    // 4294967296 is 2^32 where u32 ends at 4294967295, and 256 is 2^8 where u8 ends at 255. An
    // integer out of range is an "invalid value", while a value of another kind, such as the
    // string "1" for self_id, is an "invalid type", because strings are not converted to numbers.
    const struct {
        std::string name;
        // ConfigDoc already holds set_drive_count, so adding replication to it gives the same
        // setting twice. That is why the alias row needs no second edit to provoke the duplicate.
        std::string text;
        // When several keys are missing, only one is named, and the order of the fields decides
        // which: with region and s3_addr both erased, s3_addr is reported. The duplicate message
        // uses the field's own name, set_drive_count, even when the alias replication is the key
        // at fault.
        std::string message;
        // For a missing key this is the table that lacks it, not the key itself: empty for the
        // root, "s3_tls" without key_path, "nodes[0]" without id. For a bad value it is the key as
        // written in the document, with list positions counted from 0, so the second node's
        // address is "nodes[1].rpc_addr". A bad element of data_dirs is the exception: the list is
        // matched as a whole, and the path stays "data_dirs".
        std::string key_path;
    } cases[] = {
        {"empty document", "", "missing field `self_id`", ""},
        {"no nodes", ConfigDoc().erase("nodes").text(), "missing field `nodes`", ""},
        {"missing keys in declaration order", ConfigDoc().erase("region").erase("s3_addr").text(),
         "missing field `s3_addr`", ""},
        {"alias and name together", ConfigDoc().set("replication", "4").text(),
         "duplicate field `set_drive_count`", "replication"},
        {"mode in upper case", ConfigDoc().set("mode", "\"KV\"").text(),
         "unknown variant `KV`, expected `storage` or `kv`", "mode"},
        {"mode capitalised", ConfigDoc().set("mode", "\"Storage\"").text(),
         "unknown variant `Storage`, expected `storage` or `kv`", "mode"},
        {"mode table holding a value", ConfigDoc().set("mode", "{kv = 1}").text(),
         "invalid type: integer `1`, expected unit variant", "mode.kv"},
        {"mode table without a key", ConfigDoc().set("mode", "{}").text(),
         "invalid length 0, expected a table with exactly one key naming a variant of enum Mode",
         "mode"},
        {"mode table with two keys", ConfigDoc().set("mode", "{kv = {}, storage = {}}").text(),
         "invalid length 2, expected a table with exactly one key naming a variant of enum Mode",
         "mode"},
        {"mode as a number", ConfigDoc().set("mode", "3").text(),
         "invalid type: integer `3`, expected enum Mode", "mode"},
        {"unknown transport", ConfigDoc().set("transport", "\"tcp\"").text(),
         "unknown variant `tcp`, expected `h2` or `rdma`", "transport"},
        {"data_dirs a number", ConfigDoc().set("data_dirs", "5").text(),
         "data did not match any variant of untagged enum OneOrMany", "data_dirs"},
        {"data_dirs holding a number", ConfigDoc().set("data_dirs", "[\"/a\", 1]").text(),
         "data did not match any variant of untagged enum OneOrMany", "data_dirs"},
        {"data_dirs a table", ConfigDoc().set("data_dirs", "{a = \"/a\"}").text(),
         "data did not match any variant of untagged enum OneOrMany", "data_dirs"},
        {"self_id above u16", ConfigDoc().set("self_id", "65536").text(),
         "invalid value: integer `65536`, expected u16", "self_id"},
        {"self_id negative", ConfigDoc().set("self_id", "-1").text(),
         "invalid value: integer `-1`, expected u16", "self_id"},
        {"self_id a string", ConfigDoc().set("self_id", "\"1\"").text(),
         "invalid type: string \"1\", expected u16", "self_id"},
        {"srq_depth above u32", ConfigDoc().section("[rdma]\nsrq_depth = 4294967296").text(),
         "invalid value: integer `4294967296`, expected u32", "rdma.srq_depth"},
        {"traffic_class above u8",
         ConfigDoc().section("[rdma.qos]\ntraffic_class = 256\nservice_level = 0").text(),
         "invalid value: integer `256`, expected u8", "rdma.qos.traffic_class"},
        {"region a table", ConfigDoc().set("region", "{a = 1}").text(),
         "invalid type: map, expected a string", "region"},
        {"enabled a string", ConfigDoc().section("[memory_pool]\nenabled = \"yes\"").text(),
         "invalid type: string \"yes\", expected a boolean", "memory_pool.enabled"},
        {"cpu_ram_frac a string", ConfigDoc().section("[kv_slab]\ncpu_ram_frac = \"x\"").text(),
         "invalid type: string \"x\", expected f64", "kv_slab.cpu_ram_frac"},
        {"host name", ConfigDoc().set("s3_addr", "\"localhost:9000\"").text(),
         "invalid socket address syntax", "s3_addr"},
        {"address without port", ConfigDoc().set("s3_addr", "\"127.0.0.1\"").text(),
         "invalid socket address syntax", "s3_addr"},
        {"bad node address",
         ConfigDoc()
             .set("nodes", "[{id = 1, rpc_addr = \"127.0.0.1:1\"}, {id = 2, rpc_addr = \"x\"}]")
             .text(),
         "invalid socket address syntax", "nodes[1].rpc_addr"},
        {"kv_agents entry", ConfigDoc().set("kv_agents", "[\"127.0.0.1:1\", \"nope\"]").text(),
         "invalid socket address syntax", "kv_agents[1]"},
        {"tls without key_path", ConfigDoc().section("[s3_tls]\ncert_path = \"/c\"").text(),
         "missing field `key_path`", "s3_tls"},
        {"node without id",
         ConfigDoc().section("[[nodes]]\nrpc_addr = \"127.0.0.1:1\"").erase("nodes").text(),
         "missing field `id`", "nodes[0]"},
        {"credentials a table", ConfigDoc().set("credentials", "{access_key = \"a\"}").text(),
         "invalid type: map, expected a sequence", "credentials"},
        {"rdma array too short", ConfigDoc().set("rdma", "[\"dct\"]").text(),
         "invalid length 1, expected struct RdmaToml with 11 elements", "rdma"},
        {"node array too short", ConfigDoc().set("nodes", "[[1]]").text(),
         "invalid length 1, expected struct NodeAddr with 3 elements", "nodes[0]"},
        {"tls a string", ConfigDoc().set("s3_tls", "\"/c\"").text(),
         "invalid type: string \"/c\", expected struct TlsConfig", "s3_tls"},
    };
    // The position is left out of this loop because it depends on how ConfigDoc lays out its
    // lines; ErrorsCarryPositionAndPath covers it with fixed input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Config::read_toml(c.text);
        // An ASSERT, because error() has a meaning only when there is no value. It leaves the
        // whole test, so rows after a wrongly accepted document do not run.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().key_path, c.key_path);
    }
}

TEST(ConfigReaderTest, ErrorsCarryPositionAndPath) {
    // Columns count from 1 and point at the value, not the key: in `self_id = "x"` the name takes
    // columns 1 to 7, the equals sign is at 9, and the opening quote is at 11.
    auto r = Config::read_toml("self_id = \"x\"\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "invalid type: string \"x\", expected u16 for key `self_id` at line 1, column 11");

    // The second equals sign breaks the TOML grammar itself, so there is no value to check against
    // a field. Only the prefix is compared, which leaves the parser's own wording after it free to
    // change.
    auto syntax = Config::read_toml("self_id = = 1\n");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_TRUE(syntax.error().message.starts_with("TOML parse error")) << syntax.error().message;
    EXPECT_EQ(syntax.error().line, 1u);

    // 2^63 is beyond every TOML integer.
    auto huge =
        Config::read_toml(ConfigDoc().section("[rdma]\ndc_key = 9223372036854775808").text());
    // Only the refusal is checked, not its wording. The number one below, 9223372036854775807, is
    // accepted for the same key in the "full rdma section" row of AcceptedForms.
    EXPECT_FALSE(huge.has_value());

    // A missing key of a section names the section and points at it.
    auto missing = Config::read_toml(ConfigDoc().section("\n[s3_tls]\ncert_path = \"/c\"").text());
    ASSERT_FALSE(missing.has_value());
    // The search stops at "at line" so that the test does not depend on how many lines ConfigDoc
    // writes ahead of the section.
    EXPECT_NE(missing.error().to_string().find("missing field `key_path` for key `s3_tls` at line"),
              std::string::npos)
        << missing.error().to_string();
}

// Documents the reader accepts, with what the record then holds.
TEST(ConfigReaderTest, AcceptedForms) {
    const struct {
        std::string name;
        std::string text;
        // Runs only after the document was read without error. An ASSERT inside one of these
        // functions returns from that function alone, so the loop goes on with the next row.
        std::function<void(const Config&)> check;
    } cases[] = {
        {"defaults", ConfigDoc().text(),
         [](const Config& c) {
             EXPECT_EQ(c.self_id, 1);
             EXPECT_EQ(c.data_dirs.size(), 4u);
             EXPECT_EQ(c.s3_addr.to_string(), "127.0.0.1:9000");
             EXPECT_FALSE(c.s3_port.has_value());
             EXPECT_EQ(c.set_drive_count, 4u);
             EXPECT_EQ(c.mode, Mode::kStorage);
             EXPECT_EQ(c.transport, TransportMode::kH2);
             EXPECT_TRUE(c.kv_agents.empty());
             // These sections are optional and stay empty when the document lacks them, unlike
             // memory_pool below, which always exists and falls back to its defaults.
             EXPECT_FALSE(c.s3_tls || c.rpc_tls || c.rdma || c.kv_slab);
             // Comparing with a default-made record shows that nothing was altered, but it would
             // still hold if a default changed. The next two lines therefore pin the numbers
             // themselves.
             EXPECT_EQ(c.memory_pool, MemoryPoolToml{});
             // The 1 is widened to 64 bits before the shift, since shifting a 32-bit int by 32 is
             // undefined. The value is 4294967296 bytes, or 4 GiB.
             EXPECT_EQ(c.memory_pool.size_bytes, uint64_t{1} << 32);
             EXPECT_EQ(c.memory_pool.bucket_capacity, 8192u);
             ASSERT_EQ(c.nodes.size(), 1u);
             // A node's address is compared as text here, while s3_addr is a SocketAddr. Its
             // syntax is checked all the same, as the "bad node address" row of RefusedDocuments
             // shows.
             EXPECT_EQ(c.nodes[0].rpc_addr, "127.0.0.1:9100");
             // The extra parentheses keep the preprocessor from splitting the macro argument at
             // the comma inside the braces. The same holds for the other braced records in this
             // test.
             EXPECT_EQ(c.credentials[0], (Credential{"ak", "sk"}));
         }},
        {"replication alias", ConfigDoc().erase("set_drive_count").set("replication", "4").text(),
         [](const Config& c) { EXPECT_EQ(c.set_drive_count, 4u); }},
        {"mode word", ConfigDoc().set("mode", "\"kv\"").text(),
         [](const Config& c) { EXPECT_EQ(c.mode, Mode::kKv); }},
        {"mode one-key table", ConfigDoc().set("mode", "{kv = {}}").text(),
         [](const Config& c) { EXPECT_EQ(c.mode, Mode::kKv); }},
        {"mode one-key table with empty array", ConfigDoc().set("mode", "{storage = []}").text(),
         [](const Config& c) { EXPECT_EQ(c.mode, Mode::kStorage); }},
        {"transport rdma", ConfigDoc().set("transport", "\"rdma\"").text(),
         [](const Config& c) { EXPECT_EQ(c.transport, TransportMode::kRdma); }},
        {"one data dir", ConfigDoc().set("data_dirs", "\"/one\"").text(),
         [](const Config& c) {
             // A lone string is read as a list of one. The size is asserted first because the next
             // line indexes the list.
             ASSERT_EQ(c.data_dirs.size(), 1u);
             EXPECT_EQ(c.data_dirs[0], "/one");
         }},
        {"no data dirs", ConfigDoc().set("data_dirs", "[]").text(),
         [](const Config& c) { EXPECT_TRUE(c.data_dirs.empty()); }},
        {"largest u16 self_id", ConfigDoc().set("self_id", "65535").text(),
         [](const Config& c) { EXPECT_EQ(c.self_id, 65535); }},
        {"integer as float", ConfigDoc().section("[kv_slab]\ncpu_ram_frac = 1").text(),
         [](const Config& c) {
             // The document writes 1 without a decimal point; an integer is accepted for an f64
             // field and read as 1.0. The other two checks show a key left out of a present
             // section: one takes a default, the other stays empty.
             ASSERT_TRUE(c.kv_slab && c.kv_slab->cpu_ram_frac);
             EXPECT_EQ(*c.kv_slab->cpu_ram_frac, 1.0);
             EXPECT_EQ(c.kv_slab->reserve_ttl_secs, 60u);
             EXPECT_FALSE(c.kv_slab->capacity_gb);
         }},
        {"ipv6 addresses",
         ConfigDoc()
             .set("s3_addr", "\"[::1]:9000\"")
             .set("rpc_addr", "\"[fe80::1%3]:9100\"")
             .text(),
         [](const Config& c) {
             EXPECT_EQ(c.s3_addr.family, SocketAddr::Family::kV6);
             EXPECT_EQ(c.s3_addr.to_string(), "[::1]:9000");
             // The zone after the percent sign is a number, kept as scope_id and written back by
             // to_string, so the address survives the round trip.
             EXPECT_EQ(c.rpc_addr.scope_id, 3u);
             EXPECT_EQ(c.rpc_addr.to_string(), "[fe80::1%3]:9100");
         }},
        {"unknown keys everywhere",
         ConfigDoc()
             .set("colour", "\"blue\"")
             .set("Self_Id", "[1, 2]")
             .section("[s3_tls]\ncert_path = \"/c\"\nkey_path = \"/k\"\nextra = {a = 1}")
             .text(),
         [](const Config& c) {
             // Key names are case-sensitive: Self_Id counts as unknown and neither clashes with
             // self_id nor has its array checked as a u16. The unknown key inside [s3_tls] does
             // not stop that section from being read either.
             ASSERT_TRUE(c.s3_tls);
             EXPECT_FALSE(c.s3_tls->client_ca);
         }},
        {"memory pool with enabled only",
         ConfigDoc().section("[memory_pool]\nenabled = false").text(),
         [](const Config& c) {
             EXPECT_FALSE(c.memory_pool.enabled);
             EXPECT_EQ(c.memory_pool.size_bytes, uint64_t{1} << 32);
             EXPECT_EQ(c.memory_pool.bucket_capacity, 8192u);
         }},
        {"empty rdma table", ConfigDoc().section("[rdma]").text(),
         [](const Config& c) {
             // A section header without keys still makes the section present, with every field at
             // its default. Reading is content with that, but validation then asks for
             // self_node_id, because the default backend is dct.
             ASSERT_TRUE(c.rdma);
             EXPECT_EQ(*c.rdma, RdmaToml{});
             EXPECT_EQ(c.rdma->backend, RdmaBackend::kDct);
             EXPECT_EQ(c.rdma->srq_depth, 4096u);
             EXPECT_EQ(c.rdma->network_timeout_secs, 36000u);
         }},
        {"node without disk_count",
         ConfigDoc().set("nodes", "[{id = 1, rpc_addr = \"127.0.0.1:9100\"}]").text(),
         [](const Config& c) { EXPECT_EQ(c.nodes[0].disk_count, 1); }},
        {"node as array",
         ConfigDoc().set("nodes", "[[1, \"127.0.0.1:9100\", 4, \"extra\"]]").text(),
         [](const Config& c) {
             // The array form fills the fields by position: id, rpc_addr, disk_count. The surplus
             // fourth element is dropped, whereas an array that is too short, such as [[1]], is
             // refused.
             EXPECT_EQ(c.nodes[0], (zendrova_storage::NodeAddr{1, "127.0.0.1:9100", 4}));
         }},
        {"nodes as array of tables",
         ConfigDoc()
             .erase("nodes")
             .section("[[nodes]]\nid = 1\nrpc_addr = \"127.0.0.1:9100\"\ndisk_count = 4\n"
                      "[[nodes]]\nid = 2\nrpc_addr = \"10.0.0.2:9100\"")
             .text(),
         [](const Config& c) {
             ASSERT_EQ(c.nodes.size(), 2u);
             // The second table gives no disk_count, so it gets 1 and does not inherit the 4 of
             // the table before it.
             EXPECT_EQ(c.nodes[1], (zendrova_storage::NodeAddr{2, "10.0.0.2:9100", 1}));
         }},
        {"tls as array", ConfigDoc().set("s3_tls", "[\"/c\", \"/k\"]").text(),
         [](const Config& c) {
             ASSERT_TRUE(c.s3_tls);
             // Positions are cert_path, key_path, client_ca. The array ends after two elements,
             // and the optional third is left empty.
             EXPECT_EQ(*c.s3_tls, (TlsConfig{"/c", "/k", std::nullopt}));
         }},
        {"credential as array, empty lists",
         ConfigDoc().set("credentials", "[[\"a\", \"s\"]]").set("kv_agents", "[]").text(),
         [](const Config& c) {
             EXPECT_EQ(c.credentials[0], (Credential{"a", "s"}));
         }},
        {"empty credentials and nodes",
         ConfigDoc().set("credentials", "[]").set("nodes", "[]").set("region", "\"\"").text(),
         [](const Config& c) {
             // Empty is a legal form for all three, so reading succeeds. It is Config::from_toml
             // that refuses an empty credentials list and a blank region.
             EXPECT_TRUE(c.credentials.empty());
             EXPECT_TRUE(c.nodes.empty());
             EXPECT_TRUE(c.region.empty());
         }},
        {"full rdma section",
         ConfigDoc()
             .section("[rdma]\nbackend = \"ucx\"\nself_node_id = 3\ndev_name = \"mlx5_0\"\n"
                      "dc_key = 9223372036854775807\nmax_clients = 7\n[rdma.qos]\n"
                      "traffic_class = 255\nservice_level = 1")
             .text(),
         [](const Config& c) {
             ASSERT_TRUE(c.rdma);
             EXPECT_EQ(c.rdma->backend, RdmaBackend::kUcx);
             // This is 2^63 - 1, the largest TOML integer, so the upper half of an unsigned 64-bit
             // range cannot be written in a document.
             EXPECT_EQ(c.rdma->dc_key, 9223372036854775807u);
             EXPECT_EQ(c.rdma->qos, (RdmaQosToml{255, 1}));
             EXPECT_EQ(c.rdma->max_clients, 7u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Config::read_toml(c.text);
        // The message after << is built only when the assertion fails, so error() is not called on
        // a successful result.
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        c.check(*r);
    }
}

// Keys no setting reads are still accepted (a valid file stays valid), but each one is
// reported with its path and line so that a misspelt key does not pass silently.
TEST(ConfigReaderTest, UnknownKeysAreReportedWithTheirLine) {
    // The 1-based line of the first line of `text` that starts with `start`.
    auto line_of = [](const std::string& text, const std::string& start) -> uint32_t {
        uint32_t line = 1;
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++line) {
            if (text.compare(at, start.size(), start) == 0) return line;
            // Must come before the loop's own step: on the last line find returns npos, and npos +
            // 1 wraps to 0, which would start the search again from the top without end.
            if (text.find('\n', at) == std::string::npos) break;
        }
        // Lines count from 1, so 0 stands for "not found" and cannot be mistaken for a line.
        return 0;
    };
    const struct {
        const char* name;
        // Kept as a document rather than text, so that the loop can render it once and use the
        // same string both for reading and for finding the expected lines.
        testing::ConfigDoc doc;
        // The two parts can name different keys: the node row expects the path nodes[0].regoin but
        // looks for "nodes =", because the inline table sits on the line of its parent key.
        std::vector<std::pair<std::string, std::string>> unknown;  // path, line start
    } cases[] = {
        {"none", testing::ConfigDoc(), {}},
        {"root typo", testing::ConfigDoc().set("regoin", "\"x\""), {{"regoin", "regoin ="}}},
        {"two, in document order",
         testing::ConfigDoc().set("set_drive_cont", "4").set("abc", "1"),
         {{"set_drive_cont", "set_drive_cont ="}, {"abc", "abc ="}}},
        {"inside a node",
         testing::ConfigDoc().set(
             "nodes", "[{id = 1, rpc_addr = \"127.0.0.1:9100\", disk_count = 4, regoin = 1}]"),
         {{"nodes[0].regoin", "nodes ="}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.doc.text();
        std::vector<UnknownKey> expected;
        for (const auto& [path, start] : c.unknown) {
            expected.push_back(UnknownKey{path, line_of(text, start)});
        }
        std::vector<UnknownKey> unknown;
        // The second argument collects the unknown keys; the other tests leave it out. Such keys
        // never turn the result into an error here, as the next assertion requires.
        auto r = Config::read_toml(text, &unknown);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // Comparing whole vectors also fixes the number of entries and their order, which must be
        // that of the document.
        EXPECT_EQ(unknown, expected);
    }
}

TEST(SocketAddrTest, Forms) {
    const struct {
        std::string text;
        // Accepted text is shown in its shortest form, not as typed: [0:0::1]:80 comes back as
        // [::1]:80.
        std::string shown;  // empty: refused
    } cases[] = {
        {"10.0.0.1:9000", "10.0.0.1:9000"},
        {"[::1]:1", "[::1]:1"},
        {"[0:0::1]:80", "[::1]:80"},
        {"[fe80::1%7]:80", "[fe80::1%7]:80"},
        {"10.0.0.1:65536", ""},
        {"10.0.0.01:80", ""},
        {"::1:80", ""},
        {"[::1]", ""},
        {"[::1]:", ""},
        {"host:80", ""},
        {"[fe80::1%x]:80", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = SocketAddr::parse(c.text);
        if (c.shown.empty()) {
            EXPECT_FALSE(a.has_value());
        } else {
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(a->to_string(), c.shown);
        }
    }
}

}  // namespace
}  // namespace zendrovad
