/*
 * Tests how S3 requests signed with AWS Signature Version 4 are accepted or refused. Recorded
 * vectors are read from JSON into plain structs, turned into a Request, and given to run_check
 * with an AuthState (region and key pairs) and an explicit clock in nanoseconds, so no result
 * depends on the real time. Other tests take the stages singly: parsing, dates, payload mode,
 * canonical text, and the moving of presigned parameters into headers. The last two drive the
 * whole middleware, looking at its responses and its log output.
 */
#include "support/build_paths.h"
#include "support/files.h"
#include "support/runtime_support.h"
#include "zendrova_io/ascii.h"
#include "zendrova_io/log.h"
#include "zendrovad/s3/auth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zendrovad::s3 {
namespace {

using zendrova_io::http::HeaderMap;
using zendrova_io::http::Request;
using zendrova_io::testing::drive;

// Vectors and signing times count in seconds, while run_check and check_skew take the current time
// in nanoseconds. Multiplying by this lets a test step a single nanosecond past a limit.
constexpr int64_t kNs = 1'000'000'000;

// One signed request in editable form. Headers are a list rather than a map, so their order and
// any repeats survive. The tests copy and alter a Vector first and build the Request afterwards.
struct Vector {
    std::string name;
    bool presigned = false;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // Builds a new Request on each call, so headers a test appends to one result do not show up in
    // the next. No body is set, as the checks here work from the method, target and headers.
    Request request() const {
        Request r;
        r.method = method;
        r.target = target;
        for (const auto& [k, v] : headers) r.headers.append(k, v);
        return r;
    }
    // The value of the first header `name` (any case), for editing.
    std::string* header(std::string_view name) {
        // Only the stored key is lower-cased, so `name` must itself be given in lower case:
        // "x-amz-date" finds "X-Amz-Date", but not the other way round.
        for (auto& [k, v] : headers) {
            if (zendrova_io::ascii_lower(k) == name) return &v;
        }
        // A null result can go straight into edit(), which answers false for it; that is how a
        // mutation reports that it does not apply to this vector.
        return nullptr;
    }
};

// The whole set shares one key pair, one region and one clock. `now` is in seconds and also serves
// as the signing time in the presigned expiry test.
struct Vectors {
    std::string access_key, secret_key, region;
    int64_t now = 0;
    std::vector<Vector> vectors;
};

Vectors load_botocore_vectors() {
    const std::string text =
        zendrova_io::testing::slurp(std::string(zendrova_io::testing::build_paths::testdata_dir) +
                                    "/sigv4/botocore_vectors.json");
    // Invalid JSON makes parse throw, which fails the calling test. Because j is const, operator[]
    // cannot add a missing key, so the keys read below have to exist in the file.
    const auto j = nlohmann::json::parse(text);
    Vectors out;
    out.access_key = j["access_key"];
    out.secret_key = j["secret_key"];
    out.region = j["region"];
    out.now = j["now"];
    for (const auto& v : j["vectors"]) {
        Vector x;
        x.name = v["name"];
        // Anything other than "presigned" counts as a request signed through its Authorization
        // header.
        x.presigned = v["path"] == "presigned";
        x.method = v["method"];
        x.target = v["target"];
        // Each header is a two-element array of name and value.
        for (const auto& h : v["headers"]) x.headers.emplace_back(h[0], h[1]);
        out.vectors.push_back(std::move(x));
    }
    return out;
}

// Replaces the first `from` in `s` by `to` (one byte apart); false when absent.
bool edit(std::string* s, std::string_view from, std::string_view to) {
    // Accepting null here lets callers pass the result of Vector::header() without a check of
    // their own.
    if (s == nullptr) return false;
    const auto p = s->find(from);
    if (p == std::string::npos) return false;
    // The length removed comes from `from`, so the rest of the string stays intact. With
    // "T120000Z" and "T120001Z" only the seconds digit differs afterwards.
    s->replace(p, from.size(), to);
    return true;
}

// Changes the last hex digit of a signature (kept lower-case hex).
void bump_hex(std::string* s, std::size_t at) { (*s)[at] = (*s)[at] == '0' ? '1' : '0'; }

// The text region of Authorization or of the query that holds the signature.
std::string* signature_holder(Vector& v) {
    // The pointer leads into `v` itself, so edits through it change that vector. For a header
    // vector it is null when there is no authorization header, and callers that use it directly
    // rely on one being there.
    return v.presigned ? &v.target : v.header("authorization");
}

TEST(BotocoreVectorsTest, EveryVectorVerifiesAtItsClock) {
    const Vectors t = load_botocore_vectors();
    // Without this an empty vector file would let the loop below pass without checking anything.
    ASSERT_FALSE(t.vectors.empty());
    const AuthState state(t.region, {{t.access_key, t.secret_key}});
    for (const Vector& v : t.vectors) {
        SCOPED_TRACE(v.name);
        const auto r = run_check(state, v.request(), t.now * kNs);
        EXPECT_TRUE(r) << r.error().message();
    }
}

// Applies each mutation to each vector separately and expects the error kind of the check that
// should notice it. Changes to the credential scope or access key are named by their own errors;
// changes to other signed content show up only as a signature mismatch.
TEST(BotocoreVectorsTest, OneChangedByteFailsWithTheRightError) {
    const Vectors t = load_botocore_vectors();
    const AuthState state(t.region, {{t.access_key, t.secret_key}});
    const struct {
        const char* what;
        std::function<bool(Vector&)> change;
        AuthErrorKind expected;
    } mutations[] = {
        {"signature digit",
         [](Vector& v) {
             // "Signature=" is 10 characters long and the signature has 64 hex digits, so p + 10 +
             // 63 is its last digit. In a presigned target the same search matches the tail of
             // "X-Amz-Signature=".
             std::string* s = signature_holder(v);
             const auto p = s->find("Signature=");
             bump_hex(s, p + 10 + 63);
             return true;
         },
         AuthErrorKind::SignatureMismatch},
        {"path byte", [](Vector& v) { return edit(&v.target, "/bucket", "/bucker"); },
         AuthErrorKind::SignatureMismatch},
        {"method byte",
         [](Vector& v) {
             // The first letter moves on by one, so GET becomes HET. The method is the first line
             // of the canonical request, so the signature no longer fits.
             v.method[0] = static_cast<char>(v.method[0] + 1);
             return true;
         },
         AuthErrorKind::SignatureMismatch},
        {"host byte", [](Vector& v) { return edit(v.header("host"), "9000", "9001"); },
         AuthErrorKind::SignatureMismatch},
        {"query value byte",
         [](Vector& v) {
             // The || stops at the first edit that succeeds, so a vector gets one change at most.
             // Raising the expiry from 3600 to 3601 keeps the URL unexpired, which leaves the
             // signature as the only thing wrong.
             return edit(&v.target, "max-keys=7", "max-keys=8") ||
                    edit(&v.target, "partNumber=3", "partNumber=4") ||
                    edit(&v.target, "X-Amz-Expires=3600", "X-Amz-Expires=3601") ||
                    edit(&v.target, "versionId=3f8a", "versionId=3f8b");
         },
         AuthErrorKind::SignatureMismatch},
        {"request time second",
         [](Vector& v) {
             // One second stays far inside the 900-second skew and on the same day, so neither the
             // skew nor the scope date check answers before the signature does.
             return v.presigned ? edit(&v.target, "T120000Z", "T120001Z")
                                : edit(v.header("x-amz-date"), "T120000Z", "T120001Z");
         },
         AuthErrorKind::SignatureMismatch},
        {"payload hash digit",
         [](Vector& v) {
             std::string* h = v.header("x-amz-content-sha256");
             // Literal modes such as UNSIGNED-PAYLOAD are passed over: changing a letter there
             // would give an unsupported payload value instead of a signature mismatch.
             if (h == nullptr || !is_hex_sha256(*h)) return false;
             bump_hex(h, 0);
             return true;
         },
         AuthErrorKind::SignatureMismatch},
        {"signed metadata byte",
         [](Vector& v) { return edit(v.header("x-amz-meta-note"), "two", "twp"); },
         AuthErrorKind::SignatureMismatch},
        {"access key byte",
         [](Vector& v) {
             // The key is looked up before a signature can be computed, so an unknown key gets its
             // own error rather than a mismatch.
             return edit(signature_holder(v), "ZVTESTACCESSKEY00001", "ZVTESTACCESSKEY00002");
         },
         AuthErrorKind::UnrecognizedAccessKey},
        {"region byte",
         [](Vector& v) { return edit(signature_holder(v), "zv-test-1", "zv-test-2"); },
         AuthErrorKind::RegionMismatch},
        {"service byte",
         [](Vector& v) {
             // The slashes of the scope are percent-encoded in a presigned query and plain in the
             // header, so the two forms need different search text.
             return v.presigned ? edit(&v.target, "%2Fs3%2F", "%2Fs4%2F")
                                : edit(v.header("authorization"), "/s3/", "/s4/");
         },
         AuthErrorKind::ServiceMismatch},
        {"scope date digit",
         [](Vector& v) {
             // Applies to header vectors only. The scope date then disagrees with the unchanged
             // x-amz-date, which counts as a malformed header, not as a bad signature.
             return !v.presigned && edit(v.header("authorization"), "/20261213/", "/20261214/");
         },
         AuthErrorKind::MalformedAuthorization},
        {"scope terminator byte",
         [](Vector& v) { return edit(signature_holder(v), "aws4_request", "aws4_requesu"); },
         AuthErrorKind::MalformedAuthorization},
    };
    // Counts how many vectors each mutation really changed, so a mutation whose search text
    // matches nothing cannot pass unnoticed.
    std::map<std::string, int> applied;
    for (const Vector& original : t.vectors) {
        for (const auto& m : mutations) {
            // Works on a copy, so each mutation starts from the vector as recorded and exactly one
            // thing is wrong at a time.
            Vector v = original;
            if (!m.change(v)) continue;
            ++applied[m.what];
            SCOPED_TRACE(v.name + ": " + m.what);
            const auto r = run_check(state, v.request(), t.now * kNs);
            // An ASSERT, because reading r.error() below makes sense only for a refused request.
            ASSERT_FALSE(r);
            AuthErrorKind expected = m.expected;
            // The presigned path reports a broken scope with its own variant.
            if (v.presigned && expected == AuthErrorKind::MalformedAuthorization) {
                expected = AuthErrorKind::MalformedPresigned;
            }
            EXPECT_EQ(r.error().kind(), expected) << r.error().message();
        }
    }
    for (const auto& m : mutations) {
        // Indexing the map creates a zero for a mutation that never applied, and that zero fails
        // the comparison.
        EXPECT_GT(applied[m.what], 0) << m.what << " changed no vector";
    }
}

// A header added to a signed request does not change its signature; an added x-amz-*
// header (any letter case, on either path) is refused all the same, other headers are not.
TEST(BotocoreVectorsTest, AddedAmzHeadersAreRefused) {
    const Vectors t = load_botocore_vectors();
    const AuthState state(t.region, {{t.access_key, t.secret_key}});
    for (const Vector& v : t.vectors) {
        SCOPED_TRACE(v.name);
        // The mixed-case name shows that the x-amz- prefix is matched without regard to letter
        // case.
        for (const char* name : {"x-amz-copy-source", "X-Amz-Meta-Note", "x-amz-acl"}) {
            SCOPED_TRACE(name);
            Request r = v.request();
            if (r.headers.contains(name)) continue;  // signed by this vector
            r.headers.append(name, "/b/other");
            const auto refused = run_check(state, r, t.now * kNs);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind(), AuthErrorKind::UnsignedHeaders);
            EXPECT_EQ(refused.error().status_and_code(),
                      (std::pair<int, std::string_view>(403, "AccessDenied")));
        }
        // The counterpart starts from a new request without the refused header: an unlisted header
        // outside x-amz-* leaves the request valid.
        Request other = v.request();
        other.headers.append("user-agent", "added");
        EXPECT_TRUE(run_check(state, other, t.now * kNs));
    }
}

