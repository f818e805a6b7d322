// The object handlers: their parsers and documents as tables, then the routes driven in
// process through the router over a temporary 4+2 set.

#include "s3/documents/objects.h"

#include "engine/fault_disk.h"
#include "s3/handlers/object_common.h"
#include "s3/handlers/object_get.h"
#include "s3/handlers/object_put.h"
#include "s3/handlers/objects.h"
#include "s3/s3_fixture.h"
#include "support/files.h"
#include "support/runtime_support.h"
#include "zendrovad/s3/body_source.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zendrovad::s3::testing {
namespace {

using zendrova_io::Runtime;
using zendrova_io::http::HeaderMap;
using zendrova_io::http::Request;
using zendrova_io::http::Response;
using zendrova_io::testing::drive;
using zendrova_storage::ByteRange;

// The whole refusal text, compared in full for each refused row below. It is the one message for
// every way a version id can be malformed, so a client sees the same words for a wrong length, a
// wrong letter and a wrong case of "null".
constexpr std::string_view kBadVersion =
    "invalid versionId: must be empty, the literal \"null\", or a canonical UUID";

// Absent, empty and blank values all parse to nullopt, which means no version was asked for. A
// real id is trimmed of outer white space and handed back as sent, with its letter case and
// hyphens kept.
TEST(ObjectParsers, VersionIds) {
    // Hyphens do not count, wherever they stand, so what matters is 32 hex digits: 31 and 33 are
    // refused, and so is a blank between two halves. The row starting with '+' has 32 characters
    // but only 31 digits, which catches a parser that lets a number carry a sign. "null" is
    // matched in lower case only.
    const struct {
        std::optional<std::string_view> in;
        std::optional<std::string> out;  // nullopt with ok=false: refused
        // Needed beside `out`, because nullopt is also a good result: the parser accepted the
        // value and found no version in it.
        bool ok;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {"", std::nullopt, true},
        {"  \t", std::nullopt, true},
        {" null ", "null", true},
        {"NULL", std::nullopt, false},
        {"Null", std::nullopt, false},
        {"0123456789abcdef0123456789ABCDEF", "0123456789abcdef0123456789ABCDEF", true},
        {"01234567-89ab-cdef-0123-456789abcdef", "01234567-89ab-cdef-0123-456789abcdef", true},
        {"--0123456789abcdef0123456789abcdef--", "--0123456789abcdef0123456789abcdef--", true},
        {"0123456789abcdef0123456789abcde", std::nullopt, false},
        {"0123456789abcdef0123456789abcdef0", std::nullopt, false},
        {"0123456789abcdef0123456789abcdeg", std::nullopt, false},
        {"0123456789abcdef 0123456789abcdef", std::nullopt, false},
        {"+123456789abcdef0123456789abcdef", std::nullopt, false},
        {"\xc3\xa9", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in.value_or("<absent>")));
        auto got = parse_version_id(c.in);
        // ASSERT, not EXPECT: the branches below read either the value or the error, and reading
        // the one that is not there would be undefined.
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*got, c.out);
        } else {
            EXPECT_EQ(got.error().s3_status().status, 400);
            EXPECT_EQ(got.error().s3_status().code, "BadRequest");
            EXPECT_EQ(got.error().message(), kBadVersion);
        }
    }
}

// Object headers are set from the engine's ObjectInfo. A value that cannot be sent as a header is
// left out, and a header already present is replaced rather than doubled.
TEST(ObjectParsers, ObjectHeadersSkipUnsendableValuesAndReplace) {
    zendrova_storage::ObjectInfo info;
    // The etag here already holds quotes, and the header comes out with a second pair around them.
    // populate_object_headers adds quotes without looking, so ObjectInfo must carry the etag bare.
    info.etag = "\"abc\"";
    info.version_id = "null";
    // A line break cannot stand in a header value. The whole content type is dropped, not cut at
    // the break, so no half value is sent.
    info.content_type = "text/plain\nx";
    info.mod_time_ms = 0;
    HeaderMap h;
    // Seeded so that the count of one below proves replacement: an append would leave two etag
    // headers, and get alone would not show it.
    h.append("etag", "old");
    populate_object_headers(h, info);
    EXPECT_EQ(h.get_all("etag").size(), 1u);
    EXPECT_EQ(h.get("etag"), "\"\"abc\"\"");
    EXPECT_EQ(h.get("last-modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_FALSE(h.contains("content-type"));
    EXPECT_EQ(h.get("x-amz-version-id"), "null");

    // The other way to have no value: an empty version id and an unset content type must give no
    // header at all, not one with empty text.
    info.version_id.clear();
    info.content_type.reset();
    HeaderMap h2;
    populate_object_headers(h2, info);
    EXPECT_FALSE(h2.contains("x-amz-version-id"));
    EXPECT_FALSE(h2.contains("content-type"));
}

// The parser judges syntax only and does not know the object's size. That is why "bytes=-0" passes
// here as a suffix of zero bytes and is answered with 416 by the GET route, once there is a size
// to hold it against.
TEST(ObjectParsers, RangeHeaders) {
    using R = ByteRange;
    // The rows also fix which complaint wins. A comma is reported as a multi-range request before
    // its numbers are looked at, and "bytes=1-2-3" fails as an integer because one side still
    // holds a '-'. 99999999999999999999 is above 2^64-1, or 18446744073709551615, so it is refused
    // instead of wrapping. The unit is matched by case, while a leading '+' on a number is taken.
    const struct {
        const char* value;
        std::optional<R> range;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"bytes=0-4", R{R::FromTo{0, 4}}, nullptr},
        {"bytes=+3-", R{R::From{3}}, nullptr},
        {"bytes=-7", R{R::Suffix{7}}, nullptr},
        {"bytes=-0", R{R::Suffix{0}}, nullptr},
        {"bytes=5-2", std::nullopt, "Range end is before start"},
        {"bytes=0-1,3-4", std::nullopt, "multi-range requests are not supported"},
        {"Bytes=0-1", std::nullopt, "Range must start with 'bytes='"},
        {"bytes=", std::nullopt, "Range missing '-' separator"},
        {"bytes=-", std::nullopt, "Range 'bytes=-' has neither start nor suffix"},
        {"bytes=a-5", std::nullopt, "invalid integer in Range"},
        {"bytes=1-2-3", std::nullopt, "invalid integer in Range"},
        {"bytes=0-99999999999999999999", std::nullopt, "invalid integer in Range"},
        {"bytes=0-\x01", std::nullopt, "invalid Range header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        HeaderMap h;
        h.append("range", c.value);
        auto got = parse_range_header(h);
        if (c.error == nullptr) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, c.range);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().s3_status().code, "MalformedRequest");
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
    // No header is a third outcome, apart from a range and an error: success holding nullopt,
    // which tells the caller to serve the whole object.
    EXPECT_EQ(*parse_range_header(HeaderMap{}), std::nullopt);
}

// A copy source is split into bucket and key, percent-decoded, then held to the same name rules as
// a request path. Leading slashes may be missing or repeated, and a '+' stays a plus sign. An
// escape that is not valid, such as %zz, is kept as its three characters.
TEST(ObjectParsers, CopySources) {
    const struct {
        const char* value;
        CopySource want;
        // The rows with a code but no message check only the code, since their text comes from the
        // name rules and not from this parser. An encoded slash in front, as in /%2Fbkt/k, is not
        // dropped with the leading slashes: it counts as a separator with no bucket before it.
        const char* code;  // nullptr: accepted
        const char* message;
    } cases[] = {
        {"/b/k", {"bkt", "k"}, nullptr, nullptr},
        {"bkt/k", {"bkt", "k"}, nullptr, nullptr},
        {"///bkt/dir/sub/k", {"bkt", "dir/sub/k"}, nullptr, nullptr},
        {"/bkt/my%20file", {"bkt", "my file"}, nullptr, nullptr},
        {"/bkt/a+b%zz", {"bkt", "a+b%zz"}, nullptr, nullptr},
        {"", {}, "MalformedRequest", "x-amz-copy-source must be /bucket/key"},
        {"/bkt/", {}, "MalformedRequest", "x-amz-copy-source must be /bucket/key"},
        {"/bkt", {}, "MalformedRequest", "x-amz-copy-source must be /bucket/key"},
        {"/%2Fbkt/k", {}, "MalformedRequest", "x-amz-copy-source must be /bucket/key"},
        {"/bkt/k?versionId=123",
         {},
         "NotImplemented",
         "CopyObject with versionId is not supported"},
        {"/bkt/%FF", {}, "MalformedRequest", "x-amz-copy-source must be valid UTF-8"},
        {"/bkt/k\xc3\xa9", {}, "MalformedRequest", "x-amz-copy-source must be ASCII"},
        // Once decoded, the source is a name like any other.
        {"/bkt/a/%2E%2E/secret", {}, "InvalidObjectName", nullptr},
        {"/bkt/a%00b", {}, "InvalidObjectName", nullptr},
        {"/bkt/x/obj.meta", {}, "InvalidObjectName", nullptr},
        {"/.zendrova.sys/k", {}, "InvalidBucketName", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string v = c.value;
        // The first row is written short in the table but sent as /bkt/k, the source its wanted
        // bucket "bkt" belongs to.
        if (v == "/b/k") v = "/bkt/k";
        auto got = parse_copy_source(v);
        if (c.code == nullptr) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().s3_status().code, c.code);
            // The highest status a refused source may carry is 501, for the versionId row.
            // Anything from 502 up would blame the server for what the client wrote.
            EXPECT_LT(got.error().s3_status().status, 502);
            if (c.message != nullptr) {
                EXPECT_EQ(got.error().message(), c.message);
            }
        }
    }
}

