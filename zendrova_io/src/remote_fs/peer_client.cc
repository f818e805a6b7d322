/*
 * Sends RPC requests to one peer over an HTTP/2 client and turns what comes back into decoded
 * responses or IoErrors. With an auth key, each request is signed for the peer's epoch as last
 * heard, with this node's clock and a nonce; replies teach the client a newer epoch, and
 * send_signed then repeats a refused request once. Stream uploads cannot be repeated, so they call
 * learn_epoch before authorize_stream. The Signing taken when a request was signed travels with
 * its reply, since epoch_ may have moved on by the time reply_error judges a refusal. On plain TCP
 * with a key, a wrapper around each connection tells whether the epoch was heard on the connection
 * still in use.
 */
#include "zendrova_io/remote_fs/peer_client.h"

#include "zendrova_io/http/status.h"
#include "zendrova_io/http/tcp.h"
#include "zendrova_io/log.h"
#include "zendrova_io/net_metrics.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/runtime/time.h"

#include <charconv>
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
    // The number is taken through the member dials_, not the parameter, which has been moved from
    // by then. The first dial gets 1, the next 2, so count is also the number of the newest dial.
    CountedTransport(http::TransportPtr inner, Rc<PeerClient::Dials> dials)
        : inner_(std::move(inner)), dials_(std::move(dials)), number_(++dials_->count) {
        dials_->open = true;
    }
    // Covers a connection dropped without a failed read, a failed write or a shutdown; after one
    // of those the call changes nothing.
    ~CountedTransport() override { ended(); }

    Task<Result<std::size_t, http::TransportError>> read(std::span<std::byte> buf) override {
        auto reading = inner_->read(buf);
        auto n = co_await std::move(reading);
        // A read of zero bytes is the peer's end of the stream, so it closes the count just as an
        // error does.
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
        // Marked before the wait, so a learn_epoch that runs while the shutdown is pending no
        // longer relies on this connection.
        ended();
        auto closing = inner_->shutdown();
        co_return co_await std::move(closing);
    }
    std::string alpn() const override { return inner_->alpn(); }
    int fd() const override { return inner_->fd(); }
    const sockaddr_storage& peer() const override { return inner_->peer(); }
    bool client_cert_verified() const override { return inner_->client_cert_verified(); }

private:
    // Clears the flag for the newest dial alone. If connection 1 is dropped after connection 2 was
    // dialed, count is 2 and number_ is 1, so the flag still speaks for connection 2.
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
    // The lambda is no coroutine: it hands copies of both captures to counted_dial, whose frame
    // keeps them alive while the dial is pending.
    http::Dialer counted = [dial = http::tcp_dialer(addr, options), dials = std::move(dials)] {
        return counted_dial(dial, dials);
    };
    return http::H2Client(std::move(counted), http::format_socket_addr(addr), "http", options);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// How often a client logs that this node stalled (a stall fails every call in flight).
constexpr std::chrono::minutes kStallLogPeriod{1};

// `ms` milliseconds as "12.3 s".
std::string seconds_text(uint64_t ms) {
    // Cuts to tenths without rounding: 12399 ms gives 123 tenths and "12.3 s", and 99 ms gives
    // "0.0 s".
    const uint64_t tenths = ms / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// What an error reply's body says: the text of its encoded Err, else the status.
std::string reply_text(int status, std::span<const uint8_t> body) {
    // Used for a message alone, so a body that does not decode, or decodes to something other than
    // Err, is no error here and falls back to the status.
    auto decoded = rpc::decode<rpc::Response>(body);
    if (decoded) {
        if (auto* err = std::get_if<rpc::Response::Err>(&decoded->v)) {
            if (const auto* other = err->value.as<rpc::WireError::Other>()) return other->text;
            return std::move(err->value).into_io_error().message();
        }
    }
    return status_text(status);
}

// The peer's clock a refusal names, if it names one: a decimal int64 and nothing else.
// No token covers it, so it may be any value of that range.
std::optional<int64_t> peer_clock(const http::ClientResponse& head) {
    const auto named = head.headers.get(rpc::kClockHeader);
    if (!named) return std::nullopt;
    int64_t ms = 0;
    // from_chars takes no leading space or plus sign and reports an overflow through ec. For "12x"
    // it succeeds but stops at the x, which is why the end is compared as well.
    const auto [end, ec] = std::from_chars(named->data(), named->data() + named->size(), ms);
    if (ec != std::errc() || end != named->data() + named->size()) return std::nullopt;
    return ms;
}

}  // namespace

