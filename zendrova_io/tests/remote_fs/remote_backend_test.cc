/*
 * Runs a RemoteBackend over a PeerClient against servers on loopback and checks what its callers
 * get back: values, error kinds and texts, and the change in the call metrics. The peer is either
 * a scripted handler that gives a fixed reply, or a DiskServer whose disks are then inspected
 * through the local file system. Each call is a coroutine driven to its end on a Runtime, so the
 * assertions look at finished results. The fixture keeps one PeerClient and hands it to each
 * backend it makes, so a test that starts a second server must clear that client first.
 */
#include "zendrova_io/remote_fs/remote_backend.h"

#include "http/test_certs.h"
#include "remote_fs/rpc_test_server.h"
#include "remote_fs/streams.h"
#include "support/files.h"
#include "support/runtime_support.h"
#include "zendrova_io/net_metrics.h"
#include "zendrova_io/remote_fs/peer_client.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/stream/adapters.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <deque>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zendrova_io::remote_fs {
namespace {

using namespace std::chrono_literals;
using rpc::Request;
using rpc::Response;
using rpc::WireError;
using testing::DiskServer;
using testing::TestServer;

// Dereferences the encoding result unchecked, so it is meant for replies that are known to encode.
std::vector<uint8_t> encoded(const Response& r) { return *rpc::encode(r); }

// A peer that answers every request with `status` and `body`.
std::function<http::Handler()> canned(int status, std::vector<uint8_t> body) {
    // There are two layers: the outer lambda is a factory that makes a handler, the inner one
    // answers requests. Both capture by value because canned's own parameters are gone by the time
    // a request arrives.
    return [status, body] {
        return [status, body](http::Request) -> Task<http::Response> {
            http::Response resp = http::Response::with_status(status);
            resp.body = http::Body::full(Bytes::copy_from(body));
            co_return resp;
        };
    };
}

// Port 0 is a valid argument too: the silent-peer test binds to it to have the kernel choose a
// port.
sockaddr_storage loopback(uint16_t port) {
    return *http::parse_socket_addr("127.0.0.1:" + std::to_string(port));
}

// A port nothing listens on: bound and closed again.
uint16_t closed_port() {
    // The socket is bound but never put into the listening state, and that is why a later connect
    // to its port is refused instead of left waiting.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port field keeps the zero from the initialiser, which asks bind for a free port.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // bind does not report the port it picked, so the address is read back. The value is in
    // network byte order and must be converted before it is returned.
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The number stays in the local address after the socket is closed, so it can still be
    // returned here.
    return ntohs(a.sin_port);
}

// A snapshot of one metric cell, for deltas (the registry is process-wide).
struct Cell {
    // The counters grow for the life of the process and other tests add to them. Only the
    // difference between two snapshots taken around a call means anything, so no test compares an
    // absolute value.
    uint64_t ops, errors, bytes;
    static Cell of(net_metrics::CallClass c) {
        // Reads the cell for the H2 transport only; a call counted under another transport would
        // not show in the deltas.
        const auto& cell = net_metrics::REGISTRY.cell(net_metrics::NetTransport::H2, c);
        return {cell.ops.load(), cell.errors.load(), cell.bytes.load()};
    }
};

// Shared base of the tests that talk to a peer. It owns the runtime the calls are driven on and
// the client they go through.
class RemoteFsTest : public ::testing::Test {
protected:
    // Turns an asynchronous call into a plain value: the task is driven on the fixture's runtime
    // and its result returned, so the test body itself need not be a coroutine.
    template <class T>
    T run(Task<T> task) {
        return testing::drive(rt_, std::move(task));
    }
    // A client whose PING deadlines are generous: a peer under the sanitizers on a starved
    // machine, taking in a large body, must not look frozen. The test of a silent peer sets
    // its own.
    std::shared_ptr<RemoteBackend> backend(sockaddr_storage addr, uint16_t disk = 0) {
        // The address counts only while no client exists. Once peer_ is set, a different address
        // passed here is ignored, so a loop that starts a new server per case must reset peer_, or
        // its calls would still go to the previous port. A test that wants its own options sets
        // peer_ before calling this.
        if (!peer_) {
            http::ClientOptions options;
            options.ping_timeout = 30s;
            options.ping_timeout_in_flight = 60s;
            peer_ = make_rc<PeerClient>(addr, nullptr, std::nullopt, options);
        }
        // Backends for different disks share the one client and differ only in the disk number, so
        // state held by the client is common to them.
        return std::make_shared<RemoteBackend>(peer_, disk);
    }

