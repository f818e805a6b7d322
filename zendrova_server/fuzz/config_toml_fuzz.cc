// Fuzzes the configuration reader: the whole text of a configuration file read and
// validated (Config::from_toml, unknown keys collected). Any text must give a record or
// the first error, without a crash; the reader alone (read_toml) must accept whatever the
// whole check accepts.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of configuration files into the directory given as its argument.

#include "zendrovad/config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using zendrovad::Config;

#ifndef ZV_FUZZ_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<zendrovad::UnknownKey> unknown;
    const auto whole = Config::from_toml(text, &unknown);
    if (whole && !Config::read_toml(text)) {
        std::fprintf(stderr, "broken: validated text that does not read\n");
        std::abort();
    }
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const std::string base =
        "self_id = 1\n"
        "data_dirs = [\"/tmp\", \"/tmp\", \"/tmp\", \"/tmp\"]\n"
        "s3_addr = \"127.0.0.1:9000\"\n"
        "rpc_addr = \"127.0.0.1:9100\"\n"
        "set_drive_count = 4\n"
        "default_parity_count = 2\n"
        "region = \"us-east-1\"\n"
        "credentials = [{access_key = \"ak\", secret_key = \"sk\"}]\n"
        "nodes = [{id = 1, rpc_addr = \"127.0.0.1:9100\", disk_count = 4}]\n";
    const std::string seeds[] = {
        base,
        "self_id = 1 # 2 and 3 on the other nodes\n"
        "data_dirs = [\"/srv/zv/d0\", \"/srv/zv/d1\", \"/srv/zv/d2\", \"/srv/zv/d3\"]\n"
        "s3_addr = \"10.0.0.1:9000\"\nrpc_addr = \"10.0.0.1:9100\"\n"
        "set_drive_count = 12\ndefault_parity_count = 4\nregion = \"us-east-1\"\n"
        "credentials = [{access_key = \"AKEXAMPLE\", secret_key = \"a long random secret\"}]\n"
        "nodes = [\n  {id = 1, rpc_addr = \"10.0.0.1:9100\", disk_count = 4},\n"
        "  {id = 2, rpc_addr = \"10.0.0.2:9100\", disk_count = 4},\n"
        "  {id = 3, rpc_addr = \"[::1]:9100\", disk_count = 4},\n]\n\n"
        "[rpc_tls]\ncert_path = \"/etc/zv/node1.pem\"\nkey_path = \"/etc/zv/node1.key\"\n"
        "client_ca = \"/etc/zv/ca.pem\"\n",
        base + "[memory_pool]\nmemory_limit = 1073741824\nbucket_capacity = 0\nenabled = false\n",
        base + "[s3_tls]\ncert_path = \"/c\"\nkey_path = \"/k\"\nextra = {a = 1}\n",
        base + "mode = \"kv\"\n[kv_slab]\ncapacity_gb = 1\ncpu_ram_frac = 0.5\n",
        base +
            "[rdma]\nbackend = \"ucx\"\nself_node_id = 3\ndev_name = \"mlx5_0\"\n"
            "dc_key = 9223372036854775807\nsrq_depth = 4096\n[rdma.qos]\ntraffic_class = 0\n"
            "service_level = 0\n",
        "self_id = 1\n[[nodes]]\nid = 1\nrpc_addr = \"127.0.0.1:9100\"\ndisk_count = 4\n"
        "[[credentials]]\naccess_key = 'ak'\nsecret_key = '''sk'''\n",
        "data_dirs = \"/tmp\"\nset_drive_count = 1e3\nregion = \"\\u00e9\"\nself_id = 0x10\n",
    };
    return dir->write_all(seeds);
}

#endif
