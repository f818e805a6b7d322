// The engine's object PUT and GET on a 4 + 2 set of local disks, against a raw baseline
// in the same run that moves the same shard bytes with io_uring and nothing else:
//   put_64m_vs_raw           engine PUT of 64 MiB objects (erasure-coded: MD5, encoding,
//                            six staged shard files, the version commit on six disks)
//                            over the baseline: the same six shard files' bytes (already
//                            encoded) written to a temporary file per disk, fsync, rename
//                            into place, fsync of the directory
//   get_64m_vs_raw           engine GET of the same objects (election of the record on
//                            six disks, one unit per stripe from every disk with O_DIRECT,
//                            the data shards handed out) over the baseline: the six files
//                            read back whole with O_DIRECT
//   put_4k_vs_raw            as put_64m for 4 KiB objects (inline in the metadata of six
//                            disks) against six 4 KiB files committed the same way
//   get_degraded_vs_healthy  engine GET of the 64 MiB objects with the shard files of two
//                            data disks deleted (every stripe rebuilt) over the healthy GET
//   verified_get_64m_vs_unverified
//                            engine GET of 64 MiB objects written with check values, every
//                            shard block checked, over the same GET with the checks off
//   verified_put_64m_vs_unverified
//                            engine PUT of 64 MiB objects taking the check value of every
//                            shard block over the same PUT without them
//   degraded_by_corruption_vs_lost_disk
//                            engine GET of 64 MiB objects with one byte changed in every
//                            block of one data disk's shard file (each block fails its
//                            check and its stripe is rebuilt) over the same GET with that
//                            shard file deleted; the WARN line each bad block logs is
//                            filtered out, so the figures print clean
// 128 KiB and 1 MiB objects are measured too and printed as throughput lines. Every
// figure is the best of a few rounds, engine and baseline alternating. Prints
// "ratio <name> <value>" (above 1: better than the baseline). The disks live under
// ZV_BENCH_DIR when set, else under /var/tmp (the work disk); they are deleted at the end.

#include "zendrova_storage/engine.h"

#include "bench_support.h"
#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/ec/erasure.h"
#include "zendrovad/lock_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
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
constexpr int kRounds = 3;

using zendrova_bench::die;
using zendrova_bench::must;

std::string pick_root() {
    return zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "zv-bench-engine");
}

Bytes pattern(size_t size, uint64_t seed) {
    std::vector<uint8_t> v(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = static_cast<uint8_t>(x >> 24);
    }
    return Bytes::from_vector(std::move(v));
}

// The bytes each disk stores for one object: the object itself for an inline one, else
// the disk's shard of every stripe (what the engine writes to its shard file).
std::vector<Bytes> shard_files(const Bytes& object, const Erasure& codec) {
    if (object.size() <= kInlineThreshold) return std::vector<Bytes>(kDisks, object);
    const size_t stripe = kData * kUnit;
    const size_t stripes = (object.size() + stripe - 1) / stripe;
    std::vector<std::vector<uint8_t>> files(kDisks);
    for (size_t s = 0; s < stripes; ++s) {
        PooledBuffer buf = PooledBuffer::with_capacity(stripe);
        const size_t take = std::min(stripe, object.size() - s * stripe);
        std::memcpy(buf.spare_capacity().data(), object.data() + s * stripe, take);
        std::memset(buf.spare_capacity().data() + take, 0, stripe - take);
        buf.set_len(stripe);
        auto shards = must(codec.encode_stripe(std::move(buf).freeze()), "encode");
        for (size_t i = 0; i < kDisks; ++i) {
            files[i].insert(files[i].end(), shards[i].data(), shards[i].data() + shards[i].size());
        }
    }
    std::vector<Bytes> out;
    for (auto& f : files) out.push_back(Bytes::from_vector(std::move(f)));
    return out;
}

