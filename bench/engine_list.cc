// Listing, multipart completion and batch deletes of the engine on two erasure sets of
// four local disks each (parity 2), each against a baseline in the same run:
//   list_page_vs_one_disk_walk       a page of 1000 keys from Engine::list (eight disk
//                                    walks, agreement per set, merge across sets) over one
//                                    disk's walk_dir of the same page alone
//   list_delimiter_vs_one_disk_walk  the whole-prefix listing a delimiter page needs
//                                    (Engine::list without limit) over one disk's
//                                    unlimited walk
//   complete_1000_vs_sequential_reads  completing a 1000-part upload (locks, sidecars
//                                    read and shard files checked 32 parts at a time, the
//                                    commit on four disks) over reading the same sidecars
//                                    one part after another
//   delete_objects_vs_single_deletes DeleteObjects of 1000 keys over 1000 single deletes
// The listed keys are written straight into each disk's metadata (as the engine's commit
// leaves them) so that the key count is not bound by PUT latency; creation stops at
// 100,000 keys or after 10 s, and the count reached is printed. Multipart parts are
// written the same way, as sidecars declaring 5 MiB each beside empty shard files: a
// completion reads only the sidecars, checks that each shard file is there and links the
// shard files into the version's own data directory (the upload keeps them until the
// completion is acknowledged). Disks live under ZV_BENCH_DIR when set, else /var/tmp.

#include "bench_support.h"
#include "engine_set.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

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
using zendrova_bench::EngineSet;
using zendrova_bench::ms_since;
using zendrova_bench::must;
using zendrova_bench::PagedRun;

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

Task<int> bench(EngineSet* c) {
    auto made = co_await c->engine->create_bucket("bkt", BucketMeta{});
    must(std::move(made), "create bucket");

    const size_t keys =
        co_await zendrova_bench::create_listed_keys(c, 0, kTargetKeys, kCreateBudgetS);
    std::printf("keys listed: %zu (target %zu, creation budget %.0f s)\n", keys, kTargetKeys,
                kCreateBudgetS);

    PagedRun engine_run = co_await zendrova_bench::page_engine(c->engine.get(), kPage);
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

    // A 1000-part upload: the parts' files written straight into the session directory,
    // each part whole on every disk.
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
            writes.push_back(d->write_file(".zendrova.multipart", base, Bytes()));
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
    (void)co_await zendrova_bench::create_listed_keys(c, 0, 1000, 1e9);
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
        EngineSet c = zendrova_bench::build_engine_set(tmpl, kSets, kSetSize);
        rc = rt.block_on(bench(&c));
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return rc;
}
