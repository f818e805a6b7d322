// The table of what the S3 front end serves, driven through the router as the node mounts
// it: requests for what is not served are refused 501 before anything is read or written,
// whatever spelling of the query the signature accepts, and what clients send to the
// served operations still works.

#include "s3/handlers/operations.h"

#include "s3/s3_fixture.h"
#include "support/runtime_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Hashes `data` in one call and encodes the 16 raw digest bytes, not their hex form, as padded
// base64, which is what a Content-MD5 header carries. Empty input also has a digest, so the result
// is 24 characters whatever the length of `data`.
std::string base64_md5(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    // Base64 turns each started group of three bytes into four characters, so the group count is
    // rounded up: for 16 bytes, (16 + 2) / 3 = 6 groups and 24 characters. EVP_EncodeBlock also
    // writes a NUL after them, which lands on the string's own terminator, so the buffer needs no
    // extra byte.
    std::string b64(4 * ((len + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                                  static_cast<int>(len));
    // The returned count leaves out the trailing NUL. For an MD5 digest it is 24, the size already
    // reserved.
    b64.resize(static_cast<size_t>(n));
    return b64;
}

// Gives each test a bucket "keep" with two objects, "obj" and "other". Tests send requests through
// the router and then read both objects and the listing back to see whether anything moved.
// GoogleTest builds a new fixture object for every test and runs SetUp before its body.
class OperationsTableTest : public RouterFixture {
protected:
    // A failed ASSERT here leaves SetUp at once, and GoogleTest then skips the test body, so no
    // test runs against a half-filled bucket.
    void SetUp() override {
        ASSERT_EQ(send("PUT", "/keep").status, 200);
        // "precious bytes" is 14 bytes long, and the tests lean on that: the write offset of 14 is
        // the end of this object, and the size conditions of 14 are true of it. Changing this text
        // means changing those numbers too.
        Answer put = send("PUT", "/keep/obj", "precious bytes");
        ASSERT_EQ(put.status, 200);
        // Copied into the fixture because `put` ends with SetUp. A missing header would leave
        // `etag_` empty.
        etag_ = std::string(put.headers.get("etag").value_or(""));
        ASSERT_EQ(send("PUT", "/keep/other", "other bytes").status, 200);
    }
    // Returns the whole listing document, so tests can compare it as one string before and after a
    // run of requests. Any difference in what the listing reports then fails the test.
    std::string listing() { return send("GET", "/keep?list-type=2").body; }
    // A DeleteObjects body with its Content-MD5.
    Answer delete_objects(const std::string& target, const std::string& doc) {
        // The digest is taken from the very string sent as the body, so the two always agree and a
        // refusal has to come from something else in the request.
        return send("POST", target, doc, {{"content-md5", base64_md5(doc)}});
    }

    // Kept exactly as the PUT answered it, so that it can go back unchanged in conditional headers
    // and in an <ETag> element.
    std::string etag_;
};

// Runs a table of requests that must each get the same 501 code with a message of their own, then
// checks the bucket once at the end. Rows share one bucket, and none depends on an earlier one,
// since a refused request leaves nothing behind.
TEST_F(OperationsTableTest, UnservedRequestsAreRefusedAndChangeNothing) {
    // Must be taken before the first row is sent, as it is the state that the closing comparison
    // holds the bucket to.
    const std::string before = listing();
    const Headers none;
    // Names an object that exists, so rows using it are not refused for a missing source.
    const Headers copy = {{"x-amz-copy-source", "/keep/other"}};
    const struct {
        const char* method;
        // Path and query are sent as spelt here. "%61cl" and "%61%63%6C=" both decode to "acl",
        // the second with an empty value, and "metadata%43onfiguration" decodes to
        // "metadataConfiguration". All must be recognised like the plain spelling. "/keep" exists,
        // while "/fresh" must not exist at any point.
        std::string target;
        // A header counts by being present, even when its value is empty: the DELETE row with an
        // empty if-match is refused like the others.
        Headers headers;
        std::string body;
        // Compared in full, so it also fixes which operation the request was taken for. For
        // example, "?force&metadata%43onfiguration" must be reported as
        // DeleteBucketMetadataConfiguration in either order of the keys, not as a DeleteBucket
        // with an odd parameter.
        const char* message;
    } cases[] = {
        // Sub-resources that select nothing served, however the key is spelt.
        {"PUT", "/keep/obj?encryption", none,
         "<ServerSideEncryptionConfiguration><Rule/></ServerSideEncryptionConfiguration>",
         "PutObject with encryption is not implemented"},
        {"PUT", "/keep/obj?%61cl", none, "<AccessControlPolicy/>",
         "PutObjectAcl is not implemented"},
        {"PUT", "/keep/obj?%61%63%6C=", none, "<AccessControlPolicy/>",
         "PutObjectAcl is not implemented"},
        {"PUT", "/keep/obj?x-id=PutObject&tagging", none, "<Tagging/>",
         "PutObjectTagging is not implemented"},
        {"DELETE", "/keep?metadataConfiguration", none, "",
         "DeleteBucketMetadataConfiguration is not implemented"},
        {"DELETE", "/keep?metadataConfiguration&force", none, "",
         "DeleteBucketMetadataConfiguration is not implemented"},
        {"DELETE", "/keep?force&metadata%43onfiguration", none, "",
         "DeleteBucketMetadataConfiguration is not implemented"},
        {"DELETE", "/keep?force&somethingNew", none, "",
         "DeleteBucket with somethingNew is not implemented"},
        {"PUT", "/fresh?abac", none, "<AbacStatus/>", "PutBucketAbac is not implemented"},
        {"PUT", "/fresh?metadataInventoryTable", none, "<InventoryTableConfiguration/>",
         "UpdateBucketMetadataInventoryTableConfiguration is not implemented"},
        {"PUT", "/fresh?somethingNew", none, "",
         "CreateBucket with somethingNew is not implemented"},
        {"PUT", "/keep/obj?partNumber=1&uploadId=u&acl", none, "x",
         "PutObjectAcl is not implemented"},
        {"PUT", "/keep/obj?versionId=null", none, "v",
         "PutObject with versionId is not implemented"},
        // Headers that change what the operation would do.
        {"PUT",
         "/keep/obj",
         {{"x-amz-write-offset-bytes", "14"}},
         " appended",
         "PutObject with x-amz-write-offset-bytes is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-expected-bucket-owner", "111122223333"}},
         "v",
         "PutObject with x-amz-expected-bucket-owner is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-some-future-header", "1"}},
         "v",
         "PutObject with x-amz-some-future-header is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-security-token", "t"}},
         "v",
         "PutObject with x-amz-security-token is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"range", "bytes=0-1"}},
         "v",
         "PutObject with range is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
         "v",
         "PutObject with if-modified-since is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-checksum-mode", "ENABLED"}},
         "v",
         "PutObject with x-amz-checksum-mode is not implemented"},
        // Checksums: only the names the body layer verifies, and only where it reads a body.
        {"PUT",
         "/keep/obj",
         {{"x-amz-checksum-sha512", std::string(86, 'A') + "=="}},
         "v",
         "PutObject with x-amz-checksum-sha512 is not implemented"},
        {"GET",
         "/keep/obj",
         {{"x-amz-checksum-crc32", "AAAAAA=="}},
         "",
         "GetObject with x-amz-checksum-crc32 is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-copy-source", "/keep/other"}, {"x-amz-checksum-crc32", "AAAAAA=="}},
         "",
         "CopyObject with x-amz-checksum-crc32 is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-object-lock-mode", "GOVERNANCE"}},
         "v",
         "Object Lock is not supported"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-server-side-encryption-context", "e30="}},
         "v",
         "Server-side encryption is not implemented"},
        {"PUT",
         "/keep/obj?partNumber=1&uploadId=u",
         {{"if-match", "\"x\""}},
         "v",
         "UploadPart with if-match is not implemented"},
        {"DELETE",
         "/keep/obj",
         {{"if-match", ""}},
         "",
         "DeleteObject with if-match is not implemented"},
        {"DELETE",
         "/keep/obj",
         {{"if-none-match", "*"}},
         "",
         "DeleteObject with if-none-match is not implemented"},
        {"DELETE",
         "/keep/obj",
         {{"if-unmodified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
         "",
         "DeleteObject with if-unmodified-since is not implemented"},
        {"DELETE",
         "/keep/obj",
         {{"x-amz-if-match-last-modified-time", "Sun, 06 Nov 1994 08:49:37 GMT"}},
         "",
         "DeleteObject with x-amz-if-match-last-modified-time is not implemented"},
        {"DELETE",
         "/keep/obj",
         {{"x-amz-if-match-size", "14"}},
         "",
         "DeleteObject with x-amz-if-match-size is not implemented"},
        {"DELETE",
         "/keep/obj",
         {{"x-amz-mfa", "serial 123456"}},
         "",
         "DeleteObject with x-amz-mfa is not implemented"},
        {"DELETE",
         "/keep/obj",
         {{"x-amz-bypass-governance-retention", "true"}},
         "",
         "Object Lock is not supported"},
        {"DELETE", "/keep/obj?uploadId=u", none, "", "AbortMultipartUpload is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-copy-source", "/keep/other"}, {"x-amz-metadata-directive", "MERGE"}},
         "",
         "CopyObject with x-amz-metadata-directive: MERGE is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-copy-source", "/keep/other"}, {"x-amz-tagging-directive", "REPLACE"}},
         "",
         "CopyObject with x-amz-tagging-directive: REPLACE is not implemented"},
        {"PUT", "/keep/obj?partNumber=1&uploadId=u", copy, "", "UploadPartCopy is not implemented"},
        {"GET", "/keep/obj", copy, "", "GetObject with x-amz-copy-source is not implemented"},
        {"GET", "/keep/obj?partNumber=1", none, "", "GetObject with partNumber is not implemented"},
        {"GET", "/keep/obj?response-content-type=text%2Fx", none, "",
         "GetObject with response-content-type is not implemented"},
        {"GET",
         "/keep?list-type=2",
         {{"x-amz-optional-object-attributes", "RestoreStatus"}},
         "",
         "ListObjectsV2 with x-amz-optional-object-attributes is not implemented"},
        {"PUT",
         "/fresh",
         {{"x-amz-object-ownership", "ObjectWriter"}},
         "",
         "CreateBucket with x-amz-object-ownership: ObjectWriter is not implemented"},
        {"PUT",
         "/fresh",
         {{"x-amz-bucket-object-lock-enabled", "true"}},
         "",
         "Object Lock is not supported"},
        {"PUT",
         "/keep?versioning",
         {{"x-amz-mfa", "serial 123456"}},
         "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>",
         "PutBucketVersioning with x-amz-mfa is not implemented"},
        // A DeleteObjects whose query or headers ask for more than the plain delete.
        {"POST",
         "/keep?delete&tagging",
         {},
         "<Delete><Object><Key>obj</Key></Object></Delete>",
         "DeleteObjects with tagging is not implemented"},
        {"POST",
         "/keep?delete",
         {{"x-amz-bypass-governance-retention", "true"}},
         "<Delete><Object><Key>obj</Key></Object></Delete>",
         "Object Lock is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // A copy, because the table is const and a digest may be added below.
        Headers headers = c.headers;
        // The POST rows are DeleteObjects requests. They get a matching digest so that the answer
        // under test is about the query or header, not about a missing or wrong Content-MD5.
        // Wrapping the method in a string_view compares its text rather than two pointers.
        if (std::string_view(c.method) == "POST" && !c.body.empty()) {
            headers.emplace_back("content-md5", base64_md5(c.body));
        }
        Answer a = send(c.method, c.target, c.body, headers);
        EXPECT_EQ(a.status, 501) << a.body;
        EXPECT_EQ(a.code(), "NotImplemented");
        // Status and code are the same for every row, so this is the check that tells one refusal
        // from another.
        EXPECT_EQ(a.message(), c.message);
    }
    // Two served operations asked for at once are a malformed request.
    Answer both = send("POST", "/keep/obj?uploads&uploadId=u");
    // This is 400 and not 501 because each operation is served when asked for alone. The message
    // shows that the clash is found from the query, before the made-up upload id "u" matters.
    EXPECT_EQ(both.status, 400);
    EXPECT_EQ(both.code(), "MalformedRequest");
    EXPECT_EQ(both.message(),
              "CreateMultipartUpload and CompleteMultipartUpload cannot be asked for in one "
              "request");
    // The contents are read back as well as listed, since many rows are writes or deletes aimed at
    // "obj" that would have succeeded had the extra query key or header been ignored.
    EXPECT_EQ(send("GET", "/keep/obj").body, "precious bytes");
    EXPECT_EQ(send("GET", "/keep/other").body, "other bytes");
    EXPECT_EQ(listing(), before);
    // Several rows PUT to "/fresh" with something unserved. If one had been taken as a plain
    // CreateBucket, the bucket would now exist and this would not be 404.
    EXPECT_EQ(send("HEAD", "/fresh").status, 404);
}

