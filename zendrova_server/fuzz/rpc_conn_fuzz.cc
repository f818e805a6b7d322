// Fuzzes a connection of the internode RPC server with a peer's whole byte stream
// (HTTP/1.1, or HTTP/2 after its preface), arriving in pieces the input chooses, over an
// in-memory transport (see connection.h for the input's layout and the common checks).
// Behind the router stand one fresh local disk in a temporary directory, with the volume
// "vol", and a fresh lock table, for each input; control bit 1 decides whether the
// connection carries a verified client certificate, without which every internode route
// must refuse. Beyond the common checks (nothing the connection held outlives it, every
// pooled buffer returned): no temporary file of a write is left on the disk once the
// connection has ended.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of peer streams, with the requests a node sends its peers, into the directory
// given as its argument.

#include "connection.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/runtime/rc.h"
#include "zendrovad/rpc/server.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace http = zendrova_io::http;
namespace rpc = zendrova_io::rpc;
using namespace zendrovad::rpc_server;

#ifndef ZV_FUZZ_SEEDS

namespace {

// A fresh directory for one input's disk.
std::filesystem::path make_disk_dir() {
    std::string tmpl = "/var/tmp/zv-fuzz-rpc-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

// Removes `dir`. The process-wide purge thread may still be emptying a trash inside it; a
// removal that races it stops at the first vanished entry, so it tries again.
void remove_dir(const std::filesystem::path& dir) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (!std::filesystem::exists(dir, ec)) return;
    }
}

// Whether a temporary file of an atomic replacement (".<name>.<32 hex>.tmp") lies under
// `root`, outside the trash, which the purge thread empties on its own time.
bool temp_file_left(const std::filesystem::path& root) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == ".zendrova.trash") {
            it.disable_recursion_pending();
            continue;
        }
        if (name.starts_with('.') && name.ends_with(".tmp")) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path root = make_disk_dir();
    std::filesystem::create_directories(root / "vol");
    const uint64_t pool = zendrova_io::memory_pool().pool_current_size();
    {
        auto disk = zendrova_io::LocalFsBackend::open(root.string());
        if (!disk) std::abort();
        std::vector<DiskRef> disks{
            std::make_shared<zendrova_io::LocalFsBackend>(std::move(disk).value())};
        RpcAppState state(disks, zendrovad::LockServer::make(), std::make_shared<EndpointTable>());
        http::Handler routes = build_router(state, PeerAuth::client_certificate()).into_handler();
        zv_fuzz::Tally tally;
        // Counts the router's calls, so the client's quiet end waits for them.
        http::Handler counted = [&tally, routes = std::move(routes)](
                                    http::Request req) -> zendrova_io::Task<http::Response> {
            ++tally.handlers;
            struct Leave {
                zv_fuzz::Tally& t;
                ~Leave() { --t.handlers; }
            } leave{tally};
            co_return co_await routes(std::move(req));
        };
        zv_fuzz::serve_and_check(std::string_view(reinterpret_cast<const char*>(data), size),
                                 zendrova_io::make_rc<http::Handler>(std::move(counted)), tally,
                                 pool, std::chrono::milliseconds(20));
        zv_fuzz::check(!temp_file_left(root), "a temporary file outlived its write");
    }
    zv_fuzz::check(zendrova_io::memory_pool().pool_current_size() == pool,
                   "a pooled buffer outlived the disk");
    remove_dir(root);
    return 0;
}

#else

#include "h2_client.h"
#include "seeds.h"

#include <optional>

namespace {

template <class T>
std::string enc(const T& request) {
    auto bytes = rpc::encode(rpc::Request(request));
    if (!bytes) std::abort();
    return std::string(bytes->begin(), bytes->end());
}

std::string b64url(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : in) {
        acc = acc << 8 | static_cast<uint8_t>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

std::string h1(std::string_view method, std::string_view path, std::string_view body,
               std::string_view extra = {}) {
    return std::string(method) + " " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.2:9100\r\nContent-Type: application/octet-stream\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    using R = rpc::Request;
    const std::string hello = "hello";
    const std::string create = b64url(enc(R::CreateFileStream{0, "vol", "obj/part.1", 5}));
    const std::string unary =
        h1("POST", "/v1/rpc", enc(R::DiskInfo{0})) +
        h1("POST", "/v1/rpc", enc(R::MakeVol{0, "b"})) +
        h1("POST", "/v1/rpc",
           enc(R::WriteFile{0, "vol", "dir/f", zendrova_io::Bytes::copy_from(hello)})) +
        h1("POST", "/v1/rpc", enc(R::ReadFile{0, "vol", "dir/f"})) +
        h1("POST", "/v1/rpc", enc(R::WalkDir{0, "vol", "", true, "", std::nullopt, 10})) +
        h1("POST", "/v1/rpc", enc(R::ListDir{0, "vol", "dir", 10})) +
        h1("POST", "/v1/rpc", enc(R::Delete{0, "vol", "dir", true}));
    const std::string streams =
        h1("PUT", "/v1/rpc/stream-write", hello, "x-zendrova-rpc: " + create + "\r\n") +
        h1("POST", "/v1/rpc/stream-read", enc(R::ReadFileStream{0, "vol", "obj/part.1", 1, 3}));
    const std::string cut =
        h1("PUT", "/v1/rpc/stream-write", hello,
           "x-zendrova-rpc: " + b64url(enc(R::CreateFileStream{0, "vol", "g", 500})) + "\r\n");
    const std::string locks = h1("POST", "/v1/rpc", enc(R::LockAcquire{"b/k", "u-1", 30000})) +
                              h1("POST", "/v1/rpc", enc(R::LockRefresh{"b/k", "u-1"})) +
                              h1("POST", "/v1/rpc", enc(R::LockRelease{"b/k", "u-1"})) +
                              h1("POST", "/v1/kv", "x");
    const std::pair<std::string, std::string> octets = {"content-type", "application/octet-stream"};
    const std::string h2 =
        std::string(zv_fuzz::kH2Preface) +
        zv_fuzz::client_stream(
            {{"POST", "/v1/rpc", {octets}, enc(R::StatVol{0, "vol"})},
             {"PUT", "/v1/rpc/stream-write", {octets, {"x-zendrova-rpc", create}}, hello},
             {"POST",
              "/v1/rpc/stream-read",
              {octets},
              enc(R::ReadFileStream{0, "vol", "obj/part.1", 0, 5})}});
    const struct {
        const char* control;
        std::string stream;
    } seeds[] = {
        {"\x00\x03", unary}, {"\x0b\x03", streams}, {"\x00\x02", cut}, {"\x05\x03", locks},
        {"\x00\x01", unary}, {"\x00\x03", h2},      {"\x17\x02", h2},
    };
    for (const auto& s : seeds) {
        if (!dir->write(s.stream, {}, std::string_view(s.control, 2))) return 1;
    }
    return 0;
}

#endif
