// A remote disk whose peer goes away (killed, stopping, its connection cut) fails each call
// with an error the engine reads as a disk it cannot reach, whatever the call was doing
// when the peer went: a write that needs the disk then answers InsufficientOnlineDrives
// (503), never a server fault; a live peer's own errors stay what they are. So does a
// peer that gave up on this node because this node stalled, and no disk is blamed for it.

#include "engine/disk_faults.h"
#include "engine/engine_fixture.h"
#include "http/client_test_support.h"
#include "http/test_certs.h"
#include "support/retry_eintr.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/runtime/time.h"
#include "zendrovad/rpc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>

namespace zendrova_storage::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1048576;
using zendrova_io::http::testing::Listener;
using zendrova_io::remote_fs::PeerClient;
using zendrova_io::remote_fs::RemoteBackend;
using zendrova_io::testing::retry_eintr;

// Waits up to `limit` for `fd` to be readable; whether it is.
bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(limit.count())); }) > 0;
}

// Reads exactly `n` bytes, waiting at most 30 s for each piece; whether they all came.
bool read_exact(int fd, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        if (!readable(fd, 30s)) return false;
        const ssize_t got = retry_eintr([&] { return ::recv(fd, p, n, 0); });
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = retry_eintr(
            [&] { return ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL); });
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// One HTTP/2 frame as the wire carries it.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    const uint32_t len = static_cast<uint32_t>(payload.size());
    f.push_back(static_cast<char>(len >> 16));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(stream >> s));
    return f + payload;
}

std::string be32(uint32_t v) {
    std::string out;
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    return out;
}

// Closes the socket so that the other end reads a reset, not an end of stream.
void close_with_reset(int fd) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

// How the scripted peer treats each connection.
enum class Peer {
    kGoneAtDial,       // closes each connection as it accepts it
    kResetAtDial,      // resets each connection as it accepts it
    kGoneAtRequest,    // answers the handshake, closes once the request head came
    kResetAtRequest,   // the same with a reset
    kGoawayAtRequest,  // GOAWAY naming no stream, then closes: the request never served
    kGoneMidReply,     // a reply head and a few body bytes, then closes
    kResetsTheStream,  // a live peer that resets the stream (INTERNAL_ERROR)
    kAnswersGarbage,   // a live peer whose whole reply does not decode
};

// An HTTP/2 peer on a thread of its own that serves its connections one after another
// as `behaviour` says, speaking only as much of the protocol as that needs.
class ScriptedPeer {
public:
    explicit ScriptedPeer(Peer behaviour) : behaviour_(behaviour) {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
    }
    sockaddr_storage addr() const { return listener_.addr(); }

private:
    // The id of the first stream the client opens, once its head came (0 if none came).
    static uint32_t await_request(int fd) {
        char preface[24];
        if (!read_exact(fd, preface, sizeof(preface))) return 0;
        for (;;) {
            unsigned char head[9];
            if (!read_exact(fd, head, sizeof(head))) return 0;
            const size_t len = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
            std::string payload(len, '\0');
            if (len > 0 && !read_exact(fd, payload.data(), len)) return 0;
            const uint32_t stream = ((uint32_t{head[5]} & 0x7f) << 24) | (uint32_t{head[6]} << 16) |
                                    (uint32_t{head[7]} << 8) | head[8];
            if (head[3] == 0x1) return stream;  // HEADERS
        }
    }

    // A live peer keeps the connection, reading what comes, until the client leaves.
    void drain_until_closed(int fd) {
        char buf[4096];
        while (!stop_) {
            if (!readable(fd, 5ms)) continue;
            if (retry_eintr([&] { return ::recv(fd, buf, sizeof(buf), 0); }) <= 0) return;
        }
    }

