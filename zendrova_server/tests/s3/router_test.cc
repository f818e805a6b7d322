// The S3 router and the bucket, listing, admin and cache handlers, driven in process:
// requests signed like a client's go through the router's layers to an engine over a
// temporary 4+2 set.

#include "s3/s3_fixture.h"
#include "support/runtime_support.h"
#include "zendrova_io/net_metrics.h"
#include "zendrovad/s3/metrics.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using zendrova_io::Runtime;
using zendrova_io::http::Request;
using zendrova_io::http::Response;
using zendrova_io::testing::drive;

// Requests take one of two ways in: call() hands over a request as the test built it, unsigned or
// altered, while send() signs it first and so gets past authentication. Buckets are made through
// the router, but objects are stored straight through the engine, so a fault in the object PUT
// route cannot spoil the setup of a listing or bucket test.
class RouterTest : public RouterFixture {
protected:
    // Writes through the engine behind the router's own state, so what it stores is visible to the
    // next request. The bucket has to be made first. A failed ASSERT here returns from this helper
    // but does not stop the test that called it, so later checks may fail as a consequence.
    void put_object(const std::string& bucket, const std::string& key, std::string_view data) {
        // The stream is a named local because the put reads from it while drive() runs the task;
        // it has to live until drive() returns.
        zendrova_io::RopeByteStream body(
            std::vector<zendrova_io::Bytes>{zendrova_io::Bytes::copy_from(data)});
        auto put = drive(rt_, state_.engine().put(bucket, key, data.size(), body, std::nullopt));
        ASSERT_TRUE(put.has_value()) << put.error().message();
    }
    // Demands 200, so the name must be free: a second create of an existing bucket is answered
    // 409. A test that reuses a name has to delete the bucket in between.
    void make_bucket(const std::string& bucket) {
        ASSERT_EQ(send("PUT", "/" + bucket).status, 200);
    }
};

// Sends requests with no Authorization header at all. The same 403 is expected whether the target
// is a real route, a method the route lacks, or a path that matches nothing, so an unsigned caller
// cannot tell those apart.
TEST_F(RouterTest, AuthenticationCoversS3AdminCacheAndFallbackButNotMetrics) {
    // PATCH /b and GET //x are in the table because, once signed, they answer 405 and 400. Getting
    // 403 here shows that authentication runs before the router decides on the method or the path.
    // The cache appears with both GET and PUT, since the two are separate handlers.
    const struct {
        const char* method;
        const char* target;
    } refused[] = {{"GET", "/"},
                   {"GET", "/zendrova/admin/v1/ping"},
                   {"GET", "/zendrova/admin/v1/cluster/info"},
                   {"GET", "/zendrova/admin/v1/config"},
                   {"GET", "/zendrova/cache/k"},
                   {"PUT", "/zendrova/cache/k"},
                   {"PUT", "/b"},
                   {"PATCH", "/b"},
                   {"GET", "/b/k"},
                   {"GET", "//x"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Answer a = call(plain_request(c.method, c.target));
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.code(), "AccessDenied");
        EXPECT_EQ(a.message(), "missing Authorization header");
    }
    // The metrics page is the exception: the same kind of unsigned request gets 200. It has to
    // stay plain text and start with the request counter's TYPE line, as the exact prefix check
    // below requires.
    Answer page = call(plain_request("GET", "/zendrova/admin/v1/metrics"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(page.body.starts_with("# TYPE zendrova_s3_requests_total counter\n"));
    // The internode families come last, their TYPE lines even before any internode call.
    EXPECT_TRUE(page.body.ends_with(zendrova_io::net_metrics::render())) << page.body;
    EXPECT_NE(page.body.find("# TYPE zendrova_internode_ops_total counter\n"), std::string::npos);
}

// The counterpart of the authentication test: send() signs, so these requests reach route
// matching. A path that matches no route gives 400 with an XML error, while a known path with a
// wrong method gives 405 with an Allow header and no body.
TEST_F(RouterTest, UnmatchedAndMethodNotAllowedAfterAuthentication) {
    // Every path with a first segment matches a bucket or object route; an empty first
    // segment matches none.
    Answer a = send("GET", "//x");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "MalformedRequest");
    EXPECT_EQ(a.message(), "no route matches method+path");

    // The Allow value is compared as a whole string, so the order of the methods counts too:
    // registering a route's methods in another order changes the answer and fails here. The bucket
    // path lists the same methods with and without its trailing slash.
    const struct {
        const char* target;
        const char* allow;
    } cases[] = {{"/b", "PUT,DELETE,HEAD,GET,POST"},
                 {"/b/", "PUT,DELETE,HEAD,GET,POST"},
                 {"/b/k", "GET,HEAD,DELETE,PUT,POST"},
                 {"/", "GET,HEAD"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Answer n = send("PATCH", c.target);
        EXPECT_EQ(n.status, 405);
        EXPECT_EQ(n.headers.get("allow"), c.allow);
        EXPECT_TRUE(n.body.empty());
    }
}

TEST_F(RouterTest, AdminPingAndClusterInfo) {
    Answer ping = send("GET", "/zendrova/admin/v1/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.headers.get("content-type"), "application/json");
    // The JSON is compared byte for byte, so adding a field, a space or another key order to the
    // answer needs a change here. The same holds for the cluster document below, whose disk_count
    // of 6 is the 4 data and 2 parity disks of the test set.
    EXPECT_EQ(ping.body, R"({"status":"ok","node_id":1})");
    Answer info = send("GET", "/zendrova/admin/v1/cluster/info");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body,
              R"({"total_nodes":1,"nodes":[{"id":1,"rpc_addr":"127.0.0.1:9100","disk_count":6}]})");
    Answer config = send("GET", "/zendrova/admin/v1/config");
    EXPECT_EQ(config.status, 200);
    // The config page must show that a secret is present, as three asterisks, without showing its
    // value. Both checks are needed: the mask alone could sit beside a leaked key, and the missing
    // key alone would also hold if the field were dropped.
    EXPECT_NE(config.body.find("\"***\""), std::string::npos);
    EXPECT_EQ(config.body.find(kSecretKey), std::string::npos);
    // HEAD runs the GET handler.
    EXPECT_EQ(send("HEAD", "/zendrova/admin/v1/ping").status, 200);
}

// Follows a bucket through its life and pairs each refusal with a HEAD of the same name, since a
// status code alone would not show whether the bucket had been created or deleted anyway.
TEST_F(RouterTest, CreateProbeAndDeleteBuckets) {
    EXPECT_EQ(send("HEAD", "/photos").status, 404);
    Answer made = send("PUT", "/photos", "<CreateBucketConfiguration/>");
    EXPECT_EQ(made.status, 200);
    EXPECT_TRUE(made.body.empty());
    EXPECT_FALSE(made.headers.contains("location"));
    // The trailing slash names the same bucket, so this is a second create and answers 409 rather
    // than making another one.
    Answer again = send("PUT", "/photos/");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.code(), "BucketAlreadyExists");
    EXPECT_EQ(send("HEAD", "/photos/").status, 200);
    EXPECT_EQ(send("PUT", "/Bad_Name").code(), "InvalidBucketName");
    // A sub-resource that is not served is refused, never taken for a CreateBucket.
    EXPECT_EQ(send("PUT", "/withacl?acl").status, 501);
    EXPECT_EQ(send("HEAD", "/withacl").status, 404);

    // Object Lock is refused in any letter case, and nothing is created.
    Answer lock = send("PUT", "/locked", {}, {{"x-amz-bucket-object-lock-enabled", "TRUE"}});
    EXPECT_EQ(lock.status, 501);
    EXPECT_EQ(lock.message(), "Object Lock is not supported");
    EXPECT_EQ(send("HEAD", "/locked").status, 404);
    // The header by itself is no reason to refuse: its value decides, and false asks for nothing,
    // so the bucket is created.
    EXPECT_EQ(send("PUT", "/unlocked", {}, {{"x-amz-bucket-object-lock-enabled", "false"}}).status,
              200);

    // A query that does not decode is refused before anything happens.
    Answer bad = send("PUT", "/never?max-keys=abc");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body,
              "Failed to deserialize query string: max-keys: invalid digit found in string");
    EXPECT_EQ(send("HEAD", "/never").status, 404);

    // The bucket gets an object so that the order of checks shows. A plain DELETE would now answer
    // 409 BucketNotEmpty; getting 400 with the query's own error means the query is decoded before
    // the bucket is looked at.
    put_object("photos", "a.jpg", "data");
    Answer refused = send("DELETE", "/photos?max-keys=abc");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              "Failed to deserialize query string: max-keys: invalid digit found in string");
    EXPECT_EQ(send("HEAD", "/photos").status, 200);
}

