// A node's RPC port seen from outside, over HTTP/1.1 and HTTP/2, plain and TLS: only
// peers get in, and what they send is taken exactly as declared or not at all.

#include "cluster/cluster_fixture.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/rpc/messages.h"

#include <chrono>
#include <thread>

namespace zendrovad::testing {
namespace {

using namespace std::chrono_literals;
namespace rpc = zendrova_io::rpc;
using zendrova_io::testing::slurp;
using zendrova_io::testing::spit;

std::string encoded(const rpc::Request& r) {
    auto v = rpc::encode(r);
    return std::string(v->begin(), v->end());
}

std::string b64url(const std::string& in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

// The text of the encoded Err in a refusal's body, or "" when the body is none.
std::string err_text(const std::string& body) {
    auto r = rpc::decode<rpc::Response>(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!r || !std::holds_alternative<rpc::Response::Err>(r->v)) return "";
    return rpc::debug_text(*r);
}

// Sends a raw HTTP/1.1 request head and part of a body, then hangs up.
void send_and_hang_up(const std::string& ip, uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    std::this_thread::sleep_for(200ms);
    ::close(fd);
}

class RpcPortTest : public ClusterFixture {
protected:
    void start_one(const ClusterCerts* certs = nullptr) {
        make_cluster(1, 2, 1, certs);
        start(0);
        ASSERT_TRUE(wait_all("cluster bootstrap complete", 60s));
        key_ = rpc::PeerAuthKey::derive(secret_key_);
    }
    std::string token(const std::string& method, const std::string& target,
                      const std::string& params, int64_t skew = 0) const {
        return rpc::make_token(key_, method, target, rpc::unix_now() + skew, params);
    }
    // A file holding `content`, for curl's --data-binary.
    std::string body_file(const std::string& content) {
        const std::string path = dir() + "/body" + std::to_string(bodies_++);
        spit(path, content);
        return path;
    }
    std::string disk0() const { return nodes_[0].disks[0]; }

    rpc::PeerAuthKey key_ = rpc::PeerAuthKey::derive("");
    int bodies_ = 0;
};

TEST_F(RpcPortTest, PlainPortTakesOnlySignedRequests) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    const std::string url = nodes_[0].rpc_url("/v1/rpc");
    const std::string make = encoded(rpc::Request::MakeVol{0, "intruder"});
    const std::string other = encoded(rpc::Request::MakeVol{0, "other"});
    std::string altered = token("POST", "/v1/rpc", make);
    altered.back() = altered.back() == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::optional<std::string> token;
        bool h2;
        int status;
    } cases[] = {
        {"no token", std::nullopt, true, 401},
        {"stale token", token("POST", "/v1/rpc", make, -1000), true, 401},
        {"token from the future", token("POST", "/v1/rpc", make, 1000), false, 401},
        {"token of other parameters", token("POST", "/v1/rpc", other), true, 401},
        {"token of another route", token("POST", "/v1/rpc/stream-read", make), false, 401},
        {"altered token", altered, true, 401},
        {"signed by another secret",
         rpc::make_token(rpc::PeerAuthKey::derive("guess"), "POST", "/v1/rpc", rpc::unix_now(),
                         make),
         false, 401},
    };
    const std::string body = body_file(make);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{url, "--data-binary", "@" + body};
        if (c.h2) args.push_back("--http2-prior-knowledge");
        if (c.token)
            args.insert(args.end(), {"-H", std::string(rpc::kAuthHeader) + ": " + *c.token});
        CurlReply r = curl(dir(), args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(err_text(r.body).find("every node must list the same first credential"),
                  std::string::npos)
            << err_text(r.body);
        EXPECT_FALSE(std::filesystem::exists(disk0() + "/intruder"));
    }
    // The same request, signed, is served.
    CurlReply ok =
        curl(dir(), {url, "--http2-prior-knowledge", "--data-binary", "@" + body, "-H",
                     std::string(rpc::kAuthHeader) + ": " + token("POST", "/v1/rpc", make)});
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(std::filesystem::is_directory(disk0() + "/intruder"));

    // The body limit holds before anything else: 8 MiB + 1 is refused unread.
    const std::string big = body_file(std::string(8 * 1024 * 1024 + 1, '\xff'));
    for (bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "h2" : "h1");
        std::vector<std::string> args{url, "--data-binary", "@" + big};
        if (h2) args.push_back("--http2-prior-knowledge");
        CurlReply r = curl(dir(), args);
        EXPECT_EQ(r.status, 413);
        EXPECT_NE(err_text(r.body).find("length limit exceeded"), std::string::npos);
    }
    // The other paths and methods of the port.
    EXPECT_EQ(curl(dir(), {url}).status, 405);
    EXPECT_EQ(curl(dir(), {nodes_[0].rpc_url("/v1/other"), "-d", "x"}).status, 404);
    const CurlReply kv = curl(dir(), {nodes_[0].rpc_url("/v1/kv"), "--data-binary", "@" + body});
    EXPECT_EQ(kv.status, 200);
    EXPECT_NE(kv.body.find("not a kv node"), std::string::npos);
}

