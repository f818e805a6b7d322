#pragma once

// One erasure set of 4 data + 2 parity local disks under a scratch directory, with the
// engine over it and an in-process lock server: the set the S3 benchmarks run against.

#include "bench_support.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/lock_server.h"

#include <memory>
#include <string>
#include <vector>

namespace zendrova_bench {

constexpr size_t kSetSize = 6;

struct EngineSet {
    std::vector<std::shared_ptr<zendrova_io::LocalFsBackend>> disks;
    zendrova_io::Rc<zendrova_storage::Engine> engine;
};

// Opens the disks "<root>/disk0" .. "<root>/disk5" and an engine over them. Must be called
// on the runtime's thread.
inline EngineSet build_engine_set(const std::string& root) {
    using namespace zendrova_io;
    using namespace zendrova_storage;
    EngineSet c;
    ClusterConfig config;
    config.nodes.push_back(NodeAddr{1, "127.0.0.1:0", kSetSize});
    config.set_drive_count = kSetSize;
    config.default_parity_count = 2;
    config.deployment_id = Uuid::new_v4();
    BackendMap map;
    for (const DiskAddr& a : config.all_disks()) {
        auto d = std::make_shared<LocalFsBackend>(
            must(LocalFsBackend::open(root + "/disk" + std::to_string(c.disks.size())), "open"));
        map.emplace(a, d);
        c.disks.push_back(d);
    }
    auto locks = zendrovad::LockServer::make();
    std::vector<Rc<DlockClient>> dlocks{make_rc<DlockClient>(
        std::vector<LockPeerRef>{std::make_shared<zendrovad::LocalLockPeer>(locks)})};
    c.engine = make_rc<Engine>(std::move(config), std::move(dlocks), std::move(map), 1);
    return c;
}

}  // namespace zendrova_bench