    void serve(int fd) {
        if (behaviour_ == Peer::kGoneAtDial) return (void)::close(fd);
        if (behaviour_ == Peer::kResetAtDial) return close_with_reset(fd);
        send_all(fd, frame(0x4, 0, 0, ""));  // SETTINGS
        const uint32_t id = await_request(fd);
        const std::string status_200 = frame(0x1, 0x4, id, "\x88");  // :status 200
        switch (behaviour_) {
            case Peer::kGoneAtRequest:
                ::shutdown(fd, SHUT_WR);
                break;
            case Peer::kResetAtRequest:
                return close_with_reset(fd);
            case Peer::kGoawayAtRequest:
                send_all(fd, frame(0x7, 0, 0, be32(0) + be32(0)));
                ::shutdown(fd, SHUT_WR);
                break;
            case Peer::kGoneMidReply:
                send_all(fd, status_200 + frame(0x0, 0, id, "0123"));
                ::shutdown(fd, SHUT_WR);
                break;
            case Peer::kResetsTheStream:
                send_all(fd, frame(0x3, 0, id, be32(0x2)));
                drain_until_closed(fd);
                break;
            case Peer::kAnswersGarbage:
                send_all(fd, status_200 + frame(0x0, 0x1, id, "\xc1\xc1\xc1"));
                drain_until_closed(fd);
                break;
            default:
                break;
        }
        ::close(fd);
    }

    void run() {
        while (!stop_) {
            if (!readable(listener_.fd, 5ms)) continue;
            const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) serve(fd);
        }
    }

    Peer behaviour_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The calls a remote disk makes, each ending in its first error.
enum class Call { kUnary, kStreamWrite, kStreamRead };

Task<Result<void, IoError>> make_call(std::shared_ptr<RemoteBackend> disk, Call call) {
    switch (call) {
        case Call::kUnary: {
            Task<Result<DiskInfo, IoError>> asking = disk->disk_info();
            ZV_CO_TRY(DiskInfo info, co_await std::move(asking));
            (void)info;
            co_return Result<void, IoError>();
        }
        case Call::kStreamWrite: {
            Task<Result<ByteSinkPtr, IoError>> opening = disk->create_file_writer("v", "f", 8);
            ZV_CO_TRY(ByteSinkPtr sink, co_await std::move(opening));
            Task<Result<void, IoError>> writing =
                sink->write_all(Bytes::copy_from(std::string_view("01234567")));
            ZV_CO_TRY_VOID(co_await std::move(writing));
            Task<Result<void, IoError>> finishing = sink->finish();
            co_return co_await std::move(finishing);
        }
        case Call::kStreamRead: {
            Task<Result<ByteStreamPtr, IoError>> opening = disk->read_file_stream("v", "f", 0, 64);
            ZV_CO_TRY(ByteStreamPtr stream, co_await std::move(opening));
            Task<Result<std::string, IoError>> draining = drain(*stream);
            ZV_CO_TRY(std::string bytes, co_await std::move(draining));
            (void)bytes;
            co_return Result<void, IoError>();
        }
    }
    co_return Result<void, IoError>();
}

// Every way a peer can go away under a call, on each kind of call and over TLS too, fails
// the call as a disk that cannot be reached; a live peer that resets a stream or answers
// what does not decode does not.
TEST(PeerLossTest, APeerGoneUnderACallIsAnUnreachableDisk) {
    zendrova_io::testing::TestCerts certs;
    ASSERT_TRUE(certs.ok()) << "the openssl command is needed";
    const struct {
        const char* name;
        Peer peer;
        Call call;
        bool tls;
        bool unreachable;
    } cases[] = {
        {"gone while dialed", Peer::kGoneAtDial, Call::kUnary, false, true},
        {"reset while dialed", Peer::kResetAtDial, Call::kUnary, false, true},
        {"gone during the TLS handshake", Peer::kGoneAtDial, Call::kUnary, true, true},
        {"reset during the TLS handshake", Peer::kResetAtDial, Call::kStreamWrite, true, true},
        {"gone while dialed, stream write", Peer::kGoneAtDial, Call::kStreamWrite, false, true},
        {"gone while dialed, stream read", Peer::kGoneAtDial, Call::kStreamRead, false, true},
        {"gone after the request", Peer::kGoneAtRequest, Call::kUnary, false, true},
        {"reset after the request", Peer::kResetAtRequest, Call::kUnary, false, true},
        {"gone under a stream write", Peer::kGoneAtRequest, Call::kStreamWrite, false, true},
        {"reset under a stream write", Peer::kResetAtRequest, Call::kStreamWrite, false, true},
        {"goaway before serving", Peer::kGoawayAtRequest, Call::kUnary, false, true},
        {"reply cut short", Peer::kGoneMidReply, Call::kUnary, false, true},
        {"stream read cut short", Peer::kGoneMidReply, Call::kStreamRead, false, true},
        {"stream write answer cut short", Peer::kGoneMidReply, Call::kStreamWrite, false, true},
        {"live peer resets the stream", Peer::kResetsTheStream, Call::kUnary, false, false},
        {"live peer resets a stream read", Peer::kResetsTheStream, Call::kStreamRead, false, false},
        {"live peer answers garbage", Peer::kAnswersGarbage, Call::kUnary, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.peer);
        Runtime rt = zendrova_io::testing::make_runtime();
        // A dial the peer ends must fail as soon as it does, not at the connect time-out.
        zendrova_io::http::ClientOptions options;
        options.connect_timeout = 30s;
        auto client = zendrova_io::make_rc<PeerClient>(
            peer.addr(), c.tls ? certs.connector({"h2"}) : nullptr, std::nullopt, options);
        auto disk = std::make_shared<RemoteBackend>(client, 0);
        Result<void, IoError> got = zendrova_io::testing::drive(rt, make_call(disk, c.call));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(is_unreachable(got.error()), c.unreachable) << got.error().message();
        // A peer gone is no disk's fault; a live peer's odd answer may be.
        if (c.unreachable) {
            EXPECT_FALSE(is_disk_fault(got.error())) << got.error().message();
        }
        const zendrova_io::OsError* os = got.error().os_error();
        EXPECT_TRUE(os == nullptr || os->kind() != zendrova_io::OsErrorKind::TimedOut)
            << got.error().message();
    }
}

