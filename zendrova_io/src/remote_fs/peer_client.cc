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

// A dialed connection as PeerClient::Dials counts it: open until it reads its end or an
// error, fails a write, is shut down or is dropped. Everything else passes through.
class CountedTransport final : public http::Transport {
public:
    CountedTransport(http::TransportPtr inner, Rc<PeerClient::Dials> dials)
        : inner_(std::move(inner)), dials_(std::move(dials)), number_(++dials_->count) {
        dials_->open = true;
    }
    ~CountedTransport() override { ended(); }

    Task<Result<std::size_t, http::TransportError>> read(std::span<std::byte> buf) override {
        auto reading = inner_->read(buf);
        auto n = co_await std::move(reading);
        if (!n || *n == 0) ended();
        co_return n;
    }
    Task<Result<void, http::TransportError>> write_all(std::span<const std::byte> buf) override {
        auto writing = inner_->write_all(buf);
        auto w = co_await std::move(writing);
        if (!w) ended();
        co_return w;
    }
    Task<Result<void, http::TransportError>> write_gathered(
        std::span<const std::span<const std::byte>> slices) override {
        auto writing = inner_->write_gathered(slices);
        auto w = co_await std::move(writing);
        if (!w) ended();
        co_return w;
    }
    Task<Result<void, http::TransportError>> shutdown() override {
        ended();
        auto closing = inner_->shutdown();
        co_return co_await std::move(closing);
    }
    std::string alpn() const override { return inner_->alpn(); }
    int fd() const override { return inner_->fd(); }
    const sockaddr_storage& peer() const override { return inner_->peer(); }
    bool client_cert_verified() const override { return inner_->client_cert_verified(); }

private:
    void ended() {
        if (dials_->count == number_) dials_->open = false;
    }

    http::TransportPtr inner_;
    Rc<PeerClient::Dials> dials_;
    uint64_t number_;
};

// One dial of `dial`, its connection counted in `dials`.
Task<Result<http::TransportPtr, http::TransportError>> counted_dial(http::Dialer dial,
                                                                    Rc<PeerClient::Dials> dials) {
    auto dialing = dial();
    auto t = co_await std::move(dialing);
    if (!t) co_return zendrova_io::unexpected(std::move(t).error());
    co_return http::TransportPtr(std::make_unique<CountedTransport>(std::move(*t), dials));
}

// The client of a peer reached over plain TCP whose connections `dials` counts.
http::H2Client counted_client(sockaddr_storage addr, http::ClientOptions options,
                              Rc<PeerClient::Dials> dials) {
    http::Dialer counted = [dial = http::tcp_dialer(addr, options), dials = std::move(dials)] {
        return counted_dial(dial, dials);
    };
    return http::H2Client(std::move(counted), http::format_socket_addr(addr), "http", options);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

PeerClient::PeerClient(sockaddr_storage addr, http::TlsConnector tls,
                       std::optional<rpc::PeerAuthKey> auth, http::ClientOptions options)
    : base_(std::string(tls ? "https://" : "http://") + http::format_socket_addr(addr)),
      dials_(auth && !tls ? make_rc<Dials>() : Rc<Dials>()),
      client_(dials_ ? counted_client(addr, options, dials_)
                     : http::h2_client_for(addr, std::move(tls), options)),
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
    const rpc::SignedRequest what{req.method, req.target, audience_, body.size(),
                                  digest,     {},         epoch_};
    req.headers.set(rpc::kAuthHeader,
                    rpc::make_token(*auth_, what, rpc::unix_now_ms(), nonces_->next()));
    req.headers.set(rpc::kDigestHeader, digest);
}

std::optional<rpc::BodyMac> PeerClient::authorize_stream(http::ClientRequest& req,
                                                         std::string_view params,
                                                         uint64_t size) const {
    if (!auth_) return std::nullopt;
    const rpc::SignedRequest what{req.method, req.target, audience_, size + rpc::kBodyMacSize,
                                  {},         params,     epoch_};
    std::string token = rpc::make_token(*auth_, what, rpc::unix_now_ms(), nonces_->next());
    auto parsed = rpc::parse_token(token);
    req.headers.set(rpc::kAuthHeader, token);
    return rpc::BodyMac(*auth_, *parsed);
}

void PeerClient::note_epoch(uint64_t epoch) {
    epoch_ = epoch;
    epoch_heard_ = true;
    if (dials_) epoch_dial_ = dials_->count;
}

