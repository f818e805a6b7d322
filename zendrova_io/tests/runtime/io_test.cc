/*
 * Runs the runtime's file, pipe, socket and blocking-call operations against real kernel objects:
 * a scratch directory, pipes, a FIFO, local socket pairs and loopback TCP. Most tests build a
 * Runtime on the test thread, hand it a coroutine through testing::drive or block_on, and check
 * the outcome once that call returns. Results come back as the coroutine's value or through an out
 * pointer, since a gtest ASSERT contains a plain return and cannot stand in a coroutine. Buffers,
 * descriptors and counters that coroutines borrow must outlive the call that drives them. Where
 * teardown itself is tested, the Runtime sits in an inner block so that its destructor runs before
 * the checks.
 */
#include "zendrova_io/runtime/io.h"

#include "runtime/reactor.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/log.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrova_io {
namespace {

using namespace std::chrono_literals;

using testing::make_runtime;

// The span borrows the string's storage. A temporary argument works only while the full expression
// containing the call, including its co_await, is still running.
std::span<const std::byte> bytes_of(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

std::string string_of(std::span<const std::byte> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A scratch directory held open, for the calls relative to a directory descriptor.
class TempDir {
public:
    TempDir() { fd_ = ::open(dir_.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC); }
    ~TempDir() { ::close(fd_); }
    int fd() const { return fd_; }
    const std::string& path() const { return dir_.path(); }

private:
    // Members are built before the constructor's body runs, so the directory exists when it is
    // opened. The destructor's body closes the descriptor before this member is destroyed.
    testing::TempDir dir_{"zv_runtime_io"};
    int fd_ = -1;
};

// Each step's outcome, checked outside the coroutine.
struct FileSteps {
    std::vector<std::string> errors;
    std::string read_back;
    uint64_t size_after_write = 0;
    // Starts at a value the test does not expect, so a size of 0 proves that the statx after the
    // truncation ran. rmdir_errno starts at -1 for the same reason.
    uint64_t size_after_trunc = 99;
    int excl_errno = 0;
    int missing_errno = 0;
    bool renamed_source_gone = false;
    int rmdir_errno = -1;
};

// Runs the steps in order and stops at the first unexpected failure, leaving the later fields at
// their initial values. Steps that are meant to fail store their errno instead and let the
// sequence go on.
Task<void> file_round_trip(int dir, FileSteps* out) {
    // Returns void, so `co_return fail(...)` is valid in a Task<void>: it records the step's name
    // and message, then ends the coroutine.
    auto fail = [out](const char* step, const SysError& e) {
        out->errors.push_back(std::string(step) + ": " + e.message());
    };
    const std::string first = "hello ", second = "world";

    auto opened = co_await open_at(dir, "a.tmp", O_CREAT | O_EXCL | O_RDWR | O_TRUNC, 0644);
    if (!opened) co_return fail("open", opened.error());
    Fd fd = std::move(opened).value();

    // iov_base is not const, hence the const_casts; the write only reads these bytes. The empty
    // middle entry checks that a zero-length slice neither ends the write nor fails it.
    std::vector<iovec> iov = {{const_cast<char*>(first.data()), first.size()},
                              {nullptr, 0},
                              {const_cast<char*>(second.data()), second.size()}};
    auto w = co_await writev_all_at(fd.get(), iov, 0);
    if (!w) co_return fail("writev", w.error());
    // The slices above cover offsets 0 to 10 (6 + 5 bytes), so offset 11 appends the twelfth byte.
    // The temporary string lives until this co_await expression ends.
    auto w2 = co_await write_all_at(fd.get(), bytes_of(std::string("!")), 11);
    if (!w2) co_return fail("write", w2.error());
    auto s = co_await fsync(fd.get());
    if (!s) co_return fail("fsync", s.error());
    // With AT_EMPTY_PATH and an empty path, statx describes the descriptor itself, not a name
    // under it.
    auto st = co_await statx(fd.get(), "", AT_EMPTY_PATH);
    if (!st) co_return fail("statx", st.error());
    out->size_after_write = st->stx_size;
    auto c = co_await fd.close();
    if (!c) co_return fail("close", c.error());

    // The name still exists after the close, so O_EXCL must turn this open into EEXIST. A success
    // is stored as 0, which the test rejects.
    auto again = co_await open_at(dir, "a.tmp", O_CREAT | O_EXCL | O_RDWR, 0644);
    out->excl_errno = again ? 0 : again.error().code;

    // O_TRUNC empties a copy; the original keeps its bytes.
    auto copy = co_await open_at(dir, "c.tmp", O_CREAT | O_WRONLY, 0644);
    if (!copy) co_return fail("open copy", copy.error());
    auto wc = co_await write_all_at(copy->get(), bytes_of(first), 0);
    if (!wc) co_return fail("write copy", wc.error());
    // Without O_CREAT this can only open the existing file, which holds the 6 bytes of `first`. A
    // size of 0 afterwards therefore comes from O_TRUNC.
    auto trunc = co_await open_at(dir, "c.tmp", O_WRONLY | O_TRUNC);
    if (!trunc) co_return fail("truncate", trunc.error());
    auto tst = co_await statx(dir, "c.tmp", 0);
    if (!tst) co_return fail("statx copy", tst.error());
    out->size_after_trunc = tst->stx_size;

    auto r = co_await rename_at(dir, "a.tmp", dir, "b.dat");
    if (!r) co_return fail("rename", r.error());
    auto gone = co_await open_at(dir, "a.tmp", O_RDONLY);
    out->renamed_source_gone = !gone && gone.error().code == ENOENT;

    auto ro = co_await open_at(dir, "b.dat", O_RDONLY);
    if (!ro) co_return fail("reopen", ro.error());
    // Larger than the file on purpose: read_exact_at has to stop at the end of the file and report
    // 12 bytes, and only that many are turned into a string.
    std::vector<std::byte> buf(64);
    auto n = co_await read_exact_at(ro->get(), buf, 0);
    if (!n) co_return fail("read", n.error());
    out->read_back = string_of(std::span(buf).first(*n));

    auto m = co_await mkdir_at(dir, "sub", 0755);
    if (!m) co_return fail("mkdir", m.error());
    // The name can go while `ro` still holds the file open. The second unlink looks the name up
    // again and must get ENOENT.
    auto u = co_await unlink_at(dir, "b.dat");
    if (!u) co_return fail("unlink", u.error());
    auto missing = co_await unlink_at(dir, "b.dat");
    out->missing_errno = missing ? 0 : missing.error().code;
    // AT_REMOVEDIR selects directory removal; a plain unlink refuses a directory.
    auto rd = co_await unlink_at(dir, "sub", AT_REMOVEDIR);
    out->rmdir_errno = rd ? 0 : rd.error().code;
}

TEST(IoTest, FileOperationsOnATempDir) {
    TempDir dir;
    Runtime rt = make_runtime();
    FileSteps out;
    testing::drive(rt, file_round_trip(dir.fd(), &out));
    // The streamed message is evaluated only when the expectation fails, that is when errors has
    // an element, so front() is not called on an empty vector.
    EXPECT_TRUE(out.errors.empty()) << out.errors.front();
    EXPECT_EQ(out.size_after_write, 12u);
    EXPECT_EQ(out.size_after_trunc, 0u);
    EXPECT_EQ(out.read_back, "hello world!");
    EXPECT_EQ(out.excl_errno, EEXIST);
    EXPECT_TRUE(out.renamed_source_gone);
    EXPECT_EQ(out.missing_errno, ENOENT);
    EXPECT_EQ(out.rmdir_errno, 0);
    EXPECT_EQ(SysError{ENOENT}.message(), "No such file or directory");
}

struct DirectRead {
    int open_errno = 0;
    int read_errno = 0;
    std::size_t got = 0;
    bool matches = false;
};

// Reads the whole file in one buffer and compares it here, because the buffer is freed before the
// coroutine ends. Only the verdict and the byte count leave through `out`.
Task<void> direct_read(int dir, std::size_t size, DirectRead* out) {
    auto opened = co_await open_at(dir, "direct.bin", O_RDONLY | O_DIRECT);
    if (!opened) {
        out->open_errno = opened.error().code;
        co_return;
    }
    void* mem = nullptr;
    // Direct I/O puts alignment demands on the address, length and file offset. The address is
    // aligned to 4096, the test's size of 1 MiB is 256 times 4096, and the read starts at 0. If
    // the allocation fails, `got` stays 0 and the test's size check fails.
    if (::posix_memalign(&mem, 4096, size) != 0) co_return;
    std::span<std::byte> buf(static_cast<std::byte*>(mem), size);
    auto n = co_await read_exact_at(opened->get(), buf, 0);
    if (!n) {
        out->read_errno = n.error().code;
    } else {
        out->got = *n;
        out->matches = true;
        for (std::size_t i = 0; i < *n; ++i) {
            // The same formula as the writer's, cut to one byte: position 37 holds 259 - 256 = 3.
            if (buf[i] != static_cast<std::byte>(i * 7)) out->matches = false;
        }
    }
    ::free(mem);
}

TEST(IoTest, DirectReadOfAnAlignedBuffer) {
    TempDir dir;
    constexpr std::size_t kSize = 1 << 20;
    {
        std::vector<unsigned char> data(kSize);
        for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<unsigned char>(i * 7);
        int fd = ::openat(dir.fd(), "direct.bin", O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::write(fd, data.data(), kSize), static_cast<ssize_t>(kSize));
        ::fsync(fd);
        ::close(fd);
    }
    Runtime rt = make_runtime();
    DirectRead out;
    testing::drive(rt, direct_read(dir.fd(), kSize, &out));
    // Must come before the assertion on open_errno, which would turn a file system without direct
    // I/O into a failure instead of a skip.
    if (out.open_errno == EINVAL) GTEST_SKIP() << "the file system refuses O_DIRECT";
    ASSERT_EQ(out.open_errno, 0);
    ASSERT_EQ(out.read_errno, 0);
    EXPECT_EQ(out.got, kSize);
    EXPECT_TRUE(out.matches);
}

// What read_small_file gave: the bytes read, or the errno.
struct SmallRead {
    int err = 0;
    std::string data;
};

// The path is taken by value so that it lives in the coroutine's frame; callers pass temporaries
// and string literals. The buffer is a local too, so it stays in place while the read is in
// flight.
Task<SmallRead> small_read(int dir, std::string path, std::size_t cap) {
    std::vector<std::byte> buf(cap);
    // RESOLVE_BENEATH makes the kernel refuse a path that leaves `dir`, through ".." or by being
    // absolute, with EXDEV.
    auto r = co_await read_small_file(dir, std::move(path), RESOLVE_BENEATH, buf);
    if (!r) co_return SmallRead{r.error().code, {}};
    co_return SmallRead{0, string_of(std::span(buf).first(*r))};
}

// A file of `size` bytes at `name` in `dir`, its bytes drawn from the name and position.
std::string make_file(int dir, const std::string& name, std::size_t size) {
    // The name's length shifts the alphabet: "small" has 5 characters, so its first byte is 'f',
    // while "sub/nested" has 10 and starts with 'k'. Names of equal length share a pattern.
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + (i + name.size()) % 26);
    int fd = ::openat(dir, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one returns
    // the data.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), size), static_cast<ssize_t>(size));
    ::close(fd);
    return data;
}

TEST(ReadSmallFileTest, ReadsTheStartOrFailsAsTheOpenOrReadDoes) {
    TempDir dir;
    constexpr std::size_t kCap = 4096;
    const std::string empty = make_file(dir.fd(), "empty", 0);
    const std::string small = make_file(dir.fd(), "small", 100);
    const std::string exact = make_file(dir.fd(), "exact", kCap);
    // 12293 bytes, three times the cap and 5 more. Only the first 4096 may come back, and the cut
    // is not an error.
    const std::string large = make_file(dir.fd(), "large", 3 * kCap + 5);
    ASSERT_EQ(::mkdirat(dir.fd(), "sub", 0755), 0);
    const std::string nested = make_file(dir.fd(), "sub/nested", 10);
    const struct {
        std::string path;
        int err;
        std::string data;  // the first kCap bytes when err is 0
    } cases[] = {
        {"empty", 0, empty},           {"small", 0, small},
        {"exact", 0, exact},           {"large", 0, large.substr(0, kCap)},
        {"sub/nested", 0, nested},     {"missing", ENOENT, {}},
        {"sub/missing/x", ENOENT, {}}, {"small/x", ENOTDIR, {}},
        {"sub", EISDIR, {}},  // the open succeeds, the read fails
        {"../x", EXDEV, {}},           {"/etc/hostname", EXDEV, {}},
    };
    Runtime rt = make_runtime();
    // Taken once the Runtime exists and used only while it is alive.
    const detail::Reactor& reactor = *detail::current_reactor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SmallRead got = testing::drive(rt, small_read(dir.fd(), c.path, kCap));
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.data, c.data);
        // Checked after each case, so a slot kept by a success, a failed open or a failed read
        // shows up under the path that caused it.
        EXPECT_EQ(reactor.direct_slots_in_use(), 0u);
    }
    // Every case went through the ring's direct descriptors, none took the plain path
    // because the kernel refused an open.
    EXPECT_TRUE(reactor.direct_files_ready());
}

// `n` reads at once of files, missing files and directories (an open failing, a read
// failing after its open), more than the ring's table has slots; returns the number whose
// result was wrong.
Task<int> many_small_reads(int dir, int n) {
    std::vector<Task<SmallRead>> reads;
    for (int i = 0; i < n; ++i) {
        const char* path = i % 3 == 0 ? "small" : i % 3 == 1 ? "missing" : "sub";
        reads.push_back(small_read(dir, path, 256));
    }
    // Results are matched to reads by index: got[i] belongs to the read pushed at step i, whatever
    // order the reads finish in.
    std::vector<SmallRead> got = co_await when_all(std::move(reads));
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
        const int want = i % 3 == 0 ? 0 : i % 3 == 1 ? ENOENT : EISDIR;
        // The size is compared only for the reads expected to succeed; a failed read carries an
        // errno and empty data.
        if (got[i].err != want || (want == 0 && got[i].data.size() != 100)) ++wrong;
    }
    co_return wrong;
}

