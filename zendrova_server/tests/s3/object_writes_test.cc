// What a request states beyond its body and is held to: preconditions on the version it
// replaces or reads, declared checksums, and the signature covering every x-amz-* header
// and the meaning of its query.

#include "s3/s3_fixture.h"
#include "support/runtime_support.h"
#include "zendrovad/s3/body_source.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using zendrova_io::http::Request;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string md5_hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    return to_hex(out, len);
}

constexpr const char* kLongAgo = "Thu, 01 Jan 1970 00:00:00 GMT";
constexpr const char* kFarAhead = "Fri, 31 Dec 9999 23:59:59 GMT";

class ObjectWrites : public RouterFixture {
protected:
    void SetUp() override { ASSERT_EQ(send("PUT", "/bkt").status, 200); }

    // The object's bytes, or "<absent>".
    std::string content(const std::string& key) {
        Answer a = send("GET", "/bkt/" + key);
        return a.status == 404 ? "<absent>" : a.body;
    }
    void reset(const std::string& key, const std::optional<std::string>& bytes) {
        if (bytes) {
            ASSERT_EQ(send("PUT", "/bkt/" + key, *bytes).status, 200);
        } else {
            send("DELETE", "/bkt/" + key);
        }
    }
    // The keys of a ListObjectsV2 answer, in order.
    static std::vector<std::string> keys(const Answer& a) {
        pugi::xml_document d;
        std::vector<std::string> out;
        if (!d.load_buffer(a.body.data(), a.body.size())) return {"(not xml) " + a.body};
        for (auto c : d.document_element().children("Contents")) {
            out.emplace_back(c.child("Key").text().as_string());
        }
        return out;
    }
};

// A conditional PutObject is judged on the version it would replace; a failed condition
// writes nothing.
TEST_F(ObjectWrites, PutPreconditions) {
    const std::string etag = md5_hex("one");
    const struct {
        const char* what;
        bool exists;  // "one" stored under the key first
        Headers headers;
        int status;
        std::string after;
    } cases[] = {
        {"If-None-Match * on a new key", false, {{"if-none-match", "*"}}, 200, "two"},
        {"If-None-Match * on a stored key", true, {{"if-none-match", "*"}}, 412, "one"},
        {"If-Match its quoted ETag", true, {{"if-match", "\"" + etag + "\""}}, 200, "two"},
        {"If-Match its bare ETag", true, {{"if-match", etag}}, 200, "two"},
        {"If-Match a list holding it", true, {{"if-match", "\"x\", \"" + etag + "\""}}, 200, "two"},
        {"If-Match another ETag", true, {{"if-match", "\"" + md5_hex("x") + "\""}}, 412, "one"},
        {"If-Match a weak ETag", true, {{"if-match", "W/\"" + etag + "\""}}, 412, "one"},
        {"If-Match * on a stored key", true, {{"if-match", "*"}}, 200, "two"},
        {"If-Match * on a new key", false, {{"if-match", "*"}}, 412, "<absent>"},
        {"If-Match on a new key", false, {{"if-match", etag}}, 412, "<absent>"},
        {"If-None-Match its ETag", true, {{"if-none-match", "W/\"" + etag + "\""}}, 412, "one"},
        {"If-None-Match another ETag", true, {{"if-none-match", "\"x\""}}, 200, "two"},
        {"If-Unmodified-Since ahead", true, {{"if-unmodified-since", kFarAhead}}, 200, "two"},
        {"If-Unmodified-Since long ago", true, {{"if-unmodified-since", kLongAgo}}, 412, "one"},
        {"If-Match wins over If-Unmodified-Since",
         true,
         {{"if-match", etag}, {"if-unmodified-since", kLongAgo}},
         200,
         "two"},
        {"If-Modified-Since is for reads", true, {{"if-modified-since", kLongAgo}}, 501, "one"},
        {"an empty list", true, {{"if-match", " , "}}, 400, "one"},
        {"a date that is not IMF-fixdate",
         true,
         {{"if-unmodified-since", "Friday, 31-Dec-99 23:59:59 GMT"}},
         400,
         "one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset("k", c.exists ? std::optional<std::string>("one") : std::nullopt);
        Answer a = send("PUT", "/bkt/k", "two", c.headers);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 412) {
            EXPECT_EQ(a.code(), "PreconditionFailed");
        }
        EXPECT_EQ(content("k"), c.after);
    }
}

