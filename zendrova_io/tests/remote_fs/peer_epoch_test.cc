// A peer's starts as its client sees them: the client learns the epoch of each start
// by itself, after a restart its first call of every kind passes (a stream write, whose
// body goes out once, first of all), and a peer whose record of accepted tokens is full
// is a peer the client cannot reach for now, never a faulty disk. A token the peer refuses
// as stale is this node's lateness unless the clocks differ.

#include "http/test_server.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/remote_fs/peer_client.h"
#include "zendrova_io/remote_fs/remote_backend.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrovad/lock_server.h"
#include "zendrovad/rpc/app_state.h"
#include "zendrovad/rpc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace zendrova_io::remote_fs {
namespace {

namespace rs = zendrovad::rpc_server;

// The node's own internode routes over one local disk, in one of three starts chosen by
// the test: two ordinary ones and one whose record of accepted tokens is full of live
// senders. Every start has its own epoch.
class StartsServer {
public:
    explicit StartsServer(const rpc::PeerAuthKey& key) : dir_("zv-peer-epoch") {
        const std::string root = dir_.path() + "/disk0";
        const int64_t now = rpc::unix_now_ms();
        for (int i = 0; i < 3; ++i)
            guards_.push_back(std::make_shared<rpc::ReplayGuard>(0x100 + i));
        for (uint64_t sender = 1; sender <= 4 * rpc::kReplayMaxSenders; ++sender) {
            rpc::Token t;
            t.unix_ms = now;
            t.nonce = rpc::Nonce{sender, 1};
            t.epoch = guards_[2]->epoch();
            (void)guards_[2]->accept(t, now);
        }
        // Tokens name the server's address, known once it listens: the routes are made
        // at the first request, on the server's thread.
        server_ = std::make_unique<testing::TestServer>(
            [root, key, guards = guards_, current = &current_, port = &port_]() -> http::Handler {
                auto opened = LocalFsBackend::open(root);
                if (!opened) std::abort();
                const std::vector<rs::DiskRef> disks{
                    std::make_shared<LocalFsBackend>(std::move(opened).value())};
                rs::RpcAppState state(disks, zendrovad::LockServer::make(),
                                      std::make_shared<rs::EndpointTable>());
                auto starts = std::make_shared<std::vector<http::Handler>>();
                return [state, key, guards, starts, current, port](http::Request req) {
                    if (starts->empty()) {
                        const std::string self = "127.0.0.1:" + std::to_string(port->load());
                        for (const auto& guard : guards) {
                            starts->push_back(
                                rs::build_router(state, rs::PeerAuth::token(key, self, guard))
                                    .into_handler());
                        }
                    }
                    return (*starts)[current->load()](std::move(req));
                };
            });
        port_.store(server_->port());
    }

