#pragma once

// A configuration document for tests, built key by key from a valid single-node base.

#include <string>
#include <utility>
#include <vector>

namespace zendrovad::testing {

class ConfigDoc {
public:
    // Four disks in one set of parity 2 under `dir` (d0..d3), one credential, one node.
    explicit ConfigDoc(const std::string& dir = "/nonexistent") {
        keys_ = {
            {"self_id", "1"},
            {"data_dirs",
             "[\"" + dir + "/d0\", \"" + dir + "/d1\", \"" + dir + "/d2\", \"" + dir + "/d3\"]"},
            {"s3_addr", "\"127.0.0.1:9000\""},
            {"rpc_addr", "\"127.0.0.1:9100\""},
            {"set_drive_count", "4"},
            {"default_parity_count", "2"},
            {"region", "\"us-east-1\""},
            {"credentials", "[{access_key = \"ak\", secret_key = \"sk\"}]"},
            {"nodes", "[{id = 1, rpc_addr = \"127.0.0.1:9100\", disk_count = 4}]"},
        };
    }

    // Sets a root key (replacing its value in place, or appending it).
    ConfigDoc& set(const std::string& key, const std::string& value) {
        for (auto& kv : keys_) {
            if (kv.first == key) {
                kv.second = value;
                return *this;
            }
        }
        keys_.emplace_back(key, value);
        return *this;
    }
    ConfigDoc& erase(const std::string& key) {
        std::erase_if(keys_, [&](const auto& kv) { return kv.first == key; });
        return *this;
    }
    // Appends text after the root keys (table sections).
    ConfigDoc& section(const std::string& text) {
        sections_ += text + "\n";
        return *this;
    }

    std::string text() const {
        std::string out;
        for (const auto& [k, v] : keys_) out += k + " = " + v + "\n";
        return out + sections_;
    }

private:
    std::vector<std::pair<std::string, std::string>> keys_;
    std::string sections_;
};

}  // namespace zendrovad::testing
