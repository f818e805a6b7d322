#pragma once

#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrovad/config.h"
#include "zendrovad/daemon.h"
#include "zendrovad/lock_server.h"
#include "zendrovad/tls_material.h"

#include <memory>

namespace zendrovad::kv_runtime {

// The single runtime of a kv-mode node, on the calling thread's event loop: sizes the slab
// from [kv_slab] (its errors end the runtime before anything starts), creates the KV
// engine, binds the RPC listener on rpc_addr ("kv-tcp: bind rpc on <addr>" on failure),
// logs INFO "kv node (tcp) serving" and serves the RPC port with the engine, no disks and
// an endpoint table of its own (empty, complete) until the server ends; its result is the
// runtime's. REQUIRES: a validated kv-mode configuration.
zendrova_io::Task<zendrova_io::Result<void, ErrorChain>> run_tcp(
    std::shared_ptr<const Config> config, std::shared_ptr<LockServer> locks, TlsMaterial tls);

}  // namespace zendrovad::kv_runtime
