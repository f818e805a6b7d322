#pragma once

// The router state of one RPC server and the two reply envelopes every route of the RPC
// port answers with.

#include "zendrova_io/backend.h"
#include "zendrova_io/error.h"
#include "zendrova_io/http/message.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrovad/lock_server.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace zendrova_storage {
class KvEngine;
}

namespace zendrovad::rpc_server {

// The content type of every encoded reply, success or failure.
inline constexpr std::string_view kRpcContentType = "application/octet-stream";

// One local disk as the server reaches it.
using DiskRef = std::shared_ptr<zendrova_io::StorageBackend>;

// The node's RDMA endpoint table: one per process, shared by every runtime's server.
// Thread-safe: the mutex is held only while the table is copied.
class EndpointTable {
public:
    explicit EndpointTable(zendrova_io::rpc::RdmaEndpointsReply table = {})
        : table_(std::move(table)) {}

    // A copy of the table (its `complete` flag and its endpoints, in order).
    zendrova_io::rpc::RdmaEndpointsReply snapshot() const {
        std::lock_guard lock(mu_);
        return table_;
    }

private:
    mutable std::mutex mu_;
    zendrova_io::rpc::RdmaEndpointsReply table_;
};

// What an RPC server's routes work on. The router holds one handle and every request a
// copy; the handle's count is not atomic, so it never leaves the runtime thread that built
// it. Of its parts only the lock table and the endpoint table are shared with other
// threads, each behind its own mutex.
class RpcAppState {
public:
    // `disks`: one handle per data directory in data_dirs order (position = disk_idx),
    // copied into a list of the server's own; empty in the kv mode. `kv`: the kv-mode
    // node's KV engine, null on a storage node (it stays on the kv runtime thread).
    RpcAppState(std::span<const DiskRef> disks, std::shared_ptr<LockServer> locks,
                std::shared_ptr<EndpointTable> endpoints,
                std::shared_ptr<zendrova_storage::KvEngine> kv = nullptr);

    const std::vector<DiskRef>& disks() const { return inner_->disks; }
    LockServer& locks() const { return *inner_->locks; }
    const EndpointTable& endpoints() const { return *inner_->endpoints; }
    // The KV engine, or null on a storage node.
    zendrova_storage::KvEngine* kv() const { return inner_->kv.get(); }

private:
    struct Inner {
        std::vector<DiskRef> disks;
        std::shared_ptr<LockServer> locks;
        std::shared_ptr<EndpointTable> endpoints;
        std::shared_ptr<zendrova_storage::KvEngine> kv;
    };
    zendrova_io::Rc<Inner> inner_;
};

// Status 200, content type application/octet-stream, `encoded` as the body.
zendrova_io::http::Response rpc_ok(std::vector<uint8_t> encoded);

// A failure that cannot travel inside an ordinary reply: the given status, content type
// application/octet-stream, and as body the encoded Response::Err of the error's wire form.
// Should that encoding fail (an error text that is not UTF-8), the body carries the
// encoder's own error instead, so the peer always finds an Err. Consumes the error.
zendrova_io::http::Response error_response(int status, zendrova_io::IoError error);

}  // namespace zendrovad::rpc_server
