// The S3 listing layer, against baselines in the same run:
//   s3_list_page_vs_engine  ListObjectsV2 pages of 1000 keys through the S3 router (query
//                           decoding, the page builder, the XML document, metering) over
//                           paging the same keys with Engine::list directly
//   last_page_vs_first_page the last full page of 1000 keys (the 100th when 100,000 keys
//                           were made) of a flat bucket against its first page, through
//                           the router: a page must cost the same wherever it starts
// Also printed, without a ratio: the same two pages signed and sent over a loopback
// connection to the router as the node mounts it (served on the same runtime), and one
// disk's walk of the flat level (its names alone, all of them kept, each page).
// One erasure set of 4 data + 2 parity local disks. The listed keys are written straight
// into each disk's metadata (as the engine's commit leaves them) so that the key count is
// not bound by PUT latency: the keys "d<i / 1000>/o<i>" until 100,000 or for 10 s, the
// flat bucket's 100,000 keys (or as many as 12 s allow) as copies of one key's record;
// the counts reached are printed. Disks live under ZV_BENCH_DIR when set, else /var/tmp.

#include "bench_support.h"
#include "engine_set.h"
#include "s3/handlers/buckets.h"
#include "s3_bench.h"
#include "zendrova_io/clock.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/config.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/auth.h"
#include "zendrovad/s3/metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace zendrova_io;
using namespace zendrova_storage;
using Clock = std::chrono::steady_clock;
using zendrova_bench::die;
using zendrova_bench::must;
using zendrova_bench::serve_until;

using zendrova_bench::EngineSet;
using zendrova_bench::ms_since;
constexpr size_t kTargetKeys = 100000;
constexpr double kCreateBudgetS = 10.0;
constexpr size_t kPage = 1000;
// The flat bucket: keys "k<i>" side by side in the bucket's top directory.
constexpr double kFlatBudgetS = 12.0;
constexpr int kPageRounds = 5;

http::Request get(std::string target) {
    http::Request r;
    r.method = "GET";
    r.target = std::move(target);
    r.body = std::make_unique<RopeByteStream>();
    return r;
}

// The text of the element `name` in `doc`, or empty.
std::string element(const std::string& doc, const std::string& name) {
    const std::string open = "<" + name + ">";
    const size_t at = doc.find(open);
    if (at == std::string::npos) return {};
    const size_t end = doc.find("</" + name + ">", at);
    return doc.substr(at + open.size(), end - at - open.size());
}

std::string encode_all(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
    }
    return out;
}

Task<double> page_router(const http::Router* router, size_t* keys) {
    std::string token;
    bool first = true;
    const auto start = Clock::now();
    *keys = 0;
    while (true) {
        std::string target = "/bkt?list-type=2&max-keys=1000";
        if (!first) target += "&continuation-token=" + encode_all(token);
        first = false;
        Task<http::Response> call = router->handle(get(target));
        http::Response r = co_await std::move(call);
        if (r.status != 200) die("list status " + std::to_string(r.status));
        const std::string doc(r.body.kind() == http::Body::Kind::Full
                                  ? r.body.bytes().as_string_view()
                                  : std::string_view());
        std::string body = doc;
        if (r.body.kind() == http::Body::Kind::Stream) {
            while (true) {
                Task<Result<Bytes, IoError>> next = r.body.stream()->read();
                Result<Bytes, IoError> chunk = co_await std::move(next);
                if (!chunk || chunk->empty()) break;
                body.append(chunk->as_string_view());
            }
        }
        *keys += std::stoul(element(body, "KeyCount"));
        if (element(body, "IsTruncated") != "true") break;
        token = element(body, "NextContinuationToken");
    }
    co_return ms_since(start);
}

// Copies the record `meta` into the new object directories "k<first>" .. "k<end - 1>" of
// the volume directory `vol`.
void copy_flat_records(const std::string& vol, const std::string& meta, size_t first, size_t end) {
    const int dir = ::open(vol.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die("open " + vol);
    for (size_t i = first; i < end; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "k%06zu", i);
        if (::mkdirat(dir, name, 0755) != 0) die(std::string("mkdir ") + name);
        std::strcat(name, "/obj.meta");
        const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die(std::string("create ") + name);
        if (::write(fd, meta.data(), meta.size()) != static_cast<ssize_t>(meta.size())) {
            die(std::string("write ") + name);
        }
        ::close(fd);
    }
    ::close(dir);
}