// A TCP proxy on a thread of its own between the engine and a peer's RPC server, which
// the test makes the peer go away with: cut() ends every connection it carries and from
// then on every one it accepts, as a node that stops or is killed does.
class CuttableProxy {
public:
    explicit CuttableProxy(sockaddr_storage upstream) : upstream_(upstream) {
        thread_ = std::thread([this] { run(); });
    }
    ~CuttableProxy() {
        stop_ = true;
        thread_.join();
    }
    sockaddr_storage addr() const { return listener_.addr(); }

    // Returns once every carried connection is closed.
    void cut() {
        std::unique_lock lock(mu_);
        cut_asked_ = true;
        cv_.wait(lock, [&] { return cut_done_; });
    }

private:
    struct Side {
        int fd = -1;
        std::string pending;  // read from the other side, not yet written here
    };
    struct Pair {
        Side a, b;
    };

    bool cut_asked() {
        std::lock_guard lock(mu_);
        return cut_asked_;
    }

    // Moves what `from` has to `to`'s pending bytes, then writes what `to` can take;
    // whether the pair lives on.
    static bool pump(Side& from, Side& to) {
        char buf[65536];
        for (;;) {
            const ssize_t n = retry_eintr([&] { return ::recv(from.fd, buf, sizeof(buf), 0); });
            if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
            if (n < 0) break;
            to.pending.append(buf, static_cast<size_t>(n));
        }
        while (!to.pending.empty()) {
            const ssize_t n = retry_eintr(
                [&] { return ::send(to.fd, to.pending.data(), to.pending.size(), MSG_NOSIGNAL); });
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) return false;
            to.pending.erase(0, static_cast<size_t>(n));
        }
        return true;
    }

    void run() {
        ::fcntl(listener_.fd, F_SETFL, O_NONBLOCK);
        bool gone = false;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_.fd, POLLIN, 0}};
            for (const Pair& p : pairs_) {
                fds.push_back(
                    {p.a.fd, static_cast<short>(POLLIN | (p.a.pending.empty() ? 0 : POLLOUT)), 0});
                fds.push_back(
                    {p.b.fd, static_cast<short>(POLLIN | (p.b.pending.empty() ? 0 : POLLOUT)), 0});
            }
            (void)retry_eintr([&] { return ::poll(fds.data(), fds.size(), 5); });
            if (!gone && cut_asked()) {
                for (Pair& p : pairs_) {
                    ::close(p.a.fd);
                    ::close(p.b.fd);
                }
                pairs_.clear();
                gone = true;
                std::lock_guard lock(mu_);
                cut_done_ = true;
                cv_.notify_all();
            }
            for (int fd; (fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                if (gone) {
                    ::close(fd);
                    continue;
                }
                const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(up, reinterpret_cast<const sockaddr*>(&upstream_),
                              sizeof(sockaddr_in)) != 0) {
                    ::close(up);
                    ::close(fd);
                    continue;
                }
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
                ::fcntl(up, F_SETFL, O_NONBLOCK);
                pairs_.push_back(Pair{Side{fd, {}}, Side{up, {}}});
            }
            std::erase_if(pairs_, [](Pair& p) {
                if (pump(p.a, p.b) && pump(p.b, p.a)) return false;
                ::close(p.a.fd);
                ::close(p.b.fd);
                return true;
            });
        }
        for (Pair& p : pairs_) {
            ::close(p.a.fd);
            ::close(p.b.fd);
        }
    }

    sockaddr_storage upstream_;
    Listener listener_;
    std::vector<Pair> pairs_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool cut_asked_ = false;
    bool cut_done_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Serves `l` with `h` until `scope` is cancelled.