// Presigned URLs carry their own clock: they pass up to and including the instant of
// expiry, fail a second later, and may lie at most 900 s in the future.
TEST(BotocoreVectorsTest, PresignedExpiryAndFutureSkew) {
    const Vectors t = load_botocore_vectors();
    const AuthState state(t.region, {{t.access_key, t.secret_key}});
    for (const Vector& v : t.vectors) {
        if (!v.presigned) continue;
        SCOPED_TRACE(v.name);
        const auto q = parse_presigned_query(v.target);
        ASSERT_TRUE(q);
        const int64_t signed_at = t.now;
        // X-Amz-Expires is a length in seconds counted from the signing time, so signed_at plus
        // that length is the last instant accepted.
        const int64_t expiry = signed_at + static_cast<int64_t>(q->expires);
        EXPECT_TRUE(run_check(state, v.request(), expiry * kNs));
        // One nanosecond past the expiry is already too late, so the clock must not be rounded
        // down to whole seconds before the comparison.
        EXPECT_EQ(run_check(state, v.request(), expiry * kNs + 1).error().kind(),
                  AuthErrorKind::PresignedExpired);
        // Here the clock runs behind the signing time, which makes the URL lie in the future. 900
        // s is accepted, and 901 s is refused as skew, not as expiry.
        EXPECT_TRUE(run_check(state, v.request(), (signed_at - 900) * kNs));
        EXPECT_EQ(run_check(state, v.request(), (signed_at - 901) * kNs).error().kind(),
                  AuthErrorKind::RequestTimeTooSkewed);
    }
}