// Makes the keys "k000000", "k000001", .. of the bucket "flat" until `target` or after
// `budget_s` seconds; the count made. The first is written by each disk's own metadata
// write, as the engine's commit leaves it; the others are copies of each disk's record of
// it (a record names neither its key nor its bucket, so in another key's directory it is
// that key's valid record), made by one thread per disk, a block of keys at a time.
Task<size_t> create_flat_keys(EngineSet* c, const std::string& root, size_t target,
                              double budget_s) {
    const auto start = Clock::now();
    Task<Result<void, IoError>> first = zendrova_bench::write_listed_key(c, "k000000", "flat");
    must(co_await std::move(first), "write key");
    std::vector<std::string> records;
    for (size_t d = 0; d < c->disks.size(); ++d) {
        const std::string path = root + "/disk" + std::to_string(d) + "/flat/k000000/obj.meta";
        std::ifstream in(path, std::ios::binary);
        records.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (records.back().empty()) die("read " + path);
    }
    constexpr size_t kBlock = 4096;
    size_t made = 1;
    while (made < target && ms_since(start) < budget_s * 1000) {
        const size_t end = std::min(made + kBlock, target);
        std::vector<std::thread> copiers;
        for (size_t d = 0; d < c->disks.size(); ++d) {
            copiers.emplace_back(copy_flat_records, root + "/disk" + std::to_string(d) + "/flat",
                                 std::cref(records[d]), made, end);
        }
        for (std::thread& t : copiers) t.join();
        made = end;
    }
    co_return made;
}

// One ListObjectsV2 page of the bucket "flat" of 1000 keys after `start_after` (none:
// the first page); its time. The page must be full and begin with `first_key`.
Task<double> flat_page(const http::Router* router, std::string start_after, std::string first_key) {
    std::string target = "/flat?list-type=2&max-keys=1000";
    if (!start_after.empty()) target += "&start-after=" + start_after;
    const auto start = Clock::now();
    Task<http::Response> call = router->handle(get(target));
    http::Response r = co_await std::move(call);
    if (r.status != 200) die("flat list status " + std::to_string(r.status));
    std::string body;
    if (r.body.kind() == http::Body::Kind::Full) {
        body = std::string(r.body.bytes().as_string_view());
    } else if (r.body.kind() == http::Body::Kind::Stream) {
        while (true) {
            Task<Result<Bytes, IoError>> next = r.body.stream()->read();
            Result<Bytes, IoError> chunk = co_await std::move(next);
            if (!chunk || chunk->empty()) break;
            body.append(chunk->as_string_view());
        }
    }
    const double ms = ms_since(start);
    if (element(body, "KeyCount") != "1000") die("flat page of " + element(body, "KeyCount"));
    if (element(body, "Key") != first_key) die("flat page begins at " + element(body, "Key"));
    co_return ms;
}

// ---- The flat pages over a loopback connection ----

// A ListObjectsV2 page of the bucket "flat" of 1000 keys after `start_after` (empty: the
// first page), signed by the header path and sent by `client`; its time, the body read to
// its end. The page must be full and begin with `first_key`.
Task<double> socket_page(http::H1Client* client, std::string host, std::string start_after,
                         std::string first_key) {
    std::string query = "list-type=2&max-keys=1000";
    if (!start_after.empty()) query += "&start-after=" + start_after;
    const auto start = Clock::now();
    http::ClientRequest r;
    r.method = "GET";
    r.target = "/flat?" + query;
    for (const auto& [name, value] : zendrova_bench::signed_headers("GET", "/flat", query, host,
                                                                    zendrova_bench::kEmptySha256)) {
        r.headers.append(name, value);
    }
    Task<Result<http::ClientResponse, http::ClientError>> call = client->send(std::move(r));
    http::ClientResponse resp = must(co_await std::move(call), "list over the socket");
    Task<Result<Bytes, http::ClientError>> all = resp.read_all(64u << 20);
    const Bytes body = must(co_await std::move(all), "list body");
    const double ms = ms_since(start);
    const std::string doc(body.as_string_view());
    if (resp.status != 200) die("socket list status " + std::to_string(resp.status) + " " + doc);
    if (element(doc, "KeyCount") != "1000") die("socket page of " + element(doc, "KeyCount"));
    if (element(doc, "Key") != first_key) die("socket page begins at " + element(doc, "Key"));
    co_return ms;
}

