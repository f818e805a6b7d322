// The clients against a real server: nginx from the distribution, started here on
// 127.0.0.1 with a configuration of our own (HTTP/1.1, HTTP/2 with prior knowledge, and
// HTTP/2 over TLS with certificates made by the openssl command), stopped by its pid.
// Skipped when nginx is not installed or does not start.

#include "http/client_test_support.h"
#include "http/test_certs.h"
#include "support/retry_eintr.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zendrova_io::http {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;

// Tests skip when this path is not executable; the lookup does not go through PATH, so nginx
// installed elsewhere counts as absent.
constexpr const char* kNginx = "/usr/sbin/nginx";
// Larger than the 4 MiB stream window the HTTP/2 client applies by default, so a download of this
// file cannot finish unless the client reopens the window while it reads.
constexpr std::size_t kBigFile = 5 * 1024 * 1024;

// The listener lives until the return, so the port is closed again by the time nginx binds it.
uint16_t free_port() {
    testing::Listener l;
    return l.port;
}

// Byte i is i % 251, so the values run 0 to 250 and start over. As 251 does not divide the usual
// block sizes, a lost or repeated block shows up in a comparison: dropping 4096 bytes shifts what
// follows by 80 places.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// nginx in the foreground as our child, in a process group of its own (so a test can
// freeze its workers with it).
class Nginx {
public:
    // An early return leaves pid_ at -1 and ready_ false, so the tests skip and the destructor has
    // no process to stop.
    Nginx() : dir_("zv-nginx") {
        if (::access(kNginx, X_OK) != 0 || !certs_.ok()) return;
        const std::string d = dir_.path();
        ::chmod(d.c_str(), 0755);  // workers may run as an unprivileged user
        ::mkdir((d + "/www").c_str(), 0755);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before nginx can read it.
        std::ofstream(d + "/www/big") << pattern(kBigFile);
        std::ofstream(d + "/www/small.txt") << "hello from nginx\n";
        ::chmod((d + "/www/big").c_str(), 0644);
        ::chmod((d + "/www/small.txt").c_str(), 0644);
        h1_ = free_port();
        h2c_ = free_port();
        h2s_ = free_port();
        const std::string www = d + "/www";
        // The tests depend on several of these values: keepalive_requests and
        // http2_max_concurrent_streams set the limits the HTTP/2 tests run into, and
        // gzip_min_length 1 lets the 17-byte small.txt be compressed. The big file has no
        // extension, so it gets the default type and is sent uncompressed. "daemon off" keeps the
        // forked pid the master's own, which the signals and waitpid below need.
        std::ofstream(d + "/nginx.conf")
            << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
            << "error_log " << d << "/error.log warn;\n"
            << "events { worker_connections 128; }\n"
            << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n"
            << "  keepalive_requests 4;\n  http2_max_concurrent_streams 2;\n"
            << "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 1;\n"
            << "  types { text/plain txt; }\n"
            << "  server { listen 127.0.0.1:" << h1_ << "; root " << www << "; }\n"
            << "  server { listen 127.0.0.1:" << h2c_ << " http2; root " << www << "; }\n"
            << "  server { listen 127.0.0.1:" << h2s_ << " ssl http2; root " << www << ";\n"
            << "    ssl_certificate " << certs_.path("server.pem") << ";\n"
            << "    ssl_certificate_key " << certs_.path("server.key") << "; }\n"
            << "}\n";
        pid_ = ::fork();
        // Parent and child both call setpgid, so the group exists whichever of them runs first;
        // freeze() and the destructor signal it as -pid_. If exec fails, _exit ends the child
        // without running the test program's exit handlers.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const std::string conf = d + "/nginx.conf";
            ::execl(kNginx, kNginx, "-p", d.c_str(), "-c", conf.c_str(), nullptr);
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        // Ready once all three ports answer (a starved machine may take a while).
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            if (accepts(h1_) && accepts(h2c_) && accepts(h2s_)) {
                ready_ = true;
                break;
            }
            int status = 0;
            // WNOHANG returns 0 while nginx still runs. If it has exited, say on a port it could
            // not bind, this call reaps it, and pid_ goes back to -1 so that the destructor does
            // not signal a pid that may belong to another process by then.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    // SIGCONT goes first because a stopped process does not act on SIGTERM until it is resumed.
    // The wait reaps the master before the members are destroyed, so the directory and
    // certificates outlast it.
    ~Nginx() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int status = 0;
        zendrova_io::testing::retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
    }

