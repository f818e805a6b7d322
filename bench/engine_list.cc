// Listing, multipart completion and batch deletes of the engine on two erasure sets of
// four local disks each (parity 2), each against a baseline in the same run:
//   list_page_vs_one_disk_walk       a page of 1000 keys from Engine::list (eight disk
//                                    walks, agreement per set, merge across sets) over one
//                                    disk's walk_dir of the same page alone
//   list_delimiter_vs_one_disk_walk  the whole-prefix listing a delimiter page needs
//                                    (Engine::list without limit) over one disk's
//                                    unlimited walk
//   complete_1000_vs_sequential_reads  completing a 1000-part upload (locks, sidecars
//                                    read 32 parts at a time, the commit on four disks)
//                                    over reading the same sidecars one part after another
//   delete_objects_vs_single_deletes DeleteObjects of 1000 keys over 1000 single deletes
// The listed keys are written straight into each disk's metadata (as the engine's commit
// leaves them) so that the key count is not bound by PUT latency; creation stops at
// 100,000 keys or after 10 s, and the count reached is printed. Multipart parts are
// written the same way, as sidecars declaring 5 MiB each without shard files: a completion
// reads only the sidecars and moves the data directory as a whole. Disks live under ZV_BENCH_DIR
// when set, else /var/tmp.

#include "bench_support.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/lock_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zendrova_io;
using namespace zendrova_storage;
using Clock = std::chrono::steady_clock;

constexpr size_t kSetSize = 4;
constexpr size_t kSets = 2;
constexpr size_t kTargetKeys = 100000;
constexpr double kCreateBudgetS = 10.0;
constexpr size_t kPage = 1000;
constexpr size_t kParts = 1000;

using zendrova_bench::die;
using zendrova_bench::must;
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Cluster {
    std::string root;
    std::vector<std::shared_ptr<LocalFsBackend>> disks;
    std::unique_ptr<Engine> engine;
};

Cluster build(const std::string& root) {
    Cluster c;
    c.root = root;
    ClusterConfig config;
    for (size_t n = 0; n < kSets; ++n) {
        config.nodes.push_back(NodeAddr{static_cast<NodeId>(n + 1), "127.0.0.1:0", kSetSize});
    }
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
    std::vector<Rc<DlockClient>> dlocks;
    for (size_t s = 0; s < kSets; ++s) {
        dlocks.push_back(make_rc<DlockClient>(
            std::vector<LockPeerRef>{std::make_shared<zendrovad::LocalLockPeer>(locks)}));
    }
    c.engine = std::make_unique<Engine>(std::move(config), std::move(dlocks), std::move(map), 1);
    return c;
}

// The newest-version record of a small inline object, as every disk of its set holds it.
FileInfo record_of(const std::string& key, uint8_t index) {
    FileInfo fi =
        build_file_info("bkt", key, 1, "0cc175b9c0f1b6a831c399e269772661", 1700000000000,
                        std::nullopt, std::vector<Bytes>{Bytes::copy_from(std::string("a"))},
                        single_part_info("0cc175b9c0f1b6a831c399e269772661", 1, 1, 1700000000000));
    fi.version_id = "null";
    fi.erasure = default_erasure_info(2, 2, kSetSize);
    fi.erasure.index = index;
    return fi;
}

Task<Result<void, IoError>> write_key(Cluster* c, std::string key) {
    const size_t set = c->engine->config().set_index_for("bkt", key);
    std::vector<Task<Result<void, IoError>>> writes;
    for (size_t i = 0; i < kSetSize; ++i) {
        writes.push_back(c->disks[set * kSetSize + i]->update_metadata(
            "bkt", key, record_of(key, static_cast<uint8_t>(i + 1)), UpdateOptions{}));
    }
    Task<std::vector<Result<void, IoError>>> all = when_all(std::move(writes));
    std::vector<Result<void, IoError>> done = co_await std::move(all);
    for (auto& r : done) {
        if (!r) co_return unexpected(std::move(r).error());
    }
    co_return Result<void, IoError>{};
}

