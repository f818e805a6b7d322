/*
 * Checks how a failure becomes what an S3 client sees: status, code, message and the XML document
 * that carries them. An engine, I/O or authorization error is wrapped in an AppError, s3_status()
 * reduces it to an S3Status, and into_response() renders the error document. The tests for
 * map_storage and the server fault log go below that wrapper and work on StorageError directly.
 * The last tests drive XmlWriter and Xml alone, both for good documents and for misuse. Many tests
 * walk a table of cases in one loop, so a new kind of error usually needs just one more row.
 */
#include "zendrova_io/log.h"
#include "zendrova_io/stream/memory_budget.h"
#include "zendrovad/s3/error.h"
#include "zendrovad/s3/xml.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <string>

namespace zendrovad::s3 {
namespace {

using zendrova_io::IoError;
using zendrova_io::OsErrorKind;
using zendrova_storage::StorageError;

// The declaration is followed directly by the root element, with no newline between them, so
// expected documents are built as kDecl plus the rest.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Copies the body into an owned string, so the result can be compared or kept without depending on
// the response's buffer.
std::string body_of(const zendrova_io::http::Response& r) {
    return std::string(r.body.bytes().as_string_view());
}

// The message and the status with its code come from two separate calls on AuthError, so each row
// pins both. Several rows share a code: a missing Authorization header and an expired presigned
// URL are both 403 AccessDenied, and only the message tells them apart.
TEST(AuthErrorTest, MessagesCodesAndStatuses) {
    const struct {
        AuthError error;
        std::string_view message;
        int status;
        std::string_view code;
    } cases[] = {
        {AuthError::MissingAuthorization{}, "missing Authorization header", 403, "AccessDenied"},
        {AuthError::MalformedAuthorization{"Credential field missing"},
         "malformed Authorization header: Credential field missing", 400,
         "AuthorizationHeaderMalformed"},
        {AuthError::MissingAmzDate{}, "missing x-amz-date", 400, "AuthorizationHeaderMalformed"},
        {AuthError::MalformedAmzDate{"non-ASCII"}, "malformed x-amz-date: non-ASCII", 400,
         "AuthorizationHeaderMalformed"},
        {AuthError::RequestTimeTooSkewed{}, "request timestamp outside allowed 15-minute skew", 403,
         "RequestTimeTooSkewed"},
        {AuthError::MissingContentSha256{}, "missing x-amz-content-sha256", 400,
         "MissingContentSHA256"},
        {AuthError::UnsupportedContentSha256{"unsigned-payload"},
         "unsupported x-amz-content-sha256 value: unsigned-payload", 400, "InvalidRequest"},
        {AuthError::UnrecognizedAccessKey{"AKID"}, "access key AKID is not recognized", 403,
         "InvalidAccessKeyId"},
        {AuthError::SignatureMismatch{}, "signature mismatch", 403, "SignatureDoesNotMatch"},
        {AuthError::RegionMismatch{"eu-west-1", "us-east-1"},
         R"(scope region "eu-west-1" does not match server region "us-east-1")", 400,
         "AuthorizationHeaderMalformed"},
        {AuthError::RegionMismatch{R"(a"b\c)", "r"},
         R"(scope region "a\"b\\c" does not match server region "r")", 400,
         "AuthorizationHeaderMalformed"},
        {AuthError::ServiceMismatch{"ec2"}, R"(scope service "ec2" is not "s3")", 400,
         "AuthorizationHeaderMalformed"},
        {AuthError::MissingDecodedContentLength{},
         "missing x-amz-decoded-content-length for streaming body", 400, "InvalidRequest"},
        {AuthError::ChunkSignatureMismatch{}, "chunk signature mismatch", 403,
         "SignatureDoesNotMatch"},
        {AuthError::Signer{"sign: boom"}, "internal signer error: sign: boom", 500,
         "InternalError"},
        {AuthError::PresignedAlgorithm{"AWS4-HMAC-SHA1"},
         R"(presigned URL X-Amz-Algorithm must be AWS4-HMAC-SHA256, got "AWS4-HMAC-SHA1")", 400,
         "InvalidRequest"},
        {AuthError::MalformedPresigned{"X-Amz-Date missing"},
         "malformed presigned URL: X-Amz-Date missing", 400, "AuthorizationQueryParametersError"},
        {AuthError::PresignedExpiresOutOfRange{0},
         "presigned URL X-Amz-Expires 0 out of range (1..=604800)", 400,
         "AuthorizationQueryParametersError"},
        {AuthError::PresignedExpired{}, "presigned URL has expired", 403, "AccessDenied"},
    };
    for (const auto& c : cases) {
        // The rows run through the same expectations, so a failure's line number does not say
        // which row broke; the trace adds the row's message.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
        const auto [status, code] = c.error.status_and_code();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(code, c.code);
    }
}

TEST(AuthErrorTest, QuotedTextsEscapeControlCharacters) {
    EXPECT_EQ(quote_text(""), R"("")");
    EXPECT_EQ(quote_text("a\tb\nc\rd"), R"("a\tb\nc\rd")");
    // The explicit length 3 is needed because the text starts with a NUL: built from the bare
    // literal, the view would stop there and be empty.
    EXPECT_EQ(quote_text(std::string_view("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
    EXPECT_EQ(quote_text("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

// Rows are given as StorageError, IoError, AuthError or AppError values and converted to AppError
// in the table, so the conversions are exercised along with the mapping. An empty expected message
// means the text is not compared with the row, not that the answer has no text.
TEST(AppErrorTest, StorageMappingAndTextVariants) {
    const struct {
        AppError error;
        int status;
        std::string_view code;
        std::string_view message;
    } cases[] = {
        {StorageError::bucket_not_found("b"), 404, "NoSuchBucket", "bucket not found: b"},
        {StorageError::bucket_exists("b"), 409, "BucketAlreadyExists", ""},
        {StorageError::bucket_not_empty("b"), 409, "BucketNotEmpty", ""},
        {StorageError::object_not_found("b", "k"), 404, "NoSuchKey", "object not found: b/k"},
        {StorageError::version_not_found("b", "k", "v"), 404, "NoSuchVersion", ""},
        {StorageError::invalid_bucket_name("B"), 400, "InvalidBucketName", ""},
        {StorageError::invalid_object_key("k"), 400, "InvalidObjectName", ""},
        {StorageError::lock_timeout("r"), 503, "SlowDown", ""},
        {StorageError::lock_lost("r"), 503, "SlowDown", ""},
        {StorageError::inconsistent_metadata("b", "k", "d"), 503, "ServiceUnavailable", ""},
        {StorageError::insufficient_online_drives("b", "k", "d"), 503, "ServiceUnavailable", ""},
        {IoError::decode("sha256 mismatch"), 500, "InternalError",
         "We encountered an internal error. Please try again."},
        {IoError::io_kind(OsErrorKind::UnexpectedEof), 500, "InternalError",
         "We encountered an internal error. Please try again."},
        // Out of descriptors is the node being busy, whichever disk noticed it.
        {IoError::from_errno(EMFILE), 503, "SlowDown", ""},
        {IoError::from_errno(ENFILE), 503, "SlowDown", ""},
        {IoError::from_errno(EIO), 500, "InternalError",
         "We encountered an internal error. Please try again."},
        {AppError::BadRequest{"bad version"}, 400, "BadRequest", "bad version"},
        {AppError::MalformedRequest{"no route matches method+path"}, 400, "MalformedRequest",
         "no route matches method+path"},
        {AppError::NotImplemented{"later"}, 501, "NotImplemented", "later"},
        {AppError::InvalidDigest{"md5?"}, 400, "InvalidDigest", "md5?"},
        {AppError::BadDigest{"md5!"}, 400, "BadDigest", "md5!"},
        {AuthError::SignatureMismatch{}, 403, "SignatureDoesNotMatch", "signature mismatch"},
    };
    for (const auto& c : cases) {
        // Computed before the trace because the answer's own message labels the row.
        const S3Status s = c.error.s3_status();
        SCOPED_TRACE(s.message);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(s.message, c.message);
        }
        // Covers the client-side rows whose message column is blank: bucket_exists answers 409, so
        // its text must equal the engine's message. Answers of 500 and above are left out, since
        // their text may be a fixed one in place of the engine's.
        if (const auto* se = c.error.as<StorageError>(); se && s.status < 500) {
            EXPECT_EQ(s.message, se->message());
        }
    }
}

// Every engine error kind a client can meet, with the answer it gets: the client's faults
// under their own codes and the engine's text; failures inside the server under a fixed
// text that names no disk, path or platform error (no "io: io: …" chain).
TEST(AppErrorTest, EngineErrorKindsAnswerWithTheirOwnCodes) {
    constexpr std::string_view kInternal = "We encountered an internal error. Please try again.";
    constexpr std::string_view kGone =
        "The client closed the connection before the answer was ready.";
    // Unlike the table above, each row here states its full message, and all three answer columns
    // are compared. Limits are probed one step outside: part number 10001 against a maximum of
    // 10000, and a size of 5497558138881 against 5497558138880, which is 5 * 2^40.
    const struct {
        StorageError error;
        int status;
        std::string_view code;
        std::string_view message;
    } cases[] = {
        {StorageError::no_such_upload("b", "k", "u1"), 404, "NoSuchUpload",
         "no such upload u1 for b/k"},
        {StorageError::invalid_part_number(10001), 400, "InvalidArgument",
         "partNumber must be in 1..=10000, got 10001"},
        {StorageError::invalid_part(2, "etag mismatch: client \"a\", server \"b\""), 400,
         "InvalidPart", "invalid part 2: etag mismatch: client \"a\", server \"b\""},
        {StorageError::invalid_part_order(1, 2), 400, "InvalidPartOrder",
         "parts must be ascending by part_number (got 1 after 2)"},
        {StorageError::entity_too_small(1, 4), 400, "EntityTooSmall",
         "part 1 below 5 MiB minimum (got 4 bytes)"},
        {StorageError::quorum_lost("b", "k", "3 of 4 disks committed, 4 needed"), 503,
         "ServiceUnavailable", "quorum lost for b/k: 3 of 4 disks committed, 4 needed"},
        {StorageError::insufficient_online_drives("b", "k", "disk 9 of the set cannot be reached"),
         503, "ServiceUnavailable",
         "insufficient online drives for b/k: disk 9 of the set cannot be reached"},
        {StorageError::key_conflict("b", "p/c", "p"), 400, "InvalidObjectName",
         "object key p/c cannot be stored: the object p is in its way (keys do not nest)"},
        {StorageError::key_too_long("k"), 400, "KeyTooLongError",
         "object key too long to store: a segment between slashes may hold at most 255 bytes"},
        {StorageError::entity_too_large(5497558138881, 5497558138880), 400, "EntityTooLarge",
         "Your proposed upload exceeds the maximum allowed object size."},
        {StorageError::invalid_object_key("a//b"), 400, "InvalidObjectName",
         "invalid object key: a//b"},
        {IoError::from_errno(EIO), 500, "InternalError", kInternal},
        {IoError::io_custom(OsErrorKind::ConnectionRefused, "connect failed: refused"), 500,
         "InternalError", kInternal},
        {StorageError::body_failed(IoError::io_custom(OsErrorKind::Other, "source broke")), 500,
         "InternalError", kInternal},
        // The client went away: a local disk's cancelled read, a peer call cancelled in the
        // internode client, a budget wait cancelled. None is a server fault.
        {IoError::from_errno(ECANCELED), kClientClosedRequest, "ClientClosedRequest", kGone},
        {IoError::io_custom(OsErrorKind::Cancelled, "request cancelled"), kClientClosedRequest,
         "ClientClosedRequest", kGone},
        {zendrova_io::response_memory_cancelled(), kClientClosedRequest, "ClientClosedRequest",
         kGone},
    };
    for (const auto& c : cases) {
        // Labels the row with the engine's text, because several rows share the same answer text
        // and could not be told apart by it.
        SCOPED_TRACE(c.error.message());
        const S3Status s = map_storage(c.error);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.message, c.message);
        // Kept apart from the exact comparison so that a row whose expected text itself contained
        // the "io: " chain would still fail.
        EXPECT_EQ(s.message.find("io: "), std::string::npos);
    }
}

// An error answered with a 5xx status about one object is logged with the code the
// client was given, the engine's own text, the bucket and the key, on one line whatever
// the key holds; a client's fault, or a client that left, is not logged.
TEST(AppErrorTest, ServerFaultsAboutAnObjectAreLoggedWithIt) {
    // The log filter is shared by the whole process. It must let warnings through here, whatever
    // the environment asks for, or the rows expected to log would capture nothing.
    zendrova_io::log::configure(*zendrova_io::log::Filter::parse("warn"), false);
    const struct {
        const char* what;
        StorageError error;
        bool logged;
    } cases[] = {
        {"a disk's I/O error", IoError::from_errno(EIO), true},
        {"a set that cannot be reached",
         StorageError::insufficient_online_drives("b", "k", "disk 2 of the set cannot be reached"),
         true},
        {"a lost lock", StorageError::lock_lost("obj:b/k"), true},
        {"a key no object can have", StorageError::invalid_object_key("a//b"), false},
        {"a client that left", IoError::io_kind(OsErrorKind::Cancelled), false},
    };
    // Holds a real carriage return and newline, which would split the log record if the key were
    // written raw.
    const std::string key = "line\r\nbreak";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer is worked out first because the log line repeats the code the client was
        // given.
        const S3Status answer = map_delete_failure(c.error);
        // Capture wraps just the logging call, so the text holds nothing else. Each capture must
        // be ended before the next row starts one, as GoogleTest allows a single stdout capture at
        // a time.
        testing::internal::CaptureStdout();
        log_server_fault(answer, c.error, "b", key);
        const std::string log = testing::internal::GetCapturedStdout();
        if (!c.logged) {
            EXPECT_EQ(log, "");
            continue;
        }
        // A record ends in one newline. If the key's own newline leaked through unescaped, the
        // count would be 2.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        // Searches instead of comparing the whole line, so whatever precedes the level is not
        // pinned. The newline closing the expected text still proves that nothing follows the key.
        EXPECT_NE(log.find(" WARN zendrovad::s3: request failed in the server code=" +
                           std::string(answer.code) + " error=" + c.error.message() +
                           " bucket=b key=\"line\\r\\nbreak\"\n"),
                  std::string::npos)
            << log;
    }
    // Puts the filter back for tests that run later in the same process. The loop uses only
    // non-fatal expectations, so this is reached even when a row fails; an ASSERT in the loop
    // could return early and skip it.
    zendrova_io::log::configure_from_env();
}

// Both failures answer 400, so a client can tell them apart only by the code. The wording is left
// free, but it must not be empty.
TEST(AppErrorTest, BodyFailuresAreTheClients) {
    const struct {
        AppError error;
        std::string_view code;
    } cases[] = {
        {AppError::RequestTimeout{}, "RequestTimeout"},
        {AppError::IncompleteBody{}, "IncompleteBody"},
    };
    for (const auto& c : cases) {
        const S3Status s = c.error.s3_status();
        SCOPED_TRACE(s.message);
        EXPECT_EQ(s.status, 400);
        EXPECT_EQ(s.code, c.code);
        EXPECT_FALSE(s.message.empty());
    }
}

// In element text only <, > and & are escaped, while both kinds of quote stay as they are. The
// empty Resource element is part of the expected bytes.
TEST(AppErrorTest, ResponseIsTheErrorDocumentByteForByte) {
    auto r = AppError(StorageError::object_not_found("photos", "a<b>&\"c'.jpg")).into_response();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers.get("content-type"), "application/xml");
    // The content type is the only header set at this stage; a header added in into_response()
    // would fail here.
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(body_of(r),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code>"
              "<Message>object not found: photos/a&lt;b&gt;&amp;\"c'.jpg</Message>"
              "<Resource/></Error>");

    auto skew = AppError(AuthError::RequestTimeTooSkewed{}).into_response();
    EXPECT_EQ(skew.status, 403);
    EXPECT_EQ(body_of(skew),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>RequestTimeTooSkewed"
              "</Code><Message>request timestamp outside allowed 15-minute skew</Message>"
              "<Resource/></Error>");
    EXPECT_EQ(kDecl.size(), 38u);
}

// Keys and echoed header values may hold anything; the document must still parse and
// carry the printable part of the text unchanged.
TEST(AppErrorTest, DocumentStaysWellFormedForControlCharactersAndBadUtf8) {
    // The explicit lengths keep embedded NULs: without the 3, "a\0b" would end after the a. The
    // other entries cover bytes that never occur in UTF-8, an overlong form, an encoded surrogate,
    // U+FFFF, markup that could end or open a construct, and the whitespace controls XML permits.
    const std::string nasty[] = {
        std::string("k\x01\x02\x1f\x7f", 5),
        std::string("a\0b", 3),
        "\xff\xfe raw",
        "\xC0\xAF overlong",
        "\xED\xA0\x80 surrogate",
        "\xEF\xBF\xBF nonchar",
        "]]> <!-- & --> <?pi?>",
        "tab\tlf\ncr\r",
    };
    for (const std::string& key : nasty) {
        SCOPED_TRACE(testing::PrintToString(key));
        const std::string doc = encode_error_xml("NoSuchKey", "object not found: b/" + key);
        pugi::xml_document parsed;
        // The encoding is stated so that the parser reads the bytes as UTF-8 instead of detecting
        // an encoding from them.
        const pugi::xml_parse_result ok =
            parsed.load_buffer(doc.data(), doc.size(), pugi::parse_default, pugi::encoding_utf8);
        ASSERT_TRUE(ok) << ok.description() << ": " << doc;
        // Parsing alone does not settle this, because pugixml does not reject every character XML
        // forbids. Below 0x20, XML 1.0 allows only tab, newline and carriage return.
        for (char c : doc) {
            // Where char is signed, a UTF-8 byte such as 0xEF would be negative and fail the range
            // check; the cast makes it 239.
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE(u >= 0x20 || c == '\t' || c == '\n' || c == '\r') << int(u);
        }
        EXPECT_STREQ(parsed.child("Error").child_value("Code"), "NoSuchKey");
    }
    // A replaced character becomes U+FFFD; the rest of the text stays.
    EXPECT_EQ(encode_error_xml("C", std::string("a\x01z", 3)),
              std::string(kDecl) +
                  "<Error><Code>C</Code><Message>a\xEF\xBF\xBDz</Message>"
                  "<Resource/></Error>");
}

// Calls to start() and end() nest, and end() takes no name because it closes the innermost open
// element. An element without content collapses to the short form whether it came from element()
// with empty text or from start() followed at once by end().
TEST(XmlWriterTest, WritesCompactDocuments) {
    XmlWriter w;
    w.start("ListBucketResult", {{"xmlns", "http://s3.amazonaws.com/doc/2006-03-01/"}});
    w.element("Name", "b&\"q\"");
    w.element("Prefix", "");
    w.start("CommonPrefixes");
    w.end();
    w.start("Contents");
    w.element("Key", "<k>");
    w.end();
    w.end();
    // Finishing consumes the writer and yields either the document or an error, so success is
    // asserted before the result is dereferenced.
    auto doc = std::move(w).finish();
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(*doc, std::string(kDecl) +
                        R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
                        R"(<Name>b&amp;"q"</Name><Prefix/><CommonPrefixes/>)"
                        R"(<Contents><Key>&lt;k&gt;</Key></Contents></ListBucketResult>)");

    // Inside an attribute a double quote would end the value, so it becomes &quot; here, although
    // element text above keeps it.
    XmlWriter attr;
    attr.start("R", {{"a", "x\"y<"}});
    attr.end();
    EXPECT_EQ(*std::move(attr).finish(), std::string(kDecl) + R"(<R a="x&quot;y&lt;"/>)");
}

// The building calls report nothing themselves; a fault shows up when the writer is turned into a
// response. "left open" and "no root" can only be noticed at that point, since a later call could
// still have completed the document.
TEST(XmlWriterTest, FaultsAreReportedAndAnsweredAsEncodeFailure) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each receives a
        // fresh writer, so no fault carries over to the next row.
        void (*build)(XmlWriter&);
    } cases[] = {
        {"bad name", [](XmlWriter& w) { w.element("a b", "x"); }},
        {"unbalanced end", [](XmlWriter& w) { w.end(); }},
        {"left open", [](XmlWriter& w) { w.start("A"); }},
        {"no root", [](XmlWriter&) {}},
        {"two roots", [](XmlWriter& w) { w.element("A", "1"), w.element("B", "2"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlWriter w;
        c.build(w);
        auto r = Xml(std::move(w)).into_response();
        EXPECT_EQ(r.status, 500);
        // The body is this fixed text alone, so no half-built document reaches the client.
        EXPECT_EQ(body_of(r), "xml encode failure");
    }
    // The counterpart to the faults: one complete root element gives 200 with the XML content
    // type, which shows that the 500 above comes from the misuse.
    XmlWriter ok;
    ok.element("A", "1");
    auto r = Xml(std::move(ok)).into_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "application/xml");
    EXPECT_EQ(body_of(r), std::string(kDecl) + "<A>1</A>");
}

}  // namespace
}  // namespace zendrovad::s3
