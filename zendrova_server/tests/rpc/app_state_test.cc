/*
 * Checks how replies are wrapped for HTTP and what the shared server state holds. The envelope
 * tests build a response with rpc_ok or error_response, and the error cases are taken apart again
 * through open(), which decodes the body. The last test covers which parts of RpcAppState are
 * copied and which are shared.
 */
#include "zendrovad/rpc/app_state.h"

#include "zendrova_io/rpc/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace zendrovad::rpc_server {
namespace {

namespace rpc = zendrova_io::rpc;
using zendrova_io::IoError;

// The status, content type and decoded body of an envelope.
struct Opened {
    int status;
    std::string content_type;
    rpc::Response body;
};

Opened open(const zendrova_io::http::Response& r) {
    auto body = rpc::decode<rpc::Response>(r.body.bytes().span());
    // The message is streamed just when the check fails, so error() is not called on a good
    // result. After a failure the return below puts in a default Response, and the test can go on.
    EXPECT_TRUE(body.has_value()) << body.error().message();
    return {r.status, std::string(r.headers.get("content-type").value_or("")),
            body ? *body : rpc::Response{}};
}

TEST(EnvelopeTest, OkCarriesTheEncodedBytes) {
    auto r = rpc_ok(*rpc::encode(rpc::Response(rpc::Response::Ok{})));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "application/octet-stream");
    // An Ok reply encodes to the single byte 0, which rpc_ok must pass through unchanged.
    EXPECT_EQ(r.body.bytes().to_vector(), std::vector<uint8_t>{0});
}

// In the last case the prefix "invalid argument: " takes 18 bytes, so the bad byte sits at offset
// 18, the figure in the expected text.
TEST(EnvelopeTest, ErrorResponsesCarryTheWireError) {
    const struct {
        int status;
        IoError error;
        rpc::WireError want;
    } cases[] = {
        {400, IoError::invalid_argument("m"), rpc::WireError::Other{"invalid argument: m"}},
        {500, IoError::file_not_found("v", "a/b"), rpc::WireError::FileNotFound{"v", "a/b"}},
        {413, IoError::io_custom(zendrova_io::OsErrorKind::Other, "length limit exceeded"),
         rpc::WireError::Other{"io: length limit exceeded"}},
        // A text no peer could decode is replaced by the encoder's own complaint.
        {500, IoError::invalid_argument(std::string("\xff", 1)),
         rpc::WireError::Other{"encode: text is not UTF-8: valid up to byte 18, then an invalid "
                               "sequence of 1 byte"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Opened o = open(error_response(c.status, c.error));
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.content_type, "application/octet-stream");
        EXPECT_EQ(o.body, rpc::Response(rpc::Response::Err{c.want})) << rpc::debug_text(o.body);
    }
}

TEST(RpcAppStateTest, KeepsItsOwnCopyOfTheDiskList) {
    std::vector<DiskRef> disks{nullptr, nullptr};
    auto locks = LockServer::make();
    auto endpoints = std::make_shared<EndpointTable>(rpc::RdmaEndpointsReply{true, {}});
    RpcAppState state(disks, locks, endpoints);
    disks.clear();
    // The caller's vector is empty by now. Null disks will do, as just their count is read.
    EXPECT_EQ(state.disks().size(), 2u);
    EXPECT_EQ(&state.locks(), locks.get());
    EXPECT_TRUE(state.endpoints().snapshot().complete);
    EXPECT_EQ(state.kv(), nullptr);
    RpcAppState copy = state;
    // Copies of the state share one disk list, hence the same address.
    EXPECT_EQ(&copy.disks(), &state.disks());
}

}  // namespace
}  // namespace zendrovad::rpc_server