TEST(ReadSmallFileTest, ManyInFlightLeaveNoSlotTaken) {
    TempDir dir;
    make_file(dir.fd(), "small", 100);
    ASSERT_EQ(::mkdirat(dir.fd(), "sub", 0755), 0);
    Runtime rt = make_runtime();
    const detail::Reactor& reactor = *detail::current_reactor();
    // Rounds after the first find the table as free as it was: no slot was lost.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(testing::drive(rt, many_small_reads(dir.fd(), 3 * detail::kDirectSlots)), 0);
        EXPECT_EQ(reactor.direct_slots_in_use(), 0u);
        EXPECT_TRUE(reactor.direct_files_ready());
    }
}

// Two layers of outcome: the outer Result tells whether the 20 ms ran out, and the SmallRead
// inside carries the errno or data of a read that finished in time.
Task<Result<SmallRead, TimedOut>> small_read_with_timeout(int dir, std::string path) {
    Task<SmallRead> rd = small_read(dir, std::move(path), 16);
    co_return co_await timeout(20ms, std::move(rd));
}

TEST(ReadSmallFileTest, ACancelledOpenOrReadGivesItsSlotBack) {
    TempDir dir;
    ASSERT_EQ(::mkfifoat(dir.fd(), "fifo", 0600), 0);
    Runtime rt = make_runtime();
    const detail::Reactor& reactor = *detail::current_reactor();
    {
        // Without a writer the open of a FIFO waits: the cancel stops the open, and the
        // read and the close linked to it never run.
        auto r = testing::drive(rt, small_read_with_timeout(dir.fd(), "fifo"));
        ASSERT_FALSE(r);
        EXPECT_EQ(reactor.direct_slots_in_use(), 0u);
    }
    {
        // With a writer (that writes nothing) the open succeeds and the read waits: the
        // cancel stops the read, and the close still runs.
        const std::string fifo = dir.path() + "/fifo";
        // On Linux, opening a FIFO with O_RDWR returns at once, while O_WRONLY would block this
        // thread until a reader came. The descriptor also counts as a writer, so the read waits
        // instead of seeing the end of the stream.
        int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        auto r = testing::drive(rt, small_read_with_timeout(dir.fd(), "fifo"));
        ASSERT_FALSE(r);
        EXPECT_EQ(reactor.direct_slots_in_use(), 0u);
        ::close(writer);
    }
    // The slots given back work: a normal read after the cancelled ones.
    make_file(dir.fd(), "after", 3);
    auto after = testing::drive(rt, small_read_with_timeout(dir.fd(), "after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->err, 0);
    EXPECT_EQ(after->data.size(), 3u);
}

// Keeps a timeout apart as the outer error but folds a read's own error into 0 bytes. The caller
// expects exactly 1 byte, so such an error still fails the test. The buffer belongs to the test
// and serves both calls.
Task<Result<std::size_t, TimedOut>> read_pipe_with_timeout(int fd, std::vector<std::byte>* buf) {
    Task<Result<std::size_t, SysError>> rd = read_at(fd, *buf, 0);
    auto r = co_await timeout(20ms, std::move(rd));
    if (!r) co_return unexpected(r.error());
    co_return r->has_value() ? **r : 0;
}

TEST(IoTest, TimeoutCancelsAPendingPipeRead) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Runtime rt = make_runtime();
    std::vector<std::byte> buf(16);
    auto start = std::chrono::steady_clock::now();
    auto r = rt.block_on(read_pipe_with_timeout(p[0], &buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TimedOut{});
    // A loose bound: it shows that the wait ended because of the timeout without depending on how
    // precise the 20 ms are on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // The ring is still usable and the pipe was not consumed.
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    // If the cancelled read were still pending in the kernel, it could take the byte just written,
    // and this read would time out.
    auto again = rt.block_on(read_pipe_with_timeout(p[0], &buf));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 1u);
    ::close(p[0]);
    ::close(p[1]);
}

Task<Result<void, SysError>> operation_under_cancelled_scope() {
    // Both the read and the sleep run under a scope that is already cancelled.
    CancelScope scope;
    // Cancelled before the read is even created, so the ECANCELED the test expects cannot come
    // from stopping an operation already in flight.
    scope.cancel();
    std::vector<std::byte> buf(1);
    Task<Result<std::size_t, SysError>> rd = read_at(0, buf, 0);
    // The scope is passed by address, and it is declared before the task so that it is destroyed
    // after it.
    auto r = co_await rd.under_scope(&scope);
    if (r) co_return Result<void, SysError>();
    co_return unexpected(r.error());
}

TEST(IoTest, CancelledScopeFailsNewOperationsAtOnce) {
    Runtime rt = make_runtime();
    auto r = rt.block_on(operation_under_cancelled_scope());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ECANCELED);
}

