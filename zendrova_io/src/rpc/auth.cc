// The internode request token: HMAC-SHA256 and SHA-256 over OpenSSL's EVP interface.
// OpenSSL stays inside this file.

#include "zendrova_io/rpc/auth.h"

#include "zendrova_io/ascii.h"
#include "zendrova_io/assert.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

namespace zendrova_io::rpc {

namespace {

// Changing the label changes every key: nodes of one cluster must agree on it.
constexpr std::string_view kKeyLabel = "zendrova internode rpc auth key v1";
constexpr std::string_view kSignLabel = "zendrova rpc v3";
constexpr std::string_view kBodyKeyLabel = "zendrova rpc v2 stream body";

using Digest = std::array<uint8_t, 32>;

// The algorithms are fetched once for the process: the one-shot HMAC() and SHA256() look
// theirs up by name on every call, which costs more than hashing a token's few bytes.
// Fetched objects are immutable and may be shared by every thread.
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ZV_ASSERT(md != nullptr, "OpenSSL has no SHA256");
    return md;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ZV_ASSERT(mac != nullptr, "OpenSSL has no HMAC");
    return mac;
}

// One digest context and one HMAC-SHA256 context per thread, each reset for every use:
// a context serves one computation at a time, and making one per call allocates. The
// HMAC context is told its digest once. Setting a key costs as much as the token's whole
// HMAC, so the context keeps the last key it was given and `mac_key` records it: a
// thread signing and checking with one cluster key sets it once.
struct ThreadContexts {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_MAC_CTX* mac = new_hmac_ctx();
    std::array<uint8_t, 32> mac_key{};
    bool mac_keyed = false;  // `mac` holds the key `mac_key`

    ThreadContexts() {
        ZV_ASSERT(md != nullptr && mac != nullptr, "OpenSSL context allocation failed");
    }
    ~ThreadContexts() {
        EVP_MD_CTX_free(md);
        EVP_MAC_CTX_free(mac);
        OPENSSL_cleanse(mac_key.data(), mac_key.size());
    }
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;

    static EVP_MAC_CTX* new_hmac_ctx() {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_mac());
        if (ctx == nullptr) return nullptr;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        ZV_ASSERT(EVP_MAC_CTX_set_params(ctx, params) == 1, "HMAC-SHA256 setup failed");
        return ctx;
    }
};

ThreadContexts& thread_contexts() {
    thread_local ThreadContexts contexts;
    return contexts;
}

Digest sha256(std::span<const uint8_t> data) {
    EVP_MD_CTX* ctx = thread_contexts().md;
    Digest out{};
    unsigned int n = 0;
    const bool ok = EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == out.size();
    ZV_ASSERT(ok, "SHA-256 failed");
    return out;
}

Digest hmac(std::span<const uint8_t> key, std::string_view data) {
    ThreadContexts& t = thread_contexts();
    EVP_MAC_CTX* ctx = t.mac;
    bool ok = true;
    if (t.mac_keyed && key.size() == t.mac_key.size() &&
        std::memcmp(key.data(), t.mac_key.data(), key.size()) == 0) {
        // A null key restarts the context under the key it holds.
        ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
    } else {
        // An empty key is passed as an empty run at a real address, since a null one
        // would mean the held key.
        static constexpr uint8_t kNoKey = 0;
        const uint8_t* key_data = key.empty() ? &kNoKey : key.data();
        ok = EVP_MAC_init(ctx, key_data, key.size(), nullptr) == 1;
        t.mac_keyed = ok && key.size() == t.mac_key.size();
        if (t.mac_keyed) std::memcpy(t.mac_key.data(), key.data(), key.size());
    }
    Digest out{};
    size_t n = 0;
    ok = ok &&
         EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size()) == 1 &&
         EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1 && n == out.size();
    ZV_ASSERT(ok, "HMAC-SHA256 failed");
    return out;
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    append_hex(out, bytes);
    return out;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

IoError refused(std::string_view why) {
    return IoError::io_custom(OsErrorKind::PermissionDenied,
                              std::string(kAuthHint) + ": " + std::string(why));
}

void append_hex64(std::string& out, uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xf];
}

