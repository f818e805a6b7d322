// Fuzzes request authentication on a request head (see head_text.h): the Authorization
// header, the presigned query, x-amz-date, the canonical query, and the whole check
// (run_check) at a fixed clock with one known access key, so that a correctly signed seed
// reaches the checks after the signature. Beyond not crashing:
//   - a parsed Authorization lists at least one signed header;
//   - an x-amz-date that parses, written without a sign, formats back to itself;
//   - the canonical query is canonical: computing it again changes nothing;
//   - the SigV4 URI encoding decodes back to its bytes.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of signed requests, as SDKs and command-line clients send them, into the
// directory given as its argument.

#include "check.h"
#include "head_text.h"
#include "zendrovad/s3/auth.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace zendrovad::s3;

namespace {

constexpr std::string_view kAccessKey = "AKIAFUZZEXAMPLE";
constexpr std::string_view kSecret = "fuzz/secret+key";
constexpr std::string_view kRegion = "us-east-1";
constexpr UnixSeconds kTime = 1704164645;  // 20240102T030405Z

}  // namespace

#ifndef ZV_FUZZ_SEEDS

namespace {

using zv_fuzz::check;

const AuthState& state() {
    static const AuthState s(std::string(kRegion),
                             {{std::string(kAccessKey), std::string(kSecret)}});
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zv_fuzz::HeadText head = zv_fuzz::parse_head_text(zv_fuzz::as_text(data, size));

    if (const auto value = head.headers.get("authorization")) {
        if (auto parsed = parse_authorization(*value)) {
            check(!parsed->signed_headers.empty(), "Authorization without signed headers");
        }
    }
    if (const auto value = head.headers.get("x-amz-date")) {
        if (auto t = parse_amz_date(*value); t && !value->starts_with('+')) {
            check(*t >= 0 && format_amz_date(*t) == *value, "x-amz-date does not format back");
        }
    }

    const std::string_view target = head.target;
    const auto q = target.find('?');
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    const std::string canonical = canonical_query(query, "X-Amz-Signature");
    check(canonical_query(canonical) == canonical, "canonical query not canonical");
    check(percent_decode_bytes(uri_encode(query)) == query, "URI encoding does not decode back");
    (void)parse_presigned_query(target);

    zendrova_io::http::Request req;
    req.method = std::move(head.method);
    req.target = std::move(head.target);
    req.headers = std::move(head.headers);
    (void)run_check(state(), req, kTime * 1'000'000'000);
    return 0;
}

#else

#include "seeds.h"

#include <optional>
#include <utility>
#include <vector>

namespace {

std::string signature(std::string_view canonical) {
    const SigningKey key = derive_signing_key(kSecret, "20240102", kRegion, "s3");
    return hmac_sha256_hex(key, string_to_sign(kTime, kRegion, canonical));
}

// A request signed in its Authorization header over `headers` (lower-case names, all
// signed), with x-amz-date and the payload hash added as clients add them.
std::string header_signed(std::string_view method, std::string_view target,
                          std::vector<std::pair<std::string, std::string> > headers,
                          std::string_view payload = "UNSIGNED-PAYLOAD") {
    headers.emplace_back("x-amz-content-sha256", std::string(payload));
    headers.emplace_back("x-amz-date", format_amz_date(kTime));
    HeaderPairs pairs;
    std::string names;
    for (const auto& [n, v] : headers) {
        pairs.emplace_back(n, v);
        names += (names.empty() ? "" : ";") + n;
    }
    const auto q = target.find('?');
    const std::string canonical = canonical_request(
        method, target.substr(0, q),
        canonical_query(q == std::string_view::npos ? "" : target.substr(q + 1)), pairs, payload);
    std::string out = std::string(method) + " " + std::string(target) + "\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\n";
    out += "authorization: AWS4-HMAC-SHA256 Credential=" + std::string(kAccessKey) + "/20240102/" +
           std::string(kRegion) + "/s3/aws4_request, SignedHeaders=" + names +
           ", Signature=" + signature(canonical) + "\n";
    return out;
}

// A presigned GET of `path` signed over the host header alone.
std::string presigned(std::string_view path) {
    const std::string query =
        "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + std::string(kAccessKey) +
        "%2F20240102%2F" + std::string(kRegion) +
        "%2Fs3%2Faws4_request&X-Amz-Date=20240102T030405Z&X-Amz-Expires="
        "3600&X-Amz-SignedHeaders=host";
    const std::string canonical = canonical_request(
        "GET", path, canonical_query(query), {{"host", "127.0.0.1:9000"}}, "UNSIGNED-PAYLOAD");
    return "GET " + std::string(path) + "?" + query + "&X-Amz-Signature=" + signature(canonical) +
           "\nhost: 127.0.0.1:9000\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const std::string seeds[] = {
        header_signed("GET", "/", {{"host", "127.0.0.1:9000"}}),
        header_signed(
            "PUT", "/bucket/photos/a%20b.jpg",
            {{"content-length", "5"}, {"content-type", "image/jpeg"}, {"host", "127.0.0.1:9000"}},
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"),
        header_signed("GET", "/bucket?list-type=2&prefix=a%2Fb&max-keys=10&encoding-type=url",
                      {{"host", "127.0.0.1:9000"}, {"x-amz-security-token", ""}}),
        header_signed("POST", "/bucket?delete",
                      {{"content-md5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"host", "127.0.0.1:9000"}}),
        header_signed("PUT", "/bucket/key?partNumber=1&uploadId=abc",
                      {{"host", "127.0.0.1:9000"}, {"x-amz-decoded-content-length", "5"}},
                      "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"),
        presigned("/bucket/key"),
        "GET /bucket/key\nx-amz-date: 20240102T030405Z\nauthorization: AWS4-HMAC-SHA256 "
        "Credential=AKIA/20240102/us-east-1/s3/aws4_request,SignedHeaders=host,Signature=00\n",
        "GET /b?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=604801&X-Amz-Date=-00010101T000000Z"
        "\n",
    };
    return dir->write_all(seeds);
}

#endif
