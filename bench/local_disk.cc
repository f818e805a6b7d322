// The local disk backend against minimal loops doing the same work in the same process:
//   commit_vs_minimal   rename_data of a one-version object (a new object, inline data),
//                       median latency, against the minimal crash-safe replacement of one
//                       file: write a temporary file, fsync, rename, fsync the directory
//   stream_read_vs_raw  LocalFileStream reading a 1 GiB file sequentially (O_DIRECT,
//                       4 MiB reads), against a raw liburing loop of the same reads
//   walk                walk_dir over 100,000 objects: the whole bucket, and a prefix
//                       with a marker (informative; no baseline). The objects live on
//                       ZV_BENCH_WALK_DIR (default /dev/shm).
// Each comparison prints "ratio <name> <baseline time / our time>" (above 1: we are
// faster). Files live in ZV_BENCH_DIR (default /var/tmp) and are deleted at the end.

#include "zendrova_io/local_fs.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/uuid.h"

#include <liburing.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The disk answers to no lease table; the commits carry no lock (named, since g++ 12
// frees a braced temporary of a co_await expression twice).
const zendrova_io::WriteLock kNoLock;

using namespace zendrova_io;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kCommits = 200;
constexpr size_t kInlineBytes = 1024;
constexpr size_t kFileSize = size_t{1} << 30;
constexpr size_t kChunk = size_t{4} << 20;
constexpr int kReadRounds = 4;
constexpr int kWalkPrefixes = 100;
constexpr int kWalkPerPrefix = 1000;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "local_disk: %s\n", what.c_str());
    std::exit(1);
}

template <class T, class E>
T must(Result<T, E> r, const char* what) {
    if (!r) die(what);
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

FileInfo inline_version(uint64_t mod_time) {
    FileInfo fi;
    fi.version_id = new_uuid_string();
    fi.mod_time_ms = mod_time;
    fi.is_latest = true;
    fi.erasure.algorithm = "ReedSolomon";
    fi.erasure.data_blocks = 1;
    fi.erasure.block_size = 1048576;
    fi.erasure.index = 1;
    fi.erasure.distribution = {1};
    fi.metadata["etag"] = "0123456789abcdef0123456789abcdef";
    fi.size = kInlineBytes;
    fi.data = std::vector<Bytes>{Bytes::copy_from(std::string(kInlineBytes, 'x'))};
    ObjectPartInfo part;
    part.number = 1;
    part.size = part.actual_size = kInlineBytes;
    part.mod_time_ms = mod_time;
    fi.parts.push_back(part);
    return fi;
}

// ---- (a) commits

// One commit of a new object holding one inline version.
Task<double> our_commit(LocalFsBackend* disk, int i) {
    FileInfo fi = inline_version(1000 + i);
    std::string key = "c/obj-" + std::to_string(i);
    std::string staging = "s-" + std::to_string(i);
    auto t = Clock::now();
    auto r = co_await disk->rename_data(".zendrova.staging", staging, fi, "bench", key, kNoLock);
    double took = seconds_since(t);
    if (!r) die("rename_data: " + r.error().message());
    co_return took;
}

// One commit of a second version into the existing one-version object written by
// our_commit(i): no directory to create.
Task<double> our_second_commit(LocalFsBackend* disk, int i) {
    FileInfo fi = inline_version(5000 + i);
    std::string key = "c/obj-" + std::to_string(i);
    std::string staging = "t-" + std::to_string(i);
    auto t = Clock::now();
    auto r = co_await disk->rename_data(".zendrova.staging", staging, fi, "bench", key, kNoLock);
    double took = seconds_since(t);
    if (!r) die("rename_data: " + r.error().message());
    co_return took;
}

// The least a crash-safe replacement of one file can do: temporary file, fsync, rename,
// fsync of the directory.
Task<double> minimal_commit(std::string dir, int i) {
    std::string payload(kInlineBytes + 200, 'x');
    std::string target = dir + "/file-" + std::to_string(i);
    std::string tmp = dir + "/.tmp-" + std::to_string(i);
    auto t = Clock::now();
    auto fd = co_await open_at(AT_FDCWD, tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) die("open");
    if (!co_await write_all_at(fd->get(), std::as_bytes(std::span(payload)), 0)) die("write");
    if (!co_await zendrova_io::fsync(fd->get())) die("fsync");
    if (!co_await fd->close()) die("close");
    if (!co_await rename_at(AT_FDCWD, tmp, AT_FDCWD, target)) die("rename");
    auto dfd = co_await open_at(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY);
    if (!dfd) die("open dir");
    if (!co_await zendrova_io::fsync(dfd->get())) die("fsync dir");
    if (!co_await dfd->close()) die("close dir");
    co_return seconds_since(t);
}

// ---- (b) sequential reads

void make_big_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("create " + path);
    std::vector<char> block(kChunk, 0x5a);
    for (size_t off = 0; off < kFileSize; off += kChunk) {
        if (::pwrite(fd, block.data(), kChunk, off) != static_cast<ssize_t>(kChunk)) die("pwrite");
    }
    ::fsync(fd);
    ::close(fd);
}