TEST(SkewTest, NineHundredSecondsPassBothWaysAndNoMore) {
    // This is 20261213T120000Z. The request time stays fixed while the clock moves around it.
    const int64_t t = 1797163200;
    // The limit itself passes on both sides and one nanosecond more fails. Cutting the clock to
    // whole seconds would turn (t + 900) s + 1 ns into exactly 900 s and wrongly accept it.
    const struct {
        int64_t now_ns;
        bool ok;
    } cases[] = {
        {t * kNs, true},
        {(t + 900) * kNs, true},
        {(t - 900) * kNs, true},
        {(t + 900) * kNs + 1, false},
        {(t - 900) * kNs - 1, false},
        {(t + 901) * kNs, false},
        {(t - 901) * kNs, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now_ns - t * kNs);
        const auto r = check_skew(t, c.now_ns);
        EXPECT_EQ(bool(r), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().kind(), AuthErrorKind::RequestTimeTooSkewed);
        }
    }
}

// Covers the split of an Authorization value into its fields: first a usual value, then spellings
// that must give the same fields, then refusals with their exact reasons.
TEST(ParseAuthorizationTest, FieldsAndReasons) {
    const std::string good =
        "AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request, "
        "SignedHeaders=Host;X-Amz-Date, Signature=abc";
    auto p = parse_authorization(good);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->access_key, "AK");
    EXPECT_EQ(p->date, "20240102");
    EXPECT_EQ(p->region, "us-east-1");
    EXPECT_EQ(p->service, "s3");
    // Signed header names come out in lower case and in the order given. The signature "abc" is
    // taken as it is; its length does not matter to the parser.
    EXPECT_EQ(p->signed_headers, (std::vector<std::string>{"host", "x-amz-date"}));
    EXPECT_EQ(p->signature, "abc");

    // Each value must read like `good`. The space after the algorithm may be missing, fields may
    // come in any order, empty header names are dropped, an unknown field is ignored, and of two
    // Signature fields the last one counts ("old" gives way to "abc").
    const std::string same[] = {
        "AWS4-HMAC-SHA256Credential=AK/20240102/us-east-1/s3/aws4_request,SignedHeaders=Host;"
        "X-Amz-Date,Signature=abc",
        "AWS4-HMAC-SHA256 Signature=abc,SignedHeaders=Host;;X-Amz-Date;,Credential=AK/20240102/"
        "us-east-1/s3/aws4_request",
        "AWS4-HMAC-SHA256 Signature=old, Credential=AK/20240102/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;x-amz-date, Other=1, Signature=abc",
    };
    for (const std::string& s : same) {
        SCOPED_TRACE(s);
        auto q = parse_authorization(s);
        ASSERT_TRUE(q) << q.error().message();
        EXPECT_EQ(q->signed_headers, p->signed_headers);
        EXPECT_EQ(q->signature, "abc");
        EXPECT_EQ(q->access_key, "AK");
    }

    // The algorithm and the closing aws4_request must match in letter case. A credential needs
    // exactly five parts split by slashes: "a/b/c/aws4_request" has four and
    // "a/b/c/d/e/aws4_request" has six, so both are refused. A SignedHeaders of ";;" holds only
    // empty names and counts as no header.
    const struct {
        std::string value;
        std::string_view reason;
    } bad[] = {
        {"aws4-hmac-sha256 Credential=a/b/c/d/aws4_request,SignedHeaders=h,Signature=s",
         "expected AWS4-HMAC-SHA256 algorithm"},
        {"AWS4-HMAC-SHA256 SignedHeaders=h,Signature=s", "Credential field missing"},
        {"AWS4-HMAC-SHA256 Credential=a/b/c/d/aws4_request,Signature=s",
         "SignedHeaders field missing"},
        {"AWS4-HMAC-SHA256 Credential=a/b/c/d/aws4_request,SignedHeaders=h",
         "Signature field missing"},
        {"AWS4-HMAC-SHA256 Credential=a/b/c/aws4_request,SignedHeaders=h,Signature=s",
         "Credential scope has wrong shape"},
        {"AWS4-HMAC-SHA256 Credential=a/b/c/d/e/aws4_request,SignedHeaders=h,Signature=s",
         "Credential scope has wrong shape"},
        {"AWS4-HMAC-SHA256 Credential=a/b/c/d/AWS4_REQUEST,SignedHeaders=h,Signature=s",
         "Credential scope has wrong shape"},
        {"AWS4-HMAC-SHA256 Credential=a/b/c/d/aws4_request,SignedHeaders=;;,Signature=s",
         "SignedHeaders must list >=1 header"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.value);
        auto r = parse_authorization(c.value);
        ASSERT_FALSE(r);
        // The whole message is compared, so the fixed prefix is checked along with the reason.
        EXPECT_EQ(r.error().message(), "malformed Authorization header: " + std::string(c.reason));
    }
}

