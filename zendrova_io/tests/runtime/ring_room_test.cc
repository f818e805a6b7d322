// What the event loop does when more is asked of it than its ring holds, when the kernel is
// short of memory, and when the process runs out of descriptors: it waits, never aborts,
// and every operation ends exactly once; and operations that wait for clients never hold
// up those that end soon.

#include "runtime/reactor.h"
#include "support/log_capture.h"
#include "support/retry_eintr.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrova_io {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;

// Writes `n` bytes to `fd`, a byte at a time as the reader takes them (EINTR retried).
void write_bytes(int fd, std::size_t n) {
    const char byte = 'x';
    for (std::size_t i = 0; i < n;) {
        const ssize_t w = ::write(fd, &byte, 1);
        if (w == 1) ++i;
        if (w < 0 && errno != EINTR) return;
    }
}

struct PipeReads {
    std::size_t bytes = 0;      // of the reads that were not cancelled
    std::size_t cancelled = 0;  // reads of the cancelled group that ended ECANCELED
    std::size_t wrong = 0;      // any other outcome
    bool cut_short = false;
    std::size_t most_waiting = 0;
};

Task<void> read_one(int fd, std::size_t* got, std::size_t* wrong) {
    std::byte b{};
    Result<std::size_t, SysError> r = co_await read_at(fd, std::span(&b, 1), 0);
    if (r && *r == 1) {
        ++*got;
    } else {
        ++*wrong;
    }
}

Task<void> read_cancelled(int fd, std::size_t* cancelled, std::size_t* wrong) {
    std::byte b{};
    Result<std::size_t, SysError> r = co_await read_at(fd, std::span(&b, 1), 0);
    if (!r && r.error().code == ECANCELED) {
        ++*cancelled;
    } else {
        ++*wrong;
    }
}

Task<void> watch_waiting(std::size_t* most, const bool* done) {
    while (!*done) {
        *most = std::max(*most, detail::reactor().ops_waiting());
        co_await sleep(1ms);
    }
}

// `kept` reads of a byte of an empty pipe and `cut` more under a time limit, all started at
// once; once the limit has cancelled the second group, `kept` bytes are written.
Task<PipeReads> many_pipe_reads(int read_end, int write_end, std::size_t kept, std::size_t cut) {
    PipeReads out;
    std::vector<Task<void>> reads;
    for (std::size_t i = 0; i < kept; ++i)
        reads.push_back(read_one(read_end, &out.bytes, &out.wrong));
    bool done = false;
    spawn(watch_waiting(&out.most_waiting, &done));
    JoinHandle<void> all = spawn_joinable(when_all(std::move(reads)));

    std::vector<Task<void>> doomed;
    for (std::size_t i = 0; i < cut; ++i) {
        doomed.push_back(read_cancelled(read_end, &out.cancelled, &out.wrong));
    }
    Task<void> group = when_all(std::move(doomed));
    CancelScope* outer = co_await detail::CurrentScope{};
    CancelScope scope(outer);
    struct Limit final : detail::TimerNode {
        CancelScope* scope = nullptr;
        void fire() override { scope->cancel(); }
    } limit;
    limit.scope = &scope;
    limit.arm(std::chrono::steady_clock::now() + 50ms);
    co_await group.under_scope(&scope);
    out.cut_short = scope.cut_short();

    std::thread writer(write_bytes, write_end, kept);
    co_await all;
    writer.join();
    done = true;
    co_return out;
}

// Three times as many reads as the completion queue holds, all waiting on a pipe, a third
// of them cancelled while many still wait for room: the loop never owes more completions
// than the queue holds (the kernel would keep the rest in its own memory, and drop them
// when that runs short), those that wait start as room comes back, and each read ends once
// with its own outcome, the cancelled ones ECANCELED whether they waited or were in flight.
TEST(RingRoomTest, MoreOperationsThanTheCompletionQueueHoldsWaitForRoom) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Runtime rt = make_runtime();
    const std::size_t kept = 2 * detail::kCompletionEntries;
    const std::size_t cut = detail::kCompletionEntries;
    PipeReads r = testing::drive(rt, many_pipe_reads(p[0], p[1], kept, cut));
    EXPECT_EQ(r.bytes, kept);
    EXPECT_EQ(r.cancelled, cut);
    EXPECT_EQ(r.wrong, 0u);
    EXPECT_TRUE(r.cut_short);
    EXPECT_GT(r.most_waiting, 0u);
    EXPECT_LE(detail::reactor().most_completions_owed(), detail::kCompletionEntries);
    EXPECT_EQ(detail::reactor().completions_owed(), 0u);
    ::close(p[0]);
    ::close(p[1]);
}

