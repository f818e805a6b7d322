/*
 * Checks the JSON text that config_view_json produces for a parsed configuration. Each case builds
 * TOML text with ConfigDoc, and view_of parses it and renders the result as one string. One test
 * compares that string whole, which pins the key order, the defaults and the absence of
 * whitespace; the other searches it for a fragment per section. Secrets must come out as "***",
 * and options left unset as their default or null.
 */
#include "config/config_doc.h"
#include "zendrovad/config.h"

#include <gtest/gtest.h>

namespace zendrovad {
namespace {

using testing::ConfigDoc;

// Parses first and dereferences the result only once it is known to hold a Config. A rejected text
// is recorded with ADD_FAILURE, since gtest's fatal macros need a function returning void, and
// yields an empty string, so the caller's own comparison fails as well.
std::string view_of(const std::string& text) {
    auto c = Config::read_toml(text);
    if (!c) {
        ADD_FAILURE() << c.error().to_string();
        return {};
    }
    return config_view_json(*c);
}

TEST(ConfigViewTest, WholeDocument) {
    // The inputs differ in form from what the view must print: replication = 4 with
    // set_drive_count erased is reported as set_drive_count 4, and the single string "/one"
    // becomes a one-element array. The empty secret of a3 must be masked like the others, so the
    // view does not reveal that it is empty.
    const std::string text =
        ConfigDoc()
            .erase("set_drive_count")
            .set("replication", "4")
            .set("data_dirs", "\"/one\"")
            .set("s3_addr", "\"[::1]:9000\"")
            .set("credentials", "[[\"a1\", \"secret-one\"], [\"a2\", \"s\"], [\"a3\", \"\"]]")
            .text();
    EXPECT_EQ(view_of(text),
              R"({"self_id":1,"data_dirs":["/one"],"s3_addr":"[::1]:9000","s3_port":null,)"
              R"("rpc_addr":"127.0.0.1:9100","set_drive_count":4,"default_parity_count":2,)"
              R"("region":"us-east-1","credentials":[{"access_key":"a1","secret_key":"***"},)"
              R"({"access_key":"a2","secret_key":"***"},{"access_key":"a3","secret_key":"***"}],)"
              R"("nodes":[{"id":1,"rpc_addr":"127.0.0.1:9100","disk_count":4}],"kv_agents":[],)"
              R"("s3_tls":null,"rpc_tls":null,)"
              R"("memory_pool":{"enabled":true,"size_bytes":4294967296,"bucket_capacity":8192},)"
              R"("mode":"storage","transport":"h2","rdma":null,"kv_slab":null,)"
              R"("descriptor_reserve":null,"staging_sweep_secs":300,)"
              R"("s3_limits":{"response_budget_bytes":null,"connection_budget_bytes":null,)"
              R"("min_send_bytes":65536,"min_send_window_secs":30,)"
              R"("min_send_window_contended_secs":2,)"
              R"("min_recv_bytes":65536,"min_recv_window_secs":30,"budget_wait_secs":10}})");
}

TEST(ConfigViewTest, Sections) {
    // Number cases pin the JSON form: nan has no JSON spelling and becomes null, the integer 1
    // given for a fraction prints as 1.0, and 0.1 stays 0.1. An [rdma] section that names no
    // backend is reported as "dct", with the numeric dc_key 1234 turned into the string "***"; the
    // "ucx" form has no dc_key, dev_name, self_node_id or qos.
    const struct {
        std::string name;
        std::string text;
        // Matched as one contiguous run, so neighbouring keys in it also fix the order, and a new
        // key between them breaks the case.
        std::string expected;  // a piece of the document
    } cases[] = {
        {"tls without ca",
         ConfigDoc().set("s3_tls", "[\"/c\", \"/k\"]").set("s3_port", "9000").text(),
         R"("s3_port":9000,"rpc_addr")"},
        {"tls without ca", ConfigDoc().set("s3_tls", "[\"/c\", \"/k\"]").text(),
         R"("s3_tls":{"cert_path":"/c","key_path":"/k","client_ca":null},"rpc_tls":null)"},
        {"tls with ca", ConfigDoc().set("rpc_tls", "[\"/c\", \"/k\", \"/ca\"]").text(),
         R"("rpc_tls":{"cert_path":"/c","key_path":"/k","client_ca":"/ca"})"},
        {"ucx without options", ConfigDoc().section("[rdma]\nbackend = \"ucx\"").text(),
         R"("rdma":{"backend":"ucx","bulk_pool_cap":64,"network_timeout_secs":36000,)"
         R"("srq_depth":4096,"max_send_wr":256,"peer_credit":4,"max_clients":null})"},
        {"dct with every option, dc_key masked",
         ConfigDoc()
             .section("[rdma]\nself_node_id = 2\ndev_name = \"m\"\ndc_key = 1234\nmax_clients = 9\n"
                      "[rdma.qos]\ntraffic_class = 3\nservice_level = 4")
             .text(),
         R"("rdma":{"backend":"dct","self_node_id":2,"dev_name":"m","dc_key":"***",)"
         R"("qos":{"traffic_class":3,"service_level":4},"bulk_pool_cap":64,)"
         R"("network_timeout_secs":36000,"srq_depth":4096,"max_send_wr":256,"peer_credit":4,)"
         R"("max_clients":9})"},
        {"nan fraction", ConfigDoc().section("[kv_slab]\ncpu_ram_frac = nan").text(),
         R"("kv_slab":{"capacity_gb":null,"cpu_ram_frac":null,"reserve_ttl_secs":60})"},
        {"whole fraction",
         ConfigDoc().section("[kv_slab]\ncpu_ram_frac = 1\ncapacity_gb = 8").text(),
         R"("kv_slab":{"capacity_gb":8,"cpu_ram_frac":1.0,"reserve_ttl_secs":60})"},
        {"fraction", ConfigDoc().section("[kv_slab]\ncpu_ram_frac = 0.1").text(),
         R"("cpu_ram_frac":0.1,)"},
        {"kv agents and mode",
         ConfigDoc()
             .set("kv_agents", "[\"10.0.0.1:1\", \"[fe80::1%2]:3\"]")
             .set("mode", "{kv = {}}")
             .text(),
         R"("kv_agents":["10.0.0.1:1","[fe80::1%2]:3"],)"},
        {"client limits",
         ConfigDoc()
             .section("[s3_limits]\nresponse_budget_bytes = 1073741824\nmin_send_bytes = 1024\n"
                      "min_recv_window_secs = 5")
             .text(),
         R"("s3_limits":{"response_budget_bytes":1073741824,"connection_budget_bytes":null,)"
         R"("min_send_bytes":1024,"min_send_window_secs":30,"min_send_window_contended_secs":2,)"
         R"("min_recv_bytes":65536,"min_recv_window_secs":5,"budget_wait_secs":10})"},
        {"memory pool",
         ConfigDoc().section("[memory_pool]\nenabled = false\nsize_bytes = 5").text(),
         R"("memory_pool":{"enabled":false,"size_bytes":5,"bucket_capacity":8192},"mode":"storage")"},
        {"descriptors and staging sweep",
         ConfigDoc().set("descriptor_reserve", "200").set("staging_sweep_secs", "2").text(),
         R"("descriptor_reserve":200,"staging_sweep_secs":2,)"},
    };
    for (const auto& c : cases) {
        // Names the case in failures raised inside view_of too, which otherwise show only the
        // parse error.
        SCOPED_TRACE(c.name);
        const std::string view = view_of(c.text);
        // Non-fatal, so the remaining cases still run after a mismatch.
        EXPECT_NE(view.find(c.expected), std::string::npos) << view;
    }
}

}  // namespace
}  // namespace zendrovad
