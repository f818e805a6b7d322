/*
 * Checks a configuration that has already been read against the rules that tie its fields to each
 * other and to the file system. Config::validate() runs the checks in a fixed order and returns
 * the first one broken, and later checks lean on earlier ones, such as this node being present in
 * the list. Some rules apply to one mode only, the rest to both. Nothing is changed, but the
 * result depends on which files and directories exist at the time of the call.
 */
#include "zendrova_io/utf8.h"
#include "zendrovad/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <sys/stat.h>
#include <unordered_set>

namespace zendrovad {
namespace {

using zendrova_io::Result;
using zendrova_io::unexpected;

// The error has a message but no key path or position, since these rules often concern several
// fields; each message names the setting itself.
Result<void, ConfigError> refuse(std::string message) {
    return unexpected(ConfigError{std::move(message)});
}

// Whether the file's metadata can be read, following symbolic links.
bool metadata_readable(const std::filesystem::path& p) {
    // Any failure of stat() counts, including a parent directory that may not be searched. The
    // file is not opened, so its content and read permission are not checked.
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Symbolic links are followed, so a link to a directory is accepted.
bool is_existing_directory(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `s` holds nothing but Unicode white space.
bool blank(std::string_view s) {
    // An empty string is blank too, so one call covers both "" and "   ".
    while (!s.empty()) {
        const size_t n = zendrova_io::white_space_len(s);
        // Zero means that the front is no white space. Returning here also keeps the loop from
        // running on without progress.
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

// The path's components: the root, then the names; empty and "." names are dropped except
// a leading "." of a relative path.
std::vector<std::string_view> components(const std::string& s) {
    // The views point into `s`, so the string must outlive the result.
    std::vector<std::string_view> out;
    std::string_view rest(s);
    if (!rest.empty() && rest.front() == '/') out.emplace_back("/");
    bool first = true;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty()) continue;
        // Keeps "." only as the very first name of a relative path. "./a" gives ".", "a" and so
        // differs from "a", while "/./a" gives "/", "a" and "a//b/./" gives "a", "b".
        if (name == "." && !(first && out.empty())) {
            first = false;
            continue;
        }
        first = false;
        out.push_back(name);
    }
    return out;
}

}  // namespace

// Compares the text only: the file system is not asked, ".." is not resolved and links are not
// followed. "/data/a/" equals "/data/a", but two links to one directory differ.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a.native()) == components(b.native());
}

uint64_t Config::total_disks() const {
    uint64_t total = 0;
    for (const auto& n : nodes) total += n.disk_count;  // at most 2^16 per node: no overflow
    return total;
}

// Returns the first match, or null when there is none. The pointer leads into `nodes` and holds
// only while that list is unchanged.
const zendrova_storage::NodeAddr* Config::find_node(uint16_t id) const {
    for (const auto& n : nodes) {
        if (n.id == id) return &n;
    }
    return nullptr;
}

// `section` is the table's name and starts each message, so the two TLS blocks can be told apart.
// client_ca is checked only when given.
Result<void, ConfigError> validate_tls_files(const TlsConfig& tls, std::string_view section) {
    if (!metadata_readable(tls.cert_path)) {
        return refuse(
            fmt::format("{}.cert_path {} does not exist", section, tls.cert_path.native()));
    }
    if (!metadata_readable(tls.key_path)) {
        return refuse(fmt::format("{}.key_path {} does not exist", section, tls.key_path.native()));
    }
    if (tls.client_ca && !metadata_readable(*tls.client_ca)) {
        return refuse(
            fmt::format("{}.client_ca {} does not exist", section, tls.client_ca->native()));
    }
    return {};
}

Result<void, ConfigError> Config::validate() const {
    const bool kv = mode == Mode::kKv;
    const bool storage = mode == Mode::kStorage;

    // 1
    const zendrova_storage::NodeAddr* self = find_node(self_id);
    if (self == nullptr)
        return refuse(fmt::format("self_id {} not present in nodes table", self_id));

    if (kv) {
        // 2-6
        if (!kv_slab) return refuse("mode = \"kv\" requires a [kv_slab] block");
        // This node was found in the list above, so a length of 1 also means that the single entry
        // is this node.
        if (nodes.size() != 1)
            return refuse("mode = \"kv\" nodes are standalone; list only this node");
        // Agents are addressed by their index in the list, and 65536 is the number of values a
        // 16-bit node id can take, 0 to 65535.
        if (kv_agents.size() > 65536) {
            return refuse(fmt::format("kv_agents contains more than {} addressable nodes", 65536));
        }
        // self_id is this node's index in kv_agents: with 3 entries the valid ids are 0, 1 and 2.
        // An empty list is allowed and skips the check.
        if (!kv_agents.empty() && self_id >= kv_agents.size()) {
            return refuse(
                fmt::format("self_id {} is outside the ordered kv_agents list ({} entries)",
                            self_id, kv_agents.size()));
        }
        for (size_t i = 0; i < kv_agents.size(); ++i) {
            // Compares with earlier entries only, so each pair is looked at once and no entry
            // meets itself.
            for (size_t j = 0; j < i; ++j) {
                if (kv_agents[i] == kv_agents[j]) {
                    return refuse("kv_agents contains duplicate RPC endpoints");
                }
            }
        }
    }
    // 7
    if (storage && !kv_agents.empty()) return refuse("kv_agents is only valid when mode = \"kv\"");

    // 8-13
    if (rdma && rdma->backend == RdmaBackend::kDct) {
        // These checks depend on the backend and not on `transport`, so a [rdma] block for dct
        // must be complete even when h2 is in use.
        if (!rdma->self_node_id)
            return refuse("[rdma] self_node_id is required for backend = \"dct\"");
        if (!rdma->dev_name || rdma->dev_name->empty()) {
            return refuse("[rdma] dev_name is required for backend = \"dct\"");
        }
        if (!rdma->dc_key) return refuse("[rdma] dc_key is required for backend = \"dct\"");
        if (!rdma->qos) return refuse("[rdma.qos] is required for backend = \"dct\"");
        if (rdma->peer_credit == 0) return refuse("[rdma] peer_credit must be >= 1");
        // Taken over 32-bit values, saturating at the largest one.
        const uint64_t per_client = uint64_t{rdma->peer_credit} + 1;
        const uint64_t product =
            std::min<uint64_t>(uint64_t{rdma->max_clients.value_or(0)} * per_client,
                               std::numeric_limits<uint32_t>::max());
        // Example: 10 clients with a peer_credit of 15 need 10 x 16 = 160, so srq_depth must be at
        // least 160. Without max_clients the product is 0 and the check passes.
        if (product > rdma->srq_depth) {
            return refuse("[rdma] max_clients x (peer_credit + 1) exceeds srq_depth");
        }
    }

    if (storage) {
        // 14-21
        const uint64_t total = total_disks();
        // Must come before the range check, which would otherwise offer the empty range [1, 0].
        if (total == 0) return refuse("at least one node must declare disk_count >= 1");
        // Zero is refused here, ahead of the remainder below, which would divide by it.
        if (set_drive_count == 0 || set_drive_count > total) {
            return refuse(fmt::format(
                "set_drive_count must be in [1, {}] (total disks across cluster)", total));
        }
        // The disks must split into whole sets: 12 disks make 2 sets of 6, but sets of 5 would
        // leave 2 disks over.
        if (total % set_drive_count != 0) {
            return refuse(fmt::format("total disks ({}) must be a multiple of set_drive_count ({})",
                                      total, set_drive_count));
        }
        if (default_parity_count == 0) {
            return refuse("default_parity_count must be >= 1; refusing to boot with no parity");
        }
        // The division rounds down: a set of 9 allows 4 parity drives beside 5 for data. A set of
        // 1 allows 0, which the check above refuses, so the smallest usable set has 2 drives.
        if (default_parity_count > set_drive_count / 2) {
            return refuse(fmt::format(
                "default_parity_count ({}) must be <= set_drive_count / 2 ({}); Reed-Solomon "
                "requires P <= D",
                default_parity_count, set_drive_count / 2));
        }
        // `self` is not null, as the first check returned otherwise. Only this node's own
        // directories are listed, so the count is compared with its disks and not with the cluster
        // total.
        if (data_dirs.size() != self->disk_count) {
            return refuse(fmt::format("data_dirs.len() ({}) must equal this node's disk_count ({})",
                                      data_dirs.size(), self->disk_count));
        }
        for (size_t i = 0; i < data_dirs.size(); ++i) {
            // Existence is tested before duplication, so a missing directory listed twice is
            // reported as missing.
            if (!is_existing_directory(data_dirs[i])) {
                return refuse(fmt::format("data_dirs[{}] = {} is not an existing directory", i,
                                          data_dirs[i].native()));
            }
            for (size_t j = 0; j < i; ++j) {
                if (same_path_components(data_dirs[i], data_dirs[j])) {
                    return refuse(fmt::format(
                        "data_dirs[{}] = {} is duplicated; each disk needs a unique mountpoint", i,
                        data_dirs[i].native()));
                }
            }
        }
    }

    // 22-24
    if (blank(region)) return refuse("region must be non-empty");
    // An empty list is refused so that the server does not start without access control.
    if (credentials.empty()) {
        return refuse("at least one credential is required; server refuses to run open");
    }
    for (const Credential& c : credentials) {
        if (c.access_key.empty() || c.secret_key.empty()) {
            return refuse("credential access_key and secret_key must both be non-empty");
        }
    }

    // 25-27
    if (s3_tls) ZV_TRY_VOID(validate_tls_files(*s3_tls, "s3_tls"));
    if (rpc_tls) ZV_TRY_VOID(validate_tls_files(*rpc_tls, "rpc_tls"));
    // A single node has no peers to verify, so there client_ca may be left out.
    if (nodes.size() > 1 && rpc_tls && !rpc_tls->client_ca) {
        return refuse(
            "rpc_tls.client_ca is required for multi-node clusters so RemoteBackend can verify "
            "peer certificates");
    }

    // 28-29
    if (transport == TransportMode::kRdma) {
        // Both branches refuse. The missing block is named first, and a dct block with bad
        // settings has already been reported above.
        if (!rdma) return refuse("transport = \"rdma\" requires an [rdma] config block");
        return refuse(
            "transport = \"rdma\" needs a build with RDMA support on Linux; this build has none");
    }

    // The runtimes key their disk and lock-peer maps by node id, so ids must be distinct.
    std::unordered_set<uint16_t> ids;
    for (const auto& n : nodes) {
        // insert() reports false in `second` when the id is already in the set. find_node() would
        // return only the first of two such nodes.
        if (!ids.insert(n.id).second) {
            return refuse(
                fmt::format("nodes lists id {} more than once; node ids must be unique", n.id));
        }
    }
    // Each size class of the buffer pool needs room for at least one buffer.
    if (memory_pool.bucket_capacity == 0) return refuse("memory_pool.bucket_capacity must be >= 1");
    // Zero is refused rather than taken as a way to switch the sweep off.
    if (staging_sweep_secs == 0) return refuse("staging_sweep_secs must be >= 1");
    // A budget below a few rounds of shard reads would hold every large GET back; a share
    // above its budget could never be used.
    constexpr uint64_t kLeastBudget = uint64_t{64} << 20;
    // A limit that is not set skips its checks. The bound is 64 x 1048576 = 67108864 bytes, and
    // exactly that many is accepted.
    if (s3_limits.response_budget_bytes && *s3_limits.response_budget_bytes < kLeastBudget) {
        return refuse("s3_limits.response_budget_bytes must be >= 67108864");
    }
    if (s3_limits.connection_budget_bytes && *s3_limits.connection_budget_bytes < kLeastBudget) {
        return refuse("s3_limits.connection_budget_bytes must be >= 67108864");
    }
    // The two are compared only when both are set; equal values pass.
    if (s3_limits.response_budget_bytes && s3_limits.connection_budget_bytes &&
        *s3_limits.connection_budget_bytes > *s3_limits.response_budget_bytes) {
        return refuse(
            "s3_limits.connection_budget_bytes must not exceed s3_limits.response_budget_bytes");
    }
    if (s3_limits.min_send_bytes == 0) return refuse("s3_limits.min_send_bytes must be >= 1");
    // The upper bound of 86400 seconds is one day. The receive window and the contended send
    // window below have the same range.
    if (s3_limits.min_send_window_secs == 0 || s3_limits.min_send_window_secs > 86400) {
        return refuse("s3_limits.min_send_window_secs must be in 1..=86400");
    }
    if (s3_limits.min_recv_bytes == 0) return refuse("s3_limits.min_recv_bytes must be >= 1");
    if (s3_limits.min_recv_window_secs == 0 || s3_limits.min_recv_window_secs > 86400) {
        return refuse("s3_limits.min_recv_window_secs must be in 1..=86400");
    }
    // The wait is held to at most one hour, 3600 seconds, a tighter bound than that of the
    // windows.
    if (s3_limits.budget_wait_secs == 0 || s3_limits.budget_wait_secs > 3600) {
        return refuse("s3_limits.budget_wait_secs must be in 1..=3600");
    }
    if (s3_limits.min_send_window_contended_secs == 0 ||
        s3_limits.min_send_window_contended_secs > 86400) {
        return refuse("s3_limits.min_send_window_contended_secs must be in 1..=86400");
    }
    return {};
}

}  // namespace zendrovad