struct Listener {
    Fd fd;
    sockaddr_in addr{};
};

// Binds to port 0 so that the kernel picks a free port, then reads the real address back with
// getsockname. Callers connect to l.addr, which would still hold port 0 without that step.
Listener listen_loopback() {
    Listener l;
    l.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    l.addr.sin_family = AF_INET;
    l.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.addr.sin_port = 0;
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), sizeof(l.addr)), 0);
    // Once the socket listens, the kernel can complete a client's connect from the backlog before
    // accept is called, so the two sides may start in either order.
    EXPECT_EQ(::listen(l.fd.get(), 16), 0);
    socklen_t len = sizeof(l.addr);
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), &len);
    return l;
}

// Echoes one connection until the peer shuts down its side.
Task<Result<void, SysError>> echo_server(int listen_fd) {
    ZV_CO_TRY(Fd conn, co_await accept(listen_fd));
    std::vector<std::byte> buf(7);  // small, so the message takes several rounds
    for (;;) {
        ZV_CO_TRY(std::size_t n, co_await recv(conn.get(), buf));
        // A receive of 0 bytes means the peer has shut down its sending side. Each round takes at
        // most 7 bytes, so the test's 10000-byte message needs at least 1429 rounds.
        if (n == 0) break;
        ZV_CO_TRY_VOID(co_await send_all(conn.get(), std::span(buf).first(n)));
    }
    co_return Result<void, SysError>();
}