    bool ready() const { return ready_; }
    sockaddr_storage h1() const { return testing::loopback(h1_); }
    sockaddr_storage h2c() const { return testing::loopback(h2c_); }
    sockaddr_storage h2s() const { return testing::loopback(h2s_); }
    const zendrova_io::testing::TestCerts& certs() const { return certs_; }
    // Stops or resumes every nginx process (master and workers).
    void freeze(bool on) const { ::kill(-pid_, on ? SIGSTOP : SIGCONT); }

private:
    static bool accepts(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a = testing::loopback(port);
        const bool ok = zendrova_io::testing::connect_retrying(fd, reinterpret_cast<sockaddr*>(&a),
                                                               sizeof(sockaddr_in)) == 0;
        ::close(fd);
        return ok;
    }

    zendrova_io::testing::TempDir dir_;
    zendrova_io::testing::TestCerts certs_;
    uint16_t h1_ = 0, h2c_ = 0, h2s_ = 0;
    // Positive only while there is a child to stop and reap; a group signal to -pid_ with 0 here
    // would hit the test program's own group.
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Arguments are taken by value because the coroutine frame must own them: fetch_many stores the
// tasks before it awaits them.
template <class Client>
Task<Outcome> fetch(Client client, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    ClientRequest req;
    req.target = std::move(target);
    for (auto& [n, v] : headers) req.headers.append(n, v);
    co_return co_await testing::send_and_read(std::move(client), std::move(req));
}

// The tasks are gathered first and awaited together, so the calls compete for the server's
// streams; awaited one by one, they would never queue.
Task<std::vector<Outcome>> fetch_many(H2Client client, int n, std::string target) {
    std::vector<Task<Outcome>> calls;
    for (int i = 0; i < n; ++i) calls.push_back(fetch(client, target));
    co_return co_await when_all(std::move(calls));
}

// One nginx serves the whole suite while each test has its own runtime, so a test that changes the
// server's state must undo it before it ends.
class NginxClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nginx_ = new Nginx(); }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override {
        if (!nginx_->ready()) GTEST_SKIP() << "nginx is not installed or did not start";
    }
    template <class T>
    T run(Task<T> task) {
        // EXPECT does not stop the test: after a time-out the caller goes on with a default T,
        // which must therefore be constructible without arguments.
        auto r = rt_.block_on(timeout(60s, std::move(task)));
        EXPECT_TRUE(r.has_value()) << "the client did not finish in time";
        return r ? std::move(*r) : T{};
    }
    // A PING interval plus its deadline comes to 31 s, below the 60 s guard in run(), so a client
    // deadline is reported as such before the guard fires.
    static ClientOptions options() {
        ClientOptions o;
        o.connect_timeout = 2s;
        // Long enough that a loaded machine moving bulk data never looks frozen; the
        // frozen-server test shortens it.
        o.ping_interval = 1s;
        o.ping_timeout = 30s;
        o.read_timeout = 2s;
        return o;
    }

    static Nginx* nginx_;
    Runtime rt_ = zendrova_io::testing::make_runtime();
};
Nginx* NginxClientTest::nginx_ = nullptr;

TEST_F(NginxClientTest, Http1Replies) {
    H1Client client(tcp_dialer(nginx_->h1(), options()), "127.0.0.1", options());
    Outcome big = run(fetch(client, "/big"));
    ASSERT_FALSE(big.error) << big.error_text;
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body, pattern(kBigFile));

    Outcome missing = run(fetch(client, "/missing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.body.empty());

    // A compressed reply has no length up front: nginx sends it chunked.
    Outcome gz = run(fetch(client, "/small.txt", {{"accept-encoding", "gzip"}}));
    ASSERT_FALSE(gz.error) << gz.error_text;
    EXPECT_EQ(gz.headers.get("transfer-encoding"), "chunked");
    ASSERT_GE(gz.body.size(), 2u);
    // These two bytes open a gzip stream, so the client hands the body on still compressed. The
    // cast matters where char is signed: 0x8b would compare as -117.
    EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz.body[1]), 0x8b);

    // The lambda captures nothing; the URL and options are parameters, so they live in the
    // coroutine frame across its suspensions.
    Outcome by_url = run([](std::string url, ClientOptions o) -> Task<Outcome> {
        Outcome out;
        auto getting = http_get(url, nullptr, o);
        auto resp = co_await std::move(getting);
        if (!resp) {
            out.error = resp.error().kind;
            co_return out;
        }
        out.status = resp->status;
        auto body = co_await resp->read_all(1000);
        // A failed read leaves the body empty, which the comparison with the file's text then
        // reports.
        if (body) out.body = std::string(body->as_string_view());
        co_return out;
    }("http://" + format_socket_addr(nginx_->h1()) + "/small.txt", options()));
    EXPECT_EQ(by_url.status, 200);
    EXPECT_EQ(by_url.body, "hello from nginx\n");
}