// Pins how the force flag is read. Absent, false and 0 leave it off; a bare key, an empty value
// and true turn it on. A change that treated the empty value as off would turn ?force and ?force=
// into ordinary deletes.
TEST_F(RouterTest, ForceDeletesOnlyWhenAskedFor) {
    const struct {
        const char* query;
        bool forced;
    } cases[] = {{"?force=false", false}, {"?force=0", false}, {"", false},
                 {"?force", true},        {"?force=", true},   {"?force=true", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Runs once per case with the same name, so the bucket must be gone at the end of every
        // round. A forced case removes it itself; the others find it still there after the 409 and
        // then delete it with ?force.
        make_bucket("full");
        put_object("full", "k", "v");
        Answer a = send("DELETE", std::string("/full") + c.query);
        if (c.forced) {
            EXPECT_EQ(a.status, 204);
            EXPECT_EQ(send("HEAD", "/full").status, 404);
        } else {
            EXPECT_EQ(a.status, 409);
            EXPECT_EQ(a.code(), "BucketNotEmpty");
            EXPECT_EQ(send("HEAD", "/full").status, 200);
            EXPECT_EQ(send("DELETE", "/full?force").status, 204);
        }
    }
    make_bucket("empty");
    EXPECT_EQ(send("DELETE", "/empty").status, 204);
    EXPECT_EQ(send("HEAD", "/empty").status, 404);
}

TEST_F(RouterTest, VersioningGetAndPut) {
    EXPECT_EQ(send("GET", "/nobucket?versioning").code(), "NoSuchBucket");
    make_bucket("ver");
    // A bucket whose versioning was never set answers 200 with an empty VersioningConfiguration
    // element, without a Status. That is distinct from Suspended, which is reported as a value
    // once it has been put.
    Answer none = send("GET", "/ver?versioning");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.headers.get("content-type"), "application/xml");
    EXPECT_EQ(
        none.body,
        R"(<?xml version="1.0" encoding="UTF-8"?><VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)");

    // The rows run in order against one bucket. The accepted ones show that the root's name is not
    // checked, a namespace prefix is ignored and white space around the value is trimmed. The
    // refused ones show that the value's letter case counts, that Status may occur once, and that
    // a document with a DOCTYPE is rejected rather than its entity expanded. The last row is 31
    // bytes of valid XML plus 70000 spaces, 70031 in all, so its size alone gets it refused.
    const struct {
        std::string body;
        int status;
        const char* message;  // of the error, or the status now read back
    } cases[] = {
        {R"(<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Status>Enabled</Status></VersioningConfiguration>)",
         200, "Enabled"},
        {"<V><Status>\n  Suspended \t</Status><MfaDelete>Disabled</MfaDelete></V>", 200,
         "Suspended"},
        {"<x:VersioningConfiguration xmlns:x=\"urn:a\"><x:Status>Enabled</x:Status>"
         "</x:VersioningConfiguration>",
         200, "Enabled"},
        {"<V><Status>enabled</Status></V>", 400, "versioning Status must be Enabled or Suspended"},
        {"<V><Status>ENABLED</Status></V>", 400, "versioning Status must be Enabled or Suspended"},
        {"<V><Other/></V>", 400, "versioning Status must be Enabled or Suspended"},
        {"", 400, "invalid VersioningConfiguration XML"},
        {"<V><Status>Enabled</Status>", 400, "invalid VersioningConfiguration XML"},
        {"<V><Status>Enabled</Status><Status>Enabled</Status></V>", 400,
         "invalid VersioningConfiguration XML"},
        {"<!DOCTYPE V [<!ENTITY e \"Enabled\">]><V><Status>&e;</Status></V>", 400,
         "invalid VersioningConfiguration XML"},
        {"<V><Status>Enabled</Status></V>" + std::string(70000, ' '), 400,
         "versioning body exceeds 65536 bytes"},
    };
    for (const auto& c : cases) {
        // Cuts the trace to 80 characters so that the row padded with 70000 spaces does not flood
        // a failure message.
        SCOPED_TRACE(c.body.substr(0, 80));
        Answer a = send("PUT", "/ver?versioning", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 200) {
            EXPECT_TRUE(a.body.empty());
            // Reads the setting back with a separate GET, so the test covers what was stored and
            // not just that the PUT was accepted.
            EXPECT_EQ(send("GET", "/ver?versioning").xml("Status"), c.message);
        } else {
            EXPECT_EQ(a.code(), "MalformedRequest");
            EXPECT_EQ(a.message(), c.message);
        }
    }
    // The key with an empty value still selects the versioning operation; otherwise this PUT would
    // go on to create the bucket. The document is valid, so the missing bucket is the one thing
    // left to refuse.
    EXPECT_EQ(send("PUT", "/nobucket?versioning=", "<V><Status>Enabled</Status></V>").code(),
              "NoSuchBucket");
}