// The address and message are parameters by value: connect gets a pointer to `addr`, which has to
// stay valid in this frame while the operation is in flight.
Task<Result<std::string, SysError>> echo_client(sockaddr_in addr, std::string msg) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ZV_CO_TRY_VOID(co_await zendrova_io::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr),
                                                 sizeof(addr)));
    // Sends the whole message before receiving anything, while the server is already echoing. The
    // echo waits in the socket buffers meanwhile, so a much larger message could leave both sides
    // stuck sending.
    ZV_CO_TRY_VOID(co_await send_all(sock.get(), bytes_of(msg)));
    // Closes only the sending direction. The server needs this to see the end and finish, which in
    // turn closes its side and ends the receive loop below; without it both loops would wait on
    // each other.
    ZV_CO_TRY_VOID(co_await zendrova_io::shutdown(sock.get(), SHUT_WR));
    std::string got;
    std::vector<std::byte> buf(64);
    for (;;) {
        ZV_CO_TRY(std::size_t n, co_await recv(sock.get(), buf));
        if (n == 0) break;
        got += string_of(std::span(buf).first(n));
    }
    co_return got;
}

// Both sides have to run at the same time, as each waits for the other. An error is returned as
// text naming its side, so a failed comparison in the test shows where it came from.
Task<std::string> echo_pair(int listen_fd, sockaddr_in addr, std::string msg) {
    auto [server, client] = co_await when_all(echo_server(listen_fd), echo_client(addr, msg));
    if (!server) co_return "server: " + server.error().message();
    if (!client) co_return "client: " + client.error().message();
    co_return *client;
}

