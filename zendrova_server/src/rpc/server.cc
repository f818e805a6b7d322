#include "zendrovad/rpc/server.h"

#include "zendrova_io/alloc/buffer.h"
#include "zendrova_io/base64url.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrovad/rpc/dispatch.h"
#include "zendrovad/rpc/kv_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace zendrovad::rpc_server {

namespace http = zendrova_io::http;
namespace rpc = zendrova_io::rpc;
using zendrova_io::Bytes;
using zendrova_io::ByteStream;
using zendrova_io::ByteStreamPtr;
using zendrova_io::IoError;
using zendrova_io::OsErrorKind;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

// The size of the disk writes a streamed write's body is gathered into.
constexpr std::size_t kStreamWriteGather = 1024 * 1024;

IoError io_other(std::string text) {
    return IoError::io_custom(OsErrorKind::Other, std::move(text));
}

http::Response bad_request(IoError e) { return error_response(400, std::move(e)); }

// The next chunk of `body`, failing when it yields nothing within `stall` (Io of kind
// TimedOut, as the HTTP layer's own body time-out fails a read).
Task<Result<Bytes, IoError>> read_chunk(ByteStream& body, zendrova_io::Duration stall) {
    auto r = co_await zendrova_io::timeout(stall, body.read());
    if (!r) {
        co_return unexpected(IoError::io_custom(
            OsErrorKind::TimedOut,
            fmt::format("request body stalled for more than {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(stall).count())));
    }
    co_return std::move(*r);
}

// Whether a body read failed because nothing came in time: the peer that sends it stalled.
bool body_stalled(const IoError& e) {
    return e.os_error() != nullptr && e.os_error()->kind() == OsErrorKind::TimedOut;
}

http::Response unauthorized(IoError e) { return error_response(401, std::move(e)); }

// The body of a unary or stream-read request, read only after its head passed: with a
// token, refused (401) unless it is the body the token signed, before anything reads it.
// Reading fails with 408 when the body stalled, else with 413, as read_body says.
Task<Result<std::vector<uint8_t>, http::Response>> read_signed_body(http::Request& req,
                                                                    const PeerAuth::HeadCheck& head,
                                                                    std::size_t limit,
                                                                    zendrova_io::Duration stall) {
    auto body = co_await read_body(*req.body, req.content_length, limit, stall);
    if (!body) {
        const int status = body_stalled(body.error()) ? 408 : 413;
        co_return unexpected(error_response(status, std::move(body).error()));
    }
    if (head.token) {
        // The declared length and the digest were signed; the body must be what they say.
        const bool same =
            req.content_length && body->size() == *req.content_length &&
            rpc::body_has_digest(*body, req.headers.get(rpc::kDigestHeader).value_or(""));
        if (!same) {
            co_return unexpected(unauthorized(IoError::io_custom(
                OsErrorKind::PermissionDenied,
                std::string(rpc::kAuthHint) + ": the body is not the one the token signed")));
        }
    }
    co_return std::move(body).value();
}

// Removes what a failed streamed write left, so that a peer that broke off never leaves a
// staging file behind. Best effort: the disk's own error is not the request's.
Task<void> remove_partial(zendrova_io::StorageBackend* disk, std::string volume, std::string path) {
    auto removed = co_await disk->delete_(std::move(volume), std::move(path), false);
    (void)removed;
}

// Adds `data` to `gathered` and writes every full kStreamWriteGather bytes to `sink`; with
// `last`, what remains too. A chunk of a whole write or more with nothing gathered goes to
// the sink as it is.
Task<Result<void, IoError>> gather(zendrova_io::ByteSink& sink, zendrova_io::PooledBuffer& gathered,
                                   Bytes data, bool last) {
    if (gathered.empty() && data.size() >= kStreamWriteGather) {
        Task<Result<void, IoError>> put = sink.write_all(std::move(data));
        co_return co_await std::move(put);
    }
    std::span<const uint8_t> rest = data.span();
    while (!rest.empty() || (last && !gathered.empty())) {
        if (gathered.capacity() == 0) {
            gathered = zendrova_io::PooledBuffer::with_capacity(kStreamWriteGather);
        }
        const size_t n = std::min(rest.size(), kStreamWriteGather - gathered.size());
        gathered.extend_from_slice(rest.first(n));
        rest = rest.subspan(n);
        if (gathered.size() == kStreamWriteGather || (last && rest.empty())) {
            Bytes full = std::move(gathered).freeze();
            gathered = zendrova_io::PooledBuffer();
            Task<Result<void, IoError>> put = sink.write_all(std::move(full));
            ZV_CO_TRY_VOID(co_await std::move(put));
        }
    }
    co_return Result<void, IoError>{};
}

}  // namespace

std::optional<IoError> PeerAuth::check_connection(const http::Request& request) const {
    if (key_ || request.client_cert_verified) return std::nullopt;
    return IoError::io_custom(
        OsErrorKind::PermissionDenied,
        "internode authentication failed: the connection carries no client certificate "
        "verified by rpc_tls.client_ca (every node must present its rpc_tls certificate, "
        "signed by a CA of that bundle)");
}

PeerAuth::HeadCheck PeerAuth::check_head(const http::Request& request,
                                         std::string_view params) const {
    if (!key_) return {};
    const int64_t now = rpc::unix_now_ms();
    // Every refusal names this start's epoch: a peer that signed for an earlier start (or
    // none yet) learns it here and signs again. It names this node's clock too, so that a
    // peer whose token was refused as stale can tell whether it sent it late.
    const auto refuse = [this, now](int status, IoError e) {
        http::Response r = error_response(status, std::move(e));
        r.headers.set(rpc::kEpochHeader, rpc::format_epoch(guard_->epoch()));
        r.headers.set(rpc::kClockHeader, std::to_string(now));
        return HeadCheck{std::move(r), std::nullopt};
    };
    if (!request.content_length) {
        return refuse(401, IoError::io_custom(OsErrorKind::PermissionDenied,
                                              std::string(rpc::kAuthHint) +
                                                  ": the request declares no body length"));
    }
    const rpc::SignedRequest what{
        request.method,
        request.target,
        audience_,
        *request.content_length,
        request.headers.get(rpc::kDigestHeader).value_or(""),
        params,
        guard_->epoch(),
    };
    auto token =
        rpc::verify_token(*key_, request.headers.get(rpc::kAuthHeader).value_or(""), what, now);
    if (!token) return refuse(401, std::move(token).error());
    auto fresh = guard_->accept(*token, now);
    if (!fresh) {
        // A record full of live senders is this node's condition, not the peer's fault:
        // 503, which the peer takes for a node it cannot reach for now.
        const int status = fresh.error().os_error() != nullptr &&
                                   fresh.error().os_error()->kind() == OsErrorKind::WouldBlock
                               ? 503
                               : 401;
        return refuse(status, std::move(fresh).error());
    }
    return {std::nullopt, *token};
}

Task<Result<std::vector<uint8_t>, IoError>> read_body(ByteStream& body,
                                                      std::optional<uint64_t> declared,
                                                      std::size_t limit,
                                                      zendrova_io::Duration stall) {
    if (declared && *declared > limit) co_return unexpected(io_other("length limit exceeded"));
    std::vector<uint8_t> out;
    if (declared) out.reserve(static_cast<size_t>(*declared));
    for (;;) {
        ZV_CO_TRY(Bytes chunk, co_await read_chunk(body, stall));
        if (chunk.empty()) break;
        if (chunk.size() > limit - out.size()) {
            co_return unexpected(io_other("length limit exceeded"));
        }
        out.insert(out.end(), chunk.span().begin(), chunk.span().end());
    }
    co_return out;
}

Result<http::TcpListener, zendrova_io::SysError> bind_reuseport(const sockaddr_storage& addr) {
    return http::bind_reuseport(
        addr, http::BindEvent{"zendrovad::rpc_server", "rpc listener bound (SO_REUSEPORT)"});
}

Task<http::Response> handle_unary(RpcAppState state, PeerAuth auth, RpcServerOptions options,
                                  http::Request req) {
    if (auto refused = auth.check_connection(req)) co_return unauthorized(std::move(*refused));
    PeerAuth::HeadCheck head = auth.check_head(req, {});
    if (head.refusal) co_return std::move(*head.refusal);
    auto body = co_await read_signed_body(req, head, kUnaryBodyLimit, options.body_stall_timeout);
    if (!body) co_return std::move(body).error();
    auto request = rpc::decode<rpc::Request>(*body);
    if (!request) co_return bad_request(std::move(request).error());
    if (std::holds_alternative<rpc::Request::CreateFileStream>(request->v) ||
        std::holds_alternative<rpc::Request::ReadFileStream>(request->v)) {
        co_return bad_request(IoError::invalid_argument("streaming variant routed to /v1/rpc"));
    }
    Task<rpc::Response> run = dispatch(std::move(state), std::move(request).value());
    rpc::Response reply = co_await std::move(run);
    auto encoded = rpc::encode(reply);
    // Never an empty 200: a reply that cannot be encoded is the server's failure.
    if (!encoded) co_return error_response(500, std::move(encoded).error());
    co_return rpc_ok(std::move(encoded).value());
}

Task<http::Response> handle_stream_read(RpcAppState state, PeerAuth auth, RpcServerOptions options,
                                        http::Request req) {
    if (auto refused = auth.check_connection(req)) co_return unauthorized(std::move(*refused));
    PeerAuth::HeadCheck head = auth.check_head(req, {});
    if (head.refusal) co_return std::move(*head.refusal);
    auto body =
        co_await read_signed_body(req, head, kStreamReadBodyLimit, options.body_stall_timeout);
    if (!body) co_return std::move(body).error();
    auto request = rpc::decode<rpc::Request>(*body);
    if (!request) co_return bad_request(std::move(request).error());
    auto* read = std::get_if<rpc::Request::ReadFileStream>(&request->v);
    if (read == nullptr) {
        co_return bad_request(IoError::invalid_argument("expected ReadFileStream envelope"));
    }
    auto disk = disk_at(state.disks(), read->disk_idx);
    if (!disk) co_return bad_request(std::move(disk).error());
    if (auto bad = check_names({read->volume}, {read->path})) co_return bad_request(*bad);
    const uint64_t length = read->length;
    Task<Result<ByteStreamPtr, IoError>> open =
        (*disk)->read_file_stream(read->volume, read->path, read->offset, length);
    auto stream = co_await std::move(open);
    if (!stream) co_return error_response(500, std::move(stream).error());
    http::Response r;
    r.status = 200;
    r.headers.set(kStreamLengthHeader, std::to_string(length));
    if (length == 0) {
        // The file exists (it was opened); nothing is read from it.
        r.body = http::Body::empty();
        co_return r;
    }
    // Cut to the requested length; a disk stream that ends sooner makes the HTTP layer
    // abort the reply (its length was promised), so the peer sees a cut body.
    r.body = http::Body::stream(
        std::make_unique<zendrova_io::SkipTakeStream>(std::move(stream).value(), 0, length),
        length);
    co_return r;
}

Task<http::Response> handle_stream_write(RpcAppState state, PeerAuth auth, RpcServerOptions options,
                                         http::Request req) {
    if (auto refused = auth.check_connection(req)) co_return unauthorized(std::move(*refused));
    const auto header = req.headers.get(kStreamRequestHeader);
    const bool visible = header && std::all_of(header->begin(), header->end(), [](char c) {
                             return c == '\t' || (c >= 32 && c <= 126);
                         });
    // Without a usable header the token is checked as signing an absent one, so a
    // stranger learns nothing more.
    PeerAuth::HeadCheck head = auth.check_head(req, visible ? *header : std::string_view());
    if (head.refusal) co_return std::move(*head.refusal);
    if (!visible) co_return bad_request(IoError::invalid_argument("missing x-zendrova-rpc header"));
    auto raw = zendrova_io::base64url_decode(*header);
    if (!raw) {
        co_return bad_request(
            IoError::invalid_argument(fmt::format("decode x-zendrova-rpc: {}", raw.error())));
    }
    auto request = rpc::decode<rpc::Request>(*raw);
    if (!request) co_return bad_request(std::move(request).error());
    auto* create = std::get_if<rpc::Request::CreateFileStream>(&request->v);
    if (create == nullptr) {
        co_return bad_request(IoError::invalid_argument("expected CreateFileStream envelope"));
    }
    auto disk = disk_at(state.disks(), create->disk_idx);
    if (!disk) co_return bad_request(std::move(disk).error());
    if (auto bad = check_names({create->volume}, {create->path})) co_return bad_request(*bad);
    const uint64_t size = create->size;
    // With a token the body is the file's bytes and then their MAC's tag.
    std::optional<rpc::BodyMac> mac;
    if (head.token) mac.emplace(*auth.key(), *head.token);
    const uint64_t tag_size = mac ? rpc::kBodyMacSize : 0;
    // A body whose declared length differs from the file's size is refused before a file
    // exists: storing part of it, or part of the file, would pass for the whole. So is a
    // size the tag would carry past the largest length (the sum would wrap).
    if (size > std::numeric_limits<uint64_t>::max() - tag_size ||
        (req.content_length && *req.content_length != size + tag_size)) {
        co_return bad_request(IoError::invalid_argument(
            fmt::format("stream-write body of {} bytes for a file of {} bytes{}",
                        req.content_length.value_or(0), size, mac ? " and its MAC" : "")));
    }
    zendrova_io::StorageBackend* target = *disk;
    // Held until the answer: the file is closed by then.
    Task<Result<StreamWriteDescriptors, IoError>> take =
        take_stream_write_descriptors(options.descriptor_wait);
    auto descriptors = co_await std::move(take);
    if (!descriptors) co_return error_response(503, std::move(descriptors).error());
    Task<Result<zendrova_io::ByteSinkPtr, IoError>> open =
        target->create_file_writer(create->volume, create->path, size);
    auto sink = co_await std::move(open);
    if (!sink) co_return error_response(500, std::move(sink).error());

    // Copy the body in writes of up to kStreamWriteGather bytes: the body arrives in the
    // peer's frames (16 KiB on HTTP/2), and a disk write per frame would cost far more
    // than moving the bytes. Once the gathered bytes fill a write, the next chunk is asked
    // for only when that write is on the disk, so a slow disk holds the peer back and
    // this stream holds at most one write's worth besides its flow-control window. The
    // file's bytes go into the MAC as they pass; the tag that follows them is collected.
    uint64_t written = 0;  // bytes of the file taken, gathered or written
    std::array<uint8_t, rpc::kBodyMacSize> tag{};
    uint64_t tag_got = 0;
    zendrova_io::PooledBuffer gathered;
    std::optional<IoError> copy_error;
    int copy_status = 500;
    const auto too_long = [&] {
        copy_error = IoError::invalid_argument(
            fmt::format("stream-write body longer than the declared {} bytes", size + tag_size));
        copy_status = 400;
    };
    // A body that stopped coming is answered 408: its sender stalled, and learns that the
    // write failed for that, not for this node's disk.
    const auto body_failed = [&](const IoError& e) {
        if (body_stalled(e)) {
            copy_error = e;
            copy_status = 408;
        } else {
            copy_error = io_other(e.message());
        }
    };
    while (written < size || tag_got < tag_size) {
        auto chunk = co_await read_chunk(*req.body, options.body_stall_timeout);
        if (!chunk) {
            body_failed(chunk.error());
            break;
        }
        if (chunk->empty()) break;
        Bytes data = std::move(chunk).value();
        const uint64_t file_part = std::min<uint64_t>(data.size(), size - written);
        const uint64_t tag_part = data.size() - file_part;
        if (tag_part > tag_size - tag_got) {
            too_long();
            break;
        }
        if (tag_part > 0) {
            std::copy_n(data.span().begin() + file_part, tag_part, tag.begin() + tag_got);
            tag_got += tag_part;
        }
        if (file_part == 0) continue;
        if (tag_part > 0) data = data.slice(0, file_part);
        if (mac) mac->update(data.span());
        written += file_part;
        Task<Result<void, IoError>> put =
            gather(**sink, gathered, std::move(data), written == size);
        auto wrote = co_await std::move(put);
        if (!wrote) {
            copy_error = std::move(wrote).error();
            break;
        }
    }
    if (!copy_error && (written < size || tag_got < tag_size)) {
        copy_error = IoError::io_custom(
            OsErrorKind::UnexpectedEof,
            fmt::format("stream-write body ended at {}/{}", written + tag_got, size + tag_size));
        copy_status = 400;
    }
    if (!copy_error) {
        // Nothing may follow the declared bytes (never silently dropped).
        auto rest = co_await read_chunk(*req.body, options.body_stall_timeout);
        if (!rest) {
            body_failed(rest.error());
        } else if (!rest->empty()) {
            too_long();
        }
    }
    if (!copy_error && mac && !mac->matches(tag)) {
        // Bytes the peer never signed: the file is dropped unfinished.
        copy_error = IoError::io_custom(OsErrorKind::PermissionDenied,
                                        std::string(rpc::kAuthHint) +
                                            ": the stream-write body is not the one the peer sent "
                                            "(its MAC does not match)");
        copy_status = 401;
    }
    std::optional<Result<void, IoError>> finished;
    if (copy_status != 401) {
        Task<Result<void, IoError>> finishing = (*sink)->finish();
        finished = co_await std::move(finishing);
    }
    sink->reset();
    if (copy_error || !*finished) {
        Task<void> cleanup = remove_partial(target, create->volume, create->path);
        co_await std::move(cleanup);
        if (copy_error) co_return error_response(copy_status, std::move(*copy_error));
        co_return error_response(500, std::move(*finished).error());
    }
    auto ok = rpc::encode(rpc::Response{rpc::Response::Ok{}});
    if (!ok) co_return error_response(500, std::move(ok).error());
    co_return rpc_ok(std::move(ok).value());
}

http::Router build_router(RpcAppState state, PeerAuth auth, RpcServerOptions options) {
    http::Router r;
    r.route("/v1/rpc", "POST", [state, auth, options](http::Request req) {
        return handle_unary(state, auth, options, std::move(req));
    });
    r.route("/v1/kv", "POST",
            [state](http::Request req) { return handle_kv(state, std::move(req)); });
    r.route("/v1/rpc/stream-write", "PUT", [state, auth, options](http::Request req) {
        return handle_stream_write(state, auth, options, std::move(req));
    });
    r.route("/v1/rpc/stream-read", "POST", [state, auth, options](http::Request req) {
        return handle_stream_read(state, auth, options, std::move(req));
    });
    return r;
}

Task<Result<void, std::string>> serve(http::TcpListener listener, RpcAppState state,
                                      std::optional<http::TlsAcceptor> tls, PeerAuth auth,
                                      RpcServerOptions options) {
    http::Handler handler = build_router(std::move(state), std::move(auth), options).into_handler();
    http::ServerOptions server_options;
    server_options.log_target = "zendrovad::rpc_server";
    if (!tls) {
        Task<Result<void, std::string>> loop =
            http::serve(std::move(listener), std::move(handler), server_options);
        auto ended = co_await std::move(loop);
        if (!ended) co_return unexpected("rpc serve (plaintext) exited: " + ended.error());
        co_return Result<void, std::string>();
    }
    http::TlsTcpListener tls_listener(std::move(listener), std::move(*tls), server_options);
    Task<Result<void, std::string>> loop =
        http::serve(std::move(tls_listener), std::move(handler), server_options);
    auto ended = co_await std::move(loop);
    if (!ended) co_return unexpected("rpc serve (tls) exited: " + ended.error());
    co_return Result<void, std::string>();
}

}  // namespace zendrovad::rpc_server
