#pragma once

// What the S3 benchmarks share: the credentials their routers accept, the signature of a
// request by the header path, the node's configuration for one set of local disks, serving
// a router until a scope is cancelled, reading a body to its end and the thread's CPU time.

#include "bench_support.h"
#include "zendrova_io/http/router.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrovad/config.h"
#include "zendrovad/s3/auth.h"

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_bench {

inline constexpr const char* kAccessKey = "ZVBENCHACCESSKEY0001";
inline constexpr const char* kSecretKey = "zv/bench+Secret/Key0123456789abcdefghijkl";
inline constexpr const char* kRegion = "us-east-1";
inline constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The headers that sign `method` `path`?`query` (the raw query, "" for none) to `host`
// with `payload` as its x-amz-content-sha256, at the current time: x-amz-content-sha256,
// x-amz-date and authorization. "host" is signed too but left to the sender.
inline std::vector<std::pair<std::string, std::string>> signed_headers(const std::string& method,
                                                                       const std::string& path,
                                                                       const std::string& query,
                                                                       const std::string& host,
                                                                       const std::string& payload) {
    using namespace zendrovad::s3;
    const UnixSeconds now = wall_clock_now() / 1000000000;
    const std::string amz_date = format_amz_date(now);
    const std::string date8 = amz_date.substr(0, 8);
    const std::string creq = canonical_request(
        method, path, canonical_query(query),
        HeaderPairs{{"host", host}, {"x-amz-content-sha256", payload}, {"x-amz-date", amz_date}},
        payload);
    const SigningKey key = derive_signing_key(kSecretKey, date8, kRegion, "s3");
    const std::string signature = hmac_sha256_hex(key, string_to_sign(now, kRegion, creq));
    return {{"x-amz-content-sha256", payload},
            {"x-amz-date", amz_date},
            {"authorization", std::string("AWS4-HMAC-SHA256 Credential=") + kAccessKey + "/" +
                                  date8 + "/" + kRegion +
                                  "/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;"
                                  "x-amz-date, Signature=" +
                                  signature}};
}

// The configuration a node of one set of `set_size` local disks runs with (two of them
// parity), accepting the benchmarks' credentials.
inline std::shared_ptr<zendrovad::Config> node_config(size_t set_size) {
    auto config = std::make_shared<zendrovad::Config>();
    config->self_id = 1;
    config->region = kRegion;
    config->credentials = {zendrovad::Credential{kAccessKey, kSecretKey}};
    config->nodes = {zendrova_storage::NodeAddr{1, "127.0.0.1:0", static_cast<uint16_t>(set_size)}};
    config->set_drive_count = set_size;
    config->default_parity_count = 2;
    return config;
}

// The signature state accepting the benchmarks' credentials.
inline zendrova_io::Rc<zendrovad::s3::AuthState> bench_auth() {
    return zendrova_io::make_rc<zendrovad::s3::AuthState>(
        kRegion, std::vector<std::pair<std::string, std::string>>{{kAccessKey, kSecretKey}});
}

// Serves `l` with `h` until `scope` is cancelled.
inline zendrova_io::Task<void> serve_until(zendrova_io::http::TcpListener l,
                                           zendrova_io::http::Handler h,
                                           zendrova_io::CancelScope* scope) {
    zendrova_io::Task<zendrova_io::Result<void, std::string>> t =
        zendrova_io::http::serve(std::move(l), std::move(h));
    (void)co_await t.under_scope(scope);
}

// Reads a body stream to its end; the byte count.
inline zendrova_io::Task<size_t> drain(zendrova_io::ByteStream& s) {
    size_t n = 0;
    while (true) {
        zendrova_io::Task<zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError>> next =
            s.read();
        zendrova_io::Result<zendrova_io::Bytes, zendrova_io::IoError> chunk =
            co_await std::move(next);
        if (!chunk) die("read body: " + chunk.error().message());
        if (chunk->empty()) break;
        n += chunk->size();
    }
    co_return n;
}

// The calling thread's CPU time so far, in seconds: what work costs its runtime even when
// other work shares the core (the wall-clock rates then drop, this does not).
inline double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace zendrova_bench