TEST(IoTest, LoopbackEcho) {
    Runtime rt = make_runtime();
    Listener l = listen_loopback();
    std::string msg(10000, 'z');
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(testing::drive(rt, echo_pair(l.fd.get(), l.addr, msg)), msg);
}

// A connected pair of local stream sockets whose sending end has a small buffer, so that a
// send of more than it holds goes out short.
struct SmallBufferPair {
    Fd sender, receiver;
};

SmallBufferPair small_buffer_pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    // Only the sending end is limited. On a local stream socket, unread data counts against the
    // sender's buffer, so a receiver that lags is what makes sends short.
    EXPECT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    return {Fd(sv[0]), Fd(sv[1])};
}

// The slices of the given sizes, filled so that every byte tells its place in the whole.
std::vector<std::string> numbered_slices(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
        std::string s(n, '\0');
        for (char& c : s) {
            // The second term breaks the 256-byte period that at * 7 alone would have: position 0
            // gives 0, while position 256 gives 1792 + 1, which is 1 as a byte. Data shifted by
            // 256 bytes is thus noticed.
            c = static_cast<char>(at * 7 + at / 251);
            ++at;
        }
        out.push_back(std::move(s));
    }
    return out;
}

// The entries point into the strings, so the vector must outlive them and its strings must not be
// moved or resized. Short strings may keep their bytes inside the object, so even a move would
// leave a stale pointer.
std::vector<iovec> iovecs_of(std::vector<std::string>& slices) {
    std::vector<iovec> iov;
    for (std::string& s : slices) iov.push_back({s.data(), s.size()});
    return iov;
}

