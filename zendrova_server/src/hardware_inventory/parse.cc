/*
 * Turns raw text from /proc, /sys and nvidia-smi into numbers, addresses and small records; the
 * parsers answer text that doesn't fit with an empty optional. Only read_trimmed opens files, the
 * rest work on text or paths handed to them. Trimming and splitting give views into the caller's
 * buffer, while the line parsers copy what they keep into strings. The number parsers share
 * parse_decimal, so sign, digit and range rules stay the same across them.
 */
#include "zendrovad/hardware_inventory/parse.h"

#include "zendrova_io/ascii.h"
#include "zendrova_io/utf8.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <utility>

namespace zendrovad::hardware_inventory {

using zendrova_io::ascii_lower;
using zendrova_io::white_space_len;

namespace {

// The length of the white space character ending `s`, or 0.
size_t white_space_len_at_end(std::string_view s) {
    // Accepts a suffix only if it is one white space character in full. Three bytes are enough for
    // UTF-8 white space: U+3000 is E3 80 80 and is found at n = 3.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (white_space_len(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

// The result points into `text`, whose buffer must outlive it. Text of white space alone gives an
// empty view.
std::string_view trim_white(std::string_view text) {
    while (size_t n = white_space_len(text)) text.remove_prefix(n);
    while (size_t n = white_space_len_at_end(text)) text.remove_suffix(n);
    return text;
}

// A run of white space is one separator, so blanks at the ends or in pairs give no empty words.
// The words are views into `text`.
std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        if (size_t n = white_space_len(text.substr(i))) {
            i += n;
            continue;
        }
        const size_t start = i;
        while (i < text.size() && white_space_len(text.substr(i)) == 0) ++i;
        words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Empty if the file can't be opened or read, is too large, isn't valid UTF-8 or is blank, so a
// returned string is never empty.
std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string data;
    std::array<char, 8192> buf;
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before any data came; that is not a failure.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        // Checked before appending. A file of exactly the limit passes; one byte more drops the
        // whole file, since a cut text could end inside a number.
        if (data.size() + static_cast<size_t>(n) > kMaxInventoryFileBytes) {
            ok = false;
            break;
        }
        data.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok || !zendrova_io::is_valid_utf8(data)) return std::nullopt;
    const std::string_view trimmed = trim_white(data);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {

// An optional "+" then one or more ASCII digits filling the whole text, within T.
template <typename T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
    bool negative = false;
    // from_chars takes no "+", so one sign is removed by hand. "+-5" leaves "-5", which the digit
    // check refuses.
    if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars reads the digits; the sign is put back for the signed range check.
    uint64_t magnitude = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Digits beyond uint64_t, such as 18446744073709551616, set r.ec and give nothing instead of a
    // wrapped value.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if constexpr (std::is_signed_v<T>) {
            // The negative side reaches one further: for int32_t the limit is 2147483648, so
            // "-2147483648" passes and "-2147483649" doesn't.
            const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
            if (magnitude > limit) return std::nullopt;
            return static_cast<T>(-static_cast<int64_t>(magnitude));
        } else {
            return std::nullopt;
        }
    }
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(magnitude);
}

}  // namespace

// Takes the optional from read_trimmed as it is. Unlike the parse_plain_ functions it trims first.
std::optional<uint64_t> parse_u64(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return parse_decimal<uint64_t>(trim_white(*text), false);
}

std::optional<uint64_t> parse_plain_u64(std::string_view text) {
    return parse_decimal<uint64_t>(text, false);
}

std::optional<uint32_t> parse_plain_u32(std::string_view text) {
    return parse_decimal<uint32_t>(text, false);
}

std::optional<int32_t> parse_plain_i32(std::string_view text) {
    return parse_decimal<int32_t>(text, true);
}

// Only the last word before the colon is compared, so "MemTotal" finds both "MemTotal: 16 kB" and
// the per-node "Node 0 MemTotal: 16 kB"; either gives 16384. A matching line with an unusable
// figure is passed over and the search goes on.
std::optional<uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
    while (!meminfo.empty()) {
        const size_t eol = meminfo.find('\n');
        std::string_view line = meminfo.substr(0, eol);
        // npos + 1 would wrap to 0 and the loop would never advance, so a last line without a
        // newline is handled apart.
        meminfo.remove_prefix(eol == std::string_view::npos ? meminfo.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto label = split_white(line.substr(0, colon));
        if (label.empty() || label.back() != key) continue;
        const auto figures = split_white(line.substr(colon + 1));
        if (figures.empty()) continue;
        const auto kib = parse_decimal<uint64_t>(figures.front(), false);
        if (!kib || *kib > std::numeric_limits<uint64_t>::max() / 1024) continue;
        return *kib * 1024;
    }
    return std::nullopt;
}

// The form is 0000:3b:00.0, with separators at indexes 4, 7 and 10 and hex digits of either case
// elsewhere.
bool is_pci_address(std::string_view text) {
    if (text.size() != 12) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 4 || i == 7) {
            if (text[i] != ':') return false;
        } else if (i == 10) {
            if (text[i] != '.') return false;
        } else if (zendrova_io::ascii_hex_value(text[i]) < 0) {
            return false;
        }
    }
    return true;
}