// Checks conversion between the compact UTC form and Unix seconds in both directions, with the
// exact error text for each kind of bad input.
TEST(ParseAmzDateTest, FormsAndDetails) {
    EXPECT_EQ(*parse_amz_date("20240102T030405Z"), 1704164645);
    EXPECT_EQ(*parse_amz_date("19700101T000000Z"), 0);
    // 2024 is a leap year, so 29 February is valid here, while 30 February in the table below is
    // not.
    EXPECT_EQ(*parse_amz_date("20240229T235959Z"), 1709251199);
    EXPECT_EQ(format_amz_date(1704164645), "20240102T030405Z");
    // The last second of the year 9999 still fits the four-digit year.
    EXPECT_EQ(format_amz_date(253402300799), "99991231T235959Z");
    // Messages name the first part that fails from the left: in "2024-01-02..." the year reads
    // well and the month then meets a dash. A well-formed but impossible day is "not in range". A
    // leading minus is read as the sign of the year, so that value is refused as pre-epoch.
    const struct {
        std::string_view value;
        std::string_view message;
    } bad[] = {
        {"2024-01-02T03:04:05Z",
         R"(malformed x-amz-date: "2024-01-02T03:04:05Z": the 'month' component could not be parsed)"},
        {"20240102T030405",
         R"(malformed x-amz-date: "20240102T030405": a character literal was not valid)"},
        {"20240102T030405Z0",
         R"(malformed x-amz-date: "20240102T030405Z0": unexpected trailing characters; the end of input was expected)"},
        {"20240230T000000Z", R"(malformed x-amz-date: "20240230T000000Z": day was not in range)"},
        {"20240102T240000Z",
         R"(malformed x-amz-date: "20240102T240000Z": the 'hour' component could not be parsed)"},
        {"19691231T235959Z", R"(malformed x-amz-date: "19691231T235959Z": pre-epoch)"},
        {"-20240102T000000Z", R"(malformed x-amz-date: "-20240102T000000Z": pre-epoch)"},
        {"", R"(malformed x-amz-date: "": the 'year' component could not be parsed)"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.value);
        auto r = parse_amz_date(c.value);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AuthErrorKind::MalformedAmzDate);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// The string returned for an accepted header is the payload line of the canonical request, so it
// must come back exactly as the client sent it.
TEST(SignableBodyTest, ModesAndRefusals) {
    // Upper-case digits count as a valid hash and keep their case; lower-casing them would change
    // the text that was signed.
    const std::string hex_upper(64, 'A');
    // A missing header means an unsigned payload, but a header that is present and empty is
    // refused. Hashes must have 64 digits, hence the cases with 63 and 65, and mode names must
    // match in letter case. Non-ASCII values are not echoed in the message.
    const struct {
        std::optional<std::string> header;
        std::optional<std::string> hash;  // nothing: refused
        // Empty where there is no text to compare: for accepted values and for the 65-character
        // case.
        std::string message;
    } cases[] = {
        {std::nullopt, "UNSIGNED-PAYLOAD", ""},
        {"UNSIGNED-PAYLOAD", "UNSIGNED-PAYLOAD", ""},
        {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD", ""},
        {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", ""},
        {hex_upper, hex_upper, ""},
        {std::string(63, 'a'), std::nullopt,
         "unsupported x-amz-content-sha256 value: " + std::string(63, 'a')},
        {std::string(65, 'a'), std::nullopt, ""},
        {"unsigned-payload", std::nullopt,
         "unsupported x-amz-content-sha256 value: unsigned-payload"},
        {"", std::nullopt, "unsupported x-amz-content-sha256 value: "},
        {"caf\xC3\xA9", std::nullopt, "unsupported x-amz-content-sha256 value: non-ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<absent>"));
        HeaderMap h;
        // The name is written in mixed case on purpose, as the lookup must not depend on it.
        if (c.header) h.append("X-Amz-Content-Sha256", *c.header);
        auto r = signable_body_from_headers(h);
        if (c.hash) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.hash);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), AuthErrorKind::UnsupportedContentSha256);
            if (!c.message.empty()) {
                EXPECT_EQ(r.error().message(), c.message);
            }
        }
    }
}

