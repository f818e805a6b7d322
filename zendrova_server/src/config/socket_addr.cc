/*
 * Converts socket addresses between text, the stored form and the system's sockaddr. The stored
 * bytes are in network order, as inet_pton writes them, so they are copied unchanged in both
 * directions, while the port is kept in host order and swapped only for the sockaddr. IPv6 text
 * needs brackets around the host, which keeps its colons apart from the one before the port.
 */
#include "zendrovad/config.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zendrovad {
namespace {

// Decimal digits only; nothing when empty or above `max`.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
    // Without this test an empty port, as in "host:", would read as 0.
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps `n` small, so the 64-bit value cannot wrap for the limits
        // used here. With max 65535, "65536" goes 6553, then 65536, and is refused.
        if (n > max) return std::nullopt;
    }
    return n;
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    SocketAddr out;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The bracket must be followed by a colon, so "[::1]" without a port is refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        // For "[::1]:80", `close` is 4: the host is the 3 characters from 1, and the port starts
        // at `close` + 2 = 6.
        std::string_view host = text.substr(1, close - 1);
        const size_t pct = host.find('%');
        if (pct != std::string_view::npos) {
            // The scope must be a number; an interface name such as "%eth0" is refused.
            const auto scope = parse_decimal(host.substr(pct + 1), UINT32_MAX);
            if (!scope) return std::nullopt;
            out.scope_id = static_cast<uint32_t>(*scope);
            host = host.substr(0, pct);
        }
        const auto port = parse_decimal(text.substr(close + 2), 65535);
        const std::string h(host);
        in6_addr a6{};
        if (!port || ::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return std::nullopt;
        out.family = Family::kV6;
        std::memcpy(out.ip.data(), &a6, 16);
        out.port = static_cast<uint16_t>(*port);
        return out;
    }
    // Unbracketed text is tried as IPv4 only, so "::1:80" splits at its last colon and then fails
    // on the host "::1".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, colon));
    const auto port = parse_decimal(text.substr(colon + 1), 65535);
    in_addr a4{};
    // inet_pton takes exactly the dotted-quad form: four decimal octets, no leading zeros.
    if (!port || ::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
    out.family = Family::kV4;
    std::memcpy(out.ip.data(), &a4, 4);
    out.port = static_cast<uint16_t>(*port);
    return out;
}

std::string SocketAddr::to_string() const {
    if (family == Family::kV4) {
        char buf[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
        return fmt::format("{}:{}", buf, port);
    }
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    // Scope 0 means none and is left out, so the text parses back to the same address.
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
    return fmt::format("[{}]:{}", buf, port);
}

// Fills `out` and returns the length of the part in use, which socket calls such as bind() and
// connect() take beside the pointer.
unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (family == Family::kV4) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&out);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        std::memcpy(&sa->sin_addr, ip.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
    sa->sin6_scope_id = scope_id;
    return sizeof(sockaddr_in6);
}

}  // namespace zendrovad
