/*
 * Plays the server side of the internode RPC over real temporary disks, so client code can be run
 * against true HTTP exchanges. A request reaches serve_disk_request through the handler DiskServer
 * installs, and is routed by its target: one route dispatches an encoded request, one streams a
 * file out, one streams a file in. With a key set, refuse_unsigned checks the token on each of
 * these routes before the request is decoded. The disk roots and the lock server are shared
 * between the test and the handlers, so a test can inspect either directly.
 */
#pragma once

// RPC servers for the client tests, each on a thread of its own (TestServer):
//  - DiskServer answers the three internode routes from the dispatch of requests over
//    LocalFsBackend disks on temporary directories, as a peer node does;
//  - a scripted handler answers with whatever the test needs (statuses, broken bodies).

#include "http/test_server.h"
#include "support/temp_dir.h"
#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/base64url.h"
#include "zendrova_io/http/message.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/rpc/auth.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrovad/lock_server.h"
#include "zendrovad/rpc/app_state.h"
#include "zendrovad/rpc/dispatch.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_io::testing {

// Everything a body stream yields, or its first error.
inline Task<Result<std::vector<uint8_t>, IoError>> read_body(ByteStream& body) {
    std::vector<uint8_t> out;
    for (;;) {
        auto next = body.read();
        ZV_CO_TRY(Bytes chunk, co_await std::move(next));
        // An empty chunk marks the end of the stream, so it ends the loop instead of being
        // appended.
        if (chunk.empty()) break;
        out.insert(out.end(), chunk.data(), chunk.data() + chunk.size());
    }
    co_return out;
}

// Refuses a request whose token `key` does not accept (no key: every request passes), as
// the node's server does: the token must sign this server (its address as the client
// names it), the declared length, the body digest header and `params`; a whole `body`,
// when given, must have the signed digest. The accepted token, for a stream write's MAC.
inline std::optional<http::Response> refuse_unsigned(const std::optional<rpc::PeerAuthKey>& key,
                                                     const http::Request& req,
                                                     std::string_view params,
                                                     const std::vector<uint8_t>* body,
                                                     rpc::Token* accepted = nullptr) {
    if (!key) return std::nullopt;
    const std::string_view digest = req.headers.get(rpc::kDigestHeader).value_or("");
    // Absent headers become empty strings and an absent length becomes 0, so the token has to have
    // been signed over those same values. The epoch member is not set here and keeps its default.
    const rpc::SignedRequest what{req.method,
                                  req.target,
                                  req.headers.get("host").value_or(""),
                                  req.content_length.value_or(0),
                                  digest,
                                  params};
    auto ok = rpc::verify_token(*key, req.headers.get(rpc::kAuthHeader).value_or(""), what,
                                rpc::unix_now_ms());
    if (!ok) return zendrovad::rpc_server::error_response(401, std::move(ok).error());
    // The token covers only the digest header's text, so this comparison is what ties the received
    // bytes to the signature. It is an exact string match against the lower-case hex of
    // body_digest_hex.
    if (body != nullptr && rpc::body_digest_hex(*body) != digest) {
        return zendrovad::rpc_server::error_response(
            401, IoError::io_custom(OsErrorKind::PermissionDenied, "body digest"));
    }
    // Written only after a token passed. Without a key the early return above leaves the caller's
    // token untouched.
    if (accepted != nullptr) *accepted = *ok;
    return std::nullopt;
}