// The baseline commit of one file: a temporary file written and synced, renamed into
// place, the directory synced.
Task<Result<void, SysError>> raw_write(int dirfd, std::string name, Bytes bytes) {
    const std::string tmp = name + ".tmp";
    ZV_CO_TRY(Fd fd, co_await open_at(dirfd, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    auto span = std::as_bytes(bytes.span());
    ZV_CO_TRY_VOID(co_await write_all_at(fd.get(), span, 0));
    ZV_CO_TRY_VOID(co_await zendrova_io::fsync(fd.get()));
    ZV_CO_TRY_VOID(co_await fd.close());
    ZV_CO_TRY_VOID(co_await rename_at(dirfd, tmp, dirfd, name));
    ZV_CO_TRY_VOID(co_await zendrova_io::fsync(dirfd));
    co_return Result<void, SysError>{};
}

// Reads one file back whole with O_DIRECT, 4 MiB at a time.
Task<Result<size_t, SysError>> raw_read(int dirfd, std::string name) {
    ZV_CO_TRY(Fd fd, co_await open_at(dirfd, name, O_RDONLY | O_DIRECT));
    PooledBuffer buf = PooledBuffer::with_capacity(4 * kUnit);
    auto span = std::as_writable_bytes(buf.spare_capacity().subspan(0, 4 * kUnit));
    size_t total = 0;
    while (true) {
        ZV_CO_TRY(size_t n, co_await read_at(fd.get(), span, total));
        total += n;
        if (n < span.size()) break;
    }
    co_return total;
}

struct Bench {
    std::string root;
    std::unique_ptr<Engine> engine;
    std::vector<int> raw_dirs;  // one per disk
    Erasure codec = must(Erasure::create(kData, kParity), "codec");
};

Task<void> engine_put(Bench& b, std::string key, Bytes object) {
    RopeByteStream body(std::vector<Bytes>{object});
    Task<Result<ObjectInfo, StorageError>> put =
        b.engine->put("bench", key, object.size(), body, std::nullopt);
    must(co_await std::move(put), "engine put");
}

Task<void> engine_get(Bench& b, std::string key, size_t expect) {
    Task<Result<GetObjectResult, StorageError>> get = b.engine->get("bench", key);
    GetObjectResult got = must(co_await std::move(get), "engine get");
    size_t total = 0;
    while (true) {
        Task<Result<Bytes, IoError>> next = got.stream->read();
        Bytes chunk = must(co_await std::move(next), "engine read");
        if (chunk.empty()) break;
        total += chunk.size();
    }
    if (total != expect) die("engine get: short object " + key);
}

Task<void> raw_put(Bench& b, std::string name, std::vector<Bytes> files) {
    std::vector<Task<Result<void, SysError>>> writes;
    for (size_t i = 0; i < kDisks; ++i) writes.push_back(raw_write(b.raw_dirs[i], name, files[i]));
    Task<std::vector<Result<void, SysError>>> all = when_all(std::move(writes));
    std::vector<Result<void, SysError>> done = co_await std::move(all);
    for (auto& r : done) must(std::move(r), "raw put");
}

Task<void> raw_get(Bench& b, std::string name) {
    std::vector<Task<Result<size_t, SysError>>> reads;
    for (size_t i = 0; i < kDisks; ++i) reads.push_back(raw_read(b.raw_dirs[i], name));
    Task<std::vector<Result<size_t, SysError>>> all = when_all(std::move(reads));
    std::vector<Result<size_t, SysError>> done = co_await std::move(all);
    for (auto& r : done) must(std::move(r), "raw get");
}

// Runs `op(i)` for i in [0, count) one after the other; MiB/s of `bytes` each.
template <class Op>
double timed(Runtime& rt, int count, size_t bytes, Op op) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) rt.block_on(op(i));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) * count / (1024.0 * 1024.0) / secs;
}

struct Figures {
    double put = 0, get = 0, raw_put = 0, raw_get = 0;
};

