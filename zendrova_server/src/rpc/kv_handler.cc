/*
 * Serves kv requests over HTTP, but only to clients on this same host. The peer's address is
 * reduced to a comparable form and matched against loopback and the host's interfaces before the
 * body is read. The body is then gathered under a size limit, decoded, handed to the kv engine and
 * its reply encoded.
 */
#include "zendrovad/rpc/kv_handler.h"

#include "zendrova_io/rpc/kv_messages.h"
#include "zendrova_storage/kv_engine.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>
#include <utility>

namespace zendrovad::rpc_server {

namespace http = zendrova_io::http;
namespace rpc = zendrova_io::rpc;
using zendrova_io::IoError;
using zendrova_io::OsErrorKind;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

std::optional<IpAddr> IpAddr::of(const sockaddr_storage& addr) {
    IpAddr ip;
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        std::memcpy(ip.bytes.data(), &a.sin_addr, 4);
        return ip;
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        // An IPv4 client on a dual-stack socket appears as an IPv6 address with the IPv4 one in
        // its last four bytes. Storing just those lets it equal the same address listed as plain
        // IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            std::memcpy(ip.bytes.data(), a.sin6_addr.s6_addr + 12, 4);
            return ip;
        }
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), a.sin6_addr.s6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

bool IpAddr::is_loopback() const {
    // For IPv4 the whole 127 block is loopback; for IPv6 only ::1 is.
    if (!v6) return bytes[0] == 127;
    static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kV6Loopback;
}

std::vector<IpAddr> host_addresses() {
    std::vector<IpAddr> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, so only loopback clients are then accepted.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (i->ifa_addr == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        sockaddr_storage ss{};
        // The copy length follows the family, because the source may be shorter than
        // sockaddr_storage and copying that full size could read past it.
        std::memcpy(&ss, i->ifa_addr,
                    family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        if (auto ip = IpAddr::of(ss)) out.push_back(*ip);
    }
    ::freeifaddrs(list);
    return out;
}

bool is_local_client(const sockaddr_storage& peer, std::span<const IpAddr> host_addrs) {
    const auto ip = IpAddr::of(peer);
    if (!ip) return false;
    if (ip->is_loopback()) return true;
    for (const IpAddr& h : host_addrs) {
        if (h == *ip) return true;
    }
    return false;
}

namespace {

// The whole body, at most `limit` bytes; the display text of the failure otherwise.
Task<Result<std::vector<uint8_t>, std::string>> read_body(zendrova_io::ByteStream& body,
                                                          std::optional<uint64_t> declared,
                                                          uint64_t limit) {
    if (declared && *declared > limit) co_return unexpected(std::string("length limit exceeded"));
    std::vector<uint8_t> out;
    // The check above has bounded the declared length, so a false header cannot force a
    // reservation beyond the limit.
    if (declared) out.reserve(static_cast<size_t>(*declared));
    for (;;) {
        auto chunk = co_await body.read();
        if (!chunk) co_return unexpected(chunk.error().message());
        if (chunk->empty()) co_return out;
        // Subtracting cannot wrap, since out never exceeds the limit. With a limit of 10 and 8
        // bytes held, a chunk of 2 fits and one of 3 fails.
        if (chunk->size() > limit - out.size()) {
            co_return unexpected(std::string("length limit exceeded"));
        }
        const auto bytes = chunk->span();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
}

}  // namespace

std::optional<http::Response> refuse_remote_kv_client(const http::Request& req) {
    // Loopback needs no interface listing; any other peer is compared with this host's
    // addresses as they are now.
    const auto peer = IpAddr::of(req.peer);
    if (peer && (peer->is_loopback() || is_local_client(req.peer, host_addresses()))) {
        return std::nullopt;
    }
    return error_response(
        403, IoError::io_custom(OsErrorKind::PermissionDenied, "kv clients must run on this host"));
}

// A body that does not decode is an HTTP 400, but a node without an engine answers 200 with a kv
// error inside, so clients must read the reply itself.
http::Response serve_kv_body(zendrova_storage::KvEngine* engine, std::span<const uint8_t> body) {
    auto request = rpc::decode<rpc::KvRequest>(body);
    if (!request) return error_response(400, std::move(request).error());
    const rpc::KvResponse reply =
        engine == nullptr ? rpc::KvResponse::error("not a kv node") : engine->serve_tcp(*request);
    auto encoded = rpc::encode(reply);
    return rpc_ok(encoded ? std::move(encoded).value() : std::vector<uint8_t>{});
}

Task<http::Response> handle_kv(RpcAppState state, http::Request req) {
    // Refusing comes first, so a remote client's body is never read into memory.
    if (auto refused = refuse_remote_kv_client(req)) co_return std::move(*refused);
    auto body = co_await read_body(*req.body, req.content_length, kKvBodyLimit);
    if (!body) {
        co_return error_response(413,
                                 IoError::io_custom(OsErrorKind::Other, std::move(body).error()));
    }
    co_return serve_kv_body(state.kv(), *body);
}

}  // namespace zendrovad::rpc_server