// The payload hash is part of what is signed, so a body can disagree with it while the signature
// itself holds. Such a mismatch shows only as the body is read, which is why it surfaces as 400
// from the handler and not as 403 from authentication.
TEST_F(RouterTest, VersioningBodyIsCheckedAgainstItsSignedHash) {
    make_bucket("ver");
    const std::string doc = "<V><Status>Enabled</Status></V>";
    // Signed for other bytes than those sent.
    Request forged = signed_request("PUT", "/ver?versioning", doc, {},
                                    sha256_hex("<V><Status>Suspended</Status></V>"));
    Answer a = call(std::move(forged));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.message(), "versioning body unreadable");
    // An empty Status means the setting is as it was on the fresh bucket: the document that
    // arrived asks for Enabled, and it must not have been applied before its hash was checked.
    EXPECT_EQ(send("GET", "/ver?versioning").xml("Status"), "");
    // Unsigned payloads are read as sent.
    Answer unsigned_payload =
        call(signed_request("PUT", "/ver?versioning", doc, {}, "UNSIGNED-PAYLOAD"));
    EXPECT_EQ(unsigned_payload.status, 200);
    // No Content-Length: refused before the body is read.
    Request no_length = signed_request("PUT", "/ver?versioning", doc);
    // The header is taken off after signing, and the answer is still 400 instead of 403, so the
    // request passes authentication and it is the handler that insists on a length.
    no_length.headers.remove("content-length");
    Answer missing = call(std::move(no_length));
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.message(), "PutBucketVersioning requires Content-Length");
}

TEST_F(RouterTest, BucketGetDispatch) {
    // No bucket of this name has been made, yet the answer is 200: the location is the configured
    // region and is given without looking the bucket up.
    Answer loc = send("GET", "/anyname?location");
    EXPECT_EQ(loc.status, 200);
    EXPECT_EQ(
        loc.body,
        R"(<?xml version="1.0" encoding="UTF-8"?><LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">eu-test-1</LocationConstraint>)");
    // Two sub-resources at once are a malformed request.
    Answer both = send("GET", "/b?location&versioning");
    EXPECT_EQ(both.status, 400);
    EXPECT_EQ(both.code(), "MalformedRequest");
    EXPECT_EQ(both.message(),
              "GetBucketLocation and GetBucketVersioning cannot be asked for in one request");
    make_bucket("bkt");
    // Rows with two keys fix which one is named in the refusal. With tagging and acl it is
    // tagging, and uploads is refused even next to list-type=2, which would be served on its own.
    const struct {
        const char* query;
        const char* message;
    } refused[] = {{"acl", "GetBucketAcl is not implemented"},
                   {"tagging&acl", "GetBucketTagging is not implemented"},
                   {"list-type=2&uploads", "ListMultipartUploads is not implemented"},
                   {"versions", "ListObjectVersions is not implemented"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.query);
        Answer a = send("GET", std::string("/bkt?") + c.query);
        EXPECT_EQ(a.status, 501);
        EXPECT_EQ(a.code(), "NotImplemented");
        EXPECT_EQ(a.message(), c.message);
    }
    // One served and one unserved sub-resource: the unserved one decides and gives 501, unlike the
    // two served ones above, which give 400 when combined.
    EXPECT_EQ(send("GET", "/bkt?versioning&acl").message(), "GetBucketAcl is not implemented");
    // An encoded key is the key the signature read; an upper-case one is no sub-resource,
    // and no parameter of the listing either.
    EXPECT_EQ(send("GET", "/bkt?%61cl").message(), "GetBucketAcl is not implemented");
    // The upper-case key falls through to the listing, which refuses parameters it does not know
    // instead of ignoring them. The message therefore names ListObjects and not GetBucketAcl.
    EXPECT_EQ(send("GET", "/bkt?ACL").message(), "ListObjects with ACL is not implemented");
}

