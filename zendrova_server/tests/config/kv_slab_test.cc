/*
 * Table-driven tests for how the KV slab's size in bytes is worked out, from a fraction of the
 * machine's memory or a fixed count of GiB. Capacity feeds a made-up memory total through g_total
 * and test_total, so those results don't depend on the host. MemTotal checks the parsing of
 * /proc/meminfo text, then makes one call against the real machine. ShortestDecimal pins the
 * number format that also shows up in the capacity error texts. Successes and errors are both
 * compared as text through show.
 */
#include "zendrovad/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zendrovad {
namespace {

using zendrova_io::Result;
using zendrova_io::unexpected;

// The shift is done in 64 bits, so multiples such as 64 * kGiB don't overflow an int.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A result as one comparable text.
std::string show(const Result<uint64_t, std::string>& r) {
    // The prefix keeps an error from comparing equal to a number, and a failed row prints the
    // error's own words.
    return r ? std::to_string(*r) : "error: " + r.error();
}

// What the tests' memory reader answers.
Result<uint64_t, std::string> g_total = uint64_t{0};
// Passed by address to capacity_bytes and takes no arguments, so each row's answer has to reach it
// through g_total.
Result<uint64_t, std::string> test_total() { return g_total; }

TEST(KvSlabTest, Capacity) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A fraction's result is cut down to whole GiB: 7864320 KiB is 7.5 GiB, half is 3.75, so 3 GiB
    // is expected. A fraction wins over capacity_gb even when it is out of range, which gives an
    // error and no fallback. An explicit capacity_gb of 0 is valid and yields 0, while a fraction
    // yielding under 1 GiB is an error. 2^34 GiB is exactly 2^64 bytes, so 2^34 - 1 is the largest
    // count accepted.
    const struct {
        const char* what;
        std::optional<uint64_t> gb;
        std::optional<double> frac;
        Result<uint64_t, std::string> total;
        Result<uint64_t, std::string> want;
    } cases[] = {
        {"half of 7.5 GiB cut to whole GiB", {}, 0.5, 7864320ull * 1024, 3 * kGiB},
        {"the fraction decides over capacity_gb", 8, 0.5, 7864320ull * 1024, 3 * kGiB},
        {"all of the memory", {}, 1.0, 7864320ull * 1024, 7 * kGiB},
        {"one byte under 1 GiB",
         {},
         1.0,
         kGiB - 1,
         unexpected(std::string("[kv_slab] cpu_ram_frac 1 yields under 1 GiB"))},
        {"exactly 1 GiB", {}, 1.0, kGiB, kGiB},
        {"zero",
         {},
         0.0,
         kGiB,
         unexpected(std::string("[kv_slab] cpu_ram_frac must be in (0.0, 1.0], got 0"))},
        {"above one", 4, 1.5, kGiB,
         unexpected(std::string("[kv_slab] cpu_ram_frac must be in (0.0, 1.0], got 1.5"))},
        {"NaN",
         {},
         nan,
         kGiB,
         unexpected(std::string("[kv_slab] cpu_ram_frac must be in (0.0, 1.0], got NaN"))},
        {"negative",
         {},
         -0.25,
         kGiB,
         unexpected(std::string("[kv_slab] cpu_ram_frac must be in (0.0, 1.0], got -0.25"))},
        {"a tiny fraction written out",
         {},
         0.0000001,
         64 * kGiB,
         unexpected(std::string("[kv_slab] cpu_ram_frac 0.0000001 yields under 1 GiB"))},
        {"the memory reader's error unchanged",
         {},
         0.5,
         unexpected(std::string("MemTotal not found in /proc/meminfo")),
         unexpected(std::string("MemTotal not found in /proc/meminfo"))},
        {"the largest memory", {}, 1.0, UINT64_MAX, UINT64_MAX & ~(kGiB - 1)},
        {"capacity_gb", 2, {}, 0, 2 * kGiB},
        {"capacity_gb 0", 0, {}, 0, 0},
        {"the largest capacity_gb", (uint64_t{1} << 34) - 1, {}, 0, UINT64_MAX & ~(kGiB - 1)},
        {"capacity_gb beyond 64 bits of bytes",
         uint64_t{1} << 34,
         {},
         0,
         unexpected(
             std::string("[kv_slab] capacity_gb 17179869184 is more bytes than 64 bits hold"))},
        {"neither",
         {},
         {},
         0,
         unexpected(std::string("[kv_slab] set cpu_ram_frac or capacity_gb"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be set before capacity_bytes runs, since test_total returns whatever is stored
        // here; a leftover value would come from the previous row.
        g_total = c.total;
        // A fresh object per row, so no setting carries over from the row before.
        KvSlabToml slab;
        slab.capacity_gb = c.gb;
        slab.cpu_ram_frac = c.frac;
        EXPECT_EQ(show(slab.capacity_bytes(&test_total)), show(c.want));
    }
}

TEST(KvSlabTest, MemTotal) {
    // The key must start its line, and the first match decides. The unit may be missing, and the
    // number still counts as KiB: "+3" gives 3 * 1024 = 3072. Overflow is caught at two points:
    // 2^64 doesn't fit as a number, while 18014398509481984 is 2^54, which fits but becomes 2^64
    // once multiplied by 1024.
    const struct {
        const char* what;
        const char* text;
        Result<uint64_t, std::string> want;
    } cases[] = {
        {"the usual file", "MemTotal:       16318456 kB\nMemFree:  1 kB\n", 16318456ull * 1024},
        {"not the first line", "X: 1\r\nMemTotal: 2 kB\r\n", 2048},
        {"a plus sign and no unit", "MemTotal: +3", 3072},
        {"the first MemTotal line decides", "MemTotal: 1 kB\nMemTotal: 2 kB\n", 1024},
        {"no number", "MemTotal:   kB\n",
         unexpected(std::string("malformed MemTotal in /proc/meminfo"))},
        {"nothing after the key",
         "MemTotal:", unexpected(std::string("malformed MemTotal in /proc/meminfo"))},
        {"negative", "MemTotal: -5 kB\n",
         unexpected(std::string("malformed MemTotal in /proc/meminfo"))},
        {"letters", "MemTotal: 12ab kB\n",
         unexpected(std::string("malformed MemTotal in /proc/meminfo"))},
        {"beyond 64 bits", "MemTotal: 18446744073709551616 kB\n",
         unexpected(std::string("malformed MemTotal in /proc/meminfo"))},
        {"bytes beyond 64 bits", "MemTotal: 18014398509481984 kB\n",
         unexpected(std::string("malformed MemTotal in /proc/meminfo"))},
        {"indented", " MemTotal: 5 kB\n",
         unexpected(std::string("MemTotal not found in /proc/meminfo"))},
        {"absent", "MemFree: 5 kB\n",
         unexpected(std::string("MemTotal not found in /proc/meminfo"))},
        {"empty", "", unexpected(std::string("MemTotal not found in /proc/meminfo"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(show(mem_total_bytes(c.text)), show(c.want));
    }
    // This reads the real host, so only success and a nonzero total can be expected. The ASSERT
    // stops the test before *host is read from an error.
    auto host = total_system_ram_bytes();
    ASSERT_TRUE(host.has_value()) << host.error();
    EXPECT_GT(*host, 0u);
}

TEST(KvSlabTest, ShortestDecimal) {
    // Plain digits without an exponent, however small or large the value, and no trailing ".0" on
    // whole numbers.
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {0.25, "0.25"},
        {2.0, "2"},
        {0.1, "0.1"},
        {0.0000001, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shortest_decimal(c.v), c.text);
    }
}

}  // namespace
}  // namespace zendrovad