// dials_ exists only with a key and without TLS; a null dials_ selects the uncounted client and
// the simpler rule in learn_epoch. Initialization follows the order in which the members are
// declared: base_ and dials_ have to come before client_, which moves tls away, dials_ before
// auth_, which takes auth, and auth_ and audience_ before nonces_.
PeerClient::PeerClient(sockaddr_storage addr, http::TlsConnector tls,
                       std::optional<rpc::PeerAuthKey> auth, http::ClientOptions options)
    : base_(std::string(tls ? "https://" : "http://") + http::format_socket_addr(addr)),
      dials_(auth && !tls ? make_rc<Dials>() : Rc<Dials>()),
      client_(dials_ ? counted_client(addr, options, dials_)
                     : http::h2_client_for(addr, std::move(tls), options)),
      auth_(std::move(auth)),
      audience_(http::format_socket_addr(addr)),
      nonces_(auth_ ? &rpc::NonceSource::for_audience(audience_) : nullptr) {}

// The slash is added here, so path is given without a leading one.
std::string PeerClient::url(std::string_view path) const {
    std::string out = base_;
    out += '/';
    out += path;
    return out;
}

// Signs a request whose whole body is known. Method and target go into the token, so both must be
// set before the call and left alone after it. Without a key no header is set and the signing time
// is 0.
PeerClient::Signing PeerClient::authorize(http::ClientRequest& req,
                                          std::span<const uint8_t> body) const {
    if (!auth_) return {epoch_, 0};
    const std::string digest = rpc::body_digest_hex(body);
    const rpc::SignedRequest what{req.method, req.target, audience_, body.size(),
                                  digest,     {},         epoch_};
    // Kept as a snapshot: another call on this client may change epoch_ while the request is in
    // flight, and a refusal must be judged by what this token said.
    const Signing signing{epoch_, clock_()};
    req.headers.set(rpc::kAuthHeader,
                    rpc::make_token(*auth_, what, signing.unix_ms, nonces_->next()));
    req.headers.set(rpc::kDigestHeader, digest);
    return signing;
}

// Signs an upload whose bytes are not known yet: the digest stays empty and params, the encoded
// request that travels in a header, is signed in its place. The signed length includes the tag
// that follows the file, so a file of 1000 bytes is signed as 1000 + kBodyMacSize, the same length
// open_write_sink declares for the body.
PeerClient::StreamSigning PeerClient::authorize_stream(http::ClientRequest& req,
                                                       std::string_view params,
                                                       uint64_t size) const {
    if (!auth_) return {std::nullopt, {epoch_, 0}};
    const rpc::SignedRequest what{req.method, req.target, audience_, size + rpc::kBodyMacSize,
                                  {},         params,     epoch_};
    const Signing signing{epoch_, clock_()};
    std::string token = rpc::make_token(*auth_, what, signing.unix_ms, nonces_->next());
    // The MAC is made from the token just built, so token and MAC belong to one request and cannot
    // be reused for another.
    auto parsed = rpc::parse_token(token);
    req.headers.set(rpc::kAuthHeader, token);
    return {rpc::BodyMac(*auth_, *parsed), signing};
}

// Remembers the epoch together with the number of the dial that is newest now. A later dial raises
// count past epoch_dial_, which makes learn_epoch ask again.
void PeerClient::note_epoch(uint64_t epoch) {
    epoch_ = epoch;
    epoch_heard_ = true;
    if (dials_) epoch_dial_ = dials_->count;
}

