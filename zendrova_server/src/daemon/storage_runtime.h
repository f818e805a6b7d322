#pragma once

#include "zendrova_io/local_fs.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrovad/config.h"
#include "zendrovad/daemon.h"
#include "zendrovad/lock_server.h"
#include "zendrovad/rpc/app_state.h"
#include "zendrovad/rpc/server.h"
#include "zendrovad/s3/in_memory_store.h"
#include "zendrovad/tls_material.h"

#include <chrono>
#include <cstddef>
#include <memory>

namespace zendrovad {

// What every runtime of a node shares, behind atomic reference counts.
struct NodeShared {
    std::shared_ptr<const Config> config;
    std::shared_ptr<LockServer> lock_server;
    std::shared_ptr<BootstrapCell> bootstrap_id;
    TlsMaterial tls;
    std::shared_ptr<s3::InMemoryStore> store;  // the node's cache store, for the S3 routes
    // The node's RDMA endpoint table, answered by every runtime's RPC server.
    std::shared_ptr<rpc_server::EndpointTable> endpoints;
    // How long runtime 0 waits for the cluster to agree on its deployment id.
    zendrova_io::Duration bootstrap_timeout = std::chrono::seconds(300);
};

// The descriptors a storage node keeps out of what connections and requests are admitted
// against (zendrova_io/runtime/descriptors.h), when the configuration sets none:
// kReserveForProcess (standard streams, the log, the node agent, the purge thread's walk
// through a tree) and a lock file per data directory, then for each runtime
// kReservePerRuntime (its ring and wake-ups, its S3 and RPC listeners, its blocking
// worker), kReservePerLocalDisk for each local disk (its root and the volume directories
// its backend keeps open) and kReservePerPeer for each other node (the client it keeps to it, and a
// stream a peer writes through this node).
inline constexpr size_t kReserveForProcess = 64;
inline constexpr size_t kReservePerRuntime = 16;
inline constexpr size_t kReservePerLocalDisk = 1 + zendrova_io::kKeptVolumeDirs;
inline constexpr size_t kReservePerPeer = 4;
size_t storage_descriptor_reserve(const Config& config, size_t runtimes);

// How this node's RPC routes recognise its peers: by their TLS client certificates when the
// RPC port speaks TLS (start-up requires rpc_tls.client_ca for a cluster), else by tokens
// signed with the first credential's secret, which every node of a cluster must share.
rpc_server::PeerAuth rpc_peer_auth(const Config& config, const TlsMaterial& tls);

// Assembles and runs one storage runtime on the calling thread's event loop: opens this
// runtime's backends on the local disks, binds its S3 and RPC listeners on s3_addr and
// rpc_addr (SO_REUSEPORT, one socket per runtime and address), starts the lock sweeper
// (runtime 0), the RPC server task and the S3 server task (which answers every request
// 503 ServiceUnavailable meanwhile, s3::app::PortHandler), agrees on the deployment id
// (runtime 0 runs the format bootstrap and publishes it, the others wait for it; peers'
// format reads already reach this node's RPC server meanwhile), builds the lock clients
// and the Engine, hands the S3 routes to the S3 task ("runtime ready: s3 routes served"),
// and serves until the S3 task and then the RPC task have ended. Ends with an error whose
// outermost context names the runtime and the failed step (the S3 and RPC tasks are stopped
// first); an error of the S3 task is the runtime's error too, an error of the RPC task
// is logged ("rpc serve error: ..."). Runtime 0 marks the deployment id failed when it
// ends without one.
zendrova_io::Task<zendrova_io::Result<void, ErrorChain>> run_storage_runtime(size_t index,
                                                                             NodeShared shared);

}  // namespace zendrovad
