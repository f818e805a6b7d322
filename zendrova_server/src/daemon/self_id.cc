/*
 * Replaces the config's node id with one taken from an environment string. The text is parsed,
 * then checked against the nodes table and the disk count, and the config is written only after
 * every check has passed, so a failed override leaves it unchanged.
 */
#include "zendrova_io/log.h"
#include "zendrova_io/utf8.h"
#include "zendrovad/daemon.h"

#include <fmt/format.h>

namespace zendrovad {

// Accepts one leading '+' and leading zeros, so "+007" gives 7, while "-1" fails at its sign.
zendrova_io::Result<uint16_t, std::string> parse_self_id(std::string_view text) {
    if (text.empty())
        return zendrova_io::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    // A lone "+" gets this far; without this check the loop would not run and the id would be 0.
    if (digits.empty())
        return zendrova_io::unexpected(std::string("invalid digit found in string"));
    // Digit by digit: the first bad digit or the first overflow ends the scan.
    uint32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return zendrova_io::unexpected(std::string("invalid digit found in string"));
        }
        n = n * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so n never exceeds 65535 before the next step and the uint32_t
        // cannot wrap: "65536" goes from 6553 to 65536 and fails.
        if (n > UINT16_MAX) {
            return zendrova_io::unexpected(std::string("number too large to fit in target type"));
        }
    }
    return static_cast<uint16_t>(n);
}

zendrova_io::Result<void, ErrorChain> apply_self_id_override(Config& config, const char* env) {
    // An unset or non-UTF-8 value counts as no override; a set but empty one reaches the parser
    // and is an error.
    if (env == nullptr || !zendrova_io::is_valid_utf8(env)) return {};
    auto parsed = parse_self_id(env);
    if (!parsed) return zendrova_io::unexpected(ErrorChain(std::move(parsed).error()));
    const uint16_t id = *parsed;
    // The runtimes rely on these two rules for the id they actually run with.
    const zendrova_storage::NodeAddr* node = config.find_node(id);
    if (node == nullptr) {
        return zendrova_io::unexpected(
            ErrorChain(fmt::format("self_id {} not present in nodes table", id)));
    }
    if (config.mode == Mode::kStorage && config.data_dirs.size() != node->disk_count) {
        return zendrova_io::unexpected(
            ErrorChain(fmt::format("data_dirs.len() ({}) must equal this node's disk_count ({})",
                                   config.data_dirs.size(), node->disk_count)));
    }
    const uint16_t from_file = config.self_id;
    config.self_id = id;
    // The DCT backend settings hold their own copy of the id, which must match self_id.
    if (config.rdma && config.rdma->backend == RdmaBackend::kDct) config.rdma->self_node_id = id;
    ZV_LOG_WARN("zendrovad",
                fmt::format("ZENDROVA_SELF_ID override: StatefulSet self_id={} picked over "
                            "config-provided value {}; align the TOML or drop the env var to "
                            "remove ambiguity",
                            id, from_file),
                {{"env_self_id", id}, {"toml_self_id", from_file}});
    return {};
}

}  // namespace zendrovad