// What a client asks for and the front end does not serve is refused before anything is
// touched: the object keeps its bytes, the bucket its listing, no bucket is made.
TEST_F(RouterTest, UnservedOperationsAreRefusedAndChangeNothing) {
    make_bucket("keep");
    put_object("keep", "obj", "precious bytes");
    // Returns the whole listing document as text. It carries each key with its ETag, so comparing
    // it before and after catches an added or removed key as well as an overwritten object.
    const auto listing = [&] { return send("GET", "/keep?list-type=2").body; };
    const std::string before = listing();
    const std::vector<std::pair<std::string, std::string>> none;
    const std::vector<std::pair<std::string, std::string>> copy_source = {
        {"x-amz-copy-source", "/keep/obj"}};
    // Each row has to answer 501. The rows are independent of one another because none may change
    // anything, so new ones can be put anywhere; the bucket name fresh must stay unmade, since the
    // end of the test checks for that.
    const struct {
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* message;  // nullptr: any refusal
    } cases[] = {
        {"PUT", "/keep/obj?acl", none, "PutObjectAcl is not implemented"},
        {"GET", "/keep/obj?acl", none, "GetObjectAcl is not implemented"},
        {"DELETE", "/keep/obj?acl", none, nullptr},
        {"PUT", "/keep/obj?tagging", none, "PutObjectTagging is not implemented"},
        {"GET", "/keep/obj?tagging", none, nullptr},
        {"DELETE", "/keep/obj?tagging", none, "DeleteObjectTagging is not implemented"},
        {"PUT", "/keep/obj?retention", none, "PutObjectRetention is not implemented"},
        {"GET", "/keep/obj?retention", none, nullptr},
        {"PUT", "/keep/obj?legal-hold", none, nullptr},
        {"GET", "/keep/obj?legal-hold", none, nullptr},
        {"GET", "/keep/obj?torrent", none, nullptr},
        {"POST", "/keep/obj?restore", none, "RestoreObject is not implemented"},
        {"POST", "/keep/obj?select&select-type=2", none, nullptr},
        {"GET", "/keep/obj?attributes", none, nullptr},
        {"PUT", "/keep/obj?renameObject", none, nullptr},
        {"GET", "/keep/obj?uploadId=u", none, "ListParts is not implemented"},
        {"DELETE", "/keep/obj?uploadId=u", none, "AbortMultipartUpload is not implemented"},
        {"GET", "/keep/obj?uploads", none, nullptr},
        {"PUT", "/keep/obj?uploads", none, nullptr},
        {"DELETE", "/keep/obj?uploads", none, nullptr},
        {"GET", "/keep/obj?partNumber=1", none, "GetObject with partNumber is not implemented"},
        {"HEAD", "/keep/obj?partNumber=1", none, nullptr},
        {"PUT", "/keep/obj?versionId=null", none, nullptr},
        {"GET", "/keep/obj?response-content-type=text/x", none, nullptr},
        {"PUT", "/keep/obj?partNumber=1&uploadId=u", copy_source,
         "UploadPartCopy is not implemented"},
        {"PUT", "/keep/obj?x-id=UploadPartCopy&partNumber=1&uploadId=u", copy_source, nullptr},
        {"PUT",
         "/keep/obj",
         {{"x-amz-copy-source", "/keep/obj"}, {"x-amz-copy-source-range", "bytes=0-1"}},
         "UploadPartCopy is not implemented"},
        // Headers asking for features the stored object or bucket would not have.
        {"PUT",
         "/keep/obj",
         {{"x-amz-server-side-encryption", "AES256"}},
         "Server-side encryption is not implemented"},
        {"PUT",
         "/keep/obj",
         {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}},
         nullptr},
        {"GET", "/keep/obj", {{"x-amz-server-side-encryption-customer-key", "a2V5"}}, nullptr},
        {"PUT",
         "/keep/obj",
         {{"x-amz-copy-source", "/keep/obj"}, {"x-amz-server-side-encryption", "aws:kms"}},
         nullptr},
        {"PUT",
         "/keep/obj",
         {{"x-amz-acl", "public-read"}},
         "Access control lists are not implemented"},
        {"PUT", "/keep/obj", {{"x-amz-grant-read", "id=someone"}}, nullptr},
        {"PUT", "/keep/obj", {{"x-amz-tagging", "a=b"}}, "Object tagging is not implemented"},
        {"POST", "/keep/obj?uploads", {{"x-amz-tagging", "a=b"}}, nullptr},
        {"PUT",
         "/keep/obj",
         {{"x-amz-object-lock-mode", "GOVERNANCE"}},
         "Object Lock is not supported"},
        {"PUT", "/keep/obj", {{"x-amz-object-lock-legal-hold", "ON"}}, nullptr},
        {"PUT",
         "/keep/obj",
         {{"x-amz-storage-class", "GLACIER"}},
         "Storage classes other than STANDARD are not implemented"},
        {"PUT", "/keep/obj", {{"x-amz-website-redirect-location", "/elsewhere"}}, nullptr},
        {"PUT", "/fresh", {{"x-amz-acl", "public-read-write"}}, nullptr},
        {"PUT", "/fresh", {{"x-amz-grant-full-control", "id=someone"}}, nullptr},
        {"PUT", "/keep?acl", none, "PutBucketAcl is not implemented"},
        {"PUT", "/keep?policy", none, "PutBucketPolicy is not implemented"},
        {"DELETE", "/keep?tagging", none, "DeleteBucketTagging is not implemented"},
        {"DELETE", "/keep?policy", none, nullptr},
        {"DELETE", "/keep?cors", none, nullptr},
        {"DELETE", "/keep?lifecycle", none, nullptr},
        {"DELETE", "/keep?website", none, nullptr},
        {"DELETE", "/keep?encryption", none, nullptr},
        {"DELETE", "/keep?replication", none, nullptr},
        {"DELETE", "/keep?publicAccessBlock", none, nullptr},
        {"DELETE", "/keep?ownershipControls", none, nullptr},
        {"DELETE", "/keep?versioning", none, nullptr},
        {"DELETE", "/keep?uploads", none, nullptr},
        {"POST", "/keep?tagging", none, nullptr},
        {"HEAD", "/keep?acl", none, nullptr},
        {"GET", "/keep?session", none, nullptr},
        {"GET", "/?max-buckets=1", none, "ListBuckets with max-buckets is not implemented"},
        {"GET", "/?prefix=k", none, nullptr},
        {"GET", "/?continuation-token=t", none, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // The body differs from the stored bytes on purpose. A PUT wrongly taken for an ordinary
        // upload would replace the object's content and be caught by the read after the loops,
        // even if its status looked right.
        Answer a = send(c.method, c.target, "not the object", c.headers);
        EXPECT_EQ(a.status, 501) << a.body;
        // A response to HEAD has no body, so there is no error document to take a code from, and
        // the status has to do.
        if (std::string_view(c.method) != "HEAD") EXPECT_EQ(a.code(), "NotImplemented");
        if (c.message != nullptr) EXPECT_EQ(a.message(), c.message);
    }
    // Every sub-resource of a bucket, on each method that could otherwise create, list or
    // delete it.
    for (const char* sub : {"acl",
                            "tagging",
                            "policy",
                            "cors",
                            "lifecycle",
                            "website",
                            "notification",
                            "replication",
                            "encryption",
                            "object-lock",
                            "ownershipControls",
                            "publicAccessBlock",
                            "requestPayment",
                            "logging",
                            "accelerate",
                            "analytics",
                            "inventory",
                            "metrics",
                            "intelligent-tiering",
                            "policyStatus"}) {
        // Asks both for the bucket that exists and for one that does not. The second must give 501
        // too, not 404, so the refusal comes before the bucket is looked up; and a PUT that
        // dropped its unknown sub-resource would create fresh, which the check below would find.
        for (const char* method : {"GET", "PUT", "DELETE", "POST"}) {
            SCOPED_TRACE(std::string(method) + " ?" + sub);
            EXPECT_EQ(send(method, std::string("/keep?") + sub, "x").status, 501);
            EXPECT_EQ(send(method, std::string("/fresh?") + sub, "x").status, 501);
        }
    }
    // The actual proof for all the refusals above: the object's bytes, the listing and the absence
    // of the second bucket are compared once, after the last of them. A failure here says that
    // some request changed state but not which one.
    EXPECT_EQ(send("GET", "/keep/obj").body, "precious bytes");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(send("HEAD", "/fresh").status, 404);

    // Parameters that ask for nothing different are accepted.
    EXPECT_EQ(send("GET", "/keep/obj?x-id=GetObject").body, "precious bytes");
    // Adds a key to the bucket, so the comparison with the earlier listing has to come before this
    // point.
    EXPECT_EQ(send("PUT", "/keep/other?x-id=PutObject", "v").status, 200);
    // Values that ask for nothing beyond what every object and bucket already is.
    EXPECT_EQ(send("PUT", "/keep/other", "v",
                   {{"x-amz-acl", "private"}, {"x-amz-storage-class", "standard"}})
                  .status,
              200);
    EXPECT_EQ(send("PUT", "/keep/other", "v", {{"x-amz-acl", "bucket-owner-full-control"}}).status,
              200);
    // The value's letter case does not matter: Private is accepted here as private is above, and
    // the storage class is given in lower case too. On a bucket, as on an object, it describes the
    // default.
    EXPECT_EQ(send("PUT", "/owned", "", {{"x-amz-acl", "Private"}}).status, 200);
    EXPECT_EQ(send("GET", "/keep/obj?versionId=null").status, 200);
    EXPECT_EQ(send("GET", "/keep?list-type=2&fetch-owner=false&x-id=ListObjectsV2").status, 200);
    // A served sub-resource beside one that is not served is refused.
    EXPECT_EQ(send("GET", "/keep?acl&location").message(), "GetBucketAcl is not implemented");
    Answer location = send("GET", "/keep?location&x-id=GetBucketLocation");
    EXPECT_EQ(location.status, 200);
    EXPECT_NE(location.body.find(kRegion), std::string::npos);
    // The same parameter with false was accepted just above, because V2 listings leave the owner
    // out anyway. With true the answer would have to contain something it does not, so it is
    // refused rather than silently left out.
    Answer fetch = send("GET", "/keep?list-type=2&fetch-owner=true");
    EXPECT_EQ(fetch.status, 501);
    EXPECT_EQ(fetch.message(), "ListObjectsV2 with fetch-owner is not implemented");
}