// The parameters are taken by value because the coroutine keeps them in its frame across
// suspensions; references to the handler's arguments could dangle once the handler has returned
// the task.
inline Task<http::Response> serve_disk_request(zendrovad::rpc_server::RpcAppState state,
                                               std::optional<rpc::PeerAuthKey> key,
                                               http::Request req) {
    namespace rs = zendrovad::rpc_server;
    if (req.target == "/v1/rpc") {
        auto reading = read_body(*req.body);
        auto body = co_await std::move(reading);
        if (!body) co_return rs::error_response(413, std::move(body).error());
        // The body has to be read first, since its digest is part of the check, but it is decoded
        // only after the check has passed.
        if (auto refused = refuse_unsigned(key, req, {}, &*body)) co_return std::move(*refused);
        auto request = rpc::decode<rpc::Request>(*body);
        if (!request) co_return rs::error_response(400, std::move(request).error());
        auto dispatching = rs::dispatch(state, std::move(*request));
        // The dispatch yields a plain Response with no error branch, so on this route a 500 comes
        // only from a reply that fails to encode.
        rpc::Response reply = co_await std::move(dispatching);
        auto encoded = rpc::encode(reply);
        if (!encoded) co_return rs::error_response(500, std::move(encoded).error());
        co_return rs::rpc_ok(std::move(*encoded));
    }
    if (req.target == "/v1/rpc/stream-read") {
        auto reading = read_body(*req.body);
        auto body = co_await std::move(reading);
        if (!body) co_return rs::error_response(413, std::move(body).error());
        if (auto refused = refuse_unsigned(key, req, {}, &*body)) co_return std::move(*refused);
        auto request = rpc::decode<rpc::Request>(*body);
        if (!request) co_return rs::error_response(400, std::move(request).error());
        // Null when the request decoded well but is of another kind, which is answered with 400.
        // The pointer refers into `request`, which must therefore live until r->length is used
        // below.
        const auto* r = request->as<rpc::Request::ReadFileStream>();
        if (r == nullptr) co_return rs::error_response(400, IoError::invalid_argument("variant"));
        auto disk = rs::disk_at(state.disks(), r->disk_idx);
        if (!disk) co_return rs::error_response(400, std::move(disk).error());
        auto opening = (*disk)->read_file_stream(r->volume, r->path, r->offset, r->length);
        // The file is opened before the response is built, so a failure to open can still be
        // reported as a 500 status.
        auto stream = co_await std::move(opening);
        if (!stream) co_return rs::error_response(500, std::move(stream).error());
        http::Response resp;
        resp.body = http::Body::stream(std::move(*stream), r->length);
        co_return resp;
    }
    if (req.target == "/v1/rpc/stream-write") {
        // The body of this route carries the file, so the encoded request travels in this header.
        // Its text is signed as `params` exactly as received, before base64url decoding.
        auto header = req.headers.get("x-zendrova-rpc");
        rpc::Token token;
        // No body is passed because none has been read yet; with a key, the MAC further down
        // covers the file's bytes instead.
        if (auto refused = refuse_unsigned(key, req, header.value_or(""), nullptr, &token)) {
            co_return std::move(*refused);
        }
        auto raw = zendrova_io::base64url_decode(header.value_or(""));
        if (!raw) co_return rs::error_response(400, IoError::invalid_argument("base64"));
        auto request = rpc::decode<rpc::Request>(*raw);
        if (!request) co_return rs::error_response(400, std::move(request).error());
        const auto* r = request->as<rpc::Request::CreateFileStream>();
        if (r == nullptr) co_return rs::error_response(400, IoError::invalid_argument("variant"));
        if (auto bad = rs::check_names({r->volume}, {r->path})) {
            co_return rs::error_response(400, std::move(*bad));
        }
        auto disk = rs::disk_at(state.disks(), r->disk_idx);
        if (!disk) co_return rs::error_response(400, std::move(disk).error());
        auto creating = (*disk)->create_file_writer(r->volume, r->path, r->size);
        auto sink = co_await std::move(creating);
        if (!sink) co_return rs::error_response(500, std::move(sink).error());
        if (key) {
            // The body is the file and its MAC's tag: checked whole before the file is.
            auto reading = read_body(*req.body);
            auto body = co_await std::move(reading);
            if (!body) co_return rs::error_response(500, std::move(body).error());
            // With a key, an 8-byte file arrives as 8 + kBodyMacSize bytes; a body one byte short
            // of that gets a 400 before any MAC is computed.
            if (body->size() != r->size + rpc::kBodyMacSize) {
                co_return rs::error_response(400, IoError::invalid_argument("length"));
            }
            // The MAC depends on this request's token as well as the key, so a tag made for
            // another request does not match even over the same bytes.
            rpc::BodyMac mac(*key, token);
            mac.update(std::span<const uint8_t>(*body).first(r->size));
            if (!mac.matches(std::span<const uint8_t>(*body).subspan(r->size))) {
                co_return rs::error_response(
                    401, IoError::io_custom(OsErrorKind::PermissionDenied, "body MAC"));
            }
            // Only the first r->size bytes are written, which keeps the trailing tag out of the
            // file.
            auto writing = (*sink)->write_all(
                Bytes::copy_from(std::span<const uint8_t>(*body).first(r->size)));
            auto written = co_await std::move(writing);
            if (!written) co_return rs::error_response(500, std::move(written).error());
        }
        // Runs only without a key, and the condition never changes inside, so the loop is left by
        // the empty chunk or an error return. Each chunk is written as it arrives, without
        // collecting the whole file.
        for (; !key;) {
            auto next = req.body->read();
            auto chunk = co_await std::move(next);
            if (!chunk) co_return rs::error_response(500, std::move(chunk).error());
            if (chunk->empty()) break;
            auto writing = (*sink)->write_all(std::move(*chunk));
            auto written = co_await std::move(writing);
            if (!written) co_return rs::error_response(500, std::move(written).error());
        }
        // Reached only after every write succeeded; the error returns above drop the sink
        // unfinished. Ok is sent only once finishing has succeeded too.
        auto finishing = (*sink)->finish();
        auto finished = co_await std::move(finishing);
        if (!finished) co_return rs::error_response(500, std::move(finished).error());
        co_return rs::rpc_ok(*rpc::encode(rpc::Response(rpc::Response::Ok{})));
    }
    co_return http::Response::with_status(404);
}