// The decoder matches elements by local name, so prefixes and namespaces do not matter, and it
// does not check the root's name. Unknown elements inside an Object are skipped, but a repeated
// Quiet, Key or VersionId is refused, as no one value could be chosen.
TEST(ObjectDocuments, DeleteRequests) {
    const struct {
        // Quiet is trimmed and then takes 1, 0 or true, but not TRUE or yes. A Key is never
        // trimmed, so " b " keeps its blanks. The Object elements must stand together: Quiet may
        // come before or after them but not between two. A document type declaration is refused
        // outright, so no entity is expanded.
        const char* doc;
        bool ok;
        bool quiet;
        // An empty VersionId element decodes to "" and a missing one to nullopt. The difference is
        // kept because the answer repeats it. An empty list is accepted here, and the handler is
        // what refuses a request without objects.
        std::vector<DeleteRequestObject> objects;
    } cases[] = {
        {"<Delete><Object><Key>a</Key></Object></Delete>", true, false, {{"a", std::nullopt}}},
        {"<x:Delete xmlns:x='u' a='1'><x:Quiet> true\n</x:Quiet><Object><VersionId>null</VersionId>"
         "<Key>a</Key><Other/></Object><Object><Key> b </Key><VersionId/></Object></x:Delete>",
         true,
         true,
         {{"a", "null"}, {" b ", ""}}},
        {"<Any><Quiet>0</Quiet><Object><Key>&lt;k&amp;&quot;</Key></Object></Any>",
         true,
         false,
         {{"<k&\"", std::nullopt}}},
        {"<Delete><Object><Key>a</Key></Object><Quiet>1</Quiet></Delete>", true, true, {{"a", {}}}},
        {"<Delete/>", true, false, {}},
        {"<Delete><Quiet>yes</Quiet></Delete>", false, false, {}},
        {"<Delete><Quiet>TRUE</Quiet></Delete>", false, false, {}},
        {"<Delete><Quiet>1</Quiet><Quiet>1</Quiet></Delete>", false, false, {}},
        {"<Delete><Object><Key>a</Key></Object><Quiet>1</Quiet><Object><Key>b</Key></Object>"
         "</Delete>",
         false,
         false,
         {}},
        {"<Delete><Object/></Delete>", false, false, {}},
        {"<Delete><Object><Key>a</Key><Key>b</Key></Object></Delete>", false, false, {}},
        {"<Delete><Object><Key>a</Key><VersionId/><VersionId/></Object></Delete>",
         false,
         false,
         {}},
        {"<Delete><Object><Key>a</Key></Object>", false, false, {}},
        {"<!DOCTYPE d [<!ENTITY e 'x'>]><Delete><Object><Key>&e;</Key></Object></Delete>",
         false,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto got = decode_delete_request(c.doc);
        ASSERT_EQ(got.has_value(), c.ok);
        // A refused document has no value to compare; `quiet` and `objects` are only filler in
        // those rows.
        if (!c.ok) continue;
        EXPECT_EQ(got->quiet, c.quiet);
        EXPECT_EQ(got->objects, c.objects);
    }
}

// This decoder settles the shape of the list and leaves its meaning to later steps. Parts numbered
// 2 then 1 decode in the order written, and it is the route that answers InvalidPartOrder. An
// empty list decodes too, and the route refuses it.
TEST(ObjectDocuments, CompleteMultipartRequests) {
    using P = zendrova_storage::CompletePart;
    // Part numbers are 32-bit: 4294967295 is the last that decodes and 4294967296 is refused
    // instead of wrapping to 0. Both PartNumber and ETag must be present, in either order; the
    // ETag may be empty, and its quotes are kept as sent. Unknown elements may stand before or
    // after the run of Part elements, but one between two parts is refused.
    const struct {
        const char* doc;
        bool ok;
        std::vector<P> parts;
    } cases[] = {
        {"<CompleteMultipartUpload xmlns='u'><Part><PartNumber>1</PartNumber><ETag>&quot;a&quot;"
         "</ETag></Part><Part><ETag>b</ETag><PartNumber> +3\n</PartNumber></Part>"
         "</CompleteMultipartUpload>",
         true,
         {{1, "\"a\""}, {3, "b"}}},
        {"<X><Junk/><Part><PartNumber>2</PartNumber><ETag>e</ETag></Part><Junk/></X>",
         true,
         {{2, "e"}}},
        {"<X><Part><PartNumber>2</PartNumber><ETag>e</ETag></Part><Part><PartNumber>1"
         "</PartNumber><ETag>f</ETag></Part></X>",
         true,
         {{2, "e"}, {1, "f"}}},
        {"<X/>", true, {}},
        {"<X><Part><PartNumber>4294967295</PartNumber><ETag/></Part></X>",
         true,
         {{4294967295u, ""}}},
        {"<X><Part><PartNumber>4294967296</PartNumber><ETag>e</ETag></Part></X>", false, {}},
        {"<X><Part><PartNumber>-1</PartNumber><ETag>e</ETag></Part></X>", false, {}},
        {"<X><Part><PartNumber></PartNumber><ETag>e</ETag></Part></X>", false, {}},
        {"<X><Part><PartNumber>1</PartNumber></Part></X>", false, {}},
        {"<X><Part>text</Part></X>", false, {}},
        {"<X><Part><PartNumber>1</PartNumber><PartNumber>1</PartNumber><ETag>e</ETag></Part></X>",
         false,
         {}},
        {"<X><Part><PartNumber>1</PartNumber><ETag>e</ETag></Part><Other/><Part><PartNumber>2"
         "</PartNumber><ETag>e</ETag></Part></X>",
         false,
         {}},
        {"<!DOCTYPE X><X/>", false, {}},
        {"not xml", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto got = decode_complete_multipart(c.doc);
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*got, c.parts);
    }
}

TEST(ObjectDocuments, ResultsAreWrittenExactly) {
    const std::string decl(kXmlDeclaration);
    // Used by three of the four documents below. DeleteResult is written without a namespace, and
    // the strings pin that difference.
    const std::string ns = "http://s3.amazonaws.com/doc/2006-03-01/";

    DeleteRequest req;
    // The three entries cover the three forms of a version: absent writes no VersionId, "" writes
    // an empty element, and "null" writes its text.
    req.objects = {{"a&b", std::nullopt}, {"gone", ""}, {"c", "null"}};
    // results[i] is the outcome of req.objects[i]; the two are paired by position alone, so they
    // must have the same length and order. A default-constructed Result is a success.
    std::vector<zendrova_io::Result<void, zendrova_storage::StorageError>> results;
    results.emplace_back();
    results.emplace_back(
        zendrova_io::unexpected(zendrova_storage::StorageError::object_not_found("bk", "gone")));
    results.emplace_back();
    // Deleted entries come first and errors after them, so "gone", second in the request, is
    // written last. Its empty version is repeated in the Error element.
    EXPECT_EQ(*XmlWriter(encode_delete_result(build_delete_result(req, results))).finish(),
              decl +
                  "<DeleteResult><Deleted><Key>a&amp;b</Key></Deleted><Deleted><Key>c</Key>"
                  "<VersionId>null</VersionId></Deleted><Error><Key>gone</Key><VersionId/>"
                  "<Code>NoSuchKey</Code><Message>object not found: bk/gone</Message></Error>"
                  "</DeleteResult>");
    // Quiet leaves out the Deleted entries. With the one failure turned into a success nothing
    // remains to report, and the root is written as an empty element.
    req.quiet = true;
    results[1] = {};
    EXPECT_EQ(*XmlWriter(encode_delete_result(build_delete_result(req, results))).finish(),
              decl + "<DeleteResult/>");

    // The key is escaped in Location as well as in Key. Double quotes need no escape in element
    // text, so the ETag shows them plain, and the caller passes it with its quotes already on.
    EXPECT_EQ(*XmlWriter(encode_complete_multipart_result("b", "k<1>", "\"e-2\"")).finish(),
              decl + "<CompleteMultipartUploadResult xmlns=\"" + ns +
                  "\"><Location>/b/k&lt;1&gt;</Location><Bucket>b</Bucket><Key>k&lt;1&gt;</Key>"
                  "<ETag>\"e-2\"</ETag></CompleteMultipartUploadResult>");
    EXPECT_EQ(*XmlWriter(encode_initiate_multipart_result("b", "a&b", "U")).finish(),
              decl + "<InitiateMultipartUploadResult xmlns=\"" + ns +
                  "\"><Bucket>b</Bucket><Key>a&amp;b</Key><UploadId>U</UploadId>"
                  "</InitiateMultipartUploadResult>");
    EXPECT_EQ(*XmlWriter(encode_copy_object_result("2023-11-14T22:13:20.1Z", "\"e\"")).finish(),
              decl + "<CopyObjectResult xmlns=\"" + ns +
                  "\"><LastModified>2023-11-14T22:13:20.1Z</LastModified><ETag>\"e\"</ETag>"
                  "</CopyObjectResult>");
}

// A key of DeleteObjects that could not be deleted carries the code and message a
// DeleteObject of it answers with. A set that cannot be reached, a lost lock or quorum, a
// disk that failed are each a 503 code the client retries on, never InternalError; a
// disk's own text, which names disks and paths, stays out of the answer.
TEST(ObjectDocuments, KeysThatCouldNotBeDeletedAnswerAsADeleteOfTheKey) {
    using SE = zendrova_storage::StorageError;
    using zendrova_io::IoError;
    using zendrova_io::OsErrorKind;
    // Stands in for the text of raw disk errors, which could name a disk or a path. Rows with an
    // empty message expect the engine's own text, which is written about the object and may be
    // shown.
    const std::string retry =
        "A disk of the object's set could not remove its copy; retry the delete.";
    // The code tells the client how to go on. Lost or busy locks and a lack of descriptors answer
    // SlowDown, disks and quorum answer ServiceUnavailable, and both are 503. The 4xx rows are
    // about the name itself, where a retry cannot help.
    const struct {
        const char* what;
        SE error;
        int status;  // of DeleteObject's answer
        std::string_view code;
        std::string message;  // empty: the engine's own text
    } cases[] = {
        {"a disk its node cannot reach",
         SE::insufficient_online_drives("bk", "k", "disk 3 of the set cannot be reached"), 503,
         "ServiceUnavailable", ""},
        {"a peer's refusal, untranslated", SE(IoError::io_kind(OsErrorKind::ConnectionRefused)),
         503, "ServiceUnavailable", retry},
        {"a disk's I/O error", SE(IoError::from_errno(EIO)), 503, "ServiceUnavailable", retry},
        {"disks that did not all answer",
         SE(IoError::invalid_argument("delete of bk/k: 5 of 6 disks answered")), 503,
         "ServiceUnavailable", retry},
        {"quorum lost", SE::quorum_lost("bk", "k", "2 of 6 disks removed it"), 503,
         "ServiceUnavailable", ""},
        {"records that disagree", SE::inconsistent_metadata("bk", "k", "no etag reached quorum"),
         503, "ServiceUnavailable", ""},
        {"lock lost", SE::lock_lost("obj:bk/k"), 503, "SlowDown", ""},
        {"lock busy", SE::lock_timeout("obj:bk/k"), 503, "SlowDown", ""},
        {"out of descriptors", SE(IoError::from_errno(EMFILE)), 503, "SlowDown", ""},
        {"no bucket", SE::bucket_not_found("bk"), 404, "NoSuchBucket", ""},
        {"a key no object can have", SE::invalid_object_key("a//b"), 400, "InvalidObjectName", ""},
        {"a segment too long", SE::key_too_long(std::string(256, 'k')), 400, "KeyTooLongError", ""},
        // Not an outcome of a delete, but a failure inside the server all the same.
        {"a failed body", SE::body_failed(IoError::from_errno(EIO)), 500, "InternalError",
         "We encountered an internal error. Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteRequest req;
        req.objects = {{"k", std::nullopt}};
        // One result for the one key of the request, since build_delete_result pairs them by
        // position.
        std::vector<zendrova_io::Result<void, SE>> results;
        results.emplace_back(zendrova_io::unexpected(c.error));
        const DeleteResult got = build_delete_result(req, results);
        ASSERT_EQ(got.errors.size(), 1u);
        EXPECT_EQ(got.errors[0].key, "k");
        EXPECT_EQ(got.errors[0].code, c.code);
        EXPECT_EQ(got.errors[0].message, c.message.empty() ? c.error.message() : c.message);
        // The same error sent down the path of a single DeleteObject. Comparing both with one row
        // keeps the two answers from drifting apart: a change to the mapping must hold for the
        // batch and the single delete.
        const S3Status whole = map_delete_failure(c.error);
        EXPECT_EQ(whole.status, c.status);
        EXPECT_EQ(whole.code, c.code);
    }
}

// An engine stream that yields its chunks, then fails or ends.
class ScriptedStream final : public zendrova_io::ByteStream {
public:
    // `reads` is borrowed and may be null. When given, it must outlive the stream, because every
    // read writes through it.
    ScriptedStream(std::vector<std::string> chunks, bool fail, int* reads = nullptr)
        : chunks_(std::move(chunks)), fail_(fail), reads_(reads) {}
    zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
        override {
        // Counted before anything else, so a read past the last chunk counts too. The tests below
        // rely on this to show that a stream was left alone.
        if (reads_ != nullptr) ++*reads_;
        if (next_ < chunks_.size()) co_return zendrova_io::Bytes::copy_from(chunks_[next_++]);
        // Reached only when the chunks are used up: the failure always follows the data, as when a
        // disk fails partway through a body.
        if (fail_) {
            co_return zendrova_io::unexpected(zendrova_io::IoError(
                zendrova_io::IoError::io_custom(zendrova_io::OsErrorKind::Other, "disk gone")));
        }
        // An empty Bytes marks the end of a stream, so a script must not hold an empty chunk: the
        // reader would stop there.
        co_return zendrova_io::Bytes();
    }

private:
    std::vector<std::string> chunks_;
    size_t next_ = 0;
    bool fail_;
    int* reads_;
};

TEST(ObjectBodies, StreamedBodiesCutEndAndFail) {
    Runtime rt = zendrova_io::testing::make_runtime();
    zendrova_storage::ObjectInfo info;
    // The size the first two blocks work with; the last block sets it to 0. It supplies the total
    // in Content-Range and need not match what the scripted stream yields.
    info.size = 10;
    // Reads a body to its end. True means it ended cleanly and false that a read failed; `out`
    // keeps the bytes that came before a failure, so a test can check both.
    const auto drain = [&](Response& r, std::string& out) -> bool {
        while (true) {
            auto chunk = drive(rt, r.body.stream()->read());
            if (!chunk) return false;
            if (chunk->empty()) return true;
            out.append(chunk->as_string_view());
        }
    };
    {
        // A window: the last chunk is cut to the window's end, the stream not read again.
        int reads = 0;
        // The script would fail on a third read, so a drain that returns true proves the body
        // stopped by itself.
        auto s = std::make_unique<ScriptedStream>(std::vector<std::string>{"abcd", "efgh"}, true,
                                                  &reads);
        // The window starts at byte 2 and is 6 long, hence "bytes 2-7/10". The stream is taken to
        // start at the window already, so its first bytes go out unskipped: "abcd" uses 4 of the
        // 6, and "efgh" is cut to "ef".
        Response r = stream_object_response(info, zendrova_storage::ByteWindow{2, 6}, std::move(s));
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.headers.get("content-range"), "bytes 2-7/10");
        EXPECT_EQ(r.body.length(), 6u);
        std::string out;
        EXPECT_TRUE(drain(r, out));
        EXPECT_EQ(out, "abcdef");
        EXPECT_EQ(reads, 2);
    }
    {
        // A disk failure after the first chunk fails the body, so the server aborts it.
        Response r = stream_object_response(
            info, std::nullopt,
            std::make_unique<ScriptedStream>(std::vector<std::string>{"abc"}, true));
        // The status is settled before the first read, so a later failure cannot change it. It can
        // only show as a failed read of the body, after the 3 bytes that did arrive.
        EXPECT_EQ(r.status, 200);
        std::string out;
        EXPECT_FALSE(drain(r, out));
        EXPECT_EQ(out, "abc");
    }
    {
        // An empty object is never read.
        info.size = 0;
        int reads = 0;
        // No chunks and a failure waiting: a single read would make the drain return false.
        auto s = std::make_unique<ScriptedStream>(std::vector<std::string>{}, true, &reads);
        Response r = stream_object_response(info, std::nullopt, std::move(s));
        std::string out;
        EXPECT_TRUE(drain(r, out));
        EXPECT_EQ(reads, 0);
    }
}

// ---- The routes, in process. ----

std::string md5_base64(std::string_view data) {
    // Gives the text form a Content-MD5 header carries, that is the base64 of the 16 raw digest
    // bytes and not of their hex.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    // 16 bytes encode to 24 characters, and EVP_EncodeBlock also writes a terminating zero, 25
    // bytes in all. The 32 leave room for that, and the resize cuts the string to the returned 24,
    // which does not count the zero.
    std::string b64(32, '\0');
    b64.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out, static_cast<int>(len))));
    return b64;
}