TEST(CanonicalTest, QueryPathAndHelpers) {
    // Pairs are sorted by name and then by value, so a=0 comes before a=1. The empty piece between
    // && vanishes, and a bare "c" gains an equals sign.
    EXPECT_EQ(canonical_query("b=2&a=1&a=0&c&&d="), "a=0&a=1&b=2&c=&d=");
    // Names and values are decoded and encoded again, which turns %2f into %2F. A plus stays a
    // plus and becomes %2B, never a space. The invalid escape %zz is kept as text, so its percent
    // sign becomes %25.
    EXPECT_EQ(canonical_query("k=a%2fb&sp=a%20b&plus=a+b&raw=a b&pct=%zz"),
              "k=a%2Fb&pct=%25zz&plus=a%2Bb&raw=a%20b&sp=a%20b");
    // The second argument names a parameter to leave out: a presigned signature cannot cover
    // itself.
    EXPECT_EQ(canonical_query("X-Amz-Signature=x&a=1", "X-Amz-Signature"), "a=1");
    // Works byte by byte, so the two UTF-8 bytes of one letter give two escapes. The slash is
    // encoded as well.
    EXPECT_EQ(uri_encode("a-._~/ \xC3\xA9"), "a-._~%2F%20%C3%A9");
    // Incomplete or non-hex escapes stay as written, and a plus is not turned into a space.
    EXPECT_EQ(percent_decode("a%2Fb%2fc%zz%4+%"), "a/b/c%zz%4+%");
    // Decoded bytes that are not valid UTF-8 become U+FFFD: one for the lone FF, and a single one
    // for the cut-off sequence E2 82.
    EXPECT_EQ(percent_decode("%FF%C3%A9%E2%82"), "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD");

    Request r;
    r.target = "/b/k?uploads";
    EXPECT_EQ(path_and_query(r), "/b/k?uploads");
    r.target = "";
    EXPECT_EQ(path_and_query(r), "/");

    // Only the parameter name decides: any letter case and even no value will do. It must match as
    // a whole and is not percent-decoded, so X-Amz%2DAlgorithm does not count.
    EXPECT_TRUE(has_presigned_query_params("a=1&x-amz-algorithm=AWS4-HMAC-SHA256"));
    EXPECT_TRUE(has_presigned_query_params("X-AMZ-ALGORITHM"));
    EXPECT_FALSE(has_presigned_query_params("X-Amz-Algorithmx=1&X-Amz%2DAlgorithm=1"));

    EXPECT_TRUE(constant_time_eq("abc", "abc"));
    EXPECT_FALSE(constant_time_eq("abc", "abd"));
    // A difference in length is a plain false, even when one string begins with the other.
    EXPECT_FALSE(constant_time_eq("abc", "ab"));
    EXPECT_FALSE(constant_time_eq("ABC", "abc"));

    // Values are trimmed and inner blank runs collapse; later pairs of a name win.
    const std::string cr = canonical_request(
        "PUT", "/b/k", "", {{"x-b", "  a \t  b  "}, {"x-a", "1"}, {"x-c", "\tc"}, {"x-a", "2"}},
        "UNSIGNED-PAYLOAD");
    // The order is method, path, query (empty here, hence the blank line), sorted headers, a blank
    // line, the list of names, and the payload line. Of the two x-a values, 2 wins as the later
    // one.
    EXPECT_EQ(cr, "PUT\n/b/k\n\nx-a:2\nx-b:a b\nx-c:c\n\nx-a;x-b;x-c\nUNSIGNED-PAYLOAD");

    // Visible ASCII and TAB pass wherever they sit in the eight-byte words; anything else
    // fails wherever it sits.
    const std::string visible = "Tab\there ~ and space: 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    EXPECT_TRUE(is_visible_ascii(visible));
    EXPECT_TRUE(is_visible_ascii(""));
    for (std::size_t at = 0; at < visible.size(); ++at) {
        // The bad bytes include the near neighbours of the allowed range: 0x1f lies just below the
        // space, 0x7f just above the tilde, and 0x80 is the first value with the high bit set.
        for (char bad : {'\x00', '\x1f', '\x7f', '\x80', '\xff', '\n'}) {
            std::string s = visible;
            s[at] = bad;
            EXPECT_FALSE(is_visible_ascii(s)) << at << " " << int(bad);
        }
    }
}

// Shared by the case table and the loop below, which recognises the Version 2 cases by this text
// and then checks their status too.
constexpr std::string_view kV2Refused =
    "Signature Version 2 is not supported: sign requests with AWS4-HMAC-SHA256";

TEST(RunCheckTest, PathChoiceAndOrderOfChecks) {
    const AuthState state("us-east-1", {{"AK", "SECRET"}});
    // The clock equals the date most cases carry, so the skew check passes except where a case
    // changes the date.
    const int64_t now = 1704164645LL * kNs;  // 20240102T030405Z
    // Well formed and for a known key, but with the signature "00", which cannot match. A case
    // that gets through the earlier checks therefore still ends in a signature mismatch.
    const std::string auth_ok =
        "AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;x-amz-date, Signature=00";
    // Several cases are wrong in two ways, and the message shows which check comes first: skew
    // before scope date, access key before region, payload mode before signature. An expiry of 0
    // or 604801 lies just outside 1..=604800, while %2B60 decodes to +60, reads as 60 and gets as
    // far as the signature. Version 2 is recognised in a query by AWSAccessKeyId together with
    // Signature, with or without Expires.
    const struct {
        const char* name;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string_view message;
    } cases[] = {
        {"nothing", "/b/k", {}, "missing Authorization header"},
        {"query without algorithm", "/b/k?a=1&X-Amz-Date=1", {}, "missing Authorization header"},
        {"lower-case algorithm key selects presigned",
         "/b/k?x-amz-algorithm=AWS4-HMAC-SHA256",
         {},
         "malformed presigned URL: X-Amz-Algorithm missing"},
        {"header wins over query",
         "/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256",
         {{"authorization", auth_ok}},
         "missing x-amz-date"},
        {"authorization not ascii",
         "/",
         {{"authorization", "AWS4-HMAC-SHA256 \x01"}},
         "malformed Authorization header: Authorization not ASCII"},
        {"date not ascii",
         "/",
         {{"authorization", auth_ok}, {"x-amz-date", "2024\xC3\xA9"}},
         "malformed x-amz-date: non-ASCII"},
        {"skew before scope date",
         "/",
         {{"authorization", auth_ok}, {"x-amz-date", "20240103T030405Z"}},
         "request timestamp outside allowed 15-minute skew"},
        {"scope date",
         "/",
         {{"authorization",
           "AWS4-HMAC-SHA256 Credential=AK/20240101/us-east-1/s3/aws4_request, "
           "SignedHeaders=host, Signature=00"},
          {"x-amz-date", "20240102T030405Z"}},
         "malformed Authorization header: scope date does not match x-amz-date"},
        {"unknown key before region",
         "/",
         {{"authorization",
           "AWS4-HMAC-SHA256 Credential=ak/20240102/eu-west-1/s3/aws4_request, "
           "SignedHeaders=host, Signature=00"},
          {"x-amz-date", "20240102T030405Z"}},
         "access key ak is not recognized"},
        {"region",
         "/",
         {{"authorization",
           "AWS4-HMAC-SHA256 Credential=AK/20240102/eu-west-1/s3/aws4_request, "
           "SignedHeaders=host, Signature=00"},
          {"x-amz-date", "20240102T030405Z"}},
         R"(scope region "eu-west-1" does not match server region "us-east-1")"},
        {"payload mode before signature",
         "/",
         {{"authorization", auth_ok},
          {"x-amz-date", "20240102T030405Z"},
          {"x-amz-content-sha256", "unsigned-payload"}},
         "unsupported x-amz-content-sha256 value: unsigned-payload"},
        {"empty signature",
         "/",
         {{"authorization",
           "AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request, "
           "SignedHeaders=host, Signature="},
          {"x-amz-date", "20240102T030405Z"}},
         "signature mismatch"},
        {"presigned expires zero",
         "/b/"
         "k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2f20240102%2Fus-east-1%2Fs3%"
         "2Faws4_request"
         "&X-Amz-Date=20240102T030405Z&X-Amz-Expires=0&X-Amz-SignedHeaders=host&X-Amz-Signature=00",
         {},
         "presigned URL X-Amz-Expires 0 out of range (1..=604800)"},
        {"presigned expires too long",
         "/b/"
         "k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20240102%2Fus-east-1%2Fs3%"
         "2Faws4_request"
         "&X-Amz-Date=20240102T030405Z&X-Amz-Expires=604801&X-Amz-SignedHeaders=host&X-Amz-"
         "Signature=00",
         {},
         "presigned URL X-Amz-Expires 604801 out of range (1..=604800)"},
        {"presigned expires plus sign reads the number",
         "/b/"
         "k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20240102%2Fus-east-1%2Fs3%"
         "2Faws4_request"
         "&X-Amz-Date=20240102T030405Z&X-Amz-Expires=%2B60&X-Amz-SignedHeaders=host&X-Amz-"
         "Signature=00",
         {},
         "signature mismatch"},
        {"presigned algorithm",
         "/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA1&X-Amz-Credential=a&X-Amz-Date=d&X-Amz-Expires=1"
         "&X-Amz-SignedHeaders=host&X-Amz-Signature=00",
         {},
         R"(presigned URL X-Amz-Algorithm must be AWS4-HMAC-SHA256, got "AWS4-HMAC-SHA1")"},
        {"presigned scope date length",
         "/b/"
         "k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F2024010%2Fus-east-1%2Fs3%2Faws4_"
         "request"
         "&X-Amz-Date=20240102T030405Z&X-Amz-Expires=60&X-Amz-SignedHeaders=host&X-Amz-Signature="
         "00",
         {},
         "malformed presigned URL: X-Amz-Credential date must be YYYYMMDD"},
        {"presigned missing signature",
         "/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=a&X-Amz-Date=d&X-Amz-Expires=1"
         "&X-Amz-SignedHeaders=host",
         {},
         "malformed presigned URL: X-Amz-Signature missing"},
        // Signature Version 2, in the header and in the query (a presigned URL).
        {"version 2 header",
         "/b/k",
         {{"authorization", "AWS AK:frJIUN8DYpKDtOLCwo//yllqDzg="}, {"date", "Tue, 02 Jan 2024"}},
         kV2Refused},
        {"version 2 query",
         "/b/k?AWSAccessKeyId=AK&Signature=frJIUN8DYpKDtOLCwo%2F%2FyllqDzg%3D&Expires=1704168245",
         {},
         kV2Refused},
        {"version 2 query, other order, no expiry",
         "/b/k?versionId=null&Signature=x&AWSAccessKeyId=AK",
         {},
         kV2Refused},
        {"a signature parameter alone is no signature",
         "/b/k?Signature=x",
         {},
         "missing Authorization header"},
        {"version 4 query wins over version 2 parameters",
         "/b/k?AWSAccessKeyId=AK&Signature=x&X-Amz-Algorithm=AWS4-HMAC-SHA256",
         {},
         "malformed presigned URL: X-Amz-Credential missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.method = "GET";
        r.target = c.target;
        for (const auto& [k, v] : c.headers) r.headers.append(k, v);
        const auto result = run_check(state, r, now);
        // Each case must be refused; the table holds no request that passes.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        if (c.message == kV2Refused) {
            EXPECT_EQ(result.error().status_and_code(),
                      (std::pair<int, std::string_view>{400, "InvalidRequest"}));
        }
    }
}