// Sends at most twice. An IoError means that no reply head came; a reply with an error status is
// returned as a value, so the caller has to check the status and pass the returned signing to
// reply_error.
Task<Result<PeerClient::SignedReply, IoError>> PeerClient::send_signed(std::string target,
                                                                       Bytes body) {
    for (int attempt = 0;; ++attempt) {
        // Built anew for each attempt, because send consumes the request and the second one needs
        // its own token and nonce.
        http::ClientRequest req;
        req.method = "POST";
        req.target = target;
        const Signing signing = authorize(req, body.span());
        req.body = http::Body::full(body);
        auto sending = client_.send(std::move(req));
        auto head = co_await std::move(sending);
        if (!head) co_return zendrova_io::unexpected(map_http(head.error()));
        if (!auth_) co_return SignedReply{std::move(*head), signing};
        if (is_success(head->status)) {
            // The peer took the epoch: it holds for the connection the reply came on.
            if (signing.epoch == epoch_) note_epoch(signing.epoch);
            co_return SignedReply{std::move(*head), signing};
        }
        const auto named = head->headers.get(rpc::kEpochHeader);
        const std::optional<uint64_t> current = named ? rpc::parse_epoch(*named) : std::nullopt;
        // Stored before the decision below, since the next round's authorize reads epoch_.
        if (current) note_epoch(*current);
        // Example: a request signed for epoch 7 gets a 401 that names 9, so it goes again signed
        // for 9. If that is refused too, attempt is 1 and the refusal is returned. A 401 that
        // names the signed epoch has another cause, and signing again for the same epoch would not
        // help.
        if (attempt > 0 || head->status != 401 || !current || *current == signing.epoch) {
            co_return SignedReply{std::move(*head), signing};
        }
        // Refused for another start of the peer: the error body is read (it is small and
        // already on its way) and the request goes again, signed for the current one.
        auto reading = head->read_all(kMaxUnaryReply);
        (void)co_await std::move(reading);
    }
}