    // Declared before peer_, so it is destroyed after it: the client is released while the runtime
    // still exists.
    Runtime rt_ = testing::make_runtime();
    Rc<PeerClient> peer_;
};

// No server is needed, since labels and URLs are built from the address alone. The null second
// argument gives the http scheme; the TLS test passes a connector there and gets https.
TEST_F(RemoteFsTest, LabelsNameTheBaseAndTheDisk) {
    auto v4 = *http::parse_socket_addr("10.0.0.2:9000");
    auto v6 = *http::parse_socket_addr("[::1]:9000");
    auto peer = make_rc<PeerClient>(v4, nullptr);
    EXPECT_EQ(RemoteBackend(peer, 0).label(), "remote:http://10.0.0.2:9000/d0");
    EXPECT_EQ(RemoteBackend(peer, 12).label(), "remote:http://10.0.0.2:9000/d12");
    // The IPv6 address keeps its brackets, without which the colons of the address and of the port
    // could not be told apart.
    EXPECT_EQ(PeerClient(v6, nullptr).base(), "http://[::1]:9000");
    // The path is given without a leading slash, and url puts the one slash between base and path.
    EXPECT_EQ(peer->url("v1/rpc"), "http://10.0.0.2:9000/v1/rpc");
}

// An unregistered code such as 599 still gives a usable text, with the number first and a
// placeholder for the phrase.
TEST(StatusTextTest, RegisteredPhraseOrUnknown) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// How each kind of peer answer reaches the caller of a unary operation.
TEST_F(RemoteFsTest, UnaryRepliesMapToResultsAndErrors) {
    // An empty string stands for success. Outside 2xx, an encoded Err in the body decides the
    // error, and anything else falls back to the status line, so a 404 carrying Ok still fails.
    // Within 200 the variant must fit the call: Ok satisfies make_vol but is a decode error for
    // stat_vol, and Vol does the reverse. An empty 200 body is a decode error, not a success.
    const struct {
        const char* name;
        int status;
        std::vector<uint8_t> body;
        // The outcome of make_vol (a unit reply) and of stat_vol (a value reply).
        std::string make_vol;
        std::string stat_vol;
    } cases[] = {
        {"503 empty",
         503,
         {},
         "io: rpc http status: 503 Service Unavailable",
         "io: rpc http status: 503 Service Unavailable"},
        {"599 empty",
         599,
         {},
         "io: rpc http status: 599 <unknown status code>",
         "io: rpc http status: 599 <unknown status code>"},
        {"500 kept kind", 500, encoded(Response::Err{WireError::VolumeNotFound{"b"}}),
         "volume not found: b", "volume not found: b"},
        {"500 other", 500, encoded(Response::Err{WireError::Other{"x"}}), "decode: x", "decode: x"},
        {"404 with Ok", 404, encoded(Response::Ok{}), "io: rpc http status: 404 Not Found",
         "io: rpc http status: 404 Not Found"},
        {"200 empty", 200, {}, "decode: " + rpc::eof_text(1), "decode: " + rpc::eof_text(1)},
        {"200 Err", 200, encoded(Response::Err{WireError::VolumeExists{"b"}}),
         "volume already exists: b", "volume already exists: b"},
        {"200 Ok", 200, encoded(Response::Ok{}), "", "decode: unexpected response variant: Ok"},
        {"200 Vol", 200, encoded(Response::Vol{VolInfo{"b"}}),
         "decode: unexpected response variant: Vol(VolInfo { name: \"b\" })", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a server of its own, on a port of its own, because the canned reply is
        // fixed when the server is made.
        TestServer server(canned(c.status, c.body));
        // Drops the client of the previous case, so that backend() makes one for the new port.
        peer_ = Rc<PeerClient>();
        auto disk = backend(loopback(server.port()));
        auto made = run(disk->make_vol("b"));
        EXPECT_EQ(made ? "" : made.error().message(), c.make_vol);
        // The same server answers this call with the same bytes; only the reply type the caller
        // expects has changed.
        auto stat = run(disk->stat_vol("b"));
        EXPECT_EQ(stat ? "" : stat.error().message(), c.stat_vol);
    }
}

// The table above compares texts only. Callers branch on the kind, so this checks that
// VolumeExists arrives as that kind and not as a general error with a matching text.
TEST_F(RemoteFsTest, KeptErrorKindsSurviveTheWire) {
    TestServer server(canned(200, encoded(Response::Err{WireError::VolumeExists{"b"}})));
    auto made = run(backend(loopback(server.port()))->make_vol("b"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), IoErrorKind::VolumeExists);
}

TEST_F(RemoteFsTest, LockRepliesAreAnswersNotErrors) {
    // Each reply is offered to both calls. Granted and denied are the two answers to an acquire,
    // refreshed and not found the two answers to a refresh. A reply that belongs to the other call
    // is a decode error, so a mixed-up answer is never taken for true or false.
    const struct {
        Response reply;
        std::string acquire;  // "true", "false" or the error text
        std::string refresh;
    } cases[] = {
        {Response::LockGranted{}, "true", "decode: unexpected response variant: LockGranted"},
        {Response::LockDenied{}, "false", "decode: unexpected response variant: LockDenied"},
        {Response::LockRefreshed{}, "decode: unexpected response variant: LockRefreshed", "true"},
        {Response::LockNotFound{}, "decode: unexpected response variant: LockNotFound", "false"},
        {Response::Ok{}, "decode: unexpected response variant: Ok",
         "decode: unexpected response variant: Ok"},
    };
    // Folds the three outcomes into one string, so that a denied lock ("false") cannot be confused
    // with a failed call (the error text).
    const auto text = [](const Result<bool, IoError>& r) {
        return r ? std::string(*r ? "true" : "false") : r.error().message();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rpc::debug_text(c.reply));
        TestServer server(canned(200, encoded(c.reply)));
        // Needed for each case, as the server and its port are new.
        peer_ = Rc<PeerClient>();
        auto disk = backend(loopback(server.port()));
        EXPECT_EQ(text(run(disk->lock_acquire("r", "u", 30000))), c.acquire);
        EXPECT_EQ(text(run(disk->lock_refresh("r", "u"))), c.refresh);
    }
}

// A lock request leaves out the wall-clock deadline: a receiver that still compares it with
// its own clock then has nothing to refuse the request for.
TEST_F(RemoteFsTest, ALockRequestCarriesNoClock) {
    // Shared ownership lets the factory, the handlers and the test see the same list, although the
    // lambdas are copied.
    auto sent = std::make_shared<std::vector<Request>>();
    TestServer server([sent] {
        return [sent](http::Request req) -> Task<http::Response> {
            // The body is read in full before the reply is made, so the request is already in the
            // list when the caller gets its answer.
            auto reading = testing::read_body(*req.body);
            auto body = co_await std::move(reading);
            if (body) {
                // A request that does not decode is left out of the list, and the size check at
                // the end of the test then fails.
                if (auto r = rpc::decode<Request>(*body)) sent->push_back(std::move(*r));
            }
            http::Response resp = http::Response::with_status(200);
            resp.body = http::Body::full(Bytes::copy_from(encoded(Response::LockGranted{})));
            co_return resp;
        };
    });
    auto granted = run(backend(loopback(server.port()))->lock_acquire("obj:b/k", "u", 30000));
    ASSERT_TRUE(granted) << granted.error().message();
    EXPECT_TRUE(*granted);
    // Exactly one entry also shows that a single acquire sends a single request.
    ASSERT_EQ(sent->size(), 1u);
    // Compares the whole request, so a change in another field would show as well. The last field
    // is the deadline, which must be absent.
    EXPECT_EQ((*sent)[0], Request(Request::LockAcquire{"obj:b/k", "u", 30000, std::nullopt}));
}

TEST_F(RemoteFsTest, EndpointQueryRefusesTheAttachReply) {
    // RdmaAttached is a valid reply of the protocol, but not the answer to an endpoint query, so
    // it must be refused and not read as an empty list.
    TestServer server(canned(200, encoded(Response::RdmaAttached{})));
    auto got = run(backend(loopback(server.port()))->get_rdma_endpoints());
    ASSERT_FALSE(got);
    // Only the start of the text is compared, which leaves the test independent of whatever the
    // debug text prints after the variant's name.
    EXPECT_EQ(got.error().message().rfind("decode: unexpected response variant: RdmaAttached", 0),
              0u);
}

TEST_F(RemoteFsTest, DeleteBatchResultsFollowThePaths) {
    {
        // The reply holds one entry per path in the order of the request, and an empty entry means
        // that the path was deleted. Here only the middle path failed, so results 0 and 2 are
        // successes and result 1 carries the error.
        TestServer server(
            canned(200, encoded(Response::DeleteBatchResult{
                            {std::nullopt, WireError::FileNotFound{"v", "p"}, std::nullopt}})));
        auto got = run(backend(loopback(server.port()))
                           ->delete_batch("v", {"a", "p", "c"}, true, std::vector<WriteLock>(3)));
        // The call as a whole succeeds although one path failed; the failure sits in that path's
        // own result.
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->size(), 3u);
        EXPECT_TRUE((*got)[0]);
        ASSERT_FALSE((*got)[1]);
        EXPECT_EQ((*got)[1].error().kind(), IoErrorKind::FileNotFound);
        EXPECT_EQ((*got)[1].error().message(), "file not found: v/p");
        EXPECT_TRUE((*got)[2]);
    }
    // The reply has two entries, while the request names one path and then three. With too many or
    // too few entries the results cannot be matched to paths, so the whole call fails and no
    // partial list is returned.
    for (size_t paths : {1, 3}) {
        SCOPED_TRACE(paths);
        TestServer server(
            canned(200, encoded(Response::DeleteBatchResult{{std::nullopt, std::nullopt}})));
        // The client left by the block above, or by the previous round, points at a server that is
        // gone.
        peer_ = Rc<PeerClient>();
        auto got = run(backend(loopback(server.port()))
                           ->delete_batch("v", std::vector<std::string>(paths, "k"), true,
                                          std::vector<WriteLock>(paths)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), IoErrorKind::Decode);
    }
    {
        // An Err in place of the batch result concerns the request as a whole and becomes the
        // error of the call, not of a path.
        TestServer server(canned(200, encoded(Response::Err{WireError::Other{"x"}})));
        peer_ = Rc<PeerClient>();
        auto got = run(backend(loopback(server.port()))
                           ->delete_batch("v", {"a"}, true, std::vector<WriteLock>(1)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "decode: x");
    }
}

// A lazily made reply body: `size` zero bytes in chunks of 1 MiB.
class ZeroStream final : public ByteStream {
public:
    // The size is the exact number of bytes handed out over the life of the stream.
    explicit ZeroStream(uint64_t size) : left_(size) {}
    Task<Result<Bytes, IoError>> read() override {
        // Takes a full chunk while enough is left, then the remainder, and after that zero bytes,
        // which gives an empty chunk. For 67108865 bytes that is 64 chunks of 1 MiB, one chunk of
        // 1 byte, then empty ones.
        const uint64_t n = std::min<uint64_t>(left_, 1 << 20);
        left_ -= n;
        co_return Bytes::from_vector(std::vector<uint8_t>(n));
    }

private:
    uint64_t left_;
};

TEST_F(RemoteFsTest, UnaryReplyIsCapped) {
    TestServer server([] {
        return [](http::Request) -> Task<http::Response> {
            http::Response resp;
            // One byte over the cap is the smallest reply that must be refused. The stream makes
            // its bytes as they are read, so the server never holds the whole body in memory.
            resp.body = http::Body::stream(std::make_unique<ZeroStream>(kMaxUnaryReply + 1),
                                           kMaxUnaryReply + 1);
            co_return resp;
        };
    });
    auto got = run(backend(loopback(server.port()))->list_vols());
    ASSERT_FALSE(got);
    // The refusal is an Io error and not a Decode one: the reply is rejected for its size,
    // whatever its bytes would decode to. The text names the limit in bytes.
    EXPECT_EQ(got.error().kind(), IoErrorKind::Io);
    EXPECT_NE(got.error().message().find("67108864"), std::string::npos) << got.error().message();
}

TEST_F(RemoteFsTest, RefusedConnectionKeepsItsKindAndCountsOneFailure) {
    const Cell before = Cell::of(net_metrics::CallClass::Unary);
    auto got = run(backend(loopback(closed_port()))->disk_info());
    ASSERT_FALSE(got);
    // The operating system error stays reachable under the added "connect failed" text, so a
    // caller can tell a refused connection from other failures without parsing messages.
    const OsError* os = got.error().os_error();
    ASSERT_NE(os, nullptr) << got.error().message();
    EXPECT_EQ(os->kind(), OsErrorKind::ConnectionRefused) << got.error().message();
    EXPECT_EQ(got.error().message().rfind("io: connect failed: ", 0), 0u) << got.error().message();
    const Cell after = Cell::of(net_metrics::CallClass::Unary);
    // A call that never got a connection still counts as one operation and one error. The byte
    // counter stays put, because nothing was exchanged.
    EXPECT_EQ(after.ops - before.ops, 1u);
    EXPECT_EQ(after.errors - before.errors, 1u);
    EXPECT_EQ(after.bytes, before.bytes);
}

TEST_F(RemoteFsTest, SilentPeerTimesOutWithTheTimedOutKind) {
    // A listener that never accepts: the connection completes in the kernel, the peer's
    // SETTINGS never come.
    auto l = http::bind_reuseport(loopback(0), {"zendrova_io::test", "bound"});
    // The listener has to stay in scope to the end of the test. If it were closed, connections
    // would be refused at once and the time-out would never be reached.
    ASSERT_TRUE(l);
    // It was bound to port 0, so the port the kernel chose is read from the bound address.
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(&l->local_addr())->sin_port);
    http::ClientOptions options;
    // Long enough that "at once" (below half of it) holds on a starved machine too.
    options.connect_timeout = 1s;
    // Much longer than the test takes, so the second call falls within the time the peer is held
    // unresponsive and does not start a new probe.
    options.reprobe_interval = 10s;
    // Set by hand so that backend() keeps these short time-outs and does not build a client with
    // its own.
    peer_ = make_rc<PeerClient>(loopback(port), nullptr, std::nullopt, options);
    // The first call waits out the connect time-out; the peer is then held unresponsive,
    // and the calls of every disk and the lock table fail at once with the same kind.
    auto disk = backend(loopback(port), 3);
    // This call is the one that pays the full connect time-out and finds out that the peer is
    // silent.
    auto got = run(disk->disk_info());
    ASSERT_FALSE(got);
    const OsError* os = got.error().os_error();
    ASSERT_NE(os, nullptr) << got.error().message();
    EXPECT_EQ(os->kind(), OsErrorKind::TimedOut) << got.error().message();
    const MonoTime start = std::chrono::steady_clock::now();
    // Another disk number and another kind of call, yet the same client: what the first call
    // learnt applies to the peer, not to disk 3 alone.
    auto lock = run(backend(loopback(port), 0)->lock_acquire("obj:b/k", "owner", 30000));
    ASSERT_FALSE(lock);
    // Half of 1 s is 500 ms. A call that waited out a connect time-out of its own would take at
    // least twice that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, options.connect_timeout / 2)
        << "should fail at once";
    os = lock.error().os_error();
    ASSERT_NE(os, nullptr) << lock.error().message();
    EXPECT_EQ(os->kind(), OsErrorKind::TimedOut) << lock.error().message();
    // This text differs from that of a time-out the call waited for itself, so it confirms that
    // the call was turned away early.
    EXPECT_EQ(lock.error().message().rfind("io: peer not answering: ", 0), 0u)
        << lock.error().message();
}