// The form an ETag takes for an object or part sent in one request; callers add the quotes.
std::string md5_hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    return to_hex(out, len);
}

// Gives each route test a bucket named bkt and direct sight of the files on the six disks, so a
// test can check what the routes answered and also what they left behind.
class ObjectRoutes : public RouterFixture {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
    // its bucket.
    void SetUp() override { ASSERT_EQ(send("PUT", "/bkt").status, 200); }

    // Collects the full paths of the regular files under one volume, over all six disks.
    // Directories are not listed. The order a directory is walked in is unspecified, so callers
    // that compare two listings must sort them first.
    std::vector<std::string> files_under(const std::string& volume) {
        std::vector<std::string> out;
        for (int d = 0; d < 6; ++d) {
            const std::filesystem::path root = cluster_.disk(d) + "/" + volume;
            // A volume need not exist on each disk, and the iterator would throw on a missing
            // path. Such a disk adds nothing to the result.
            if (!std::filesystem::exists(root)) continue;
            for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
                if (e.is_regular_file()) out.push_back(e.path().string());
            }
        }
        return out;
    }

    // The layout of the fixture's cluster (one set of six disks, parity 2), for a runtime
    // of a test's own over the same disks.
    zendrova_storage::ClusterConfig same_set_config() const {
        // The nodes are copied from the fixture's own configuration, because callers pair the n-th
        // address of all_disks() with cluster_.disk(n). Another order would put a backend at the
        // address of a different disk.
        zendrova_storage::ClusterConfig cc;
        cc.nodes = cluster_.config()->nodes;
        cc.set_drive_count = 6;
        cc.default_parity_count = 2;
        cc.deployment_id = zendrova_io::Uuid::new_v4();
        return cc;
    }
};

// One key is overwritten with a short body, a long one and an empty one, and each is read back
// whole, by HEAD and by ranges. The checks after the loop therefore run against the empty object.
TEST_F(ObjectRoutes, PutGetHeadAndRanges) {
    std::string big(300000, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern as it goes, so blocks
    // that were swapped, repeated or joined at the wrong place do not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    for (const std::string& data : {std::string("hello world"), big, std::string()}) {
        SCOPED_TRACE(data.size());
        Answer put = send("PUT", "/bkt/dir/obj", data, {{"content-type", "text/x-test"}});
        ASSERT_EQ(put.status, 200) << put.body;
        EXPECT_EQ(put.headers.get("etag"), "\"" + md5_hex(data) + "\"");
        EXPECT_EQ(put.headers.get("x-amz-version-id"), "null");

        Answer get = send("GET", "/bkt/dir/obj");
        ASSERT_EQ(get.status, 200);
        EXPECT_EQ(get.body, data);
        EXPECT_EQ(get.headers.get("etag"), put.headers.get("etag"));
        EXPECT_EQ(get.headers.get("content-type"), "text/x-test");
        EXPECT_EQ(get.headers.get("accept-ranges"), "bytes");
        EXPECT_TRUE(get.headers.contains("last-modified"));

        // HEAD takes no notice of Range: it answers 200 with the full length even for "bytes=0-0",
        // and sends neither of the range headers.
        Answer head = send("HEAD", "/bkt/dir/obj", {}, {{"range", "bytes=0-0"}});
        ASSERT_EQ(head.status, 200);
        EXPECT_EQ(head.headers.get("content-length"), std::to_string(data.size()));
        EXPECT_FALSE(head.headers.contains("accept-ranges"));
        EXPECT_FALSE(head.headers.contains("content-range"));

        const uint64_t n = data.size();
        // With the 11 bytes of "hello world", "bytes=-21" asks for more than there is and gets all
        // 11, "bytes=10-" gets the last byte, and "bytes=11-" starts just past the end and is 416.
        // The guards on n keep n - 1 from wrapping for the empty object.
        const struct {
            std::string range;
            int status;
            uint64_t from, len;
        } ranges[] = {
            {"bytes=1-4", 206, 1, 4},
            {"bytes=-" + std::to_string(n + 10), 206, 0, n},
            {"bytes=" + std::to_string(n ? n - 1 : 0) + "-", 206, n ? n - 1 : 0, 1},
            {"bytes=" + std::to_string(n) + "-", 416, 0, 0},
            {"bytes=-0", 416, 0, 0},
            {"bytes=0-", 206, 0, n},
        };
        for (const auto& r : ranges) {
            SCOPED_TRACE(r.range);
            Answer a = send("GET", "/bkt/dir/obj", {}, {{"range", r.range}});
            // An empty object has no byte that a range could name, so each row is 416 there, even
            // "bytes=0-", which any other object satisfies.
            ASSERT_EQ(a.status, n == 0 ? 416 : r.status) << a.body;
            if (a.status == 416) {
                EXPECT_EQ(a.headers.get("content-range"), "bytes */" + std::to_string(n));
                EXPECT_EQ(a.body, "");
                continue;
            }
            EXPECT_EQ(a.body, data.substr(r.from, r.len));
            // The end in Content-Range is inclusive, hence the minus one: from 1 with length 4
            // gives "bytes 1-4/11".
            EXPECT_EQ(a.headers.get("content-range"), "bytes " + std::to_string(r.from) + "-" +
                                                          std::to_string(r.from + r.len - 1) + "/" +
                                                          std::to_string(n));
        }
    }
    EXPECT_EQ(send("GET", "/bkt/dir/obj", {}, {{"range", "bytes=5-2"}}).message(),
              "Range end is before start");
    // An id that does not parse is 400, while a well-formed one that names no version is 404
    // further down. A blank one, sent as %20, counts as none and serves the object.
    EXPECT_EQ(send("GET", "/bkt/dir/obj?versionId=zz").code(), "BadRequest");
    EXPECT_EQ(send("GET", "/bkt/dir/obj?versionId=null").status, 200);
    EXPECT_EQ(send("GET", "/bkt/dir/obj?versionId=%20").status, 200);
    EXPECT_EQ(send("HEAD", "/bkt/dir/obj?versionId=0123456789abcdef0123456789abcdef").status, 404);
    EXPECT_EQ(send("GET", "/bkt/dir/obj?partNumber=x").status, 400);
    EXPECT_EQ(send("GET", "/bkt/missing").code(), "NoSuchKey");
    EXPECT_EQ(send("GET", "/nobucket/k").code(), "NoSuchBucket");
}

// partNumber and uploadId choose between PutObject and UploadPart. One without the other is
// refused, since taking it as a plain PUT would overwrite the object with what was meant as a
// part.
TEST_F(ObjectRoutes, PutDispatchAndHostileKeys) {
    EXPECT_EQ(send("PUT", "/bkt/k?partNumber=1").message(),
              "partNumber and uploadId must both be present or both absent");
    EXPECT_EQ(send("PUT", "/bkt/k?uploadId=u").message(),
              "partNumber and uploadId must both be present or both absent");
    // A sign, trailing letters, and 2^64, one more than 64 bits can hold. None may be read as a
    // shorter number or wrapped to 0.
    for (const char* len : {"-1", "12a", "18446744073709551616"}) {
        SCOPED_TRACE(len);
        Request r = signed_request("PUT", "/bkt/k", "x");
        // Overwritten on the finished request, so that only the declared length is wrong and the
        // body is still the one byte that was signed.
        r.headers.set("content-length", len);
        Answer a = call(std::move(r));
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.message(), "missing or invalid Content-Length");
    }
    // Keys that would leave the bucket or collide with the object files are refused.
    for (const char* key : {"a/%2E%2E/b", "..", "a//b", "x/obj.meta", "obj.meta.bkp", "a%00b"}) {
        SCOPED_TRACE(key);
        Answer a = send("PUT", std::string("/bkt/") + key, "data");
        EXPECT_EQ(a.status, 400) << a.body;
        // A GET applies the same name rules as a PUT and answers 400, not 404. The refusal comes
        // from the name and not from a lookup.
        EXPECT_EQ(send("GET", std::string("/bkt/") + key).status, 400);
    }
    // 1,100 bytes in one segment break two limits, the key's 1,024 and the segment's 255.
    // InvalidObjectName shows that the limit on the whole key is applied first.
    Answer a = send("PUT", "/bkt/" + std::string(1100, 'k'), "data");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "InvalidObjectName");
}

