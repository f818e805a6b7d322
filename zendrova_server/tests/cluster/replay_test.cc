// What an attacker on the network between nodes can do with the internode requests it
// captures: nothing. Node 1's peers reach it through a recording proxy in this process;
// every request they sent it is then sent again, byte for byte, to node 1 and to node 2,
// and to node 1 once more after it restarted. And what a party that holds the secret can
// do by filling a node's record of accepted tokens: make it refuse new senders for a
// while, which their S3 clients see as a node that is busy.

#include "cluster/cluster_fixture.h"
#include "support/build_paths.h"
#include "support/retry_eintr.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/rpc/messages.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zendrova_io::testing::connect_retrying;
using zendrova_io::testing::recv_retrying;
using zendrova_io::testing::retry_eintr;
using zendrova_io::testing::send_all_retrying;

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;
namespace rpc = zendrova_io::rpc;
using zendrova_io::testing::spit;

// Forwards every connection made to `ip`:<its port> to `ip`:`target`, keeping what the
// clients sent on each.
class RecordingProxy {
public:
    explicit RecordingProxy(const std::string& ip) : ip_(ip) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = addr(0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RecordingProxy() { stop(); }

    uint16_t port() const { return port_; }

    void start(uint16_t target) {
        target_ = target;
        accepter_ = std::thread([this] { accept_loop(); });
    }

    void stop() {
        if (stopping_.exchange(true)) return;
        ::shutdown(listener_, SHUT_RDWR);
        if (accepter_.joinable()) accepter_.join();
        for (std::thread& t : pipes_) t.join();
        ::close(listener_);
    }

    // The bytes clients sent, one string per connection.
    std::vector<std::string> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    sockaddr_in addr(uint16_t port) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
        return a;
    }

    void accept_loop() {
        for (;;) {
            const int client =
                retry_eintr([&] { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); });
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = addr(target_);
            if (connect_retrying(server, a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            size_t index = 0;
            {
                std::lock_guard lock(mu_);
                index = sent_.size();
                sent_.emplace_back();
            }
            pipes_.emplace_back([this, client, server, index] { pipe(client, server, index); });
        }
    }

    void pipe(int client, int server, size_t index) {
        char buf[65536];
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stopping_) {
            if (::poll(fds, 2, 100) <= 0) continue;  // nothing yet, or a signal: look again
            bool done = false;
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = recv_retrying(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    done = true;
                    break;
                }
                if (i == 0) {
                    std::lock_guard lock(mu_);
                    sent_[index].append(buf, static_cast<size_t>(n));
                }
                const int to = i == 0 ? server : client;
                if (!send_all_retrying(to, buf, static_cast<size_t>(n))) {
                    done = true;
                    break;
                }
            }
            if (done) break;
        }
        ::close(client);
        ::close(server);
    }

    std::string ip_;
    int listener_ = -1;
    uint16_t port_ = 0;
    uint16_t target_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accepter_;
    std::vector<std::thread> pipes_;
    std::mutex mu_;
    std::vector<std::string> sent_;
};

// One request as a client sent it over HTTP/2.
struct Captured {
    std::vector<std::pair<std::string, std::string>> headers;  // pseudo-headers included
    std::string body;
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return "";
    }
};