Task<Result<PeerClient::SignedReply, IoError>> PeerClient::send_signed(std::string target,
                                                                       Bytes body) {
    for (int attempt = 0;; ++attempt) {
        http::ClientRequest req;
        req.method = "POST";
        req.target = target;
        authorize(req, body.span());
        const uint64_t signed_epoch = epoch_;
        req.body = http::Body::full(body);
        auto sending = client_.send(std::move(req));
        auto head = co_await std::move(sending);
        if (!head) co_return zendrova_io::unexpected(map_http(head.error()));
        if (!auth_) co_return SignedReply{std::move(*head), signed_epoch};
        if (is_success(head->status)) {
            // The peer took the epoch: it holds for the connection the reply came on.
            if (signed_epoch == epoch_) note_epoch(signed_epoch);
            co_return SignedReply{std::move(*head), signed_epoch};
        }
        const auto named = head->headers.get(rpc::kEpochHeader);
        const std::optional<uint64_t> current = named ? rpc::parse_epoch(*named) : std::nullopt;
        if (current) note_epoch(*current);
        if (attempt > 0 || head->status != 401 || !current || *current == signed_epoch) {
            co_return SignedReply{std::move(*head), signed_epoch};
        }
        // Refused for another start of the peer: the error body is read (it is small and
        // already on its way) and the request goes again, signed for the current one.
        auto reading = head->read_all(kMaxUnaryReply);
        (void)co_await std::move(reading);
    }
}

Task<void> PeerClient::learn_epoch() {
    if (!auth_) co_return;
    if (dials_ ? dials_->open && epoch_dial_ == dials_->count : epoch_heard_) co_return;
    // No token: the peer's token check refuses it from the head and names its epoch.
    http::ClientRequest req;
    req.method = "POST";
    req.target = "/" + std::string(kUnaryPath);
    req.body = http::Body::full(Bytes());
    auto sending = client_.send(std::move(req));
    auto head = co_await std::move(sending);
    if (!head) co_return;
    if (const auto named = head->headers.get(rpc::kEpochHeader)) {
        if (const auto current = rpc::parse_epoch(*named)) note_epoch(*current);
    }
    auto reading = head->read_all(kMaxUnaryReply);
    (void)co_await std::move(reading);
}

IoError PeerClient::reply_error(const http::ClientResponse& head, std::span<const uint8_t> body,
                                uint64_t signed_epoch, std::string_view what) {
    const auto named = auth_ ? head.headers.get(rpc::kEpochHeader) : std::nullopt;
    const std::optional<uint64_t> current = named ? rpc::parse_epoch(*named) : std::nullopt;
    if (current) {
        note_epoch(*current);
        if (head.status == 503) {
            return IoError::io_custom(
                OsErrorKind::ConnectionRefused,
                "peer " + audience_ +
                    " refused the request for now: its record of accepted internode tokens is "
                    "full of live senders");
        }
        if (head.status == 401 && *current != signed_epoch) {
            return IoError::io_custom(OsErrorKind::ConnectionAborted,
                                      "peer " + audience_ +
                                          " restarted while the request was on its way (it "
                                          "refused the token for its earlier start)");
        }
    }
    return error_status(head.status, body, what);
}

Task<Result<rpc::Response, IoError>> PeerClient::unary(rpc::Request request) {
    ZV_CO_TRY(std::vector<uint8_t> encoded, rpc::encode(request));
    const uint64_t request_size = encoded.size();
    const MonoTime started = std::chrono::steady_clock::now();

    auto exchange = [&]() -> Task<Result<rpc::Response, IoError>> {
        auto sending =
            send_signed("/" + std::string(kUnaryPath), Bytes::from_vector(std::move(encoded)));
        ZV_CO_TRY(SignedReply reply, co_await std::move(sending));
        auto reading = reply.head.read_all(kMaxUnaryReply);
        auto body = co_await std::move(reading);
        if (!body) co_return zendrova_io::unexpected(map_http(body.error()));
        if (net_metrics::enabled()) {
            net_metrics::add_bytes(NetTransport::H2, CallClass::Unary, request_size + body->size());
        }
        if (!is_success(reply.head.status)) {
            co_return zendrova_io::unexpected(
                reply_error(reply.head, body->span(), reply.epoch, "rpc http status: "));
        }
        co_return rpc::decode<rpc::Response>(body->span());
    };
    // g++ 12: a capturing lambda coroutine is safe here only because it is awaited within
    // this frame, which owns the captures.
    auto running = exchange();
    Result<rpc::Response, IoError> out = co_await std::move(running);
    // A call its caller cancelled is no failure of the exchange.
    net_metrics::observe(NetTransport::H2, CallClass::Unary,
                         std::chrono::steady_clock::now() - started,
                         !out.has_value() && !out.error().cancelled());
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