// The first and the `last`-th page over the socket, best of kPageRounds alternating
// rounds; cancels `scope` (the server) when done.
Task<std::pair<double, double>> socket_pages(sockaddr_storage addr, std::string before_last,
                                             std::string last_first, CancelScope* scope) {
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    http::H1Client client(http::tcp_dialer(addr), host);
    double best_first = 1e18, best_last = 1e18;
    for (int round = 0; round < kPageRounds; ++round) {
        Task<double> a = socket_page(&client, host, "", "k000000");
        best_first = std::min(best_first, co_await std::move(a));
        Task<double> b = socket_page(&client, host, before_last, last_first);
        best_last = std::min(best_last, co_await std::move(b));
    }
    scope->cancel();
    co_return std::make_pair(best_first, best_last);
}

// The time of one disk's walk of the bucket "flat"'s level, best of `rounds`: the walk
// needs every name of the level whatever it returns.
Task<double> walk_level(LocalFsBackend* disk, std::optional<std::string> marker, size_t limit,
                        size_t expected) {
    double best = 1e18;
    for (int round = 0; round < kPageRounds; ++round) {
        const auto start = Clock::now();
        Task<Result<std::vector<WalkEntry>, IoError>> walk =
            disk->walk_dir("flat", "", false, "", marker, limit);
        const std::vector<WalkEntry> got = must(co_await std::move(walk), "walk");
        best = std::min(best, ms_since(start));
        if (got.size() != expected) die("walk of " + std::to_string(got.size()));
    }
    co_return best;
}