// `text` of exactly 2 × out.size() hex digits (either case) into `out`.
bool parse_hex(std::string_view text, std::span<uint8_t> out) {
    if (text.size() != 2 * out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = ascii_hex_value(text[2 * i]);
        const int lo = ascii_hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

uint64_t load_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

bool is_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Digest signature(const PeerAuthKey& key, const SignedRequest& r, int64_t unix_ms, Nonce nonce) {
    // The signed text is built in the thread's own buffer: it is made twice per request
    // (once by each side), and its capacity stays from one request to the next.
    thread_local std::string text;
    text.clear();
    text.append(kSignLabel).append("\n");
    text.append(r.method).append("\n").append(r.target).append("\n");
    text.append(r.audience).append("\n");
    append_hex64(text, r.epoch);
    text.append("\n");
    text.append(std::to_string(unix_ms)).append("\n");
    append_hex64(text, nonce.sender);
    append_hex64(text, nonce.counter);
    text.append("\n");
    text.append(std::to_string(r.body_length)).append("\n");
    text.append(r.body_digest).append("\n");
    text.append(r.params);
    return hmac(key.bytes(), text);
}

// The uniform process-wide random source, for sender ids.
uint64_t random_u64() {
    uint64_t v = 0;
    ZV_ASSERT(RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1,
              "OpenSSL's random generator failed");
    return v;
}

}  // namespace

PeerAuthKey PeerAuthKey::derive(std::string_view secret_key) {
    PeerAuthKey k;
    k.key_ = hmac(as_bytes(secret_key), kKeyLabel);
    return k;
}

NonceSource& NonceSource::for_audience(std::string_view audience) {
    static std::mutex mu;
    // Never freed: a node talks to the few nodes of its table, and a source must outlive
    // every client that holds it.
    static auto* sources = new std::map<std::string, std::unique_ptr<NonceSource>, std::less<>>();
    std::lock_guard lock(mu);
    auto it = sources->find(audience);
    if (it == sources->end()) {
        it = sources->emplace(std::string(audience), std::make_unique<NonceSource>(random_u64()))
                 .first;
    }
    return *it->second;
}

std::string make_token(const PeerAuthKey& key, const SignedRequest& request, int64_t unix_ms,
                       Nonce nonce) {
    const Digest sig = signature(key, request, unix_ms, nonce);
    std::string out;
    out.reserve(20 + 1 + 32 + 1 + 16 + 1 + 2 * sig.size());
    out += std::to_string(unix_ms);
    out += ':';
    append_hex64(out, nonce.sender);
    append_hex64(out, nonce.counter);
    out += ':';
    append_hex64(out, request.epoch);
    out += ':';
    append_hex(out, sig);
    return out;
}

Result<Token, IoError> parse_token(std::string_view token) {
    if (token.empty()) {
        return unexpected(refused("the request carries no x-zendrova-rpc-auth token"));
    }
    // Made only when needed: a refusal's text is long, and tokens are parsed per request.
    const auto malformed = [] { return refused("malformed x-zendrova-rpc-auth token"); };
    const size_t first = token.find(':');
    if (first == std::string_view::npos || first == 0) return unexpected(malformed());
    const size_t second = token.find(':', first + 1);
    const size_t third = second == std::string_view::npos ? second : token.find(':', second + 1);
    if (third == std::string_view::npos || second - first - 1 != 32 || third - second - 1 != 16 ||
        token.size() - third - 1 != 64) {
        return unexpected(malformed());
    }
    Token t;
    const std::string_view ts_text = token.substr(0, first);
    const auto [end, ec] =
        std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), t.unix_ms);
    // Only the canonical decimal form make_token writes, so one token has one spelling.
    if (ec != std::errc() || end != ts_text.data() + ts_text.size() ||
        std::to_string(t.unix_ms) != ts_text) {
        return unexpected(malformed());
    }
    std::array<uint8_t, 16> nonce{};
    const std::string_view nonce_text = token.substr(first + 1, 32);
    if (!is_lower_hex(nonce_text) || !parse_hex(nonce_text, nonce)) return unexpected(malformed());
    t.nonce = Nonce{load_be64(nonce.data()), load_be64(nonce.data() + 8)};
    const auto epoch = parse_epoch(token.substr(second + 1, 16));
    if (!epoch) return unexpected(malformed());
    t.epoch = *epoch;
    if (!parse_hex(token.substr(third + 1), t.signature)) return unexpected(malformed());
    return t;
}

