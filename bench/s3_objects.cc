// The S3 object PUT and GET of 64 MiB objects against the engine called directly, in the
// same run:
//   s3_put_64m_vs_engine  PutObject through the S3 router (routing, header parsing, the
//                         body handed on as a stream, the response headers, metering) over
//                         Engine::put of the same bytes
//   s3_get_64m_vs_engine  GetObject through the router, its body read to the end, over
//                         Engine::get read to the end
// One erasure set of 4 data + 2 parity local disks on one runtime. Requests are handed to
// the router over loopback TCP by an HTTP/1.1 client (one connection per request, as
// the client dials), both on the one runtime; requests are not signed. Each side keeps its best of
// several alternating rounds (the machine is shared). Disks live under ZV_BENCH_DIR when set, else
// /var/tmp.

#include "bench_support.h"
#include "engine_set.h"
#include "s3/handlers/objects.h"
#include "zendrova_io/http/client.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/engine.h"
#include "zendrovad/s3/app.h"
#include "zendrovad/s3/metrics.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

using namespace zendrova_io;
using namespace zendrova_storage;
using Clock = std::chrono::steady_clock;
using zendrova_bench::die;
using zendrova_bench::must;

constexpr size_t kSize = 64u << 20;
constexpr int kObjects = 3;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Reads a body stream to its end; the byte count.
Task<size_t> drain(ByteStream& s) {
    size_t n = 0;
    while (true) {
        Task<Result<Bytes, IoError>> next = s.read();
        Result<Bytes, IoError> chunk = co_await std::move(next);
        if (!chunk) die("read body: " + chunk.error().message());
        if (chunk->empty()) break;
        n += chunk->size();
    }
    co_return n;
}

Task<size_t> drain(http::Response& r) {
    if (r.body.kind() == http::Body::Kind::Full) co_return r.body.bytes().size();
    if (r.body.kind() == http::Body::Kind::Empty) co_return 0;
    Task<size_t> d = drain(*r.body.stream());
    co_return co_await std::move(d);
}

Task<void> engine_put(Engine* e, std::string key, Bytes object) {
    RopeByteStream body(std::vector<Bytes>{object});
    Task<Result<ObjectInfo, StorageError>> put =
        e->put("bkt", key, object.size(), body, std::nullopt);
    must(co_await std::move(put), "engine put");
}

Task<void> engine_get(Engine* e, std::string key) {
    Task<Result<GetObjectResult, StorageError>> get = e->get("bkt", key);
    GetObjectResult got = must(co_await std::move(get), "engine get");
    Task<size_t> d = drain(*got.stream);
    if (co_await std::move(d) != kSize) die("engine get: short object " + key);
}

Task<void> s3_put(http::H1Client* client, std::string key, Bytes object) {
    http::ClientRequest r;
    r.method = "PUT";
    r.target = "/bkt/" + key;
    r.headers.append("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    r.body = http::Body::stream(std::make_unique<RopeByteStream>(std::vector<Bytes>{object}),
                                object.size());
    Task<Result<http::ClientResponse, http::ClientError>> call = client->send(std::move(r));
    http::ClientResponse resp = must(co_await std::move(call), "s3 put");
    Task<size_t> d = drain(*resp.body);
    co_await std::move(d);
    if (resp.status != 200) die("s3 put status " + std::to_string(resp.status));
}

Task<void> s3_get(http::H1Client* client, std::string key) {
    http::ClientRequest r;
    r.method = "GET";
    r.target = "/bkt/" + key;
    Task<Result<http::ClientResponse, http::ClientError>> call = client->send(std::move(r));
    http::ClientResponse resp = must(co_await std::move(call), "s3 get");
    if (resp.status != 200) die("s3 get status " + std::to_string(resp.status));
    Task<size_t> d = drain(*resp.body);
    if (co_await std::move(d) != kSize) die("s3 get: short object " + key);
}