// Writes keys "d<i / 1000>/o<i>" 256 at a time until `target` or the time budget.
Task<size_t> create_keys(Cluster* c, size_t first, size_t target, double budget_s) {
    const auto start = Clock::now();
    size_t i = first;
    while (i < target && ms_since(start) < budget_s * 1000) {
        std::vector<Task<Result<void, IoError>>> batch;
        for (size_t j = 0; j < 256 && i < target; ++j, ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "d%03zu/o%06zu", i / 1000, i);
            batch.push_back(write_key(c, name));
        }
        Task<std::vector<Result<void, IoError>>> all = when_all(std::move(batch));
        for (auto& r : co_await std::move(all)) must(std::move(r), "write key");
    }
    co_return i - first;
}

struct PagedRun {
    double ms = 0;
    size_t pages = 0;
    size_t keys = 0;
};

Task<PagedRun> page_engine(Engine* e) {
    PagedRun run;
    std::optional<std::string> marker;
    const auto start = Clock::now();
    while (true) {
        Task<Result<ListingPage, StorageError>> list = e->list("bkt", "", marker, kPage);
        ListingPage page = must(co_await std::move(list), "list");
        ++run.pages;
        const size_t take = std::min(page.objects.size(), kPage);
        run.keys += take;
        if (page.objects.size() > kPage) {
            marker = page.objects[kPage - 1].name;
        } else if (page.undecided_after) {
            marker = page.undecided_after;
        } else {
            break;
        }
    }
    run.ms = ms_since(start);
    co_return run;
}

Task<PagedRun> page_one_disk(StorageBackend* disk) {
    PagedRun run;
    std::optional<std::string> marker;
    const auto start = Clock::now();
    while (true) {
        Task<Result<std::vector<WalkEntry>, IoError>> walk =
            disk->walk_dir("bkt", "", true, "", marker, kPage + 1);
        std::vector<WalkEntry> page = must(co_await std::move(walk), "walk");
        ++run.pages;
        run.keys += std::min(page.size(), kPage);
        if (page.size() <= kPage) break;
        marker = page[kPage - 1].first;
    }
    run.ms = ms_since(start);
    co_return run;
}