// Ties the call to the scope from inside a coroutine of its own, which can then be spawned. The
// scope is a bare pointer and must outlive the returned task.
Task<Result<DiskInfo, IoError>> under(CancelScope* scope, Task<Result<DiskInfo, IoError>> call) {
    co_return co_await call.under_scope(scope);
}

// disk_info on `disk`, cancelled by its caller after `after`.
Task<Result<DiskInfo, IoError>> cancelled_after(std::shared_ptr<RemoteBackend> disk,
                                                Duration after) {
    // Lives in this coroutine's frame, and the spawned call points to it. The join below comes
    // before the frame ends, so the pointer stays valid for as long as the call runs.
    CancelScope scope;
    auto calling = spawn_joinable(under(&scope, disk->disk_info()));
    // The delay lets the request get under way, so that the cancellation meets a call in flight.
    co_await sleep(after);
    scope.cancel();
    auto joined = co_await calling;
    // There are two layers of result: the outer one says whether the spawned task could be joined,
    // the inner one is the outcome of disk_info. Only the inner one can carry the cancelled error
    // the test looks for.
    if (!joined) co_return unexpected(IoError::io_custom(OsErrorKind::Other, "join failed"));
    co_return std::move(*joined);
}

// A call its caller cancels (the request it serves lost its client) fails with its own
// kind, which says nothing of the peer, and counts no internode error.
TEST_F(RemoteFsTest, ACallItsCallerCancelledIsCancelledNotAFault) {
    // The handler would answer after 1 s, well after the cancellation at 50 ms, so the reply
    // cannot win the race.
    TestServer server([] {
        return [](http::Request) -> Task<http::Response> {
            co_await sleep(1s);
            co_return http::Response::with_status(200);
        };
    });
    auto disk = backend(loopback(server.port()));
    const Cell before = Cell::of(net_metrics::CallClass::Unary);
    auto got = run(cancelled_after(disk, 50ms));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().cancelled()) << got.error().message();
    const Cell after = Cell::of(net_metrics::CallClass::Unary);
    // The cancelled call is still counted as an operation; only the error counter must stay as it
    // was.
    EXPECT_EQ(after.ops - before.ops, 1u);
    EXPECT_EQ(after.errors, before.errors);
}

