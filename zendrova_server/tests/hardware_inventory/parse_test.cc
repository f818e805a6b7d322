/*
 * Runs the text helpers of the hardware inventory on literal input, mostly as tables of rows, and
 * compares each answer with an exact value. An empty optional is the usual answer for input a
 * helper refuses, so many rows pin down where acceptance ends. The trace set in a loop names the
 * failing row, and the EXPECT checks let the loop go on to later rows. Only the file-reading test
 * touches the disk, in a temporary directory of its own, and the tests share no state, so their
 * order does not matter.
 */
#include "zendrovad/hardware_inventory/parse.h"

#include "support/files.h"
#include "support/temp_dir.h"
#include "zendrovad/hardware_inventory/collect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace zendrovad::hardware_inventory {
namespace {

using zendrova_io::testing::spit;
using zendrova_io::testing::TempDir;
using Opt = std::optional<std::string>;

TEST(ReadTrimmedTest, TrimsAndRefuses) {
    TempDir dir("zv-inventory");
    const struct {
        std::string content;
        Opt expected;
    } cases[] = {
        {"6.1.0\n", "6.1.0"},
        {" \t\xE2\x80\x83value \xC2\xA0\n", "value"},  // Unicode spaces trimmed too
        {" \n\t\n", std::nullopt},
        {"", std::nullopt},
        {"bad\xFF\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // PrintToString quotes the content and escapes its control bytes, so the blank and
        // non-UTF-8 rows stay readable in a failure message.
        SCOPED_TRACE(::testing::PrintToString(c.content));
        spit(dir.path() + "/f", c.content);
        EXPECT_EQ(read_trimmed(dir.path() + "/f"), c.expected);
    }
    EXPECT_EQ(read_trimmed(dir.path() + "/missing"), std::nullopt);
    // On Linux a directory can be opened for reading and fails only at the read, which is a
    // different path from the missing file above.
    EXPECT_EQ(read_trimmed(dir.path()), std::nullopt);  // a directory

    // A file past the size cap is not read into memory (a sparse file costs no disk).
    const std::string big = dir.path() + "/big";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // One byte past the cap is the smallest size that must be refused. The hole reads as zero
    // bytes, which are valid UTF-8, so this is not the refusal that the \xFF row gets.
    ASSERT_EQ(::ftruncate(fd, kMaxInventoryFileBytes + 1), 0);
    ::close(fd);
    EXPECT_EQ(read_trimmed(big), std::nullopt);
}

TEST(ParseNumbersTest, Decimal) {
    // The two long figures are 2^64 - 1, the largest value that fits, and 2^64, which must be
    // refused rather than wrap to 0. Blanks around the number and a leading plus are accepted; a
    // minus, an inner blank or a hex prefix is not.
    const struct {
        Opt in;
        std::optional<uint64_t> u64;
    } u64_cases[] = {
        {" 42\n", 42},
        {"+7", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : u64_cases) {
        SCOPED_TRACE(c.in.value_or("<absent>"));
        EXPECT_EQ(parse_u64(c.in), c.u64);
    }
    // The collectors' own numbers take no blanks, and the signed form takes "-".
    EXPECT_EQ(parse_plain_i32("-1"), -1);
    // -2^31 has no positive counterpart in 32 bits, so reading the digits as an int32_t and
    // negating afterwards would lose this value.
    EXPECT_EQ(parse_plain_i32("-2147483648"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(parse_plain_i32("2147483648"), std::nullopt);
    EXPECT_EQ(parse_plain_i32(" 1"), std::nullopt);
    EXPECT_EQ(parse_plain_u32("4294967296"), std::nullopt);
    // The sign itself is refused in the unsigned form, even where the value would be zero.
    EXPECT_EQ(parse_plain_u32("-0"), std::nullopt);
}

TEST(MeminfoBytesTest, Lines) {
    // The key must be the whole word before the colon: "Total" does not match "MemTotal", while
    // the "Node 0" prefix does no harm. The largest accepted figure is 2^54 - 1 KiB, which gives
    // 2^64 - 1024 bytes.
    const struct {
        std::string_view text;
        std::string_view key;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       1 kB\n", "MemTotal", 1024},
        {"MemTotal: 16318412 kB\r\nMemFree: 1 kB", "MemFree", 1024},
        {"MemTotal: 1 kB", "Total", std::nullopt},
        {"Node 0 MemTotal:  8 kB\n", "MemTotal", 8192},
        // An unparsable figure passes the search on to a later line.
        {"MemTotal: x kB\nMemTotal: 2 kB\n", "MemTotal", 2048},
        {"MemTotal:\nMemTotal: -3 kB\n", "MemTotal", std::nullopt},
        // 2^54 KiB does not fit in 64 bits as bytes.
        {"MemTotal: 18014398509481984 kB", "MemTotal", std::nullopt},
        {"MemTotal: 18014398509481983 kB", "MemTotal", 18446744073709550592ull},
        {"no colon MemTotal 5", "MemTotal", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(meminfo_bytes(c.text, c.key), c.bytes);
    }
}

TEST(CpuListTest, Parse) {
    using V = std::vector<uint32_t>;
    // The result is ascending and free of duplicates whatever the order of the text, so " 5,,4 "
    // gives 4 and 5. A bad item is dropped alone and its neighbours stay; a reversed range adds
    // nothing.
    const struct {
        std::string_view text;
        V cpus;
    } cases[] = {
        {"0-3,8-11", {0, 1, 2, 3, 8, 9, 10, 11}},
        {"0-2,1", {0, 1, 2}},
        {"3-1", {}},
        {"", {}},
        {"0,x,2", {0, 2}},
        {" 5,,4 \n", {4, 5}},
        {"1-x,7", {7}},
        {"2-2", {2}},
        // Numbers no kernel gives a CPU are dropped, so absurd ranges cost nothing.
        {"65534-4294967295", {65534, 65535}},
        {"4294967295", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_cpu_list(c.text), c.cpus);
    }
    // A long list of overlapping huge ranges stays within the bitmap.
    std::string many;
    // Each range must be clipped before it is walked: unclipped, 10000 ranges of 2^32 numbers
    // would not finish in reasonable time. The trailing comma also leaves an empty last item.
    for (int i = 0; i < 10000; ++i) many += "0-4294967295,";
    EXPECT_EQ(parse_cpu_list(many).size(), kMaxCpuNumber + 1u);
}

TEST(PciAddressTest, FormAndNormalisation) {
    // Only the shape counts: four, two and two hex digits and one more after the dot, in either
    // case. That is why function "f" passes, though PCI functions end at 7, and why an eight-digit
    // domain fails until it is normalised.
    const struct {
        std::string_view text;
        bool pci;
    } forms[] = {
        {"0000:01:00.0", true},   {"0000:AB:1f.7", true},  {"0000:01:00.f", true},
        {"0000:01:00.0 ", false}, {"0000-01:00.0", false}, {"00000000:01:00.0", false},
        {"0000:01:00:0", false},  {"000g:01:00.0", false}, {"pci0000:00", false},
    };
    for (const auto& c : forms) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_pci_address(c.text), c.pci);
    }

    EXPECT_EQ(strip_hex_prefix("0x10DE"), "10de");
    // Only a lower-case "0x" is removed, and the prefix is looked for before lower-casing; in the
    // other order this would give "10de".
    EXPECT_EQ(strip_hex_prefix("0X10DE"), "0x10de");
    EXPECT_EQ(strip_hex_prefix("15b3"), "15b3");

    // Normalising trims, lower-cases and keeps the last 12 bytes, here dropping four of the eight
    // domain digits. Shorter text, as in the next check, keeps its length.
    EXPECT_EQ(normalize_pci_address("  00000000:1B:00.0 \n"), "0000:1b:00.0");
    EXPECT_EQ(normalize_pci_address("1b:00.0"), "1b:00.0");
    // A cut that splits a character leaves U+FFFD, never broken UTF-8.
    EXPECT_EQ(normalize_pci_address("\xC3\xA9"
                                    "0000:01:00.0"),
              "0000:01:00.0");
    // Three bytes of one character plus 11 of text make 14, so keeping 12 cuts after the second
    // byte and strands \xAC. The literals are split because a hex escape would otherwise swallow
    // the digits that follow it.
    EXPECT_EQ(normalize_pci_address("\xE2\x82\xAC"
                                    "000:01:00.0"),
              "\xEF\xBF\xBD"
              "000:01:00.0");

    // The last path component with the form of an address wins, so the device is found rather than
    // the bridge above it. Its letter case is kept, unlike in normalisation.
    const struct {
        std::string_view path;
        Opt address;
    } paths[] = {
        {"/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/net/eth0", "0000:01:00.0"},
        {"/sys/devices/pci0000:00/0000:00:03.0/nvme/nvme0", "0000:00:03.0"},
        {"/sys/devices/virtual/net/lo", std::nullopt},
        {"/sys/devices/pci0000:00/0000:00:01.0/\xFF\xFE/x", "0000:00:01.0"},
        {"0000:00:1F.2", "0000:00:1F.2"},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pci_address_from_path(std::string(c.path)), c.address);
    }
}

TEST(PciVendorTest, Names) {
    // Letter case is ignored but a "0x" prefix is not removed here, so ids must have gone through
    // strip_hex_prefix first.
    const struct {
        Opt id;
        std::optional<std::string_view> display;
    } cases[] = {
        {"10de", "NVIDIA"},     {"10DE", "NVIDIA"}, {"1002", "AMD"},
        {"1022", "AMD"},        {"8086", "Intel"},  {"15b3", "NVIDIA Networking"},
        {"14e4", "Broadcom"},   {"1d0f", "Amazon"}, {"0x10de", std::nullopt},
        {"144d", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.value_or("<absent>"));
        EXPECT_EQ(pci_vendor_display_name(c.id), c.display);
        EXPECT_EQ(pci_vendor_name(c.id), c.display.value_or("Unknown"));
    }
}

TEST(PciDeviceTypeTest, ClassPrefix) {
    // The first two characters decide, and only in lower case. In the last row a cut after two
    // bytes would fall inside a character, which must end in "other" and not in a failure.
    const struct {
        Opt class_id;
        std::string_view type;
    } cases[] = {
        {"010802", "storage_controller"},
        {"020000", "network_controller"},
        {"030200", "display_controller"},
        {"060400", "bridge"},
        {"0c0330", "serial_bus_controller"},
        {"120000", "processing_accelerator"},
        {"0C0330", "other"},
        {"0", "other"},
        {std::nullopt, "other"},
        {"0\xC3\xA9", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.class_id.value_or("<absent>"));
        EXPECT_EQ(pci_device_type(c.class_id), c.type);
    }
}

TEST(ParentPciAddressTest, NearestBridge) {
    // The parent is the closest address before the device's own, so 03 gives 02 and not 01. The
    // host bridge component "pci0000:00" lacks the address form, which leaves a device directly
    // below it without a parent.
    const struct {
        std::string_view path;
        std::string_view own;
        Opt parent;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0", "0000:01:00.0", "0000:00:01.0"},
        {"/sys/devices/pci0000:00/0000:00:01.0", "0000:00:01.0", std::nullopt},
        {"/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/0000:02:00.0/0000:03:00.0",
         "0000:03:00.0", "0000:02:00.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parent_pci_address(std::string(c.path), c.own), c.parent);
    }
}

TEST(MountTableTest, UnescapeAndLines) {
    EXPECT_EQ(unescape_mount("/mnt/my\\040disk"), "/mnt/my disk");
    EXPECT_EQ(unescape_mount("a\\011b\\012c"), "a\tb\nc");
    // The backslash pass comes last, so an escaped backslash before 040 stays literal.
    EXPECT_EQ(unescape_mount("x\\134040y"), "x\\040y");
    // This is no general octal decoder: \041 would be "!", yet it stays as written.
    EXPECT_EQ(unescape_mount("\\041"), "\\041");

    // The record takes the third and fifth fields, then the type and source after " - ". Optional
    // fields such as "master:1" vary in number, so the separator has to be searched for and not
    // counted to.
    const struct {
        std::string_view line;
        std::optional<MountRecord> record;
    } cases[] = {
        {"36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
         MountRecord{"98:0", "/mnt/a b", "ext3", "/dev/root"}},
        {"22 1 8:1 / / rw - ext4 /dev/sda1 rw", MountRecord{"8:1", "/", "ext4", "/dev/sda1"}},
        {"22 1 8:1 / - ext4 /dev/sda1 rw", std::nullopt},  // four fields before " - "
        {"22 1 8:1 / / rw - ext4", std::nullopt},
        {"22 1 8:1 / / rw ext4 /dev/sda1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_mountinfo_line(c.line), c.record);
    }
}

TEST(NvLinkLineTest, Lines) {
    // A line with a valid link number is kept even when its rate cannot be read; only the
    // bandwidth is then absent. The rate needs a blank before the unit, so "1.5GB/s" gives a state
    // alone, as does 1e999, which overflows a double.
    const struct {
        std::string_view line;
        std::optional<uint32_t> link;
        std::string_view state;
        std::optional<double> gbps;
    } cases[] = {
        {"\t Link 0: 26.562 GB/s", 0, "26.562 GB/s", 26.562},
        {"Link 17:   50 GB/s  ", 17, "50 GB/s", 50.0},
        {"Link 3: <inactive>", 3, "<inactive>", std::nullopt},
        {"Link 4:", 4, "", std::nullopt},
        {"Link 5: fast GB/s", 5, "fast GB/s", std::nullopt},
        {"Link 6: 1e999 GB/s", 6, "1e999 GB/s", std::nullopt},
        {"Link +7: 1.5GB/s", 7, "1.5GB/s", std::nullopt},
        {"Link x: 1 GB/s", std::nullopt, "", std::nullopt},
        {"Link 0x1: 1 GB/s", std::nullopt, "", std::nullopt},
        {"link 0: 1 GB/s", std::nullopt, "", std::nullopt},
        {"Link 0 1 GB/s", std::nullopt, "", std::nullopt},
        {"GPU 0: NVIDIA H100 (UUID: GPU-1)", std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto link = parse_nvlink_status_line(c.line);
        // Both sides must agree before either is dereferenced below. A mismatch ends the whole
        // test here, so later rows do not run.
        ASSERT_EQ(link.has_value(), c.link.has_value());
        if (!link) continue;
        EXPECT_EQ(link->link, *c.link);
        EXPECT_EQ(link->state, c.state);
        EXPECT_EQ(link->bandwidth_gbps, c.gbps);
        EXPECT_EQ(link->peer_pci_address, std::nullopt);
    }
    // Non-finite words parse, and are written as null.
    const auto inf = parse_nvlink_status_line("Link 1: inf GB/s");
    ASSERT_TRUE(inf && inf->bandwidth_gbps);
    // The word "inf" is taken as a number, unlike the overflowing 1e999 above, so users of the
    // bandwidth must expect non-finite values.
    EXPECT_TRUE(std::isinf(*inf->bandwidth_gbps));
}

TEST(SysfsGpuTest, FromPci) {
    // The device id is left unset on purpose of the check: the name then carries "unknown" in its
    // place, while the address and NUMA node are carried over.
    PciDevice d{.address = "0000:41:00.0", .vendor_id = "1002", .numa_node = 1};
    const GpuDevice g = sysfs_gpu_from_pci(d);
    EXPECT_EQ(g, (GpuDevice{.name = "PCI 1002:unknown",
                            .vendor = "AMD",
                            .pci_address = "0000:41:00.0",
                            .numa_node = 1,
                            .source = "sysfs"}));
}

}  // namespace
}  // namespace zendrovad::hardware_inventory