// The entries are changed as they are sent, which is why the span is not const; gathered_exchange
// checks that each length ends at 0.
Task<Result<void, SysError>> send_all_then_end(int fd, std::span<iovec> iov) {
    ZV_CO_TRY_VOID(co_await sendv_all(fd, iov));
    // Ends the stream only after every slice is out. This is what makes recv_slowly see 0 bytes
    // and return.
    co_return co_await zendrova_io::shutdown(fd, SHUT_WR);
}

// Receives until the peer ends its side, in small receives, so the sender keeps finding
// its buffer full.
Task<Result<std::string, SysError>> recv_slowly(int fd) {
    std::string got;
    std::vector<std::byte> buf(1000);
    for (;;) {
        ZV_CO_TRY(std::size_t n, co_await recv(fd, buf));
        if (n == 0) break;
        got += string_of(std::span(buf).first(n));
    }
    co_return got;
}

struct GatheredOutcome {
    std::string sent_error, recv_error, received;
    bool all_consumed = false;
};

// Runs sender and receiver together, since a sender whose buffer is full can go on only when the
// other side reads. The pair and the iovecs are borrowed from the test, and the iovecs are
// inspected after both sides end.
Task<GatheredOutcome> gathered_exchange(SmallBufferPair* p, std::vector<iovec>* iov) {
    auto [sent, got] =
        co_await when_all(send_all_then_end(p->sender.get(), *iov), recv_slowly(p->receiver.get()));
    GatheredOutcome out;
    if (!sent) out.sent_error = sent.error().message();
    if (!got) out.recv_error = got.error().message();
    if (got) out.received = std::move(*got);
    out.all_consumed = true;
    for (const iovec& v : *iov) out.all_consumed = out.all_consumed && v.iov_len == 0;
    co_return out;
}

TEST(GatheredSendTest, ShortSendsResumeInsideASlice) {
    Runtime rt = make_runtime();
    {
        // The fixture's premise: one gathered send of more than the buffer holds is short,
        // and ends inside a slice.
        SmallBufferPair p = small_buffer_pair();
        std::vector<std::string> slices = numbered_slices({3, 70000, 5});
        std::vector<iovec> iov = iovecs_of(slices);
        // Nobody reads here, so the count is what the buffer took. More than 3 means the first
        // slice is done, and less than 70003 (3 + 70000) means the send stopped before the end of
        // the second.
        auto n = testing::drive(rt, sendv(p.sender.get(), iov));
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_GT(*n, 3u);
        EXPECT_LT(*n, 70003u);
    }
    // The sizes cover different ways to stop and resume. The 3000 slices of 7 bytes exceed the
    // 1024 entries Linux takes in one call, so that send is split by count too. The case with only
    // empty slices must finish and deliver nothing.
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"one slice many times the buffer", {300000}},
        {"slices around the buffer's size", {4095, 4097, 1, 8191, 12289, 3, 40000, 4096}},
        {"empty slices first, between and last", {0, 0, 3000, 0, 17000, 1, 0, 0}},
        {"more small slices than one send takes", std::vector<std::size_t>(3000, 7)},
        {"nothing to send", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallBufferPair p = small_buffer_pair();
        std::vector<std::string> slices = numbered_slices(c.sizes);
        std::string whole;
        for (const std::string& s : slices) whole += s;
        std::vector<iovec> iov = iovecs_of(slices);
        GatheredOutcome out = testing::drive(rt, gathered_exchange(&p, &iov));
        EXPECT_EQ(out.sent_error, "");
        EXPECT_EQ(out.recv_error, "");
        EXPECT_EQ(out.received.size(), whole.size());
        // Compared as a bool, so a mismatch does not print up to 300000 bytes of binary data.
        EXPECT_TRUE(out.received == whole);
        EXPECT_TRUE(out.all_consumed);
    }
}

TEST(GatheredSendTest, APeerThatWentAwayIsEpipeNotASignal) {
    Runtime rt = make_runtime();
    SmallBufferPair p = small_buffer_pair();
    // The receiving end is closed before any send. By default, writing to such a socket also
    // raises SIGPIPE, which would end the whole test process, so reaching the checks below is part
    // of the result.
    p.receiver.reset();
    std::vector<std::string> slices = numbered_slices({10, 20});
    std::vector<iovec> iov = iovecs_of(slices);
    auto r = testing::drive(rt, sendv_all(p.sender.get(), iov));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EPIPE);
}