Task<double> stream_read(LocalFsBackend* disk) {
    auto start = Clock::now();
    auto s = co_await disk->read_file_stream("bench", "big", 0, kFileSize);
    if (!s) die("read_file_stream: " + s.error().message());
    size_t total = 0;
    for (;;) {
        auto chunk = co_await (*s)->read();
        if (!chunk) die("read: " + chunk.error().message());
        if (chunk->empty()) break;
        total += chunk->size();
    }
    if (total != kFileSize) die("short stream");
    co_return (kFileSize / 1048576.0) / seconds_since(start);
}

double raw_read(const std::string& path) {
    io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) < 0) die("io_uring_queue_init");
    void* buf = nullptr;
    if (::posix_memalign(&buf, 4096, kChunk) != 0) die("posix_memalign");
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) die("open O_DIRECT");
    size_t total = 0;
    for (;;) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_read(sqe, fd, buf, kChunk, total);
        io_uring_submit_and_wait(&ring, 1);
        io_uring_cqe* cqe;
        io_uring_peek_cqe(&ring, &cqe);
        int n = cqe->res;
        io_uring_cqe_seen(&ring, cqe);
        if (n < 0) die("raw read");
        if (n == 0) break;
        total += n;
    }
    ::close(fd);
    double rate = (total / 1048576.0) / seconds_since(start);
    std::free(buf);
    io_uring_queue_exit(&ring);
    return rate;
}

// ---- (c) walks

void make_objects(const std::string& bucket) {
    auto encoded = obj_meta::encode(inline_version(5000));
    if (!encoded) die("encode");
    std::string bytes(encoded->head.as_string_view());
    for (const Bytes& f : encoded->frames) bytes.append(f.as_string_view());
    for (int p = 0; p < kWalkPrefixes; ++p) {
        for (int o = 0; o < kWalkPerPrefix; ++o) {
            std::string dir = bucket + "/p" + std::to_string(p) + "/o" + std::to_string(o);
            fs::create_directories(dir);
            int fd = ::open((dir + "/obj.meta").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 ||
                ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
                die("write obj.meta");
            }
            ::close(fd);
        }
    }
}