// Reads of a socket whose peer sends nothing, as idle connections keep them, all cancelled
// together at the end.
struct IdleReads {
    CancelScope scope;
    std::size_t started = 0;
    std::size_t cancelled = 0;  // ended ECANCELED
    std::size_t wrong = 0;      // any other outcome
    std::vector<JoinHandle<void>> groups;
};

Task<void> idle_read(int fd, IdleReads* out) {
    std::byte b{};
    Result<std::size_t, SysError> r = co_await zendrova_io::recv(fd, std::span(&b, 1));
    if (!r && r.error().code == ECANCELED) {
        ++out->cancelled;
    } else {
        ++out->wrong;
    }
}

Task<void> idle_group(int fd, std::size_t n, IdleReads* out) {
    std::vector<Task<void>> reads;
    for (std::size_t i = 0; i < n; ++i) reads.push_back(idle_read(fd, out));
    Task<void> all = when_all(std::move(reads));
    co_await all.under_scope(&out->scope);
}

// Starts `n` more idle reads of `fd` and returns once every one of them is in flight or
// waits for room.
Task<void> add_idle_reads(int fd, std::size_t n, IdleReads* out) {
    out->started += n;
    out->groups.push_back(spawn_joinable(idle_group(fd, n, out)));
    detail::Reactor& r = detail::reactor();
    while (r.ops_in_flight(detail::OpKind::kWaits) + r.ops_waiting() < out->started) {
        co_await sleep(1ms);
    }
}

// How long an operation that does not wait for anyone may take here before the test calls
// it held up: far above what it takes on a loaded machine under the sanitizers (well below
// a second), and finite, since a held-up one would wait for as long as the idle reads do.
constexpr auto kHeldUp = 20s;

// A read of the three bytes of the file `path`: an open, a read and a close.
Task<bool> read_file(std::string path) {
    Result<Fd, SysError> fd = co_await open_at(AT_FDCWD, std::move(path), O_RDONLY);
    if (!fd) co_return false;
    std::byte b[4]{};
    Result<std::size_t, SysError> got = co_await read_at(fd->get(), b, 0);
    Result<void, SysError> closed = co_await fd->close();
    co_return got.has_value() && *got == 3 && closed.has_value();
}

// A no-op and a read of the file `path`, operations that end soon: true when both ended
// well within kHeldUp.
Task<bool> file_io_ends(const std::string& path) {
    Result<Result<void, SysError>, TimedOut> n = co_await timeout(kHeldUp, nop());
    if (!n || !*n) co_return false;
    Result<bool, TimedOut> r = co_await timeout(kHeldUp, read_file(path));
    co_return r.has_value() && *r;
}

// A read of a socket whose peer did send: true when it got the byte within kHeldUp.
Task<bool> busy_read_ends(int fd) {
    std::byte b{};
    Result<Result<std::size_t, SysError>, TimedOut> r =
        co_await timeout(kHeldUp, zendrova_io::recv(fd, std::span(&b, 1)));
    co_return r.has_value() && r->has_value() && **r == 1;
}

struct Outcome {
    bool file_io_beside_idle = false;
    bool busy_read_beside_idle = false;
    std::size_t idle_in_flight = 0;
    bool file_io_beyond_room = false;
    std::size_t waits_in_flight_beyond = 0;
    std::size_t waiting_beyond = 0;
};

