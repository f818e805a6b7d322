/*
 * Runs H1Client over real sockets against a peer whose bytes are fixed in advance. CannedServer
 * plays that peer on its own thread, and fetch_from sends one request through a fresh runtime and
 * returns the Outcome. The tests cover how replies are framed, how requests are written and how
 * long a silent peer is waited for; URL parsing is checked without a network. A test that looks at
 * the request text asks the server for it after the fetch, which waits for the server thread to
 * finish.
 */
#include "http/client_test_support.h"
#include "support/retry_eintr.h"
#include "support/runtime_support.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zendrova_io::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Outcome;
using testing::send_and_read;

// Accepts one connection, reads one request (head and a content-length or chunked body),
// writes `reply` byte for byte and closes; with `stall` it writes nothing and holds the
// connection open until destroyed.
class CannedServer {
public:
    CannedServer(std::string reply, bool stall = false)
        : reply_(std::move(reply)), stall_(stall), thread_([this] { run(); }) {}
    // Setting stop_ ends the accept poll within about 10 ms and the stall loop within about 5 ms.
    // A recv in progress ends only when the client sends more or closes, so the client should be
    // done by the time the server is destroyed.
    ~CannedServer() {
        stop_ = true;
        thread_.join();
    }
    sockaddr_storage addr() const { return listener_.addr(); }
    // request_ is written before thread_done_ is set, so once the wait returns the string can be
    // read without a lock. A stalling server sets the flag only after its destructor has begun, so
    // calling this on one would block for good.
    std::string request() {
        thread_done_.wait(false);
        return request_;
    }

private:
    void run() {
        // Polls in short steps instead of blocking in accept, so that a server no client ever
        // connects to can still be stopped.
        pollfd p{listener_.fd, POLLIN, 0};
        while (!stop_ && zendrova_io::testing::poll_retrying(&p, 1, 10) == 0) {
        }
        if (stop_) return finish();
        const int fd = zendrova_io::testing::retry_eintr(
            [&] { return ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC); });
        std::string in;
        char buf[4096];
        // Judges from the bytes so far whether the request is whole. Header names are matched in
        // lower case only, the form RequestForms expects the client to write.
        auto complete = [&] {
            const auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            const std::string head = in.substr(0, end);
            if (head.find("transfer-encoding: chunked") != std::string::npos) {
                // The blank line after the head takes 4 bytes and the last chunk "0\r\n\r\n"
                // another 5, hence end + 9. With an empty body the CRLF in front of the 0 is the
                // end of the head itself.
                return in.size() >= end + 9 && in.ends_with("\r\n0\r\n\r\n");
            }
            // The name with its colon and space is 16 characters long, so the number starts at cl
            // + 16. Without the header the body counts as empty and the request ends with its
            // head.
            const auto cl = head.find("content-length: ");
            const std::size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
            return in.size() >= end + 4 + len;
        };
        // The request is read to its end before replying, because closing a socket with unread
        // input can reset the connection and lose the reply on its way.
        while (!complete()) {
            const ssize_t n =
                zendrova_io::testing::retry_eintr([&] { return ::recv(fd, buf, sizeof(buf), 0); });
            // The client closed or the read failed; what has arrived is kept as the request and
            // the reply is still tried.
            if (n <= 0) break;
            in.append(buf, n);
        }
        request_ = in;
        if (!stall_) {
            // The close that follows is part of the reply: it ends the HTTP/1.0 body that has no
            // length and cuts the truncated ones short.
            zendrova_io::testing::send_all_retrying(fd, reply_.data(), reply_.size());
        } else {
            while (!stop_) std::this_thread::sleep_for(5ms);
        }
        ::close(fd);
        finish();
    }
    // Called on both ways out of run(), so a waiting request() also wakes when no client came. The
    // store must come before the notify, since a woken waiter looks at the value again.
    void finish() {
        thread_done_ = true;
        thread_done_.notify_all();
    }

    testing::Listener listener_;
    std::string reply_;
    bool stall_;
    std::string request_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> thread_done_{false};
    // Must stay the last member: members are initialised in the order of declaration, and the
    // thread starts at once and uses all those above.
    std::thread thread_;
};