// A write of a few bytes to "vol"/"f": the error of its first failing step.
Task<Result<void, IoError>> write_few(std::shared_ptr<RemoteBackend> d) {
    // The declared size of 5 is the length of "hello", so a length mismatch cannot be the reason
    // for a failure.
    auto creating = d->create_file_writer("vol", "f", 5);
    ZV_CO_TRY(ByteSinkPtr sink, co_await std::move(creating));
    auto writing = sink->write_all(Bytes::copy_from(std::string_view("hello")));
    ZV_CO_TRY_VOID(co_await std::move(writing));
    auto finishing = sink->finish();
    co_return co_await std::move(finishing);
}

// A peer that gave up waiting for a request's body (408: this node stalled while it sent
// it) fails every kind of call as this node's stall, never as an answer of its disk.
TEST_F(RemoteFsTest, APeerThatGaveUpOnAStalledBodyFailsTheCallAsAStall) {
    // The same Err under status 500 would come out as a "decode:" error, as the table of unary
    // replies shows. Here the status 408 decides, and the peer's text is kept only as detail.
    TestServer server(canned(
        408,
        encoded(Response::Err{WireError::Other{"io: request body stalled for more than 5 ms"}})));
    auto disk = backend(loopback(server.port()));
    // The three kinds of call must give the same kind of error, so they share one check. It looks
    // for both parts of the message: who stalled, and what the peer said.
    const auto check = [](const char* call, const IoError& e) {
        SCOPED_TRACE(call);
        const OsError* os = e.os_error();
        ASSERT_NE(os, nullptr) << e.message();
        EXPECT_EQ(os->kind(), OsErrorKind::Stalled) << e.message();
        EXPECT_NE(e.message().find("this node stalled"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("request body stalled for more than 5 ms"), std::string::npos)
            << e.message();
    };
    auto made = run(disk->make_vol("vol"));
    ASSERT_FALSE(made);
    check("unary", made.error());
    // The refusal may show in write_all or only in finish, depending on timing. write_few returns
    // whichever error comes first, so the test holds either way.
    auto wrote = run(write_few(disk));
    ASSERT_FALSE(wrote);
    check("stream write", wrote.error());
    // For a read, the status is known before any data flows, so opening the stream already fails.
    auto read = run(disk->read_file_stream("vol", "f", 0, 5));
    ASSERT_FALSE(read);
    check("stream read", read.error());
}

// The error counter is about the exchange between nodes. A peer that answers 200 with a storage
// error did its part, so the caller sees a failure while the metrics count a good call with bytes.
TEST_F(RemoteFsTest, StorageErrorIn2xxCountsAsSuccess) {
    TestServer server(canned(200, encoded(Response::Err{WireError::Other{"x"}})));
    auto disk = backend(loopback(server.port()));
    const Cell before = Cell::of(net_metrics::CallClass::Unary);
    EXPECT_FALSE(run(disk->make_vol("b")));
    const Cell after = Cell::of(net_metrics::CallClass::Unary);
    EXPECT_EQ(after.ops - before.ops, 1u);
    EXPECT_EQ(after.errors, before.errors);
    EXPECT_GT(after.bytes, before.bytes);
}

TEST_F(RemoteFsTest, UnencodableRequestIsNotSent) {
    // The server would answer Ok to anything, so a request that did go out would make the call
    // succeed and fail the test.
    TestServer server(canned(200, encoded(Response::Ok{})));
    const Cell before = Cell::of(net_metrics::CallClass::Unary);
    // The byte 0xff never occurs in valid UTF-8, so this name cannot be encoded as a string.
    auto made = run(backend(loopback(server.port()))->make_vol("bad\xff"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), IoErrorKind::Encode);
    const Cell after = Cell::of(net_metrics::CallClass::Unary);
    // The failure comes before the exchange starts, so not even an operation is counted, unlike a
    // refused connection.
    EXPECT_EQ(after.ops, before.ops);
    EXPECT_EQ(after.bytes, before.bytes);
}

// ---- against a peer that runs the real dispatch over local disks ----

class RemoteDiskTest : public RemoteFsTest {
protected:
    // Two disks are the least that can show a call landing on the right one and leaving the other
    // alone.
    RemoteDiskTest() : server_(2) {}
    // One server lives as long as the test, so the cached client stays right and needs no reset.
    // The index is passed on unchecked, which lets a test ask for a disk that does not exist.
    std::shared_ptr<RemoteBackend> disk(uint16_t i) { return backend(server_.addr(), i); }
    // As a member of the derived class it is destroyed before the base's client and runtime.
    DiskServer server_;
};

TEST_F(RemoteDiskTest, OperationsReachTheAddressedDisk) {
    auto d1 = disk(1);
    ASSERT_TRUE(run(d1->make_vol("vol")));
    EXPECT_TRUE(std::filesystem::is_directory(server_.root(1) + "/vol"));
    // Looking at the other disk's root as well would reveal a request whose disk number was
    // dropped and taken as 0.
    EXPECT_FALSE(std::filesystem::exists(server_.root(0) + "/vol"));
    auto again = run(d1->make_vol("vol"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), IoErrorKind::VolumeExists);

    // The directory "dir" was never created, so the write has to make the parents of the file too.
    ASSERT_TRUE(run(d1->write_file("vol", "dir/f", Bytes::copy_from(std::string_view("hello")))));
    // The result has two levels: the call can fail, and a successful call can still find no file.
    // Both are tested before the contents are used.
    auto read = run(d1->read_file("vol", "dir/f"));
    ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().message());
    EXPECT_EQ((*read)->as_string_view(), "hello");
    // A missing file is an empty success here, while read_file_stream and the volume calls report
    // what is missing as an error.
    auto missing = run(d1->read_file("vol", "nope"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto names = run(d1->list_dir("vol", "dir", 0));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"f"});

    // On a fresh disk there is no format yet, and that too is reported as absent, not as a
    // failure.
    auto format = run(d1->read_format());
    ASSERT_TRUE(format);
    EXPECT_FALSE(*format);

    // Making a backend for disk 7 of 2 succeeds; the index is refused only when a call is made
    // through it.
    auto out_of_range = run(disk(7)->stat_vol("vol"));
    ASSERT_FALSE(out_of_range);
    EXPECT_NE(out_of_range.error().message().find("out of range"), std::string::npos)
        << out_of_range.error().message();
}

