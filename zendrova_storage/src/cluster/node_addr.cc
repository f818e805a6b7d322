/*
 * Reads a cluster node entry from TOML, given either as a table or as a positional array, and
 * writes it back as JSON. NodeAddr::deserialize picks the form, and both forms pass their values
 * through the same integer and address readers, so they accept the same values. The first problem
 * found ends the reading and comes back as an error with the line and column of the node it
 * concerns. Addresses are stored in normalised form rather than as typed.
 */
#include "zendrova_io/error.h"
#include "zendrova_storage/cluster.h"
#include "zendrova_storage/toml_describe.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <arpa/inet.h>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace zendrova_storage {
namespace {

using zendrova_io::unexpected;

// Expected-type wording for the errors: this one when an entry is neither table nor array, the
// next when an array is too short.
constexpr std::string_view kExpectStruct = "struct NodeAddr";
constexpr std::string_view kExpectSeq = "struct NodeAddr with 3 elements";

// The position is where the node begins in the TOML source, so a missing field is reported at the
// start of its table.
NodeAddrError error_at(const toml::node& where, std::string message) {
    const toml::source_position& pos = where.source().begin;
    return NodeAddrError{std::move(message), pos.line, pos.column};
}

NodeAddrError invalid_type(const toml::node& v, std::string_view expected) {
    return error_at(v,
                    fmt::format("invalid type: {}, expected {}", describe_toml_value(v), expected));
}

// Only TOML integers pass: the float 1.0 is a type error, while the integer 65536 is an invalid
// value.
zendrova_io::Result<uint16_t, NodeAddrError> read_u16(const toml::node& v) {
    if (!v.is_integer()) return unexpected(invalid_type(v, "u16"));
    const int64_t n = *v.value<int64_t>();
    if (n < 0 || n > 65535) {
        return unexpected(error_at(v, fmt::format("invalid value: integer `{}`, expected u16", n)));
    }
    return static_cast<uint16_t>(n);
}

// The port of a socket address: decimal digits only, at most 65535.
std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps n at 65535 or less before the next multiplication, so
        // uint32_t cannot overflow however long the text is. Leading zeros are accepted: "0080"
        // gives 80.
        if (n > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(n);
}

// The display form of a numeric socket address, or nothing: "a.b.c.d:port" (no leading
// zeros in the octets) or "[v6]:port" with the address rewritten in its shortest form.
// Host names are refused here so that configuration never triggers a name lookup.
std::optional<std::string> parse_socket_addr(std::string_view text) {
    const std::string s(text);
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        // For "[::1]:80" the bracket closes at 4, the colon must be at 5 and the port starts at 6.
        // The size test comes first so that s[close + 1] is a real character.
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
            return std::nullopt;
        }
        const std::string host = s.substr(1, close - 1);
        const auto port = parse_port(std::string_view(s).substr(close + 2));
        in6_addr a6{};
        if (!port || ::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
        char buf[INET6_ADDRSTRLEN];
        // Printing the parsed bytes gives one spelling per address: "[0:0:0:0:0:0:0:1]:80" becomes
        // "[::1]:80".
        if (::inet_ntop(AF_INET6, &a6, buf, sizeof buf) == nullptr) return std::nullopt;
        return fmt::format("[{}]:{}", buf, *port);
    }
    // An IPv6 address without brackets also gets this far: "::1:80" splits into "::1" and "80",
    // and the IPv4 parse below then refuses it.
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string host = s.substr(0, colon);
    const auto port = parse_port(std::string_view(s).substr(colon + 1));
    in_addr a4{};
    // inet_pton takes exactly the dotted-quad form: four decimal octets, no leading zeros.
    if (!port || ::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a4, buf, sizeof buf) == nullptr) return std::nullopt;
    return fmt::format("{}:{}", buf, *port);
}