// Generous limits: a loaded CI machine must not turn a slow answer into a time-out. The
// tests of the time-outs themselves use quick_options().
ClientOptions patient_options() {
    ClientOptions o;
    o.connect_timeout = 5s;
    o.read_timeout = 10s;
    return o;
}

ClientOptions quick_options() {
    ClientOptions o;
    o.connect_timeout = 300ms;
    o.read_timeout = 200ms;
    return o;
}

Outcome fetch_from(CannedServer& server, ClientRequest req, uint64_t cap = 1 << 20,
                   ClientOptions options = patient_options()) {
    Runtime rt = zendrova_io::testing::make_runtime();
    H1Client client(testing::socket_dialer(server.addr()), "127.0.0.1:1", options);
    // This guard is longer than the client's own limits, so reaching it means that those did not
    // work; the test then fails and gets an empty Outcome instead of hanging.
    auto r = rt.block_on(timeout(30s, send_and_read(client, std::move(req), cap)));
    EXPECT_TRUE(r.has_value()) << "the client did not finish in time";
    return r ? std::move(*r) : Outcome{};
}

ClientRequest get(std::string target) {
    ClientRequest r;
    r.target = std::move(target);
    return r;
}

TEST(H1ClientTest, ReplyFraming) {
    using K = ClientError::Kind;
    // A head_error means no reply head was accepted, so status and body are mere fillers and are
    // not compared. A body_error means the head arrived with its status but the body could not be
    // read to its end.
    struct Case {
        const char* name;
        std::string reply;
        int status;
        std::string body;
        std::optional<K> head_error;
        std::optional<K> body_error;
    };
    const std::vector<Case> cases = {
        {"content-length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello",
         200,
         "hello",
         {},
         {}},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
         200,
         "hello world",
         {},
         {}},
        {"read to close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end", {}, {}},
        {"interim reply skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n"
         "content-length: 2\r\n\r\nno",
         404,
         "no",
         {},
         {}},
        {"no body on 204", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", {}, {}},
        {"conflicting lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         0,
         "",
         K::Protocol,
         {}},
        {"repeated equal lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok",
         200,
         "ok",
         {},
         {}},
        {"folded header", "HTTP/1.1 200 OK\r\nX-A: b\r\n c\r\n\r\n", 0, "", K::Protocol, {}},
        {"bad status line", "HTTP/2 200\r\n\r\n", 0, "", K::Protocol, {}},
        {"bad chunk size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         200,
         "",
         {},
         K::Transport},
        {"truncated body",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
         200,
         "",
         {},
         K::Transport},
        {"closed inside chunked body",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
         200,
         "",
         {},
         K::Transport},
        {"body above the cap",
         "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n",
         200,
         "",
         {},
         K::BodyTooLarge},
        {"head above the cap",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         0,
         "",
         K::HeadersTooLarge,
         {}},
        {"closed before the head", "HTTP/1.1 200 O", 0, "", K::Transport, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own server, as one serves a single connection.
        CannedServer server(c.reply);
        // The body cap of 1000 is for the row that announces 2000 bytes. That server sends none of
        // them, so BodyTooLarge can come only from the announced length; counting received bytes
        // would end in Transport.
        Outcome out = fetch_from(server, get("/metrics"), 1000);
        EXPECT_EQ(out.head_error(), c.head_error) << out.error_text;
        EXPECT_EQ(out.body_error(), c.body_error) << out.error_text;
        if (!c.head_error) {
            EXPECT_EQ(out.status, c.status);
        }
        if (!c.head_error && !c.body_error) {
            EXPECT_EQ(out.body, c.body);
        }
    }
}

TEST(H1ClientTest, RequestForms) {
    {
        CannedServer server("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
        ClientRequest req = get("/metrics?x=1");
        req.headers.append("Accept", "text/plain");
        req.headers.append("Connection", "keep-alive");  // the client's own: dropped
        Outcome out = fetch_from(server, std::move(req));
        EXPECT_EQ(out.status, 200);
        const std::string r = server.request();
        EXPECT_TRUE(r.starts_with("GET /metrics?x=1 HTTP/1.1\r\nhost: 127.0.0.1:1\r\n")) << r;
        EXPECT_NE(r.find("accept: text/plain\r\n"), std::string::npos) << r;
        EXPECT_NE(r.find("connection: close\r\n"), std::string::npos) << r;
        EXPECT_EQ(r.find("keep-alive"), std::string::npos) << r;
    }
    {
        CannedServer server("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
        ClientRequest req;
        req.method = "PUT";
        req.target = "/up";
        // The stream yields three pieces of four bytes, counting up from 0. With nullopt as its
        // length the client cannot send a content-length and has to use chunks.
        req.body = Body::stream(std::make_unique<testing::PatternStream>(3, 4), std::nullopt);
        Outcome out = fetch_from(server, std::move(req));
        EXPECT_EQ(out.status, 200) << out.error_text;
        const std::string r = server.request();
        EXPECT_NE(r.find("transfer-encoding: chunked\r\n"), std::string::npos) << r;
        // The s suffix keeps the text after \x00; as a plain C string it would end there.
        EXPECT_TRUE(
            r.ends_with("\r\n\r\n4\r\n\x00\x01\x02\x03\r\n4\r\n\x04\x05\x06\x07\r\n"
                        "4\r\n\x08\x09\x0a\x0b\r\n0\r\n\r\n"s))
            << r;
    }
    {
        CannedServer server("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
        ClientRequest req = get("/a b");
        Outcome out = fetch_from(server, std::move(req));
        EXPECT_EQ(out.head_error(), ClientError::Kind::Protocol) << "a blank would split the line";
    }
}

TEST(H1ClientTest, SilentPeersAreBounded) {
    CannedServer stalled("", /*stall=*/true);
    // The request is read but never answered, so the read limit of 200 ms has to end the call.
    Outcome out = fetch_from(stalled, get("/metrics"), 1 << 20, quick_options());
    EXPECT_EQ(out.head_error(), ClientError::Kind::PeerTimedOut) << out.error_text;

    testing::Listener never_accepts;  // the handshake completes, nothing is ever read
    Runtime rt = zendrova_io::testing::make_runtime();
    H1Client client(testing::socket_dialer(never_accepts.addr()), "x", quick_options());
    // Only a generous guard: the client's own time-out (200 ms) must end the call.
    auto r = rt.block_on(timeout(30s, send_and_read(client, get("/"), 100)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->head_error(), ClientError::Kind::PeerTimedOut) << r->error_text;
}

TEST(UrlTest, Parse) {
    struct Case {
        const char* text;
        bool ok;
        const char* authority;
        const char* target;
        uint16_t port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8000/metrics", true, "127.0.0.1:8000", "/metrics", 8000},
        {"http://localhost/metrics?a=1", true, "localhost:80", "/metrics?a=1", 80},
        {"https://[::1]:9443", true, "[::1]:9443", "/", 9443},
        {"HTTP://h?q", true, "h:80", "/?q", 80},
        {"ftp://h/", false, "", "", 0},
        {"http://user@h/", false, "", "", 0},
        {"http://h:0/", false, "", "", 0},
        {"http://h:99999/", false, "", "", 0},
        {"http:///x", false, "", "", 0},
        {"http://h/a b", false, "", "", 0},
        {"http://h/#f", false, "", "", 0},
        {"http://[::1/", false, "", "", 0},
        {"127.0.0.1:8000", false, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = Url::parse(c.text);
        // Stops here on a mismatch, because the lines below read the error or the value according
        // to c.ok.
        ASSERT_EQ(u.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(u.error().kind, ClientError::Kind::InvalidUrl);
            continue;
        }
        EXPECT_EQ(u->authority, c.authority);
        EXPECT_EQ(u->target, c.target);
        EXPECT_EQ(u->port, c.port);
    }
}

}  // namespace
}  // namespace zendrova_io::http