// Keys the disks cannot hold are refused before any disk is touched: a segment over 255
// bytes (longer than a directory entry's name) answers 400 KeyTooLongError, leaves
// nothing on any disk and logs no disk fault. The longest key whose segments fit is
// stored and read back, whole and in parts.
TEST_F(ObjectRoutes, KeysTheDisksCannotHoldAndTheLongestThatFit) {
    // One byte past the longest segment. It is tried alone and between two short segments, since
    // each segment has to be measured and not just the last.
    const std::string seg(256, 's');
    ::testing::internal::CaptureStdout();
    for (const std::string& key : {seg, "dir/" + seg + "/x"}) {
        SCOPED_TRACE(key.size());
        Answer put = send("PUT", "/bkt/" + key, "data");
        EXPECT_EQ(put.status, 400) << put.body;
        EXPECT_EQ(put.code(), "KeyTooLongError") << put.body;
        // Starting a multipart upload makes the same check. Otherwise the client could send all
        // its parts and learn only at the end that the key cannot be stored.
        Answer create = send("POST", "/bkt/" + key + "?uploads");
        EXPECT_EQ(create.code(), "KeyTooLongError") << create.body;
    }
    // Ends the capture before the loops below. gtest allows one stdout capture at a time, so each
    // must be closed before another begins.
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("disk fault"), std::string::npos) << log;
    for (int d = 0; d < 6; ++d) {
        for (const char* volume : {"bkt", ".zendrova.multipart", ".zendrova.staging"}) {
            const std::filesystem::path root = cluster_.disk(d) + "/" + volume;
            if (!std::filesystem::exists(root)) continue;
            for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
                EXPECT_NE(e.path().filename().string().size(), seg.size()) << e.path();
            }
        }
    }

    // 1,024 bytes: segments of 255, 255, 255, 254 and 1 bytes.
    const std::string longest = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                                std::string(255, 'c') + "/" + std::string(254, 'd') + "/e";
    // The five segments hold 1,020 bytes and the four slashes between them make 1,024, so this key
    // sits on the limit of the whole key and on that of a segment together.
    ASSERT_EQ(longest.size(), 1024u);
    for (const std::string& data : {std::string("small"), std::string(300000, 'L')}) {
        SCOPED_TRACE(data.size());
        Answer put = send("PUT", "/bkt/" + longest, data);
        ASSERT_EQ(put.status, 200) << put.body;
        Answer get = send("GET", "/bkt/" + longest);
        ASSERT_EQ(get.status, 200) << get.body;
        EXPECT_EQ(get.body, data);
    }
    Answer create = send("POST", "/bkt/" + longest + "?uploads");
    ASSERT_EQ(create.status, 200) << create.body;
    const std::string id = create.xml("UploadId");
    Answer part = send("PUT", "/bkt/" + longest + "?partNumber=1&uploadId=" + id, "in parts");
    ASSERT_EQ(part.status, 200) << part.body;
    // The part's ETag is passed on just as the header gave it, quotes included.
    Answer done = send("POST", "/bkt/" + longest + "?uploadId=" + id,
                       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                           std::string(*part.headers.get("etag")) +
                           "</ETag></Part></CompleteMultipartUpload>");
    ASSERT_EQ(done.status, 200) << done.body;
    // The completed upload replaces the 300,000-byte object the loop left at this key, so reading
    // "in parts" shows the new content and not the old.
    EXPECT_EQ(send("GET", "/bkt/" + longest).body, "in parts");
}

// Keys never nest: the refusal is InvalidObjectName and names the object in the way,
// above the key or below it.
TEST_F(ObjectRoutes, NestedKeysNameTheObjectInTheWay) {
    // The first object blocks keys below it and the second blocks keys above it. "q" is stopped by
    // q/r/s two levels down, so the search for an object in the way cannot end at the next level.
    ASSERT_EQ(send("PUT", "/bkt/p", "parent").status, 200);
    ASSERT_EQ(send("PUT", "/bkt/q/r/s", "child").status, 200);
    const struct {
        const char* key;
        const char* in_the_way;
    } cases[] = {{"p/c", "p"}, {"p/c/d", "p"}, {"q/r", "q/r/s"}, {"q", "q/r/s"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Answer a = send("PUT", std::string("/bkt/") + c.key, "x");
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.code(), "InvalidObjectName");
        EXPECT_EQ(a.message(), std::string("object key ") + c.key +
                                   " cannot be stored: the object " + c.in_the_way +
                                   " is in its way (keys do not nest)");
    }
    // Both objects must read as before: a refused PUT may not have changed the object it ran into.
    EXPECT_EQ(send("GET", "/bkt/p").body, "parent");
    EXPECT_EQ(send("GET", "/bkt/q/r/s").body, "child");
}

// A key whose path runs through a file on the disks (here the shard file of a data
// directory that a crash left under "a", no record naming it) is refused as a nested key
// is, naming the file in the way; the disks answered about the key, so none is blamed in
// the log, and nothing is stored: no object is listed, nothing is left in staging, and the
// file is as it was. Read or deleted, the key is one that does not exist.
TEST_F(ObjectRoutes, AKeyThroughAFileIsAnInvalidName) {
    // The path has the shape of a shard file in a data directory, the deepest thing a client could
    // hit by naming a key after what is on the disks.
    const std::string file = "a/4c4b7f1e-2a41-4f0e-9d0a-3f1c6f5a9b21/part.1";
    // The file is laid down on all six disks, so the disks agree and the refusal cannot come from
    // a lost quorum.
    for (int d = 0; d < 6; ++d) {
        const std::filesystem::path at = cluster_.disk(d) + "/bkt/" + file;
        std::filesystem::create_directories(at.parent_path());
        std::ofstream(at) << "shard";
    }
    ::testing::internal::CaptureStdout();
    Answer put = send("PUT", "/bkt/" + file, "x");
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(put.status, 400) << put.body;
    EXPECT_EQ(put.code(), "InvalidObjectName");
    // The file in the way is the key itself here, so the message names the full path that was
    // sent.
    EXPECT_NE(put.message().find(file + " is in its way"), std::string::npos) << put.body;
    EXPECT_EQ(log.find("disk fault"), std::string::npos) << log;
    // No object is stored there, so reading or deleting the key, or a key below it, finds
    // none, and blames no disk either.
    for (const std::string& key : {file, file + "/b"}) {
        SCOPED_TRACE(key);
        ::testing::internal::CaptureStdout();
        Answer get = send("GET", "/bkt/" + key);
        Answer head = send("HEAD", "/bkt/" + key);
        // DELETE answers 204 for a key that does not exist, where GET and HEAD answer 404.
        Answer del = send("DELETE", "/bkt/" + key);
        const std::string read_log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(get.status, 404) << get.body;
        EXPECT_EQ(get.code(), "NoSuchKey");
        EXPECT_EQ(head.status, 404);
        EXPECT_EQ(del.status, 204) << del.body;
        EXPECT_EQ(read_log.find("disk fault"), std::string::npos) << read_log;
    }
    Answer list = send("GET", "/bkt?list-type=2");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.body.find("<Contents>"), std::string::npos) << list.body;
    // Whatever the refused PUT wrote before the clash was found must be gone from staging on each
    // disk.
    EXPECT_TRUE(files_under(".zendrova.staging").empty());
    for (int d = 0; d < 6; ++d) {
        std::ifstream in(cluster_.disk(d) + "/bkt/" + file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "shard");
    }
}

// A PUT to `target` of `data` in one signed aws-chunked chunk and the final one, that
// declares `decoded_length` as its x-amz-decoded-content-length.
Request chunked_request(const std::string& target, const std::string& data,
                        const std::string& decoded_length) {
    // The line in front of a chunk: its size in hex, the signature, and a line break.
    const auto framed = [](size_t size, const std::string& signature) {
        std::ostringstream hex;
        hex << std::hex << size;
        return hex.str() + ";chunk-signature=" + signature + "\r\n";
    };
    // A chunk signature is 64 hex digits whatever its value, so the length of the framing can be
    // worked out with a dummy before any signature is known.
    const std::string placeholder(64, '0');
    // For the 4 bytes of "data" each header line is 1 + 17 + 64 + 2 = 84 bytes. The data chunk
    // takes 84 + 4 + 2 = 90, the final one 84 + 2 = 86, and the body 176.
    const size_t length = framed(data.size(), placeholder).size() + data.size() + 2 +
                          framed(0, placeholder).size() + 2;
    // The request is signed over blanks of the right length, because the order cannot be turned
    // round: the first chunk's signature builds on the one in the Authorization header, which
    // exists only after signing. The payload mode stands in place of a body hash, so the body can
    // be swapped afterwards.
    Request r = signed_request(
        "PUT", target, std::string(length, ' '),
        {{"content-encoding", "aws-chunked"}, {"x-amz-decoded-content-length", decoded_length}},
        std::string("STREAMING-AWS4-HMAC-SHA256-PAYLOAD"));
    const std::string authorization(*r.headers.get("authorization"));
    const std::string amz_date(*r.headers.get("x-amz-date"));
    const std::string date8 = amz_date.substr(0, 8);
    const std::string scope = date8 + "/" + kRegion + "/s3/aws4_request";
    const SigningKey key = derive_signing_key(kSecretKey, date8, kRegion, "s3");
    // The signature is the last field of the Authorization header, so what follows the last '=' is
    // the seed of the chain of chunk signatures.
    std::string previous = authorization.substr(authorization.rfind('=') + 1);
    std::string body;
    // Each chunk signs the signature before it, so chunks cannot be moved or dropped unseen. The
    // empty string is the final chunk: its header line says 0, and it is signed like the others.
    // The hash of "" is a fixed field of the text that is signed.
    for (const std::string& chunk : {data, std::string()}) {
        previous =
            hmac_sha256_hex(key, "AWS4-HMAC-SHA256-PAYLOAD\n" + amz_date + "\n" + scope + "\n" +
                                     previous + "\n" + sha256_hex("") + "\n" + sha256_hex(chunk));
        body += framed(chunk.size(), previous) + chunk + "\r\n";
    }
    // The length was promised before the body was built. If the two differ, the request would test
    // a wrong Content-Length instead of what its caller intends.
    EXPECT_EQ(body.size(), length);
    r.body = std::make_unique<zendrova_io::RopeByteStream>(
        std::vector<zendrova_io::Bytes>{zendrova_io::Bytes::copy_from(std::string_view(body))});
    return r;
}