Result<Token, IoError> verify_token(const PeerAuthKey& key, std::string_view token,
                                    const SignedRequest& request, int64_t now_ms) {
    ZV_TRY(Token t, parse_token(token));
    if (!request.body_digest.empty() &&
        (request.body_digest.size() != 64 || !is_lower_hex(request.body_digest))) {
        return unexpected(refused("malformed x-zendrova-rpc-digest"));
    }
    if (t.epoch != request.epoch) {
        return unexpected(
            refused("the token is for another start of this node (sent again after a restart, "
                    "or signed before its sender learned the current epoch)"));
    }
    if (clock_distance_ms(t.unix_ms, now_ms) > static_cast<uint64_t>(kAuthSkewMs)) {
        // This node cannot tell which: the sender knows when it signed, and judges the
        // refusal with this node's clock (kClockHeader).
        return unexpected(
            refused("the token's timestamp is further from this node's clock than the token "
                    "window (its sender held it that long before sending it, or the nodes' "
                    "clocks differ)"));
    }
    const Digest want = signature(key, request, t.unix_ms, t.nonce);
    if (CRYPTO_memcmp(want.data(), t.signature.data(), want.size()) != 0) {
        return unexpected(
            refused("the token's signature does not match the request (a token "
                    "for another node, another request or another key)"));
    }
    return t;
}