// Every key of the listing, walking pages of `page` entries by next marker or token.
struct Walk {
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    // Also the brake of the walk: past 100 pages it stops, so a listing whose marker never
    // advances ends in a failed comparison and not in an endless loop.
    int pages = 0;
};

TEST_F(RouterTest, ListingDocumentsAndMissingBucket) {
    // Listing a bucket that does not exist is an error, not an empty list.
    for (const char* q : {"", "?list-type=2", "?delimiter=/"}) {
        Answer a = send("GET", std::string("/nosuchbucket") + q);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.code(), "NoSuchBucket");
    }
    make_bucket("lst");
    // With the delimiter "/", a/1 and c/2 fold into the prefixes a/ and c/ while b stays a key.
    // KeyCount counts both kinds, hence 1 + 2 = 3.
    for (const char* k : {"a/1", "b", "c/2"}) put_object("lst", k, "x");

    Answer v2 = send("GET", "/lst?list-type=2&delimiter=/");
    EXPECT_EQ(v2.status, 200);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_buffer(v2.body.data(), v2.body.size()));
    pugi::xml_node root = d.child("ListBucketResult");
    EXPECT_STREQ(root.child("KeyCount").text().as_string(), "3");
    EXPECT_STREQ(root.child("MaxKeys").text().as_string(), "1000");
    EXPECT_STREQ(root.child("IsTruncated").text().as_string(), "false");
    EXPECT_FALSE(root.child("Prefix"));
    // Collects the names of the root's children to pin their order as well as their presence.
    // Prefix does not appear because none was asked for, and the two CommonPrefixes are separate
    // elements after the keys.
    std::vector<std::string> order;
    for (pugi::xml_node n : root.children()) order.push_back(n.name());
    EXPECT_EQ(order,
              (std::vector<std::string>{"Name", "KeyCount", "MaxKeys", "IsTruncated", "Delimiter",
                                        "Contents", "CommonPrefixes", "CommonPrefixes"}));
    EXPECT_STREQ(root.child("Contents").child("Key").text().as_string(), "b");
    // The ETag is the MD5 of the object's single byte x in hex, and the double quotes belong to
    // the value.
    EXPECT_STREQ(root.child("Contents").child("ETag").text().as_string(),
                 "\"9dd4e461268c8034f5c8564e155c67a6\"");
    EXPECT_FALSE(root.child("Contents").child("Owner"));

    // A limit of 0 is raised to 1 and reported as 1. The page therefore holds just a/1, the first
    // key in order, which is also the marker for the next page. An empty marker counts as none and
    // is not echoed.
    Answer v1 = send("GET", "/lst?max-keys=0&marker=");
    ASSERT_TRUE(d.load_buffer(v1.body.data(), v1.body.size()));
    // Loading the document again discards its old tree, so the root node has to be fetched anew
    // before it is used.
    root = d.child("ListBucketResult");
    EXPECT_STREQ(root.child("MaxKeys").text().as_string(), "1");
    EXPECT_STREQ(root.child("NextMarker").text().as_string(), "a/1");
    EXPECT_FALSE(root.child("Marker"));
    // The V1 form names an owner for each key, whereas the V2 answer above must not.
    EXPECT_STREQ(root.child("Contents").child("Owner").child("ID").text().as_string(), "zendrova");

    // A negative number fails while the query is decoded, before the listing runs, so the error
    // comes as plain text and not as an S3 XML document.
    Answer bad = send("GET", "/lst?max-keys=-5");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST_F(RouterTest, PagingReturnsEveryKeyExactlyOnce) {
    make_bucket("pag");
    // Chosen for their sort order around the delimiter: "-" (0x2D) comes before "/" (0x2F) and "0"
    // (0x30) after it, so b-c sorts ahead of the keys under b/. The others bring in an upper-case
    // letter, a space, multi-byte UTF-8 and characters that XML has to escape.
    const std::vector<std::string> keys = {"a",     "a-c", "a0",         "b/x",
                                           "b/y/z", "b-c", "c d",        "d/e",
                                           "d/f/",  "B",   "\xc3\xbc/x", "\xe6\x97\xa5\xe6\x9c\xac",
                                           "z&<>"};
    std::vector<std::string> stored;
    for (const std::string& k : keys) {
        if (k.ends_with('/')) continue;  // not a valid object key
        put_object("pag", k, k);
        stored.push_back(k);
    }
    // std::string compares its bytes as unsigned values, which is the order the listing must have:
    // B comes first and the two UTF-8 names last.
    std::sort(stored.begin(), stored.end());

    // Follows a listing to its end as a client would, taking each page's token or marker into the
    // next request, and returns keys and prefixes in the order they arrived. The delimiter may be
    // null, which leaves the parameter out.
    const auto walk = [&](bool v2, const char* delimiter, int page) {
        Walk w;
        std::string token;
        bool first = true;
        while (true) {
            std::string target = std::string("/pag?max-keys=") + std::to_string(page);
            if (v2) target += "&list-type=2";
            if (delimiter) target += std::string("&delimiter=") + delimiter;
            if (!first) target += std::string(v2 ? "&continuation-token=" : "&marker=") + token;
            first = false;
            Answer a = send("GET", target);
            EXPECT_EQ(a.status, 200) << a.body;
            // The page is counted only if its status was 200, since the left side is tested first.
            // Either condition ends the walk with what it has so far.
            if (a.status != 200 || ++w.pages > 100) break;
            pugi::xml_document d;
            EXPECT_TRUE(d.load_buffer(a.body.data(), a.body.size()));
            pugi::xml_node root = d.child("ListBucketResult");
            size_t entries = 0;
            for (pugi::xml_node c : root.children("Contents")) {
                w.keys.push_back(c.child("Key").text().as_string());
                ++entries;
            }
            for (pugi::xml_node c : root.children("CommonPrefixes")) {
                w.prefixes.push_back(c.child("Prefix").text().as_string());
                ++entries;
            }
            // Keys and prefixes together count against max-keys, so the limit applies to their
            // sum. A page that says it is truncated must also be full, as checked below; a short
            // page is acceptable only at the end.
            EXPECT_LE(entries, static_cast<size_t>(page));
            if (std::string(root.child("IsTruncated").text().as_string()) != "true") break;
            EXPECT_EQ(entries, static_cast<size_t>(page));
            token = root.child(v2 ? "NextContinuationToken" : "NextMarker").text().as_string();
            std::string escaped;
            // Escapes the whole token, because a V1 marker is a raw key: z&<> sent as it is would
            // end the parameter at the ampersand. As %7A%26%3C%3E it arrives intact.
            for (unsigned char ch : token) {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", ch);
                escaped += buf;
            }
            token = escaped;
        }
        return w;
    };

    // Moves the page boundary across all the keys. The 12 stored keys come as 5, 5 and 2 at page
    // size 5, and one by one at size 1, where each resume point is tried in turn.
    for (int page = 1; page <= 7; ++page) {
        for (bool v2 : {false, true}) {
            SCOPED_TRACE("page " + std::to_string(page) + (v2 ? " v2" : " v1"));
            Walk flat = walk(v2, nullptr, page);
            EXPECT_EQ(flat.keys, stored);
            EXPECT_TRUE(flat.prefixes.empty());
            // Here b/x and b/y/z both belong to b/. When a page ends on that prefix, the next has
            // to skip the rest of the group; resuming after b/x alone would report b/ a second
            // time and break the comparison.
            Walk grouped = walk(v2, "/", page);
            EXPECT_EQ(grouped.keys, (std::vector<std::string>{"B", "a", "a-c", "a0", "b-c", "c d",
                                                              "z&<>", "\xe6\x97\xa5\xe6\x9c\xac"}));
            EXPECT_EQ(grouped.prefixes, (std::vector<std::string>{"b/", "d/", "\xc3\xbc/"}));
        }
    }
}