Task<void> serve(zendrova_io::CancelScope* scope, zendrova_io::http::TcpListener l,
                 zendrova_io::http::Handler h) {
    Task<Result<void, std::string>> serving = zendrova_io::http::serve(std::move(l), h);
    (void)co_await serving.under_scope(scope);
}

// The lock client of a one-node set: the node's own table only.
std::vector<zendrova_io::Rc<DlockClient>> local_lock_client(
    std::shared_ptr<zendrovad::LockServer> locks) {
    std::vector<zendrova_io::Rc<DlockClient>> dlocks;
    dlocks.push_back(zendrova_io::make_rc<DlockClient>(
        std::vector<LockPeerRef>{std::make_shared<zendrovad::LocalLockPeer>(std::move(locks))},
        DlockOptions{}));
    return dlocks;
}

// One node's set of four disks, parity 2.
ClusterConfig four_disk_set() {
    ClusterConfig config;
    config.nodes.push_back(NodeAddr{1, "127.0.0.1:0", 4});
    config.set_drive_count = 4;
    config.default_parity_count = 2;
    config.deployment_id = zendrova_io::Uuid::new_v4();
    return config;
}

// A FaultDisk over a fresh local disk under `root` for each of `addrs`, placed in `map`.
std::vector<std::shared_ptr<FaultDisk>> open_fault_disks(const std::string& root,
                                                         const std::vector<DiskAddr>& addrs,
                                                         BackendMap* map) {
    std::vector<std::shared_ptr<FaultDisk>> disks;
    for (size_t i = 0; i < addrs.size(); ++i) {
        auto opened = LocalFsBackend::open(root + "/disk" + std::to_string(i));
        if (!opened) std::abort();
        disks.push_back(std::make_shared<FaultDisk>(std::move(opened).value()));
        map->emplace(addrs[i], disks.back());
    }
    return disks;
}

// One set of four disks, parity 2: three local, the fourth a peer's, reached through the
// proxy; the peer's disk is a FaultDisk whose operations the test can hold.
class PeerLossEngine {
public:
    PeerLossEngine() : dir_("zv-peer-loss"), locks_(zendrovad::LockServer::make()) {
        ClusterConfig config = four_disk_set();
        BackendMap map;
        const std::vector<DiskAddr> all = config.all_disks();
        disks_ = open_fault_disks(dir_.path(), all, &map);
        namespace rs = zendrovad::rpc_server;
        auto l = zendrova_io::http::bind_reuseport(
            *zendrova_io::http::parse_socket_addr("127.0.0.1:0"),
            {"zendrova_storage::test", "peer loss rpc peer bound"});
        if (!l) std::abort();
        proxy_ = std::make_unique<CuttableProxy>(l->local_addr());
        rs::RpcAppState state(std::vector<rs::DiskRef>{disks_[3]}, locks_,
                              std::make_shared<rs::EndpointTable>());
        zendrova_io::spawn(serve(&scope_, std::move(*l), [state](zendrova_io::http::Request r) {
            return zendrova_io::testing::serve_disk_request(state, std::nullopt, std::move(r));
        }));
        auto client = zendrova_io::make_rc<PeerClient>(proxy_->addr(), nullptr);
        map[all[3]] = std::make_shared<RemoteBackend>(client, 0);
        engine_ = std::make_unique<Engine>(std::move(config), local_lock_client(locks_),
                                           std::move(map), 1);
    }
    ~PeerLossEngine() {
        engine_.reset();
        scope_.cancel();
    }