TEST_F(RemoteDiskTest, LocksReachThePeersTable) {
    auto d0 = disk(0);
    auto a = run(d0->lock_acquire("res", "me", 30000));
    ASSERT_TRUE(a);
    EXPECT_TRUE(*a);
    // The lock is held by "me", so a second owner gets a plain false, not an error.
    auto b = run(d0->lock_acquire("res", "other", 30000));
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
    // A refresh works for the holder only: "other" never got the lock and has nothing to extend.
    auto refreshed = run(d0->lock_refresh("res", "other"));
    ASSERT_TRUE(refreshed);
    EXPECT_FALSE(*refreshed);
    ASSERT_TRUE(run(d0->lock_release("res", "me")));
    // The same request that was denied above now succeeds, which shows that the release took
    // effect in the peer's table.
    auto c = run(d0->lock_acquire("res", "other", 30000));
    ASSERT_TRUE(c);
    EXPECT_TRUE(*c);
}

Task<Result<std::string, IoError>> read_range(std::shared_ptr<RemoteBackend> d, uint64_t offset,
                                              uint64_t length) {
    // Opening and reading can each fail, and either error is returned as it is. Callers that
    // expect a bad status see it from the opening, and those that expect a wrong length see it
    // from the reading.
    auto opening = d->read_file_stream("vol", "f", offset, length);
    ZV_CO_TRY(ByteStreamPtr s, co_await std::move(opening));
    auto reading = testing::read_body(*s);
    ZV_CO_TRY(std::vector<uint8_t> bytes, co_await std::move(reading));
    co_return std::string(bytes.begin(), bytes.end());
}

// Writes `chunks` through a sink declared for `size` bytes and finishes it twice.
struct WriteOutcome {
    // One entry per chunk passed in, in the same order.
    std::vector<std::string> writes;  // "" for success, else the error
    std::string finish;
    std::string second_finish;
    std::string write_after_finish;
};

Task<WriteOutcome> write_through(std::shared_ptr<RemoteBackend> d, std::string path, uint64_t size,
                                 std::vector<std::string> chunks) {
    WriteOutcome out;
    auto creating = d->create_file_writer("vol", path, size);
    auto sink = co_await std::move(creating);
    // If the sink cannot be opened, the reason goes into finish and the other fields stay empty,
    // so a caller checks one field for either sort of failure.
    if (!sink) {
        out.finish = sink.error().message();
        co_return out;
    }
    const auto text = [](const Result<void, IoError>& r) {
        return r ? std::string() : r.error().message();
    };
    // Goes on after a failed write on purpose, so that a test can see what each later write
    // reports.
    for (const std::string& c : chunks) {
        auto w = (*sink)->write_all(Bytes::copy_from(std::string_view(c)));
        out.writes.push_back(text(co_await std::move(w)));
    }
    auto f = (*sink)->finish();
    out.finish = text(co_await std::move(f));
    // The second call shows whether the sink remembers its outcome or starts anew.
    auto f2 = (*sink)->finish();
    out.second_finish = text(co_await std::move(f2));
    // After finish the sink must refuse data whether or not the finish succeeded.
    auto w = (*sink)->write_all(Bytes::copy_from(std::string_view("z")));
    out.write_after_finish = text(co_await std::move(w));
    co_return out;
}

