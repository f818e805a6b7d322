#pragma once

// Erasure sets of local disks under a scratch directory, with the engine over them and an
// in-process lock server (by default the one set of 4 data + 2 parity disks the S3
// benchmarks run against); the keys the listing benchmarks fill them with, and the
// engine's own paging through those keys that they measure against.

#include "bench_support.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/lock_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_bench {

constexpr size_t kSetSize = 6;

struct EngineSet {
    size_t set_size = kSetSize;
    // Set by set: disk `i` of set `s` is disks[s * set_size + i].
    std::vector<std::shared_ptr<zendrova_io::LocalFsBackend>> disks;
    zendrova_io::Rc<zendrova_storage::Engine> engine;
};

// Opens `sets` erasure sets of `set_size` disks each (parity 2), one node a set, as the
// disks "<root>/disk0", "<root>/disk1", .. in set order, and an engine over them. Must be
// called on the runtime's thread.
inline EngineSet build_engine_set(const std::string& root, size_t sets = 1,
                                  size_t set_size = kSetSize) {
    using namespace zendrova_io;
    using namespace zendrova_storage;
    EngineSet c;
    c.set_size = set_size;
    ClusterConfig config;
    for (size_t n = 0; n < sets; ++n) {
        config.nodes.push_back(
            NodeAddr{static_cast<NodeId>(n + 1), "127.0.0.1:0", static_cast<uint16_t>(set_size)});
    }
    config.set_drive_count = set_size;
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
    std::vector<Rc<DlockClient>> dlocks;
    for (size_t s = 0; s < sets; ++s) {
        dlocks.push_back(make_rc<DlockClient>(
            std::vector<LockPeerRef>{std::make_shared<zendrovad::LocalLockPeer>(locks)}));
    }
    c.engine = make_rc<Engine>(std::move(config), std::move(dlocks), std::move(map), 1);
    return c;
}

// Milliseconds since `t`.
inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Writes the newest-version record of a one-byte inline object `bucket`/`key` straight
// into the metadata of every disk of its set, as the engine's commit leaves it: listing
// then sees the key without the cost of a PUT.
inline zendrova_io::Task<zendrova_io::Result<void, zendrova_io::IoError>> write_listed_key(
    EngineSet* c, std::string key, std::string bucket = "bkt") {
    using namespace zendrova_io;
    using namespace zendrova_storage;
    const size_t set = c->engine->config().set_index_for(bucket, key);
    std::vector<Task<Result<void, IoError>>> writes;
    for (size_t i = 0; i < c->set_size; ++i) {
        FileInfo fi = build_file_info(
            bucket, key, 1, "0cc175b9c0f1b6a831c399e269772661", 1700000000000, std::nullopt,
            std::vector<Bytes>{Bytes::copy_from(std::string("a"))},
            single_part_info("0cc175b9c0f1b6a831c399e269772661", 1, 1, 1700000000000));
        fi.version_id = "null";
        fi.erasure = default_erasure_info(c->set_size - 2, 2, c->set_size);
        fi.erasure.index = static_cast<uint8_t>(i + 1);
        writes.push_back(c->disks[set * c->set_size + i]->update_metadata(
            bucket, key, std::move(fi), UpdateOptions{}));
    }
    Task<std::vector<Result<void, IoError>>> all = when_all(std::move(writes));
    std::vector<Result<void, IoError>> done = co_await std::move(all);
    for (auto& r : done) {
        if (!r) co_return unexpected(std::move(r).error());
    }
    co_return Result<void, IoError>{};
}

// Writes the listed keys "d<i / 1000>/o<i>" for i from `first`, 256 at a time, until
// `target` or after `budget_s` seconds; the count written. The bucket "bkt" must exist.
inline zendrova_io::Task<size_t> create_listed_keys(EngineSet* c, size_t first, size_t target,
                                                    double budget_s) {
    using namespace zendrova_io;
    const auto start = std::chrono::steady_clock::now();
    size_t i = first;
    while (i < target && ms_since(start) < budget_s * 1000) {
        std::vector<Task<Result<void, IoError>>> batch;
        for (size_t j = 0; j < 256 && i < target; ++j, ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "d%03zu/o%06zu", i / 1000, i);
            batch.push_back(write_listed_key(c, name));
        }
        Task<std::vector<Result<void, IoError>>> all = when_all(std::move(batch));
        for (auto& r : co_await std::move(all)) must(std::move(r), "write key");
    }
    co_return i - first;
}

// One listing walked page by page: its time, page count and key count.
struct PagedRun {
    double ms = 0;
    size_t pages = 0;
    size_t keys = 0;
};

// Lists the whole bucket "bkt" with Engine::list, `page_size` keys a page, each page
// resuming after the last key the previous one returned.
inline zendrova_io::Task<PagedRun> page_engine(zendrova_storage::Engine* e, size_t page_size) {
    using namespace zendrova_io;
    using namespace zendrova_storage;
    PagedRun run;
    std::optional<std::string> marker;
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        Task<Result<ListingPage, StorageError>> list = e->list("bkt", "", marker, page_size);
        ListingPage page = must(co_await std::move(list), "list");
        ++run.pages;
        run.keys += std::min(page.objects.size(), page_size);
        if (page.objects.size() > page_size) {
            marker = page.objects[page_size - 1].name;
        } else if (page.undecided_after) {
            marker = page.undecided_after;
        } else {
            break;
        }
    }
    run.ms = ms_since(start);
    co_return run;
}

}  // namespace zendrova_bench