// Every byte of `text` as "%XX".
std::string escape_all(std::string_view text) {
    std::string out;
    // The loop variable has to be unsigned. The byte 0xC3 then prints as %C3, whereas as a
    // negative char it would be widened to FFFFFFC3 and cut by the four-byte buffer to %FF.
    for (unsigned char ch : text) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        out += buf;
    }
    return out;
}

// Keys that XML cannot carry, or that a decoder could take for something else, are listed
// exactly with encoding-type=url, and every key is on exactly one page either way.
TEST_F(RouterTest, ListingsCarryEveryKeyExactly) {
    make_bucket("enc");
    // These include a control character and U+FFFE, which XML forbids, a carriage return, which an
    // XML parser turns into a line feed, and names with + and %, which a second decoding would
    // alter. The key k followed by 0x01 sorts just before k1 and k2, so a resume from a garbled
    // form of it could skip them.
    std::vector<std::string> keys = {"a+b",   "100%",  "sp ace", std::string("k\x01", 2),
                                     "k1",    "k2",    "k\r",    "\xc3\xa9/x",
                                     "tab\t", "q?&=#", "d/x+y",  "\xef\xbf\xbe"};
    for (const std::string& k : keys) put_object("enc", k, "v");
    std::sort(keys.begin(), keys.end());

    struct Pages {
        std::vector<std::string> names;  // keys, then prefixes, page by page
        int failed = 0;                  // the status of a refused page
    };
    const auto walk = [&](bool v2, bool url, const char* delimiter, int page) {
        Pages out;
        // Unset until a page has been read, so that the first request carries no marker or token
        // at all.
        std::optional<std::string> resume;
        for (int n = 0; n < 100; ++n) {
            std::string target = "/enc?max-keys=" + std::to_string(page);
            if (v2) target += "&list-type=2";
            if (url) target += "&encoding-type=url";
            if (delimiter) target += std::string("&delimiter=") + escape_all(delimiter);
            if (resume) target += (v2 ? "&continuation-token=" : "&marker=") + escape_all(*resume);
            Answer a = send("GET", target);
            // A refusal is a valid outcome for some walks, so its status is recorded for the
            // caller to judge. The names gathered before it are kept, and the error must be
            // InvalidArgument.
            if (a.status != 200) {
                out.failed = a.status;
                EXPECT_EQ(a.code(), "InvalidArgument");
                break;
            }
            pugi::xml_document d;
            EXPECT_TRUE(d.load_buffer(a.body.data(), a.body.size()));
            pugi::xml_node root = d.child("ListBucketResult");
            // Undoes the encoding that was asked for, so the results can be compared with the raw
            // keys. In an unencoded walk the text is taken as the parser gives it, with any
            // replacement characters in it.
            const auto text = [&](pugi::xml_node n) {
                const std::string t = n.text().as_string();
                return url ? percent_decode_bytes(t) : t;
            };
            // A missing element reads as an empty string, so an unencoded answer must not claim an
            // encoding.
            EXPECT_EQ(std::string(root.child("EncodingType").text().as_string()), url ? "url" : "");
            for (pugi::xml_node c : root.children("Contents")) {
                out.names.push_back(text(c.child("Key")));
            }
            for (pugi::xml_node c : root.children("CommonPrefixes")) {
                out.names.push_back(text(c.child("Prefix")));
            }
            if (std::string(root.child("IsTruncated").text().as_string()) != "true") break;
            // A V2 token is opaque and passed back as it came; a V1 marker is a name.
            resume = v2 ? root.child("NextContinuationToken").text().as_string()
                        : text(root.child("NextMarker"));
        }
        return out;
    };
    // Builds the expected result with the delimiter "/": a key containing it is cut just after its
    // first slash. Comparing with the last name suffices to drop repeats, because keys with a
    // common prefix stand next to each other once sorted.
    std::vector<std::string> grouped;
    for (const std::string& k : keys) {
        const size_t slash = k.find('/');
        std::string name = slash == std::string::npos ? k : k.substr(0, slash + 1);
        if (grouped.empty() || grouped.back() != name) grouped.push_back(name);
    }
    for (int page : {1, 2, 5, 1000}) {
        for (bool v2 : {false, true}) {
            SCOPED_TRACE("page " + std::to_string(page) + (v2 ? " v2" : " v1"));
            Pages flat = walk(v2, /*url=*/true, nullptr, page);
            EXPECT_EQ(flat.names, keys);
            // Restricted to pages of one entry because a walk records a page's keys before its
            // prefixes. With one entry per page the two kinds arrive merged in byte order, as in
            // the expected list; on a larger page d/ would come after keys that sort behind it.
            if (page == 1) {
                Pages one = walk(v2, true, "/", 1);
                EXPECT_EQ(one.names, grouped);
            }
            // Unencoded, a name XML cannot carry reads as U+FFFD; a V2 walk still lists
            // every key once, and a V1 page that would have to resume after such a name
            // is refused rather than skip what follows it.
            Pages raw = walk(v2, /*url=*/false, nullptr, page);
            // A page of 1000 holds all 12 keys, so even the V1 form never has to resume. Names may
            // come back altered here, so their number is compared, along with the two readable
            // keys that sort just after the ones XML cannot carry.
            if (v2 || page == 1000) {
                EXPECT_EQ(raw.failed, 0);
                EXPECT_EQ(raw.names.size(), keys.size());
                EXPECT_EQ(std::count(raw.names.begin(), raw.names.end(), "k1"), 1);
                EXPECT_EQ(std::count(raw.names.begin(), raw.names.end(), "k2"), 1);
            }
        }
    }
    // In byte order the list begins 100%, a+b, d/x+y, then k with 0x01. The first three pages
    // succeed; the fourth would have to offer that last name as its marker and is refused with
    // 400.
    EXPECT_EQ(walk(false, false, nullptr, 1).failed, 400);

    // The texts of the answer are encoded, and the answer says so.
    Answer v1 = send("GET", "/enc?encoding-type=url&prefix=a%2B&marker=a%2B&delimiter=%2B");
    EXPECT_EQ(v1.xml("Prefix"), "a%2B");
    EXPECT_EQ(v1.xml("Marker"), "a%2B");
    EXPECT_EQ(v1.xml("Delimiter"), "%2B");
    EXPECT_EQ(v1.xml("EncodingType"), "url");
    // The delimiter is a percent sign, which is the last character of the key 100%. The whole key
    // thus becomes a common prefix, and its percent sign is encoded exactly once, as %25.
    Answer v2 = send("GET", "/enc?list-type=2&encoding-type=url&delimiter=%25");
    EXPECT_EQ(v2.xml("Delimiter"), "%25");
    EXPECT_NE(v2.body.find("<CommonPrefixes><Prefix>100%25</Prefix></CommonPrefixes>"),
              std::string::npos)
        << v2.body;
    // The value must be exactly url in lower case. An empty value and a bare key are refused as
    // well, in both listing forms, instead of being treated as if the parameter were absent.
    for (const char* bad : {"encoding-type=URL", "encoding-type=", "encoding-type"}) {
        SCOPED_TRACE(bad);
        for (const char* form : {"", "list-type=2&"}) {
            Answer a = send("GET", std::string("/enc?") + form + bad);
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.code(), "InvalidArgument");
        }
    }
}

