#pragma once

// The node's configuration: the record a TOML file is read into, its sections and
// enumerations, the reader and the validation rules. Read and validated once on the main
// thread at start-up, then shared read-only by every thread (std::shared_ptr<const Config>).

#include "zendrova_io/alloc/memory_pool.h"
#include "zendrova_io/result.h"
#include "zendrova_storage/cluster.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr_storage;

namespace zendrovad {

// A numeric socket address: "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port". Host names
// are never accepted, so reading a configuration never resolves a name.
struct SocketAddr {
    enum class Family : uint8_t { kV4, kV6 };
    Family family = Family::kV4;
    std::array<uint8_t, 16> ip{};  // the first 4 bytes for IPv4
    uint16_t port = 0;
    uint32_t scope_id = 0;  // IPv6 only

    // Nothing when `text` is not one of the forms above.
    static std::optional<SocketAddr> parse(std::string_view text);
    // "a.b.c.d:port", or "[v6]:port" with the address in its shortest form and
    // "%scope" inside the brackets when the scope id is not 0.
    std::string to_string() const;
    // The address as a sockaddr_in / sockaddr_in6; returns its length.
    unsigned to_sockaddr(sockaddr_storage& out) const;

    bool operator==(const SocketAddr&) const = default;
};

enum class Mode : uint8_t { kStorage, kKv };
enum class TransportMode : uint8_t { kH2, kRdma };
enum class RdmaBackend : uint8_t { kDct, kUcx };

// The word of each value, as the file and the configuration view write it.
std::string_view to_string(Mode m);
std::string_view to_string(TransportMode t);
std::string_view to_string(RdmaBackend b);

struct Credential {
    std::string access_key;
    std::string secret_key;  // never logged; the configuration view shows "***"

    bool operator==(const Credential&) const = default;
};

struct TlsConfig {
    std::filesystem::path cert_path;
    std::filesystem::path key_path;
    std::optional<std::filesystem::path> client_ca;

    bool operator==(const TlsConfig&) const = default;
};

struct MemoryPoolToml {
    bool enabled = true;
    uint64_t size_bytes = uint64_t{1} << 32;
    uint64_t bucket_capacity = 8192;

    // The buffer pool's settings. REQUIRES: validated (bucket_capacity >= 1).
    zendrova_io::MemoryPoolConfig to_pool_config() const;

    bool operator==(const MemoryPoolToml&) const = default;
};

// [s3_limits]: what the clients of the S3 port may hold of the node.
struct S3LimitsToml {
    // The memory held for responses in flight to clients, all connections together, and
    // one connection's share of it, in bytes. Absent: derived from the machine's memory.
    std::optional<uint64_t> response_budget_bytes;
    std::optional<uint64_t> connection_budget_bytes;
    // A client that takes fewer than min_send_bytes of an answer within
    // min_send_window_secs, while the answer waits for it, has the answer ended.
    uint64_t min_send_bytes = 64 * 1024;
    uint64_t min_send_window_secs = 30;
    // An upload whose body brings fewer than min_recv_bytes within min_recv_window_secs,
    // while its handler waits for it, ends with 400 RequestTimeout.
    uint64_t min_recv_bytes = 64 * 1024;
    uint64_t min_recv_window_secs = 30;
    // The longest an answer waits for room in the response budget before it gives up:
    // 503 SlowDown before its head, a cut body after it.
    uint64_t budget_wait_secs = 10;
    // While anyone waits for room in the response budget, a client that takes no byte of
    // an answer within min_send_window_contended_secs (or min_send_window_secs, when
    // shorter), while the answer waits for it, has the answer ended.
    uint64_t min_send_window_contended_secs = 2;

    bool operator==(const S3LimitsToml&) const = default;
};

struct RdmaQosToml {
    uint8_t traffic_class = 0;
    uint8_t service_level = 0;

    bool operator==(const RdmaQosToml&) const = default;
};

struct RdmaToml {
    RdmaBackend backend = RdmaBackend::kDct;
    std::optional<uint16_t> self_node_id;
    std::optional<std::string> dev_name;
    std::optional<uint64_t> dc_key;  // a secret: the configuration view masks it
    std::optional<RdmaQosToml> qos;
    uint64_t bulk_pool_cap = 64;
    uint64_t network_timeout_secs = 36000;
    uint32_t srq_depth = 4096;
    uint32_t max_send_wr = 256;
    uint32_t peer_credit = 4;
    std::optional<uint32_t> max_clients;

    bool operator==(const RdmaToml&) const = default;
};

// The host's total memory in bytes: the MemTotal line of /proc/meminfo (kB) × 1024. The
// read error of the file unchanged; "MemTotal not found in /proc/meminfo"; "malformed
// MemTotal in /proc/meminfo" for a line without an unsigned number (or one whose byte
// count does not fit 64 bits).
zendrova_io::Result<uint64_t, std::string> total_system_ram_bytes();
// The same over the text of a meminfo file.
zendrova_io::Result<uint64_t, std::string> mem_total_bytes(std::string_view meminfo);

struct KvSlabToml {
    std::optional<uint64_t> capacity_gb;
    std::optional<double> cpu_ram_frac;
    uint64_t reserve_ttl_secs = 60;