Figures measure(Runtime& rt, Bench& b, size_t size, int count, const std::string& tag) {
    const Bytes object = pattern(size, size);
    const std::vector<Bytes> files = shard_files(object, b.codec);
    Figures best;
    for (int round = 0; round < kRounds; ++round) {
        const std::string prefix = tag + "-r" + std::to_string(round) + "-";
        best.raw_put = std::max(best.raw_put, timed(rt, count, size, [&](int i) {
                                    return raw_put(b, prefix + std::to_string(i), files);
                                }));
        best.put = std::max(best.put, timed(rt, count, size, [&](int i) {
                                return engine_put(b, prefix + std::to_string(i), object);
                            }));
        best.raw_get = std::max(best.raw_get, timed(rt, count, size, [&](int i) {
                                    return raw_get(b, prefix + std::to_string(i));
                                }));
        best.get = std::max(best.get, timed(rt, count, size, [&](int i) {
                                return engine_get(b, prefix + std::to_string(i), size);
                            }));
    }
    std::printf("%-5s put %9.1f MiB/s (raw %9.1f)  get %9.1f MiB/s (raw %9.1f)\n", tag.c_str(),
                best.put, best.raw_put, best.get, best.raw_get);
    return best;
}

// Runs on_op and off_op alternately, each `count` times per round, the first one by turns;
// the best MiB/s of each.
template <class On, class Off>
std::pair<double, double> alternate(Runtime& rt, Bench& b, int count, size_t bytes, On on_op,
                                    Off off_op) {
    double on = 0, off = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((round + turn) % 2 == 0) {
                b.engine->set_block_checks(true);
                on = std::max(on, timed(rt, count, bytes, [&](int i) { return on_op(round, i); }));
            } else {
                b.engine->set_block_checks(false);
                off =
                    std::max(off, timed(rt, count, bytes, [&](int i) { return off_op(round, i); }));
            }
        }
    }
    b.engine->set_block_checks(true);
    return {on, off};
}

// The shard file of part 1 of bench/`key` on disk `disk`.
fs::path shard_file(const Bench& b, size_t disk, const std::string& key) {
    for (const auto& e :
         fs::directory_iterator(b.root + "/disk" + std::to_string(disk) + "/bench/" + key)) {
        if (e.is_directory()) return e.path() / "part.1";
    }
    die("no data directory for " + key);
}

// Changes one byte in every block of a shard file.
void corrupt_every_block(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) die("open " + file.string());
    const auto size = fs::file_size(file);
    for (uint64_t at = 4096; at < size; at += kUnit) {
        uint8_t byte = 0;
        if (::pread(fd, &byte, 1, static_cast<off_t>(at)) != 1) die("pread");
        byte = static_cast<uint8_t>(~byte);
        if (::pwrite(fd, &byte, 1, static_cast<off_t>(at)) != 1) die("pwrite");
    }
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