TEST_F(NginxClientTest, Http2PriorKnowledgeQueuesAndSurvivesGoaway) {
    // nginx allows 2 streams at once and ends each connection with GOAWAY after 4
    // requests: 12 calls at once must all succeed over several connections.
    H2Client client = h2_client_for(nginx_->h2c(), nullptr, options());
    // At 4 requests a connection, 12 calls need at least three connections, and calls beyond the
    // two open streams have to wait their turn.
    std::vector<Outcome> outs = run(fetch_many(client, 12, "/small.txt"));
    for (const Outcome& o : outs) {
        EXPECT_FALSE(o.error) << o.error_text;
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, "hello from nginx\n");
    }
    Outcome big = run(fetch(client, "/big"));
    ASSERT_FALSE(big.error) << big.error_text;
    EXPECT_EQ(big.body, pattern(kBigFile));
}

TEST_F(NginxClientTest, Http2OverVerifiedTls) {
    H2Client client = h2_client_for(nginx_->h2s(), nginx_->certs().connector({"h2"}), options());
    // Six calls exceed the 4 requests of one connection, so the client has to complete a TLS
    // handshake at least twice.
    std::vector<Outcome> outs = run(fetch_many(client, 6, "/big"));
    for (const Outcome& o : outs) {
        ASSERT_FALSE(o.error) << o.error_text;
        EXPECT_EQ(o.body.size(), kBigFile);
    }

    H2Client untrusted =
        h2_client_for(nginx_->h2s(), nginx_->certs().connector({"h2"}, false), options());
    Outcome refused = run(fetch(untrusted, "/small.txt"));
    ASSERT_TRUE(refused.error);
    // A certificate the client does not accept fails the call while connecting, hence Connect and
    // not Transport.
    EXPECT_EQ(*refused.error, ClientError::Kind::Connect) << refused.error_text;
}

TEST_F(NginxClientTest, FrozenServerFailsCallsOnThePingDeadline) {
    ClientOptions o = options();
    o.ping_interval = 100ms;
    o.ping_timeout = 300ms;
    o.reprobe_interval = 100ms;
    H2Client client = h2_client_for(nginx_->h2c(), nullptr, o);
    // Opens the connection before the freeze, so the next call, the second of its 4 requests,
    // meets a silent peer on a live connection. Without it the call would have to dial the frozen
    // server and would fail as a connect error.
    Outcome first = run(fetch(client, "/small.txt"));
    ASSERT_FALSE(first.error) << first.error_text;

    nginx_->freeze(true);
    Outcome frozen = run(fetch(client, "/small.txt"));
    // Resumes nginx before any ASSERT can leave the test, since the later tests of the suite share
    // the server.
    nginx_->freeze(false);
    ASSERT_TRUE(frozen.error);
    EXPECT_EQ(*frozen.error, ClientError::Kind::PeerTimedOut) << frozen.error_text;

    // The server is held unresponsive until the client's probe finds it answering again
    // (within a generous bound).
    Outcome after;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        after = run(fetch(client, "/small.txt"));
        // Leaves before the error is dereferenced on success, and on expiry keeps the last error
        // for the final check.
        if (!after.error || std::chrono::steady_clock::now() >= until) break;
        EXPECT_EQ(*after.error, ClientError::Kind::PeerUnresponsive) << after.error_text;
        // Sleeping on the runtime keeps the client's probe running; blocking the thread would hold
        // it up.
        rt_.block_on(sleep(50ms));
    }
    EXPECT_FALSE(after.error) << after.error_text;
}

}  // namespace
}  // namespace zendrova_io::http