// A conditional GET or HEAD is answered 412 or 304 instead of the object when its
// conditions fail, judged before any range.
TEST_F(ObjectWrites, ReadPreconditions) {
    ASSERT_EQ(send("PUT", "/bkt/r", "readable").status, 200);
    const std::string etag = md5_hex("readable");
    const std::string quoted = "\"" + etag + "\"";
    const struct {
        const char* what;
        Headers headers;
        int status;
    } cases[] = {
        {"If-Match its ETag", {{"if-match", quoted}}, 200},
        {"If-Match another ETag", {{"if-match", "\"x\""}}, 412},
        {"If-Match *", {{"if-match", "*"}}, 200},
        {"If-Unmodified-Since long ago", {{"if-unmodified-since", kLongAgo}}, 412},
        {"If-Unmodified-Since ahead", {{"if-unmodified-since", kFarAhead}}, 200},
        {"If-Match wins over If-Unmodified-Since",
         {{"if-match", quoted}, {"if-unmodified-since", kLongAgo}},
         200},
        {"If-None-Match its ETag", {{"if-none-match", quoted}}, 304},
        {"If-None-Match its weak ETag", {{"if-none-match", "W/" + quoted}}, 304},
        {"If-None-Match *", {{"if-none-match", "*"}}, 304},
        {"If-None-Match another ETag", {{"if-none-match", "\"x\""}}, 200},
        {"If-Modified-Since long ago", {{"if-modified-since", kLongAgo}}, 200},
        {"If-Modified-Since ahead", {{"if-modified-since", kFarAhead}}, 304},
        {"If-None-Match wins over If-Modified-Since",
         {{"if-none-match", "\"x\""}, {"if-modified-since", kFarAhead}},
         200},
        {"a failed If-Match before a 304", {{"if-match", "\"x\""}, {"if-none-match", quoted}}, 412},
        {"conditions before the range",
         {{"if-none-match", quoted}, {"range", "bytes=100-200"}},
         304},
        {"a range after conditions that hold", {{"if-match", quoted}, {"range", "bytes=0-3"}}, 206},
        {"a malformed date", {{"if-modified-since", "yesterday"}}, 400},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + ": " + c.what);
            Answer a = send(method, "/bkt/r", "", c.headers);
            if (std::string_view(method) == "HEAD") {
                // HTTP defines ranges for GET alone: HEAD answers the whole object.
                EXPECT_EQ(a.status, c.status == 206 ? 200 : c.status);
                continue;
            }
            EXPECT_EQ(a.status, c.status) << a.body;
            if (c.status == 200) {
                EXPECT_EQ(a.body, "readable");
            }
            if (c.status == 412) {
                EXPECT_EQ(a.code(), "PreconditionFailed");
            }
            if (c.status == 304) {
                EXPECT_EQ(a.body, "");
                EXPECT_EQ(a.headers.get("etag").value_or(""), quoted);
                EXPECT_TRUE(a.headers.contains("last-modified"));
            }
        }
    }
}