// An entry that deletes only if the object is still the one the client saw refuses the
// whole request: no entry of it is carried out as a plain delete.
TEST_F(OperationsTableTest, ConditionalDeleteObjectsEntriesAreRefused) {
    const std::string before = listing();
    // The ETag and the size of 14 are true of "obj" as stored, so those two refusals cannot come
    // from a condition that failed. The explicit std::string around the literals gives all three
    // elements one type, which the braced list needs in a range-for.
    for (const std::string condition :
         {"<ETag>" + etag_ + "</ETag>",
          std::string("<LastModifiedTime>2020-01-01T00:00:00Z</LastModifiedTime>"),
          std::string("<Size>14</Size>")}) {
        SCOPED_TRACE(condition);
        // The entry without a condition comes first on purpose. Code that worked through the
        // entries in order would delete "other" before it met the condition on "obj".
        const std::string doc = "<Delete><Object><Key>other</Key></Object><Object><Key>obj</Key>" +
                                condition + "</Object></Delete>";
        Answer a = delete_objects("/keep?delete", doc);
        EXPECT_EQ(a.status, 501) << a.body;
        EXPECT_EQ(a.code(), "NotImplemented");
        EXPECT_EQ(a.message(),
                  "DeleteObjects with <ETag>, <LastModifiedTime> or <Size> entries is not "
                  "implemented");
    }
    EXPECT_EQ(send("GET", "/keep/obj").body, "precious bytes");
    // "other" carried no condition, so its survival is what shows that the request was refused as
    // a whole and not entry by entry.
    EXPECT_EQ(send("GET", "/keep/other").body, "other bytes");
    EXPECT_EQ(listing(), before);
    // Without the condition the same document deletes.
    Answer plain =
        delete_objects("/keep?delete", "<Delete><Object><Key>other</Key></Object></Delete>");
    // The counterpart to the refusals: the same target, digest helper and document shape succeed
    // once the condition is gone, so the condition alone caused the 501s.
    EXPECT_EQ(plain.status, 200) << plain.body;
    // The status above answers for the request, so a read confirms that the object itself is gone.
    EXPECT_EQ(send("GET", "/keep/other").status, 404);
}

