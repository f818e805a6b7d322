// Signature Version 4 verification and aws-chunked decoding against their bare crypto.
//
// ratio verify_vs_hmac_chain: header-path verification of a typical PutObject request
//   (run_check: parse the Authorization header and x-amz-date, skew, key lookup, the
//   canonical request, the key chain, the signature, the constant-time compare) against
//   the bare cost of the four-HMAC key chain plus one SHA-256 of the canonical request.
//   Goal >= 0.5: parsing and canonicalisation cost at most as much as the cryptography.
// ratio chunked_vs_sha256: decoding and verifying a 64 MiB aws-chunked body in 64 KiB
//   chunks (arriving in 64 KiB pieces that do not line up with the chunks; the decoder
//   hands on views of them) against one plain OpenSSL SHA-256 pass over the same 64 MiB.
//   Goal >= 0.8.
//
// Each side keeps its best of several alternating rounds (the machine is shared).
#include "bench_support.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrovad/s3/auth.h"
#include "zendrovad/s3/body_source.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zendrova_bench::die;
using zendrova_io::Bytes;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using namespace zendrovad::s3;

constexpr int64_t kNs = 1'000'000'000;
constexpr UnixSeconds kTime = 1797163200;  // 20261213T120000Z
const std::string kAccess = "ZVBENCHACCESSKEY0001";
const std::string kSecret = "zv/bench+Secret/Key0123456789abcdefghijkl";
const std::string kRegion = "us-east-1";

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A PutObject as a common client sends it, signed with the header path.
zendrova_io::http::Request put_object_request() {
    zendrova_io::http::Request r;
    r.method = "PUT";
    r.target = "/photos/2026/12/holiday%20trip/IMG_0042.jpg";
    r.headers.append("host", "s3.zv.example:9000");
    r.headers.append("content-type", "image/jpeg");
    r.headers.append("content-length", "4194304");
    r.headers.append("content-md5", "1B2M2Y8AsgTpgAmY7PhCfg==");
    r.headers.append("x-amz-content-sha256",
                     "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    r.headers.append("x-amz-date", format_amz_date(kTime));
    r.headers.append("x-amz-meta-camera", "  pocket   model 7 ");
    r.headers.append("user-agent", "bench-client/1.0");
    const std::vector<std::string> names = {"content-md5", "content-type",
                                            "host",        "x-amz-content-sha256",
                                            "x-amz-date",  "x-amz-meta-camera"};
    HeaderPairs pairs;
    std::string signed_list;
    for (const std::string& n : names) {
        pairs.emplace_back(n, *r.headers.get(n));
        signed_list += (signed_list.empty() ? "" : ";") + n;
    }
    const std::string canonical =
        canonical_request(r.method, r.path(), "", pairs, *r.headers.get("x-amz-content-sha256"));
    const SigningKey key = derive_signing_key(kSecret, "20261213", kRegion, "s3");
    const std::string sig = hmac_sha256_hex(key, string_to_sign(kTime, kRegion, canonical));
    r.headers.append("authorization",
                     "AWS4-HMAC-SHA256 Credential=" + kAccess + "/20261213/" + kRegion +
                         "/s3/aws4_request, SignedHeaders=" + signed_list + ", Signature=" + sig);
    return r;
}

void bench_verify() {
    const AuthState state(kRegion, {{kAccess, kSecret}, {"OTHERKEY", "other"}});
    const auto request = put_object_request();
    if (auto ok = run_check(state, request, kTime * kNs); !ok) die(ok.error().message());
    // The canonical request the baseline hashes: the same bytes verification builds.
    HeaderPairs pairs;
    for (const char* n : {"content-md5", "content-type", "host", "x-amz-content-sha256",
                          "x-amz-date", "x-amz-meta-camera"}) {
        pairs.emplace_back(n, *request.headers.get(n));
    }
    const std::string canonical = canonical_request(request.method, request.path(), "", pairs,
                                                    *request.headers.get("x-amz-content-sha256"));

    // Many short alternating rounds, best of each side: on a shared machine the quiet
    // moments are short.
    constexpr int kOps = 10000;
    double best_verify = 1e9, best_bare = 1e9;
    volatile uint8_t sink = 0;
    for (int round = 0; round < 100; ++round) {
        auto t0 = Clock::now();
        for (int i = 0; i < kOps; ++i) {
            if (!run_check(state, request, kTime * kNs)) die("verification failed");
        }
        best_verify = std::min(best_verify, seconds_since(t0) / kOps);
        t0 = Clock::now();
        for (int i = 0; i < kOps; ++i) {
            const SigningKey key = derive_signing_key(kSecret, "20261213", kRegion, "s3");
            const Sha256Digest d = sha256(canonical);
            sink = sink ^ key[0] ^ d[0];
        }
        best_bare = std::min(best_bare, seconds_since(t0) / kOps);
    }
    std::printf("verify: %.2f us per PutObject; bare key chain + SHA-256: %.2f us\n",
                best_verify * 1e6, best_bare * 1e6);
    std::printf("ratio verify_vs_hmac_chain %.3f\n", best_bare / best_verify);
}

class SlicedStream final : public zendrova_io::ByteStream {
public:
    SlicedStream(const Bytes& all, std::size_t piece) {
        for (std::size_t i = 0; i < all.size(); i += piece) {
            pieces_.push_back(all.slice(i, std::min(piece, all.size() - i)));
        }
    }
    Task<Result<Bytes, IoError>> read() override {
        if (pieces_.empty()) co_return Bytes();
        Bytes b = std::move(pieces_.front());
        pieces_.pop_front();
        co_return b;
    }

private:
    std::deque<Bytes> pieces_;
};

Task<uint64_t> decode_all(zendrova_io::ByteStream* s) {
    uint64_t total = 0;
    while (true) {
        Task<Result<Bytes, IoError>> next = s->read();
        auto r = co_await std::move(next);
        if (!r) die("decode: " + r.error().message());
        if (r->empty()) break;
        total += r->size();
    }
    co_return total;
}

void bench_chunked(zendrova_io::Runtime& rt) {
    constexpr std::size_t kBody = 64u << 20;
    constexpr std::size_t kChunk = 64u << 10;
    std::string data(kBody, '\0');
    for (std::size_t i = 0; i < kBody; ++i) data[i] = static_cast<char>((i * 131) >> 7);
    const std::string seed(64, 'c');
    const SigningKey key = derive_signing_key(kSecret, "20261213", kRegion, "s3");
    const std::string scope = "20261213/" + kRegion + "/s3/aws4_request";
    std::string body;
    body.reserve(kBody + (kBody / kChunk + 1) * 100);
    std::string prev = seed;
    for (std::size_t off = 0; off <= kBody; off += kChunk) {
        const std::string_view chunk(data.data() + std::min(off, kBody), off == kBody ? 0 : kChunk);
        const std::string sig = hmac_sha256_hex(
            key, "AWS4-HMAC-SHA256-PAYLOAD\n" + format_amz_date(kTime) + "\n" + scope + "\n" +
                     prev + "\n" + sha256_hex("") + "\n" + sha256_hex(chunk));
        char size[32];
        std::snprintf(size, sizeof size, "%zx", chunk.size());
        body += std::string(size) + ";chunk-signature=" + sig + "\r\n";
        body.append(chunk);
        body += "\r\n";
        prev = sig;
    }
    const Bytes wire = Bytes::copy_from(std::string_view(body));

    double best_decode = 1e9, best_sha = 1e9;
    for (int round = 0; round < 12; ++round) {
        auto t0 = Clock::now();
        ChunkedBodyStream s(std::make_unique<SlicedStream>(wire, 64u << 10), seed, kSecret, kRegion,
                            kTime, wire.size());
        if (rt.block_on(decode_all(&s)) != kBody) die("decoded length");
        best_decode = std::min(best_decode, seconds_since(t0));

        t0 = Clock::now();
        unsigned char md[32];
        unsigned int n = 0;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, md, &n);
        EVP_MD_CTX_free(ctx);
        best_sha = std::min(best_sha, seconds_since(t0));
    }
    const double mib = static_cast<double>(kBody) / (1u << 20);
    std::printf("aws-chunked decode+verify: %.0f MiB/s; plain SHA-256: %.0f MiB/s\n",
                mib / best_decode, mib / best_sha);
    std::printf("ratio chunked_vs_sha256 %.3f\n", best_sha / best_decode);
}

}  // namespace

// With an argument ("verify" or "chunked") runs that half alone (for profiling).
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    auto rt = zendrova_io::create_runtime();
    if (!rt) die(rt.error().message());
    if (only.empty() || only == "verify") bench_verify();
    if (only.empty() || only == "chunked") bench_chunked(*rt);
    return 0;
}