// The published aws-chunked example's header signature is the seed of its chunk chain.
TEST(PublishedExampleTest, SeedSignatureVerifies) {
    const std::string http =
        zendrova_io::testing::slurp(std::string(zendrova_io::testing::build_paths::testdata_dir) +
                                    "/sigv4/aws-chunked-put.http");
    const auto meta = nlohmann::json::parse(
        zendrova_io::testing::slurp(std::string(zendrova_io::testing::build_paths::testdata_dir) +
                                    "/sigv4/aws-chunked-put.json"));
    // The blank line ends the header block. The chunked body after it is not needed, since the
    // signature being checked covers only the head.
    const auto head_end = http.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // A view into `http`, which has to stay alive and unchanged while the head is being split.
    std::string_view head(http.data(), head_end);
    Request r;
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    r.method = std::string(line.substr(0, line.find(' ')));
    // The target is what lies between the first and the last space of the request line, so the
    // method and the protocol version are both cut off.
    r.target = std::string(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
        const auto e = head.find("\r\n");
        const std::string_view field = head.substr(0, e);
        const auto colon = field.find(':');
        // Skipping two characters relies on each field being written as "name: value" with exactly
        // one space after the colon.
        r.headers.append(field.substr(0, colon), field.substr(colon + 2));
        // The last field has no line end, because `head` stops before the blank line. Adding 2 to
        // npos would wrap round to 1, so in that case the whole remainder is removed.
        head.remove_prefix(e == std::string_view::npos ? head.size() : e + 2);
    }
    const AuthState state(meta["region"], {{meta["access_key"], meta["secret_key"]}});
    // The clock is set to the request's own date, so the skew is zero and an old example still
    // verifies.
    const int64_t now = *parse_amz_date(meta["amz_date"].get<std::string>()) * kNs;
    const auto ok = run_check(state, r, now);
    EXPECT_TRUE(ok) << ok.error().message();
    const auto auth = parse_authorization(*r.headers.get("authorization"));
    EXPECT_EQ(auth->signature, meta["seed_signature"]);
}