uint64_t clock_distance_ms(int64_t a, int64_t b) {
    return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                 : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

StaleToken judge_stale_token(int64_t signed_ms, int64_t peer_ms, int64_t now_ms) {
    if (clock_distance_ms(signed_ms, peer_ms) <= static_cast<uint64_t>(kAuthSkewMs))
        return StaleToken::NotStale;
    // A token ahead of the peer's clock was not held too long: the sender's clock was ahead
    // when it signed.
    if (signed_ms > peer_ms ||
        clock_distance_ms(peer_ms, now_ms) > static_cast<uint64_t>(kAuthSkewMs / 2)) {
        return StaleToken::ClockSkew;
    }
    return StaleToken::Late;
}

std::string body_digest_hex(std::span<const uint8_t> body) { return hex(sha256(body)); }

bool body_has_digest(std::span<const uint8_t> body, std::string_view want) {
    Digest expected{};
    if (!parse_hex(want, expected)) return false;
    const Digest got = sha256(body);
    return CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

// Poly1305 under a key used for this one body: fast enough to run over shard bytes at
// disk speed, and safe because the key (from the token's signature, unique per nonce,
// under the secret derived key) never keys a second body.
struct BodyMac::Impl {
    EVP_MAC_CTX* ctx = nullptr;
    ~Impl() { EVP_MAC_CTX_free(ctx); }
};

namespace {

EVP_MAC* poly1305_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    ZV_ASSERT(mac != nullptr, "OpenSSL has no Poly1305");
    return mac;
}

}  // namespace

BodyMac::BodyMac(const PeerAuthKey& key, const Token& token) : impl_(std::make_unique<Impl>()) {
    std::string text(kBodyKeyLabel);
    text += '\n';
    text += hex(token.signature);
    Digest one_time = hmac(key.bytes(), text);
    impl_->ctx = EVP_MAC_CTX_new(poly1305_mac());
    ZV_ASSERT(impl_->ctx != nullptr &&
                  EVP_MAC_init(impl_->ctx, one_time.data(), one_time.size(), nullptr) == 1,
              "Poly1305 setup failed");
    OPENSSL_cleanse(one_time.data(), one_time.size());
}

BodyMac::~BodyMac() = default;
BodyMac::BodyMac(BodyMac&&) noexcept = default;
BodyMac& BodyMac::operator=(BodyMac&&) noexcept = default;

void BodyMac::update(std::span<const uint8_t> bytes) {
    ZV_ASSERT(EVP_MAC_update(impl_->ctx, bytes.data(), bytes.size()) == 1, "Poly1305 failed");
}

std::array<uint8_t, kBodyMacSize> BodyMac::finish() {
    std::array<uint8_t, kBodyMacSize> tag{};
    size_t n = 0;
    ZV_ASSERT(EVP_MAC_final(impl_->ctx, tag.data(), &n, tag.size()) == 1 && n == tag.size(),
              "Poly1305 failed");
    return tag;
}

bool BodyMac::matches(std::span<const uint8_t> tag) {
    const auto mine = finish();
    return tag.size() == mine.size() && CRYPTO_memcmp(mine.data(), tag.data(), mine.size()) == 0;
}

// One sender's accepted counters: `bits` is a ring over the kReplayWindow counters up to
// `highest`, bit c % kReplayWindow set when counter c was accepted.
struct ReplayGuard::Sender {
    uint64_t highest = 0;
    int64_t newest_ms = 0;  // the latest timestamp of a token accepted from it
    std::array<uint64_t, kReplayWindow / 64> bits{};

    bool test(uint64_t c) const { return (bits[(c % kReplayWindow) / 64] >> (c % 64)) & 1; }
    void set(uint64_t c) { bits[(c % kReplayWindow) / 64] |= uint64_t{1} << (c % 64); }
    void clear(uint64_t c) { bits[(c % kReplayWindow) / 64] &= ~(uint64_t{1} << (c % 64)); }
};

uint64_t new_epoch() {
    for (;;) {
        if (const uint64_t e = random_u64(); e != 0) return e;
    }
}

std::string format_epoch(uint64_t epoch) {
    std::string out;
    out.reserve(16);
    append_hex64(out, epoch);
    return out;
}

std::optional<uint64_t> parse_epoch(std::string_view text) {
    std::array<uint8_t, 8> raw{};
    if (!is_lower_hex(text) || !parse_hex(text, raw)) return std::nullopt;
    return load_be64(raw.data());
}

ReplayGuard::ReplayGuard(uint64_t epoch) : epoch_(epoch) {}
ReplayGuard::~ReplayGuard() = default;

Result<void, IoError> ReplayGuard::accept(const Token& token, int64_t now_ms) {
    if (token.epoch != epoch_) {
        return unexpected(refused("the token is for another start of this node (sent again?)"));
    }
    const uint64_t c = token.nonce.counter;
    if (c == 0) return unexpected(refused("malformed x-zendrova-rpc-auth token"));
    Shard& shard = shards_[token.nonce.sender % kShards];
    std::lock_guard lock(shard.mu);
    auto it = shard.senders.find(token.nonce.sender);
    if (it == shard.senders.end()) {
        if (shard.senders.size() >= kReplayMaxSenders / kShards) {
            // Records whose every token is past the window can go: none of them can be
            // accepted again anyway.
            std::erase_if(shard.senders, [now_ms](const auto& e) {
                return e.second->newest_ms < now_ms - kAuthSkewMs;
            });
        }
        if (shard.senders.size() >= kReplayMaxSenders / kShards) {
            return unexpected(IoError::io_custom(
                OsErrorKind::WouldBlock,
                "internode authentication: the record of accepted tokens is full"));
        }
        it = shard.senders.emplace(token.nonce.sender, std::make_unique<Sender>()).first;
    }
    Sender& s = *it->second;
    if (c > s.highest) {
        if (c - s.highest >= kReplayWindow) {
            s.bits.fill(0);
        } else {
            for (uint64_t k = s.highest + 1; k < c; ++k) s.clear(k);
        }
        s.highest = c;
        s.set(c);
    } else if (s.highest - c >= kReplayWindow) {
        return unexpected(refused("the token's nonce is too old to tell from a replay"));
    } else if (s.test(c)) {
        return unexpected(refused("the token was used before (a replayed request)"));
    } else {
        s.set(c);
    }
    s.newest_ms = std::max(s.newest_ms, token.unix_ms);
    return {};
}

size_t ReplayGuard::senders() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mu);
        n += shard.senders.size();
    }
    return n;
}

int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace zendrova_io::rpc