// The complete requests of one HTTP/2 client connection's bytes: the frames are walked by
// hand (nothing here answers or enforces flow control), header blocks decoded by nghttp2's
// HPACK decoder in order.
std::vector<Captured> requests_of(const std::string& bytes) {
    std::vector<Captured> out;
    constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (bytes.compare(0, kPreface.size(), kPreface) != 0) return out;
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) return out;
    std::map<uint32_t, Captured> open;
    std::map<uint32_t, std::string> blocks;  // header block fragments until END_HEADERS
    size_t pos = kPreface.size();
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    while (pos + 9 <= bytes.size()) {
        const size_t len = size_t{u8(pos)} << 16 | size_t{u8(pos + 1)} << 8 | u8(pos + 2);
        const uint8_t type = u8(pos + 3);
        const uint8_t flags = u8(pos + 4);
        const uint32_t id = (uint32_t{u8(pos + 5)} << 24 | uint32_t{u8(pos + 6)} << 16 |
                             uint32_t{u8(pos + 7)} << 8 | u8(pos + 8)) &
                            0x7fffffff;
        if (pos + 9 + len > bytes.size()) break;
        std::string payload = bytes.substr(pos + 9, len);
        pos += 9 + len;
        const bool padded = (flags & 0x8) != 0 && (type == 0 || type == 1);
        if (padded && !payload.empty()) {
            const size_t pad = static_cast<uint8_t>(payload[0]);
            payload = payload.substr(1, payload.size() - 1 - std::min(pad, payload.size() - 1));
        }
        if (type == 1 && (flags & 0x20) != 0) payload = payload.substr(5);  // priority
        if (type == 1 || type == 9) {
            blocks[id] += payload;
            if ((flags & 0x4) == 0) continue;  // more CONTINUATION frames follow
            std::string block = std::move(blocks[id]);
            blocks.erase(id);
            const uint8_t* in = reinterpret_cast<const uint8_t*>(block.data());
            size_t left = block.size();
            for (;;) {
                nghttp2_nv nv;
                int inflate_flags = 0;
                const ssize_t used =
                    nghttp2_hd_inflate_hd2(inflater, &nv, &inflate_flags, in, left, 1);
                if (used < 0) break;
                in += used;
                left -= static_cast<size_t>(used);
                if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
                    open[id].headers.emplace_back(
                        std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                        std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
                }
                if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
                    nghttp2_hd_inflate_end_headers(inflater);
                    break;
                }
                if (used == 0 && left == 0) break;
            }
        } else if (type == 0) {
            open[id].body += payload;
        } else {
            continue;
        }
        if ((flags & 0x1) != 0 && open.count(id) != 0) {  // END_STREAM
            out.push_back(std::move(open[id]));
            open.erase(id);
        }
    }
    nghttp2_hd_inflate_del(inflater);
    return out;
}

