/*
 * Turns the `[kv_slab]` settings into a capacity in bytes, either as a fraction of the machine's
 * RAM or as a fixed number of GiB. For the fraction, the total comes from a callable passed in by
 * the caller; `total_system_ram_bytes` has a matching result, reading `/proc/meminfo` and handing
 * the text to `mem_total_bytes`. Failures travel back as message strings, and no state is kept
 * between calls.
 */
#include "zendrovad/config.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zendrovad {

using zendrova_io::Result;
using zendrova_io::unexpected;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// An unsigned 64-bit decimal with at most one leading "+".
std::optional<uint64_t> parse_u64(std::string_view s) {
    // `std::from_chars` accepts no plus sign, so one is dropped here; a second, as in "++5", still
    // fails below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow sets `ec`, while trailing characters, as in "12x", leave `end` short of the text's
    // end.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

Result<std::string, std::string> read_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        // Reads until end of file instead of asking for a size first, since files under /proc
        // report a size of zero.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            ::close(fd);
            return unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::string shortest_decimal(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Fixed notation without a precision is the shortest text that reads back exactly; the
    // largest double needs 309 digits.
    std::array<char, 400> buf;
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf.data(), end);
}

Result<uint64_t, std::string> mem_total_bytes(std::string_view meminfo) {
    constexpr std::string_view kKey = "MemTotal:";
    while (!meminfo.empty()) {
        const size_t nl = meminfo.find('\n');
        // On a last line without a line feed `nl` is npos, and `substr` then takes all that is
        // left.
        std::string_view line = meminfo.substr(0, nl);
        meminfo = nl == std::string_view::npos ? std::string_view() : meminfo.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with(kKey)) continue;
        std::string_view rest = line.substr(kKey.size());
        const size_t start = rest.find_first_not_of(" \t\v\f\r");
        std::optional<uint64_t> kb;
        if (start != std::string_view::npos) {
            rest.remove_prefix(start);
            // The number ends at the next white space, so "  16384 kB" gives 16384; the unit is
            // not checked.
            kb = parse_u64(rest.substr(0, rest.find_first_of(" \t\v\f\r")));
        }
        if (!kb || *kb > UINT64_MAX / 1024) {
            return unexpected(std::string("malformed MemTotal in /proc/meminfo"));
        }
        return *kb * 1024;
    }
    return unexpected(std::string("MemTotal not found in /proc/meminfo"));
}

Result<uint64_t, std::string> total_system_ram_bytes() {
    auto text = read_file("/proc/meminfo");
    if (!text) return unexpected(std::move(text).error());
    return mem_total_bytes(*text);
}

Result<uint64_t, std::string> KvSlabToml::capacity_bytes(TotalRam total_ram) const {
    // The fraction wins when both settings are present, and `capacity_gb` is then not looked at.
    if (cpu_ram_frac) {
        const double frac = *cpu_ram_frac;
        // Written as a negated range so that NaN, which fails every comparison, is rejected too.
        if (!(frac > 0.0 && frac <= 1.0)) {
            return unexpected("[kv_slab] cpu_ram_frac must be in (0.0, 1.0], got " +
                              shortest_decimal(frac));
        }
        auto total = total_ram();
        if (!total) return unexpected(std::move(total).error());
        // Truncation toward zero, saturating above the largest 64-bit value (a total near
        // 2^64 rounds up to it as a double).
        const double product = static_cast<double>(*total) * frac;
        // The bound is 2^64; converting a double that large to `uint64_t` is undefined, so it is
        // tested before the cast.
        const uint64_t bytes =
            product >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(product);
        if (bytes < kGiB) {
            return unexpected("[kv_slab] cpu_ram_frac " + shortest_decimal(frac) +
                              " yields under 1 GiB");
        }
        // Clears the low 30 bits to round down to whole GiB: 64 GiB at 0.3 is 19.2 GiB and gives
        // 19. The check above keeps the result from becoming 0.
        return bytes & ~(kGiB - 1);
    }
    if (capacity_gb) {
        if (*capacity_gb > UINT64_MAX / kGiB) {
            return unexpected(fmt::format(
                "[kv_slab] capacity_gb {} is more bytes than 64 bits hold", *capacity_gb));
        }
        return *capacity_gb * kGiB;
    }
    return unexpected(std::string("[kv_slab] set cpu_ram_frac or capacity_gb"));
}

}  // namespace zendrovad