zendrova_io::Result<std::string, NodeAddrError> read_socket_addr(const toml::node& v) {
    if (!v.is_string()) return unexpected(invalid_type(v, "socket address"));
    auto addr = parse_socket_addr(*v.value<std::string>());
    if (!addr) return unexpected(error_at(v, "invalid socket address syntax"));
    return std::move(*addr);
}

zendrova_io::Result<NodeAddr, NodeAddrError> from_table(const toml::table& t) {
    // These pointers only record which keys were present; the values go straight into out.
    const toml::node* id = nullptr;
    const toml::node* rpc_addr = nullptr;
    const toml::node* disk_count = nullptr;
    // Known keys are checked as they are met; unknown keys are skipped unread.
    NodeAddr out;
    // toml++ keeps table keys sorted, so when several values are bad the error names disk_count
    // before id before rpc_addr, whatever their order in the text.
    for (const auto& [key, value] : t) {
        if (key.str() == "id") {
            ZV_TRY(out.id, read_u16(value));
            id = &value;
        } else if (key.str() == "rpc_addr") {
            ZV_TRY(out.rpc_addr, read_socket_addr(value));
            rpc_addr = &value;
        } else if (key.str() == "disk_count") {
            ZV_TRY(out.disk_count, read_u16(value));
            disk_count = &value;
        }
    }
    if (id == nullptr) return unexpected(error_at(t, "missing field `id`"));
    if (rpc_addr == nullptr) return unexpected(error_at(t, "missing field `rpc_addr`"));
    // A table may omit disk_count, which then means one disk.
    if (disk_count == nullptr) out.disk_count = 1;
    return out;
}

// Elements are taken by position: id, rpc_addr, then an optional disk_count. Any past the third
// are not read.
zendrova_io::Result<NodeAddr, NodeAddrError> from_array(const toml::array& a) {
    if (a.size() < 2) {
        return unexpected(
            error_at(a, fmt::format("invalid length {}, expected {}", a.size(), kExpectSeq)));
    }
    NodeAddr out;
    ZV_TRY(out.id, read_u16(a[0]));
    ZV_TRY(out.rpc_addr, read_socket_addr(a[1]));
    if (a.size() >= 3) {
        ZV_TRY(out.disk_count, read_u16(a[2]));
    }
    return out;
}

}  // namespace

// Each case dereferences value() only for the type just matched, so the optional is filled.
std::string describe_toml_value(const toml::node& v) {
    switch (v.type()) {
        case toml::node_type::string:
            return "string " + zendrova_io::debug_quote(*v.value<std::string>());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", *v.value<int64_t>());
        case toml::node_type::floating_point: {
            const double d = *v.value<double>();
            std::string text = fmt::format("{}", d);
            // Always show that it is a float: 1.0, not 1.
            if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
            return "floating point `" + text + "`";
        }
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", *v.value<bool>());
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            return "datetime";
        case toml::node_type::none:
            return "unit";
    }
    // Reached only if type() returns something outside the enumerators above.
    return "unit";
}

// as_table and as_array return null for a node of another type, so a plain string or number falls
// through to the type error.
zendrova_io::Result<NodeAddr, NodeAddrError> NodeAddr::deserialize(const toml::node& entry) {
    if (const toml::table* t = entry.as_table()) return from_table(*t);
    if (const toml::array* a = entry.as_array()) return from_array(*a);
    return unexpected(invalid_type(entry, kExpectStruct));
}

// ordered_json keeps insertion order, so the assignments below fix the order of the fields in the
// output.
nlohmann::ordered_json NodeAddr::serialize() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["rpc_addr"] = rpc_addr;
    j["disk_count"] = disk_count;
    return j;
}

// nlohmann finds this overload by argument-dependent lookup, which lets a NodeAddr, or a vector of
// them, convert to ordered_json directly.
void to_json(nlohmann::ordered_json& j, const NodeAddr& node) { j = node.serialize(); }

}  // namespace zendrova_storage