    // Where the host's total memory comes from (tests pass their own).
    using TotalRam = zendrova_io::Result<uint64_t, std::string> (*)();

    // The slab capacity in bytes. With cpu_ram_frac (which then decides alone): the
    // fraction, in (0.0, 1.0], of the host's memory, cut down to whole GiB and at least
    // 1 GiB. Otherwise capacity_gb GiB (0 allowed). Errors: "[kv_slab] cpu_ram_frac must be
    // in (0.0, 1.0], got F"; the memory reader's error; "[kv_slab] cpu_ram_frac F yields
    // under 1 GiB"; "[kv_slab] capacity_gb N is more bytes than 64 bits hold"; "[kv_slab]
    // set cpu_ram_frac or capacity_gb". F is the fraction's shortest decimal form.
    zendrova_io::Result<uint64_t, std::string> capacity_bytes(
        TotalRam total_ram = &total_system_ram_bytes) const;
};

// The shortest decimal text that reads back as `v`, never with an exponent: "0.25", "2",
// "0.0000001", "NaN", "inf", "-inf".
std::string shortest_decimal(double v);

// A failure of reading or validating the configuration. Validation failures carry only
// their fixed message; reading failures also name the key path ("nodes[1].rpc_addr") and
// the value's 1-based line and column when there is one.
// A key of the file that no setting reads, most likely a misspelt one: its key path
// ("nodes[1].disk_cont") and 1-based line.
struct UnknownKey {
    std::string key_path;
    uint32_t line = 0;
    bool operator==(const UnknownKey&) const = default;
};

struct ConfigError {
    std::string message;
    std::string key_path;  // empty when the error is not about one key
    uint32_t line = 0;     // 0: no position
    uint32_t column = 0;

    // The whole text: the message, then " for key `<path>`" and " at line L, column C"
    // when known.
    std::string to_string() const;
};

struct Config {
    uint16_t self_id = 0;
    std::vector<std::filesystem::path> data_dirs;
    SocketAddr s3_addr;
    std::optional<uint16_t> s3_port;
    SocketAddr rpc_addr;
    uint64_t set_drive_count = 0;  // also read from the key `replication`
    uint64_t default_parity_count = 0;
    std::string region;
    std::vector<Credential> credentials;
    std::vector<zendrova_storage::NodeAddr> nodes;
    std::vector<SocketAddr> kv_agents;
    std::optional<TlsConfig> s3_tls;
    std::optional<TlsConfig> rpc_tls;
    MemoryPoolToml memory_pool;
    S3LimitsToml s3_limits;
    Mode mode = Mode::kStorage;
    TransportMode transport = TransportMode::kH2;
    std::optional<RdmaToml> rdma;
    std::optional<KvSlabToml> kv_slab;
    // The file descriptors of the process kept out of what connections and requests are
    // admitted against (see storage_descriptor_reserve for the default).
    std::optional<uint64_t> descriptor_reserve;
    // How often, in seconds, a storage node sweeps its disks' staging volumes for what
    // writes that died left behind (the start-up sweep's rule, while it runs).
    uint64_t staging_sweep_secs = 300;

    // Reads the whole text of a configuration file and validates it: the record or the
    // first error (a reading error, or the message of the first violated rule). Keys that
    // no setting reads are ignored; when `unknown` is given, each is added to it.
    static zendrova_io::Result<Config, ConfigError> from_toml(
        std::string_view text, std::vector<UnknownKey>* unknown = nullptr);

    // Only the reading half: the record exactly as the text gives it, with every default
    // filled in, or the first reading error. Values are not judged.
    static zendrova_io::Result<Config, ConfigError> read_toml(
        std::string_view text, std::vector<UnknownKey>* unknown = nullptr);

    // The rules, in their fixed order; the first violated one is the error. Touches the
    // file system only to test that data directories and TLS files exist.
    zendrova_io::Result<void, ConfigError> validate() const;

    // Sum of disk_count over nodes.
    uint64_t total_disks() const;
    // The first entry of nodes whose id is `id`.
    const zendrova_storage::NodeAddr* find_node(uint16_t id) const;
};

// The TLS file check of one section: cert_path, key_path, then client_ca when present must
// each exist (metadata readable, symbolic links followed). `section` ("s3_tls" or
// "rpc_tls") is used only in the messages.
zendrova_io::Result<void, ConfigError> validate_tls_files(const TlsConfig& tls,
                                                          std::string_view section);

// True when the two paths have the same components: trailing and doubled separators and
// "." components after the first do not count; nothing is resolved on disk.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The configuration view: `config` as compact JSON (every key, defaults filled in) with
// every credential's secret key and the RDMA dc_key written as "***".
std::string config_view_json(const Config& config);

}  // namespace zendrovad