Task<int> connect_refused(sockaddr_in addr) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto r =
        co_await zendrova_io::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    co_return r ? 0 : r.error().code;
}

TEST(IoTest, ConnectToAClosedPortIsRefused) {
    Runtime rt = make_runtime();
    sockaddr_in addr;
    {
        // Gives a port that was just free to bind. The address is copied out before the listener
        // closes at the end of this block, so nothing listens there when the connect goes out.
        Listener l = listen_loopback();
        addr = l.addr;
    }
    EXPECT_EQ(testing::drive(rt, connect_refused(addr)), ECONNREFUSED);
}

// Creates all the operations first and awaits them together, so that they are in flight at once
// instead of one by one. The count of successes exposes any that failed.
Task<std::size_t> many_nops(std::size_t n) {
    std::vector<Task<Result<void, SysError>>> ops;
    for (std::size_t i = 0; i < n; ++i) ops.push_back(nop());
    std::vector<Result<void, SysError>> done = co_await when_all(std::move(ops));
    std::size_t ok = 0;
    for (auto& r : done) ok += r.has_value() ? 1 : 0;
    co_return ok;
}

TEST(IoTest, MoreOperationsInFlightThanRingEntries) {
    Runtime rt = make_runtime();
    EXPECT_EQ(testing::drive(rt, many_nops(10000)), 10000u);
}

// Counts destructions. As a local of a coroutine, it goes when the frame is destroyed, even if the
// coroutine is never resumed.
struct Guard {
    int* count;
    ~Guard() { ++*count; }
};

// `started` points into start_readers' frame, so it may be used only before the read suspends;
// that frame is gone by the time the runtime is torn down. `destroyed` belongs to the test and
// stays valid.
Task<void> read_forever(int fd, int* started, int* destroyed) {
    Guard g{destroyed};
    ++*started;
    std::vector<std::byte> buf(8);
    auto r = co_await read_at(fd, buf, 0);
    (void)r;
    // Teardown has to destroy the frame where it is suspended. Resuming it with a cancelled result
    // would reach this line.
    ADD_FAILURE() << "the read should never complete";
}

Task<void> start_readers(int fd, int* destroyed) {
    // Each reader raises this just before its read, with no suspension in between. Once it is 2,
    // both reads have been issued, and returning leaves them pending.
    int started = 0;
    spawn(read_forever(fd, &started, destroyed));
    spawn(read_forever(fd, &started, destroyed));
    while (started < 2) co_await sleep(1ms);
}

TEST(IoTest, DestroyingTheRuntimeCancelsInFlightOperations) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    int destroyed = 0;
    {
        Runtime rt = make_runtime();
        rt.block_on(start_readers(p[0], &destroyed));
        // The spawned readers outlive the block_on that started them; only the Runtime's
        // destructor, at the end of this block, may destroy their frames.
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 2);
    ::close(p[0]);
    ::close(p[1]);
}

// The write end of a pipe closed detached; the read end then sees the end of the stream.
Task<size_t> close_then_read(int write_end, int read_end) {
    close_detached(Fd(write_end));
    std::byte buf[8];
    auto n = co_await read_at(read_end, buf, 0);
    // An error becomes 999 so that it cannot pass for the 0 bytes that mark the end of the stream.
    co_return n ? *n : size_t{999};
}

// Awaits nothing after queueing the close, so no later operation of this coroutine can carry it
// out to the kernel.
Task<void> close_and_leave(int write_end) {
    close_detached(Fd(write_end));
    close_detached(Fd());  // an empty descriptor is ignored
    co_return;
}

TEST(IoTest, DetachedCloseGoesOutWithTheNextSubmissionOrAtTeardown) {
    {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        Runtime rt = make_runtime();
        // Only the detached close can end this read.
        EXPECT_EQ(testing::drive(rt, close_then_read(p[1], p[0])), 0u);
        ::close(p[0]);
    }
    {
        int p[2];
        // O_NONBLOCK keeps the final read from hanging: if the write end were still open, it would
        // return -1 with EAGAIN, while 0 means the write end is closed.
        ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        {
            Runtime rt = make_runtime();
            rt.block_on(close_and_leave(p[1]));
        }
        // Queued when the loop stopped, submitted when the runtime went away.
        char c;
        EXPECT_EQ(::read(p[0], &c, 1), 0);
        ::close(p[0]);
    }
}

cpu_set_t affinity_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::pthread_getaffinity_np(::pthread_self(), sizeof(set), &set);
    return set;
}

