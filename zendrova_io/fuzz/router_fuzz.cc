// Fuzzes the router's decoding of what a request target carries: the query string (both
// readings of "+"), percent-decoding, and the matching of the raw path against literal,
// "{name}" and "{*name}" patterns. The input is "METHOD TARGET". Beyond not crashing:
//   - whatever decodes is valid UTF-8;
//   - a handler runs only with every parameter of its pattern, each non-empty, and a
//     request the router answers itself is a 400, 404 or 405;
//   - a typed getter of a parsed query refuses a key given twice instead of picking one.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of request lines into the directory given as its argument.

#include "check.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace zendrova_io;
using namespace zendrova_io::http;

#ifndef ZV_FUZZ_SEEDS

namespace {

using zv_fuzz::check;

Runtime& runtime() {
    static Runtime rt = [] {
        auto made = create_runtime();
        if (!made) std::abort();
        return std::move(made).value();
    }();
    return rt;
}

// Answers 299 after checking that every parameter the pattern names arrived.
Handler expecting(std::initializer_list<const char*> names) {
    std::vector<std::string> wanted(names.begin(), names.end());
    return [wanted](Request req) -> Task<Response> {
        check(req.path_params.size() == wanted.size(), "parameters missing or extra");
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            check(req.path_params[i].first == wanted[i], "parameters out of order");
            check(!req.path_params[i].second.empty(), "empty parameter");
            check(is_valid_utf8(req.path_params[i].second), "parameter not UTF-8");
        }
        co_return Response::with_status(299);
    };
}

const Router& router() {
    static const Router r = [] {
        Router r;
        r.route("/", "GET", expecting({}));
        r.route("/v1/rpc", "POST", expecting({}));
        r.route("/{bucket}", "GET", expecting({"bucket"}));
        r.route("/{bucket}", "PUT", expecting({"bucket"}));
        r.route("/{bucket}/{*key}", "GET", expecting({"bucket", "key"}));
        r.route("/{bucket}/{*key}", "DELETE", expecting({"bucket", "key"}));
        r.route("/a/{x}/c", "GET", expecting({"x"}));
        r.route("/a/b/{*rest}", "GET", expecting({"rest"}));
        return r;
    }();
    return r;
}

void check_query(std::string_view raw, QueryPlus plus) {
    auto q = Query::parse(raw, plus);
    if (!q) return;
    for (const auto& [k, v] : q->pairs()) {
        check(is_valid_utf8(k) && is_valid_utf8(v), "query pair not UTF-8");
        auto text = q->text(k);
        std::size_t times = 0;
        for (const auto& p : q->pairs()) times += p.first == k;
        check(static_cast<bool>(text) == (times == 1), "a repeated key read as one value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t sp = in.find(' ');
    Request req;
    req.method = std::string(in.substr(0, sp));
    req.target = sp == std::string_view::npos ? "/" : std::string(in.substr(sp + 1));

    for (const bool plus : {false, true}) {
        if (auto d = percent_decode(req.target, plus))
            check(is_valid_utf8(*d), "decoded not UTF-8");
    }
    if (const auto raw = req.query()) {
        check_query(*raw, QueryPlus::Space);
        check_query(*raw, QueryPlus::Literal);
    }
    const Response resp = runtime().block_on(router().handle(std::move(req)));
    check(resp.status == 299 || resp.status == 400 || resp.status == 404 || resp.status == 405,
          "the router answered with an unexpected status");
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const std::string seeds[] = {
        "GET /",
        "GET /bucket?list-type=2&prefix=a%2Fb+c&max-keys=10",
        "PUT /bucket?versioning",
        "GET /bucket/dir/sub/%E2%82%AC%20key.txt?versionId=null&x-id=GetObject",
        "DELETE /bucket/k?uploadId=abc&uploadId=def",
        "GET /a/%2F/c",
        "GET /a/b/x/y/z?a&&b=&=c",
        "POST /v1/rpc",
        "GET /bucket/%ZZ",
        "GET /b/%C0%AF",
    };
    return dir->write_all(seeds);
}

#endif
