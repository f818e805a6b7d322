#pragma once

#include <string>

namespace toml {
inline namespace v3 {
class node;
}  // namespace v3
}  // namespace toml

namespace zendrova_storage {

// What a configuration value is, as an "invalid type: ..." message names it: `string "x"`,
// "integer `5`", "floating point `1.0`", "boolean `true`", "map", "sequence", "datetime".
// The node entries and the rest of the configuration word their type errors alike.
std::string describe_toml_value(const toml::node& v);

}  // namespace zendrova_storage