// An aws-chunked body's decoded length is the client's word, covered by no digest. One
// larger than the bytes that carry it can never arrive: it is refused before anything is
// sized by it, for an object and a part alike, and nothing is stored; one above the
// largest object is too large before that. (Near 2^64 the stripe count wrapped: a part's
// first stripe was acknowledged as the whole part.)
TEST_F(ObjectRoutes, ADecodedLengthBeyondTheBodyIsRefused) {
    const std::string id = send("POST", "/bkt/mp?uploads").xml("UploadId");
    ASSERT_FALSE(id.empty());
    // One stripe of the 4+2 set.
    const std::string data(4 * 1024 * 1024, 'd');
    const std::string part = "/bkt/mp?partNumber=1&uploadId=" + id;
    // The second row is 2^64 - 4194303. Adding 4194303, one less than a stripe, as rounding up to
    // whole stripes does, gives exactly 2^64, which is 0 in 64 bits. One byte beyond the data is
    // the smallest lie, far below the size limit, so there it is the length of the body that must
    // refuse it.
    const struct {
        const char* what;
        std::string target;
        std::string decoded_length;
        std::string code;
    } cases[] = {
        {"object, the largest length", "/bkt/huge", "18446744073709551615", "EntityTooLarge"},
        {"object, a stripe below it", "/bkt/huge", std::to_string(UINT64_MAX - data.size() + 2),
         "EntityTooLarge"},
        {"object, one byte beyond its data", "/bkt/huge", std::to_string(data.size() + 1),
         "IncompleteBody"},
        {"part, the largest length", part, "18446744073709551615", "EntityTooLarge"},
        {"part, one byte beyond its data", part, std::to_string(data.size() + 1), "IncompleteBody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call(chunked_request(c.target, data, c.decoded_length));
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.code(), c.code) << a.body;
    }
    EXPECT_EQ(send("HEAD", "/bkt/huge").status, 404);
    // Shows that no part was kept. The ETag is the right one for the data, so a part stored in
    // spite of the refusal would be found and the upload would complete.
    Answer complete = send("POST", "/bkt/mp?uploadId=" + id,
                           "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"" +
                               md5_hex(data) + "\"</ETag></Part></CompleteMultipartUpload>");
    EXPECT_EQ(complete.code(), "InvalidPart") << complete.body;
    // The same body with its true length is stored whole.
    Answer whole = call(chunked_request("/bkt/huge", data, std::to_string(data.size())));
    // The control: the same framing and signatures with a true length are accepted, so the
    // refusals above are due to the length alone.
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(send("GET", "/bkt/huge").body, data);
}

// An aws-chunked body whose Content-Length promises more than its framing holds, by a
// margin some framing of its decoded length could take (padded header lines), is refused
// with 400 MalformedRequest as soon as its final chunk is read: the bytes the length
// promises are never waited for, so the client is not left to the body time-out (and the
// writers of the key behind it with it). Nothing is stored, as an object or a part.
TEST_F(ObjectRoutes, AContentLengthPastTheFinalChunkIsRefusedAtIt) {
    // The body as sent, then a stall: a client that sent all it had.
    struct StallingBody final : zendrova_io::ByteStream {
        explicit StallingBody(std::string bytes) : bytes(std::move(bytes)) {}
        // The bytes handed over by the first read. Later reads fail as a timed-out body does.
        std::string bytes;
        bool sent = false;
        zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> read()
            override {
            // exchange returns the old value and sets the flag in one step, so the first read
            // passes and the second fails. A handler that went on to wait for the promised bytes
            // would meet the time-out here and give another answer than the one expected.
            if (std::exchange(sent, true)) {
                co_return zendrova_io::unexpected(zendrova_io::IoError::io_custom(
                    zendrova_io::OsErrorKind::TimedOut, "request body timed out"));
            }
            co_return zendrova_io::Bytes::copy_from(std::string_view(bytes));
        }
    };
    const std::string id = send("POST", "/bkt/late?uploads").xml("UploadId");
    ASSERT_FALSE(id.empty());
    for (const std::string& target :
         {std::string("/bkt/late"), "/bkt/late?partNumber=1&uploadId=" + id}) {
        // One byte and a thousand: the smallest excess, and one that leaves far more than a line
        // break to wait for.
        for (const uint64_t extra : {uint64_t{1}, uint64_t{1000}}) {
            SCOPED_TRACE(target + " +" + std::to_string(extra));
            Request r = chunked_request(target, "data", "4");
            // The framed body is read back out of the request, since its exact length is needed to
            // declare one that is longer, and the same bytes go into the stalling body.
            std::string body;
            while (true) {
                auto piece = drive(rt_, r.body->read());
                ASSERT_TRUE(piece.has_value());
                if (piece->empty()) break;
                body += piece->as_string_view();
            }
            const uint64_t length = body.size() + extra;
            // Keeps the case what it claims to be. Above the longest framing of 4 bytes the length
            // would be impossible from the start, and the test would no longer reach the final
            // chunk.
            ASSERT_LE(length, aws_chunked_lengths(4).longest);
            // The length is held twice, as a header and as the parsed content_length. Both are
            // changed so that the request stays consistent with itself.
            r.headers.remove("content-length");
            r.headers.append("content-length", std::to_string(length));
            r.content_length = length;
            r.body = std::make_unique<StallingBody>(body);
            Answer a = call(std::move(r));
            EXPECT_EQ(a.status, 400) << a.body;
            EXPECT_EQ(a.code(), "MalformedRequest") << a.body;
        }
    }
    EXPECT_EQ(send("HEAD", "/bkt/late").status, 404);
    // With the right ETag for "data", InvalidPart can only mean that no part 1 was stored.
    Answer complete = send("POST", "/bkt/late?uploadId=" + id,
                           "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"" +
                               md5_hex("data") + "\"</ETag></Part></CompleteMultipartUpload>");
    EXPECT_EQ(complete.code(), "InvalidPart") << complete.body;
}

// Uploads whose checksum follows the body (aws-chunked trailers, which SDKs send for
// streamed bodies, often with no Content-Length) are refused with 501 from the head,
// PutObject and UploadPart alike, and store nothing.
TEST_F(ObjectRoutes, TrailerUploadsAreRefusedFromTheHead) {
    Answer create = send("POST", "/bkt/t?uploads");
    ASSERT_EQ(create.status, 200) << create.body;
    const std::string id = create.xml("UploadId");
    // Either sign of a trailer is enough by itself: a payload mode that ends in TRAILER, or an
    // x-amz-trailer header under a mode that says nothing of one.
    const struct {
        const char* what;
        std::string mode;
        bool trailer_header;
    } modes[] = {
        {"unsigned trailer, mode alone", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", false},
        {"signed trailer", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", true},
        {"trailer header alone", "UNSIGNED-PAYLOAD", true},
    };
    for (const auto& m : modes) {
        for (const std::string& target :
             {std::string("/bkt/t"), "/bkt/t?partNumber=1&uploadId=" + id}) {
            // Without a length the answer must still be 501. A check for Content-Length that ran
            // first would hide the real reason from the client.
            for (const bool with_length : {false, true}) {
                SCOPED_TRACE(std::string(m.what) + " " + target + (with_length ? " sized" : ""));
                std::vector<std::pair<std::string, std::string>> headers{
                    {"content-encoding", "aws-chunked"}, {"x-amz-decoded-content-length", "5"}};
                if (m.trailer_header) headers.emplace_back("x-amz-trailer", "x-amz-checksum-crc32");
                Request r =
                    signed_request("PUT", target, "5\r\nhello\r\n0\r\n\r\n", headers, m.mode);
                if (!with_length) {
                    // Removed from both the header and the parsed field; a length left in either
                    // would make this the sized case again.
                    r.headers.remove("content-length");
                    r.content_length.reset();
                }
                Answer a = call(std::move(r));
                EXPECT_EQ(a.status, 501) << a.body;
                EXPECT_EQ(a.code(), "NotImplemented") << a.body;
            }
        }
    }
    EXPECT_EQ(send("GET", "/bkt/t").status, 404);
}

TEST_F(ObjectRoutes, CopyObject) {
    ASSERT_EQ(send("PUT", "/bkt/src", "copy me", {{"content-type", "text/a"}}).status, 200);
    // A copy into a part is not served, and is not taken for a copy onto the key.
    Answer part =
        send("PUT", "/bkt/dst?partNumber=1&uploadId=u", {}, {{"x-amz-copy-source", "/bkt/src"}});
    EXPECT_EQ(part.status, 501);
    EXPECT_EQ(part.message(), "UploadPartCopy is not implemented");
    EXPECT_EQ(send("GET", "/bkt/dst").status, 404);
    // With no directive the copy takes the source's content type along with its bytes. The PUT has
    // no body of its own and answers with an XML document.
    Answer c = send("PUT", "/bkt/dst", {}, {{"x-amz-copy-source", "/bkt/src"}});
    ASSERT_EQ(c.status, 200) << c.body;
    EXPECT_EQ(c.xml("ETag"), "\"" + md5_hex("copy me") + "\"");
    EXPECT_FALSE(c.xml("LastModified").empty());
    Answer g = send("GET", "/bkt/dst");
    EXPECT_EQ(g.body, "copy me");
    EXPECT_EQ(g.headers.get("content-type"), "text/a");

    // The source is written without its leading slash and the directive in lower case, and both
    // are taken. With replace, the content type comes from this request and not from the source.
    ASSERT_EQ(send("PUT", "/bkt/dst2", {},
                   {{"x-amz-copy-source", "bkt/src"},
                    {"x-amz-metadata-directive", "replace"},
                    {"content-type", "text/b"}})
                  .status,
              200);
    EXPECT_EQ(send("GET", "/bkt/dst2").headers.get("content-type"), "text/b");
    // The source does not exist, so 501 instead of 404 shows that a directive that is not served
    // is refused before the source is looked up. The next request, the same without the directive,
    // gets NoSuchKey.
    EXPECT_EQ(send("PUT", "/bkt/d", {},
                   {{"x-amz-copy-source", "/bkt/nope"}, {"x-amz-tagging-directive", "REPLACE"}})
                  .status,
              501);
    EXPECT_EQ(send("PUT", "/bkt/d", {}, {{"x-amz-copy-source", "/bkt/nope"}}).code(), "NoSuchKey");
    EXPECT_EQ(send("PUT", "/bkt/d", {}, {{"x-amz-copy-source", "/bkt/a/%2e%2e/%2e%2e/x"}}).status,
              400);
    // A header that is present but empty still makes the request a copy. Taken as a plain PUT, it
    // would store an empty object under the key.
    EXPECT_EQ(send("PUT", "/bkt/d", {}, {{"x-amz-copy-source", ""}}).message(),
              "x-amz-copy-source must be /bucket/key");
}

TEST_F(ObjectRoutes, DeleteTouchesOnlyWhatItIsAskedTo) {
    ASSERT_EQ(send("PUT", "/bkt/k", "v").status, 200);
    Answer create = send("POST", "/bkt/k?uploads");
    ASSERT_EQ(create.status, 200);
    // An open upload on the same key as a stored object: a DELETE that overlooked uploadId would
    // remove the object the client never meant.
    const std::string upload = create.xml("UploadId");

    // An abort, or a delete of one version, is refused and removes nothing.
    Answer abort = send("DELETE", "/bkt/k?uploadId=" + upload);
    EXPECT_EQ(abort.status, 501);
    EXPECT_EQ(abort.code(), "NotImplemented");
    EXPECT_EQ(send("DELETE", "/bkt/k?versionId=0123456789abcdef0123456789abcdef").status, 501);
    // Deleting by version is refused before the id is examined, so even one that is not an id gets
    // 501 and not 400.
    EXPECT_EQ(send("DELETE", "/bkt/k?versionId=bad").status, 501);
    EXPECT_EQ(send("GET", "/bkt/k").body, "v");
    // The upload still takes a part, so the refused abort left it open.
    EXPECT_EQ(send("PUT", "/bkt/k?partNumber=1&uploadId=" + upload, "part").status, 200);

    // "null" is the version that unversioned objects carry, as the PUT answers show, so this names
    // the object itself and is served.
    EXPECT_EQ(send("DELETE", "/bkt/k?versionId=null").status, 204);
    EXPECT_EQ(send("GET", "/bkt/k").status, 404);
    // Deleting what is not there succeeds; a missing bucket does not.
    EXPECT_EQ(send("DELETE", "/bkt/k").status, 204);
    EXPECT_EQ(send("DELETE", "/bkt/never").status, 204);
    EXPECT_EQ(send("DELETE", "/nobucket/k").code(), "NoSuchBucket");
    EXPECT_EQ(send("DELETE", "/bkt/a/%2E%2E/x").status, 400);
}

// A key named after an object's data directory holds no object of its own: its DELETE
// answers as for any key without one, and the object keeps every file, its backup's too.
TEST_F(ObjectRoutes, ADeleteInsideAnObjectAnswersAsForAMissingKey) {
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 257);
    // Two PUTs are needed: the overwrite is what leaves a backup of the older record next to the
    // new one.
    ASSERT_EQ(send("PUT", "/bkt/a", std::string(300000, 'o')).status, 200);
    ASSERT_EQ(send("PUT", "/bkt/a", data).status, 200);
    std::string data_dir;
    // The directory's name is made by the server, so it is read from disk 0. The object must be
    // large enough to have a data directory at all, hence the 300,000 bytes.
    for (const auto& e : std::filesystem::directory_iterator(cluster_.disk(0) + "/bkt/a")) {
        if (e.is_directory()) data_dir = e.path().filename();
    }
    ASSERT_FALSE(data_dir.empty());
    std::vector<std::string> before = files_under("bkt");
    std::sort(before.begin(), before.end());
    // Checks the setup before the DELETE. Without a backup on disk, the claim that the backup
    // survives would be tested on nothing.
    ASSERT_TRUE(
        std::binary_search(before.begin(), before.end(), cluster_.disk(0) + "/bkt/a/obj.meta.bkp"));

    EXPECT_EQ(send("DELETE", "/bkt/a/" + data_dir).status, 204);
    std::vector<std::string> after = files_under("bkt");
    std::sort(after.begin(), after.end());
    // Full paths on all six disks are compared, so a file lost from a single disk shows, even
    // though the object would still read.
    EXPECT_EQ(after, before);
    Answer get = send("GET", "/bkt/a");
    ASSERT_EQ(get.status, 200);
    // Compared as a bool so that a failure does not print 300,000 bytes of binary twice.
    EXPECT_TRUE(get.body == data);
}

// A record of `a` on one disk only (a disk put back from an older image) does not make
// `a/b`, an object on the other disks, a key inside an object: its DELETE and its
// DeleteObjects entry remove it, it answers 404 after, and the stale record stays.
TEST_F(ObjectRoutes, ADeleteBelowARecordThatDoesNotReadRemovesTheKey) {
    namespace fs = std::filesystem;
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "DeleteObjects" : "DELETE");
        ASSERT_EQ(send("PUT", "/bkt/a", "old a").status, 200);
        const std::string stale = cluster_.disk(0) + "/bkt/a/obj.meta";
        // Kept from a time when `a` really was an object, so what goes back later is a well-formed
        // record that is merely out of date, not a damaged file.
        const std::string record = zendrova_io::testing::slurp(stale);
        ASSERT_EQ(send("DELETE", "/bkt/a").status, 204);
        ASSERT_EQ(send("PUT", "/bkt/a/b", "b").status, 200);
        // Removes disk 0's copy of a/b along with the directory, then puts the old record in its
        // place. The other five disks still hold a/b, which is why the read just below succeeds.
        fs::remove_all(cluster_.disk(0) + "/bkt/a");
        zendrova_io::testing::spit(stale, record);
        ASSERT_EQ(send("GET", "/bkt/a/b").body, "b");

        if (batch) {
            const std::string doc = "<Delete><Object><Key>a/b</Key></Object></Delete>";
            Answer a = send("POST", "/bkt?delete", doc, {{"content-md5", md5_base64(doc)}});
            ASSERT_EQ(a.status, 200) << a.body;
            EXPECT_NE(a.body.find("<Deleted><Key>a/b</Key>"), std::string::npos) << a.body;
        } else {
            EXPECT_EQ(send("DELETE", "/bkt/a/b").status, 204);
        }
        // Disk 0 is left out on purpose. On the others the directory `a` itself must be gone, not
        // only the object inside it.
        for (int d = 1; d < 6; ++d) EXPECT_FALSE(fs::exists(cluster_.disk(d) + "/bkt/a")) << d;
        EXPECT_EQ(zendrova_io::testing::slurp(stale), record);
        EXPECT_EQ(send("GET", "/bkt/a/b").status, 404);
        // Clears the stale record so that the second round starts with the key `a` free on each
        // disk.
        fs::remove_all(cluster_.disk(0) + "/bkt/a");
    }
}

