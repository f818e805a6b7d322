// Reading an erasure-coded object back through EcReadStream, with every disk healthy
// against two data shards lost (each stripe rebuilt from the parity), in the same run:
//   degraded_vs_healthy  read throughput of a 64 MiB object over a 4 + 2 set of local
//                        disks (unit 1 MiB, O_DIRECT shard reads), two data disks'
//                        shard files missing, over the same object read whole
// Prints "ratio degraded_vs_healthy <degraded MiB/s / healthy MiB/s>" (above 1: the
// degraded read is faster). The disks live under ZV_BENCH_DIR when set, else under
// /dev/shm when it takes O_DIRECT, else under /var/tmp; they are deleted at the end.

#include "bench_support.h"
#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_storage/ec/ec_read_stream.h"
#include "zendrova_storage/ec/erasure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <random>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zendrova_io;
using namespace zendrova_storage;
using Clock = std::chrono::steady_clock;

constexpr size_t kData = 4;
constexpr size_t kParity = 2;
constexpr size_t kDisks = kData + kParity;
constexpr size_t kUnit = 1048576;
constexpr size_t kBlock = kData * kUnit;
constexpr size_t kObject = size_t{64} << 20;
constexpr int kRounds = 15;
constexpr int kReadsPerRound = 4;
constexpr const char* kDataDir = "1a2b3c4d-0000-4000-8000-000000000001";

using zendrova_bench::die;

bool takes_odirect(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string probe = dir + "/.odirect-probe";
    int fd = ::open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

std::string pick_base() {
    if (const char* env = std::getenv("ZV_BENCH_DIR")) return env;
    if (takes_odirect("/dev/shm")) return "/dev/shm";
    return "/var/tmp";
}

// Writes the shard files of `payload` as part 1 of `key` on every disk root, durable.
void write_object(const std::vector<std::string>& roots, const std::string& key,
                  const std::vector<uint8_t>& payload, const Erasure& erasure) {
    std::vector<int> fds;
    for (const auto& root : roots) {
        const std::string dir = root + "/b/" + key + "/" + kDataDir;
        fs::create_directories(dir);
        int fd = ::open((dir + "/part.1").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd < 0) die("create a shard file: " + std::string(std::strerror(errno)));
        fds.push_back(fd);
    }
    for (size_t off = 0; off < payload.size(); off += kBlock) {
        std::vector<uint8_t> stripe(kBlock, 0);
        const size_t n = std::min(kBlock, payload.size() - off);
        std::memcpy(stripe.data(), payload.data() + off, n);
        auto shards = erasure.encode_stripe(Bytes::from_vector(std::move(stripe)));
        if (!shards) die("encode: " + shards.error().message());
        for (size_t i = 0; i < kDisks; ++i) {
            const Bytes& s = (*shards)[i];
            if (::write(fds[i], s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
                die("write a shard file");
            }
        }
    }
    for (int fd : fds) {
        ::fsync(fd);
        ::close(fd);
    }
}

struct ReadResult {
    size_t bytes = 0;
    uint64_t checksum = 0;  // keeps the reads from being optimised away; compared too
    std::string error;
};

// Reads the whole object through one EcReadStream, touching one byte per chunk.
Task<ReadResult> read_object(std::vector<BackendRef> backends, std::string key, Erasure erasure) {
    ReadResult r;
    auto opened = co_await open_ec_part_stream(backends, "b", key, key + "/" + kDataDir + "/part.1",
                                               kObject, kBlock, kUnit, kData, erasure, 0);
    if (!opened) {
        r.error = opened.error().message();
        co_return r;
    }
    std::unique_ptr<EcReadStream> s = std::move(opened).value();
    for (;;) {
        auto chunk = co_await s->read();
        if (!chunk) {
            r.error = chunk.error().message();
            co_return r;
        }
        if (chunk->empty()) break;
        r.checksum = r.checksum * 31 + (*chunk)[chunk->size() - 1] + chunk->size();
        r.bytes += chunk->size();
    }
    co_return r;
}

// MiB/s of kReadsPerRound whole reads of `key`.
double measure(Runtime& rt, const std::vector<BackendRef>& backends, const std::string& key,
               const Erasure& erasure, uint64_t expect_checksum) {
    const auto start = Clock::now();
    for (int i = 0; i < kReadsPerRound; ++i) {
        ReadResult r = rt.block_on(read_object(backends, key, erasure));
        if (!r.error.empty()) die("read " + key + ": " + r.error);
        if (r.bytes != kObject || r.checksum != expect_checksum) die("read " + key + ": bad bytes");
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(kObject) * kReadsPerRound / s / 1048576.0;
}

}  // namespace

int main() {
    const std::string base = pick_base();
    const std::string top = zendrova_bench::make_bench_dir(base, "zv-bench-ec-stream");

    auto rt_or = create_runtime();
    if (!rt_or) die(rt_or.error().message());
    Runtime rt = std::move(rt_or).value();
    auto erasure_or = Erasure::create(kData, kParity);
    if (!erasure_or) die(erasure_or.error().message());
    const Erasure erasure = *erasure_or;

    std::vector<std::string> roots;
    std::vector<BackendRef> backends;
    for (size_t i = 0; i < kDisks; ++i) {
        roots.push_back(top + "/disk" + std::to_string(i));
        auto b = LocalFsBackend::open(roots.back());
        if (!b) die(b.error().message());
        auto disk = std::make_shared<LocalFsBackend>(std::move(b).value());
        auto made = rt.block_on(disk->make_vol("b"));
        if (!made) die(made.error().message());
        backends.push_back(std::move(disk));
    }

    std::vector<uint8_t> payload(kObject);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < payload.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(payload.data() + i, &v, 8);
    }
    write_object(roots, "healthy", payload, erasure);
    write_object(roots, "degraded", payload, erasure);
    // Two data shards lost: every stripe is rebuilt from the two parity shards.
    for (size_t slot : {0, 2}) {
        fs::remove(roots[slot] + "/b/degraded/" + kDataDir + "/part.1");
    }

    // The reference checksum, from the healthy read; the degraded read must match it.
    ReadResult ref = rt.block_on(read_object(backends, "healthy", erasure));
    if (!ref.error.empty() || ref.bytes != kObject) die("reference read: " + ref.error);

    // Alternate the two sides and keep each one's best round, so drift hits both alike.
    double best_healthy = 0, best_degraded = 0;
    for (int round = 0; round < kRounds; ++round) {
        best_healthy =
            std::max(best_healthy, measure(rt, backends, "healthy", erasure, ref.checksum));
        best_degraded =
            std::max(best_degraded, measure(rt, backends, "degraded", erasure, ref.checksum));
    }

    backends.clear();
    std::error_code ec;
    fs::remove_all(top, ec);

    std::printf("# 64 MiB object, 4+2, unit 1 MiB, disks under %s\n", base.c_str());
    std::printf("#   healthy           %8.0f MiB/s\n", best_healthy);
    std::printf("#   2 data shards lost %7.0f MiB/s\n", best_degraded);
    std::printf("ratio degraded_vs_healthy %.3f\n", best_degraded / best_healthy);
    return 0;
}