TEST_F(RpcPortTest, StreamWriteStoresExactlyTheDeclaredBytesOrNothing) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    const std::string volume = ".zendrova.staging";
    const std::string url = nodes_[0].rpc_url("/v1/rpc/stream-write");
    auto header = [&](const std::string& path, uint64_t size) {
        return b64url(encoded(rpc::Request::CreateFileStream{0, volume, path, size}));
    };
    const struct {
        const char* what;
        uint64_t size;
        std::string body;
        bool chunked;  // no content-length: the body's own end counts
        bool h2;
        int status;
    } cases[] = {
        {"exact", 5000, std::string(5000, 'a'), false, true, 200},
        {"exact, chunked", 5000, std::string(5000, 'b'), true, false, 200},
        {"empty", 0, "", false, true, 200},
        {"declared length differs", 10, std::string(11, 'c'), false, true, 400},
        {"longer, chunked", 10, std::string(11, 'd'), true, false, 400},
        {"shorter, chunked", 4096, std::string(100, 'e'), true, false, 400},
        {"empty body for a file, chunked", 10, "", true, false, 400},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "sw/" + std::to_string(n++);
        const std::string h = header(path, c.size);
        std::vector<std::string> args{
            url,
            "-X",
            "PUT",
            "--data-binary",
            "@" + body_file(c.body),
            "-H",
            std::string("x-zendrova-rpc: ") + h,
            "-H",
            std::string(rpc::kAuthHeader) + ": " + token("PUT", "/v1/rpc/stream-write", h)};
        if (c.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
        if (c.h2) args.push_back("--http2-prior-knowledge");
        CurlReply r = curl(dir(), args);
        EXPECT_EQ(r.status, c.status) << err_text(r.body);
        const std::string file = disk0() + "/" + volume + "/" + path;
        if (c.status == 200) {
            EXPECT_EQ(slurp(file), c.body);
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }

    // A peer that hangs up mid-body leaves no file.
    const std::string h = header("sw/left", 1000);
    send_and_hang_up(nodes_[0].ip, nodes_[0].rpc_port,
                     "PUT /v1/rpc/stream-write HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n"
                     "x-zendrova-rpc: " +
                         h + "\r\n" + std::string(rpc::kAuthHeader) + ": " +
                         token("PUT", "/v1/rpc/stream-write", h) + "\r\n\r\n" +
                         std::string(300, 'f'));
    const std::string left = disk0() + "/" + volume + "/sw/left";
    for (int i = 0; i < 100 && std::filesystem::exists(left); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(left));
}

TEST_F(RpcPortTest, TlsPortTakesOnlyVerifiedClientCertificates) {
    ClusterCerts certs(dir(), 1);
    ASSERT_TRUE(certs.ok());
    ASSERT_NO_FATAL_FAILURE(start_one(&certs));
    const std::string url = nodes_[0].rpc_url("/v1/rpc", true);
    const std::string body = body_file(encoded(rpc::Request::MakeVol{0, "intruder"}));
    const struct {
        const char* what;
        std::string cert;  // empty: none presented
        int status;
    } cases[] = {
        {"no client certificate", "", 401},
        {"certificate of another CA", "rogue", 401},
        {"certificate of a peer", "node0", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{url, "--cacert", certs.pem("ca"), "--data-binary",
                                      "@" + body};
        if (!c.cert.empty()) {
            args.insert(args.end(), {"--cert", certs.pem(c.cert), "--key", certs.key(c.cert)});
        }
        CurlReply r = curl(dir(), args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(std::filesystem::exists(disk0() + "/intruder"), c.status == 200);
        if (c.status == 401) {
            EXPECT_NE(err_text(r.body).find("rpc_tls.client_ca"), std::string::npos)
                << err_text(r.body);
        }
    }
    // A token does not stand in for a certificate.
    CurlReply r =
        curl(dir(), {url, "--cacert", certs.pem("ca"), "--data-binary", "@" + body, "-H",
                     std::string(rpc::kAuthHeader) + ": " + token("POST", "/v1/rpc", slurp(body))});
    EXPECT_EQ(r.status, 401);
}

}  // namespace
}  // namespace zendrovad::testing