TEST_F(ObjectRoutes, DeleteBelowItsQuorumIsNotASuccess) {
    ASSERT_EQ(send("PUT", "/bkt/k", "v").status, 200);
    // A runtime that cannot reach one disk of the set: its copy would stay, so the delete
    // must not be reported done, and nothing is removed.
    zendrova_storage::ClusterConfig cc = same_set_config();
    zendrova_storage::BackendMap map;
    size_t i = 0;
    // `i` has already moved on when it is compared, so the disk left out is cluster_.disk(3), the
    // fourth. Its address stays in the configuration with no backend behind it, which is how this
    // engine sees a disk it cannot reach.
    for (const zendrova_storage::DiskAddr& a : cc.all_disks()) {
        const std::string dir = cluster_.disk(i++);
        if (i == 4) continue;
        auto opened = zendrova_io::LocalFsBackend::open(dir);
        ASSERT_TRUE(opened.has_value());
        map.emplace(a, std::make_shared<zendrova_io::LocalFsBackend>(std::move(*opened)));
    }
    // This runtime gets a lock server of its own, so the delete can take its lock and fails for
    // the missing disk, not for the lock.
    std::vector<zendrova_io::LockPeerRef> peers{
        std::make_shared<LocalLockPeer>(LockServer::make())};
    std::vector<zendrova_io::Rc<zendrova_storage::DlockClient>> dlocks{
        zendrova_io::make_rc<zendrova_storage::DlockClient>(std::move(peers))};
    AppState partial(zendrova_io::make_rc<zendrova_storage::Engine>(
                         std::move(cc), std::move(dlocks), std::move(map), 1),
                     cluster_.make_auth(), cluster_.store());
    zendrova_io::http::Router router = build_router(partial, cluster_.config());
    Response r = drive(rt_, router.handle(signed_request("DELETE", "/bkt/k")));
    EXPECT_EQ(r.status, 503);
    // Read through the fixture's own runtime, which reaches all six disks: the refused delete took
    // nothing from the five it could reach.
    EXPECT_EQ(send("GET", "/bkt/k").body, "v");
}

TEST_F(ObjectRoutes, MultipartClientErrorsAreClientErrors) {
    // The body of the create request is not used. Its content type is kept with the upload and
    // comes out on the finished object, which is checked near the end.
    Answer create = send("POST", "/bkt/mp?uploads", "ignored", {{"content-type", "text/m"}});
    ASSERT_EQ(create.status, 200) << create.body;
    EXPECT_EQ(create.xml("Key"), "mp");
    const std::string id = create.xml("UploadId");
    // "uploads=" means the same as "uploads", and a second create on the key opens an upload of
    // its own instead of returning the first.
    EXPECT_NE(send("POST", "/bkt/mp?uploads=").xml("UploadId"), id);

    // Exactly 5 MiB, the least a part may have unless it is the last. The parts sent after it are
    // far smaller, so they can only stand at the end of a list.
    const std::string p1(5 * 1024 * 1024, 'a');
    const std::string p2 = "tail";
    Answer u1 = send("PUT", "/bkt/mp?partNumber=1&uploadId=" + id, p1);
    ASSERT_EQ(u1.status, 200) << u1.body;
    EXPECT_EQ(u1.headers.get("etag"), "\"" + md5_hex(p1) + "\"");
    Answer u2 = send("PUT", "/bkt/mp?partNumber=2&uploadId=" + id, p2);
    ASSERT_EQ(u2.status, 200);
    Answer small = send("PUT", "/bkt/mp?partNumber=3&uploadId=" + id, "x");
    ASSERT_EQ(small.status, 200);

    // Builds a completion document with the parts in the order given, which lets the rows below
    // put them out of order or name one that was never sent.
    const auto doc = [](std::vector<std::pair<int, std::string>> parts) {
        std::string d = "<CompleteMultipartUpload>";
        for (const auto& [n, e] : parts) {
            d += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + e +
                 "</ETag></Part>";
        }
        return d + "</CompleteMultipartUpload>";
    };
    const std::string e1(*u1.headers.get("etag"));
    const std::string e2(*u2.headers.get("etag"));
    const std::string e3(*small.headers.get("etag"));
    // None of these may use up the upload, because the completion after the loop still needs it.
    // The order rows also rank the faults: {1, 3, 2} uses parts that exist with their right ETags,
    // so order is the only thing wrong, while {1, 3, 4} is in order and names a part that was
    // never sent.
    const struct {
        std::string target;
        std::string body;
        int status;
        const char* code;
    } failures[] = {
        {"/bkt/mp?partNumber=0&uploadId=" + id, "x", 400, "InvalidArgument"},
        {"/bkt/mp?partNumber=10001&uploadId=" + id, "x", 400, "InvalidArgument"},
        {"/bkt/mp?partNumber=1&uploadId=nosuchupload", "x", 404, "NoSuchUpload"},
        {"/bkt/mp?uploadId=nosuchupload", doc({{1, e1}}), 404, "NoSuchUpload"},
        {"/bkt/mp?uploadId=" + id, doc({{1, "\"0123\""}, {2, e2}}), 400, "InvalidPart"},
        {"/bkt/mp?uploadId=" + id, doc({{1, e1}, {7, e2}}), 400, "InvalidPart"},
        {"/bkt/mp?uploadId=" + id, doc({{2, e2}, {1, e1}}), 400, "InvalidPartOrder"},
        {"/bkt/mp?uploadId=" + id, doc({{1, e1}, {3, e3}, {2, e2}}), 400, "InvalidPartOrder"},
        {"/bkt/mp?uploadId=" + id, doc({{1, e1}, {3, e3}, {4, e2}}), 400, "InvalidPart"},
        {"/bkt/mp?uploadId=" + id, "<CompleteMultipartUpload/>", 400, "MalformedRequest"},
        {"/bkt/mp?uploadId=" + id, "<oops", 400, "MalformedRequest"},
        {"/bkt/mp?uploads&uploadId=" + id, doc({{1, e1}}), 400, "MalformedRequest"},
        {"/bkt/mp", doc({{1, e1}}), 400, "MalformedRequest"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.target + " " + f.body);
        // A partNumber in the target marks an UploadPart, which is a PUT; the other rows are
        // completions and go as POST.
        const bool put = f.target.find("partNumber") != std::string::npos;
        Answer a = send(put ? "PUT" : "POST", f.target, f.body);
        EXPECT_EQ(a.status, f.status) << a.body;
        EXPECT_EQ(a.code(), f.code) << a.body;
        // The prefix of the engine's I/O errors must not reach the client, whose mistake these
        // are.
        EXPECT_EQ(a.message().find("io: "), std::string::npos) << a.body;
    }
    // A non-last part under 5 MiB.
    Answer tiny = send("POST", "/bkt/mp?uploadId=" + id, doc({{1, e1}, {3, e3}}));
    // Part 2 was uploaded but is not listed. A completion takes the parts it names and no others,
    // and gaps in the numbers are allowed.
    EXPECT_EQ(tiny.status, 200) << tiny.body;  // the last part may be small
    // A completed upload is gone: asked again with the same parts (an answer the client
    // lost) it gives the same answer while the object is the one it made; with other
    // parts, or once the object was written again, it is no such upload.
    Answer again = send("POST", "/bkt/mp?uploadId=" + id, doc({{1, e1}, {3, e3}}));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, tiny.body);
    Answer other = send("POST", "/bkt/mp?uploadId=" + id, doc({{1, e1}}));
    EXPECT_EQ(other.status, 404) << other.body;
    EXPECT_EQ(other.code(), "NoSuchUpload");
    EXPECT_EQ(send("PUT", "/bkt/mp?partNumber=1&uploadId=" + id, "x").code(), "NoSuchUpload");
    Answer create2 = send("POST", "/bkt/mp2?uploads");
    const std::string id2 = create2.xml("UploadId");
    ASSERT_EQ(send("PUT", "/bkt/mp2?partNumber=1&uploadId=" + id2, "ab").status, 200);
    ASSERT_EQ(send("PUT", "/bkt/mp2?partNumber=2&uploadId=" + id2, "cd").status, 200);
    // The first ETag is sent with quotes and the second without. Each part is 2 bytes, and the
    // first is not the last part, so the 5 MiB rule refuses the list.
    Answer too_small = send("POST", "/bkt/mp2?uploadId=" + id2,
                            doc({{1, "\"" + md5_hex("ab") + "\""}, {2, md5_hex("cd")}}));
    EXPECT_EQ(too_small.status, 400);
    EXPECT_EQ(too_small.code(), "EntityTooSmall");

    Answer get = send("GET", "/bkt/mp");
    ASSERT_EQ(get.status, 200);
    // Part 1 followed by part 3, without the "tail" of the part that was left out.
    EXPECT_EQ(get.body, p1 + "x");
    EXPECT_EQ(get.headers.get("content-type"), "text/m");
    EXPECT_EQ(tiny.xml("Location"), "/bkt/mp");
    EXPECT_EQ(tiny.xml("ETag"), *get.headers.get("etag"));
    EXPECT_EQ(tiny.xml("ETag").back(), '"');
    // Once the key holds another object, repeating the old success would tell the client that its
    // upload is what is stored there, so the same request is now 404.
    ASSERT_EQ(send("PUT", "/bkt/mp", "written again").status, 200);
    Answer stale = send("POST", "/bkt/mp?uploadId=" + id, doc({{1, e1}, {3, e3}}));
    EXPECT_EQ(stale.status, 404) << stale.body;
    EXPECT_EQ(stale.code(), "NoSuchUpload");
}