    sockaddr_storage addr() const {
        return *http::parse_socket_addr("127.0.0.1:" + std::to_string(server_->port()));
    }
    // Serves as start `i` from now on.
    void become(int i) { current_.store(i); }
    uint64_t epoch(int i) const { return guards_[i]->epoch(); }
    std::string root() const { return dir_.path() + "/disk0"; }

private:
    testing::TempDir dir_;
    std::vector<std::shared_ptr<rpc::ReplayGuard>> guards_;
    std::atomic<int> current_{0};
    std::atomic<uint16_t> port_{0};
    std::unique_ptr<testing::TestServer> server_;
};

// A write of `content` to "vol"/`path`: the error of its first failing step.
Task<Result<void, IoError>> write_file(std::shared_ptr<RemoteBackend> d, std::string path,
                                       std::string content) {
    auto creating = d->create_file_writer("vol", path, content.size());
    ZV_CO_TRY(ByteSinkPtr sink, co_await std::move(creating));
    auto writing = sink->write_all(Bytes::copy_from(std::string_view(content)));
    ZV_CO_TRY_VOID(co_await std::move(writing));
    auto finishing = sink->finish();
    co_return co_await std::move(finishing);
}

std::string text(const Result<void, IoError>& r) { return r ? "" : r.error().message(); }

OsErrorKind kind(const IoError& e) {
    return e.os_error() != nullptr ? e.os_error()->kind() : OsErrorKind::Other;
}

// The bytes of "vol"/`path` read through the stream route, or the error text.
Task<std::string> read_bytes(std::shared_ptr<RemoteBackend> d, std::string path, uint64_t size) {
    auto opening = d->read_file_stream("vol", path, 0, size);
    auto stream = co_await std::move(opening);
    if (!stream) co_return "error: " + stream.error().message();
    std::string out;
    for (;;) {
        auto reading = (*stream)->read();
        auto chunk = co_await std::move(reading);
        if (!chunk) co_return "error: " + chunk.error().message();
        if (chunk->empty()) break;
        out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    co_return out;
}

// "same" when "vol"/`path`, read through the stream route, holds `want`; else the error
// text or the start of what it holds.
Task<std::string> read_file(std::shared_ptr<RemoteBackend> d, std::string path, std::string want) {
    auto reading = read_bytes(std::move(d), std::move(path), want.size());
    const std::string got = co_await std::move(reading);
    co_return got == want ? "same" : got.substr(0, 100);
}

// The connection to the peer ends, as it does when the peer's process ends: closed, and
// its socket shut down (a turn of the runtime) before the next call.
Task<void> drop_connection(Rc<PeerClient> peer) {
    peer->client().close();
    co_await sleep(std::chrono::milliseconds(200));
}

TEST(PeerEpochTest, ClientLearnsEveryStartOfItsPeer) {
    const rpc::PeerAuthKey key = rpc::PeerAuthKey::derive("cluster-secret");
    StartsServer server(key);
    Runtime rt = testing::make_runtime();
    auto peer = make_rc<PeerClient>(server.addr(), nullptr, key);
    auto d = std::make_shared<RemoteBackend>(peer, 0);
    // Reads go to the disk unbuffered: whole blocks.
    const std::string first(4096, 'a');
    const std::string second(4096, 'b');

    // First contact: the client has no epoch yet.
    auto made = testing::drive(rt, d->make_vol("vol"));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(peer->epoch(), server.epoch(0));
    EXPECT_EQ(text(testing::drive(rt, write_file(d, "f", first))), "");
    EXPECT_EQ(testing::drive(rt, read_file(d, "f", first)), "same");

    // The peer restarts: its connection ends and its epoch changes. A stream write, the
    // first call after, passes, and so do the others.
    server.become(1);
    testing::drive(rt, drop_connection(peer));
    EXPECT_EQ(text(testing::drive(rt, write_file(d, "g", second))), "");
    EXPECT_EQ(peer->epoch(), server.epoch(1));
    EXPECT_EQ(testing::drive(rt, read_file(d, "g", second)), "same");
    auto stat = testing::drive(rt, d->stat_vol("vol"));
    EXPECT_TRUE(stat) << stat.error().message();

    // The same with a stream read, then a unary call, first.
    server.become(0);
    testing::drive(rt, drop_connection(peer));
    EXPECT_EQ(testing::drive(rt, read_file(d, "f", first)), "same");
    server.become(1);
    testing::drive(rt, drop_connection(peer));
    stat = testing::drive(rt, d->stat_vol("vol"));
    EXPECT_TRUE(stat) << stat.error().message();

    // A restart the client has not seen yet on its connection: a stream write signed for
    // the earlier start fails as a peer it lost (its body may have ended first), and the
    // next one passes.
    server.become(0);
    const auto lost = testing::drive(rt, write_file(d, "h", first));
    ASSERT_FALSE(lost);
    EXPECT_EQ(kind(lost.error()), OsErrorKind::ConnectionAborted) << lost.error().message();
    EXPECT_EQ(text(testing::drive(rt, write_file(d, "h", first))), "");

    // A start whose record is full of live senders: every kind of call fails as a peer the
    // client cannot reach for now, and nothing is written.
    server.become(2);
    testing::drive(rt, drop_connection(peer));
    auto full = testing::drive(rt, d->make_vol("other"));
    ASSERT_FALSE(full);
    EXPECT_EQ(kind(full.error()), OsErrorKind::ConnectionRefused) << full.error().message();
    auto open_read = testing::drive(rt, d->read_file_stream("vol", "f", 0, first.size()));
    ASSERT_FALSE(open_read);
    EXPECT_EQ(kind(open_read.error()), OsErrorKind::ConnectionRefused)
        << open_read.error().message();
    // The write's body may have been cut first: the peer is then lost, which says as much.
    const auto wrote = testing::drive(rt, write_file(d, "i", first));
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(kind(wrote.error()) == OsErrorKind::ConnectionRefused ||
                kind(wrote.error()) == OsErrorKind::ConnectionAborted)
        << wrote.error().message();
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/vol/i"));
}

// The calls a refusal of the token check can fail: a unary call, a stream write, a
// stream read.
enum class Call { kUnary, kStreamWrite, kStreamRead };

Task<Result<void, IoError>> make_call(std::shared_ptr<RemoteBackend> d, Call call) {
    switch (call) {
        case Call::kUnary: {
            auto asking = d->stat_vol("vol");
            ZV_CO_TRY(VolInfo info, co_await std::move(asking));
            (void)info;
            co_return Result<void, IoError>();
        }
        case Call::kStreamWrite: {
            auto writing = write_file(std::move(d), "late", std::string(4096, 'l'));
            co_return co_await std::move(writing);
        }
        case Call::kStreamRead: {
            auto opening = d->read_file_stream("vol", "f", 0, 4096);
            ZV_CO_TRY(ByteStreamPtr stream, co_await std::move(opening));
            (void)stream;
            co_return Result<void, IoError>();
        }
    }
    co_return Result<void, IoError>();
}

// A token refused for its timestamp, on every kind of call: one signed 70 s before it was
// sent (this node stalled between) is this node's lateness, a peer it cannot reach for now
// (kind Stalled, said so in the error and the log), not an authentication fault; one
// signed by a clock that differs from the peer's by as much names the clocks; one of
// another key stays an authentication failure whatever the time.
TEST(PeerEpochTest, ATokenRefusedAsStaleIsLateUnlessTheClocksDiffer) {
    const rpc::PeerAuthKey key = rpc::PeerAuthKey::derive("cluster-secret");
    StartsServer server(key);
    Runtime rt = testing::make_runtime();
    {
        // The file the stream reads find.
        auto peer = make_rc<PeerClient>(server.addr(), nullptr, key);
        auto d = std::make_shared<RemoteBackend>(peer, 0);
        ASSERT_TRUE(testing::drive(rt, d->make_vol("vol")));
        ASSERT_EQ(text(testing::drive(rt, write_file(d, "f", std::string(4096, 'f')))), "");
    }
    constexpr int64_t kAway = rpc::kAuthSkewMs + 10'000;
    enum class Clock { kSignedLate, kBehind, kAhead, kOtherKey };
    const struct {
        const char* name;
        Clock clock;
        OsErrorKind kind;
        std::vector<std::string> says;  // parts of the error's text
    } cases[] = {
        {"signed 70 s before it was sent",
         Clock::kSignedLate,
         OsErrorKind::Stalled,
         {"refused a request as late", "this node stalled"}},
        {"a clock 70 s behind the peer's",
         Clock::kBehind,
         OsErrorKind::PermissionDenied,
         {"internode authentication failed", "the peer's clock is", "s ahead of this node's"}},
        {"a clock 70 s ahead of the peer's",
         Clock::kAhead,
         OsErrorKind::PermissionDenied,
         {"internode authentication failed", "the peer's clock is", "s behind this node's"}},
        {"another key",
         Clock::kOtherKey,
         OsErrorKind::Other,
         {"internode authentication failed", "signature does not match"}},
    };
    for (const auto& c : cases) {
        for (const Call call : {Call::kUnary, Call::kStreamWrite, Call::kStreamRead}) {
            SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(static_cast<int>(call)));
            auto peer = make_rc<PeerClient>(
                server.addr(), nullptr,
                c.clock == Clock::kOtherKey ? rpc::PeerAuthKey::derive("another-secret") : key);
            auto d = std::make_shared<RemoteBackend>(peer, 0);
            if (c.clock != Clock::kOtherKey) {
                // The epoch is learned first, so that the call is signed once.
                ASSERT_TRUE(testing::drive(rt, d->stat_vol("vol")));
            }
            // Late: only the next reading, the signing's, is behind; the refusal is judged
            // by the true clock.
            auto lagging = std::make_shared<int>(c.clock == Clock::kSignedLate ? 1 : 0);
            const int64_t offset = c.clock == Clock::kBehind  ? -kAway
                                   : c.clock == Clock::kAhead ? kAway
                                                              : 0;
            peer->set_clock([lagging, offset] {
                if (*lagging > 0) {
                    --*lagging;
                    return rpc::unix_now_ms() - kAway;
                }
                return rpc::unix_now_ms() + offset;
            });
            ::testing::internal::CaptureStdout();
            const auto got = testing::drive(rt, make_call(d, call));
            const std::string log = ::testing::internal::GetCapturedStdout();
            ASSERT_FALSE(got);
            const IoError& e = got.error();
            EXPECT_EQ(kind(e), c.kind) << e.message();
            for (const std::string& part : c.says) {
                EXPECT_NE(e.message().find(part), std::string::npos) << e.message();
            }
            const bool late = c.clock == Clock::kSignedLate;
            // Only lateness is told as this node's stall, and never as a clock fault.
            EXPECT_EQ(e.message().find("check the nodes' clocks"), std::string::npos)
                << e.message();
            EXPECT_EQ(log.find("because this node stalled") != std::string::npos, late) << log;
            if (late) {
                EXPECT_NE(log.find("refused a request as late"), std::string::npos) << log;
            }
        }
    }
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/vol/late"));
}

// The refusal's clock is whatever answers at the peer's address chose to send, and this
// node's own clock may jump between signing and the refusal: every value, the extremes of
// int64 among them, gives the refusal its right text, and anything but a decimal number is
// no clock at all.
TEST(PeerEpochTest, ARefusalsClockIsJudgedWhateverItSays) {
    constexpr int64_t kNow = 1'700'000'000'000;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr uint64_t kEpoch = 0x1234;
    const struct {
        const char* name;
        std::string clock;  // the kClockHeader value
        int64_t signed_ms;  // when this node signed, by its own clock
        OsErrorKind kind;
        std::vector<std::string> says;  // parts of the error's text
    } cases[] = {
        {"the smallest clock",
         std::to_string(kMin),
         kNow,
         OsErrorKind::PermissionDenied,
         {"the peer's clock is 9223373736854775.8 s behind this node's",
          "(signed 0.0 s before the refusal came)"}},
        {"the largest clock",
         std::to_string(kMax),
         kNow,
         OsErrorKind::PermissionDenied,
         {"the peer's clock is 9223370336854775.8 s ahead of this node's"}},
        {"a clock at 1970",
         "0",
         kNow,
         OsErrorKind::PermissionDenied,
         {"the peer's clock is 1700000000.0 s behind this node's"}},
        {"a clock a century ahead",
         std::to_string(kNow + 3'153'600'000'000),
         kNow,
         OsErrorKind::PermissionDenied,
         {"the peer's clock is 3153600000.0 s ahead of this node's"}},
        {"a clock 70 s behind",
         std::to_string(kNow - 70'000),
         kNow,
         OsErrorKind::PermissionDenied,
         {"the peer's clock is 70.0 s behind this node's"}},
        {"signed 70 s before the refusal",
         std::to_string(kNow),
         kNow - 70'000,
         OsErrorKind::Stalled,
         {"its token was signed 70.0 s before the refusal came",
          "the peer's clock is 0.0 s ahead of this node's"}},
        {"signed at the smallest time",
         std::to_string(kNow),
         kMin,
         OsErrorKind::Stalled,
         {"its token was signed 9223373736854775.8 s before the refusal came"}},
        {"signed after the refusal (this node's clock went back)",
         std::to_string(kNow),
         kNow + 120'000,
         OsErrorKind::PermissionDenied,
         {"(signed 120.0 s after the refusal came, by this node's clock, which went back)"}},
        {"a clock past int64", "9223372036854775808", kNow, OsErrorKind::Other, {"401"}},
        {"a clock below int64", "-9223372036854775809", kNow, OsErrorKind::Other, {"401"}},
        {"a clock with a sign", "+" + std::to_string(kNow), kNow, OsErrorKind::Other, {"401"}},
        {"a clock with blanks", " " + std::to_string(kNow), kNow, OsErrorKind::Other, {"401"}},
        {"a clock with a unit", std::to_string(kNow) + "ms", kNow, OsErrorKind::Other, {"401"}},
        {"an empty clock", "", kNow, OsErrorKind::Other, {"401"}},
    };
    const rpc::PeerAuthKey key = rpc::PeerAuthKey::derive("cluster-secret");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerClient peer(*http::parse_socket_addr("127.0.0.1:1"), nullptr, key);
        peer.set_clock([] { return kNow; });
        http::ClientResponse head;
        head.status = 401;
        head.headers.set(rpc::kEpochHeader, rpc::format_epoch(kEpoch));
        head.headers.set(rpc::kClockHeader, c.clock);
        ::testing::internal::CaptureStdout();
        const IoError e = peer.reply_error(head, {}, PeerClient::Signing{kEpoch, c.signed_ms},
                                           "rpc http status: ");
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(kind(e), c.kind) << e.message();
        for (const std::string& part : c.says) {
            EXPECT_NE(e.message().find(part), std::string::npos) << e.message();
        }
    }
}

}  // namespace
}  // namespace zendrova_io::remote_fs
