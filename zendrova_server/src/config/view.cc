/*
 * Turns a Config into one line of JSON with its secrets masked. config_view_json() fills the
 * top-level object and hands the optional tables to small helpers, which give null for a table
 * that is not set. Json is the ordered variant of nlohmann::json, so keys come out in the order
 * they are assigned here, and moving an assignment changes the output.
 */
#include "zendrovad/config.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace zendrovad {
namespace {

using Json = nlohmann::ordered_json;

// What the view writes in place of a secret, whatever its length.
constexpr const char* kMasked = "***";

// Both branches are wrapped in Json because the conditional operator needs one common type. An
// unset value stays visible as null instead of its key going missing.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Gives the file paths only; the certificate and key files are not opened here.
Json tls_json(const std::optional<TlsConfig>& tls) {
    if (!tls) return nullptr;
    Json j = Json::object();
    j["cert_path"] = tls->cert_path.native();
    j["key_path"] = tls->key_path.native();
    j["client_ca"] = tls->client_ca ? Json(tls->client_ca->native()) : Json(nullptr);
    return j;
}

// An unset self_node_id, dev_name, dc_key or qos leaves its key out, while an unset max_clients is
// written as null, so a reader has to accept both forms.
Json rdma_json(const std::optional<RdmaToml>& rdma) {
    if (!rdma) return nullptr;
    Json j = Json::object();
    j["backend"] = to_string(rdma->backend);
    if (rdma->self_node_id) j["self_node_id"] = *rdma->self_node_id;
    if (rdma->dev_name) j["dev_name"] = *rdma->dev_name;
    // Shows only that a key is set: without a dc_key there is no entry at all.
    if (rdma->dc_key) j["dc_key"] = kMasked;
    if (rdma->qos) {
        j["qos"] = Json{{"traffic_class", rdma->qos->traffic_class},
                        {"service_level", rdma->qos->service_level}};
    }
    j["bulk_pool_cap"] = rdma->bulk_pool_cap;
    j["network_timeout_secs"] = rdma->network_timeout_secs;
    j["srq_depth"] = rdma->srq_depth;
    j["max_send_wr"] = rdma->max_send_wr;
    j["peer_credit"] = rdma->peer_credit;
    j["max_clients"] = or_null(rdma->max_clients);
    return j;
}

// A null cpu_ram_frac means either unset or not finite; the output does not tell the two apart.
Json kv_slab_json(const std::optional<KvSlabToml>& slab) {
    if (!slab) return nullptr;
    Json j = Json::object();
    j["capacity_gb"] = or_null(slab->capacity_gb);
    // JSON has no NaN or infinity.
    j["cpu_ram_frac"] = slab->cpu_ram_frac && std::isfinite(*slab->cpu_ram_frac)
                            ? Json(*slab->cpu_ram_frac)
                            : Json(nullptr);
    j["reserve_ttl_secs"] = slab->reserve_ttl_secs;
    return j;
}

}  // namespace

std::string config_view_json(const Config& c) {
    Json j = Json::object();
    j["self_id"] = c.self_id;
    Json dirs = Json::array();
    for (const auto& d : c.data_dirs) dirs.push_back(d.native());
    j["data_dirs"] = std::move(dirs);
    j["s3_addr"] = c.s3_addr.to_string();
    j["s3_port"] = or_null(c.s3_port);
    j["rpc_addr"] = c.rpc_addr.to_string();
    j["set_drive_count"] = c.set_drive_count;
    j["default_parity_count"] = c.default_parity_count;
    j["region"] = c.region;
    Json creds = Json::array();
    for (const Credential& cred : c.credentials) {
        // Entries keep the configuration's order. The access key is written in clear, and the
        // secret itself is not copied into the JSON.
        creds.push_back(Json{{"access_key", cred.access_key}, {"secret_key", kMasked}});
    }
    j["credentials"] = std::move(creds);
    Json nodes = Json::array();
    for (const auto& n : c.nodes) nodes.push_back(n.serialize());
    j["nodes"] = std::move(nodes);
    Json agents = Json::array();
    for (const SocketAddr& a : c.kv_agents) agents.push_back(a.to_string());
    j["kv_agents"] = std::move(agents);
    j["s3_tls"] = tls_json(c.s3_tls);
    j["rpc_tls"] = tls_json(c.rpc_tls);
    j["memory_pool"] = Json{{"enabled", c.memory_pool.enabled},
                            {"size_bytes", c.memory_pool.size_bytes},
                            {"bucket_capacity", c.memory_pool.bucket_capacity}};
    j["mode"] = to_string(c.mode);
    j["transport"] = to_string(c.transport);
    j["rdma"] = rdma_json(c.rdma);
    j["kv_slab"] = kv_slab_json(c.kv_slab);
    j["descriptor_reserve"] = or_null(c.descriptor_reserve);
    j["staging_sweep_secs"] = c.staging_sweep_secs;
    // An unset budget shows as null, not as the default that the daemon works out for it at
    // start-up.
    j["s3_limits"] =
        Json{{"response_budget_bytes", or_null(c.s3_limits.response_budget_bytes)},
             {"connection_budget_bytes", or_null(c.s3_limits.connection_budget_bytes)},
             {"min_send_bytes", c.s3_limits.min_send_bytes},
             {"min_send_window_secs", c.s3_limits.min_send_window_secs},
             {"min_send_window_contended_secs", c.s3_limits.min_send_window_contended_secs},
             {"min_recv_bytes", c.s3_limits.min_recv_bytes},
             {"min_recv_window_secs", c.s3_limits.min_recv_window_secs},
             {"budget_wait_secs", c.s3_limits.budget_wait_secs}};
    // Paths and keys that are not valid UTF-8 are written with replacement characters
    // rather than failing the whole view.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zendrovad