// With no buckets the answer still contains an empty Buckets element. The three names are then
// created in the reverse of their byte order ("-", ".", "b" as second character), so a listing in
// creation order would fail.
TEST_F(RouterTest, ListBucketsInByteOrder) {
    Answer none = send("GET", "/");
    EXPECT_EQ(none.status, 200);
    EXPECT_NE(none.body.find("<Buckets/>"), std::string::npos);
    for (const char* b : {"ab1", "a.b", "a-b"}) make_bucket(b);
    Answer all = send("GET", "/");
    pugi::xml_document d;
    ASSERT_TRUE(d.load_buffer(all.body.data(), all.body.size()));
    std::vector<std::string> names;
    for (pugi::xml_node b : d.child("ListAllMyBucketsResult").child("Buckets").children("Bucket")) {
        names.push_back(b.child("Name").text().as_string());
        const std::string date = b.child("CreationDate").text().as_string();
        EXPECT_TRUE(date.starts_with("20") && date.ends_with("Z")) << date;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a-b", "a.b", "ab1"}));
}

TEST_F(RouterTest, CacheRoutesAreSignedBoundedAndExact) {
    Answer missing = send("GET", "/zendrova/cache/k");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
    // The two puts go to one key and the later value wins. The key contains a slash and an encoded
    // space, so the route has to take the rest of the path as one key; the upper-case variant
    // below is another key.
    EXPECT_EQ(send("PUT", "/zendrova/cache/a/b%20c", "first").status, 200);
    EXPECT_EQ(send("PUT", "/zendrova/cache/a/b%20c", "second").status, 200);
    Answer got = send("GET", "/zendrova/cache/a/b%20c");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.get("content-type"), "application/octet-stream");
    EXPECT_EQ(got.body, "second");
    EXPECT_EQ(send("GET", "/zendrova/cache/A/b%20c").status, 404);
    // An empty value is stored like any other: it reads back as 200 with no body, which differs
    // from the 404 of a key that was never put.
    EXPECT_EQ(send("PUT", "/zendrova/cache/empty").status, 200);
    Answer empty = send("GET", "/zendrova/cache/empty");
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.body.empty());
    // A body that is not what was signed is not stored.
    Answer forged =
        call(signed_request("PUT", "/zendrova/cache/f", "evil", {}, sha256_hex("good")));
    // The status is not enough here, as a value could have been stored while its hash was still
    // being computed. The GET that follows has to find no such key.
    EXPECT_EQ(forged.status, 400);
    EXPECT_EQ(send("GET", "/zendrova/cache/f").status, 404);
}

