#include "zendrova_io/rpc/auth.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zendrova_io::rpc {
namespace {

constexpr int64_t kNow = 1765670400123;
const std::string_view kBody(
    "\x05\x00"
    "abc",
    5);
constexpr std::string_view kNode = "10.0.0.2:9100";
constexpr Nonce kNonce{0x0123456789abcdef, 7};
constexpr uint64_t kEpoch = 0x00c0ffee12345678;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Pins the token's layout and key derivation, so that nodes built apart still agree. The
// digits were computed outside this code (Python's hashlib and hmac over the same text).
TEST(PeerAuthTest, KnownToken) {
    const PeerAuthKey key = PeerAuthKey::derive("secret-key-1");
    const std::string digest = body_digest_hex(bytes_of(kBody));
    EXPECT_EQ(digest, "37d186f86c5d2bca2dc595671159b41fc766c8d902e7deb54b1bd1aabb81b6d4");
    EXPECT_EQ(
        make_token(key, {"POST", "/v1/rpc", kNode, kBody.size(), digest, "", kEpoch}, kNow, kNonce),
        "1765670400123:0123456789abcdef0000000000000007:00c0ffee12345678:"
        "688598e6be6d91a4521812d9665c1dfdce1a2335dd5f327e1673bfedf31402fe");
}

// The token signs the method, the route, the receiving node and its start, the time, the
// nonce, the declared length, the body digest and the stream-write parameters: changing
// any one of them, or the token, refuses it.
TEST(PeerAuthTest, AcceptsOnlyTheSignedRequestForItsNodeWithinTheWindow) {
    const PeerAuthKey key = PeerAuthKey::derive("secret-key-1");
    const std::string digest = body_digest_hex(bytes_of(kBody));
    const std::string other_digest = body_digest_hex(bytes_of("other"));
    const SignedRequest signed_for{"POST", "/v1/rpc", kNode, kBody.size(), digest, "", kEpoch};
    const std::string token = make_token(key, signed_for, kNow, kNonce);
    std::string other_epoch = token;
    other_epoch[token.rfind(':') - 1] = '9';
    std::string altered = token;
    altered.back() = altered.back() == '0' ? '1' : '0';
    std::string other_nonce = token;
    other_nonce[token.find(':') + 32] = '8';
    std::string upper_sig = token;
    for (size_t i = token.rfind(':'); i < upper_sig.size(); ++i) {
        upper_sig[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_sig[i])));
    }
    auto with = [&](auto change) {
        SignedRequest r = signed_for;
        change(r);
        return r;
    };

    const struct {
        const char* what;
        PeerAuthKey key;
        std::string token;
        SignedRequest request;
        int64_t now;
        bool ok;
    } cases[] = {
        {"good", key, token, signed_for, kNow, true},
        {"60 s later", key, token, signed_for, kNow + kAuthSkewMs, true},
        {"60 s earlier", key, token, signed_for, kNow - kAuthSkewMs, true},
        {"stale", key, token, signed_for, kNow + kAuthSkewMs + 1, false},
        {"from the future", key, token, signed_for, kNow - kAuthSkewMs - 1, false},
        {"other node", key, token, with([](SignedRequest& r) { r.audience = "10.0.0.3:9100"; }),
         kNow, false},
        {"another start of the node", key, token,
         with([](SignedRequest& r) { r.epoch = kEpoch + 1; }), kNow, false},
        {"altered epoch", key, other_epoch, signed_for, kNow, false},
        {"other port of the node", key, token,
         with([](SignedRequest& r) { r.audience = "10.0.0.2:9101"; }), kNow, false},
        {"wrong digest", key, token, with([&](SignedRequest& r) { r.body_digest = other_digest; }),
         kNow, false},
        {"no digest", key, token, with([](SignedRequest& r) { r.body_digest = ""; }), kNow, false},
        {"malformed digest", key, token,
         with([&](SignedRequest& r) { r.body_digest = std::string_view(digest).substr(1); }), kNow,
         false},
        {"wrong length", key, token, with([](SignedRequest& r) { r.body_length = 6; }), kNow,
         false},
        {"added parameters", key, token, with([](SignedRequest& r) { r.params = "x"; }), kNow,
         false},
        {"other route", key, token,
         with([](SignedRequest& r) { r.target = "/v1/rpc/stream-read"; }), kNow, false},
        {"other method", key, token, with([](SignedRequest& r) { r.method = "PUT"; }), kNow, false},
        {"other credential", PeerAuthKey::derive("secret-key-2"), token, signed_for, kNow, false},
        {"altered signature", key, altered, signed_for, kNow, false},
        {"altered nonce", key, other_nonce, signed_for, kNow, false},
        {"altered timestamp", key, "1765670400124" + token.substr(13), signed_for, kNow, false},
        {"missing", key, "", signed_for, kNow, false},
        {"no nonce", key, token.substr(0, 14) + token.substr(47), signed_for, kNow, false},
        {"short signature", key, token.substr(0, token.size() - 2), signed_for, kNow, false},
        {"upper-case signature digits are the same bytes", key, upper_sig, signed_for, kNow, true},
        {"timestamp with a plus sign", key, "+" + token, signed_for, kNow, false},
        {"timestamp with a leading zero", key, "0" + token, signed_for, kNow, false},
        {"timestamp far in the past", key, "-9223372036854775807" + token.substr(13), signed_for,
         kNow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = verify_token(c.key, c.token, c.request, c.now);
        EXPECT_EQ(r.has_value(), c.ok);
        if (r.has_value()) {
            EXPECT_EQ(r->unix_ms, kNow);
            EXPECT_EQ(r->nonce.sender, kNonce.sender);
            EXPECT_EQ(r->nonce.counter, kNonce.counter);
        } else {
            EXPECT_EQ(r.error().kind(), IoErrorKind::Io);
            EXPECT_NE(r.error().message().find(kAuthHint), std::string::npos)
                << r.error().message();
        }
    }
}

