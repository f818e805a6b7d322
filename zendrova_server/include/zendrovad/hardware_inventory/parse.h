#pragma once

// The small reading and parsing rules the hardware collectors share. All are synchronous,
// keep no state and report no errors: every failure is an absent result, which the
// collectors turn into a null field or a skipped entry.
//
// "White space" here is the Unicode White_Space set and to trim is to drop it at both ends.

#include "zendrova_io/utf8.h"
#include "zendrovad/hardware_inventory/snapshot.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrovad::hardware_inventory {

// Files larger than this are treated as unreadable; no kernel file the inventory reads
// comes close (a mount table of thousands of mounts is a few MiB).
inline constexpr size_t kMaxInventoryFileBytes = 16u << 20;

using zendrova_io::utf8_lossy;

// `text` without white space at either end.
std::string_view trim_white(std::string_view text);

// The words of `text` between runs of white space.
std::vector<std::string_view> split_white(std::string_view text);

// The whole file, trimmed. Absent when it cannot be opened or read, is larger than
// kMaxInventoryFileBytes, is not UTF-8, or is empty once trimmed.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// A trimmed optional "+" and decimal digits that fit in 64 bits; absent for anything else,
// and for an absent input.
std::optional<uint64_t> parse_u64(std::optional<std::string> text);

// The collectors' plain decimal: an optional "+" (and for the signed form "-") and one or
// more ASCII digits, nothing else, no blanks, in range of the type.
std::optional<uint64_t> parse_plain_u64(std::string_view text);
std::optional<uint32_t> parse_plain_u32(std::string_view text);
std::optional<int32_t> parse_plain_i32(std::string_view text);

// The kB figure of the first line of a meminfo text whose label (the last word before the
// first colon) equals `key` and whose figure parses, times 1024; lines whose figure is
// missing, malformed or overflows 64 bits once scaled are passed over.
std::optional<uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key);

// How the nvidia-smi runs are bounded.
struct CommandOptions {
    // Looked up on PATH; never through a shell.
    std::string program = "nvidia-smi";
    // A run still going after this long is killed (with its process group) and reaped,
    // and counts as failed.
    std::chrono::milliseconds timeout{10'000};
    // A run printing more than this on standard output is killed and counts as failed.
    size_t output_cap = 64u << 10;
};

// Runs `options.program` with exactly `args` (argv[0] is the program name), stdin from
// /dev/null, stderr discarded, and returns its standard output trimmed. Absent when the
// program cannot be started, exits other than with status 0, is killed by a signal, runs
// past the time-out, prints more than the cap or prints no text or text that is not
// UTF-8. Blocks the calling thread for the run; never leaves a child behind.
std::optional<std::string> command_output(const std::vector<std::string>& args,
                                          const CommandOptions& options = {});

// Exactly 12 bytes of the form hhhh:hh:hh.h with ASCII hex digits of either case.
bool is_pci_address(std::string_view text);

// Drops a leading "0x" (lower-case x only) and lower-cases ASCII letters.
std::string strip_hex_prefix(std::string text);

// Trimmed, ASCII lower-cased, and cut to its last 12 bytes when longer: nvidia-smi's
// eight-digit-domain bus id becomes the kernel's four-digit form. A cut that falls inside
// a character leaves U+FFFD in place of the partial character.
std::string normalize_pci_address(std::string_view text);

// The component nearest the end of `path` that is a PCI address (components that are not
// UTF-8 are passed over); for a device's canonical sysfs path that is the device itself.
std::optional<std::string> pci_address_from_path(const std::filesystem::path& path);

// The display name of the few vendors the inventory names; absent for any other id (and
// for an id still carrying "0x"). Ids compare without ASCII case.
std::optional<std::string_view> pci_vendor_display_name(const std::optional<std::string>& id);
// As pci_vendor_display_name, "Unknown" when there is none.
std::string_view pci_vendor_name(const std::optional<std::string>& id);

// Undoes the mount table's octal escapes of space, tab, line feed and backslash, in that
// order, one pass each; other escapes stay.
std::string unescape_mount(std::string_view text);

// One line of the NVLink status output: "Link <n>: <state>", the bandwidth taken from a
// state mentioning "GB/s". Nothing for any other line.
std::optional<NvLink> parse_nvlink_status_line(std::string_view line);

// One line of a mount table (mountinfo format).
struct MountRecord {
    std::string major_minor;
    std::string mount_point;  // unescaped
    std::string filesystem;
    std::string source;  // unescaped

    bool operator==(const MountRecord&) const = default;
};

// Nothing for a line without " - " or with too few fields around it.
std::optional<MountRecord> parse_mountinfo_line(std::string_view line);

// The GPU entry of a display or accelerator PCI function known only from sysfs.
GpuDevice sysfs_gpu_from_pci(const PciDevice& device);

}  // namespace zendrovad::hardware_inventory
