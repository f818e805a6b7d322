// Request fields given on several lines, sent over a real socket to the S3 front end
// served by this project's HTTP server: a field that carries one value (a digest, the
// range of a read, the source of a copy) whose lines differ is refused and nothing is
// stored or read, identical lines count as one, and more than one Host line is a 400
// before the signature is looked at.

#include "http/test_server.h"
#include "s3/s3_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using zendrova_io::testing::TestServer;

// The digests of the body "hello" and of another body, as clients send them (base64).
constexpr const char* kMd5Hello = "XUFAKrxLKna5cZ2REBfFkg==";
constexpr const char* kMd5Other = "eV8yArF8trw9S3cdjGyerw==";
constexpr const char* kCrc32Hello = "NhCmhg==";
constexpr const char* kCrc32Other = "2Vg1IA==";
constexpr const char* kSha256Hello = "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";
constexpr const char* kSha256Other = "2SmKENGwc1g33EvYXaxkGw887yekfl1TpU8vP1svz/o=";

struct Answer {
    int status = 0;
    std::string body;

    // The text between <tag> and </tag> in the body, or "".
    std::string xml(const std::string& tag) const {
        const auto from = body.find("<" + tag + ">");
        const auto to = body.find("</" + tag + ">");
        if (from == std::string::npos || to == std::string::npos) return {};
        const auto start = from + tag.size() + 2;
        return body.substr(start, to - start);
    }
};

class RepeatedFieldsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace([this] {
            return build_router(cluster_.make_state(), cluster_.config()).into_handler();
        });
        ASSERT_EQ(send(signed_request("PUT", "/bkt")).status, 200);
    }

    // Sends `req` (its fields in their order, then its body) on a connection of its own.
    Answer send(zendrova_io::http::Request req, const std::string& body = {}) {
        req.headers.append("connection", "close");
        std::string text = req.method + " " + req.target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : req.headers) text += name + ": " + value + "\r\n";
        text += "\r\n" + body;
        const int fd = zendrova_io::testing::connect_blocking(server_->port());
        if (fd < 0) return {};
        zendrova_io::testing::send_text(fd, text);
        const std::string got = zendrova_io::testing::recv_until_close(fd);
        ::close(fd);
        Answer a;
        if (got.starts_with("HTTP/1.1 ") && got.size() >= 12)
            a.status = std::stoi(got.substr(9, 3));
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) a.body = got.substr(head_end + 4);
        return a;
    }

    TestCluster cluster_;
    std::optional<TestServer> server_;
};

