/*
 * Exercises the router and the query parser in memory, without sockets: requests are built by hand
 * and their tasks driven to the end on a test runtime. Handlers echo their own name and path
 * parameters, so a response body shows which route matched and what it was given. Layers append
 * their letter to a response header, so that header shows which layers ran and in what order. The
 * query tests need no runtime and check decoding, typed reads and the handling of repeated fields.
 */
#include "zendrova_io/http/router.h"

#include "support/runtime_support.h"
#include "zendrova_io/runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendrova_io::http {
namespace {

// Turns a finished response into a task, so that the lambda in `named` can stay a plain function:
// it reads its captured name before it returns, and no coroutine frame refers back to the lambda.
Task<Response> ready(Response r) { co_return r; }

// A handler that answers its name and the path parameters it received.
Handler named(std::string name) {
    return [name](Request req) {
        std::string body = name;
        // Parameters are written in the order `path_params` holds them, which the expected bodies
        // rely on, as in "object bucket=photos key=a".
        for (const auto& [k, v] : req.path_params) body += " " + k + "=" + v;
        return ready(Response::text(200, "text/plain", body));
    };
}

// A layer that adds its name to the "x-layers" header of the response.
Middleware tagging(std::string name) {
    return [name](Request req, const Handler& next) -> Task<Response> {
        // The coroutine is an inner lambda without captures: `name` and `req` are parameters and
        // so live in its frame, while captures would live in the lambda object and could be gone
        // when the task resumes. `next` stays a reference and must outlive the task.
        return [](std::string name, Request req, const Handler& next) -> Task<Response> {
            Response r = co_await next(std::move(req));
            // Runs after `next` has answered, so the innermost layer writes first: A inside B
            // gives "AB".
            r.headers.set("x-layers", std::string(r.headers.get("x-layers").value_or("")) + name);
            co_return r;
        }(name, std::move(req), next);
    };
}

// `target` is the raw request target, still percent-encoded and with its query. No Host header is
// set.
Response call(Runtime& rt, const Router& router, std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    return testing::drive(rt, router.handle(std::move(req)));
}

std::string body_of(const Response& r) { return std::string(r.body.bytes().as_string_view()); }

TEST(RouterTest, MatchesLiteralsBeforePatternsAndDecodesParameters) {
    Runtime rt = testing::make_runtime();
    Router r;
    r.route("/", "GET", named("root"));
    r.route("/admin/v1/ping", "GET", named("ping"));
    r.route("/{bucket}", "PUT", named("bucket"));
    r.route("/{bucket}/", "PUT", named("bucket/"));
    r.route("/{bucket}/{*key}", "GET", named("object"));
    r.route("/{bucket}/{*key}", "HEAD", named("head-object"));
    // Registered last, yet its literal "admin" wins over `{bucket}`: GET /admin/v1/other gives
    // rest=v1/other, not bucket=admin.
    r.route("/admin/{*rest}", "GET", named("admin-rest"));
    // Paths are split before they are decoded, so %2F ends up as a slash inside `key`, and a plus
    // stays a plus. The 400 rows hold a byte that is not UTF-8 (%FF) and a cut-off escape (%4).
    // "//x" is 404 because `{bucket}` does not match an empty segment.
    const struct {
        std::string method, target;
        int status;
        std::string body;
        std::string allow;
    } cases[] = {
        {"GET", "/", 200, "root", ""},
        {"HEAD", "/", 200, "root", ""},  // GET serves HEAD
        {"GET", "/admin/v1/ping", 200, "ping", ""},
        {"GET", "/admin/v1/ping?x=1", 200, "ping", ""},
        {"GET", "/admin/v1/other", 200, "admin-rest rest=v1/other", ""},
        {"PUT", "/photos", 200, "bucket bucket=photos", ""},
        {"PUT", "/photos/", 200, "bucket/ bucket=photos", ""},
        {"GET", "/photos/a/b/c.txt", 200, "object bucket=photos key=a/b/c.txt", ""},
        {"HEAD", "/photos/a", 200, "head-object bucket=photos key=a", ""},
        {"GET", "/ph%20otos/a%2Fb+c%C3%A9", 200, "object bucket=ph otos key=a/b+c\xC3\xA9", ""},
        {"GET", "/photos/%FF", 400, "", ""},
        {"GET", "/photos/%4", 400, "", ""},
        {"PATCH", "/photos", 405, "", "PUT"},
        {"DELETE", "/photos/k", 405, "", "GET,HEAD"},
        {"POST", "/", 405, "", "GET,HEAD"},
        {"GET", "/photos//", 200, "object bucket=photos key=/", ""},
        {"GET", "//x", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Response resp = call(rt, r, c.method, c.target);
        EXPECT_EQ(resp.status, c.status);
        // An empty expected body means the body is not checked, not that it must be empty.
        if (!c.body.empty()) {
            EXPECT_EQ(body_of(resp), c.body);
        }
        if (c.status == 400) {
            EXPECT_EQ(resp.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
        }
        // Checked for every row, so answers other than 405 must carry no methods here. A path with
        // only a GET route still lists HEAD, since GET serves it.
        EXPECT_EQ(resp.headers.get("allow").value_or(""), c.allow);
    }
}

TEST(RouterTest, LayersWrapWhatWasRegisteredBeforeThem) {
    Runtime rt = testing::make_runtime();
    Router r;
    r.route("/inner", "GET", named("inner"));
    // Set before both layers, so an unmatched path answers 200 with "AB".
    r.fallback(named("fallback"));
    r.layer(tagging("A"));
    r.route("/outer", "GET", named("outer"));
    r.layer(tagging("B"));
    r.route("/bare", "GET", named("bare"));
    // A 405 passes through the same layers as the routes of its path: "AB" for /inner, "B" for
    // /outer.
    const struct {
        std::string method, target;
        int status;
        std::string layers;
    } cases[] = {
        {"GET", "/inner", 200, "AB"}, {"POST", "/inner", 405, "AB"}, {"GET", "/nowhere", 200, "AB"},
        {"GET", "/outer", 200, "B"},  {"POST", "/outer", 405, "B"},  {"GET", "/bare", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Response resp = call(rt, r, c.method, c.target);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.headers.get("x-layers").value_or(""), c.layers);
    }
}

// HTTP/1.1 allows one Host line: more (identical ones too) answer 400 before any route or
// layer runs. An HTTP/2 request's fields are taken as they are.
TEST(RouterTest, RepeatedHostLinesAnswer400BeforeAnyLayer) {
    Runtime rt = testing::make_runtime();
    Router r;
    r.route("/a", "GET", named("a"));
    r.fallback(named("fallback"));
    r.layer(tagging("A"));
    // Empty `layers` beside a 400 shows the layer never ran, as it would have tagged any response
    // passing through it.
    const struct {
        const char* what;
        Version version;
        std::vector<std::string> hosts;
        int status;
        std::string layers;
    } cases[] = {
        {"none", Version::Http11, {}, 200, "A"},
        {"one", Version::Http11, {"h:1"}, 200, "A"},
        {"two that differ", Version::Http11, {"h:1", "other"}, 400, ""},
        {"two alike", Version::Http11, {"h:1", "h:1"}, 400, ""},
        {"two on HTTP/2", Version::Http2, {"h:1", "other"}, 200, "A"},
    };
    for (const auto& c : cases) {
        // One target has a route and the other reaches the fallback, so the Host check is seen to
        // come before both.
        for (const char* target : {"/a", "/nowhere"}) {
            SCOPED_TRACE(std::string(c.what) + " " + target);
            Request req;
            req.method = "GET";
            req.target = target;
            req.version = c.version;
            req.headers.append("x-other", "1");
            // Appending keeps each host as a field of its own, even when two are identical.
            for (const std::string& h : c.hosts) req.headers.append("Host", h);
            Response resp = testing::drive(rt, r.handle(std::move(req)));
            EXPECT_EQ(resp.status, c.status);
            EXPECT_EQ(resp.headers.get("x-layers").value_or(""), c.layers);
        }
    }
}

TEST(RouterTest, DefaultFallbackIs404) {
    Runtime rt = testing::make_runtime();
    Router r;
    r.route("/a", "GET", named("a"));
    Response resp = call(rt, r, "GET", "/b");
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body.kind(), Body::Kind::Empty);
}

TEST(QueryTest, DecodesFormEncodingAndRefusesDuplicates) {
    // Parsing accepts the repeated `a`; only reading it fails. The empty piece in "&&" is skipped,
    // and `d` without an equals sign is present with an empty value.
    auto q = Query::parse("a=1&b=x+y&c=%2B%20&d&&e=&max-keys=12&big=4294967296&a=2&bad=1x");
    ASSERT_TRUE(q);
    // `ok` tells an error from an absent key: `zz` reads successfully as nullopt, while the
    // repeated `a` fails.
    const struct {
        std::string key;
        std::optional<std::string> value;
        bool ok;
    } texts[] = {
        {"b", "x y", true}, {"c", "+ ", true},          {"d", "", true},
        {"e", "", true},    {"zz", std::nullopt, true}, {"a", std::nullopt, false},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.key);
        auto v = q->text(t.key);
        ASSERT_EQ(v.has_value(), t.ok);
        if (t.ok) {
            EXPECT_EQ(*v, t.value);
        }
    }
    EXPECT_EQ(*q->u32("max-keys"), std::optional<uint32_t>(12));
    // 4294967296 is 2^32, one more than a uint32_t can hold, so the same text fails here and
    // succeeds as u64.
    EXPECT_FALSE(q->u32("big"));
    EXPECT_EQ(*q->u64("big"), std::optional<uint64_t>(4294967296ull));
    EXPECT_FALSE(q->u32("bad"));
    EXPECT_FALSE(q->u32("a"));
    EXPECT_TRUE(q->has("d"));
    EXPECT_EQ(q->u32("a").error().into_response().status, 400);

    // A malformed escape or invalid UTF-8, in a key or a value, fails the whole parse: %C3 is a
    // lead byte with nothing after it.
    for (const char* raw : {"a=%ZZ", "a=%C3", "%FF=1", "a=%"}) {
        SCOPED_TRACE(raw);
        EXPECT_FALSE(Query::parse(std::string_view(raw)));
    }
    // A request without a query gives an empty list, not an error.
    auto none = Query::parse(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->pairs().empty());
}

TEST(QueryTest, TakeTextKeepsTheFirstFailure) {
    auto q = Query::parse("a=1&b=x&b=y&c=z&c=w&d=4");
    ASSERT_TRUE(q);
    std::optional<QueryError> failure;
    std::optional<std::string> a, b, c, d;
    q->take_text("a", a, failure);
    q->take_text("b", b, failure);
    // `c` is repeated too, but the failure already held for `b` must not be replaced by it.
    q->take_text("c", c, failure);
    q->take_text("d", d, failure);
    EXPECT_EQ(a, std::optional<std::string>("1"));
    EXPECT_EQ(b, std::nullopt);
    EXPECT_EQ(d, std::nullopt);  // not read once a failure is held
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "Failed to deserialize query string: duplicate field `b`");
}

}  // namespace
}  // namespace zendrova_io::http