// MiB/s of `kObjects` calls of `one(i)` in sequence.
template <class F>
Task<double> timed(F one) {
    const auto start = Clock::now();
    for (int i = 0; i < kObjects; ++i) {
        Task<void> t = one(i);
        co_await std::move(t);
    }
    co_return kObjects* double(kSize) / (1 << 20) / seconds_since(start);
}

// Serves the router on `l` until `scope` is cancelled.
Task<void> serve_until(http::TcpListener l, http::Handler h, CancelScope* scope) {
    Task<Result<void, std::string>> t = http::serve(std::move(l), std::move(h));
    (void)co_await t.under_scope(scope);
}

// The alternating rounds; cancels `scope` (the server) at the end.
Task<void> measure(Engine* e, http::H1Client* client, const Bytes* data, CancelScope* scope) {
    const Bytes& object = *data;
    double put_e = 0, put_s = 0, get_e = 0, get_s = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string pe = "e" + std::to_string(round) + "/",
                          ps = "s" + std::to_string(round) + "/";
        Task<double> a =
            timed([&](int i) { return engine_put(e, pe + std::to_string(i), object); });
        put_e = std::max(put_e, co_await std::move(a));
        Task<double> b =
            timed([&](int i) { return s3_put(client, ps + std::to_string(i), object); });
        put_s = std::max(put_s, co_await std::move(b));
        Task<double> g = timed([&](int i) { return engine_get(e, pe + std::to_string(i)); });
        get_e = std::max(get_e, co_await std::move(g));
        Task<double> h = timed([&](int i) { return s3_get(client, ps + std::to_string(i)); });
        get_s = std::max(get_s, co_await std::move(h));
    }
    std::printf("64m put: engine %.1f MiB/s, s3 %.1f MiB/s\n", put_e, put_s);
    std::printf("64m get: engine %.1f MiB/s, s3 %.1f MiB/s\n", get_e, get_s);
    std::printf("ratio s3_put_64m_vs_engine %.3f\n", put_s / put_e);
    std::printf("ratio s3_get_64m_vs_engine %.3f\n", get_s / get_e);
    scope->cancel();
}

Task<void> run(zendrova_bench::EngineSet* c) {
    auto made = co_await c->engine->create_bucket("bkt", BucketMeta{});
    must(std::move(made), "create bucket");

    auto auth = make_rc<zendrovad::s3::AuthState>(
        "us-east-1", std::vector<std::pair<std::string, std::string>>{{"AK", "SK"}});
    auto store =
        std::make_shared<zendrovad::s3::InMemoryStore>(zendrovad::s3::InMemoryStore::Limits{});
    zendrovad::s3::AppState state(c->engine, auth, store);

    // The object routes as the S3 router mounts them, behind metering.
    http::Router router;
    router.route("/{bucket}/{*key}", "GET", [state](http::Request req) {
        return zendrovad::s3::get_object(state, std::move(req));
    });
    router.route("/{bucket}/{*key}", "PUT", [state](http::Request req) {
        return zendrovad::s3::put_object(state, std::move(req));
    });
    router.layer(zendrovad::s3::metrics::meter);

    std::string data(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const Bytes object = Bytes::copy_from(data);
    data.clear();

    auto l = must(http::bind_reuseport(*http::parse_socket_addr("127.0.0.1:0"),
                                       {"zendrova_bench::s3_objects", "bench listener bound"}),
                  "bind");
    const sockaddr_storage addr = l.local_addr();
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    http::H1Client client(http::tcp_dialer(addr), "127.0.0.1:" + std::to_string(port));
    CancelScope scope;
    std::vector<Task<void>> both;
    both.push_back(serve_until(std::move(l), std::move(router).into_handler(), &scope));
    both.push_back(measure(c->engine.get(), &client, &object, &scope));
    co_await when_all(std::move(both));
}

}  // namespace

int main() {
    const std::string root =
        zendrova_bench::make_bench_dir(zendrova_bench::bench_base(), "s3-objects");
    {
        auto rt = must(create_runtime(), "runtime");
        zendrova_bench::EngineSet c = zendrova_bench::build_engine_set(root);
        rt.block_on(run(&c));
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