Task<Outcome> reads_beside_idle_ones(int idle_fd, int busy_fd, std::string path, std::size_t first,
                                     std::size_t beyond, IdleReads* idle) {
    Outcome out;
    detail::Reactor& r = detail::reactor();
    // More idle reads than the loop once let in flight of all kinds together.
    co_await add_idle_reads(idle_fd, first, idle);
    out.idle_in_flight = r.ops_in_flight(detail::OpKind::kWaits);
    out.file_io_beside_idle = co_await file_io_ends(path);
    out.busy_read_beside_idle = co_await busy_read_ends(busy_fd);
    // More than the room kept for waits holds: the surplus waits, file I/O still does not.
    co_await add_idle_reads(idle_fd, beyond, idle);
    out.waits_in_flight_beyond = r.ops_in_flight(detail::OpKind::kWaits);
    out.waiting_beyond = r.ops_waiting();
    out.file_io_beyond_room = co_await file_io_ends(path);

    idle->scope.cancel();
    for (JoinHandle<void>& g : idle->groups) co_await g;
    co_return out;
}

// Thousands of reads of sockets whose peers send nothing (idle connections) beside file
// I/O and a read of a socket whose peer did send: the file I/O and that read end at once;
// with more idle reads than the room kept for waits, the surplus waits for room, file I/O
// still ends at once, and the completion queue never owes more than it holds.
TEST(RingRoomTest, ReadsThatWaitForClientsHoldUpNothingThatEndsSoon) {
    testing::TempDir dir{"zv_ring_idle"};
    const std::string path = dir.path() + "/f";
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(testing::retry_eintr([&] { return ::write(fd, "abc", 3); }), 3);
        ::close(fd);
    }
    int idle[2];
    int busy[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, idle), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, busy), 0);
    ASSERT_EQ(testing::send_retrying(busy[1], "x", 1), 1);

    Runtime rt = make_runtime();
    // Above the 8,192 operations of all kinds the loop once let in flight.
    const std::size_t first = 10'000;
    const std::size_t beyond = detail::kWaitingEntries + 100 - first;
    IdleReads reads;
    Outcome o =
        testing::drive(rt, reads_beside_idle_ones(idle[0], busy[0], path, first, beyond, &reads));
    EXPECT_EQ(o.idle_in_flight, first);
    EXPECT_TRUE(o.file_io_beside_idle);
    EXPECT_TRUE(o.busy_read_beside_idle);
    EXPECT_EQ(o.waits_in_flight_beyond, detail::kWaitingEntries);
    EXPECT_EQ(o.waiting_beyond, 100u);
    EXPECT_TRUE(o.file_io_beyond_room);
    EXPECT_EQ(reads.cancelled, first + beyond);
    EXPECT_EQ(reads.wrong, 0u);
    EXPECT_LE(detail::reactor().most_completions_owed(), detail::kCompletionEntries);
    EXPECT_EQ(detail::reactor().completions_owed(), 0u);
    for (int fd : {idle[0], idle[1], busy[0], busy[1]}) ::close(fd);
}

// The loop's wait fails as the kernel fails it when it is short of memory or descriptors,
// or after it dropped completions: each time the loop reaps what there is, pauses and
// waits again, and the task it runs ends as it would have.
int g_failures_left = 0;
int g_failure = 0;

int failing_wait(io_uring* ring, io_uring_cqe** cqe, unsigned n, __kernel_timespec* ts) {
    if (g_failures_left > 0) {
        --g_failures_left;
        return -g_failure;
    }
    return io_uring_submit_and_wait_timeout(ring, cqe, n, ts, nullptr);
}

Task<int> sleep_then_nop() {
    co_await sleep(5ms);
    Result<void, SysError> r = co_await nop();
    co_return r ? 0 : r.error().code;
}

TEST(RingRoomTest, AWaitThatFailsForWantOfResourcesIsWaitedOut) {
    for (int err : {ENOMEM, EAGAIN, EBUSY, EBADR, EMFILE, ENFILE}) {
        SCOPED_TRACE(err);
        Runtime rt = make_runtime();
        detail::reactor().wait_override = failing_wait;
        g_failure = err;
        g_failures_left = 5;
        EXPECT_EQ(testing::drive(rt, sleep_then_nop()), 0);
        EXPECT_EQ(g_failures_left, 0);
        detail::reactor().wait_override = nullptr;
    }
}

// The ring's trouble is warned about once per episode: the wait fails five times in a
// row, the loop then works for a while, and the wait fails five times again. A new
// warning once the ring has worked for longer than the quiet time, none within it.
Task<int> two_troubles(Duration between) {
    g_failures_left = 5;
    co_await sleep(5ms);
    co_await sleep(between);
    g_failures_left = 5;
    co_return co_await sleep_then_nop();
}