// The copy-source conditions are judged on the source version that is copied, the
// plain ones on the destination it replaces.
TEST_F(ObjectWrites, CopyPreconditions) {
    ASSERT_EQ(send("PUT", "/bkt/src", "source").status, 200);
    const std::string etag = md5_hex("source");
    const struct {
        const char* what;
        Headers headers;
        int status;
    } cases[] = {
        {"source matches", {{"x-amz-copy-source-if-match", "\"" + etag + "\""}}, 200},
        {"source differs", {{"x-amz-copy-source-if-match", "\"" + md5_hex("x") + "\""}}, 412},
        {"source none-match", {{"x-amz-copy-source-if-none-match", etag}}, 412},
        {"source none-match other", {{"x-amz-copy-source-if-none-match", "\"x\""}}, 200},
        {"source modified since long ago",
         {{"x-amz-copy-source-if-modified-since", kLongAgo}},
         200},
        {"source not modified since", {{"x-amz-copy-source-if-modified-since", kFarAhead}}, 412},
        {"source unmodified since long ago",
         {{"x-amz-copy-source-if-unmodified-since", kLongAgo}},
         412},
        {"source unmodified since ahead",
         {{"x-amz-copy-source-if-unmodified-since", kFarAhead}},
         200},
        {"source match wins over unmodified-since",
         {{"x-amz-copy-source-if-match", etag},
          {"x-amz-copy-source-if-unmodified-since", kLongAgo}},
         200},
        {"source none-match wins over modified-since",
         {{"x-amz-copy-source-if-none-match", "\"x\""},
          {"x-amz-copy-source-if-modified-since", kFarAhead}},
         200},
        {"destination exists", {{"if-none-match", "*"}}, 412},
        {"destination matches", {{"if-match", md5_hex("old")}}, 200},
        {"malformed source date", {{"x-amz-copy-source-if-modified-since", "yesterday"}}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset("dst", "old");
        Headers headers = c.headers;
        headers.emplace_back("x-amz-copy-source", "/bkt/src");
        Answer a = send("PUT", "/bkt/dst", {}, headers);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(content("dst"), c.status == 200 ? "source" : "old");
    }
}

// A completion is a write of the key like any other; a refused one keeps the upload, and
// its document may come without a length (HTTP/2, chunked).
TEST_F(ObjectWrites, CompletePreconditionsAndUnsizedBody) {
    reset("mp", "before");
    const std::string id = send("POST", "/bkt/mp?uploads").xml("UploadId");
    ASSERT_FALSE(id.empty());
    Answer part = send("PUT", "/bkt/mp?partNumber=1&uploadId=" + id, "after");
    ASSERT_EQ(part.status, 200) << part.body;
    const std::string doc = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                            md5_hex("after") + "</ETag></Part></CompleteMultipartUpload>";
    Answer refused = send("POST", "/bkt/mp?uploadId=" + id, doc, {{"if-none-match", "*"}});
    EXPECT_EQ(refused.status, 412) << refused.body;
    EXPECT_EQ(content("mp"), "before");

    Request unsized = signed_request("POST", "/bkt/mp?uploadId=" + id, doc,
                                     {{"if-match", "\"" + md5_hex("before") + "\""}});
    unsized.headers.remove("content-length");
    unsized.content_length.reset();
    Answer done = call(std::move(unsized));
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(content("mp"), "after");
}

// Each declared checksum is verified before anything is stored, on PutObject and
// UploadPart alike.
TEST_F(ObjectWrites, ChecksumHeaders) {
    const std::string body = "hello world";
    const struct {
        const char* what;
        Headers headers;
        int status;
        std::string_view code;
    } cases[] = {
        {"crc32", {{"x-amz-checksum-crc32", "DUoRhQ=="}}, 200, ""},
        {"crc32c", {{"x-amz-checksum-crc32c", "yZRlqg=="}}, 200, ""},
        {"sha1", {{"x-amz-checksum-sha1", "Kq5sNclPz7QV2+lfQIuc6R7oRu0="}}, 200, ""},
        {"sha256",
         {{"x-amz-checksum-sha256", "uU0nuZNNPgilLlLX2n2r+sSE7+N6U4DukIj3rOLvzek="}},
         200,
         ""},
        {"named algorithm with its value",
         {{"x-amz-sdk-checksum-algorithm", "CRC32C"}, {"x-amz-checksum-crc32c", "yZRlqg=="}},
         200,
         ""},
        {"wrong crc32", {{"x-amz-checksum-crc32", "AAAAAA=="}}, 400, "BadDigest"},
        {"wrong crc32c", {{"x-amz-checksum-crc32c", "DUoRhQ=="}}, 400, "BadDigest"},
        {"wrong sha1", {{"x-amz-checksum-sha1", "98O8HYCOBHMq32eZZczDTKeuNEE="}}, 400, "BadDigest"},
        {"one right, one wrong",
         {{"x-amz-checksum-crc32", "DUoRhQ=="}, {"x-amz-checksum-crc32c", "AAAAAA=="}},
         400,
         "BadDigest"},
        {"malformed", {{"x-amz-checksum-crc32", "DUoRhQ"}}, 400, "InvalidRequest"},
        {"crc64nvme", {{"x-amz-checksum-crc64nvme", "AAAAAAAAAAA="}}, 501, "NotImplemented"},
        // Names the body layer does not verify are refused, never passed over.
        {"md5", {{"x-amz-checksum-md5", "AAAAAAAAAAAAAAAAAAAAAA=="}}, 501, "NotImplemented"},
        {"sha512", {{"x-amz-checksum-sha512", std::string(86, 'A') + "=="}}, 501, "NotImplemented"},
        {"xxhash64", {{"x-amz-checksum-xxhash64", "AAAAAAAAAAA="}}, 501, "NotImplemented"},
        {"crc32 beside an unverified one",
         {{"x-amz-checksum-crc32", "DUoRhQ=="}, {"x-amz-checksum-md5", "AAAAAAAAAAAAAAAAAAAAAA=="}},
         501,
         "NotImplemented"},
        {"value after the body",
         {{"x-amz-sdk-checksum-algorithm", "CRC32"}},
         501,
         "NotImplemented"},
    };
    const std::string id = send("POST", "/bkt/mp?uploads").xml("UploadId");
    ASSERT_FALSE(id.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset("k", std::nullopt);
        Answer put = send("PUT", "/bkt/k", body, c.headers);
        EXPECT_EQ(put.status, c.status) << put.body;
        if (!c.code.empty()) {
            EXPECT_EQ(put.code(), c.code);
        }
        EXPECT_EQ(content("k"), c.status == 200 ? body : "<absent>");
        Answer part = send("PUT", "/bkt/mp?partNumber=1&uploadId=" + id, body, c.headers);
        EXPECT_EQ(part.status, c.status) << part.body;
        if (!c.code.empty()) {
            EXPECT_EQ(part.code(), c.code);
        }
    }
}

// A completion's checksum headers are the whole object's, never its document's: as the
// parts' bytes are not read again to check them, they are refused and the upload kept;
// the kind of checksum alone asks for nothing.
TEST_F(ObjectWrites, CompleteChecksumsAreTheWholeObjects) {
    const std::string id =
        send("POST", "/bkt/mp?uploads", {},
             {{"x-amz-checksum-algorithm", "CRC32"}, {"x-amz-checksum-type", "FULL_OBJECT"}})
            .xml("UploadId");
    ASSERT_FALSE(id.empty());
    // "hello world", whose CRC32 is the object's.
    Answer part = send("PUT", "/bkt/mp?partNumber=1&uploadId=" + id, "hello world",
                       {{"x-amz-checksum-crc32", "DUoRhQ=="}});
    ASSERT_EQ(part.status, 200) << part.body;
    const std::string doc = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                            md5_hex("hello world") + "</ETag></Part></CompleteMultipartUpload>";
    const struct {
        const char* what;
        Headers headers;
        int status;
    } cases[] = {
        {"the object's CRC32, FULL_OBJECT",
         {{"x-amz-checksum-crc32", "DUoRhQ=="}, {"x-amz-checksum-type", "FULL_OBJECT"}},
         501},
        {"a composite CRC32", {{"x-amz-checksum-crc32", "DUoRhQ==-1"}}, 501},
        {"the document's SHA-256",
         {{"x-amz-checksum-sha256",
           [&] {
               unsigned char d[EVP_MAX_MD_SIZE];
               unsigned int n = 0;
               EVP_Digest(doc.data(), doc.size(), d, &n, EVP_sha256(), nullptr);
               std::string b64(4 * ((n + 2) / 3), '\0');
               b64.resize(static_cast<size_t>(EVP_EncodeBlock(
                   reinterpret_cast<unsigned char*>(b64.data()), d, static_cast<int>(n))));
               return b64;
           }()}},
         501},
        {"the algorithm named", {{"x-amz-sdk-checksum-algorithm", "CRC32"}}, 501},
        {"the kind alone", {{"x-amz-checksum-type", "FULL_OBJECT"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = send("POST", "/bkt/mp?uploadId=" + id, doc, c.headers);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(content("mp"), c.status == 200 ? "hello world" : "<absent>");
    }
}

// A presigned URL as current SDKs make it carries X-Amz-Content-Sha256 and the request's
// x-amz-* headers in its signed query; each parameter means what its header means.
TEST_F(ObjectWrites, PresignedUrlsOfCurrentSdks) {
    const std::string body = "hello world";
    ASSERT_EQ(send("PUT", "/bkt/g", body).status, 200);
    using Params = std::vector<std::pair<std::string, std::string>>;
    const Params put_crc32 = {{"x-amz-checksum-crc32", "DUoRhQ=="},
                              {"x-amz-sdk-checksum-algorithm", "CRC32"},
                              {"x-id", "PutObject"}};
    const struct {
        const char* what;
        const char* method;
        Params params;
        Headers headers;  // signed
        std::string content_sha256;
        int status;
        std::string_view code;
    } cases[] = {
        {"PUT with the body's CRC32", "PUT", put_crc32, {}, "UNSIGNED-PAYLOAD", 200, ""},
        // What SDKs that sign the CRC32 of an empty body send with a real body.
        {"PUT with the CRC32 of an empty body",
         "PUT",
         {{"x-amz-checksum-crc32", "AAAAAA=="},
          {"x-amz-sdk-checksum-algorithm", "CRC32"},
          {"x-id", "PutObject"}},
         {},
         "UNSIGNED-PAYLOAD",
         400,
         "BadDigest"},
        {"PUT with a wrong CRC32C",
         "PUT",
         {{"x-amz-checksum-crc32c", "AAAAAA=="}, {"x-amz-sdk-checksum-algorithm", "CRC32C"}},
         {},
         "UNSIGNED-PAYLOAD",
         400,
         "BadDigest"},
        {"PUT without a checksum", "PUT", {{"x-id", "PutObject"}}, {}, "UNSIGNED-PAYLOAD", 200, ""},
        {"PUT with the body's SHA-256", "PUT", {}, {}, sha256_hex(body), 200, ""},
        {"PUT with another SHA-256",
         "PUT",
         {},
         {},
         sha256_hex("other"),
         400,
         "XAmzContentSHA256Mismatch"},
        {"PUT with an unverified checksum",
         "PUT",
         {{"x-amz-checksum-md5", "AAAAAAAAAAAAAAAAAAAAAA=="}},
         {},
         "UNSIGNED-PAYLOAD",
         501,
         "NotImplemented"},
        {"PUT with a parameter and a header that agree",
         "PUT",
         put_crc32,
         {{"x-amz-checksum-crc32", "DUoRhQ=="}},
         "UNSIGNED-PAYLOAD",
         200,
         ""},
        {"PUT with a parameter and a header that disagree",
         "PUT",
         put_crc32,
         {{"x-amz-checksum-crc32", "AAAAAA=="}},
         "UNSIGNED-PAYLOAD",
         400,
         "InvalidRequest"},
        {"GET asking for checksums",
         "GET",
         {{"x-amz-checksum-mode", "ENABLED"}, {"x-id", "GetObject"}},
         {},
         "UNSIGNED-PAYLOAD",
         200,
         ""},
        {"HEAD asking for checksums",
         "HEAD",
         {{"x-amz-checksum-mode", "ENABLED"}},
         {},
         "UNSIGNED-PAYLOAD",
         200,
         ""},
        {"GET with session credentials",
         "GET",
         {{"X-Amz-Security-Token", "token"}},
         {},
         "UNSIGNED-PAYLOAD",
         501,
         "NotImplemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool put = std::string_view(c.method) == "PUT";
        const std::string key = put ? "/bkt/p" : "/bkt/g";
        reset("p", std::nullopt);
        Answer a = call(presigned_request(c.method, key, c.params, put ? body : "", c.headers,
                                          c.content_sha256));
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.code.empty()) {
            EXPECT_EQ(a.code(), c.code);
        }
        if (put) {
            EXPECT_EQ(content("p"), c.status == 200 ? body : "<absent>");
        } else if (c.status == 200 && std::string_view(c.method) == "GET") {
            EXPECT_EQ(a.body, body);
        }
    }
    // Signed in its Authorization header, a request's query keys are only query keys.
    Answer header_signed = send("PUT", "/bkt/p?x-amz-checksum-crc32=DUoRhQ%3D%3D", body);
    EXPECT_EQ(header_signed.status, 501) << header_signed.body;
    EXPECT_EQ(content("p"), "<absent>");
}

// A list condition given on several header lines is the one list they make, on writes,
// reads and a copy's source alike; lines that cannot be read as one are refused.
TEST_F(ObjectWrites, ConditionsOnSeveralLines) {
    const std::string etag = "\"" + md5_hex("one") + "\"";
    const struct {
        const char* what;
        const char* method;  // PUT of "two" (or of a copy of "src" holding "one"), GET
        Headers headers;
        int status;
    } cases[] = {
        {"PUT If-None-Match another, then its ETag",
         "PUT",
         {{"if-none-match", "\"other\""}, {"if-none-match", etag}},
         412},
        {"PUT If-None-Match two others",
         "PUT",
         {{"if-none-match", "\"x\""}, {"if-none-match", "\"y\""}},
         200},
        {"PUT If-Match another, then its ETag",
         "PUT",
         {{"if-match", "\"other\""}, {"if-match", etag}},
         200},
        {"PUT If-Match two others", "PUT", {{"if-match", "\"x\""}, {"if-match", "\"y\""}}, 412},
        {"PUT If-None-Match * beside a tag",
         "PUT",
         {{"if-none-match", "\"x\""}, {"if-none-match", "*"}},
         400},
        {"PUT a date on two lines",
         "PUT",
         {{"if-unmodified-since", kFarAhead}, {"if-unmodified-since", kFarAhead}},
         400},
        {"GET If-None-Match another, then its ETag",
         "GET",
         {{"if-none-match", "\"other\""}, {"if-none-match", etag}},
         304},
        {"GET If-Match another, then its ETag",
         "GET",
         {{"if-match", "\"other\""}, {"if-match", etag}},
         200},
        {"GET If-Match two others", "GET", {{"if-match", "\"x\""}, {"if-match", "\"y\""}}, 412},
        {"copy source none-match another, then its ETag",
         "COPY",
         {{"x-amz-copy-source-if-none-match", "\"other\""},
          {"x-amz-copy-source-if-none-match", etag}},
         412},
        {"copy source match another, then its ETag",
         "COPY",
         {{"x-amz-copy-source-if-match", "\"other\""}, {"x-amz-copy-source-if-match", etag}},
         200},
    };
    ASSERT_EQ(send("PUT", "/bkt/src", "one").status, 200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset("k", "one");
        const std::string_view method = c.method;
        Headers headers = c.headers;
        if (method == "COPY") headers.emplace_back("x-amz-copy-source", "/bkt/src");
        Answer a = method == "GET" ? send("GET", "/bkt/k", "", headers)
                                   : send("PUT", "/bkt/k", method == "PUT" ? "two" : "", headers);
        EXPECT_EQ(a.status, c.status) << a.body;
        const bool written = method == "PUT" && c.status == 200;
        EXPECT_EQ(content("k"), written ? "two" : "one");
    }
    // Each line of a signed header is signed: a line added to a captured request breaks
    // its signature rather than widening its condition.
    Request r = signed_request(
        "PUT", "/bkt/k", {},
        {{"x-amz-copy-source", "/bkt/src"}, {"x-amz-copy-source-if-match", "\"x\""}});
    r.headers.append("x-amz-copy-source-if-match", etag);
    Answer widened = call(std::move(r));
    EXPECT_EQ(widened.status, 403) << widened.body;
    EXPECT_EQ(widened.code(), "SignatureDoesNotMatch");
}

// A body that misses the SHA-256 it declared is the client's fault, and is not stored.
TEST_F(ObjectWrites, ContentSha256MismatchIsAClientError) {
    Answer a = call(signed_request("PUT", "/bkt/k", "hello", {}, sha256_hex("other")));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), "XAmzContentSHA256Mismatch");
    EXPECT_EQ(content("k"), "<absent>");
}

// A declared size above the largest object (5 TiB), as Content-Length or as an aws-chunked
// body's decoded length, is refused from the head with 400 EntityTooLarge, PutObject and
// UploadPart alike: no body byte is read and nothing is stored. (Near 2^64 the engine's
// stripe count wrapped and a part's first stripe was acknowledged as the whole part.) The
// largest object itself passes the head, and fails here only for its body ending early.
// Each length is judged where the body reader uses it: an aws-chunked body's Content-Length
// outside every framing of its decoded length is refused from the head too (below the
// shortest 400 IncompleteBody, above the longest 400 MalformedRequest), never left to the
// body time-out; beside a body read as sent, x-amz-decoded-content-length means nothing.
TEST_F(ObjectWrites, ADeclaredSizeAboveTheLargestObjectIsRefusedFromTheHead) {
    const std::string id = send("POST", "/bkt/big?uploads").xml("UploadId");
    ASSERT_FALSE(id.empty());
    // The body "abc", counting its reads.
    struct CountedBody final : zendrova_io::ByteStream {
        explicit CountedBody(int* reads) : reads(reads) {}
        int* reads;
        zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
            override {
            if ((*reads)++ > 0) co_return zendrova_io::Bytes();
            co_return zendrova_io::Bytes::copy_from(std::string_view("abc"));
        }
    };
    const std::string over = std::to_string(zendrova_storage::kMaxObjectSize + 1);
    const std::string largest = std::to_string(zendrova_storage::kMaxObjectSize);
    const std::string streaming = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
    const ChunkedLengths three = aws_chunked_lengths(3);
    const struct {
        const char* what;
        std::string payload;
        std::string content_length;
        std::optional<std::string> decoded_length;
        std::string code;
        bool head = true;  // answered before any body byte is read
    } cases[] = {
        {"Content-Length 5 TiB + 1", "UNSIGNED-PAYLOAD", over, std::nullopt, "EntityTooLarge"},
        {"Content-Length 2^64 - 1", "UNSIGNED-PAYLOAD", "18446744073709551615", std::nullopt,
         "EntityTooLarge"},
        {"Content-Length 5 TiB + 1, a SHA-256 declared", sha256_hex("abc"), over, std::nullopt,
         "EntityTooLarge"},
        {"Content-Length 5 TiB + 1, a small decoded length beside it", "UNSIGNED-PAYLOAD", over,
         "3", "EntityTooLarge"},
        {"aws-chunked, both lengths huge", streaming, over, "18446744073709551615",
         "EntityTooLarge"},
        {"aws-chunked, decoded 5 TiB + 1", streaming, "1000", over, "EntityTooLarge"},
        {"aws-chunked, decoded 2^63", streaming, "1000", "9223372036854775808", "EntityTooLarge"},
        {"aws-chunked, Content-Length 2^64 - 1", streaming, "18446744073709551615", "3",
         "MalformedRequest"},
        {"aws-chunked, Content-Length 5 TiB + 1", streaming, over, "3", "MalformedRequest"},
        {"aws-chunked, a byte longer than any framing", streaming,
         std::to_string(three.longest + 1), "3", "MalformedRequest"},
        {"aws-chunked, a byte shorter than any framing", streaming,
         std::to_string(three.shortest - 1), "3", "IncompleteBody"},
        {"Content-Length 5 TiB", "UNSIGNED-PAYLOAD", largest, std::nullopt, "IncompleteBody",
         false},
    };
    for (const bool part : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(part ? "UploadPart, " : "PutObject, ") + c.what);
            Headers headers;
            if (c.decoded_length) {
                headers = {{"content-encoding", "aws-chunked"},
                           {"x-amz-decoded-content-length", *c.decoded_length}};
            }
            Request r =
                signed_request("PUT", part ? "/bkt/big?partNumber=1&uploadId=" + id : "/bkt/big",
                               {}, headers, c.payload);
            r.headers.remove("content-length");
            r.headers.append("content-length", c.content_length);
            r.content_length = std::stoull(c.content_length);
            int reads = 0;
            r.body = std::make_unique<CountedBody>(&reads);
            Answer a = call(std::move(r));
            EXPECT_EQ(a.status, 400) << a.body;
            EXPECT_EQ(a.code(), c.code) << a.body;
            if (c.code == "EntityTooLarge") {
                EXPECT_EQ(a.message(),
                          "Your proposed upload exceeds the maximum allowed object size.");
            }
            if (c.head) EXPECT_EQ(reads, 0);
        }
    }
    EXPECT_EQ(content("big"), "<absent>");
    const std::string listed = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                               md5_hex("abc") + "</ETag></Part></CompleteMultipartUpload>";
    EXPECT_EQ(send("POST", "/bkt/big?uploadId=" + id, listed).code(), "InvalidPart");
    // The same requests at the body's own size are stored.
    ASSERT_EQ(send("PUT", "/bkt/big?partNumber=1&uploadId=" + id, "abc").status, 200);
    ASSERT_EQ(send("POST", "/bkt/big?uploadId=" + id, listed).status, 200);
    EXPECT_EQ(content("big"), "abc");
    ASSERT_EQ(send("PUT", "/bkt/big", "abcd").status, 200);
    EXPECT_EQ(content("big"), "abcd");
}

