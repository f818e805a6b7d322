/*
 * Pins the exact bytes of the S3 listing and bucket documents, and the timestamp text that goes
 * with them. A test fills in a result struct, encode() turns it into an XmlWriter, and doc()
 * consumes that writer to get the text. The text is then compared whole, so element order, omitted
 * elements and escaping all count. Arbitrary keys are instead parsed back with pugixml, since what
 * matters there is that the document parses and the key survives. The tests share constants but no
 * mutable state, so they can run in any order.
 */
#include "s3/documents/listing.h"
#include "s3/documents/time.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

namespace zendrovad::s3 {
namespace {

constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// The leading space lets this follow the root element's name directly; expected strings therefore
// go on with the ">" or "/>" that ends the root tag.
constexpr std::string_view kNs = R"( xmlns="http://s3.amazonaws.com/doc/2006-03-01/")";

// Takes the writer by value because finish() is called on an rvalue. A failed finish is recorded
// without ending the test, and the empty string returned then fails the caller's comparison as
// well.
std::string doc(XmlWriter w) {
    auto text = std::move(w).finish();
    EXPECT_TRUE(text.has_value()) << text.error();
    return text.has_value() ? *text : std::string();
}

// The fraction loses its trailing zeros but keeps its leading ones: 1120 ms gives ".12", 5 ms
// gives ".005", and a whole second has no fraction at all. 253402300799999 is the last millisecond
// of year 9999; from the next one up to UINT64_MAX, the result falls back to the epoch rather than
// a five-digit year.
TEST(Rfc3339, MillisecondsWithoutTrailingZeros) {
    const struct {
        uint64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1000, "1970-01-01T00:00:01Z"},
        {1001, "1970-01-01T00:00:01.001Z"},
        {1500, "1970-01-01T00:00:01.5Z"},
        {1120, "1970-01-01T00:00:01.12Z"},
        {5, "1970-01-01T00:00:00.005Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {1781353845123, "2026-06-13T12:30:45.123Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "1970-01-01T00:00:00Z"},
        {UINT64_MAX, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(rfc3339_from_ms(c.ms), c.text);
    }
}

TEST(ListingDocuments, V2ElementOrderAndGrouping) {
    ListBucketResult r;
    r.name = "b";
    // An empty prefix leaves out its element, whereas the empty continuation token set below is
    // still written, as <ContinuationToken/>.
    r.prefix = "";
    r.key_count = 3;
    r.max_keys = 1000;
    r.delimiter = "/";
    r.continuation_token = "";
    r.next_continuation_token = "c/";
    r.contents.push_back({"b", "1970-01-01T00:00:01.5Z", "\"e\"", 0, "STANDARD", std::nullopt});
    // Each common prefix gets a CommonPrefixes element of its own, after the Contents.
    r.common_prefixes = {{"a/"}, {"c/"}};
    r.is_truncated = true;
    EXPECT_EQ(doc(r.encode()),
              std::string(kDecl) + "<ListBucketResult" + std::string(kNs) +
                  "><Name>b</Name><KeyCount>3</KeyCount><MaxKeys>1000</MaxKeys>"
                  "<IsTruncated>true</IsTruncated><Delimiter>/</Delimiter>"
                  "<ContinuationToken/><NextContinuationToken>c/</NextContinuationToken>"
                  "<Contents><Key>b</Key><LastModified>1970-01-01T00:00:01.5Z</LastModified>"
                  "<ETag>\"e\"</ETag><Size>0</Size><StorageClass>STANDARD</StorageClass>"
                  "</Contents><CommonPrefixes><Prefix>a/</Prefix></CommonPrefixes>"
                  "<CommonPrefixes><Prefix>c/</Prefix></CommonPrefixes></ListBucketResult>");

    // With only these fields set, the count is written as 0 and truncation as false, while the
    // delimiter and both tokens are left out.
    ListBucketResult empty;
    empty.name = "b";
    empty.prefix = "p/";
    empty.max_keys = 1;
    EXPECT_EQ(doc(empty.encode()), std::string(kDecl) + "<ListBucketResult" + std::string(kNs) +
                                       "><Name>b</Name><Prefix>p/</Prefix><KeyCount>0</KeyCount>"
                                       "<MaxKeys>1</MaxKeys><IsTruncated>false</IsTruncated>"
                                       "</ListBucketResult>");
}

TEST(ListingDocuments, V1WithOwnerAndMarkers) {
    ListBucketResultV1 r;
    r.name = "b";
    r.marker = "m";
    // The ampersand must come out as &amp; in NextMarker and Key alike, while the quotes of an
    // ETag stay as they are in element text.
    r.next_marker = "k&1";
    r.max_keys = 2;
    r.is_truncated = true;
    r.contents.push_back(
        {"k&1", "1970-01-01T00:00:00Z", "\"\"", 7, "STANDARD", Owner{"zendrova", "zendrova"}});
    EXPECT_EQ(doc(r.encode()),
              std::string(kDecl) + "<ListBucketResult" + std::string(kNs) +
                  "><Name>b</Name><Marker>m</Marker><NextMarker>k&amp;1</NextMarker>"
                  "<MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated><Contents><Key>k&amp;1</Key>"
                  "<LastModified>1970-01-01T00:00:00Z</LastModified><ETag>\"\"</ETag>"
                  "<Size>7</Size><StorageClass>STANDARD</StorageClass><Owner><ID>zendrova</ID>"
                  "<DisplayName>zendrova</DisplayName></Owner></Contents></ListBucketResult>");
}

// Keys may hold any UTF-8, control characters included: the documents stay well-formed
// XML, and text XML can carry comes back as it went in.
TEST(ListingDocuments, AnyKeyLeavesWellFormedXml) {
    // The key with a NUL is given its length, 5, because a plain literal would end at the NUL. The
    // carriage returns matter too: an XML parser turns a raw CR or CRLF into LF, so those keys
    // come back unchanged only if CR is written as a character reference.
    const std::string keys[] = {"a<b>&c",
                                "quote\"apos'",
                                "tab\tnl\nend",
                                "cr\rcrlf\r\n",
                                "\xef\xbf\xbe nonchar",
                                "bell\x07nul",
                                std::string("nul\0x", 5),
                                "esc\x1b[0m",
                                "\xc3\xbc/\xe6\x97\xa5",
                                "bad\xff\xfeutf8",
                                "]]>"};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        ListBucketResult r;
        r.name = "b";
        // The key goes through the prefix, the object key and the common prefix, so each of these
        // places has to keep the document well-formed.
        r.prefix = key;
        r.contents.push_back({key, "t", "\"e\"", 1, "STANDARD", std::nullopt});
        r.common_prefixes.push_back({key + "/"});
        const std::string text = doc(r.encode());
        pugi::xml_document parsed;
        ASSERT_TRUE(parsed.load_buffer(text.data(), text.size())) << text;
        const std::string back =
            parsed.child("ListBucketResult").child("Contents").child("Key").text().as_string();
        // The byte set also needs its explicit length to include the NUL. U+FFFE is encoded as EF
        // BF BE, which contains none of the listed bytes, so that key is recognised by its ending
        // instead.
        const bool xml_safe =
            key.find_first_of(std::string("\x07\x1b\xff\xfe\0", 5)) == std::string::npos &&
            !key.ends_with("nonchar");
        EXPECT_EQ(xml_carries(key), xml_safe);
        // A key that XML cannot carry only has to leave a document that parses; its text is not
        // expected to come back.
        if (xml_safe) {
            EXPECT_EQ(back, key);
        }
    }
}

TEST(BucketDocuments, BucketsLocationAndVersioning) {
    // An empty account still gets its Buckets element, self-closed.
    ListAllMyBucketsResult none;
    EXPECT_EQ(doc(none.encode()), std::string(kDecl) + "<ListAllMyBucketsResult" +
                                      std::string(kNs) + "><Buckets/></ListAllMyBucketsResult>");
    ListAllMyBucketsResult two{{{"a-b", "1970-01-01T00:00:00Z"}, {"ab", "2000-02-29T00:00:00Z"}}};
    EXPECT_EQ(
        doc(two.encode()),
        std::string(kDecl) + "<ListAllMyBucketsResult" + std::string(kNs) +
            "><Buckets><Bucket><Name>a-b</Name><CreationDate>1970-01-01T00:00:00Z"
            "</CreationDate></Bucket><Bucket><Name>ab</Name><CreationDate>"
            "2000-02-29T00:00:00Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>");

    EXPECT_EQ(doc(LocationConstraint{"eu-west-3"}.encode()),
              std::string(kDecl) + "<LocationConstraint" + std::string(kNs) +
                  ">eu-west-3</LocationConstraint>");

    using zendrova_io::VersioningStatus;
    // The body is whatever follows the namespace: an unversioned bucket has no Status element, so
    // its root closes itself with "/>".
    const struct {
        VersioningStatus status;
        std::string body;
    } cases[] = {
        {VersioningStatus::Unversioned, "/>"},
        {VersioningStatus::Enabled, "><Status>Enabled</Status></VersioningConfiguration>"},
        {VersioningStatus::Suspended, "><Status>Suspended</Status></VersioningConfiguration>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(doc(VersioningConfiguration::for_status(c.status).encode()),
                  std::string(kDecl) + "<VersioningConfiguration" + std::string(kNs) + c.body);
    }
}

}  // namespace
}  // namespace zendrovad::s3