// A peer node with `disks` local disks under a temporary directory.
class DiskServer {
public:
    // With `key`, every request must carry a token it accepts (401 otherwise).
    explicit DiskServer(size_t disks, std::optional<rpc::PeerAuthKey> key = std::nullopt)
        : dir_("zv-remote-fs"), locks_(zendrovad::LockServer::make()) {
        for (size_t i = 0; i < disks; ++i)
            roots_.push_back(dir_.path() + "/disk" + std::to_string(i));
        // The factory captures copies of the roots and of the shared pointer to the locks, so it
        // holds no reference to this object, while locks() still reaches the same lock server the
        // handlers use.
        server_ =
            std::make_unique<TestServer>([roots = roots_, locks = locks_, key]() -> http::Handler {
                std::vector<zendrovad::rpc_server::DiskRef> list;
                for (const std::string& root : roots) {
                    auto opened = LocalFsBackend::open(root);
                    // The factory returns a handler and has no way to report an error, so a disk
                    // that cannot be opened ends the test process.
                    if (!opened) std::abort();
                    list.push_back(std::make_shared<LocalFsBackend>(std::move(opened).value()));
                }
                zendrovad::rpc_server::RpcAppState state(
                    list, locks, std::make_shared<zendrovad::rpc_server::EndpointTable>());
                return [state, key](http::Request req) {
                    return serve_disk_request(state, key, std::move(req));
                };
            });
    }

    sockaddr_storage addr() const {
        return *http::parse_socket_addr("127.0.0.1:" + std::to_string(server_->port()));
    }
    // The index is not checked: `i` must be below the `disks` given to the constructor. Root 0
    // ends in "/disk0".
    const std::string& root(size_t i) const { return roots_[i]; }
    zendrovad::LockServer& locks() { return *locks_; }

private:
    // Members are destroyed in reverse order, so the server goes first and the temporary directory
    // last, after everything that uses its paths. Keep dir_ first and server_ last.
    TempDir dir_;
    std::shared_ptr<zendrovad::LockServer> locks_;
    std::vector<std::string> roots_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace zendrova_io::testing