TEST_F(RemoteDiskTest, StreamsWriteAndReadBack) {
    auto d0 = disk(0);
    ASSERT_TRUE(run(d0->make_vol("vol")));
    // The peer's disk reads with O_DIRECT: ranges are whole blocks, as shards are.
    const std::string first(4096, 'a');
    const std::string second(4096, 'b');
    const Cell write_before = Cell::of(net_metrics::CallClass::WriteStream);
    // The empty chunk in the middle must neither end the body nor disturb the length: 4096 + 0 +
    // 4096 = 8192, as declared.
    auto out = run(write_through(d0, "f", 8192, {first, "", second}));
    EXPECT_EQ(out.writes, (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(out.finish, "");
    EXPECT_EQ(out.second_finish, "");
    EXPECT_EQ(out.write_after_finish, "io: write after finish");
    const Cell write_after = Cell::of(net_metrics::CallClass::WriteStream);
    // The whole stream is one operation, however many chunks it had, and its bytes are those of
    // the payload alone.
    EXPECT_EQ(write_after.ops - write_before.ops, 1u);
    EXPECT_EQ(write_after.errors, write_before.errors);
    EXPECT_EQ(write_after.bytes - write_before.bytes, 8192u);
    // Reads the file from the peer's own directory, so the check does not depend on the remote
    // read path tested next.
    EXPECT_EQ(testing::slurp(server_.root(0) + "/vol/f"), first + second);

    const Cell read_before = Cell::of(net_metrics::CallClass::ReadStream);
    auto whole = run(read_range(d0, 0, 8192));
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, first + second);
    auto part = run(read_range(d0, 4096, 4096));
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(*part, second);
    // An empty range is a valid request that yields an empty stream.
    auto none = run(read_range(d0, 0, 0));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, "");
    const Cell read_after = Cell::of(net_metrics::CallClass::ReadStream);
    // Successful stream reads add bytes but no operations to this cell. The three ranges give 8192
    // + 4096 + 0 = 12288.
    EXPECT_EQ(read_after.ops, read_before.ops);
    EXPECT_EQ(read_after.bytes - read_before.bytes, 12288u);

    auto missing = run(d0->read_file_stream("vol", "nope", 0, 4096));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), IoErrorKind::FileNotFound);
}

TEST_F(RemoteDiskTest, WrongWriteLengthsFailAndStayFailed) {
    auto d0 = disk(0);
    ASSERT_TRUE(run(d0->make_vol("vol")));
    // The sink compares the total written with the declared size: "abc" is 3 of 5, "abc" and
    // "defg" make 7 of 5, and no chunks at all are 0 of 4. A declared size of 0 with no chunks is
    // complete and must succeed.
    const struct {
        const char* name;
        uint64_t size;
        std::vector<std::string> chunks;
        std::string finish;
    } cases[] = {
        {"short", 5, {"abc"}, "io: create_file_writer: wrote 3/5"},
        {"long", 5, {"abc", "defg"}, "io: create_file_writer: wrote 7/5"},
        {"empty", 0, {}, ""},
        {"nothing of some", 4, {}, "io: create_file_writer: wrote 0/4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Cell before = Cell::of(net_metrics::CallClass::WriteStream);
        auto out = run(write_through(d0, c.name, c.size, c.chunks));
        EXPECT_EQ(out.finish, c.finish);
        // The first outcome is kept, so a caller that finishes twice cannot turn a failure into a
        // success.
        EXPECT_EQ(out.second_finish, c.finish);
        EXPECT_EQ(out.write_after_finish, "io: write after finish");
        const Cell after = Cell::of(net_metrics::CallClass::WriteStream);
        EXPECT_EQ(after.ops - before.ops, 1u);
        // A wrong length counts as an error of the one operation, and the matching empty write
        // does not.
        EXPECT_EQ(after.errors - before.errors, c.finish.empty() ? 0u : 1u);
        if (c.finish.empty()) {
            // The file exists and is empty, although no write was ever made.
            EXPECT_EQ(testing::slurp(server_.root(0) + "/vol/" + c.name), "");
        }
    }
}

// A peer that refuses a write answers at once, before it reads the body. Whether the
// refusal overtakes the writes or not, the write fails as a whole with the peer's own
// error: a write the refusal overtook reports that error, not a peer it cannot reach.
TEST_F(RemoteDiskTest, PeerRefusalOfAWriteReachesTheWritesAndFinish) {
    // 64 chunks of 64 KiB make 4 MiB, enough that the writer is still busy when the peer's answer
    // arrives.
    const std::vector<std::string> many(64, std::string(64 * 1024, 'x'));
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        bool overtaken;  // whether some write surely comes after the refusal
    } cases[] = {
        {"one byte", {"x"}, false},
        {"a body far larger than the peer's window", many, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t size = 0;
        // Declares the exact total, so the only thing wrong with the write is what the peer
        // refuses.
        for (const std::string& chunk : c.chunks) size += chunk.size();
        auto out = run(write_through(disk(0), "../escape", size, c.chunks));
        EXPECT_NE(out.finish, "");
        // These two texts would blame the connection or the client's internals and hide the reason
        // the peer gave.
        EXPECT_EQ(out.finish.find("cannot be reached"), std::string::npos) << out.finish;
        EXPECT_EQ(out.finish.find("channel closed"), std::string::npos) << out.finish;
        EXPECT_EQ(out.second_finish, out.finish);
        size_t failed = 0;
        for (const std::string& w : out.writes) {
            // Writes made before the refusal arrived may have succeeded. How many did depends on
            // timing, so only those that failed are compared.
            if (w.empty()) continue;
            ++failed;
            EXPECT_EQ(w, out.finish);
        }
        // The single byte may be accepted before the refusal arrives, so a failed write is
        // demanded of the large body only.
        if (c.overtaken) EXPECT_GT(failed, 0u);
        // Taken from the volume's directory, "../escape" would land here, directly under the
        // disk's root.
        EXPECT_FALSE(std::filesystem::exists(server_.root(0) + "/escape"));
    }
}

}  // namespace
}  // namespace zendrova_io::remote_fs