class ReplayTest : public ClusterFixture {
protected:
    std::string run_client(std::vector<std::string> args) {
        std::vector<std::string> argv{
            "/usr/bin/python3",
            std::string(zendrova_io::testing::build_paths::cluster_test_dir) + "/cluster_client.py",
            access_key_, secret_key_, dir()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c(argv, dir() + "/client" + std::to_string(clients_++));
        if (!c.wait(120s).has_value()) ADD_FAILURE() << "client did not end";
        return c.out();
    }

    // Sends `r` again, as it was, to node `i`'s RPC port over HTTP/2; the status.
    int replay(const Captured& r, int i) {
        const std::string body = dir() + "/replay" + std::to_string(replays_++);
        spit(body, r.body);
        std::vector<std::string> args{
            "http://" + nodes_[i].ip + ":" + std::to_string(nodes_[i].rpc_port) + r.header(":path"),
            "--http2-prior-knowledge",
            "-X",
            r.header(":method"),
            "--data-binary",
            "@" + body,
            "-H",
            "Content-Type:",
            "-H",
            "Accept:",
            "-H",
            "User-Agent:"};
        for (const auto& [n, v] : r.headers) {
            if (n.empty() || n[0] == ':' || n == "content-length") continue;
            args.insert(args.end(), {"-H", n + ": " + v});
        }
        return curl(dir(), args).status;
    }

    // Node i's epoch, as its refusal of a request without a token names it; 0 when none.
    uint64_t epoch_of(int i) {
        const std::string head = dir() + "/epoch-head" + std::to_string(replays_++);
        curl(dir(), {nodes_[i].rpc_url("/v1/rpc"), "--data-binary", "", "-D", head});
        const std::string text = zendrova_io::testing::slurp(head);
        const std::string name = std::string(rpc::kEpochHeader) + ": ";
        const size_t at = text.find(name);
        if (at == std::string::npos) return 0;
        return rpc::parse_epoch(text.substr(at + name.size(), 16)).value_or(0);
    }

    // Kills node i and starts it again; waits until it serves.
    void restart(int i) {
        nodes_[i].process->signal(SIGKILL);
        ASSERT_TRUE(nodes_[i].process->wait(30s).has_value());
        start(i);
        ASSERT_TRUE(nodes_[i].process->wait_for_output("cluster bootstrap complete", 180s))
            << "node " << i << " did not start again\n"
            << nodes_logs();
    }

    int clients_ = 0;
    int replays_ = 0;
};

TEST_F(ReplayTest, CapturedInternodeRequestsAreRefusedEverywhere) {
    RecordingProxy proxy(ClusterCerts::node_ip(1));
    make_cluster(3, 2, 2, nullptr, {{1, proxy.port()}});
    proxy.start(nodes_[1].rpc_port);
    for (int i = 0; i < 3; ++i) start(i);
    ASSERT_TRUE(wait_all("cluster bootstrap complete", 180s));

    const std::string via0 = nodes_[0].s3_url();
    // A key written (its shards streamed to node 1), deleted, and written again.
    EXPECT_EQ(run_client({"put", via0, "replayed", "k", "300000", "1"}), "status 200\n");
    EXPECT_EQ(run_client({"delete", via0, "replayed", "k"}), "status 204\n");
    EXPECT_EQ(run_client({"put", via0, "replayed", "k", "300000", "2"}), "status 200\n");
    EXPECT_EQ(run_client({"check", via0, "replayed", "k", "300000", "2"}), "match 2\n");

    std::vector<Captured> captured;
    for (const std::string& conn : proxy.sent()) {
        for (Captured& r : requests_of(conn)) captured.push_back(std::move(r));
    }
    size_t deletes = 0;
    size_t stream_writes = 0;
    for (const Captured& r : captured) {
        stream_writes += r.header(":path") == "/v1/rpc/stream-write";
        if (r.header(":path") != "/v1/rpc") continue;
        auto req = rpc::decode<rpc::Request>(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
        deletes += req && std::holds_alternative<rpc::Request::DeleteVersion>(req->v);
    }
    ASSERT_GT(captured.size(), 10u);
    EXPECT_GT(deletes, 0u) << "the delete's requests to node 1 were not captured";
    EXPECT_GT(stream_writes, 0u);

    // Every captured request, in the order sent, to the node it was for and to another.
    for (int target : {1, 2}) {
        for (size_t i = 0; i < captured.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i) + " " + captured[i].header(":path") +
                         " to node " + std::to_string(target));
            EXPECT_EQ(replay(captured[i], target), 401);
        }
    }
    // Nothing changed: the key written after the delete still reads back through each node.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run_client({"check", nodes_[i].s3_url(), "replayed", "k", "300000", "2"}),
                  "match 2\n")
            << "through node " << i;
    }

    // Node 1 restarts: whatever the clocks, nothing it accepted before is accepted again,
    // however recent.
    const uint64_t first_start = epoch_of(1);
    ASSERT_NO_FATAL_FAILURE(restart(1));
    EXPECT_NE(epoch_of(1), first_start);
    for (size_t i = 0; i < captured.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i) + " " + captured[i].header(":path") +
                     " to node 1 after its restart");
        EXPECT_EQ(replay(captured[i], 1), 401);
    }
    // Its peers learn its new start by themselves: the first write and read through
    // another node after the restart pass, shards streamed to node 1 included.
    EXPECT_EQ(run_client({"put", via0, "replayed", "k", "300000", "3"}), "status 200\n");
    EXPECT_EQ(run_client({"check", nodes_[2].s3_url(), "replayed", "k", "300000", "3"}),
              "match 3\n");
    EXPECT_EQ(run_client({"check", nodes_[1].s3_url(), "replayed", "k", "300000", "3"}),
              "match 3\n");
    proxy.stop();
}

