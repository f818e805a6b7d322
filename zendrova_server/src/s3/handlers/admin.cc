/*
 * Answers the admin routes with JSON built from the Config handed in: the ping and cluster bodies
 * come from functions that take just the values they print, and the serve functions wrap a body in
 * a 200.
 */
#include "s3/handlers/admin.h"

#include <nlohmann/json.hpp>

namespace zendrovad::s3 {

using zendrova_io::http::Response;

std::string ping_json(uint16_t self_id) {
    // ordered_json writes members in the order they are assigned, so moving these lines changes
    // the text.
    nlohmann::ordered_json j;
    j["status"] = "ok";
    j["node_id"] = self_id;
    return j.dump();
}

std::string cluster_info_json(const std::vector<zendrova_storage::NodeAddr>& nodes) {
    nlohmann::ordered_json j;
    j["total_nodes"] = nodes.size();
    // Made an array up front so that an empty node list is written as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const zendrova_storage::NodeAddr& n : nodes) {
        nlohmann::ordered_json e;
        e["id"] = n.id;
        e["rpc_addr"] = n.rpc_addr;
        e["disk_count"] = n.disk_count;
        list.push_back(std::move(e));
    }
    j["nodes"] = std::move(list);
    return j.dump();
}

Response serve_admin_ping(const Config& config) {
    return Response::text(200, "application/json", ping_json(config.self_id));
}

Response serve_cluster_info(const Config& config) {
    return Response::text(200, "application/json", cluster_info_json(config.nodes));
}

Response serve_admin_config(const Config& config) {
    return Response::text(200, "application/json", config_view_json(config));
}

}  // namespace zendrovad::s3
