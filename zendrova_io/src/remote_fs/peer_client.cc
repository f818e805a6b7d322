#include "zendrova_io/remote_fs/peer_client.h"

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

// The reason phrases of the HTTP status code registry.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

}  // namespace

PeerClient::PeerClient(sockaddr_storage addr, http::TlsConnector tls,
                       std::optional<rpc::PeerAuthKey> auth, http::ClientOptions options)
    : base_(std::string(tls ? "https://" : "http://") + http::format_socket_addr(addr)),
      client_(http::h2_client_for(addr, std::move(tls), options)),
      auth_(std::move(auth)) {}

std::string PeerClient::url(std::string_view path) const {
    std::string out = base_;
    out += '/';
    out += path;
    return out;
}

void PeerClient::authorize(http::ClientRequest& req, std::span<const uint8_t> params) const {
    if (!auth_) return;
    req.headers.set(rpc::kAuthHeader,
                    rpc::make_token(*auth_, req.method, req.target, rpc::unix_now(), params));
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
    out += reason_phrase(status);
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