Task<int> bench(Cluster* c) {
    auto made = co_await c->engine->create_bucket("bkt", BucketMeta{});
    must(std::move(made), "create bucket");

    const size_t keys = co_await create_keys(c, 0, kTargetKeys, kCreateBudgetS);
    std::printf("keys listed: %zu (target %zu, creation budget %.0f s)\n", keys, kTargetKeys,
                kCreateBudgetS);

    PagedRun engine_run = co_await page_engine(c->engine.get());
    if (engine_run.keys != keys) die("paged listing returned " + std::to_string(engine_run.keys));
    PagedRun disk_run = co_await page_one_disk(c->disks[0].get());
    const double engine_page = engine_run.ms / engine_run.pages;
    const double disk_page = disk_run.ms / disk_run.pages;
    std::printf("list page of %zu: engine %.2f ms/page (%zu pages), one disk walk %.2f ms/page\n",
                kPage, engine_page, engine_run.pages, disk_page);
    std::printf("ratio list_page_vs_one_disk_walk %.3f\n", disk_page / engine_page);

    auto t = Clock::now();
    Task<Result<ListingPage, StorageError>> whole = c->engine->list("bkt", "", std::nullopt, 0);
    ListingPage all = must(co_await std::move(whole), "list all");
    const double engine_all = ms_since(t);
    if (all.objects.size() != keys) die("delimiter listing size");
    t = Clock::now();
    Task<Result<std::vector<WalkEntry>, IoError>> walk =
        c->disks[0]->walk_dir("bkt", "", true, "", std::nullopt, std::nullopt);
    (void)must(co_await std::move(walk), "walk all");
    const double disk_all = ms_since(t);
    const double delimiter_pages = static_cast<double>(keys) / kPage;
    std::printf(
        "delimiter listing (all %zu keys): engine %.1f ms (%.2f ms per %zu keys), one "
        "disk walk %.1f ms\n",
        keys, engine_all, engine_all / delimiter_pages, kPage, disk_all);
    std::printf("ratio list_delimiter_vs_one_disk_walk %.3f\n", disk_all / engine_all);

    // A 1000-part upload: the parts' files written straight into the session directory.
    Task<Result<std::string, StorageError>> create =
        c->engine->create_multipart_upload("bkt", "multi", std::nullopt);
    const std::string upload = must(co_await std::move(create), "create upload");
    const std::string session = "bkt/multi/" + upload;
    const size_t set = c->engine->config().set_index_for("bkt", "multi");
    Task<Result<FileInfo, IoError>> read_session = c->disks[set * kSetSize]->read_version(
        "", ".zendrova.multipart", session, std::nullopt, false);
    const std::string data_dir = must(co_await std::move(read_session), "session").data_dir;
    std::vector<CompletePart> parts;
    std::vector<Task<Result<void, IoError>>> writes;
    for (uint32_t n = 1; n <= kParts; ++n) {
        ObjectPartInfo part;
        part.etag = "0123456789abcdef0123456789abcdef";
        part.number = static_cast<int32_t>(n);
        part.size = 2621440;
        part.actual_size = 5242880;
        part.mod_time_ms = 1700000000000;
        const Bytes sidecar = Bytes::from_vector(part.to_msgpack());
        const std::string base = session + "/" + data_dir + "/part." + std::to_string(n);
        for (size_t i = 0; i < kSetSize; ++i) {
            auto& d = c->disks[set * kSetSize + i];
            writes.push_back(d->write_file(".zendrova.multipart", base + ".meta", sidecar));
        }
        parts.push_back(CompletePart{n, part.etag});
        // 50 parts' files at a time.
        if (n % 50 == 0 || n == kParts) {
            Task<std::vector<Result<void, IoError>>> all_writes = when_all(std::move(writes));
            for (auto& r : co_await std::move(all_writes)) must(std::move(r), "write part");
            writes.clear();
        }
    }
    t = Clock::now();
    for (uint32_t n = 1; n <= kParts; ++n) {
        std::vector<Task<Result<std::optional<Bytes>, IoError>>> reads;
        for (size_t i = 0; i < kSetSize; ++i) {
            reads.push_back(c->disks[set * kSetSize + i]->read_file(
                ".zendrova.multipart",
                session + "/" + data_dir + "/part." + std::to_string(n) + ".meta"));
        }
        Task<std::vector<Result<std::optional<Bytes>, IoError>>> all_reads =
            when_all(std::move(reads));
        for (auto& r : co_await std::move(all_reads)) {
            if (!must(std::move(r), "read sidecar")) die("sidecar missing");
        }
    }
    const double sequential = ms_since(t);
    t = Clock::now();
    Task<Result<ObjectInfo, StorageError>> complete =
        c->engine->complete_multipart_upload("bkt", "multi", upload, parts);
    (void)must(co_await std::move(complete), "complete");
    const double completion = ms_since(t);
    std::printf("complete %zu parts: %.1f ms; sequential sidecar reads alone %.1f ms\n", kParts,
                completion, sequential);
    std::printf("ratio complete_1000_vs_sequential_reads %.3f\n", sequential / completion);

    // DeleteObjects of 1000 keys against 1000 single deletes of the same keys.
    std::vector<std::string> victims;
    for (size_t i = 0; i < 1000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "d%03zu/o%06zu", i / 1000, i);
        victims.push_back(name);
    }
    t = Clock::now();
    Task<std::vector<Result<void, StorageError>>> batch = c->engine->delete_objects("bkt", victims);
    for (auto& r : co_await std::move(batch)) must(std::move(r), "delete_objects");
    const double batch_ms = ms_since(t);
    (void)co_await create_keys(c, 0, 1000, 1e9);
    t = Clock::now();
    for (const std::string& k : victims) {
        Task<Result<void, StorageError>> one = c->engine->delete_(std::string("bkt"), k);
        must(co_await std::move(one), "delete");
    }
    const double single_ms = ms_since(t);
    std::printf("delete 1000 keys: DeleteObjects %.1f ms, single deletes %.1f ms\n", batch_ms,
                single_ms);
    std::printf("ratio delete_objects_vs_single_deletes %.3f\n", single_ms / batch_ms);
    co_return 0;
}

}  // namespace

int main() {
    const std::string tmpl =
        zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "zv-bench-list");
    int rc = 0;
    {
        Runtime rt = must(create_runtime(), "runtime");
        Cluster c = build(tmpl);
        rc = rt.block_on(bench(&c));
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return rc;
}