    Engine& engine() { return *engine_; }
    FaultDisk& peer_disk() { return *disks_[3]; }
    CuttableProxy& proxy() { return *proxy_; }

private:
    TempDir dir_;
    std::shared_ptr<zendrovad::LockServer> locks_;
    std::vector<std::shared_ptr<FaultDisk>> disks_;
    std::unique_ptr<CuttableProxy> proxy_;
    zendrova_io::CancelScope scope_;
    std::unique_ptr<Engine> engine_;
};

// The write a case makes, its outcome as one result.
enum class Write { kPut, kDelete, kDeleteObjects, kUploadPart, kComplete };

struct Prepared {
    std::string upload;
    std::vector<CompletePart> parts;
};

Task<Result<void, StorageError>> write_once(Engine& engine, Write write, Prepared prep) {
    const std::string bytes = test_bytes(3 * kMiB, 9);
    switch (write) {
        case Write::kPut: {
            auto body = body_of(bytes, 256 * 1024);
            Task<Result<ObjectInfo, StorageError>> putting =
                engine.put("bkt", "k", bytes.size(), *body, std::nullopt);
            ZV_CO_TRY(ObjectInfo info, co_await std::move(putting));
            (void)info;
            break;
        }
        case Write::kDelete: {
            Task<Result<void, StorageError>> deleting = engine.delete_("bkt", "k");
            co_return co_await std::move(deleting);
        }
        case Write::kDeleteObjects: {
            Task<std::vector<Result<void, StorageError>>> deleting =
                engine.delete_objects("bkt", {"k"});
            std::vector<Result<void, StorageError>> each = co_await std::move(deleting);
            co_return std::move(each.at(0));
        }
        case Write::kUploadPart: {
            auto body = body_of(bytes, 256 * 1024);
            Task<Result<zendrova_io::ObjectPartInfo, StorageError>> uploading =
                engine.upload_part("bkt", "k", prep.upload, 2, bytes.size(), *body);
            ZV_CO_TRY(zendrova_io::ObjectPartInfo part, co_await std::move(uploading));
            (void)part;
            break;
        }
        case Write::kComplete: {
            Task<Result<ObjectInfo, StorageError>> completing =
                engine.complete_multipart_upload("bkt", "k", prep.upload, prep.parts);
            ZV_CO_TRY(ObjectInfo info, co_await std::move(completing));
            (void)info;
            break;
        }
    }
    co_return Result<void, StorageError>();
}

// Runs the write; with `held`, once the peer's disk has reached that operation (the write
// is under way on the peer), the peer goes away and the operation is let through.
// Without, the peer is gone before the write begins and the write dials it.
Task<Result<void, StorageError>> write_losing_the_peer(PeerLossEngine* h, Write write,
                                                       Prepared prep,
                                                       std::optional<std::string> held) {
    if (!held) {
        h->proxy().cut();
        Task<Result<void, StorageError>> writing = write_once(h->engine(), write, std::move(prep));
        co_return co_await std::move(writing);
    }
    h->peer_disk().hold(*held);
    const size_t calls_before = h->peer_disk().calls().size();
    auto writing = zendrova_io::spawn_joinable(write_once(h->engine(), write, std::move(prep)));
    const auto reached = [&] {
        const auto& calls = h->peer_disk().calls();
        for (size_t i = calls_before; i < calls.size(); ++i) {
            if (calls[i].rfind(*held + " ", 0) == 0) return true;
        }
        return false;
    };
    const MonoTime deadline = std::chrono::steady_clock::now() + 60s;
    while (!reached() && std::chrono::steady_clock::now() < deadline) {
        Task<void> pause = zendrova_io::sleep(1ms);
        co_await std::move(pause);
    }
    h->proxy().cut();
    h->peer_disk().let_through(*held);
    auto joined = co_await writing;
    if (!joined) co_return unexpected(StorageError(IoError::invalid_argument("join failed")));
    if (!reached()) {
        co_return unexpected(StorageError(IoError::invalid_argument(*held + " never reached")));
    }
    co_return std::move(*joined);
}

