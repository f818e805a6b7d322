// The event loop against raw liburing loops doing the same work in the same process:
//   nop           sequential no-op round trips through Task + the runtime's ring
//   odirect_read  sequential O_DIRECT read of a 1 GiB file in 4 MiB reads, queue depth 4
// Each prints "ratio <name> <runtime rate / raw rate>" (above 1: the runtime is faster).
// And Task frames from the thread's recycled blocks against the same coroutines with
// frames from malloc:
//   frame_cache   batches of 64 tasks (each awaiting a smaller one) made, then awaited
//                 and destroyed, as a request's fan-out leaves many frames alive at once
// The file lives in ZV_BENCH_DIR (default /var/tmp) and is deleted at the end.

#include "zendrova_io/runtime/runtime.h"

#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/when_all.h"

#include <liburing.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zendrova_io;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNops = 200000;
constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr std::size_t kChunk = std::size_t{4} << 20;
constexpr unsigned kDepth = 4;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void die(const char* what, int err) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(err));
    std::exit(1);
}

// ---- no-ops

Task<void> runtime_nops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        auto r = co_await nop();
        if (!r) die("nop", r.error().code);
    }
}

double raw_nops(std::size_t n) {
    io_uring ring;
    int rc = io_uring_queue_init(4096, &ring, 0);
    if (rc < 0) die("io_uring_queue_init", -rc);
    auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_nop(sqe);
        io_uring_submit_and_wait(&ring, 1);
        io_uring_cqe* cqe;
        io_uring_peek_cqe(&ring, &cqe);
        io_uring_cqe_seen(&ring, cqe);
    }
    double s = seconds_since(start);
    io_uring_queue_exit(&ring);
    return n / s;
}

// ---- coroutine frames

// Marks coroutines whose Task frames come from malloc, for the baseline.
struct MallocFrames {};

template <class T>
struct MallocFramePromise : detail::TaskPromise<T> {
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
};

}  // namespace

template <class T, class... Args>
struct std::coroutine_traits<zendrova_io::Task<T>, MallocFrames, Args...> {
    using promise_type = MallocFramePromise<T>;
};

namespace {

constexpr std::size_t kFrameBatches = 40000;
constexpr std::size_t kFrameBatch = 64;

// Coroutines of two frame sizes, the outer one awaiting the inner one.
Task<int> inner_cached(int v) { co_return v + 1; }
Task<int> outer_cached(int v) {
    char pad[200];
    pad[v & 127] = static_cast<char>(v);
    Task<int> t = inner_cached(v);
    co_return co_await std::move(t) + pad[v & 127];
}
Task<int> inner_malloc(MallocFrames, int v) { co_return v + 1; }
Task<int> outer_malloc(MallocFrames m, int v) {
    char pad[200];
    pad[v & 127] = static_cast<char>(v);
    Task<int> t = inner_malloc(m, v);
    co_return co_await std::move(t) + pad[v & 127];
}

// Tasks made per second.
template <class Make>
Task<double> frame_batches(Make make) {
    const auto start = Clock::now();
    long sum = 0;
    std::vector<Task<int>> batch;
    batch.reserve(kFrameBatch);
    for (std::size_t b = 0; b < kFrameBatches; ++b) {
        for (std::size_t i = 0; i < kFrameBatch; ++i) batch.push_back(make(static_cast<int>(i)));
        for (Task<int>& t : batch) sum += co_await std::move(t);
        batch.clear();
    }
    if (sum == 0) die("frames", EINVAL);
    co_return 2.0 * kFrameBatches* kFrameBatch / seconds_since(start);
}

// ---- O_DIRECT reads

void* aligned(std::size_t size) {
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, size) != 0) die("posix_memalign", ENOMEM);
    std::memset(p, 0x5a, size);
    return p;
}

void make_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_DIRECT, 0600);
    if (fd < 0) die("create the bench file", errno);
    void* buf = aligned(kChunk);
    for (std::size_t off = 0; off < kFileSize; off += kChunk) {
        if (::pwrite(fd, buf, kChunk, static_cast<off_t>(off)) != static_cast<ssize_t>(kChunk)) {
            die("write the bench file", errno);
        }
    }
    ::fsync(fd);
    ::close(fd);
    ::free(buf);
}