TEST_F(RepeatedFieldsTest, OneValueAndHostLinesThatRepeat) {
    const std::string body = "hello";
    const Answer created = send(signed_request("POST", "/bkt/part?uploads"));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string upload = created.xml("UploadId");
    ASSERT_EQ(send(signed_request("PUT", "/bkt/src", "source"), "source").status, 200);

    // The request each case sends: a PutObject of `body` to a key of its own, an
    // UploadPart of it, a GetObject of "src", or a CopyObject to a key of its own.
    enum class Sent { Put, Part, Get, Copy };
    constexpr Sent kPut = Sent::Put, kPart = Sent::Part, kGet = Sent::Get, kCopy = Sent::Copy;
    const struct {
        const char* what;
        const char* field;
        std::vector<std::string> lines;
        Sent sent;
        int status;
        const char* code;  // "" for the plain-text 400 of the HTTP layer
    } cases[] = {
        // clang-format off
        {"md5 right then wrong", "content-md5", {kMd5Hello, kMd5Other}, kPut, 400,
         "InvalidDigest"},
        {"md5 wrong then right", "content-md5", {kMd5Other, kMd5Hello}, kPut, 400,
         "InvalidDigest"},
        {"md5 twice alike", "content-md5", {kMd5Hello, kMd5Hello}, kPut, 200, ""},
        {"crc32 right then wrong", "x-amz-checksum-crc32", {kCrc32Hello, kCrc32Other}, kPut, 400,
         "InvalidRequest"},
        {"crc32 wrong then right", "x-amz-checksum-crc32", {kCrc32Other, kCrc32Hello}, kPut, 400,
         "InvalidRequest"},
        {"crc32 twice alike", "x-amz-checksum-crc32", {kCrc32Hello, kCrc32Hello}, kPut, 200, ""},
        {"sha256 right then wrong", "x-amz-checksum-sha256", {kSha256Hello, kSha256Other}, kPut,
         400, "InvalidRequest"},
        {"sha256 wrong then right", "x-amz-checksum-sha256", {kSha256Other, kSha256Hello}, kPut,
         400, "InvalidRequest"},
        {"sha256 twice alike", "x-amz-checksum-sha256", {kSha256Hello, kSha256Hello}, kPut,
         200, ""},
        {"part: crc32 right then wrong", "x-amz-checksum-crc32", {kCrc32Hello, kCrc32Other}, kPart,
         400, "InvalidRequest"},
        {"part: md5 right then wrong", "content-md5", {kMd5Hello, kMd5Other}, kPart, 400,
         "InvalidDigest"},
        {"part: md5 twice alike", "content-md5", {kMd5Hello, kMd5Hello}, kPart, 200, ""},
        {"host signed then other", "host", {"127.0.0.1", "127.0.0.2"}, kPut, 400, ""},
        {"host other then signed", "host", {"127.0.0.2", "127.0.0.1"}, kPut, 400, ""},
        {"host twice alike", "host", {"127.0.0.1", "127.0.0.1"}, kPut, 400, ""},
        {"part: host twice alike", "host", {"127.0.0.1", "127.0.0.1"}, kPart, 400, ""},
        {"range first then other", "range", {"bytes=0-1", "bytes=2-3"}, kGet, 400,
         "InvalidArgument"},
        {"range twice alike", "range", {"bytes=0-1", "bytes=0-1"}, kGet, 206, ""},
        {"copy source then other", "x-amz-copy-source", {"/bkt/src", "/bkt/part"}, kCopy,
         400, "InvalidRequest"},
        {"copy source twice alike", "x-amz-copy-source", {"/bkt/src", " /bkt/src"}, kCopy,
         200, ""},
        {"directive copy then replace", "x-amz-metadata-directive", {"COPY", "REPLACE"}, kCopy,
         400, "InvalidArgument"},
        {"directive twice alike", "x-amz-metadata-directive", {"REPLACE", "REPLACE"}, kCopy, 200,
         ""},
        // clang-format on
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = "k" + std::to_string(n++);
        std::string target = "/bkt/" + key;
        if (c.sent == Sent::Part) {
            target = "/bkt/part?partNumber=" + std::to_string(n) + "&uploadId=" + upload;
        }
        if (c.sent == Sent::Get) target = "/bkt/src";
        const bool sends_body = c.sent == Sent::Put || c.sent == Sent::Part;
        // Every x-amz-* line is signed (its lines joined), as clients sign them.
        std::vector<std::pair<std::string, std::string>> extra;
        const bool host = std::string_view(c.field) == "host";
        if (!host) {
            for (const std::string& line : c.lines) extra.emplace_back(c.field, line);
        }
        if (c.sent == Sent::Copy && std::string_view(c.field) != "x-amz-copy-source") {
            extra.emplace_back("x-amz-copy-source", "/bkt/src");
        }
        zendrova_io::http::Request req = signed_request(c.sent == Sent::Get ? "GET" : "PUT", target,
                                                        sends_body ? body : std::string(), extra);
        if (host) {
            req.headers.remove("host");
            for (const std::string& line : c.lines) req.headers.append("host", line);
        }
        const Answer a = send(std::move(req), sends_body ? body : std::string());
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.xml("Code"), c.code) << a.body;
        if (c.sent == Sent::Get && c.status == 206) {
            EXPECT_EQ(a.body, "so");
        }
        if (c.sent == Sent::Put || c.sent == Sent::Copy) {
            const Answer stored = send(signed_request("GET", "/bkt/" + key));
            EXPECT_EQ(stored.status, c.status == 200 ? 200 : 404);
            if (c.status == 200) {
                EXPECT_EQ(stored.body, c.sent == Sent::Copy ? "source" : body);
            }
        }
    }
}

// DeleteObjects reads its document's digest the same way: lines that differ are
// refused and nothing is deleted.
TEST_F(RepeatedFieldsTest, DeleteObjectsRefusesDigestLinesThatDiffer) {
    ASSERT_EQ(send(signed_request("PUT", "/bkt/kept", "hello"), "hello").status, 200);
    const std::string doc = "<Delete><Object><Key>kept</Key></Object></Delete>";
    const std::string md5 = "v6AlUCiJRY2+bWDc6BQpTA==";  // of `doc`
    zendrova_io::http::Request req = signed_request("POST", "/bkt?delete", doc);
    req.headers.append("content-md5", md5);
    req.headers.append("content-md5", kMd5Other);
    const Answer refused = send(std::move(req), doc);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.xml("Code"), "InvalidDigest");
    EXPECT_EQ(send(signed_request("GET", "/bkt/kept")).body, "hello");

    zendrova_io::http::Request once = signed_request("POST", "/bkt?delete", doc);
    once.headers.append("content-md5", md5);
    once.headers.append("content-md5", md5);
    EXPECT_EQ(send(std::move(once), doc).status, 200);
    EXPECT_EQ(send(signed_request("GET", "/bkt/kept")).status, 404);
}

}  // namespace
}  // namespace zendrovad::s3::testing