// A GET signed by the header path with `secret` at `t`, its scope naming `access` and the
// day of `key_day` (the day of `t` unless another is given); its Authorization lists
// `signed_names` (the signature covers the three headers it carries, whatever the list).
Request signed_get(std::string_view access, std::string_view secret, UnixSeconds t,
                   std::optional<UnixSeconds> key_day = std::nullopt,
                   std::string_view signed_names = "host;x-amz-content-sha256;x-amz-date") {
    // One formatted date serves the header, the canonical request and, through its first eight
    // characters, the scope: 1704164645 gives 20240102T030405Z and thus 20240102.
    const std::string date = format_amz_date(t);
    Request r;
    r.method = "GET";
    r.target = "/b/k";
    r.headers.append("host", "example.com");
    r.headers.append("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    r.headers.append("x-amz-date", date);
    // These three pairs must repeat the headers appended above exactly. If one is changed without
    // the other, the requests meant to pass fail with a signature mismatch.
    const std::string creq =
        canonical_request("GET", "/b/k", "",
                          HeaderPairs{{"host", "example.com"},
                                      {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                                      {"x-amz-date", date}},
                          "UNSIGNED-PAYLOAD");
    // Only the key follows key_day; the scope below keeps the day of `t`. With two different days
    // the request looks right in every field, and only its signature is wrong.
    const std::string key_date = format_amz_date(key_day.value_or(t)).substr(0, 8);
    const SigningKey key = derive_signing_key(secret, key_date, "us-east-1", "s3");
    r.headers.append(
        "authorization",
        "AWS4-HMAC-SHA256 Credential=" + std::string(access) + "/" + date.substr(0, 8) +
            "/us-east-1/s3/aws4_request, SignedHeaders=" + std::string(signed_names) +
            ", Signature=" + hmac_sha256_hex(key, string_to_sign(t, "us-east-1", creq)));
    return r;
}

// The signed header names are read without letter case and with empty names skipped, both
// for the signature and for the rule that every x-amz-* header is listed.
TEST(RunCheckTest, SignedHeaderNamesInAnyCase) {
    const AuthState state("us-east-1", {{"AK", "SECRET"}});
    const UnixSeconds t = 1704164645;
    // Order, letter case, empty names and a repeated name in the list do not matter. Leaving out
    // or misspelling an x-amz-* name is refused as unsigned headers. Leaving out host breaks no
    // such rule but changes the canonical request, so the signature fails instead.
    const struct {
        const char* list;
        // Nothing means that the request must pass.
        std::optional<AuthErrorKind> refused;
    } cases[] = {
        {"host;x-amz-content-sha256;x-amz-date", std::nullopt},
        {"Host;;X-Amz-Content-SHA256;X-AMZ-DATE;", std::nullopt},
        {"x-amz-date;HOST;x-amz-content-sha256;host", std::nullopt},
        {"Host;X-Amz-Date", AuthErrorKind::UnsignedHeaders},
        {"host;x-amz-content-sha25;x-amz-date", AuthErrorKind::UnsignedHeaders},
        {"x-amz-content-sha256;x-amz-date", AuthErrorKind::SignatureMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // The key day is given as `t`, its default meaning, only to reach the list argument after
        // it.
        const auto result = run_check(state, signed_get("AK", "SECRET", t, t, c.list), t * kNs);
        if (!c.refused) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), *c.refused);
        }
    }
}

// A state keeps each access key's signing key of the day: requests of several keys and
// days in turn each verify with their own, and a signature by another day's key fails.
TEST(RunCheckTest, SigningKeysFollowTheAccessKeyAndTheDay) {
    // One state serves all the cases in turn, so a signing key remembered from an earlier case
    // could affect a later one. The order of the table is therefore part of the test.
    const AuthState state("us-east-1", {{"AK", "SECRET"}, {"BK", "OTHER"}});
    const UnixSeconds day1 = 1704164645;  // 20240102T030405Z
    const UnixSeconds day2 = day1 + 86400;
    // The clock moves with each request, so skew never hides the result. The fourth case names the
    // second day but is signed with the first day's key, and the fifth uses the other key's
    // secret. The last one returns to the first day after the second day's keys were used.
    const struct {
        const char* name;
        Request request;
        UnixSeconds now;
        bool ok;
    } cases[] = {
        {"first key, first day", signed_get("AK", "SECRET", day1), day1, true},
        {"second key, same day", signed_get("BK", "OTHER", day1), day1, true},
        {"first key, next day", signed_get("AK", "SECRET", day2), day2, true},
        {"first key, next day, signed by the first day's key",
         signed_get("AK", "SECRET", day2, day1), day2, false},
        {"second key, next day, another key's secret", signed_get("BK", "SECRET", day2), day2,
         false},
        {"second key, next day", signed_get("BK", "OTHER", day2), day2, true},
        {"first key, back on the first day", signed_get("AK", "SECRET", day1), day1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run_check(state, c.request, c.now * kNs);
        if (c.ok) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), AuthErrorKind::SignatureMismatch);
        }
    }
}