Task<std::pair<double, size_t>> timed_walk(LocalFsBackend* disk, std::string volume,
                                           std::string prefix, std::optional<std::string> marker) {
    auto start = Clock::now();
    auto r = co_await disk->walk_dir(volume, "", true, prefix, marker, std::nullopt);
    if (!r) die("walk_dir: " + r.error().message());
    co_return std::pair<double, size_t>{seconds_since(start), r->size()};
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* base_env = std::getenv("ZV_BENCH_DIR");
    std::string base = base_env != nullptr ? base_env : "/var/tmp";
    std::string root = base + "/zv-bench-local-disk-" + std::to_string(::getpid());
    auto rt = must(create_runtime(), "create_runtime");
    LocalFsBackend disk = must(LocalFsBackend::open(root), "open backend");
    must(rt.block_on(disk.make_vol("bench")), "make_vol");

    // (a) The two sides take turns commit by commit, so both see the same load on the
    // (shared) disk.
    std::vector<double> ours, ours_second, minimal;
    std::string minimal_dir = root + "/minimal";
    fs::create_directories(minimal_dir);
    for (int i = 0; i < kCommits; ++i) {
        if (i % 2 == 0) minimal.push_back(rt.block_on(minimal_commit(minimal_dir, i)));
        ours.push_back(rt.block_on(our_commit(&disk, i)));
        ours_second.push_back(rt.block_on(our_second_commit(&disk, i)));
        if (i % 2 == 1) minimal.push_back(rt.block_on(minimal_commit(minimal_dir, i)));
    }
    double ours_med = median(ours), minimal_med = median(minimal);
    double second_med = median(ours_second);
    std::printf(
        "commit: rename_data of a new object (one inline version), median %.1f us; "
        "3 syncs: staged obj.meta, then the object directory and the bucket "
        "directory together\n",
        ours_med * 1e6);
    std::printf(
        "commit: rename_data of a second version into that object, median %.1f us; "
        "2 syncs: staged obj.meta, then the object directory (ratio %.3f)\n",
        second_med * 1e6, minimal_med / second_med);
    std::printf("commit: minimal temp+fsync+rename+fsync dir, median %.1f us; 2 syncs\n",
                minimal_med * 1e6);
    std::printf("ratio commit_vs_minimal %.3f\n", minimal_med / ours_med);

    // (b)
    std::string big = root + "/bench/big";
    make_big_file(big);
    std::vector<double> stream_rates, raw_rates;
    for (int round = 0; round < kReadRounds; ++round) {
        // Each side goes first every other round: the device may cache what was just read.
        if (round % 2 == 0) raw_rates.push_back(raw_read(big));
        stream_rates.push_back(rt.block_on(stream_read(&disk)));
        if (round % 2 == 1) raw_rates.push_back(raw_read(big));
    }
    double stream_med = median(stream_rates), raw_med = median(raw_rates);
    std::printf("stream: LocalFileStream 1 GiB sequential, median %.0f MiB/s\n", stream_med);
    std::printf("stream: raw liburing O_DIRECT 4 MiB reads, median %.0f MiB/s\n", raw_med);
    std::printf("ratio stream_read_vs_raw %.3f\n", stream_med / raw_med);
    fs::remove(big);

    // (c) On a memory file system: the walk reads cached metadata either way, and a disk
    // that discards on every unlink would spend minutes removing 100,000 directories.
    const char* walk_env = std::getenv("ZV_BENCH_WALK_DIR");
    std::string walk_base = walk_env != nullptr            ? walk_env
                            : fs::is_directory("/dev/shm") ? "/dev/shm"
                                                           : base;
    std::string walk_root = walk_base + "/zv-bench-walk-" + std::to_string(::getpid());
    LocalFsBackend walk_disk = must(LocalFsBackend::open(walk_root), "open walk backend");
    must(rt.block_on(walk_disk.make_vol("walk")), "make_vol walk");
    auto made = Clock::now();
    make_objects(walk_root + "/walk");
    std::printf("walk: created %d objects under %s in %.1f s\n", kWalkPrefixes * kWalkPerPrefix,
                walk_base.c_str(), seconds_since(made));
    auto [full_s, full_n] = rt.block_on(timed_walk(&walk_disk, "walk", "", std::nullopt));
    auto [part_s, part_n] =
        rt.block_on(timed_walk(&walk_disk, "walk", "p5", std::string("p5/o500")));
    std::printf("walk: whole bucket %zu keys in %.2f s (%.1f us/key)\n", full_n, full_s,
                full_s / full_n * 1e6);
    std::printf("walk: prefix \"p5\" after marker \"p5/o500\": %zu keys in %.3f s\n", part_n,
                part_s);

    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(walk_root, ec);
    return 0;
}