namespace zendrova_io::remote_fs {
namespace {

// With 64 chunks the body is 16 MiB. It has to be well above what the client and the stream window
// can take in together, or the writer would finish without ever waiting.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kChunks = 64;

// A peer whose stream-write handler reads nothing until the test writes a byte to `gate`,
// then counts the body and answers Ok when all of it came.
std::function<http::Handler()> gated_sink(int gate) {
    // The gate is a plain descriptor that the handler does not own; the test must keep it open
    // while the server runs.
    return [gate] {
        return [gate](http::Request req) -> Task<http::Response> {
            // Until the byte arrives the body is left unread, so the stream window fills and is
            // not given back to the sender.
            std::byte b[1];
            (void)co_await recv(gate, b);
            auto reading = testing::read_body(*req.body);
            auto body = co_await std::move(reading);
            // Checks that the full amount arrived once the peer was let go. A shortfall gives a
            // 500 and so fails the writer's finish.
            if (!body || body->size() != kChunk * kChunks) {
                co_return zendrovad::rpc_server::error_response(500,
                                                                IoError::invalid_argument("body"));
            }
            co_return zendrovad::rpc_server::rpc_ok(*rpc::encode(Response(Response::Ok{})));
        };
    };
}

// Both pointers belong to the caller, which must keep them alive until this task has ended.
Task<Result<void, IoError>> write_chunks(ByteSink* sink, size_t* accepted) {
    for (size_t i = 0; i < kChunks; ++i) {
        auto w = sink->write_all(Bytes::from_vector(std::vector<uint8_t>(kChunk, 7)));
        ZV_CO_TRY_VOID(co_await std::move(w));
        // Counted only after write_all has returned, so a chunk whose write is still waiting is
        // not included.
        ++*accepted;
    }
    auto f = sink->finish();
    co_return co_await std::move(f);
}

struct Pressure {
    // Chunks taken by write_all before the peer started to read.
    size_t accepted_while_stalled = 0;
    // The outcome of the whole upload, after the peer was released.
    Result<void, IoError> result;
};

Task<Pressure> write_against_stalled_peer(std::shared_ptr<RemoteBackend> d, int gate) {
    auto creating = d->create_file_writer("vol", "f", kChunk * kChunks);
    auto sink = co_await std::move(creating);
    if (!sink) co_return Pressure{0, zendrova_io::unexpected(sink.error())};
    size_t accepted = 0;
    // The writer runs beside this coroutine and points into its frame, at the sink and at the
    // counter. The join further down keeps both alive long enough.
    auto writer = spawn_joinable(write_chunks(sink->get(), &accepted));
    // Gives the writer time to run until it is held back. The upper bound holds even if it has not
    // got that far yet.
    co_await sleep(300ms);
    Pressure out;
    // Copied before the gate is opened, because the counter moves on as soon as the peer reads.
    out.accepted_while_stalled = accepted;
    const char go = 1;
    (void)::write(gate, &go, 1);
    // The join must come after the gate is opened: the writer can only end once the peer takes the
    // rest of the body.
    auto joined = co_await writer;
    // A failed join is folded into the same result type, so the test has one value to check.
    out.result = joined ? std::move(*joined)
                        : Result<void, IoError>(zendrova_io::unexpected(
                              IoError::invalid_argument(joined.error().message())));
    co_return out;
}

// A writer faster than its peer waits in write_all: what it has handed over stays within
// the queue, the chunk the client holds, and the peer's stream window.
TEST_F(RemoteFsTest, SlowPeerHoldsTheWriterBack) {
    // The pair is a switch between test and handler: the handler waits on one end, and the test
    // writes a byte to the other when it has seen enough.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Both ends are declared before the server and therefore closed after it is gone, so the
    // handler's descriptor stays valid.
    Fd server_end(sv[0]);
    Fd test_end(sv[1]);
    TestServer server(gated_sink(server_end.get()));
    auto out = run(write_against_stalled_peer(backend(loopback(server.port())), test_end.get()));
    // A window of 4 MiB holds 16 chunks of 256 KiB. With 8 queued and 2 more in the client's
    // hands, at most 26 of the 64 chunks can be accepted.
    const size_t window_chunks = (4u << 20) / kChunk;
    EXPECT_LE(out.accepted_while_stalled, 8 + 2 + window_chunks);
    EXPECT_LT(out.accepted_while_stalled, kChunks);
    // Once released, the same upload must run to its end: waiting slows the writer but loses
    // nothing.
    EXPECT_TRUE(out.result) << out.result.error().message();
}

// Reads a stream-read reply body of `sent` bytes when `asked` were requested.
std::string read_with_body(int status, std::string sent, uint64_t asked) {
    // Without a declared length, a short body ends cleanly on the wire.
    TestServer server([status, sent] {
        // The handler ignores the requested range and sends the same bytes each time, so the
        // client alone has to enforce the length.
        return [status, sent](http::Request) -> Task<http::Response> {
            http::Response resp = http::Response::with_status(status);
            resp.body = http::Body::stream(std::make_unique<RopeByteStream>(std::deque<Bytes>{
                                               Bytes::copy_from(std::string_view(sent))}),
                                           std::nullopt);
            co_return resp;
        };
    });
    // These are free tests without the fixture, so each call makes its own runtime and client.
    Runtime rt = testing::make_runtime();
    auto d =
        std::make_shared<RemoteBackend>(make_rc<PeerClient>(loopback(server.port()), nullptr), 0);
    auto got = testing::drive(rt, read_range(d, 0, asked));
    // The prefix keeps a successful empty read ("ok:") apart from an error text.
    return got ? "ok:" + *got : got.error().message();
}

TEST(RemoteReadStreamTest, EnforcesTheRequestedLength) {
    // The encoded error is binary. It is copied by its range and not as a C string, so zero bytes
    // in it would not cut it short.
    const std::string err_body = [] {
        auto v = encoded(Response::Err{WireError::FileNotFound{"v", "p"}});
        return std::string(v.begin(), v.end());
    }();
    // A clean end is no proof of a full body: 10 bytes of 20 leave 10 missing, and 10 bytes for 4
    // are 6 too many. When nothing was asked the extra bytes are not an error. A bad status is
    // reported from the encoded error in the body if there is one, else by its status line.
    const struct {
        const char* name;
        int status;
        std::string sent;
        uint64_t asked;
        std::string outcome;
    } cases[] = {
        {"exact", 200, "0123456789", 10, "ok:0123456789"},
        {"truncated", 200, "0123456789", 20, "io: remote stream truncated, 10 bytes missing"},
        {"overrun", 200, "0123456789", 4, "io: remote read overran by 6 bytes"},
        {"nothing asked", 200, "0123456789", 0, "ok:"},
        {"502 empty", 502, "", 5, "io: read_file_stream http 502 Bad Gateway"},
        {"404 with an error body", 404, err_body, 5, "file not found: v/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_with_body(c.status, c.sent, c.asked), c.outcome);
    }
}

}  // namespace
}  // namespace zendrova_io::remote_fs

namespace zendrova_io::remote_fs {
namespace {

// Without TLS, a peer serves only requests signed with the cluster's key: a client with
// the key reaches it on all three routes, one without it or with another key is refused
// before anything changes on disk.
TEST(PeerAuthTest, SignedRequestsPassAndOthersAreRefused) {
    // Both sides derive the key from the same secret, so the first client's signatures match what
    // the server expects.
    const rpc::PeerAuthKey key = rpc::PeerAuthKey::derive("cluster-secret");
    testing::DiskServer server(1, key);
    Runtime rt = testing::make_runtime();
    const struct {
        const char* name;
        std::optional<rpc::PeerAuthKey> key;
        bool served;
    } cases[] = {
        {"same key", key, true},
        {"no key", std::nullopt, false},
        {"other key", rpc::PeerAuthKey::derive("other-secret"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key belongs to the client, so each case needs a client of its own; the server stays
        // the same throughout.
        auto d =
            std::make_shared<RemoteBackend>(make_rc<PeerClient>(server.addr(), nullptr, c.key), 0);
        // Separate names keep the refused cases clear of the volume that the served one creates.
        const std::string vol = std::string("vol-") + (c.served ? "ok" : "x");
        // The three calls cover the unary, the stream-read and the stream-write route in turn.
        auto made = testing::drive(rt, d->make_vol(vol));
        auto read = testing::drive(rt, d->read_file_stream(vol, "f", 0, 4096));
        auto wrote = testing::drive(rt, write_through(d, "w", 1, {"x"}));
        if (c.served) {
            EXPECT_TRUE(made) << made.error().message();
            ASSERT_FALSE(read);
            // The volume was just created and only the file is missing, so this error shows that
            // the read was let through and reached the disk.
            EXPECT_EQ(read.error().kind(), IoErrorKind::FileNotFound);
            // write_through uses the fixed volume "vol", which this test never creates, so even
            // the accepted client ends with an error. That error can only come from behind the key
            // check.
            EXPECT_EQ(wrote.finish, "volume not found: vol") << "the write reached the disk";
        } else {
            ASSERT_FALSE(made);
            // The refusal must carry the hint, so that a wrong or missing key is not taken for a
            // fault of the disk.
            EXPECT_NE(made.error().message().find(rpc::kAuthHint), std::string::npos)
                << made.error().message();
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message().find(rpc::kAuthHint), std::string::npos)
                << read.error().message();
            EXPECT_NE(wrote.finish, "");
            // The refused make_vol must have left no trace in the peer's directory.
            EXPECT_FALSE(std::filesystem::exists(server.root(0) + "/" + vol));
        }
    }
}

// Writes one byte to a peer that refuses connections, and finishes only once two more
// calls to the peer were refused, the second on a dial of its own: by then the write's
// upload has ended with the refusal of its own dial, after its last byte was handed over
// and before the tag that ends an authenticated body.
Task<Result<void, IoError>> write_past_a_refusal(std::shared_ptr<RemoteBackend> d) {
    // One byte is the whole declared body, so after the write nothing but the closing tag is left
    // to send.
    auto creating = d->create_file_writer("vol", "f", 1);
    ZV_CO_TRY(ByteSinkPtr sink, co_await std::move(creating));
    auto writing = sink->write_all(Bytes::copy_from(std::string_view("x")));
    // Accepting the byte only means handing it over, so this step is expected to pass although the
    // peer refuses connections.
    ZV_CO_TRY_VOID(co_await std::move(writing));
    for (int i = 0; i < 2; ++i) {
        auto probing = d->disk_info();
        auto probe = co_await std::move(probing);
        // An answer would mean that something does listen on the port, and the situation the test
        // needs was never set up.
        if (probe) {
            co_return zendrova_io::unexpected(IoError::invalid_argument("the peer answered"));
        }
    }
    // The lost connection has to surface here, with the kind of the original dial failure and not
    // as a complaint about the unfinished upload.
    auto finishing = sink->finish();
    co_return co_await std::move(finishing);
}

// A write whose peer cannot be reached fails with the kind that says so, however far its
// body got: the write path reads that kind as a disk it cannot reach, not a faulty one.
TEST(PeerAuthTest, AWriteThatLostItsPeerBeforeItsTagFailsAsUnreachable) {
    Runtime rt = testing::make_runtime();
    // The key is what gives the body a closing tag. Without it, the state between the last byte
    // and the tag would not arise.
    auto d = std::make_shared<RemoteBackend>(
        make_rc<PeerClient>(loopback(closed_port()), nullptr, rpc::PeerAuthKey::derive("k")), 0);
    auto wrote = testing::drive(rt, write_past_a_refusal(d));
    ASSERT_FALSE(wrote);
    const OsError* os = wrote.error().os_error();
    // The kind is read from the operating system error, as for a refused unary call, so both paths
    // can be handled alike.
    ASSERT_NE(os, nullptr) << wrote.error().message();
    EXPECT_EQ(os->kind(), OsErrorKind::ConnectionRefused) << wrote.error().message();
}

}  // namespace
}  // namespace zendrova_io::remote_fs

namespace zendrova_io::remote_fs {
namespace {

// With a TLS configuration the peer is reached over TLS with ALPN "h2", its certificate
// checked against the configured roots only.
TEST(PeerTlsTest, VerifiedPeerOnlyOverHttps) {
    // The certificates are made for the test, which cannot go on without them, hence the hard
    // assertion.
    testing::TestCerts certs;
    ASSERT_TRUE(certs.ok()) << "the openssl command is needed";
    TestServer server(canned(200, encoded(Response::Ok{})), {}, certs.acceptor({"h2"}));
    Runtime rt = testing::make_runtime();
    // Both cases use the same server and certificate. Only the roots of the client differ, so the
    // trust check alone decides the outcome.
    const struct {
        const char* name;
        bool trusted;
        bool served;
    } cases[] = {{"trusted CA", true, true}, {"other CA", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing a connector where the other tests pass null is what switches the client to TLS.
        auto peer =
            make_rc<PeerClient>(loopback(server.port()), certs.connector({"h2"}, c.trusted));
        // The scheme follows from the configuration, so it is https even for the client that will
        // reject the peer.
        EXPECT_EQ(peer->base(), "https://127.0.0.1:" + std::to_string(server.port()));
        // The temporary backend lives until the end of the full expression, so it outlasts the
        // call that drive runs to its end.
        auto made = testing::drive(rt, RemoteBackend(peer, 0).make_vol("b"));
        EXPECT_EQ(made.has_value(), c.served) << (made ? "" : made.error().message());
    }
}

}  // namespace
}  // namespace zendrova_io::remote_fs
