#pragma once

// Peer authentication of the internode RPC routes when they run without TLS client
// certificates. Every node signs each "/v1/rpc*" request with a key that every node of
// the cluster derives from the same secret (the secret key of the first configured
// credential), and the receiving node checks the signature from the request's header
// fields alone, before it reads a byte of the body, reserves room for it or touches a
// disk or the lock table.
//
// The header "x-zendrova-rpc-auth" carries
//
//     <unix milliseconds>:<nonce, 32 lower-case hex digits>:<epoch, 16 lower-case hex
//     digits>:<64 lower-case hex digits>
//
// the last digits being HMAC-SHA256 under the derived key of
//
//     "zendrova rpc v3" "\n" method "\n" target "\n" audience "\n" epoch "\n"
//     unix milliseconds "\n" nonce "\n" body length "\n" body digest "\n" parameters
//
// where
//   - the target is the request's path (with its query, if any) as sent;
//   - the audience is the receiving node's RPC address as the `nodes` table lists it, in
//     the socket address's standard text form ("10.0.0.2:9100", "[::1]:9100"): a token
//     made for one node is refused by every other;
//   - the epoch names one start of the receiving node: a random number it draws when it
//     starts (new_epoch), the same for all its runtime threads. A token for another start
//     is refused, so what a node accepted before it restarted is refused after, whatever
//     the clocks say. A sender learns the epoch from a refusal, which names the current
//     one in the reply header kEpochHeader, and signs again (see PeerClient);
//   - the nonce is the sender's 64-bit id (random, one per sending process and audience)
//     then its 64-bit counter for that audience (1, 2, ...), each as 16 hex digits;
//   - the body length is the declared content-length in decimal;
//   - the body digest is the header "x-zendrova-rpc-digest": the SHA-256 of the whole
//     body in 64 lower-case hex digits for POST "/v1/rpc" and "/v1/rpc/stream-read"; empty
//     for PUT "/v1/rpc/stream-write", whose body carries its own MAC (below);
//   - the parameters are the value of the header "x-zendrova-rpc" of a stream write as
//     sent, empty for the other routes.
//
// A stream write's body is the file's bytes followed by kBodyMacSize bytes: the Poly1305
// tag of the file's bytes under a one-time key, HMAC-SHA256 under the derived key of
// "zendrova rpc v2 stream body" "\n" and the token's signature digits. The receiver hashes
// the bytes as they arrive and keeps nothing of a body whose tag differs.
//
// A token is good for one start of its receiver, for kAuthSkewMs either side of its
// timestamp, and once: a ReplayGuard (one per start) remembers, per sender id, which
// counters it accepted (kReplayWindow counters back from the highest) until every token it
// accepted from that sender is past the window. The window bounds the record, not the
// start: nodes' clocks must agree to well within kAuthSkewMs for tokens to pass at all.
//
// Use (both sides):
//     PeerAuthKey key = PeerAuthKey::derive(first_credential.secret_key);
//     headers.add(kDigestHeader, digest = body_digest_hex(body));
//     SignedRequest what{"POST", "/v1/rpc", audience, body.size(), digest, "", epoch};
//     headers.add(kAuthHeader, make_token(key, what, unix_now_ms(),
//                                         NonceSource::for_audience(audience).next()));
//     ZV_TRY(Token t, verify_token(key, header_value, what, unix_now_ms()));
//     ZV_TRY_VOID(guard.accept(t, unix_now_ms()));
//
// Every function here but NonceSource::for_audience and ReplayGuard::accept is pure (the
// caller passes the clock) and may run on any thread; those two may too (they lock).

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zendrova_io::rpc {

// The request header that carries the token.
inline constexpr std::string_view kAuthHeader = "x-zendrova-rpc-auth";
// The request header that carries the body's SHA-256 (unary and stream-read routes).
inline constexpr std::string_view kDigestHeader = "x-zendrova-rpc-digest";

// The reply header of a refusal by the token check (401, or 503 for a full record): the
// receiver's current epoch as 16 lower-case hex digits (format_epoch). The epoch is no
// secret; only the key makes a token.
inline constexpr std::string_view kEpochHeader = "x-zendrova-epoch";

// The reply header of a refusal by the token check, beside kEpochHeader: the receiver's
// clock when it checked, in unix milliseconds (decimal). With the time it signed, the
// sender tells a token it sent late from clocks that differ (judge_stale_token).
inline constexpr std::string_view kClockHeader = "x-zendrova-clock";

// How far a token's timestamp may lie from the receiver's clock, either way.
inline constexpr int64_t kAuthSkewMs = 60'000;

// The bytes of the MAC that ends a stream write's body.
inline constexpr size_t kBodyMacSize = 16;

// How many counters below a sender's highest accepted one a ReplayGuard still tells
// apart; an older counter is refused. Requests of one sender overtaking each other by more
// than this are refused, so it is far above what is ever in flight.
inline constexpr uint64_t kReplayWindow = 65536;
// The most senders a ReplayGuard remembers at once (each kReplayWindow / 8 bytes and a
// few words); beyond, tokens of new senders are refused until old records expire.
inline constexpr size_t kReplayMaxSenders = 1024;

// The text every refusal carries, so that an operator sees what to fix.
inline constexpr std::string_view kAuthHint =
    "internode authentication failed: every node must list the same first credential "
    "(its secret key signs internode requests) and the same `nodes` table, and the nodes' "
    "clocks must agree";

// The signing key. Derived with HMAC-SHA256 over a fixed label, so the secret key itself
// never signs anything and a token reveals nothing usable against the S3 API.
class PeerAuthKey {
public:
    static PeerAuthKey derive(std::string_view secret_key);

    const std::array<uint8_t, 32>& bytes() const { return key_; }

private:
    std::array<uint8_t, 32> key_{};
};

// What a token binds besides its own timestamp and nonce (see the text above).
struct SignedRequest {
    std::string_view method;
    std::string_view target;
    std::string_view audience;
    uint64_t body_length = 0;
    std::string_view body_digest;  // empty for a stream write
    std::string_view params;       // a stream write's "x-zendrova-rpc" value, else empty
    // The start of the receiver the token is for: the receiver's own epoch when it
    // checks; the one the sender last learned (0 before it learned any) when it signs.
    uint64_t epoch = 0;
};

struct Nonce {
    uint64_t sender = 0;
    uint64_t counter = 0;
};

// A token that verify_token accepted.
struct Token {
    int64_t unix_ms = 0;
    Nonce nonce;
    uint64_t epoch = 0;
    std::array<uint8_t, 32> signature{};
};

// The nonces one process uses for one audience: a random sender id and a counter.
class NonceSource {
public:
    // The process's source for `audience`, made on first use and kept for the process's
    // life (one per node it talks to). Thread-safe.
    static NonceSource& for_audience(std::string_view audience);

    explicit NonceSource(uint64_t sender) : sender_(sender) {}
    // The next nonce: never the same twice. Thread-safe.
    Nonce next() { return {sender_, counter_.fetch_add(1, std::memory_order_relaxed) + 1}; }

private:
    uint64_t sender_;
    std::atomic<uint64_t> counter_{0};
};

// The token for one request signed at `unix_ms` with `nonce`.
std::string make_token(const PeerAuthKey& key, const SignedRequest& request, int64_t unix_ms,
                       Nonce nonce);

// Checks `token` (the header's value; empty when the header is missing) against the
// request. Errors, all IoError::Io of kind PermissionDenied whose text begins with
// kAuthHint and then says what was wrong: a missing or malformed token or body digest, a
// token for another epoch than `request.epoch`, a timestamp further than kAuthSkewMs from
// `now_ms`, a signature that does not match. The signature is compared in constant time.
// Does not check for replay (ReplayGuard).
Result<Token, IoError> verify_token(const PeerAuthKey& key, std::string_view token,
                                    const SignedRequest& request, int64_t now_ms);

// Why a peer whose token check refused a request (for the epoch the request was signed
// for) did so, as far as the sender can tell from the times alone.
enum class StaleToken : uint8_t {
    // The token's timestamp was within the window of the peer's clock: it was refused for
    // something else (its signature, a replay).
    NotStale,
    // Outside the window because the sender held it that long between signing and
    // sending (it stalled), while the clocks agree.
    Late,
    // Outside the window, and the clocks differ by more than half of it, or the token is
    // ahead of the peer's clock (the sender's clock was ahead when it signed).
    ClockSkew,
};

// |a - b| between two clock readings in milliseconds, exact for any two (a peer's clock
// comes from bytes no token covers, so it may be any int64): what the token window and the
// texts that name a clock difference measure. Pure.
uint64_t clock_distance_ms(int64_t a, int64_t b);

// Judges a refusal of a token signed at `signed_ms` (the sender's clock) by a peer whose
// clock read `peer_ms` when it checked (kClockHeader), the refusal coming in at `now_ms`
// (the sender's clock). verify_token checks the timestamp before the signature, so a
// timestamp outside the window is why it refused. Of the two ways a timestamp ends up
// there, the clocks count when they differ by more than half the window (`peer_ms` against
// `now_ms`: a sender that stalled again before it read the refusal looks like a clock
// behind its own) or when the token is ahead of the peer's clock; otherwise the sender held
// the token too long. Pure.
StaleToken judge_stale_token(int64_t signed_ms, int64_t peer_ms, int64_t now_ms);

// SHA-256 of `body` as 64 lower-case hex digits: the kDigestHeader value.
std::string body_digest_hex(std::span<const uint8_t> body);

// Whether `body` has the digest `hex` (the kDigestHeader value a token signed). Constant
// time in what it compares.
bool body_has_digest(std::span<const uint8_t> body, std::string_view hex);

// The MAC of a stream write's body, keyed for the request whose token is `token`.
class BodyMac {
public:
    BodyMac(const PeerAuthKey& key, const Token& token);
    ~BodyMac();
    BodyMac(BodyMac&&) noexcept;
    BodyMac& operator=(BodyMac&&) noexcept;

    void update(std::span<const uint8_t> bytes);
    // The tag of everything updated. Once.
    std::array<uint8_t, kBodyMacSize> finish();
    // Whether the tag equals `tag` (constant time). Once, instead of finish.
    bool matches(std::span<const uint8_t> tag);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The token's parts as make_token wrote them, without checking the signature: what a
// sender needs to key its BodyMac from the token it just made.
Result<Token, IoError> parse_token(std::string_view token);

// A random epoch for one start of a node: never 0, the epoch a sender signs with before
// it has learned one. Thread-safe.
uint64_t new_epoch();
// The epoch as kEpochHeader carries it, and back (nothing for any other text).
std::string format_epoch(uint64_t epoch);
std::optional<uint64_t> parse_epoch(std::string_view text);

// The record of accepted nonces of one start of a node: refuses a token whose nonce it
// has accepted before, and any token for another epoch. One per process, made at start
// and shared by every runtime thread (a replay may reach any of them). Memory is bounded
// by kReplayMaxSenders records of kReplayWindow bits. When a new sender finds no room,
// the records that can no longer match a token go first: a sender whose every accepted
// token is past the window (a token of another epoch never reaches the record, so none
// of the record's entries is of an earlier start); only when the rest are live is the
// new sender refused.
class ReplayGuard {
public:
    explicit ReplayGuard(uint64_t epoch);
    ~ReplayGuard();
    ReplayGuard(const ReplayGuard&) = delete;
    ReplayGuard& operator=(const ReplayGuard&) = delete;

    // The epoch of this start: what tokens must be signed for.
    uint64_t epoch() const { return epoch_; }

    // Errors: IoError::Io of kind PermissionDenied (text after kAuthHint) for a nonce
    // already accepted, a counter more than kReplayWindow below the sender's highest, or
    // a token of another epoch; of kind WouldBlock when the record is full of live
    // senders (the request is refused, not remembered).
    Result<void, IoError> accept(const Token& token, int64_t now_ms);

    // The senders remembered now.
    size_t senders() const;

private:
    struct Sender;
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<uint64_t, std::unique_ptr<Sender>> senders;
    };
    static constexpr size_t kShards = 16;

    uint64_t epoch_;
    std::array<Shard, kShards> shards_;
};

// Milliseconds since the Unix epoch from the system clock.
int64_t unix_now_ms();

}  // namespace zendrova_io::rpc