// What clients send to the operations that are served passes the table.
TEST_F(OperationsTableTest, WhatClientsSendToServedOperationsPasses) {
    // Headers that SDKs and HTTP clients add on their own. They must pass on any row that uses
    // them, including x-amz-request-payer, although an unknown x-amz- name is refused in the first
    // test.
    const Headers sdk = {{"amz-sdk-invocation-id", "0b7c7b6e-1f0a-4b8e-9c55-6f0f4c1e2d3a"},
                         {"amz-sdk-request", "attempt=1; max=3"},
                         {"x-amz-user-agent", "aws-sdk-js/3"},
                         {"x-amz-request-payer", "requester"},
                         {"user-agent", "test"},
                         {"accept-encoding", "identity"}};
    // Unlike the refusal table, these rows take effect, so their order matters. "copy2" and
    // "/made" are created by earlier rows and deleted by the last two, and the PUT to "new" sends
    // if-none-match "*", which needs the key to be absent.
    const struct {
        const char* method;
        // Being served depends on the operation, not just the key: versionId=null passes here on
        // HEAD and DELETE, while the first test has it refused on PUT.
        std::string target;
        // Values count as well as names. An object lock flag of "False" and a COPY tagging
        // directive ask for nothing unserved and pass, while "true" and REPLACE are refused in the
        // first test.
        Headers headers;
        std::string body;
        // The operation's own answer, which shows that the request got past the table and was
        // carried out: 206 for a range, 304 when if-none-match names the current ETag, 204 for a
        // delete.
        int status;
    } cases[] = {
        {"GET", "/keep/obj?x-id=GetObject", sdk, "", 200},
        {"GET", "/keep/obj", {{"x-amz-checksum-mode", "ENABLED"}, {"range", "bytes=0-3"}}, "", 206},
        {"HEAD",
         "/keep/obj?versionId=null",
         {{"if-match", etag_}, {"x-amz-checksum-mode", "enabled"}},
         "",
         200},
        {"GET", "/keep/obj", {{"if-none-match", etag_}}, "", 304},
        {"PUT",
         "/keep/new?x-id=PutObject",
         {{"x-amz-meta-mtime", "1700000000"},
          {"x-amz-acl", "private"},
          {"x-amz-storage-class", "STANDARD"},
          {"cache-control", "no-cache"},
          {"content-type", "text/plain"},
          {"x-amz-checksum-algorithm", "CRC32"},
          {"expect", "100-continue"},
          {"if-none-match", "*"}},
         "new bytes",
         200},
        {"PUT",
         "/keep/copy",
         {{"x-amz-copy-source", "/keep/obj"},
          {"x-amz-metadata-directive", "COPY"},
          {"x-amz-tagging-directive", "COPY"},
          {"x-amz-copy-source-if-match", etag_},
          {"x-amz-acl", "bucket-owner-full-control"}},
         "",
         200},
        {"PUT",
         "/keep/copy2",
         {{"x-amz-copy-source", "/keep/obj"}, {"x-amz-metadata-directive", "REPLACE"}},
         "",
         200},
        {"GET",
         "/keep?list-type=2&prefix=&delimiter=%2F&encoding-type=url&fetch-owner=false&max-keys=10"
         "&start-after=a&x-id=ListObjectsV2",
         sdk, "", 200},
        {"GET", "/keep?prefix=&delimiter=%2F&marker=&max-keys=10&encoding-type=url", {}, "", 200},
        {"GET", "/keep?location", {}, "", 200},
        {"GET", "/?x-id=ListBuckets", sdk, "", 200},
        {"PUT",
         "/made",
         {{"x-amz-object-ownership", "BucketOwnerEnforced"},
          {"x-amz-acl", "private"},
          {"x-amz-bucket-object-lock-enabled", "False"}},
         "",
         200},
        {"DELETE", "/keep/copy2?versionId=null&x-id=DeleteObject", sdk, "", 204},
        {"DELETE", "/made?x-id=DeleteBucket", {}, "", 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Answer a = send(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << a.body;
    }
    // The copy was sent with an empty body, so these bytes can only have come from the source
    // object. This also shows that the PUT was handled as a copy.
    EXPECT_EQ(send("GET", "/keep/copy").body, "precious bytes");
    EXPECT_EQ(send("GET", "/keep/new").body, "new bytes");
    // A presigned URL's parameters are the signature's, checked before the table.
    EXPECT_FALSE(unserved_query(S3Resource::Object, "GET",
                                "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=a%2Fb"
                                "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=60"
                                "&X-Amz-SignedHeaders=host&X-Amz-Signature=00&x-id=GetObject"));
}

}  // namespace
}  // namespace zendrovad::s3::testing