// Makes sure, as far as it can, that epoch_ is current before a request that cannot be repeated.
// It reports no failure: the caller goes on with the epoch it has, and its own request meets the
// error.
Task<void> PeerClient::learn_epoch() {
    if (!auth_) co_return;
    // With counted dials the epoch holds while the newest connection is open and is the one it was
    // heard on: heard on dial 3, it is asked for again once dial 3 ends or dial 4 is made. Without
    // counting, having heard it once is enough.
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

// Turns a reply with an error status into an IoError; signing must be that of the refused request.
// The order of the checks matters: 408 applies with or without a key, then come the refusals that
// name an epoch, and whatever is left is read from the body.
IoError PeerClient::reply_error(const http::ClientResponse& head, std::span<const uint8_t> body,
                                Signing signing, std::string_view what) {
    if (head.status == 408) {
        // The peer's own text says how long it waited.
        return stalled(IoError::io_custom(
            OsErrorKind::Stalled,
            "peer " + audience_ +
                " gave up on the request: nothing of its body came within the peer's body "
                "time-out (this node stalled while it sent it: stopped, starved of CPU, or cut "
                "off from the peer; the peer said: " +
                reply_text(head.status, body) + ")"));
    }
    // Without a key an epoch header is ignored, and the reply goes straight to error_status.
    const auto named = auth_ ? head.headers.get(rpc::kEpochHeader) : std::nullopt;
    const std::optional<uint64_t> current = named ? rpc::parse_epoch(*named) : std::nullopt;
    if (current) {
        note_epoch(*current);
        // Only a 503 that names an epoch is read as a full token record; any other 503 is reported
        // from its body or status.
        if (head.status == 503) {
            return IoError::io_peer(
                OsErrorKind::ConnectionRefused,
                "peer " + audience_ +
                    " refused the request for now: its record of accepted internode tokens is "
                    "full of live senders");
        }
        // Compared with the epoch the request was signed for. epoch_ would not do, as note_epoch
        // has just set it to *current.
        if (head.status == 401 && *current != signing.epoch) {
            return IoError::io_peer(OsErrorKind::ConnectionAborted,
                                    "peer " + audience_ +
                                        " restarted while the request was on its way (it "
                                        "refused the token for its earlier start)");
        }
        if (head.status == 401) {
            if (auto stale = stale_token_error(head, signing)) return std::move(*stale);
        }
    }
    return error_status(head.status, body, what);
}

// Explains a 401 that names the epoch the token was signed for. An empty result, from a missing or
// malformed clock or a verdict of NotStale, sends the caller on to the body's own error.
std::optional<IoError> PeerClient::stale_token_error(const http::ClientResponse& head,
                                                     Signing signing) {
    const std::optional<int64_t> peer_ms = peer_clock(head);
    if (!peer_ms) return std::nullopt;
    // Read once, so that the verdict and both texts rest on the same moment.
    const int64_t now_ms = clock_();
    // The peer's clock may be any int64, and this node's may have gone back since it signed:
    // the texts take the distance and the direction apart, so no value overflows.
    const std::string clocks =
        "the peer's clock is " + seconds_text(rpc::clock_distance_ms(*peer_ms, now_ms)) +
        (*peer_ms >= now_ms ? " ahead of this node's" : " behind this node's");
    const std::string held =
        "signed " + seconds_text(rpc::clock_distance_ms(now_ms, signing.unix_ms)) +
        (now_ms >= signing.unix_ms
             ? " before the refusal came"
             : " after the refusal came, by this node's clock, which went back");
    // Late is put down to this node and goes through stalled, which logs it. ClockSkew comes back
    // as PermissionDenied, because waiting or sending again would not bring the clocks together.
    switch (rpc::judge_stale_token(signing.unix_ms, *peer_ms, now_ms)) {
        case rpc::StaleToken::NotStale:
            return std::nullopt;
        case rpc::StaleToken::Late:
            return stalled(IoError::io_custom(
                OsErrorKind::Stalled,
                "peer " + audience_ + " refused a request as late: its token was " + held +
                    ", past the token window of " + seconds_text(rpc::kAuthSkewMs) +
                    " (this node stalled between signing and sending it: stopped, starved of "
                    "CPU, or cut off from the peer; " +
                    clocks + ")"));
        case rpc::StaleToken::ClockSkew:
            return IoError::io_custom(OsErrorKind::PermissionDenied,
                                      std::string(rpc::kAuthHint) + ": peer " + audience_ +
                                          " refused a token as outside the token window of " +
                                          seconds_text(rpc::kAuthSkewMs) + ": " + clocks + " (" +
                                          held + "); set the nodes' clocks");
    }
    return std::nullopt;
}

// Returns the error unchanged and logs at most one warning per kStallLogPeriod. With stalls at 0,
// 10, 20 and 70 seconds, the first is logged, the next two are counted, and the last is logged
// with held_back 2.
IoError PeerClient::stalled(IoError error) {
    const auto now = std::chrono::steady_clock::now();
    if (stall_logged_ && now - *stall_logged_ < kStallLogPeriod) {
        ++stalls_held_back_;
        return error;
    }
    ZV_LOG_WARN(
        "zendrova_io::remote_fs",
        "a peer gave up on a request because this node stalled (late, not a fault of "
        "the peer or its disks)",
        {{"peer", audience_}, {"error", error.message()}, {"held_back", stalls_held_back_}});
    stall_logged_ = now;
    stalls_held_back_ = 0;
    return error;
}

// Encodes, sends and decodes one call. An Err variant in a successful reply is returned as a
// value, and it is not counted as a failed call in the metrics; callers have to look for it.
Task<Result<rpc::Response, IoError>> PeerClient::unary(rpc::Request request) {
    // A request that cannot be encoded returns here, before the clock starts, and is not counted
    // as a call.
    ZV_CO_TRY(std::vector<uint8_t> encoded, rpc::encode(request));
    // Taken now because the exchange moves encoded away.
    const uint64_t request_size = encoded.size();
    const MonoTime started = std::chrono::steady_clock::now();

    // Wrapped so that each early return inside it ends the exchange only, and the observation
    // after it runs for failures as well as successes.
    auto exchange = [&]() -> Task<Result<rpc::Response, IoError>> {
        auto sending =
            send_signed("/" + std::string(kUnaryPath), Bytes::from_vector(std::move(encoded)));
        ZV_CO_TRY(SignedReply reply, co_await std::move(sending));
        auto reading = reply.head.read_all(kMaxUnaryReply);
        auto body = co_await std::move(reading);
        if (!body) co_return zendrova_io::unexpected(map_http(body.error()));
        if (net_metrics::enabled()) {
            // Counted before the status is checked, so error replies count too. The request's size
            // is added once, even if send_signed sent it twice.
            net_metrics::add_bytes(NetTransport::H2, CallClass::Unary, request_size + body->size());
        }
        if (!is_success(reply.head.status)) {
            co_return zendrova_io::unexpected(
                reply_error(reply.head, body->span(), reply.signing, "rpc http status: "));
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
    return IoError::io_peer(error.os_kind(), error.message());
}

// For a reply that decoded well but answers some other operation.
IoError unexpected(rpc::Response response) {
    return IoError::decode("unexpected response variant: " + rpc::debug_text(response));
}

// Gives text such as "404 Not Found", with a placeholder where the code has no phrase.
std::string status_text(int status) {
    std::string out = std::to_string(status);
    out += ' ';
    const std::string_view phrase = http::reason_phrase(status);
    out += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    return out;
}

// An Err encoded in the body wins over the status. Otherwise the text is what followed by the
// status, such as "rpc http status: 502 Bad Gateway".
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
