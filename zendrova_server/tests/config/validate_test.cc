/*
 * Runs whole documents through Config::from_toml, which reads them and then applies the rules that
 * tie settings to each other and to the file system. The fixture creates real directories, a file
 * and a link in a temporary directory, and its helpers build documents that point there, so a row
 * needs only the edit that breaks its rule. Each row expects either success or one exact message,
 * which also fixes the order of the rules, since only the first broken one is reported. A second
 * test covers same_path_components, a comparison of paths by their text.
 */
#include "config/config_doc.h"
#include "support/temp_dir.h"
#include "zendrovad/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace zendrovad {
namespace {

using testing::ConfigDoc;
namespace fs = std::filesystem;

// Four data directories d0..d3, a file "pem" and a link "link" to d0.
class ConfigValidateTest : public ::testing::Test {
protected:
    // tmp_ is a member and so is constructed before this body runs, which makes dir() usable here.
    // The files have to exist before a document is checked, because the rules look at the disk.
    ConfigValidateTest() {
        for (int i = 0; i < 4; ++i) fs::create_directory(dir() + "/d" + std::to_string(i));
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a test uses it. The TLS rows need only that the path exists, hence the single
        // character; the data_dirs rows use the same file as something that is no directory.
        std::ofstream(dir() + "/pem") << "x";
        fs::create_directory_symlink(dir() + "/d0", dir() + "/link");
    }
    const std::string& dir() const { return tmp_.path(); }
    // Without edits this passes every storage-mode rule: one node with id 1 and 4 disks, matched
    // by four data directories.
    ConfigDoc doc() const { return ConfigDoc(dir()); }
    // The quotes are part of the result, so it can be pasted into a document as a TOML string.
    std::string pem() const { return "\"" + dir() + "/pem\""; }
    // cert, key and ca are TOML values and must bring their own quotes, as pem() does. An empty ca
    // leaves client_ca out altogether, which is what the rows about a missing CA rely on.
    std::string tls(const std::string& name, const std::string& cert, const std::string& key,
                    const std::string& ca = "") const {
        std::string s = "[" + name + "]\ncert_path = " + cert + "\nkey_path = " + key;
        if (!ca.empty()) s += "\nclient_ca = " + ca;
        return s;
    }
    // A kv-mode document that passes every rule.
    ConfigDoc kv() const {
        return doc().set("mode", "\"kv\"").section("[kv_slab]\ncapacity_gb = 1");
    }
    // Gives the settings that the dct backend requires. The extra lines must come before
    // [rdma.qos], because TOML assigns a key to the last header above it; after that header,
    // peer_credit would belong to the qos table.
    static std::string dct(const std::string& extra) {
        return "[rdma]\nbackend = \"dct\"\nself_node_id = 1\ndev_name = \"mlx5_0\"\ndc_key = 7\n" +
               extra + "\n[rdma.qos]\ntraffic_class = 0\nservice_level = 0";
    }

private:
    zendrova_io::testing::TempDir tmp_{"zv-config"};
};

// Where a row breaks two rules, the earlier one must speak: self_id 9 in kv mode without [kv_slab]
// reports the self_id. To reach a late rule, a row must satisfy all those ahead of it, which is
// why some rows also change settings that have nothing to do with their name.
TEST_F(ConfigValidateTest, EveryRuleInOrder) {
    // Two disks on each node make 4 in total, so the document's set_drive_count of 4 still fits.
    // This node then needs two data directories instead of four, so rows that go past rule 19 must
    // also shorten data_dirs.
    const std::string two_nodes =
        "[{id = 1, rpc_addr = \"127.0.0.1:9100\", disk_count = 2}, {id = 2, rpc_addr = "
        "\"127.0.0.2:9100\", disk_count = 2}]";
    // Messages quote a path as the document wrote it, so the expected text keeps a trailing slash
    // or a "/./" after this prefix.
    const std::string d = dir();
    // Rule 13 compares max_clients x (peer_credit + 1) with srq_depth, 4096 by default. At 5
    // entries per client, 819 clients need 4095 and fit, while 820 need 4100 and do not. The
    // product is clamped at 4294967295 instead of wrapping: it then equals a depth of 4294967295,
    // which passes, but exceeds 4294967294, which fails.
    const struct {
        // The number before the colon is the rule's place in the order of checks. It is for the
        // reader and the trace only; the loop does not use it.
        std::string name;
        // In kv mode self_id is an index from 0 into kv_agents, so three entries allow 0 to 2, and
        // an empty list skips the check. Duplicate agents are found by parsed address: [::1]:2
        // equals [0::1]:2, but different scope ids make different endpoints. The disk, parity and
        // data_dirs rules do not apply to kv nodes.
        std::string text;
        // Parity is bounded by set_drive_count / 2 in whole numbers: a set of 4 allows 2, and a
        // set of 1 allows 0. As at least 1 is required, a set of one has no valid parity. For
        // disks, 4 in total with a set of 3 leaves a remainder of 1 and is refused.
        std::string message;  // empty: valid
    } cases[] = {
        {"valid storage node", doc().text(), ""},
        {"valid kv node", kv().text(), ""},
        {"1: self_id missing from nodes", doc().set("self_id", "9").text(),
         "self_id 9 not present in nodes table"},
        {"1 before the kv rules", doc().set("self_id", "9").set("mode", "\"kv\"").text(),
         "self_id 9 not present in nodes table"},
        {"2: kv without slab", doc().set("mode", "\"kv\"").text(),
         "mode = \"kv\" requires a [kv_slab] block"},
        {"3: kv with two nodes", kv().set("nodes", two_nodes).text(),
         "mode = \"kv\" nodes are standalone; list only this node"},
        {"5: self_id outside kv_agents",
         kv().set("self_id", "3")
             .set("nodes", "[{id = 3, rpc_addr = \"127.0.0.1:1\"}]")
             .set("kv_agents", "[\"127.0.0.1:1\", \"127.0.0.1:2\", \"127.0.0.1:3\"]")
             .text(),
         "self_id 3 is outside the ordered kv_agents list (3 entries)"},
        {"5: last index passes",
         kv().set("self_id", "2")
             .set("nodes", "[{id = 2, rpc_addr = \"127.0.0.1:1\"}]")
             .set("kv_agents", "[\"127.0.0.1:1\", \"127.0.0.1:2\", \"127.0.0.1:3\"]")
             .text(),
         ""},
        {"6: duplicate kv agents",
         kv().set("kv_agents", "[\"127.0.0.1:1\", \"[::1]:2\", \"[0::1]:2\"]").text(),
         "kv_agents contains duplicate RPC endpoints"},
        {"6: scope ids differ",
         kv().set("kv_agents", "[\"[fe80::1%1]:2\", \"[fe80::1%2]:2\"]").text(), ""},
        {"kv ignores disks and parity",
         kv().set("data_dirs", "[]")
             .set("set_drive_count", "0")
             .set("default_parity_count", "0")
             .text(),
         ""},
        {"7: kv_agents in storage mode", doc().set("kv_agents", "[\"127.0.0.1:1\"]").text(),
         "kv_agents is only valid when mode = \"kv\""},
        {"8: dct without self_node_id", doc().section("[rdma]").text(),
         "[rdma] self_node_id is required for backend = \"dct\""},
        {"9: dct with empty dev_name",
         doc().section("[rdma]\nself_node_id = 1\ndev_name = \"\"").text(),
         "[rdma] dev_name is required for backend = \"dct\""},
        {"10: dct without dc_key",
         doc().section("[rdma]\nself_node_id = 1\ndev_name = \"m\"").text(),
         "[rdma] dc_key is required for backend = \"dct\""},
        {"11: dct without qos",
         doc().section("[rdma]\nself_node_id = 1\ndev_name = \"m\"\ndc_key = 1").text(),
         "[rdma.qos] is required for backend = \"dct\""},
        {"12: no peer credit", doc().section(dct("peer_credit = 0")).text(),
         "[rdma] peer_credit must be >= 1"},
        {"13: 819 clients fit", doc().section(dct("max_clients = 819")).text(), ""},
        {"13: 820 clients do not", doc().section(dct("max_clients = 820")).text(),
         "[rdma] max_clients x (peer_credit + 1) exceeds srq_depth"},
        {"13: saturated product equals the largest depth",
         doc()
             .section(dct("max_clients = 4294967295\npeer_credit = 4294967295\n"
                          "srq_depth = 4294967295"))
             .text(),
         ""},
        {"13: saturated product",
         doc().section(dct("max_clients = 4294967295\nsrq_depth = 4294967294")).text(),
         "[rdma] max_clients x (peer_credit + 1) exceeds srq_depth"},
        {"ucx skips the dct rules",
         doc().section("[rdma]\nbackend = \"ucx\"\npeer_credit = 0").text(), ""},
        {"14: no disks",
         doc().set("nodes", "[{id = 1, rpc_addr = \"127.0.0.1:1\", disk_count = 0}]").text(),
         "at least one node must declare disk_count >= 1"},
        {"15: set larger than the cluster",
         doc().set("nodes", two_nodes).set("set_drive_count", "5").text(),
         "set_drive_count must be in [1, 4] (total disks across cluster)"},
        {"15: set of 0", doc().set("set_drive_count", "0").text(),
         "set_drive_count must be in [1, 4] (total disks across cluster)"},
        {"16: not a multiple", doc().set("nodes", two_nodes).set("set_drive_count", "3").text(),
         "total disks (4) must be a multiple of set_drive_count (3)"},
        {"17: no parity", doc().set("default_parity_count", "0").text(),
         "default_parity_count must be >= 1; refusing to boot with no parity"},
        {"18: too much parity",
         doc().set("nodes", two_nodes).set("default_parity_count", "3").text(),
         "default_parity_count (3) must be <= set_drive_count / 2 (2); Reed-Solomon requires P <= "
         "D"},
        {"18: a set of one never passes",
         doc()
             .set("nodes", "[{id = 1, rpc_addr = \"127.0.0.1:1\", disk_count = 1}]")
             .set("set_drive_count", "1")
             .set("default_parity_count", "1")
             .text(),
         "default_parity_count (1) must be <= set_drive_count / 2 (0); Reed-Solomon requires P <= "
         "D"},
        {"19: data_dirs against disk_count", doc().set("data_dirs", "[\"" + d + "/d0\"]").text(),
         "data_dirs.len() (1) must equal this node's disk_count (4)"},
        {"20: missing directory",
         doc()
             .set("data_dirs",
                  "[\"" + d + "/d0\", \"" + d + "/nope\", \"" + d + "/d2\", \"" + d + "/d3\"]")
             .text(),
         "data_dirs[1] = " + d + "/nope is not an existing directory"},
        {"20: a file is no directory",
         doc()
             .set("data_dirs",
                  "[\"" + d + "/d0\", \"" + d + "/pem\", \"" + d + "/d2\", \"" + d + "/d3\"]")
             .text(),
         "data_dirs[1] = " + d + "/pem is not an existing directory"},
        {"20: a link to a directory passes, and differs from its target",
         doc()
             .set("data_dirs",
                  "[\"" + d + "/d0\", \"" + d + "/link\", \"" + d + "/d2\", \"" + d + "/d3\"]")
             .text(),
         ""},
        {"21: trailing slash duplicate",
         doc()
             .set("data_dirs",
                  "[\"" + d + "/d0\", \"" + d + "/d1\", \"" + d + "/d1/\", \"" + d + "/d3\"]")
             .text(),
         "data_dirs[2] = " + d + "/d1/ is duplicated; each disk needs a unique mountpoint"},
        {"21: dot and doubled separators",
         doc()
             .set("data_dirs",
                  "[\"" + d + "/d0\", \"" + d + "/./d0\", \"" + d + "/d2\", \"" + d + "/d3\"]")
             .text(),
         "data_dirs[1] = " + d + "/./d0 is duplicated; each disk needs a unique mountpoint"},
        {"20 before 21 on the same entry",
         doc()
             .set("data_dirs",
                  "[\"" + d + "/x\", \"" + d + "/x/\", \"" + d + "/d2\", \"" + d + "/d3\"]")
             .text(),
         "data_dirs[0] = " + d + "/x is not an existing directory"},
        {"21: dot-dot is another entry",
         doc()
             .set("data_dirs",
                  "[\"" + d + "/d0\", \"" + d + "/d1/../d0\", \"" + d + "/d2\", \"" + d + "/d3\"]")
             .text(),
         ""},
        {"22: blank region", doc().set("region", "\"   \"").text(), "region must be non-empty"},
        {"22: unicode blanks", doc().set("region", "\"\\u00a0\\u3000\\t\"").text(),
         "region must be non-empty"},
        {"23: no credentials", doc().set("credentials", "[]").text(),
         "at least one credential is required; server refuses to run open"},
        {"24: empty secret", doc().set("credentials", "[[\"a\", \"s\"], [\"b\", \"\"]]").text(),
         "credential access_key and secret_key must both be non-empty"},
        {"24: a blank secret passes", doc().set("credentials", "[[\"a\", \" \"]]").text(), ""},
        {"25: s3 cert", doc().section(tls("s3_tls", "\"/nope/c\"", pem())).text(),
         "s3_tls.cert_path /nope/c does not exist"},
        {"25: s3 key", doc().section(tls("s3_tls", pem(), "\"/nope/k\"")).text(),
         "s3_tls.key_path /nope/k does not exist"},
        {"25: s3 ca", doc().section(tls("s3_tls", pem(), pem(), "\"/nope/ca\"")).text(),
         "s3_tls.client_ca /nope/ca does not exist"},
        {"26: rpc key", doc().section(tls("rpc_tls", pem(), "\"/nope/k\"")).text(),
         "rpc_tls.key_path /nope/k does not exist"},
        {"26 before 27",
         doc()
             .set("nodes", two_nodes)
             .set("data_dirs", "[\"" + d + "/d0\", \"" + d + "/d1\"]")
             .section(tls("rpc_tls", pem(), pem(), "\"/nope/ca\""))
             .text(),
         "rpc_tls.client_ca /nope/ca does not exist"},
        {"27: multi-node rpc_tls without ca",
         doc()
             .set("nodes", two_nodes)
             .set("set_drive_count", "2")
             .set("default_parity_count", "1")
             .set("data_dirs", "[\"" + d + "/d0\", \"" + d + "/d1\"]")
             .section(tls("rpc_tls", pem(), pem()))
             .text(),
         "rpc_tls.client_ca is required for multi-node clusters so RemoteBackend can verify peer "
         "certificates"},
        {"single node rpc_tls without ca", doc().section(tls("rpc_tls", pem(), pem())).text(), ""},
        {"28: rdma transport without section", doc().set("transport", "\"rdma\"").text(),
         "transport = \"rdma\" requires an [rdma] config block"},
        {"29: rdma transport", doc().set("transport", "\"rdma\"").section(dct("")).text(),
         "transport = \"rdma\" needs a build with RDMA support on Linux; this build has none"},
        {"duplicate node ids",
         doc()
             .set("nodes",
                  "[{id = 1, rpc_addr = \"127.0.0.1:1\", disk_count = 4}, {id = 1, "
                  "rpc_addr = \"127.0.0.2:1\", disk_count = 4}]")
             .set("set_drive_count", "8")
             .text(),
         "nodes lists id 1 more than once; node ids must be unique"},
        {"bucket capacity of 0", doc().section("[memory_pool]\nbucket_capacity = 0").text(),
         "memory_pool.bucket_capacity must be >= 1"},
        {"staging sweep of 0 seconds", doc().set("staging_sweep_secs", "0").text(),
         "staging_sweep_secs must be >= 1"},
        {"client limits within their bounds",
         doc()
             .section("[s3_limits]\nresponse_budget_bytes = 134217728\n"
                      "connection_budget_bytes = 67108864\nmin_send_window_secs = 5\n"
                      "budget_wait_secs = 30\n"
                      "min_send_window_contended_secs = 10")
             .text(),
         ""},
        {"response budget too small",
         doc().section("[s3_limits]\nresponse_budget_bytes = 1").text(),
         "s3_limits.response_budget_bytes must be >= 67108864"},
        {"connection share too small",
         doc().section("[s3_limits]\nconnection_budget_bytes = 1048576").text(),
         "s3_limits.connection_budget_bytes must be >= 67108864"},
        {"connection share above the budget",
         doc()
             .section("[s3_limits]\nresponse_budget_bytes = 67108864\n"
                      "connection_budget_bytes = 134217728")
             .text(),
         "s3_limits.connection_budget_bytes must not exceed s3_limits.response_budget_bytes"},
        {"no progress asked", doc().section("[s3_limits]\nmin_send_bytes = 0").text(),
         "s3_limits.min_send_bytes must be >= 1"},
        {"no window", doc().section("[s3_limits]\nmin_send_window_secs = 0").text(),
         "s3_limits.min_send_window_secs must be in 1..=86400"},
        {"no receive rate", doc().section("[s3_limits]\nmin_recv_bytes = 0").text(),
         "s3_limits.min_recv_bytes must be >= 1"},
        {"no receive window", doc().section("[s3_limits]\nmin_recv_window_secs = 86401").text(),
         "s3_limits.min_recv_window_secs must be in 1..=86400"},
        {"no wait for response memory", doc().section("[s3_limits]\nbudget_wait_secs = 0").text(),
         "s3_limits.budget_wait_secs must be in 1..=3600"},
        {"no contended window",
         doc().section("[s3_limits]\nmin_send_window_contended_secs = 0").text(),
         "s3_limits.min_send_window_contended_secs must be in 1..=86400"},
    };
    // The directory rows show that duplicates are judged by text: "/./d0" equals "/d0", but a link
    // to d0 or "/d1/../d0" counts as another entry although it leads to the same place. Blank
    // checks differ by field: a region of spaces, even Unicode ones, is refused, while a secret
    // key of one space passes because it only has to be non-empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // from_toml is used instead of read_toml because read_toml does not apply these rules. A
        // document that fails to read would also end up here, with a message that matches no row.
        auto r = Config::from_toml(c.text);
        // Among the rows that must pass, the s3_limits one sets connection_budget_bytes to
        // 67108864, exactly its minimum of 64 MiB, which shows that the bound is inclusive. On the
        // other side, 86401 seconds is one more than the allowed 86400, a full day.
        if (c.message.empty()) {
            // A non-fatal check, so the later rows still run after a failure. The streamed error
            // is evaluated only when the check fails.
            EXPECT_TRUE(r.has_value()) << r.error().to_string();
        } else {
            // Fatal, unlike the branch above, because the next line calls error(), which needs a
            // failed result.
            ASSERT_FALSE(r.has_value());
            // The whole text is compared, so a broken rule must print its message alone, without
            // the "for key ... at line ..." part that reading errors carry. The row for rule 29
            // expects a build without RDMA support.
            EXPECT_EQ(r.error().to_string(), c.message);
        }
    }
}

// Paths are compared piece by piece as text, and the disk is not consulted, so none of them has to
// exist. Doubled separators, a trailing slash and an inner "." are ignored.
TEST(PathComponentsTest, Equality) {
    const struct {
        std::string a, b;
        // Three things keep paths apart: a leading "./", so "a" differs from "./a"; a "..", which
        // is not resolved, so "/a/../b" differs from "/b"; and the root, so "a/b" differs from
        // "/a/b". Two empty paths are equal.
        bool same;
    } cases[] = {
        {"/a/b", "/a/b/", true},    {"/a//b", "/a/b", true},  {"/a/./b", "/a/b", true},
        {"a", "./a", false},        {"/a/../b", "/b", false}, {"a/b", "/a/b", false},
        {"./a/./b", "./a/b", true}, {"", "", true},
    };
    for (const auto& c : cases) {
        // The rows have no name of their own, so the pair itself identifies a failure, for example
        // "a vs ./a".
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(same_path_components(c.a, c.b), c.same);
    }
}

}  // namespace
}  // namespace zendrovad