// A peer that goes away under a write, at each step of it (or before it, so that the
// write dials it), fails the write as an unavailable disk: 503, not 500. A node that is
// down or restarting is no fault of its disks, and none is logged as one.
TEST_F(EngineTest, APeerLostUnderAWriteFailsItAsAnUnavailableDisk) {
    const struct {
        const char* name;
        Write write;
        std::optional<std::string> held;
    } cases[] = {
        {"erasure-coded put, its shard stream", Write::kPut, "create_file_writer"},
        {"erasure-coded put, its commit", Write::kPut, "rename_data"},
        {"erasure-coded put dialing the peer", Write::kPut, std::nullopt},
        {"delete, its delete", Write::kDelete, "delete_version"},
        {"delete dialing the peer", Write::kDelete, std::nullopt},
        {"delete of objects, its batch", Write::kDeleteObjects, "delete_batch"},
        {"delete of objects dialing the peer", Write::kDeleteObjects, std::nullopt},
        {"part upload, its shard stream", Write::kUploadPart, "create_file_writer"},
        {"part upload dialing the peer", Write::kUploadPart, std::nullopt},
        {"completion, its commit", Write::kComplete, "rename_data"},
        {"completion dialing the peer", Write::kComplete, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerLossEngine h;
        ASSERT_TRUE(run(h.engine().create_bucket("bkt", new_bucket_meta())));
        auto body = body_of(test_bytes(3 * kMiB, 1));
        ASSERT_TRUE(run(h.engine().put("bkt", "k", 3 * kMiB, *body, std::nullopt)));
        Prepared prep;
        if (c.write == Write::kUploadPart || c.write == Write::kComplete) {
            auto id = run(h.engine().create_multipart_upload("bkt", "k", std::nullopt));
            ASSERT_TRUE(id.has_value()) << id.error().message();
            prep.upload = *id;
            auto part_body = body_of(test_bytes(kMiB, 2));
            auto part = run(h.engine().upload_part("bkt", "k", prep.upload, 1, kMiB, *part_body));
            ASSERT_TRUE(part.has_value()) << part.error().message();
            prep.parts.push_back(CompletePart{1, part->etag});
        }
        ::testing::internal::CaptureStdout();
        auto got = run(write_losing_the_peer(&h, c.write, prep, c.held));
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), StorageErrorKind::InsufficientOnlineDrives)
            << got.error().message();
        EXPECT_EQ(log.find("disk fault failed a request"), std::string::npos) << log;
    }
}

// A read whose peer went away reads the object whole from the disks it reaches, and a
// key that is not there reads as missing; neither blames the peer's disk.
TEST_F(EngineTest, APeerLostBeforeAReadLeavesTheObjectReadable) {
    PeerLossEngine h;
    ASSERT_TRUE(run(h.engine().create_bucket("bkt", new_bucket_meta())));
    const std::string bytes = test_bytes(3 * kMiB, 1);
    auto body = body_of(bytes);
    ASSERT_TRUE(run(h.engine().put("bkt", "k", bytes.size(), *body, std::nullopt)));
    h.proxy().cut();
    ::testing::internal::CaptureStdout();
    auto got = run(read_whole(h.engine(), "bkt", "k"));
    auto missing = run(read_whole(h.engine(), "bkt", "missing"));
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got == bytes);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StorageErrorKind::ObjectNotFound)
        << missing.error().message();
    EXPECT_EQ(log.find("disk fault failed a request"), std::string::npos) << log;
}

// What the peer of a writer that stalls did, as its routes answered.
struct PeerSaw {
    // While set, the peer gives up on a request body that stops coming for a short while
    // (else after the default time-out): only the write that stalls meets it, so that no
    // other request fails when the machine is slow.
    bool impatient = false;
    int gave_up = 0;  // answers 408: a request body stopped coming
    // How far behind the true time the writer's clock reads while the test sets it; the
    // first refusal of a token ends it, so the writer judges the refusal by the true time.
    int64_t clock_lag_ms = 0;
};

Task<zendrova_io::http::Response> watched(zendrova_io::http::Handler routes,
                                          zendrova_io::http::Handler impatient,
                                          zendrova_io::Rc<PeerSaw> saw,
                                          zendrova_io::http::Request request) {
    Task<zendrova_io::http::Response> serving =
        (saw->impatient ? impatient : routes)(std::move(request));
    zendrova_io::http::Response r = co_await std::move(serving);
    if (r.status == 408) ++saw->gave_up;
    if (r.status == 401) saw->clock_lag_ms = 0;
    co_return r;
}

