/*
 * Drives the TCP and TLS transports over real loopback sockets, with server and client as
 * coroutines on one runtime. A typical test binds a listener, runs an accept half and a connect
 * half together, and gets both results back as a Pair; the data tests then write on one transport
 * while the other is read to its end. Raw listener and transport pointers go into the tasks, so
 * their owners must stay in the test until drive() returns.
 */
#include "http/test_certs.h"
#include "support/runtime_support.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/http/tls.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_io/runtime/when_all.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <vector>

namespace zendrova_io::http {
namespace {

using namespace std::chrono_literals;

// With port 0 the kernel picks a free port at bind time, so tests take the real one from
// local_addr().
sockaddr_storage loopback(uint16_t port = 0) {
    return *parse_socket_addr("127.0.0.1:" + std::to_string(port));
}

uint16_t port_of(const sockaddr_storage& a) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

// A failed getsockopt leaves v at 0, so an option that cannot be read looks switched off and the
// expectations of 1 fail.
int int_opt(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof(v);
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

// Accepted texts must also come back unchanged from format_socket_addr. Among the refused ones,
// 65536 is the first value past a 16-bit port, and "[::1]80" lacks the colon after the bracket.
TEST(SocketAddrTest, ParseAndFormat) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {{"127.0.0.1:80", true},  {"[::1]:8080", true}, {"0.0.0.0:0", true},
                 {"localhost:80", false}, {"1.2.3.4", false},   {"1.2.3.4:65536", false},
                 {"[::1]80", false},      {"1.2.3.4:8x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = parse_socket_addr(c.text);
        ASSERT_EQ(a.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(format_socket_addr(*a), c.text);
        }
    }
    EXPECT_TRUE(is_ip_literal("10.0.0.7"));
    EXPECT_TRUE(is_ip_literal("[::1]"));
    EXPECT_FALSE(is_ip_literal("node-1.example"));
}

TEST(BindReuseportTest, TwoListenersShareOneAddressWithTheListenerOptions) {
    auto a = bind_reuseport(loopback(), {"zendrova_io::http::test", "test listener bound"});
    ASSERT_TRUE(a) << a.error().message();
    // Binds the port the first listener was given. Port 0 would yield some other free port here
    // and prove nothing about sharing.
    auto b = bind_reuseport(a->local_addr(), {"zendrova_io::http::test", "test listener bound"});
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(port_of(a->local_addr()), port_of(b->local_addr()));
    EXPECT_EQ(int_opt(a->fd(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_opt(a->fd(), SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_EQ(int_opt(a->fd(), IPPROTO_TCP, TCP_NODELAY), 1);
    // The kernel doubles the requested size for its bookkeeping.
    EXPECT_GE(int_opt(a->fd(), SOL_SOCKET, SO_RCVBUF), kListenerSocketBuffer);
    EXPECT_NE(::fcntl(a->fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(a->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// Linux shares a listening port only when each socket bound to it has set SO_REUSEPORT. The plain
// listener has not, so the newcomer is refused although it sets the option itself.
TEST(BindReuseportTest, AddressInUseWithoutReuseport) {
    Fd plain(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage addr = loopback();
    ASSERT_EQ(::bind(plain.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::listen(plain.get(), 1), 0);
    // addr still says port 0 here; getsockname replaces it with the port the kernel chose, which
    // the second bind must collide with.
    socklen_t len = sizeof(addr);
    ::getsockname(plain.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    auto r = bind_reuseport(addr, {"zendrova_io::http::test", "test listener bound"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EADDRINUSE);
}

// Runs a server half and a client half on one runtime and returns what each saw.
struct Pair {
    Result<TransportPtr, TransportError> server = unexpected(TransportError{});
    Result<TransportPtr, TransportError> client = unexpected(TransportError{});
};

Task<Result<TransportPtr, TransportError>> accept_tls(TcpListener* l, TlsAcceptor acceptor) {
    auto c = co_await l->accept();
    if (!c) co_return unexpected(TransportError::sys(c.error()));
    co_return co_await tls_accept(std::move(c->first), c->second, acceptor);
}

// The dial goes to addr whatever name says; name is what the certificate is checked against. That
// lets a test ask for example.com and still reach the loopback listener.
Task<Result<TransportPtr, TransportError>> connect_tls(sockaddr_storage addr,
                                                       TlsConnector connector, std::string name) {
    ZV_CO_TRY(Fd fd, co_await tcp_connect(addr));
    co_return co_await tls_connect(std::move(fd), addr, connector, name);
}

// Each half waits for messages from the other, so awaiting them one after the other would hang.
Task<Pair> handshake_pair(TcpListener* l, TlsAcceptor acceptor, TlsConnector connector,
                          std::string name) {
    auto [s, c] =
        co_await when_all(accept_tls(l, acceptor), connect_tls(l->local_addr(), connector, name));
    Pair p;
    p.server = std::move(s);
    p.client = std::move(c);
    co_return p;
}

// Runs one handshake per row with a fresh runtime and listener, so a failed one leaves nothing for
// the next. Rows whose ALPN lists share nothing still connect and report an empty protocol, such
// as a server with h2 alone and a client with http/1.1 alone.
TEST(TlsTest, HandshakeVerifiesTheServerAndAgreesOnAlpn) {
    testing::TestCerts certs;
    ASSERT_TRUE(certs.ok());
    const struct {
        std::string name;
        std::vector<std::string> server_alpn;
        std::vector<std::string> client_alpn;
        bool trusted;
        bool ok;
        std::string alpn;
    } cases[] = {
        {"127.0.0.1", {"h2", "http/1.1"}, {"h2"}, true, true, "h2"},
        {"127.0.0.1", {"h2", "http/1.1"}, {"http/1.1"}, true, true, "http/1.1"},
        {"localhost", {"http/1.1"}, {"h2", "http/1.1"}, true, true, "http/1.1"},
        {"127.0.0.1", {"h2"}, {"http/1.1"}, true, true, ""},
        {"127.0.0.1", {"h2"}, {}, true, true, ""},
        // The certificate names neither this address nor this name.
        {"127.0.0.2", {"h2"}, {"h2"}, true, false, ""},
        {"example.com", {"h2"}, {"h2"}, true, false, ""},
        // Signed by a CA the client does not trust.
        {"127.0.0.1", {"h2"}, {"h2"}, false, false, ""},
        {"", {"h2"}, {"h2"}, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.trusted ? " trusted" : " untrusted"));
        Runtime rt = testing::make_runtime();
        auto l = bind_reuseport(loopback(), {"zendrova_io::http::test", "test listener bound"});
        ASSERT_TRUE(l);
        if (c.name.empty()) {
            // Nothing is dialled: the client refuses before it sends anything.
            auto r = testing::drive(
                rt, connect_tls(l->local_addr(), certs.connector(c.client_alpn), c.name));
            // Only the client half runs, so the refusal has to come without a server taking part
            // in the handshake.
            EXPECT_FALSE(r);
            continue;
        }
        Pair p =
            testing::drive(rt, handshake_pair(&*l, certs.acceptor(c.server_alpn),
                                              certs.connector(c.client_alpn, c.trusted), c.name));
        ASSERT_EQ(p.client.has_value(), c.ok) << (p.client ? "" : p.client.error().message());
        if (c.ok) {
            ASSERT_TRUE(p.server) << p.server.error().message();
            EXPECT_EQ((*p.client)->alpn(), c.alpn);
            EXPECT_EQ((*p.server)->alpn(), c.alpn);
        } else {
            EXPECT_EQ(p.client.error().kind, TransportError::Kind::Tls);
            // The client breaks off before finishing, so the server half cannot complete its
            // handshake either.
            EXPECT_FALSE(p.server);
        }
    }
}

// A server that asks for client certificates completes every handshake and says which
// clients proved themselves; the routes decide what the others may do.
TEST(TlsTest, ClientCertificateIsAskedForNeverRequired) {
    testing::TestCerts certs;
    ASSERT_TRUE(certs.ok());
    const struct {
        const char* what;
        std::string client_ca;    // the server's client roots, empty: none asked for
        std::string client_cert;  // what the client presents, empty: nothing
        bool verified;
    } cases[] = {
        {"signed by the client roots", "ca.pem", "client.pem", true},
        {"no certificate", "ca.pem", "", false},
        {"signed by another CA", "ca.pem", "stranger.pem", false},
        {"server asks for none", "", "client.pem", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt = testing::make_runtime();
        auto l = bind_reuseport(loopback(), {"zendrova_io::http::test", "test listener bound"});
        ASSERT_TRUE(l);
        // The client trusts the right CA in each row, so only the client-certificate side varies.
        // client.pem and stranger.pem come from the same signing request, which is why client.key
        // fits both.
        Pair p = testing::drive(
            rt, handshake_pair(&*l, certs.acceptor({"h2"}, c.client_ca),
                               certs.connector({"h2"}, true, c.client_cert), "127.0.0.1"));
        ASSERT_TRUE(p.client) << p.client.error().message();
        ASSERT_TRUE(p.server) << p.server.error().message();
        EXPECT_EQ((*p.server)->client_cert_verified(), c.verified);
        EXPECT_FALSE((*p.client)->client_cert_verified());
    }
}

Task<Result<std::vector<std::byte>, TransportError>> read_all(Transport* t) {
    std::vector<std::byte> out;
    std::vector<std::byte> buf(20000);
    for (;;) {
        ZV_CO_TRY(std::size_t n, co_await t->read(buf));
        if (n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    co_return out;
}

// The shutdown is what ends the peer's read_all, which reads until it gets 0 bytes; without it
// that task would wait for more data. data is taken by value so that it lives in the coroutine
// frame while the write is suspended.
Task<Result<void, TransportError>> write_and_close(Transport* t, std::vector<std::byte> data) {
    ZV_CO_TRY_VOID(co_await t->write_all(data));
    co_return co_await t->shutdown();
}

TEST(TlsTest, BothDirectionsCarryLargeDataAtOnceAndEndCleanly) {
    testing::TestCerts certs;
    ASSERT_TRUE(certs.ok());
    Runtime rt = testing::make_runtime();
    auto l = bind_reuseport(loopback(), {"zendrova_io::http::test", "test listener bound"});
    ASSERT_TRUE(l);
    Pair p = testing::drive(
        rt, handshake_pair(&*l, certs.acceptor({"h2"}), certs.connector({"h2"}), "127.0.0.1"));
    ASSERT_TRUE(p.server && p.client);
    // Neither length is a multiple of 16384, the largest TLS record payload: up runs 17 bytes past
    // 192 such records, down 5 bytes past 64.
    std::vector<std::byte> up(3 * 1024 * 1024 + 17), down(1024 * 1024 + 5);
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = std::byte(i * 7);
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = std::byte(i * 13);
    Transport* s = p.server->get();
    Transport* c = p.client->get();
    // All four tasks must run together: megabytes may not fit into the socket buffers, and a
    // writer then waits for its reader. Each transport is thus read and written at the same time,
    // and shut down for writing while data may still arrive.
    auto [sw, cw, sr, cr] = testing::drive(
        rt, when_all(write_and_close(s, down), write_and_close(c, up), read_all(s), read_all(c)));
    ASSERT_TRUE(sw && cw);
    ASSERT_TRUE(sr && cr);
    EXPECT_TRUE(*sr == up);
    EXPECT_TRUE(*cr == down);
}

// Cuts data into adjacent slices, so sizes {9, 0, 9} start at offsets 0, 9 and 9. The sizes must
// not add up to more than data holds, or subspan goes out of range. The slices point into this
// frame's own copy of data, which stays alive until the write is done.
Task<Result<void, TransportError>> write_gathered_and_close(Transport* t,
                                                            std::vector<std::byte> data,
                                                            std::vector<std::size_t> sizes) {
    std::vector<std::span<const std::byte>> slices;
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
        slices.push_back(std::span<const std::byte>(data).subspan(at, n));
        at += n;
    }
    ZV_CO_TRY_VOID(co_await t->write_gathered(slices));
    co_return co_await t->shutdown();
}

Task<Result<TransportPtr, TransportError>> accept_plain(TcpListener* l) {
    auto c = co_await l->accept();
    if (!c) co_return unexpected(TransportError::sys(c.error()));
    co_return TransportPtr(std::make_unique<TcpTransport>(std::move(c->first), c->second));
}

Task<Pair> plain_pair(TcpListener* l) {
    auto [s, c] = co_await when_all(accept_plain(l), tcp_connect_transport(l->local_addr()));
    Pair p;
    p.server = std::move(s);
    p.client = std::move(c);
    co_return p;
}

// Frame-header-sized slices among payloads larger than a TLS record, empty ones, and more
// than the socket buffers hold at once: the reader gets them joined, in order.
TEST(TransportTest, GatheredWritesArriveJoinedInOrder) {
    testing::TestCerts certs;
    ASSERT_TRUE(certs.ok());
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 300; ++i) {
        sizes.push_back(9);
        // Every third payload is empty. The others grow with i, from 16485 bytes at i = 1 to 46583
        // at i = 299, all above the 16384 a TLS record can carry.
        sizes.push_back(i % 3 == 0 ? 0 : 16384 + static_cast<std::size_t>(i) * 101);
    }
    std::size_t total = 0;
    for (const std::size_t n : sizes) total += n;
    std::vector<std::byte> data(total);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: bytes 0 and 256 are 0 and
    // 1, where i * 7 alone would make both 0. A swapped or shifted slice therefore shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 7 + i / 251);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        Runtime rt = testing::make_runtime();
        auto l = bind_reuseport(loopback(), {"zendrova_io::http::test", "test listener bound"});
        ASSERT_TRUE(l);
        Pair p = tls ? testing::drive(rt, handshake_pair(&*l, certs.acceptor({"h2"}),
                                                         certs.connector({"h2"}), "127.0.0.1"))
                     : testing::drive(rt, plain_pair(&*l));
        ASSERT_TRUE(p.server && p.client);
        auto [sent, got] =
            testing::drive(rt, when_all(write_gathered_and_close(p.server->get(), data, sizes),
                                        read_all(p.client->get())));
        ASSERT_TRUE(sent) << sent.error().message();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->size(), data.size());
        EXPECT_TRUE(*got == data);
    }
}

TEST(TcpTest, ConnectRefusedAndPlainEcho) {
    Runtime rt = testing::make_runtime();
    sockaddr_storage closed;
    {
        // The listener is closed at the end of this block, which leaves an address that was valid
        // a moment ago and has nobody listening.
        auto l = bind_reuseport(loopback(), {"zendrova_io::http::test", "test listener bound"});
        closed = l->local_addr();
    }
    auto refused = testing::drive(rt, tcp_connect_transport(closed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ECONNREFUSED);

    auto l = bind_reuseport(loopback(), {"zendrova_io::http::test", "test listener bound"});
    // Both lambdas get their inputs as parameters, which are copied into the coroutine frame;
    // captures would live only in the lambda object. The data goes one way: the server returns
    // what it read and sends nothing back.
    auto server = [](TcpListener* l) -> Task<Result<std::vector<std::byte>, TransportError>> {
        auto c = co_await l->accept();
        if (!c) co_return unexpected(TransportError::sys(c.error()));
        TcpTransport t(std::move(c->first), c->second);
        co_return co_await read_all(&t);
    };
    auto client = [](sockaddr_storage a) -> Task<Result<void, TransportError>> {
        ZV_CO_TRY(TransportPtr t, co_await tcp_connect_transport(a));
        std::vector<std::byte> data(100000, std::byte{42});
        co_return co_await write_and_close(t.get(), data);
    };
    auto [got, sent] = testing::drive(rt, when_all(server(&*l), client(l->local_addr())));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 100000u);
}

}  // namespace
}  // namespace zendrova_io::http