// The sender of a refused token judges the refusal by when it signed, the clock the
// refusal names and its own: a token it held past the window while the clocks agree is
// late (its own stall), clocks far apart or a token ahead of the peer's clock are a clock
// fault, and a timestamp within the window was refused for something else.
TEST(PeerAuthTest, JudgesAStaleTokenLateOrAClockFault) {
    constexpr int64_t kWindow = kAuthSkewMs;
    const struct {
        const char* what;
        int64_t signed_ms, peer_ms, now_ms;
        StaleToken want;
    } cases[] = {
        {"within the window", kNow, kNow + kWindow, kNow + kWindow, StaleToken::NotStale},
        {"held past the window, the clocks agree", kNow, kNow + kWindow + 1, kNow + kWindow + 9,
         StaleToken::Late},
        {"held past the window, the peer's clock a little ahead", kNow, kNow + 70'000,
         kNow + 60'000, StaleToken::Late},
        {"held past the window, the peer's clock a little behind", kNow, kNow + 70'000,
         kNow + 80'000, StaleToken::Late},
        {"fresh, the peer's clock far ahead", kNow, kNow + kWindow + 1, kNow + 5,
         StaleToken::ClockSkew},
        {"fresh, the peer's clock far behind", kNow, kNow - kWindow - 1, kNow + 5,
         StaleToken::ClockSkew},
        {"held, the clocks more than half the window apart", kNow, kNow + 2 * kWindow,
         kNow + 2 * kWindow - kWindow / 2 - 1, StaleToken::ClockSkew},
        {"ahead of the peer's clock, which agrees with the sender's now", kNow, kNow - kWindow - 1,
         kNow - kWindow, StaleToken::ClockSkew},
        {"timestamps at the ends of the range", INT64_MIN + 1, INT64_MAX, INT64_MAX,
         StaleToken::Late},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judge_stale_token(c.signed_ms, c.peer_ms, c.now_ms), c.want);
    }
}

Token token_at(uint64_t sender, uint64_t counter, int64_t ms = kNow, uint64_t epoch = kEpoch) {
    Token t;
    t.unix_ms = ms;
    t.nonce = Nonce{sender, counter};
    t.epoch = epoch;
    return t;
}

// A token is good for one start of its receiver, whatever the clocks: one captured from a
// sender whose clock runs ahead, still within the window after the receiver restarted, is
// refused by the new start, while the same request signed for the new start passes.
TEST(PeerAuthTest, TokenIsGoodForOneStartOfItsReceiverWhateverTheClocks) {
    const PeerAuthKey key = PeerAuthKey::derive("secret-key-1");
    const std::string digest = body_digest_hex(bytes_of(kBody));
    const uint64_t first_start = new_epoch();
    const uint64_t second_start = new_epoch();
    ASSERT_NE(first_start, 0u);
    ASSERT_NE(first_start, second_start);
    SignedRequest request{"POST", "/v1/rpc", kNode, kBody.size(), digest, "", first_start};
    const int64_t sender_clock = kNow + 50'000;  // ahead of the receiver's
    const std::string captured = make_token(key, request, sender_clock, kNonce);

    ReplayGuard before(first_start);
    const auto accepted = verify_token(key, captured, request, kNow);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(before.accept(*accepted, kNow).has_value());

    // The receiver restarts a few seconds later: its clock is still before the token's.
    const int64_t restarted = kNow + 5'000;
    ReplayGuard after(second_start);
    SignedRequest checked = request;
    checked.epoch = after.epoch();
    const auto replayed = verify_token(key, captured, checked, restarted);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_NE(replayed.error().message().find("another start"), std::string::npos)
        << replayed.error().message();
    // Nor does the record of the new start take a token of the earlier one.
    EXPECT_FALSE(after.accept(*accepted, restarted).has_value());

    // The sender learns the new epoch and signs again.
    const std::string again = make_token(key, checked, sender_clock + 1, Nonce{kNonce.sender, 8});
    const auto fresh = verify_token(key, again, checked, restarted);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(after.accept(*fresh, restarted).has_value());
}

// The epoch's header text: 16 lower-case hex digits, and nothing else reads back.
TEST(PeerAuthTest, EpochText) {
    EXPECT_EQ(format_epoch(kEpoch), "00c0ffee12345678");
    EXPECT_EQ(parse_epoch("00c0ffee12345678"), kEpoch);
    for (const std::string_view bad :
         {"", "00c0ffee1234567", "00c0ffee123456789", "00C0FFEE12345678", "00c0ffee1234567g"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_epoch(bad).has_value());
    }
}

// A nonce is accepted once: again, or too far below the sender's highest, it is refused;
// counters that arrive out of order within the window pass once each.
TEST(ReplayGuardTest, AcceptsEachNonceOnce) {
    ReplayGuard guard(kEpoch);
    const struct {
        const char* what;
        Token token;
        bool ok;
    } steps[] = {
        {"first", token_at(1, 10), true},
        {"reused", token_at(1, 10), false},
        {"reused at another time", token_at(1, 10, kNow + 5), false},
        {"same counter of another sender", token_at(2, 10), true},
        {"a later counter", token_at(1, 12), true},
        {"an earlier one arriving late", token_at(1, 11), true},
        {"that one again", token_at(1, 11), false},
        {"far ahead", token_at(1, 10 + kReplayWindow + 5), true},
        {"within the window below it", token_at(1, 20), true},
        {"below the window", token_at(1, 5), false},
        {"an accepted counter now below the window", token_at(1, 12), false},
        {"counter zero", token_at(3, 0), false},
        {"for an earlier start of the node", token_at(4, 1, kNow, kEpoch + 1), false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const auto r = guard.accept(s.token, kNow);
        EXPECT_EQ(r.has_value(), s.ok);
        if (!r) EXPECT_EQ(r.error().os_error()->kind(), OsErrorKind::PermissionDenied);
    }
}

// The record holds at most kReplayMaxSenders senders. A new sender that finds no room
// takes the place of senders whose every token is past the window, never of a live one:
// while only live senders remain it is refused (not remembered), and the live ones' nonces
// stay refused.
TEST(ReplayGuardTest, BoundedRecordDropsStaleSendersFirstAndRefusesWhenFullOfLiveOnes) {
    ReplayGuard guard(kEpoch);
    // Half the record from senders last heard from long ago, half from live ones.
    const int64_t long_ago = kNow - kAuthSkewMs + 10'000;
    for (uint64_t sender = 1; sender <= kReplayMaxSenders; ++sender) {
        const int64_t at = sender <= kReplayMaxSenders / 2 ? long_ago : kNow;
        ASSERT_TRUE(guard.accept(token_at(sender, 1, at), kNow).has_value());
    }
    EXPECT_EQ(guard.senders(), kReplayMaxSenders);

    // Past the stale half's window: as many new senders as there were stale ones get in.
    const int64_t later = kNow + 20'000;
    uint64_t next = 1'000'000;
    size_t admitted = 0;
    size_t refused = 0;
    for (size_t i = 0; i < 2 * kReplayMaxSenders; ++i) {
        auto r = guard.accept(token_at(++next, 1, later), later);
        if (r) {
            ++admitted;
        } else {
            EXPECT_EQ(r.error().os_error()->kind(), OsErrorKind::WouldBlock);
            ++refused;
        }
    }
    EXPECT_EQ(admitted, kReplayMaxSenders / 2);
    EXPECT_EQ(refused, 2 * kReplayMaxSenders - kReplayMaxSenders / 2);
    EXPECT_EQ(guard.senders(), kReplayMaxSenders);
    // The live senders were kept: their tokens are still refused as replays.
    for (uint64_t sender = kReplayMaxSenders / 2 + 1; sender <= kReplayMaxSenders; sender += 97) {
        const auto again = guard.accept(token_at(sender, 1), later);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().os_error()->kind(), OsErrorKind::PermissionDenied);
    }
    // Once every accepted token is past the window, new senders take every place.
    const int64_t much_later = later + kAuthSkewMs + 1;
    for (size_t i = 0; i < kReplayMaxSenders; ++i) {
        EXPECT_TRUE(guard.accept(token_at(++next, 1, much_later), much_later).has_value());
    }
    EXPECT_EQ(guard.senders(), kReplayMaxSenders);
}

// One guard serves every runtime thread: of a nonce sent to several threads at once,
// exactly one is accepted.
TEST(ReplayGuardTest, SharedAcrossThreads) {
    ReplayGuard guard(kEpoch);
    constexpr int kThreads = 4;
    constexpr uint64_t kCounters = 2000;
    std::vector<int> accepted(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t c = 1; c <= kCounters; ++c) {
                if (guard.accept(token_at(42, c), kNow)) ++accepted[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    int total = 0;
    for (int a : accepted) total += a;
    EXPECT_EQ(total, static_cast<int>(kCounters));
}

// A stream write's MAC: the same bytes in any split give the tag; another byte, another
// length or another token's key do not.
TEST(PeerAuthTest, BodyMacCoversEveryByteUnderTheRequestsOwnKey) {
    const PeerAuthKey key = PeerAuthKey::derive("secret-key-1");
    const SignedRequest put{"PUT", "/v1/rpc/stream-write", kNode, 8 + kBodyMacSize, "", "hdr",
                            kEpoch};
    const auto token = parse_token(make_token(key, put, kNow, kNonce));
    ASSERT_TRUE(token.has_value());
    const auto other = parse_token(make_token(key, put, kNow, Nonce{kNonce.sender, 8}));
    ASSERT_TRUE(other.has_value());

    BodyMac whole(key, *token);
    whole.update(bytes_of("abcdefgh"));
    const auto tag = whole.finish();

    const struct {
        const char* what;
        const Token* token;
        std::vector<std::string_view> pieces;
        bool ok;
    } cases[] = {
        {"same bytes in pieces", &*token, {"abc", "", "defgh"}, true},
        {"one byte altered", &*token, {"abcdefgi"}, false},
        {"one byte short", &*token, {"abcdefg"}, false},
        {"another request's key", &*other, {"abcdefgh"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BodyMac mac(key, *c.token);
        for (std::string_view p : c.pieces) mac.update(bytes_of(p));
        EXPECT_EQ(mac.matches(tag), c.ok);
    }
}

// A body has the digest body_digest_hex gave for it, and no other body has it; a digest
// that is not 64 hex digits matches nothing.
TEST(PeerAuthTest, BodyHasItsDigestOnly) {
    const std::string want = body_digest_hex(bytes_of(kBody));
    EXPECT_TRUE(body_has_digest(bytes_of(kBody), want));
    EXPECT_FALSE(body_has_digest(bytes_of(kBody.substr(1)), want));
    EXPECT_FALSE(body_has_digest(bytes_of(kBody), want.substr(1)));
    EXPECT_FALSE(body_has_digest(bytes_of(kBody), ""));
}

// Each audience gets its own sender id; every nonce of one source is new.
TEST(PeerAuthTest, NonceSourcesNeverRepeat) {
    NonceSource& a = NonceSource::for_audience("10.0.0.7:1");
    EXPECT_EQ(&a, &NonceSource::for_audience("10.0.0.7:1"));
    NonceSource& b = NonceSource::for_audience("10.0.0.8:1");
    const Nonce a1 = a.next();
    const Nonce a2 = a.next();
    EXPECT_EQ(a1.sender, a2.sender);
    EXPECT_EQ(a2.counter, a1.counter + 1);
    EXPECT_NE(a1.sender, b.next().sender);
}

}  // namespace
}  // namespace zendrova_io::rpc
