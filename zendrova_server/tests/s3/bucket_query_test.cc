/*
 * Checks how the bucket handlers read a query string and shape a listing, by direct function calls
 * with no server or storage. The query tests feed raw strings to BucketQuery::decode and
 * unimplemented_subresource, then compare the decoded fields, the 400 response or the refusal
 * message. The listing tests follow the order a page is built in: rollup_entries folds sorted
 * objects into prefixes and objects, cut_page takes one page out of them, and object_to_xml
 * renders an object. Most tests are tables whose loops name the current case through SCOPED_TRACE.
 */
#include "s3/handlers/bucket_query.h"

#include "s3/handlers/buckets.h"
#include "s3/handlers/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendrovad::s3 {
namespace {

using zendrova_storage::ObjectInfo;

// Copies the bytes into a string of its own, so the text does not depend on the response staying
// alive.
std::string body_text(const zendrova_io::http::Response& r) {
    return std::string(r.body.bytes().as_string_view());
}

TEST(BucketQuery, DecodesTheTenKeys) {
    // A bare key such as "versioning" decodes to an empty string, the same as "versioning=".
    // "%2B7" becomes "+7" and still parses as 7. The unknown key "other" may appear twice,
    // although a repeated known key is refused.
    auto q = BucketQuery::decode(
        "versioning&prefix=a+b%2Fc%20d&max-keys=%2B7&delimiter=&list-type=2&continuation-token=t"
        "&start-after=s&marker=m&force=false&location=x&other=1&other=2");
    ASSERT_TRUE(q.has_value()) << body_text(q.error());
    EXPECT_EQ(q->versioning, "");
    EXPECT_EQ(q->prefix, "a+b/c d");  // "+" is a plus, as the signature reads it
    EXPECT_EQ(q->max_keys, 7u);
    EXPECT_EQ(q->delimiter, "");
    EXPECT_EQ(q->list_type, "2");
    EXPECT_EQ(q->continuation_token, "t");
    EXPECT_EQ(q->start_after, "s");
    EXPECT_EQ(q->marker, "m");
    EXPECT_EQ(q->force, "false");
    EXPECT_EQ(q->location, "x");

    auto none = BucketQuery::decode(std::nullopt);
    ASSERT_TRUE(none.has_value());
    // Absent keys stay nullopt, which keeps them distinct from keys that are present but empty.
    EXPECT_FALSE(none->versioning || none->prefix || none->max_keys);
    auto eq = BucketQuery::decode("versioning=");
    ASSERT_TRUE(eq.has_value());
    EXPECT_EQ(eq->versioning, "");
}

TEST(BucketQuery, RefusedWithPlainText400) {
    // The text is compared whole, so the key name and the reason are both fixed. 4294967296 is
    // 2^32, one past what 32 unsigned bits hold. A duplicate is refused even if one of the two has
    // no value, as in "force&force=true".
    const struct {
        const char* query;
        const char* text;
    } cases[] = {
        {"max-keys=abc",
         "Failed to deserialize query string: max-keys: invalid digit found in string"},
        {"max-keys=-1",
         "Failed to deserialize query string: max-keys: invalid digit found in string"},
        {"max-keys=",
         "Failed to deserialize query string: max-keys: cannot parse integer from empty string"},
        {"max-keys=4294967296",
         "Failed to deserialize query string: max-keys: number too large to fit in target type"},
        {"prefix=a&prefix=b", "Failed to deserialize query string: duplicate field `prefix`"},
        {"force&force=true", "Failed to deserialize query string: duplicate field `force`"},
        {"max-keys=1&max-keys=2", "Failed to deserialize query string: duplicate field `max-keys`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto q = BucketQuery::decode(c.query);
        ASSERT_FALSE(q.has_value());
        EXPECT_EQ(q.error().status, 400);
        EXPECT_EQ(q.error().headers.get("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(body_text(q.error()), c.text);
    }
    // 2^32 - 1 is the largest value accepted. Decoding does not apply the page limit;
    // effective_max_keys does that separately.
    auto max = BucketQuery::decode("max-keys=4294967295");
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(max->max_keys, 4294967295u);
}

TEST(BucketQuery, FirstUnimplementedSubresourceByDecodedKey) {
    // The first offending key in query order decides, so swapping "acl" and "tagging" changes the
    // message. Served keys are passed over: "versioning&acl" reports the ACL. Only keys count, so
    // "prefix=acl" passes. The same key can be judged by listing version: "marker" is refused with
    // list-type=2 and accepted without it.
    const struct {
        const char* query;
        const char* message;  // nullptr: none
    } cases[] = {
        {"acl", "GetBucketAcl is not implemented"},
        {"acl=1", "GetBucketAcl is not implemented"},
        {"acl&tagging", "GetBucketAcl is not implemented"},
        {"tagging&acl", "GetBucketTagging is not implemented"},
        {"list-type=2&tagging", "GetBucketTagging is not implemented"},
        {"prefix=acl&uploads", "ListMultipartUploads is not implemented"},
        {"versions", "ListObjectVersions is not implemented"},
        {"intelligent-tiering", "ListBucketIntelligentTieringConfigurations is not implemented"},
        {"object-lock=", "GetObjectLockConfiguration is not implemented"},
        // Keys are read as the signature reads them.
        {"%61cl", "GetBucketAcl is not implemented"},
        {"%61%63%6C", "GetBucketAcl is not implemented"},
        // A key that selects nothing is a parameter the listing does not read.
        {"ACL", "ListObjects with ACL is not implemented"},
        {"list-type=2&marker=m", "ListObjectsV2 with marker is not implemented"},
        {"location&versioning",
         "GetBucketLocation and GetBucketVersioning cannot be asked for in one request"},
        {"versioning&acl", "GetBucketAcl is not implemented"},
        {"=x", "ListObjects with an empty query key is not implemented"},
        {"prefix=acl", nullptr},
        {"list-type=2&prefix=a&delimiter=%2F&max-keys=3&continuation-token=t&start-after=s"
         "&encoding-type=url&fetch-owner=false&x-id=ListObjectsV2",
         nullptr},
        {"prefix=a&delimiter=/&marker=m&max-keys=1&encoding-type=url", nullptr},
        {"location&x-id=GetBucketLocation", nullptr},
        {"", nullptr},
        {"&&", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto got = unimplemented_subresource(c.query);
        if (c.message == nullptr) {
            EXPECT_FALSE(got.has_value()) << got->message();
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->message(), c.message);
        }
    }
}

TEST(BucketQuery, ForceOnlyWhenAskedFor) {
    // Force needs the exact key with an empty value or "true" in either case shown. Other values,
    // "1" and "yes" included, decode without error but do not force, and "forced" is a different
    // key.
    const struct {
        const char* query;
        bool force;
    } cases[] = {{"", false},          {"force", true},      {"force=", true},
                 {"force=true", true}, {"force=TRUE", true}, {"force=false", false},
                 {"force=1", false},   {"force=yes", false}, {"forced", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto q = BucketQuery::decode(c.query);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(force_requested(*q), c.force);
    }
}

// The value is held within 1 to 1000: absent means 1000, 0 is raised to 1 and 5000 is lowered to
// 1000.
TEST(Listing, EffectiveMaxKeys) {
    EXPECT_EQ(effective_max_keys(std::nullopt), 1000u);
    EXPECT_EQ(effective_max_keys(0), 1u);
    EXPECT_EQ(effective_max_keys(7), 7u);
    EXPECT_EQ(effective_max_keys(1000), 1000u);
    EXPECT_EQ(effective_max_keys(5000), 1000u);
}

// Sets only the name of each object. Callers pass names in byte order, as a listing would deliver
// them.
std::vector<ObjectInfo> objects(std::initializer_list<const char*> names) {
    std::vector<ObjectInfo> out;
    for (const char* n : names) out.push_back(ObjectInfo{.name = n});
    return out;
}

// Flattens entries into comparable strings: "P:" marks a rolled-up prefix and "O:" an object, so a
// prefix and an object with the same name cannot be confused.
std::vector<std::string> names(const std::vector<ListEntry>& entries) {
    std::vector<std::string> out;
    for (const ListEntry& e : entries) {
        out.push_back((std::holds_alternative<std::string>(e) ? "P:" : "O:") +
                      std::string(entry_name(e)));
    }
    return out;
}

TEST(Listing, RollupGroupsConsecutiveKeys) {
    // The delimiter is looked for after the prefix: with "photos/", "photos/2024/x.jpg" becomes
    // "photos/2024/" while "photos/a" stays an object. A longer delimiter is kept whole, so
    // "a--b--c" and "a--d" both give "a--". A key outside the prefix, "x/y" under "q", comes
    // through as a plain object.
    const struct {
        std::vector<ObjectInfo> objects;
        const char* prefix;
        const char* delimiter;
        std::vector<std::string> want;
    } cases[] = {
        {objects({"a/1", "a/2", "b"}), "", "/", {"P:a/", "O:b"}},
        {objects({"a/1", "b", "c/2"}), "", "/", {"P:a/", "O:b", "P:c/"}},
        {objects({"a/x", "a0"}), "", "/", {"P:a/", "O:a0"}},
        {objects({"photos/2024/x.jpg", "photos/a"}),
         "photos/",
         "/",
         {"P:photos/2024/", "O:photos/a"}},
        {objects({"a--b--c", "a--d", "ab"}), "", "--", {"P:a--", "O:ab"}},
        {objects({"x/y"}), "q", "/", {"O:x/y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delimiter);
        std::vector<ListEntry> out;
        std::optional<std::string> last;
        rollup_entries(c.objects, c.prefix, c.delimiter, last, out);
        EXPECT_EQ(names(out), c.want);
    }
    // The roll-up goes on across chunks of one listing.
    std::vector<ListEntry> out;
    // `last` carries the latest prefix from call to call. After the first chunk it stands for
    // "a/", so "a/3" in the second adds no second "P:a/", while "b/1" starts a new group.
    std::optional<std::string> last;
    rollup_entries(objects({"a/1", "a/2"}), "", "/", last, out);
    rollup_entries(objects({"a/3", "b/1"}), "", "/", last, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"P:a/", "P:b/"}));
}

TEST(Listing, CutPageSkipsToTheStartAndMarksTruncation) {
    // Builds a new list for each cut, in byte order: "/" (0x2F) comes before "0" (0x30), so "a/"
    // precedes "a0".
    auto entries = [] {
        std::vector<ListEntry> e;
        e.emplace_back(std::string("a/"));
        e.emplace_back(ObjectInfo{.name = "a0"});
        e.emplace_back(ObjectInfo{.name = "b"});
        return e;
    };
    ListPage p = cut_page(entries(), std::nullopt, 1);
    EXPECT_EQ(names(p.entries), (std::vector<std::string>{"P:a/"}));
    EXPECT_TRUE(p.truncated);
    EXPECT_EQ(p.next_marker, "a/");
    // The start is exclusive, so passing the previous next_marker continues without repeating
    // "a/". A marker can be a prefix as well as an object name.
    p = cut_page(entries(), "a/", 1);
    EXPECT_EQ(names(p.entries), (std::vector<std::string>{"O:a0"}));
    EXPECT_EQ(p.next_marker, "a0");
    // The start need not be an existing entry: "a/" sorts before "a/zzz" and is skipped, "a0"
    // sorts after it and is kept.
    p = cut_page(entries(), "a/zzz", 5);
    EXPECT_EQ(names(p.entries), (std::vector<std::string>{"O:a0", "O:b"}));
    EXPECT_FALSE(p.truncated);
    EXPECT_FALSE(p.next_marker.has_value());
    // A page filled exactly by the last entry is not truncated; truncation means that entries
    // remain.
    p = cut_page(entries(), "", 3);
    EXPECT_EQ(p.entries.size(), 3u);
    EXPECT_FALSE(p.truncated);
    p = cut_page(entries(), "z", 3);
    EXPECT_TRUE(p.entries.empty());
    EXPECT_FALSE(p.truncated);
}

TEST(Listing, ObjectToXml) {
    // 1500 ms after the epoch prints as "01.5Z", without padding zeros. The ETag gains its double
    // quotes here, so an empty one becomes a pair of quotes rather than an empty string.
    ObjectInfo o{.name = "k", .etag = "abc", .size = 0, .mod_time_ms = 1500};
    ListBucketObject x = object_to_xml(o, v1_owner());
    EXPECT_EQ(x.key, "k");
    EXPECT_EQ(x.etag, "\"abc\"");
    EXPECT_EQ(x.last_modified, "1970-01-01T00:00:01.5Z");
    EXPECT_EQ(x.size, 0u);
    EXPECT_EQ(x.storage_class, "STANDARD");
    ASSERT_TRUE(x.owner.has_value());
    EXPECT_EQ(x.owner->id, "zendrova");
    EXPECT_EQ(object_to_xml(ObjectInfo{.name = "n"}, std::nullopt).etag, "\"\"");
}

}  // namespace
}  // namespace zendrovad::s3