// A body read as sent is sized by its Content-Length alone: an x-amz-decoded-content-length
// beside it, however large, is not the object's size, and the body is stored, as an
// object and as a part.
TEST_F(ObjectWrites, ADecodedLengthBesideAPlainBodyMeansNothing) {
    const std::string id = send("POST", "/bkt/plain?uploads").xml("UploadId");
    ASSERT_FALSE(id.empty());
    for (const char* decoded : {"18446744073709551615", "5497558138881", "0"}) {
        for (const bool part : {false, true}) {
            SCOPED_TRACE(std::string(part ? "UploadPart, " : "PutObject, ") + decoded);
            const std::string target =
                part ? "/bkt/plain?partNumber=1&uploadId=" + id : "/bkt/plain";
            Answer a =
                send("PUT", target, "plain bytes", {{"x-amz-decoded-content-length", decoded}});
            EXPECT_EQ(a.status, 200) << a.body;
        }
        EXPECT_EQ(content("plain"), "plain bytes");
    }
    const std::string listed = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                               md5_hex("plain bytes") + "</ETag></Part></CompleteMultipartUpload>";
    ASSERT_EQ(send("POST", "/bkt/plain?uploadId=" + id, listed).status, 200);
    EXPECT_EQ(content("plain"), "plain bytes");
}