// Stands outside the fixture because it needs a store with tiny limits, and so builds its own
// engine, state and router. The test keeps a reference to the store it passes in, to read the
// accounting directly afterwards.
TEST(RouterCacheLimits, ValueCapAndBudget) {
    Runtime rt = zendrova_io::testing::make_runtime();
    TestCluster cluster;
    // The budget is exactly two entries: 2 * (4096 + 1) = 8194 bytes, a 4096-byte buffer being
    // charged even for a one-byte value. The cap on one value lies above the whole budget, and a
    // body one byte past it must give 413, not the 503 of a full store.
    auto store = std::make_shared<InMemoryStore>(
        InMemoryStore::Limits{.max_value_bytes = 10000, .budget_bytes = 8194});
    AppState state(cluster.make_engine(), cluster.make_auth(), store);
    auto router = build_router(state, cluster.config());
    auto put = [&](const char* key, std::string body) {
        Response r = drive(rt, router.handle(signed_request("PUT", key, std::move(body))));
        return std::make_pair(r.status, body_of(rt, r));
    };
    EXPECT_EQ(put("/zendrova/cache/big", std::string(10001, 'x')).first, 413);
    EXPECT_EQ(put("/zendrova/cache/a", "1").first, 200);
    EXPECT_EQ(put("/zendrova/cache/b", "2").first, 200);
    // A third entry would bring the total to 12291 bytes. It is refused with SlowDown and nothing
    // already stored is evicted for it; the byte count checked at the end stays at two entries, so
    // a refused put must not leave its charge behind.
    auto full = put("/zendrova/cache/c", "3");
    EXPECT_EQ(full.first, 503);
    EXPECT_NE(full.second.find("<Code>SlowDown</Code>"), std::string::npos);
    EXPECT_EQ(store->used_bytes(), 8194u);  // two 4096-byte buffers and their 1-byte keys
}

TEST_F(RouterTest, EveryRequestIsMeteredUnderItsOperation) {
    using metrics::Op;
    // The registry is shared by the process and other tests add to it, so the counters are read
    // before the requests and the checks compare differences, never absolute values.
    auto& reg = metrics::registry();
    const auto count = [&](Op op, size_t word) { return reg.get(op, word); };
    const uint64_t other = count(Op::Other, metrics::kRequests);
    const uint64_t other_err = count(Op::Other, metrics::kErrors);
    const uint64_t admin = count(Op::Admin, metrics::kRequests);
    const uint64_t head_bucket_err = count(Op::HeadBucket, metrics::kErrors);
    const uint64_t cache_in = count(Op::CacheWrite, metrics::kBytesIn);

    // This request and the next end in different layers, one refused for its method and one for
    // its missing signature. Both are counted under Other as a request and as an error, which
    // gives the two increases of 2 below.
    EXPECT_EQ(send("PATCH", "/b/k").status, 405);
    EXPECT_EQ(call(plain_request("PATCH", "/b/k")).status, 403);
    EXPECT_EQ(send("HEAD", "/nobucket").status, 404);
    EXPECT_EQ(send("PUT", "/zendrova/cache/m", "12345").status, 200);
    // Has to be the last request, because the page is compared with the counters read after it.
    // Any further admin request would raise the count above the number printed on the page.
    Answer page = call(plain_request("GET", "/zendrova/admin/v1/metrics"));

    // Comes after the requests, so their status codes are checked even when metrics are switched
    // off; just the counter checks are skipped.
    if (!metrics::enabled()) GTEST_SKIP() << "ZENDROVA_METRICS=0";
    EXPECT_EQ(count(Op::Other, metrics::kRequests), other + 2);
    EXPECT_EQ(count(Op::Other, metrics::kErrors), other_err + 2);
    EXPECT_EQ(count(Op::HeadBucket, metrics::kErrors), head_bucket_err + 1);
    // The five bytes of the body 12345, counted as received under the cache write.
    EXPECT_EQ(count(Op::CacheWrite, metrics::kBytesIn), cache_in + 5);
    // The page counts its own request, but not yet its latency.
    EXPECT_EQ(count(Op::Admin, metrics::kRequests), admin + 1);
    // The page is rendered while its own request is already counted, so the printed number is the
    // earlier count plus one. Counting a request at its end instead would leave the page one
    // behind.
    const std::string line =
        "zendrova_s3_requests_total{op=\"Admin\"} " + std::to_string(admin + 1) + "\n";
    EXPECT_NE(page.body.find(line), std::string::npos) << page.body;
}

}  // namespace
}  // namespace zendrovad::s3::testing
