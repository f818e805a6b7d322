#include "zendrova_io/remote_fs/peer_client.h"

#include "zendrova_io/http/status.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/net_metrics.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/runtime/time.h"

#include <chrono>
#include <utility>

namespace zendrova_io::remote_fs {

namespace {

using net_metrics::CallClass;
using net_metrics::NetTransport;

}  // namespace

PeerClient::PeerClient(sockaddr_storage addr, http::TlsConnector tls,
                       std::optional<rpc::PeerAuthKey> auth, http::ClientOptions options)
    : base_(std::string(tls ? "https://" : "http://") + http::format_socket_addr(addr)),
      client_(http::h2_client_for(addr, std::move(tls), options)),
      auth_(std::move(auth)),
      audience_(http::format_socket_addr(addr)),
      nonces_(auth_ ? &rpc::NonceSource::for_audience(audience_) : nullptr) {}

std::string PeerClient::url(std::string_view path) const {
    std::string out = base_;
    out += '/';
    out += path;
    return out;
}

void PeerClient::authorize(http::ClientRequest& req, std::span<const uint8_t> body) const {
    if (!auth_) return;
    const std::string digest = rpc::body_digest_hex(body);
    const rpc::SignedRequest what{req.method, req.target, audience_, body.size(), digest, {}};
    req.headers.set(rpc::kAuthHeader,
                    rpc::make_token(*auth_, what, rpc::unix_now_ms(), nonces_->next()));
    req.headers.set(rpc::kDigestHeader, digest);
}

std::optional<rpc::BodyMac> PeerClient::authorize_stream(http::ClientRequest& req,
                                                         std::string_view params,
                                                         uint64_t size) const {
    if (!auth_) return std::nullopt;
    const rpc::SignedRequest what{req.method, req.target, audience_, size + rpc::kBodyMacSize,
                                  {},         params};
    std::string token = rpc::make_token(*auth_, what, rpc::unix_now_ms(), nonces_->next());
    auto parsed = rpc::parse_token(token);
    req.headers.set(rpc::kAuthHeader, token);
    return rpc::BodyMac(*auth_, *parsed);
}

Task<Result<rpc::Response, IoError>> PeerClient::unary(rpc::Request request) {
    ZV_CO_TRY(std::vector<uint8_t> encoded, rpc::encode(request));
    const uint64_t request_size = encoded.size();
    const MonoTime started = std::chrono::steady_clock::now();

    http::ClientRequest req;
    req.method = "POST";
    req.target = "/" + std::string(kUnaryPath);
    authorize(req, encoded);
    req.body = http::Body::full(Bytes::from_vector(std::move(encoded)));

    auto exchange = [&]() -> Task<Result<rpc::Response, IoError>> {
        auto sending = client_.send(std::move(req));
        auto head = co_await std::move(sending);
        if (!head) co_return zendrova_io::unexpected(map_http(head.error()));
        auto reading = head->read_all(kMaxUnaryReply);
        auto body = co_await std::move(reading);
        if (!body) co_return zendrova_io::unexpected(map_http(body.error()));
        if (net_metrics::enabled()) {
            net_metrics::add_bytes(NetTransport::H2, CallClass::Unary, request_size + body->size());
        }
        if (head->status < 200 || head->status > 299) {
            co_return zendrova_io::unexpected(
                error_status(head->status, body->span(), "rpc http status: "));
        }
        co_return rpc::decode<rpc::Response>(body->span());
    };
    // g++ 12: a capturing lambda coroutine is safe here only because it is awaited within
    // this frame, which owns the captures.
    auto running = exchange();
    Result<rpc::Response, IoError> out = co_await std::move(running);
    net_metrics::observe(NetTransport::H2, CallClass::Unary,
                         std::chrono::steady_clock::now() - started, !out.has_value());
    co_return out;
}

IoError map_http(const http::ClientError& error) {
    return IoError::io_custom(error.os_kind(), error.message());
}

IoError unexpected(rpc::Response response) {
    return IoError::decode("unexpected response variant: " + rpc::debug_text(response));
}

std::string status_text(int status) {
    std::string out = std::to_string(status);
    out += ' ';
    const std::string_view phrase = http::reason_phrase(status);
    out += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    return out;
}

IoError error_status(int status, std::span<const uint8_t> body, std::string_view what) {
    auto decoded = rpc::decode<rpc::Response>(body);
    if (decoded) {
        if (auto* err = std::get_if<rpc::Response::Err>(&decoded->v)) {
            return std::move(err->value).into_io_error();
        }
    }
    return IoError::io_custom(OsErrorKind::Other, std::string(what) + status_text(status));
}

}  // namespace zendrova_io::remote_fs