// One set of four disks, parity 2 (a write needs three): disks 0 and 1 local, 2 and 3 on a
// peer node whose routes check tokens and, while PeerSaw::impatient, give up on a request
// body that stops coming for 300 ms; the writer's clock reads PeerSaw::clock_lag_ms
// behind. Every disk is a FaultDisk whose operations the test can hold.
class FrozenWriterEngine {
public:
    FrozenWriterEngine()
        : dir_("zv-frozen-writer"),
          locks_(zendrovad::LockServer::make()),
          saw_(zendrova_io::make_rc<PeerSaw>()) {
        namespace http = zendrova_io::http;
        namespace rpc = zendrova_io::rpc;
        namespace rs = zendrovad::rpc_server;
        ClusterConfig config = four_disk_set();
        BackendMap map;
        const std::vector<DiskAddr> all = config.all_disks();
        disks_ = open_fault_disks(dir_.path(), all, &map);
        auto l = http::bind_reuseport(*http::parse_socket_addr("127.0.0.1:0"),
                                      {"zendrova_storage::test", "frozen writer rpc peer bound"});
        if (!l) std::abort();
        const sockaddr_storage addr = l->local_addr();
        const rpc::PeerAuthKey key = rpc::PeerAuthKey::derive("cluster-secret");
        rs::RpcAppState state(std::vector<rs::DiskRef>{disks_[2], disks_[3]}, locks_,
                              std::make_shared<rs::EndpointTable>());
        const rs::PeerAuth auth =
            rs::PeerAuth::token(key, http::format_socket_addr(addr),
                                std::make_shared<rpc::ReplayGuard>(rpc::new_epoch()));
        rs::RpcServerOptions impatient;
        impatient.body_stall_timeout = 300ms;
        http::Handler handler =
            [routes = rs::build_router(state, auth).into_handler(),
             short_stall = rs::build_router(state, auth, impatient).into_handler(), saw = saw_](
                http::Request r) { return watched(routes, short_stall, saw, std::move(r)); };
        zendrova_io::spawn(serve(&scope_, std::move(*l), std::move(handler)));
        auto client = zendrova_io::make_rc<PeerClient>(addr, nullptr, key);
        client->set_clock([saw = saw_] { return rpc::unix_now_ms() - saw->clock_lag_ms; });
        map[all[2]] = std::make_shared<RemoteBackend>(client, 0);
        map[all[3]] = std::make_shared<RemoteBackend>(client, 1);
        engine_ = std::make_unique<Engine>(std::move(config), local_lock_client(locks_),
                                           std::move(map), 1);
    }
    ~FrozenWriterEngine() {
        engine_.reset();
        scope_.cancel();
    }

    Engine& engine() { return *engine_; }
    FaultDisk& disk(size_t i) { return *disks_[i]; }
    PeerSaw& saw() { return *saw_; }

private:
    TempDir dir_;
    std::shared_ptr<zendrovad::LockServer> locks_;
    zendrova_io::Rc<PeerSaw> saw_;
    std::vector<std::shared_ptr<FaultDisk>> disks_;
    zendrova_io::CancelScope scope_;
    std::unique_ptr<Engine> engine_;
};

// A body that yields nothing until the peer has given up on the shard streams of both its
// disks (a minute at most), then all of `bytes`: the writer froze while it streamed them.
class StalledBody final : public ByteStream {
public:
    StalledBody(std::string bytes, PeerSaw* saw) : bytes_(std::move(bytes)), saw_(saw) {}

    Task<Result<Bytes, IoError>> read() override {
        if (sent_) co_return Bytes();
        sent_ = true;
        const MonoTime deadline = std::chrono::steady_clock::now() + 60s;
        while (saw_->gave_up < 2 && std::chrono::steady_clock::now() < deadline) {
            Task<void> pause = zendrova_io::sleep(1ms);
            co_await std::move(pause);
        }
        co_return Bytes::copy_from(std::string_view(bytes_));
    }

private:
    std::string bytes_;
    PeerSaw* saw_;
    bool sent_ = false;
};

// A put of bkt/k of the `size` bytes `body` yields; `body` outlives the call.
Task<Result<void, StorageError>> put_from(Engine& engine, ByteStream& body, uint64_t size) {
    Task<Result<ObjectInfo, StorageError>> putting =
        engine.put("bkt", "k", size, body, std::nullopt);
    ZV_CO_TRY(ObjectInfo info, co_await std::move(putting));
    (void)info;
    co_return Result<void, StorageError>();
}