TEST_F(ObjectRoutes, CompleteBodiesAreBoundedAndChecked) {
    const std::string id = send("POST", "/bkt/mp?uploads").xml("UploadId");
    ASSERT_FALSE(id.empty());
    // Well-formed, and nearly all white space: only its size, 1 MiB plus the two tags, can be the
    // reason to refuse it.
    std::string big =
        "<CompleteMultipartUpload>" + std::string(1024 * 1024, ' ') + "</CompleteMultipartUpload>";
    Answer a = send("POST", "/bkt/mp?uploadId=" + id, big);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.message(), "CompleteMultipartUpload body unreadable or too large");
    // A body that does not match its declared SHA-256.
    Answer wrong =
        call(signed_request("POST", "/bkt/mp?uploadId=" + id, "<X/>", {}, std::string(64, 'a')));
    // The declared hash has the right shape, 64 hex digits, but is not the hash of the body. The
    // body must be checked before it is acted on.
    EXPECT_EQ(wrong.status, 400) << wrong.body;
    // The mode promises signed chunks, yet the body is plain XML without framing, so it cannot be
    // read as declared.
    Answer streamed = call(signed_request("POST", "/bkt/mp?uploadId=" + id, "<X/>", {},
                                          std::string("STREAMING-AWS4-HMAC-SHA256-PAYLOAD")));
    EXPECT_EQ(streamed.status, 400) << streamed.body;
}

// Goes through the refusals one by one, then the largest list that is accepted. Objects that must
// survive the refusals are stored first.
TEST_F(ObjectRoutes, DeleteObjectsChecksInOrder) {
    for (const char* k : {"a", " a ", "b&c"})
        ASSERT_EQ(send("PUT",
                       std::string("/bkt/") + (k[0] == ' '   ? "%20a%20"
                                               : k[1] == '&' ? "b%26c"
                                                             : k),
                       "v")
                      .status,
                  200);
    // The keys are put into the document as they are, so a caller must pass text that is already
    // escaped, as "b&amp;c" is further down.
    const auto doc = [](std::vector<std::string> keys, std::string extra = {}) {
        std::string d = "<Delete>" + extra;
        for (const std::string& k : keys) d += "<Object><Key>" + k + "</Key></Object>";
        return d + "</Delete>";
    };
    const auto with_md5 = [](const std::string& body) {
        return std::vector<std::pair<std::string, std::string>>{{"content-md5", md5_base64(body)}};
    };
    const std::string one = doc({"nothing"});
    // One more than the limit of 1,000.
    std::vector<std::string> many(1001, "k");
    // The hex row is worth noting: 32 hex digits are also valid base64, but of 24 bytes, so it is
    // the decoded length that refuses them. "AAAA" fails in the same way, giving 3 bytes where
    // SHA-256 needs 32. The CRC64NVME value does have its 8 bytes and is refused as not
    // implemented, never let through unchecked.
    const struct {
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* message;
    } failures[] = {
        {one, {}, 400, "DeleteObjects requires Content-MD5 or an x-amz-checksum-* header"},
        {one, {{"content-md5", ""}}, 400, "Content-MD5 is not the base64 text of a 16-byte digest"},
        {one,
         {{"content-md5", md5_hex(one)}},
         400,
         "Content-MD5 is not the base64 text of a 16-byte digest"},
        {one,
         {{"content-md5", md5_base64("other")}},
         400,
         "Content-MD5 does not match the request body"},
        {one,
         {{"x-amz-checksum-sha256", "AAAA"}},
         400,
         "Value for x-amz-checksum-sha256 header is invalid."},
        {one,
         {{"x-amz-checksum-crc64nvme", "AAAAAAAAAAA="}},
         501,
         "DeleteObjects with x-amz-checksum-crc64nvme is not implemented"},
        {"<Delete>", with_md5("<Delete>"), 400, "invalid <Delete> XML"},
        {"<Delete><Quiet>1</Quiet></Delete>", with_md5("<Delete><Quiet>1</Quiet></Delete>"), 400,
         "<Delete> must contain at least one <Object>"},
        {doc(many), with_md5(doc(many)), 400, "<Delete> exceeds the 1000-key limit"},
        {"<Delete><Object><Key>a</Key><VersionId>NULL</VersionId></Object></Delete>",
         with_md5("<Delete><Object><Key>a</Key><VersionId>NULL</VersionId></Object></Delete>"), 501,
         "DeleteObjects with non-null <VersionId> entries is not yet implemented"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.message);
        Answer a = send("POST", "/bkt?delete", f.body, f.headers);
        EXPECT_EQ(a.status, f.status) << a.body;
        EXPECT_EQ(a.message(), f.message);
    }
    // The last refused request named "a", so this shows that a request refused for one entry's
    // version deletes nothing.
    EXPECT_EQ(send("GET", "/bkt/a").body, "v");
    Request no_length = signed_request("POST", "/bkt?delete", one, with_md5(one));
    no_length.headers.remove("content-length");
    EXPECT_EQ(call(std::move(no_length)).message(), "DeleteObjects requires Content-Length");
    // One key, with 2 MiB of white space before it: the limit on the body's size holds apart from
    // the limit on keys.
    std::string huge = doc({"a"}, std::string(2 * 1024 * 1024, ' '));
    EXPECT_EQ(send("POST", "/bkt?delete", huge, with_md5(huge)).status, 400);

    // 1000 keys are accepted; the key is taken as sent (" a " is not "a").
    std::vector<std::string> thousand(999, "zz");
    // Together with the 999 copies of "zz" this makes 1,000 entries. Repeats count towards the
    // limit, and deleting a key that does not exist is a success.
    thousand.push_back(" a ");
    const std::string d = doc(thousand);
    // Sent without ?delete, and to /bkt/ further down: both are still served as DeleteObjects.
    Answer ok = send("POST", "/bkt", d, with_md5(d));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(send("GET", "/bkt/a").body, "v");
    EXPECT_EQ(send("GET", "/bkt/%20a%20").status, 404);

    // "a" is listed twice. The second delete finds nothing and succeeds all the same, so the
    // answer lists it twice, in the order of the request.
    const std::string mixed = doc({"a", "b&amp;c", "a"}, "<Quiet>false</Quiet>");
    Answer r = send("POST", "/bkt/", mixed,
                    {{"x-amz-checksum-sha256", [&] {
                          unsigned char out[32];
                          unsigned int len = 0;
                          EVP_Digest(mixed.data(), mixed.size(), out, &len, EVP_sha256(), nullptr);
                          // 32 bytes encode to exactly 44 characters. The zero that
                          // EVP_EncodeBlock adds falls on the string's own terminator, so no
                          // resize is needed.
                          std::string b(44, '\0');
                          EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.data()), out, 32);
                          return b;
                      }()}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string(kXmlDeclaration) +
                          "<DeleteResult><Deleted><Key>a</Key></Deleted><Deleted><Key>b&amp;c</Key>"
                          "</Deleted><Deleted><Key>a</Key></Deleted></DeleteResult>");
    EXPECT_EQ(send("GET", "/bkt/b%26c").status, 404);
}

// A bucket name no bucket can have, or a bucket that does not exist, fails DeleteObjects
// as a whole, as it fails DeleteObject; nothing is deleted.
TEST_F(ObjectRoutes, DeleteObjectsOfABucketThatCannotBe) {
    ASSERT_EQ(send("PUT", "/bkt/k", "v").status, 200);
    const std::string doc = "<Delete><Object><Key>k</Key></Object></Delete>";
    // The first name is too short and the second has upper-case letters and an underscore, so both
    // are refused by their form. The third could exist, and only a lookup can tell that it does
    // not.
    const struct {
        const char* bucket;
        int status;
        const char* code;
    } cases[] = {
        {"pk", 400, "InvalidBucketName"},
        {"A_B", 400, "InvalidBucketName"},
        {"nobucket", 404, "NoSuchBucket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        const std::string bucket = c.bucket;
        // The single delete is asked first, so that both paths are held to the same code from the
        // table.
        EXPECT_EQ(send("DELETE", "/" + bucket + "/k").code(), c.code);
        Answer a = send("POST", "/" + bucket + "?delete", doc, {{"content-md5", md5_base64(doc)}});
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.code(), c.code) << a.body;
    }
    EXPECT_EQ(send("GET", "/bkt/k").body, "v");
}