Task<void> run(EngineSet* c, const std::string& root,
               const std::shared_ptr<zendrovad::s3::InMemoryStore>& store) {
    const auto t0 = Clock::now();
    auto made = co_await c->engine->create_bucket("bkt", BucketMeta{});
    must(std::move(made), "create bucket");
    std::fprintf(stderr, "bucket made in %.0f ms\n", ms_since(t0));
    Task<size_t> create = zendrova_bench::create_listed_keys(c, 0, kTargetKeys, kCreateBudgetS);
    const size_t keys = co_await std::move(create);
    std::printf("keys %zu (%.0f ms)\n", keys, ms_since(t0));

    auto auth = zendrova_bench::bench_auth();
    zendrovad::s3::AppState state(c->engine, auth, store);

    // The listing route as the S3 router mounts it, behind metering.
    http::Router list_router;
    list_router.route("/{bucket}", "GET", [state](http::Request req) {
        return zendrovad::s3::route_get_bucket(state, std::move(req));
    });
    list_router.layer(zendrovad::s3::metrics::meter);

    {
        auto flat_made = co_await c->engine->create_bucket("flat", BucketMeta{});
        must(std::move(flat_made), "create bucket");
        const auto f0 = Clock::now();
        Task<size_t> make = create_flat_keys(c, root, kTargetKeys, kFlatBudgetS);
        const size_t flat_keys = co_await std::move(make);
        const size_t last = std::min<size_t>(flat_keys / kPage, 100);
        if (last < 2) die("too few flat keys");
        std::printf("flat bucket: %zu keys (%.0f ms)%s; page %zu against page 1\n", flat_keys,
                    ms_since(f0),
                    flat_keys < kTargetKeys ? ", fewer than 100,000 within the budget" : "", last);
        char before_last[32], last_first[32];
        std::snprintf(before_last, sizeof before_last, "k%06zu", (last - 1) * kPage - 1);
        std::snprintf(last_first, sizeof last_first, "k%06zu", (last - 1) * kPage);
        double best_first = 1e18, best_last = 1e18;
        for (int round = 0; round < kPageRounds; ++round) {
            Task<double> a = flat_page(&list_router, "", "k000000");
            best_first = std::min(best_first, co_await std::move(a));
            Task<double> b = flat_page(&list_router, before_last, last_first);
            best_last = std::min(best_last, co_await std::move(b));
        }
        std::printf("flat pages: first %.2f ms (%.1f pages/s), page %zu %.2f ms (%.1f pages/s)\n",
                    best_first, 1000.0 / best_first, last, best_last, 1000.0 / best_last);
        std::printf("ratio last_page_vs_first_page %.3f\n", best_first / best_last);

        {
            // The router exactly as the node mounts it, served on this runtime.
            http::Handler handler =
                zendrovad::s3::build_router(zendrovad::s3::AppState(c->engine, auth, store),
                                            zendrova_bench::node_config(zendrova_bench::kSetSize))
                    .into_handler();
            auto l = must(http::bind_reuseport(*http::parse_socket_addr("127.0.0.1:0"),
                                               {"zendrova_bench::s3_list", "bench listener"}),
                          "bind");
            const sockaddr_storage addr = l.local_addr();
            CancelScope scope;
            Task<void> served = serve_until(std::move(l), std::move(handler), &scope);
            Task<std::pair<double, double>> paged =
                socket_pages(addr, before_last, last_first, &scope);
            auto [ignored, pages] = co_await when_all(std::move(served), std::move(paged));
            (void)ignored;
            std::printf(
                "flat pages over loopback: first %.2f ms (%.1f pages/s), page %zu %.2f ms "
                "(%.1f pages/s)\n",
                pages.first, 1000.0 / pages.first, last, pages.second, 1000.0 / pages.second);
        }

        // What a page's walk of one disk spends on the level's names alone: reading them
        // all and keeping none (a marker past them), against keeping them all and taking
        // the first (a walk of one entry from the start), and the walks of the two pages.
        LocalFsBackend* disk = c->disks[0].get();
        Task<double> names = walk_level(disk, "l", 1, 0);
        const double names_ms = co_await std::move(names);
        Task<double> sorted = walk_level(disk, std::nullopt, 1, 1);
        const double sorted_ms = co_await std::move(sorted);
        Task<double> first_walk = walk_level(disk, std::nullopt, kPage + 1, kPage + 1);
        const double first_ms = co_await std::move(first_walk);
        Task<double> last_walk = walk_level(disk, before_last, kPage + 1,
                                            std::min(kPage + 1, flat_keys - (last - 1) * kPage));
        const double last_ms = co_await std::move(last_walk);
        std::printf(
            "one disk's walk of %zu names: none kept %.2f ms, all kept %.2f ms, first page "
            "%.2f ms, page %zu %.2f ms\n",
            flat_keys, names_ms, sorted_ms, first_ms, last, last_ms);
    }

    double best_engine = 1e18, best_router = 1e18;
    for (int round = 0; round < 3; ++round) {
        size_t a = 0, b = 0;
        Task<zendrova_bench::PagedRun> e = zendrova_bench::page_engine(c->engine.get(), kPage);
        const zendrova_bench::PagedRun engine_run = co_await std::move(e);
        best_engine = std::min(best_engine, engine_run.ms);
        a = engine_run.keys;
        Task<double> r = page_router(&list_router, &b);
        best_router = std::min(best_router, co_await std::move(r));
        if (a != keys || b != keys) die("listed " + std::to_string(a) + "/" + std::to_string(b));
    }
    std::printf("engine pages %.1f ms, s3 pages %.1f ms\n", best_engine, best_router);
    std::printf("ratio s3_list_page_vs_engine %.3f\n", best_engine / best_router);
}

}  // namespace

int main() {
    const std::string root =
        zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "s3-list");
    {
        auto rt = must(create_runtime(), "runtime");
        EngineSet c = zendrova_bench::build_engine_set(root);
        auto store =
            std::make_shared<zendrovad::s3::InMemoryStore>(zendrovad::s3::InMemoryStore::Limits{});
        rt.block_on(run(&c, root, store));
    }
    // One thread per disk: a single one took longer than the measuring.
    const auto t = Clock::now();
    std::vector<std::thread> removers;
    for (size_t d = 0; d < zendrova_bench::kSetSize; ++d) {
        removers.emplace_back([dir = root + "/disk" + std::to_string(d)] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    for (std::thread& r : removers) r.join();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::fprintf(stderr, "removed in %.0f ms\n", ms_since(t));
    return 0;
}