// A captured signed request replayed with an x-amz-* header it did not sign is refused
// before anything is read or stored.
TEST_F(ObjectWrites, UnsignedAmzHeadersAreRefused) {
    ASSERT_EQ(send("PUT", "/bkt/src", "secret source").status, 200);
    for (const Headers& added :
         {Headers{{"x-amz-copy-source", "/bkt/src"}}, Headers{{"X-Amz-Meta-Note", "added"}}}) {
        SCOPED_TRACE(added[0].first);
        Request r = signed_request("PUT", "/bkt/dst", "own bytes");
        for (const auto& [k, v] : added) r.headers.append(k, v);
        Answer a = call(std::move(r));
        EXPECT_EQ(a.status, 403) << a.body;
        EXPECT_EQ(a.code(), "AccessDenied");
        EXPECT_EQ(a.message(), "There were headers present in the request which were not signed");
        EXPECT_EQ(content("dst"), "<absent>");
    }
    // Signed, the same header is honoured.
    EXPECT_EQ(send("PUT", "/bkt/dst", {}, {{"x-amz-copy-source", "/bkt/src"}}).status, 200);
    EXPECT_EQ(content("dst"), "secret source");
}

// "+" in a query is a plus for the signature and the handlers alike: a request signed for
// "a%2B" means the same when resent with "a+", and a space is "%20".
TEST_F(ObjectWrites, PlusInTheQueryIsAPlus) {
    for (const char* key : {"a+b", "a%20b", "ab"}) {
        ASSERT_EQ(send("PUT", std::string("/bkt/") + key, "v").status, 200);
    }
    EXPECT_EQ(keys(send("GET", "/bkt?list-type=2&prefix=a%2B")), std::vector<std::string>{"a+b"});
    EXPECT_EQ(keys(send("GET", "/bkt?list-type=2&prefix=a%20")), std::vector<std::string>{"a b"});
    Request resent = signed_request("GET", "/bkt?list-type=2&prefix=a%2B");
    resent.target = "/bkt?list-type=2&prefix=a+";
    Answer a = call(std::move(resent));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(keys(a), std::vector<std::string>{"a+b"});
}

}  // namespace
}  // namespace zendrovad::s3::testing