// DeleteObjects as current SDKs send it: one x-amz-checksum-* header of the algorithm the
// client chose, often with x-amz-sdk-checksum-algorithm naming it, and no Content-MD5
// (the shapes of botocore 1.43, the AWS CLI 1.45 and the JavaScript SDK v3.1189). Each
// checksum is verified: a right one deletes, a wrong one is refused as an upload's is and
// deletes nothing; so is a body read as sent, without x-amz-content-sha256.
TEST_F(ObjectRoutes, DeleteObjectsTakeEveryVerifiedChecksum) {
    // The checksums below were taken over exactly these bytes. Any change here, even to white
    // space or the line break, makes each `right` value wrong.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Object><Key>gone</Key></Object>"
        "</Delete>";
    // Each wrong value still has the length its algorithm needs, 4, 20 or 32 bytes once decoded.
    // It is therefore refused as a digest that does not match, and not as a malformed header.
    const struct {
        const char* algorithm;  // as x-amz-sdk-checksum-algorithm names it
        const char* header;
        const char* right;  // base64 of the digest of `doc`
        const char* wrong;  // of another body
    } checksums[] = {
        {"CRC32", "x-amz-checksum-crc32", "XKM2ww==", "AAAAAA=="},
        {"CRC32C", "x-amz-checksum-crc32c", "SnXcjw==", "AAAAAA=="},
        {"SHA1", "x-amz-checksum-sha1",
         "sFvBJjSkz/Kn6qoca1ThS2eknd8=", "98O8HYCOBHMq32eZZczDTKeuNEE="},
        {"SHA256", "x-amz-checksum-sha256", "qksJM0luCCTh9lJlMBeLVF1aB25McKKdhYwP3obaVkA=",
         "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU="},
    };
    for (const auto& c : checksums) {
        for (const bool named : {true, false}) {
            for (const bool payload_hash : {true, false}) {
                for (const bool right : {true, false}) {
                    SCOPED_TRACE(std::string(c.header) + (named ? " named" : "") +
                                 (payload_hash ? "" : " without x-amz-content-sha256") +
                                 (right ? " right" : " wrong"));
                    // Stored anew for each of the 32 combinations, because the ones with a right
                    // checksum delete it.
                    ASSERT_EQ(send("PUT", "/bkt/gone", "v").status, 200);
                    std::vector<std::pair<std::string, std::string>> headers{
                        {"content-type", "application/xml"}, {c.header, right ? c.right : c.wrong}};
                    if (named) headers.emplace_back("x-amz-sdk-checksum-algorithm", c.algorithm);
                    // Without the header the payload is signed as unsigned.
                    Request req = signed_request(
                        "POST", "/bkt?delete", doc, headers,
                        payload_hash ? std::nullopt
                                     : std::optional<std::string>("UNSIGNED-PAYLOAD"));
                    // Taken off after signing. The server then has no payload hash to go by, and
                    // the checksum header is the only check on the body.
                    if (!payload_hash) req.headers.remove("x-amz-content-sha256");
                    Answer a = call(std::move(req));
                    if (right) {
                        ASSERT_EQ(a.status, 200) << a.body;
                        EXPECT_NE(a.body.find("<Deleted><Key>gone</Key></Deleted>"),
                                  std::string::npos)
                            << a.body;
                        EXPECT_EQ(send("GET", "/bkt/gone").status, 404);
                    } else {
                        EXPECT_EQ(a.status, 400) << a.body;
                        // The message names the algorithm of the header that was sent, also when
                        // x-amz-sdk-checksum-algorithm is absent, so it is derived from the
                        // checksum header itself.
                        EXPECT_EQ(a.code(), "BadDigest");
                        EXPECT_EQ(a.message(), std::string("The ") + c.algorithm +
                                                   " you specified did not match the calculated "
                                                   "checksum.");
                        EXPECT_EQ(send("GET", "/bkt/gone").body, "v");
                    }
                }
            }
        }
    }
}

// DeleteObjects on a runtime whose engine meets a failing disk of the set: each key answers
// what a DeleteObject of it would. A disk that cannot be reached, before the delete or
// while it runs, or a disk's I/O error is a 503 code the client retries on, never
// InternalError, and each such key's cause is logged with its key: the first
// kMaxKeyFaultsLogged keys one line each, then one line counting the rest. A key cut short
// because its client went away ends the request as the client's, with nothing logged.
TEST_F(ObjectRoutes, DeleteObjectsWithAFailingDisk) {
    using zendrova_io::IoError;
    using zendrova_io::OsErrorKind;
    using zendrova_storage::testing::FaultDisk;
    // Two above the limit, so that the last log line has to count more than one key.
    const size_t key_count = kMaxKeyFaultsLogged + 2;
    // Starting at 100 gives the keys the same length, so no key's text is contained in another's.
    const auto key = [](size_t i) { return "k" + std::to_string(100 + i); };
    std::string doc = "<Delete>";
    for (size_t i = 0; i < key_count; ++i) doc += "<Object><Key>" + key(i) + "</Key></Object>";
    doc += "</Delete>";
    // The operation decides when the fault strikes. stat_vol fails before anything is removed, so
    // the objects stay; delete_batch fails while the other disks are deleting, so what is left of
    // the objects is not checked.
    const struct {
        const char* what;
        const char* op;
        IoError error;
        int status;         // of the whole answer
        const char* code;   // of each key, when the answer is 200
        const char* text;   // in each key's message
        const char* cause;  // in each key's line of the log
        bool kept;          // the objects are still there
    } cases[] = {
        {"a disk whose node is down", "stat_vol",
         IoError::io_custom(OsErrorKind::ConnectionRefused, "connection refused"), 200,
         "ServiceUnavailable", "cannot be reached", "cannot be reached", true},
        {"a disk whose node goes down during the delete", "delete_batch",
         IoError::io_custom(OsErrorKind::ConnectionReset, "connection reset"), 200,
         "ServiceUnavailable", "cannot be reached", "cannot be reached", false},
        {"a disk's I/O error during the delete", "delete_batch", IoError::from_errno(EIO), 200,
         "ServiceUnavailable", "could not remove its copy; retry the delete", "Input/output error",
         false},
        {"a client that left", "delete_batch", IoError::io_kind(OsErrorKind::Cancelled),
         kClientClosedRequest, nullptr, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The round before may have removed the objects from some disks, so each case writes them
        // again through the fixture's healthy runtime.
        for (size_t i = 0; i < key_count; ++i) {
            ASSERT_EQ(send("PUT", "/bkt/" + key(i), "v").status, 200);
        }
        // The runtime whose engine reaches disk 3 of the set through the failing disk.
        zendrova_storage::ClusterConfig cc = same_set_config();
        zendrova_storage::BackendMap map;
        size_t d = 0;
        for (const zendrova_storage::DiskAddr& a : cc.all_disks()) {
            auto opened = zendrova_io::LocalFsBackend::open(cluster_.disk(d));
            ASSERT_TRUE(opened.has_value());
            // Compares the index and then moves on, so disk 3 alone falls through to be wrapped.
            // All six addresses get a backend, unlike a runtime that lacks a disk.
            if (d++ != 3) {
                map.emplace(a, std::make_shared<zendrova_io::LocalFsBackend>(std::move(*opened)));
                continue;
            }
            auto disk = std::make_shared<FaultDisk>(std::move(*opened));
            // Only the named operation fails, with the same error for each key; the others still
            // reach the real disk.
            disk->fail(c.op, c.error);
            map.emplace(a, std::move(disk));
        }
        std::vector<zendrova_io::LockPeerRef> peers{
            std::make_shared<LocalLockPeer>(LockServer::make())};
        std::vector<zendrova_io::Rc<zendrova_storage::DlockClient>> dlocks{
            zendrova_io::make_rc<zendrova_storage::DlockClient>(std::move(peers))};
        AppState failing(zendrova_io::make_rc<zendrova_storage::Engine>(
                             std::move(cc), std::move(dlocks), std::move(map), 1),
                         cluster_.make_auth(), cluster_.store());
        zendrova_io::http::Router router = build_router(failing, cluster_.config());

        ::testing::internal::CaptureStdout();
        // Sent to this runtime's own router, and not through the fixture's send, which would go
        // past the failing disk.
        Response r = drive(rt_, router.handle(signed_request("POST", "/bkt?delete", doc,
                                                             {{"content-md5", md5_base64(doc)}})));
        // The body is read before the capture ends, so anything logged while it is produced is in
        // the log as well.
        const std::string body = body_of(rt_, r);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status, c.status) << body;
        EXPECT_EQ(body.find("InternalError"), std::string::npos) << body;

        std::vector<std::string> faults;  // the log's lines of server faults
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("failed in the server") != std::string::npos) faults.push_back(line);
        }
        // For a client that left there must be no fault line at all, and no answer worth parsing,
        // so the round ends here.
        if (c.code == nullptr) {
            EXPECT_TRUE(faults.empty()) << log;
            continue;
        }
        pugi::xml_document parsed;
        ASSERT_TRUE(parsed.load_buffer(body.data(), body.size())) << body;
        size_t errors = 0;
        for (pugi::xml_node e : parsed.child("DeleteResult").children("Error")) {
            SCOPED_TRACE(e.child_value("Key"));
            // `errors` doubles as the index of the expected key, which also checks that the
            // entries keep the order of the request.
            EXPECT_EQ(key(errors), e.child_value("Key"));
            EXPECT_STREQ(e.child_value("Code"), c.code);
            EXPECT_NE(std::string(e.child_value("Message")).find(c.text), std::string::npos);
            ++errors;
        }
        EXPECT_EQ(errors, key_count) << body;
        // One line for each key up to the limit, plus the one that counts the rest.
        ASSERT_EQ(faults.size(), kMaxKeyFaultsLogged + 1) << log;
        for (size_t i = 0; i < kMaxKeyFaultsLogged; ++i) {
            EXPECT_NE(faults[i].find("request failed in the server"), std::string::npos);
            EXPECT_NE(faults[i].find(c.code), std::string::npos) << faults[i];
            EXPECT_NE(faults[i].find("\"" + key(i) + "\""), std::string::npos) << faults[i];
            // The log carries the disk's own cause, such as "Input/output error", while the
            // client's message for that case only asks for a retry.
            EXPECT_NE(faults[i].find(c.cause), std::string::npos) << faults[i];
        }
        EXPECT_NE(faults.back().find("more keys of the request failed in the server"),
                  std::string::npos);
        // The line ends with the number of keys not listed, 2 here, not with the total.
        EXPECT_TRUE(faults.back().ends_with(std::to_string(key_count - kMaxKeyFaultsLogged)))
            << faults.back();
        // The first key stands for the rest, read back through the fixture's runtime, whose disks
        // do not fail.
        if (c.kept) EXPECT_EQ(send("GET", "/bkt/" + key(0)).body, "v");
    }
}

// Keys are read from the document exactly: white space alone, or around a key, is the key.
TEST_F(ObjectRoutes, DeleteObjectsOfWhiteSpaceKeys) {
    // The carriage return is written as a character reference, since an XML parser turns a plain
    // one into a line feed and the key would be another. The last row mixes text and a CDATA
    // section, which must be joined into the one key " cdata ".
    const struct {
        const char* key;
        const char* path;    // percent-encoded
        const char* in_xml;  // as the document writes it
    } keys[] = {{" ", "%20", " "},
                {"  ", "%20%20", "  "},
                {" lead", "%20lead", " lead"},
                {"trail ", "trail%20", "trail "},
                {"\t\n", "%09%0A", "\t\n"},
                {"\r", "%0D", "&#13;"},
                {" cdata ", "%20cdata%20", " <![CDATA[cdata]]> "}};
    // White space between elements is layout and is ignored; only that inside a Key counts. The
    // indentation puts both kinds into the same document.
    std::string d = "<Delete>\n  <Quiet>true</Quiet>\n";
    for (const auto& k : keys) {
        ASSERT_EQ(send("PUT", std::string("/bkt/") + k.path, k.key).status, 200) << k.path;
        d += std::string("  <Object> <Key>") + k.in_xml + "</Key> </Object>\n";
    }
    d += "</Delete>";
    // Not listed in the document. If a white space key were trimmed to nothing or misread, this
    // object shows whether more than the listed keys was removed.
    ASSERT_EQ(send("PUT", "/bkt/kept", "v").status, 200);
    Answer r = send("POST", "/bkt?delete", d, {{"content-md5", md5_base64(d)}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Quiet reports failures only, so an empty result says that each key was deleted. A key that
    // was misread would look the same, as deleting a missing key succeeds, and so each one is
    // asked for again below.
    EXPECT_EQ(r.body, std::string(kXmlDeclaration) + "<DeleteResult/>");
    for (const auto& k : keys) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(send("GET", std::string("/bkt/") + k.path).status, 404);
    }
    EXPECT_EQ(send("GET", "/bkt/kept").body, "v");
}

}  // namespace
}  // namespace zendrovad::s3::testing
