/*
 * Bundles what the RPC handlers share (disks, lock server, endpoint table, kv engine) and builds
 * their HTTP replies. Successes and errors both carry an encoded body under the RPC content type,
 * so an error reply is made as a success whose status is then replaced.
 */
#include "zendrovad/rpc/app_state.h"

#include "zendrova_io/rpc/codec.h"

#include <string>
#include <utility>

namespace zendrovad::rpc_server {

namespace rpc = zendrova_io::rpc;
namespace http = zendrova_io::http;
using zendrova_io::Bytes;
using zendrova_io::IoError;

RpcAppState::RpcAppState(std::span<const DiskRef> disks, std::shared_ptr<LockServer> locks,
                         std::shared_ptr<EndpointTable> endpoints,
                         std::shared_ptr<zendrova_storage::KvEngine> kv)
    // Built from a braced Inner: clang has no parenthesised aggregate initialisation, and
    // the fuzz build compiles this with clang.
    : inner_(zendrova_io::make_rc<Inner>(Inner{std::vector<DiskRef>(disks.begin(), disks.end()),
                                               std::move(locks), std::move(endpoints),
                                               std::move(kv)})) {}

http::Response rpc_ok(std::vector<uint8_t> encoded) {
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", kRpcContentType);
    r.body = http::Body::full(Bytes::from_vector(std::move(encoded)));
    return r;
}

http::Response error_response(int status, IoError error) {
    auto body = rpc::encode(rpc::Response::error(std::move(error)));
    // An error that cannot be encoded gives way to the encoder's own error. If that fails too, the
    // reply has an empty body but still the caller's status.
    if (!body) body = rpc::encode(rpc::Response::error(std::move(body).error()));
    http::Response r = rpc_ok(body ? std::move(body).value() : std::vector<uint8_t>{});
    r.status = status;
    return r;
}

}  // namespace zendrovad::rpc_server
