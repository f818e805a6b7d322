#pragma once

// The read-only admin routes that answer from the node's configuration.

#include "zendrova_io/http/message.h"
#include "zendrova_storage/cluster.h"
#include "zendrovad/config.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zendrovad::s3 {

// {"status":"ok","node_id":<self_id>}
std::string ping_json(uint16_t self_id);
// {"total_nodes":N,"nodes":[{"id":..,"rpc_addr":"..","disk_count":..},...]}, nodes in
// configuration order.
std::string cluster_info_json(const std::vector<zendrova_storage::NodeAddr>& nodes);

// 200 "application/json" with ping_json of the configured self_id.
zendrova_io::http::Response serve_admin_ping(const Config& config);
// 200 "application/json" with cluster_info_json of the configured nodes.
zendrova_io::http::Response serve_cluster_info(const Config& config);
// 200 "application/json" with the configuration view (every secret shown as "***").
zendrova_io::http::Response serve_admin_config(const Config& config);

}  // namespace zendrovad::s3