// The answer to one signed POST: its status (0 once the connection failed), and when its
// token was signed, by the steady clock.
struct Posted {
    int status = 0;
    std::chrono::steady_clock::time_point signed_at;
};

// Signed POSTs of one request to the node whose RPC port is `ip`:`port`, each from a
// sender id of its own (`first`, `first` + 1, ...) with nonce counter `counter`, over one
// HTTP/1.1 connection; the answer to each.
std::vector<Posted> post_as_senders(const std::string& ip, uint16_t port,
                                    const rpc::PeerAuthKey& key, uint64_t epoch, uint64_t first,
                                    size_t count, uint64_t counter) {
    std::vector<Posted> answers(count);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (connect_retrying(fd, a) != 0) {
        ::close(fd);
        return answers;
    }
    const auto encoded = rpc::encode(rpc::Request(rpc::Request::DiskInfo{0}));
    const std::string body(encoded->begin(), encoded->end());
    const std::string digest = rpc::body_digest_hex(*encoded);
    const std::string audience = ip + ":" + std::to_string(port);
    std::string in;
    for (size_t k = 0; k < count; ++k) {
        answers[k].signed_at = std::chrono::steady_clock::now();
        const std::string token =
            rpc::make_token(key, {"POST", "/v1/rpc", audience, body.size(), digest, "", epoch},
                            rpc::unix_now_ms(), rpc::Nonce{first + k, counter});
        const std::string req =
            "POST /v1/rpc HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
            "\r\n" + std::string(rpc::kDigestHeader) + ": " + digest + "\r\n" +
            std::string(rpc::kAuthHeader) + ": " + token + "\r\n\r\n" + body;
        if (!send_all_retrying(fd, req.data(), req.size())) break;
        // The reply: its head, then content-length bytes of body.
        size_t end = std::string::npos;
        char buf[4096];
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv_retrying(fd, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        if (end == std::string::npos) break;
        answers[k].status = std::atoi(in.c_str() + in.find(' ') + 1);
        std::string head = in.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t cl = head.find("content-length: ");
        const size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        while (in.size() < end + 4 + length) {
            const ssize_t n = recv_retrying(fd, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        if (in.size() < end + 4 + length) break;
        in.erase(0, end + 4 + length);
    }
    ::close(fd);
    return answers;
}

// post_as_senders of the senders `first` .. `first` + `count` - 1 over `connections`
// connections at once, each with a run of them; the answers in sender order. One after
// another on one connection, a thousand requests wait for a thousand round trips, which
// on a loaded machine can take longer than the token window.
std::vector<Posted> post_as_senders_at_once(const std::string& ip, uint16_t port,
                                            const rpc::PeerAuthKey& key, uint64_t epoch,
                                            uint64_t first, size_t count, uint64_t counter,
                                            size_t connections) {
    std::vector<std::vector<Posted>> runs(connections);
    std::vector<std::thread> threads;
    const size_t per = (count + connections - 1) / connections;
    for (size_t c = 0; c < connections; ++c) {
        const size_t begin = std::min(count, c * per);
        const size_t n = std::min(count, begin + per) - begin;
        threads.emplace_back([&, c, begin, n] {
            runs[c] = post_as_senders(ip, port, key, epoch, first + begin, n, counter);
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<Posted> answers;
    for (const std::vector<Posted>& r : runs) answers.insert(answers.end(), r.begin(), r.end());
    return answers;
}

// A node whose record of accepted tokens is full of live senders refuses a new one with
// 503, and keeps serving the senders it knows; a peer that restarted meanwhile (so a new
// sender) cannot write through it for a while, and its S3 clients get 503, not 500.
TEST_F(ReplayTest, FullReplayRecordAnswersBusy) {
    // The connections the test's senders take and keep their places over, each a run of
    // them.
    constexpr size_t kConnections = 8;
    make_cluster(3, 2, 2);
    for (int i = 0; i < 3; ++i) start(i);
    ASSERT_TRUE(wait_all("cluster bootstrap complete", 180s));
    const std::string via0 = nodes_[0].s3_url();
    EXPECT_EQ(run_client({"put", via0, "full", "before", "300000", "1"}), "status 200\n");

    // More senders than the record holds, within moments: the last ones are refused.
    const uint64_t epoch = epoch_of(1);
    ASSERT_NE(epoch, 0u);
    const auto key = rpc::PeerAuthKey::derive(secret_key_);
    constexpr size_t kSenders = rpc::kReplayMaxSenders + 76;
    const std::vector<Posted> first = post_as_senders_at_once(nodes_[1].ip, nodes_[1].rpc_port, key,
                                                              epoch, 1, kSenders, 1, kConnections);
    size_t accepted = 0;
    size_t busy = 0;
    for (const Posted& p : first) {
        accepted += p.status == 200;
        busy += p.status == 503;
    }
    EXPECT_EQ(accepted + busy, first.size());
    EXPECT_GT(busy, 0u);
    EXPECT_LE(accepted, rpc::kReplayMaxSenders);
    // Senders it knows are still served: its peers write to it.
    EXPECT_EQ(run_client({"put", via0, "full", "k", "300000", "2"}), "status 200\n");

    // Node 0 comes back as new senders while the record is still full: the senders above
    // refresh their places, round after round from before node 0 stops until its PUT is
    // answered, so that none falls out of the window while node 0 starts, however long
    // that takes (on a loaded machine a start and its bootstrap's calls to node 1 can
    // outlast the window of the first round's tokens). A place lapses once its newest
    // accepted token is past the window: the longest time between two accepted tokens of
    // one sender, and the places lost (a sender that held one refused), tell a record the
    // test could not keep full from a node that let a new sender in.
    std::atomic<bool> refreshing{true};
    std::atomic<int64_t> longest_gap_ms{0};
    std::atomic<size_t> places_lost{0};
    std::thread refresher([&] {
        std::vector<std::optional<std::chrono::steady_clock::time_point>> held(kSenders);
        for (size_t k = 0; k < kSenders; ++k) {
            if (first[k].status == 200) held[k] = first[k].signed_at;
        }
        for (uint64_t round = 2; refreshing.load(); ++round) {
            const std::vector<Posted> answers = post_as_senders_at_once(
                nodes_[1].ip, nodes_[1].rpc_port, key, epoch, 1, kSenders, round, kConnections);
            for (size_t k = 0; k < kSenders; ++k) {
                if (answers[k].status != 200) {
                    if (held[k] && answers[k].status == 503) ++places_lost;
                    held[k].reset();
                    continue;
                }
                if (held[k]) {
                    const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            answers[k].signed_at - *held[k])
                                            .count();
                    if (gap > longest_gap_ms.load()) longest_gap_ms = gap;
                }
                held[k] = answers[k].signed_at;
            }
        }
    });
    struct StopRefresher {
        std::atomic<bool>& on;
        std::thread& thread;
        ~StopRefresher() {
            on = false;
            if (thread.joinable()) thread.join();
        }
    } stop_refresher{refreshing, refresher};
    ASSERT_NO_FATAL_FAILURE(restart(0));
    const std::string put = run_client({"put", via0, "full", "k", "300000", "3"});
    EXPECT_EQ(put.rfind("status 503 ", 0), 0u)
        << put << "(the test's senders: the longest time between two accepted tokens of one "
        << longest_gap_ms.load() << " ms against a token window of " << rpc::kAuthSkewMs << " ms, "
        << places_lost.load() << " places lost; a place that lapsed says nothing of the node)";
    EXPECT_EQ(put.find("InternalError"), std::string::npos) << put;
    EXPECT_EQ(run_client({"check", nodes_[2].s3_url(), "full", "k", "300000", "2"}), "match 2\n");
}

}  // namespace
}  // namespace zendrovad::testing