Task<int> blocking_sum(std::thread::id* worker) {
    std::vector<Task<int>> calls;
    for (int i = 1; i <= 3; ++i) {
        // `i` is captured by value because the calls outlast the loop step that made them. The
        // results 10, 20 and 30 add up to the 60 the test expects.
        calls.push_back(run_blocking([i, worker] {
            *worker = std::this_thread::get_id();
            return i * 10;
        }));
    }
    std::vector<int> got = co_await when_all(std::move(calls));
    co_return got[0] + got[1] + got[2];
}

// Reads the worker's CPU set first, then the loop thread's, and compares the two as whole sets.
Task<bool> affinity_on_worker() {
    cpu_set_t set = co_await run_blocking([] { return affinity_of_this_thread(); });
    cpu_set_t mine = affinity_of_this_thread();
    co_return CPU_EQUAL(&set, &mine);
}

TEST(RunBlockingTest, RunsOffTheLoopThreadAndKeepsAffinity) {
    {
        Runtime rt = make_runtime();
        std::thread::id worker;
        EXPECT_EQ(testing::drive(rt, blocking_sum(&worker)), 60);
        EXPECT_NE(worker, std::this_thread::get_id());
    }
    // Pin the loop thread to one CPU; the worker, started afterwards, must share it.
    cpu_set_t saved = affinity_of_this_thread();
    int cpu = -1;
    // Takes the first CPU this thread is allowed to use. CPU 0 may be outside the set, for example
    // in a container, and pinning to it would fail.
    for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i) {
        if (CPU_ISSET(i, &saved)) cpu = i;
    }
    ASSERT_TRUE(bind_cpu(static_cast<std::size_t>(cpu)));
    {
        // Built only after the pinning, so that its worker starts from the narrowed CPU set.
        Runtime rt = make_runtime();
        EXPECT_TRUE(testing::drive(rt, affinity_on_worker()));
    }
    ::pthread_setaffinity_np(::pthread_self(), sizeof(saved), &saved);
}

TEST(BindCpuTest, OutOfRangeIdAndPinnedEvent) {
    // One past the last id a glibc cpu_set_t can hold, 0 to 1023.
    auto r = bind_cpu(1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cpu id out of range for CpuSet");
    EXPECT_FALSE(r.error().cause.has_value());

    cpu_set_t saved = affinity_of_this_thread();
    int cpu = 0;
    while (!CPU_ISSET(cpu, &saved)) ++cpu;
    // Set before the capture starts, so that the info line from bind_cpu passes the filter
    // whatever the environment asks for.
    log::configure(*log::Filter::parse("info"), false);
    ::testing::internal::CaptureStdout();
    auto ok = bind_cpu(static_cast<std::size_t>(cpu));
    std::string out = ::testing::internal::GetCapturedStdout();
    log::configure_from_env();
    ::pthread_setaffinity_np(::pthread_self(), sizeof(saved), &saved);
    // Checked only after the capture, the log settings and the affinity are restored, because a
    // failed ASSERT leaves the test at once and would carry the changed state into later tests.
    ASSERT_TRUE(ok);
    EXPECT_NE(out.find("  INFO zendrovad: thread pinned to cpu cpu=" + std::to_string(cpu) + "\n"),
              std::string::npos)
        << out;
}

Task<int> read_one_byte(int fd) {
    std::vector<std::byte> buf(1);
    auto r = co_await read_at(fd, buf, 0);
    co_return r ? 1 : 2;
}

// Starts a read that never completes, and one task that never starts; the handles
// outlive the runtime.
Task<bool> start_joinable_read(JoinHandle<int>** out, JoinHandle<int>** unstarted, int fd) {
    *out = new JoinHandle<int>(spawn_joinable(read_one_byte(fd)));
    // Gives the first task time to start and suspend in its read. The second is spawned after this
    // and followed by no further wait, so it is still unstarted when block_on returns.
    co_await sleep(1ms);
    *unstarted = new JoinHandle<int>(spawn_joinable(read_one_byte(fd)));
    co_return (*out)->is_finished();
}

TEST(JoinHandleTeardownTest, PendingTaskReportsCancelled) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    JoinHandle<int>* handle = nullptr;
    JoinHandle<int>* unstarted = nullptr;
    {
        Runtime rt = make_runtime();
        // False shows that the first read was pending when the loop stopped, so the finished state
        // seen below comes from the teardown.
        EXPECT_FALSE(rt.block_on(start_joinable_read(&handle, &unstarted, p[0])));
    }
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(unstarted, nullptr);
    // Asked after the Runtime is gone: a handle has to stay usable and report an end both for a
    // task stopped in mid-read and for one that never ran.
    EXPECT_TRUE(handle->is_finished());
    EXPECT_TRUE(unstarted->is_finished());
    // The handles were allocated with new so that they could outlive the coroutine and the
    // Runtime; the test owns them and deletes them here.
    delete handle;
    delete unstarted;
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace zendrova_io