int main() {
    auto rt = must(create_runtime(), "runtime");
    Bench b;
    b.root = pick_root();

    ClusterConfig config;
    config.nodes.push_back(NodeAddr{1, "127.0.0.1:0", static_cast<uint16_t>(kDisks)});
    config.set_drive_count = kDisks;
    config.default_parity_count = kParity;
    config.deployment_id = Uuid::new_v4();
    BackendMap disks;
    for (const DiskAddr& a : config.all_disks()) {
        const std::string dir = b.root + "/disk" + std::to_string(a.disk);
        disks.emplace(
            a, std::make_shared<LocalFsBackend>(must(LocalFsBackend::open(dir), "open disk")));
        fs::create_directories(dir + "/raw");
        const int fd = ::open((dir + "/raw").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) die("open raw dir");
        b.raw_dirs.push_back(fd);
    }
    auto locks = zendrovad::LockServer::make();
    std::vector<Rc<DlockClient>> dlocks;
    dlocks.push_back(make_rc<DlockClient>(
        std::vector<LockPeerRef>{std::make_shared<zendrovad::LocalLockPeer>(locks)}));
    b.engine = std::make_unique<Engine>(config, std::move(dlocks), std::move(disks), 1);
    BucketMeta meta;
    must(rt.block_on(b.engine->create_bucket("bench", meta)), "create bucket");

    std::printf("disks under %s, %zu + %zu, best of %d rounds\n", b.root.c_str(), kData, kParity,
                kRounds);
    const Figures f4k = measure(rt, b, 4096, 150, "4k");
    measure(rt, b, 131072, 60, "128k");
    measure(rt, b, kUnit, 30, "1m");
    const Figures f64m = measure(rt, b, 64 * kUnit, 3, "64m");

    // Two data disks lose every shard file of the 64 MiB objects of the last round.
    const std::string last = "64m-r" + std::to_string(kRounds - 1) + "-";
    for (size_t disk : {size_t{0}, size_t{2}}) {
        for (const auto& e :
             fs::recursive_directory_iterator(b.root + "/disk" + std::to_string(disk) + "/bench")) {
            if (e.path().filename() == "part.1" &&
                e.path().parent_path().parent_path().filename().string().rfind(last, 0) == 0) {
                fs::remove(e.path());
            }
        }
    }
    double degraded = 0;
    for (int round = 0; round < kRounds; ++round) {
        degraded = std::max(degraded, timed(rt, 3, 64 * kUnit, [&](int i) {
                                return engine_get(b, last + std::to_string(i), 64 * kUnit);
                            }));
    }
    std::printf("64m   degraded get %9.1f MiB/s (two data disks lost)\n", degraded);

    // The check values: the same 64 MiB PUT and GET with and without them.
    constexpr size_t k64m = 64 * kUnit;
    const Bytes object = pattern(k64m, 64);
    const auto [put_on, put_off] = alternate(
        rt, b, 3, k64m,
        [&](int round, int i) {
            return engine_put(b, "chk-on-" + std::to_string(round) + "-" + std::to_string(i),
                              object);
        },
        [&](int round, int i) {
            return engine_put(b, "chk-off-" + std::to_string(round) + "-" + std::to_string(i),
                              object);
        });
    // Both GETs read the objects written with check values; only the checking differs.
    const auto read_checked = [&](int, int i) {
        return engine_get(b, "chk-on-0-" + std::to_string(i), k64m);
    };
    const auto [get_on, get_off] = alternate(rt, b, 3, k64m, read_checked, read_checked);
    std::printf(
        "64m   checked put %9.1f MiB/s (unchecked %9.1f)  get %9.1f MiB/s (unchecked %9.1f)\n",
        put_on, put_off, get_on, get_off);

    // One data disk (set position 1) corrupt in every block, against that disk's file gone.
    for (int i = 0; i < 3; ++i) {
        rt.block_on(engine_put(b, "corrupt-" + std::to_string(i), object));
        rt.block_on(engine_put(b, "lost-" + std::to_string(i), object));
        corrupt_every_block(shard_file(b, 1, "corrupt-" + std::to_string(i)));
        fs::remove(shard_file(b, 1, "lost-" + std::to_string(i)));
    }
    zendrova_io::log::configure(*zendrova_io::log::Filter::parse("error"), false);
    double corrupt = 0, lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        corrupt = std::max(corrupt, timed(rt, 3, k64m, [&](int i) {
                               return engine_get(b, "corrupt-" + std::to_string(i), k64m);
                           }));
        lost = std::max(lost, timed(rt, 3, k64m, [&](int i) {
                            return engine_get(b, "lost-" + std::to_string(i), k64m);
                        }));
    }
    zendrova_io::log::configure_from_env();
    std::printf("64m   get with one shard corrupt %9.1f MiB/s (that disk lost %9.1f)\n", corrupt,
                lost);

    std::printf("ratio put_64m_vs_raw %.3f\n", f64m.put / f64m.raw_put);
    std::printf("ratio get_64m_vs_raw %.3f\n", f64m.get / f64m.raw_get);
    std::printf("ratio put_4k_vs_raw %.3f\n", f4k.put / f4k.raw_put);
    std::printf("ratio get_degraded_vs_healthy %.3f\n", degraded / f64m.get);
    std::printf("ratio verified_get_64m_vs_unverified %.3f\n", get_on / get_off);
    std::printf("ratio verified_put_64m_vs_unverified %.3f\n", put_on / put_off);
    std::printf("ratio degraded_by_corruption_vs_lost_disk %.3f\n", corrupt / lost);

    for (int fd : b.raw_dirs) ::close(fd);
    b.engine.reset();
    rt.block_on(sleep(std::chrono::milliseconds(1)));
    std::error_code ec;
    fs::remove_all(b.root, ec);
    return 0;
}