TEST(RingRoomTest, TheRingsTroubleIsWarnedAboutOncePerEpisode) {
    const struct {
        const char* name;
        Duration quiet;
        Duration between;
        std::size_t warnings;
    } cases[] = {
        {"a second episode after the quiet time", 100ms, 300ms, 2},
        {"failures within the quiet time", detail::kRingTroubleQuiet, 300ms, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt = make_runtime();
        detail::reactor().wait_override = failing_wait;
        detail::reactor().ring_trouble_quiet = c.quiet;
        g_failure = ENOMEM;
        int result = -1;
        const std::string out =
            testing::logged([&] { result = testing::drive(rt, two_troubles(c.between)); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(g_failures_left, 0);
        std::size_t warnings = 0;
        for (std::size_t at = 0;
             (at = out.find("the io ring is short of resources", at)) != std::string::npos; ++at) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.warnings) << out;
        detail::reactor().wait_override = nullptr;
    }
}

// Opens of one file from many tasks at once in a process with few descriptors, half of
// them under a time limit that cancels them: each open answers a descriptor, EMFILE or
// ECANCELED; every descriptor it answered is closed (detached, as the disks do) and later
// opens find it again.
struct OpenStorm {
    std::size_t opened = 0;
    std::size_t out_of_descriptors = 0;
    std::size_t cancelled = 0;
    std::size_t other = 0;
};

Task<void> open_and_close(int dir, OpenStorm* out) {
    Result<Fd, SysError> fd = co_await open_at(dir, "f", O_RDONLY, 0);
    if (fd) {
        ++out->opened;
        Result<struct statx, SysError> st =
            co_await statx(fd->get(), "", AT_EMPTY_PATH, STATX_SIZE);
        if (!st && st.error().code != ECANCELED) ++out->other;
        close_detached(std::move(fd).value());
    } else if (fd.error().code == EMFILE) {
        ++out->out_of_descriptors;
    } else if (fd.error().code == ECANCELED) {
        ++out->cancelled;
    } else {
        ++out->other;
    }
}

Task<OpenStorm> open_storm(int dir, std::size_t n) {
    OpenStorm out;
    for (int round = 0; round < 3; ++round) {
        std::vector<Task<void>> free_runners;
        std::vector<Task<void>> limited;
        for (std::size_t i = 0; i < n; ++i) {
            (i % 2 == 0 ? free_runners : limited).push_back(open_and_close(dir, &out));
        }
        Task<Result<void, TimedOut>> cut = timeout(1ms, when_all(std::move(limited)));
        (void)co_await when_all(when_all(std::move(free_runners)), std::move(cut));
    }
    co_return out;
}

TEST(RingRoomTest, OpensThatRunOutOfDescriptorsAmongCancellationsEachEndOnce) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour sanitizer checks a dynamic type it has not seen through a
    // pipe of its own; in a process without a free descriptor it reports every object it
    // checks as one with an invalid vptr, and ends the process. Optimised builds run this.
    GTEST_SKIP() << "the sanitizers' type check needs a free descriptor";
#endif
    testing::TempDir dir{"zv_ring_room"};
    {
        const int fd = ::open((dir.path() + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Few descriptors: most of the opens below find none.
        const rlimit low{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
        const int dfd = ::open(dir.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        if (dfd < 0) ::_exit(11);
        auto rt = create_runtime();
        if (!rt) ::_exit(12);
        OpenStorm s = rt->block_on(open_storm(dfd, 3 * detail::kCompletionEntries));
        const bool sound = s.other == 0 && s.opened > 0 && s.out_of_descriptors > 0 &&
                           s.opened + s.out_of_descriptors + s.cancelled ==
                               3 * 3 * std::size_t{detail::kCompletionEntries};
        if (!sound) {
            std::fprintf(stderr, "opened %zu, EMFILE %zu, cancelled %zu, other %zu\n", s.opened,
                         s.out_of_descriptors, s.cancelled, s.other);
            ::_exit(1);
        }
        // The descriptors came back: an open after the storm finds one.
        Result<Fd, SysError> again = rt->block_on(open_at(dfd, "f", O_RDONLY, 0));
        ::_exit(again ? 0 : 2);
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(r, child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zendrova_io