Task<Result<void, StorageError>> put_of(Engine& engine, std::string bytes) {
    auto body = body_of(bytes);
    co_return co_await put_from(engine, *body, bytes.size());
}

// A put whose shard streams stall until the peer gave up on them.
Task<Result<void, StorageError>> put_stalling_its_streams(FrozenWriterEngine* h,
                                                          std::string bytes) {
    const uint64_t size = bytes.size();
    StalledBody body(std::move(bytes), &h->saw());
    co_return co_await put_from(h->engine(), body, size);
}

// A put whose commit is signed `lag_ms` before the true time, as when the writer froze
// between signing and sending it: the shard streams of the peer's disks are held at the
// peer until the writer's clock is set back, so the commit is the next request it signs.
Task<Result<void, StorageError>> put_committing_late(FrozenWriterEngine* h, std::string bytes,
                                                     int64_t lag_ms) {
    const size_t calls_before[] = {h->disk(2).calls().size(), h->disk(3).calls().size()};
    for (size_t i : {2, 3}) h->disk(i).hold("create_file_writer");
    auto putting = zendrova_io::spawn_joinable(put_of(h->engine(), std::move(bytes)));
    const auto reached = [&] {
        for (size_t i : {2, 3}) {
            const auto& calls = h->disk(i).calls();
            if (std::none_of(
                    calls.begin() + calls_before[i - 2], calls.end(),
                    [](const std::string& c) { return c.rfind("create_file_writer ", 0) == 0; })) {
                return false;
            }
        }
        return true;
    };
    const MonoTime deadline = std::chrono::steady_clock::now() + 60s;
    while (!reached() && std::chrono::steady_clock::now() < deadline) {
        Task<void> pause = zendrova_io::sleep(1ms);
        co_await std::move(pause);
    }
    h->saw().clock_lag_ms = lag_ms;
    for (size_t i : {2, 3}) h->disk(i).let_through("create_file_writer");
    auto joined = co_await putting;
    if (!joined) co_return unexpected(StorageError(IoError::invalid_argument("join failed")));
    co_return std::move(*joined);
}

// A writer that stalled past what its peer waits for, as a node frozen while it streams a
// put's shards (the peer ends the streams after its body time-out, shortened here) or
// between signing and sending its commit (the peer refuses the token as stale): the write
// fails as a disk the writer cannot reach for now (503, which the client retries), no
// disk is logged as faulty, the log says this node stalled, and the version before reads
// whole.
TEST_F(EngineTest, AWriterThatStalledFailsAsUnavailableAndBlamesNoDisk) {
    enum class Stall { kShardStreams, kCommitToken };
    const struct {
        const char* name;
        Stall stall;
    } cases[] = {
        {"its shard streams stalled past the peer's body time-out", Stall::kShardStreams},
        {"its commit sent after the token window", Stall::kCommitToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrozenWriterEngine h;
        ASSERT_TRUE(run(h.engine().create_bucket("bkt", new_bucket_meta())));
        const std::string before = test_bytes(3 * kMiB, 1);
        ASSERT_TRUE(run(put_of(h.engine(), before)));

        h.saw().impatient = c.stall == Stall::kShardStreams;
        ::testing::internal::CaptureStdout();
        Result<void, StorageError> got =
            c.stall == Stall::kShardStreams
                ? run(put_stalling_its_streams(&h, test_bytes(3 * kMiB, 2)))
                : run(put_committing_late(&h, test_bytes(3 * kMiB, 2),
                                          zendrova_io::rpc::kAuthSkewMs + 10'000));
        const std::string log = ::testing::internal::GetCapturedStdout();
        h.saw().impatient = false;
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), StorageErrorKind::InsufficientOnlineDrives)
            << got.error().message();
        EXPECT_NE(got.error().message().find("this node stalled"), std::string::npos)
            << got.error().message();
        EXPECT_EQ(log.find("disk fault failed a request"), std::string::npos) << log;
        EXPECT_NE(log.find("because this node stalled"), std::string::npos) << log;
        if (c.stall == Stall::kCommitToken) {
            EXPECT_NE(log.find("refused a request as late"), std::string::npos) << log;
        }

        auto read = run(read_whole(h.engine(), "bkt", "k"));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_TRUE(*read == before);
    }
}

}  // namespace
}  // namespace zendrova_storage::testing