// "0x10DE" becomes "10de", the form that the vendor table and pci_device_type compare with.
std::string strip_hex_prefix(std::string text) {
    if (text.starts_with("0x")) text.erase(0, 2);
    for (char& c : text) c = ascii_lower(c);
    return text;
}

// nvidia-smi writes an eight-digit domain: "00000000:3B:00.0" has 16 characters, and its last 12
// in lower case are "0000:3b:00.0", as sysfs spells it.
std::string normalize_pci_address(std::string_view text) {
    std::string_view t = trim_white(text);
    if (t.size() > 12) t = t.substr(t.size() - 12);
    // A cut inside a multi-byte character leaves stray continuation bytes in front.
    return utf8_lossy(ascii_lower(t));
}

std::optional<std::string> pci_address_from_path(const std::filesystem::path& path) {
    // Copied to a vector because path iterators may hold their element inside themselves, which
    // reverse iteration can't rely on. The walk from the end finds the address nearest the leaf.
    std::vector<std::filesystem::path> parts(path.begin(), path.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        const std::string& name = it->native();
        if (!zendrova_io::is_valid_utf8(name)) continue;
        if (is_pci_address(name)) return name;
    }
    return std::nullopt;
}

std::optional<std::string_view> pci_vendor_display_name(const std::optional<std::string>& id) {
    static constexpr std::pair<std::string_view, std::string_view> kVendors[] = {
        {"10de", "NVIDIA"},
        {"1002", "AMD"},
        {"1022", "AMD"},
        {"8086", "Intel"},
        {"15b3", "NVIDIA Networking"},
        {"14e4", "Broadcom"},
        {"1d0f", "Amazon"},
    };
    // Four digits without "0x" are expected, so ids must have gone through strip_hex_prefix. The
    // returned view points at a literal and outlives `id`.
    if (!id || id->size() != 4) return std::nullopt;
    const std::string lower = ascii_lower(*id);
    for (const auto& [vendor, name] : kVendors) {
        if (lower == vendor) return name;
    }
    return std::nullopt;
}

std::string_view pci_vendor_name(const std::optional<std::string>& id) {
    return pci_vendor_display_name(id).value_or("Unknown");
}

namespace {

// The search resumes after each hit in the source text, so inserted text isn't scanned again.
// `from` must not be empty: it would match at the same position forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

}  // namespace

std::string unescape_mount(std::string_view text) {
    // One pass per escape, in this order: "\134040" thus becomes "\040", not a space.
    std::string out = replace_all(std::string(text), "\\040", " ");
    out = replace_all(std::move(out), "\\011", "\t");
    out = replace_all(std::move(out), "\\012", "\n");
    return replace_all(std::move(out), "\\134", "\\");
}

// "Link 0: 26.562 GB/s" gives link 0, that state text and bandwidth 26.562. A state without "GB/s"
// is kept as text with no bandwidth.
std::optional<NvLink> parse_nvlink_status_line(std::string_view line) {
    line = trim_white(line);
    if (!line.starts_with("Link ")) return std::nullopt;
    line.remove_prefix(5);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto link = parse_plain_u32(trim_white(line.substr(0, colon)));
    if (!link) return std::nullopt;
    NvLink out;
    out.link = *link;
    out.state = std::string(trim_white(line.substr(colon + 1)));
    if (out.state.find("GB/s") != std::string::npos) {
        const auto words = split_white(out.state);
        if (!words.empty()) {
            double v = 0;
            const auto w = words.front();
            const auto r = std::from_chars(w.data(), w.data() + w.size(), v);
            if (r.ec == std::errc() && r.ptr == w.data() + w.size()) out.bandwidth_gbps = v;
        }
    }
    return out;
}

// In "36 35 8:1 / /data rw shared:1 - ext4 /dev/sda1 rw" the number of fields before the dash
// varies, so the two sides are split separately and indexed from their own start.
std::optional<MountRecord> parse_mountinfo_line(std::string_view line) {
    const size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) return std::nullopt;
    const auto before = split_white(line.substr(0, sep));
    const auto after = split_white(line.substr(sep + 3));
    if (before.size() < 5 || after.size() < 2) return std::nullopt;
    // Unescaping comes after the split; done earlier, a space in a mount point would break it into
    // two words.
    return MountRecord{
        .major_minor = std::string(before[2]),
        .mount_point = unescape_mount(before[4]),
        .filesystem = std::string(after[0]),
        .source = unescape_mount(after[1]),
    };
}

// The name is a stand-by such as "PCI 10de:2330", which linux_gpus replaces if nvidia-smi reports
// the same address.
GpuDevice sysfs_gpu_from_pci(const PciDevice& device) {
    GpuDevice gpu;
    gpu.name =
        "PCI " + device.vendor_id.value_or("unknown") + ":" + device.device_id.value_or("unknown");
    gpu.vendor = std::string(pci_vendor_name(device.vendor_id));
    gpu.pci_address = device.address;
    gpu.numa_node = device.numa_node;
    gpu.source = std::string(kGpuSourceSysfs);
    return gpu;
}

}  // namespace zendrovad::hardware_inventory
