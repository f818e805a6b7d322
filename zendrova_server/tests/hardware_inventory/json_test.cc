/*
 * Pins the JSON output byte by byte, from single strings and numbers up to a whole hardware
 * snapshot. The lower tests drive the escaping function and the writer directly; both append to a
 * string owned by the caller, and the writer expects a key before each value inside an object and
 * an end call for each begin. The last test goes through to_json(), so it also fixes the order of
 * the keys. Some results are parsed again with nlohmann::json as a check that does not depend on
 * the expected text.
 */
#include "zendrovad/hardware_inventory/json_writer.h"
#include "zendrovad/hardware_inventory/snapshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace zendrovad::hardware_inventory {
namespace {

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

TEST(JsonWriterTest, StringsAreEscapedAndAlwaysUtf8) {
    const struct {
        // A view can hold a NUL byte. The case ending in \x00 passes its length of 3, since a view
        // made from the bare literal would stop after two bytes.
        std::string_view in;
        // E2 82 is a valid start of a three-byte character, so the pair becomes one U+FFFD and the
        // z after it survives. C0 can start nothing and A0 may not follow ED, so in those cases
        // each byte is replaced by itself.
        std::string_view out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        // Invalid bytes and overlong or surrogate forms: one U+FFFD per maximal subpart.
        {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},
        // Cut off inside the last character.
        {"ok\xE2\x82", "\"ok\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(json_string(c.in), c.out);
        // The parser rejects invalid UTF-8 and raw control characters, so this holds even if an
        // expected string above were wrong.
        EXPECT_NO_THROW((void)nlohmann::json::parse(json_string(c.in)));
    }
}

TEST(JsonWriterTest, NumbersAndNesting) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("u128");
    // The largest value, 2^128 - 1, written as bare digits and not as a string.
    w.u128(~u128{0});
    w.key("i");
    w.i64(-42);
    w.key("floats");
    w.begin_array();
    // JSON has no infinity or NaN, so these become null. The finite values come out in short form,
    // 100.0 as 100 and 1e20 as 1e+20, and 5e-324 is the smallest positive double.
    for (double v : {0.1, 26.562, 1e20, 5e-324, 100.0, std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), std::nan("")}) {
        w.f64(v);
    }
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("o");
    w.begin_object();
    w.key("t");
    w.boolean(true);
    w.key("n");
    w.null();
    w.end_object();
    w.end_object();
    EXPECT_EQ(out, R"({"u128":340282366920938463463374607431768211455,"i":-42,)"
                   R"("floats":[0.1,26.562,1e+20,5e-324,100,null,null,null],"empty":[],)"
                   R"("o":{"t":true,"n":null}})");
    // Every float written reads back as the same double.
    const auto doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["floats"][1].get<double>(), 26.562);
    EXPECT_EQ(doc["floats"][3].get<double>(), 5e-324);
}

TEST(JsonWriterTest, U128Decimal) {
    EXPECT_EQ(u128_to_decimal(0), "0");
    EXPECT_EQ(u128_to_decimal(1765000000123), "1765000000123");
    // One more than the largest 64-bit value; cut down to 64 bits it would print as 0.
    EXPECT_EQ(u128_to_decimal(u128{1} << 64), "18446744073709551616");
}

// An empty snapshot still writes every key: absent values as null, lists as [].
TEST(HardwareSnapshotJsonTest, EmptySnapshotWritesEveryKey) {
    HardwareSnapshot s;
    s.collection_status = "partial";
    s.cpu.physical_core_count = 0;
    s.cpu.package_count = 0;
    s.gpus.push_back(GpuDevice{
        .name = "PCI 10de:unknown", .vendor = "NVIDIA", .source = std::string(kGpuSourceSysfs)});
    // The same NaN is harmless as text in state but has to become null in the numeric field.
    s.gpus[0].nvlinks.push_back(
        NvLink{.link = 3, .state = "nan GB/s", .bandwidth_gbps = std::nan("")});
    // The time stays 0 because no collection runs, which keeps the text fixed. Adding, renaming or
    // moving a field in the output means changing this literal too.
    EXPECT_EQ(
        to_json(s),
        R"({"schema_version":"1.0","collected_at_unix_ms":0,"collection_status":"partial",)"
        R"("system":{"operating_system":"linux","architecture":"x86_64","kernel_release":null,)"
        R"("hostname":null,"vendor":null,"product_name":null,"product_version":null,)"
        R"("board_vendor":null,"board_name":null},)"
        R"("cpu":{"architecture":"x86_64","model":null,"logical_cpu_count":0,)"
        R"("physical_core_count":0,"package_count":0,"packages":[]},)"
        R"("memory":{"total_bytes":null,"available_bytes":null},"numa_nodes":[],)"
        R"("pci_devices":[],"gpus":[{"index":null,"name":"PCI 10de:unknown","vendor":"NVIDIA",)"
        R"("uuid":null,"pci_address":null,"numa_node":null,"memory_total_bytes":null,)"
        R"("nvlinks":[{"link":3,"state":"nan GB/s","bandwidth_gbps":null,)"
        R"("peer_pci_address":null}],"source":"sysfs"}],"network_interfaces":[],)"
        R"("infiniband_devices":[],"disks":[],)"
        R"("zendrova":{"kv_cache_capacity_bytes":null,"data_paths":[]},"subsystems":[]})");
}

}  // namespace
}  // namespace zendrovad::hardware_inventory