// One of kDepth readers: chunks first, first + kDepth, ...
Task<void> read_stripe(int fd, std::byte* buf, std::size_t first) {
    for (std::size_t c = first; c * kChunk < kFileSize; c += kDepth) {
        std::span<std::byte> span(buf, kChunk);
        auto r = co_await read_at(fd, span, c * kChunk);
        if (!r || *r != kChunk) die("runtime read", r ? EIO : r.error().code);
    }
}

Task<void> runtime_read(int fd, std::vector<std::byte*> bufs) {
    std::vector<Task<void>> readers;
    for (unsigned i = 0; i < kDepth; ++i) readers.push_back(read_stripe(fd, bufs[i], i));
    co_await when_all(std::move(readers));
}

double raw_read(int fd, const std::vector<std::byte*>& bufs) {
    io_uring ring;
    int rc = io_uring_queue_init(4096, &ring, 0);
    if (rc < 0) die("io_uring_queue_init", -rc);
    auto start = Clock::now();
    std::size_t next = 0, done = 0, chunks = kFileSize / kChunk;
    auto issue = [&](unsigned slot) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_read(sqe, fd, bufs[slot], kChunk, next * kChunk);
        io_uring_sqe_set_data64(sqe, slot);
        ++next;
    };
    for (unsigned s = 0; s < kDepth && next < chunks; ++s) issue(s);
    while (done < chunks) {
        io_uring_cqe* cqe;
        io_uring_submit_and_wait(&ring, 1);
        while (io_uring_peek_cqe(&ring, &cqe) == 0) {
            if (cqe->res != static_cast<int>(kChunk))
                die("raw read", cqe->res < 0 ? -cqe->res : EIO);
            unsigned slot = static_cast<unsigned>(io_uring_cqe_get_data64(cqe));
            io_uring_cqe_seen(&ring, cqe);
            ++done;
            if (next < chunks) issue(slot);
        }
    }
    double s = seconds_since(start);
    io_uring_queue_exit(&ring);
    return kFileSize / s;
}

}  // namespace

int main() {
    auto rt_or = create_runtime();
    if (!rt_or) {
        std::fprintf(stderr, "%s\n", rt_or.error().message().c_str());
        return 1;
    }
    Runtime rt = std::move(rt_or).value();

    // Alternate the two sides and keep each one's best round, so drift hits both alike.
    double best_rt = 0, best_raw = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        rt.block_on(runtime_nops(kNops));
        best_rt = std::max(best_rt, kNops / seconds_since(start));
        best_raw = std::max(best_raw, raw_nops(kNops));
    }
    std::printf("nop: runtime %.0f/s, raw liburing %.0f/s\n", best_rt, best_raw);
    std::printf("ratio nop %.3f\n", best_rt / best_raw);

    double best_cached = 0, best_malloc = 0;
    for (int round = 0; round < kRounds; ++round) {
        best_cached = std::max(best_cached,
                               rt.block_on(frame_batches([](int v) { return outer_cached(v); })));
        best_malloc = std::max(
            best_malloc,
            rt.block_on(frame_batches([](int v) { return outer_malloc(MallocFrames{}, v); })));
    }
    std::printf("frame_cache: %.1f M tasks/s recycled (%s), %.1f M tasks/s from malloc\n",
                best_cached / 1e6, kFrameCacheEnabled ? "on" : "off in this build",
                best_malloc / 1e6);
    std::printf("ratio frame_cache %.3f\n", best_cached / best_malloc);

    const char* dir = std::getenv("ZV_BENCH_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/var/tmp") + "/zv_bench_runtime.bin";
    make_file(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) die("open O_DIRECT", errno);
    std::vector<std::byte*> bufs;
    for (unsigned i = 0; i < kDepth; ++i) bufs.push_back(static_cast<std::byte*>(aligned(kChunk)));
    best_rt = best_raw = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        rt.block_on(runtime_read(fd, bufs));
        best_rt = std::max(best_rt, kFileSize / seconds_since(start));
        best_raw = std::max(best_raw, raw_read(fd, bufs));
    }
    ::close(fd);
    ::unlink(path.c_str());
    for (auto* b : bufs) ::free(b);
    std::printf(
        "odirect_read: runtime %.0f MiB/s, raw liburing %.0f MiB/s (4 MiB reads, depth %u)\n",
        best_rt / (1 << 20), best_raw / (1 << 20), kDepth);
    std::printf("ratio odirect_read %.3f\n", best_rt / best_raw);
    return 0;
}
