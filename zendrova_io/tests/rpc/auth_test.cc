#include "zendrova_io/rpc/auth.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace zendrova_io::rpc {
namespace {

constexpr int64_t kNow = 1765670400;
const std::string_view kBody(
    "\x05\x00"
    "abc",
    5);

// Pins the token's layout and key derivation, so that nodes built apart still agree. The
// digits were computed outside this code (Python's hmac over the same text).
TEST(PeerAuthTest, KnownToken) {
    const PeerAuthKey key = PeerAuthKey::derive("secret-key-1");
    EXPECT_EQ(make_token(key, "POST", "/v1/rpc", kNow, kBody),
              "1765670400:11087fb72886e4798d08bbaf64c7c6b4dee105ce617f023081dc3f973c64c0ba");
}

TEST(PeerAuthTest, AcceptsOnlyTheSignedRequestWithinTheWindow) {
    const PeerAuthKey key = PeerAuthKey::derive("secret-key-1");
    const std::string token = make_token(key, "POST", "/v1/rpc", kNow, kBody);
    std::string altered = token;
    altered.back() = altered.back() == '0' ? '1' : '0';
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const struct {
        const char* what;
        PeerAuthKey key;
        std::string token;
        std::string_view method;
        std::string_view target;
        int64_t now;
        std::string_view params;
        bool ok;
    } cases[] = {
        {"same request", key, token, "POST", "/v1/rpc", kNow, kBody, true},
        {"900 s later", key, token, "POST", "/v1/rpc", kNow + 900, kBody, true},
        {"900 s earlier", key, token, "POST", "/v1/rpc", kNow - 900, kBody, true},
        {"901 s later", key, token, "POST", "/v1/rpc", kNow + 901, kBody, false},
        {"901 s earlier", key, token, "POST", "/v1/rpc", kNow - 901, kBody, false},
        {"other parameters", key, token, "POST", "/v1/rpc", kNow,
         "\x05\x00"
         "abd",
         false},
        {"empty parameters", key, token, "POST", "/v1/rpc", kNow, "", false},
        {"other route", key, token, "POST", "/v1/rpc/stream-read", kNow, kBody, false},
        {"other method", key, token, "PUT", "/v1/rpc", kNow, kBody, false},
        {"other credential", PeerAuthKey::derive("secret-key-2"), token, "POST", "/v1/rpc", kNow,
         kBody, false},
        {"altered signature", key, altered, "POST", "/v1/rpc", kNow, kBody, false},
        {"missing", key, "", "POST", "/v1/rpc", kNow, kBody, false},
        {"no colon", key, token.substr(0, 10) + token.substr(11), "POST", "/v1/rpc", kNow, kBody,
         false},
        {"short signature", key, token.substr(0, token.size() - 2), "POST", "/v1/rpc", kNow, kBody,
         false},
        {"upper-case digits are the same bytes", key, upper, "POST", "/v1/rpc", kNow, kBody, true},
        {"timestamp with a plus sign", key, "+" + token, "POST", "/v1/rpc", kNow, kBody, false},
        {"timestamp with a leading zero", key, "0" + token, "POST", "/v1/rpc", kNow, kBody, false},
        {"timestamp far in the past", key, "-9223372036854775807" + token.substr(10), "POST",
         "/v1/rpc", kNow, kBody, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = verify_token(c.key, c.token, c.method, c.target, c.now, c.params);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r.has_value()) {
            EXPECT_EQ(r.error().kind(), IoErrorKind::Io);
            EXPECT_NE(r.error().message().find(kAuthHint), std::string::npos)
                << r.error().message();
        }
    }
}

}  // namespace
}  // namespace zendrova_io::rpc