// A verified presigned URL's x-amz-* parameters become the headers they stand for and leave
// the query; the signature's own parameters and the others stay. Disagreeing values, and
// values no header could carry, are refused with the request left as it was.
TEST(HoistPresignedTest, ParametersBecomeHeaders) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The signature's own parameters, which must still be in the target afterwards. Most cases add
    // to this prefix.
    const std::string sig = "/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=00";
    // Names and values are percent-decoded before they become headers, and the names turn
    // lower-case. "ENABLED " agrees with ENABLED, so outer blanks do not count, and the existing
    // header keeps its text. Equal repeats give one header. A decoded line break in a value, or a
    // space in a name, is refused because no header could carry it.
    const struct {
        const char* what;
        std::string target;
        Fields headers;
        std::string after;  // the target after, or empty when refused
        Fields hoisted;     // the headers after
    } cases[] = {
        {"as the JS SDK lays them out",
         "/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Content-Sha256=UNSIGNED-PAYLOAD"
         "&X-Amz-Signature=00&x-amz-checksum-crc32=AAAAAA%3D%3D"
         "&x-amz-sdk-checksum-algorithm=CRC32&x-id=PutObject",
         {{"host", "h"}},
         sig + "&x-id=PutObject",
         {{"host", "h"},
          {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
          {"x-amz-checksum-crc32", "AAAAAA=="},
          {"x-amz-sdk-checksum-algorithm", "CRC32"}}},
        {"a name percent-encoded, without a value",
         sig + "&x%2Damz-Meta-A",
         {},
         sig,
         {{"x-amz-meta-a", ""}}},
        {"nothing to hoist", sig + "&versionId=v", {}, sig + "&versionId=v", {}},
        {"a header that agrees",
         sig + "&x-amz-checksum-mode=ENABLED",
         {{"x-amz-checksum-mode", "ENABLED "}},
         sig,
         {{"x-amz-checksum-mode", "ENABLED "}}},
        {"a header that disagrees",
         sig + "&x-amz-checksum-crc32=AAAAAA%3D%3D",
         {{"x-amz-checksum-crc32", "DUoRhQ=="}},
         "",
         {{"x-amz-checksum-crc32", "DUoRhQ=="}}},
        {"twice, disagreeing", sig + "&x-amz-acl=private&x-amz-acl=public-read", {}, "", {}},
        {"twice, agreeing",
         sig + "&x-amz-acl=private&x-amz-acl=private",
         {},
         sig,
         {{"x-amz-acl", "private"}}},
        {"a line break in the value",
         sig + "&x-amz-meta-a=b%0D%0Ax-amz-acl%3A%20public",
         {},
         "",
         {}},
        {"a name no header has", sig + "&x-amz-a%20b=1", {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r.target = c.target;
        for (const auto& [k, v] : c.headers) r.headers.append(k, v);
        // Nothing is returned on success; a value is the refusal.
        const std::optional<AppError> refused = hoist_presigned_parameters(r);
        EXPECT_EQ(refused.has_value(), c.after.empty());
        if (refused) {
            EXPECT_EQ(refused->s3_status().status, 400);
            EXPECT_EQ(refused->s3_status().code, "InvalidRequest");
        }
        // After a refusal the target must be the one given, so a request is never left half
        // converted.
        EXPECT_EQ(r.target, c.after.empty() ? c.target : c.after);
        // Copied into a list so that the comparison also covers the order: headers already present
        // first, then the hoisted ones in query order.
        Fields got;
        for (const auto& [k, v] : r.headers) got.emplace_back(k, v);
        EXPECT_EQ(got, c.after.empty() ? c.headers : c.hoisted);
    }
}

// Takes the request by value so that it lives in the coroutine's frame across suspensions. `mw`
// and `next` are only referenced and must outlive the task.
zendrova_io::Task<zendrova_io::http::Response> call(const zendrova_io::http::Middleware& mw,
                                                    Request r,
                                                    const zendrova_io::http::Handler& next) {
    co_return co_await mw(std::move(r), next);
}

TEST(Sigv4MiddlewareTest, RefusesWithTheErrorDocumentOrPassesOn) {
    auto rt = zendrova_io::testing::make_runtime();
    const Vectors t = load_botocore_vectors();
    int calls = 0;
    // The capture lives in this handler object, not in the coroutine it starts, so the handler has
    // to stay alive until the response is ready.
    const zendrova_io::http::Handler next =
        [&calls](Request) -> zendrova_io::Task<zendrova_io::http::Response> {
        ++calls;
        co_return zendrova_io::http::Response::with_status(204);
    };
    // The clock is passed in as a function returning nanoseconds. It holds `t` by reference, so
    // the vectors must outlive the middleware.
    const auto mw =
        sigv4(zendrova_io::make_rc<AuthState>(
                  t.region,
                  std::vector<std::pair<std::string, std::string>>{{t.access_key, t.secret_key}}),
              [&t] { return t.now * kNs; });

    auto ok = drive(rt, call(mw, t.vectors.front().request(), next));
    EXPECT_EQ(ok.status, 204);
    EXPECT_EQ(calls, 1);

    // No Authorization and no query, with the method OPTIONS: such a request is refused like any
    // other.
    Request bare;
    bare.method = "OPTIONS";
    bare.target = "/";
    auto refused = drive(rt, call(mw, std::move(bare), next));
    // Still 1 from the accepted request, which shows that a refusal does not reach the next
    // handler.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.headers.get("content-type"), "application/xml");
    // Compared byte for byte, so a change in element order, spacing or the empty Resource element
    // fails here.
    EXPECT_EQ(refused.body.bytes().as_string_view(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
              "<Message>missing Authorization header</Message><Resource/></Error>");
}

// Nothing of a credential reaches the log, whatever the outcome, even with every level on:
// not the secret, not the Authorization value, not a signature.
TEST(Sigv4MiddlewareTest, NoSecretIsLogged) {
    auto rt = zendrova_io::testing::make_runtime();
    const Vectors t = load_botocore_vectors();
    // The log setup is shared by the whole process, so it is put back after the capture further
    // down.
    zendrova_io::log::configure(*zendrova_io::log::Filter::parse("trace"), false);
    const zendrova_io::http::Handler next =
        [](Request) -> zendrova_io::Task<zendrova_io::http::Response> {
        co_return zendrova_io::http::Response::with_status(200);
    };
    const auto mw =
        sigv4(zendrova_io::make_rc<AuthState>(
                  t.region,
                  std::vector<std::pair<std::string, std::string>>{{t.access_key, t.secret_key}}),
              [&t] { return t.now * kNs; });
    std::vector<std::string> secrets = {t.secret_key};
    // Both streams are captured, so the test does not depend on which one the log writes to.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const Vector& original : t.vectors) {
        // Each vector runs once as recorded and once with a changed signature, so both the
        // accepting and the refusing path get a chance to log.
        for (bool spoil : {false, true}) {
            Vector v = original;
            std::string* holder = signature_holder(v);
            const auto p = holder->find("Signature=");
            // 10 skips "Signature=" and 64 is the full signature. It is taken before the digit is
            // changed, so the valid signature is what gets searched for.
            secrets.push_back(holder->substr(p + 10, 64));
            // For a header vector the holder is the whole Authorization value. For a presigned one
            // it is the request target, of which only the signature is searched for.
            if (!v.presigned) secrets.push_back(*holder);
            if (spoil) bump_hex(holder, p + 10 + 10);
            (void)drive(rt, call(mw, v.request(), next));
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Runs before the checks and takes the settings from the environment again, so later tests do
    // not inherit the trace level.
    zendrova_io::log::configure_from_env();
    // The search looks for complete values: the secret key, each signature, and each full
    // Authorization value.
    for (const std::string& secret : secrets) {
        EXPECT_EQ(out.find(secret), std::string::npos);
        EXPECT_EQ(err.find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace zendrovad::s3
