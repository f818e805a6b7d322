// Fuzzes an HTTP/1.1 server connection with a client's whole byte stream (pipelined
// requests, bodies of either framing, "Expect: 100-continue", a client that leaves
// mid-request), arriving in pieces the input chooses, over an in-memory transport with a
// small checking handler (see connection.h for the input's layout and the checks). The
// server must never crash, never hand a handler a body that ends clean short of its
// declared length, and let go of the connection, its requests and their bodies when the
// stream ends.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of client streams, shaped as curl and the S3 SDKs send them, into the directory
// given as its argument.

#include "connection.h"
#include "zendrova_io/runtime/rc.h"

#include <cstdint>
#include <string>
#include <string_view>

#ifndef ZV_FUZZ_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    zv_fuzz::Tally tally;
    const uint64_t pool = zendrova_io::memory_pool().pool_current_size();
    zv_fuzz::serve_and_check(input,
                             zendrova_io::make_rc<zendrova_io::http::Handler>(
                                 zv_fuzz::checking_handler(tally, input.size())),
                             tally, pool);
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const std::string curl = "Host: 127.0.0.1:9000\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n";
    const std::string sdk =
        "Host: 127.0.0.1:9000\r\nAccept-Encoding: identity\r\nUser-Agent: Boto3/1.26.27 "
        "Python/3.11.2 Linux/6.1.0 Botocore/1.29.27\r\nX-Amz-Date: 20240102T030405Z\r\n"
        "X-Amz-Content-Sha256: UNSIGNED-PAYLOAD\r\nAuthorization: AWS4-HMAC-SHA256 "
        "Credential=AK/20240102/us-east-1/s3/aws4_request, SignedHeaders=host;"
        "x-amz-content-sha256;x-amz-date, Signature=00\r\n";
    const struct {
        const char* control;  // the two control bytes
        std::string stream;
    } seeds[] = {
        {"\x00\x01", "GET / HTTP/1.1\r\n" + curl + "\r\n"},
        {"\x07\x01", "PUT /echo HTTP/1.1\r\n" + curl +
                         "Content-Length: 11\r\nExpect: 100-continue\r\n\r\nhello world"},
        {"\x21\x00", "PUT /echo HTTP/1.1\r\n" + sdk + "Content-Length: 20\r\n\r\nshort"},
        {"\x03\x01", "POST /stream HTTP/1.1\r\n" + curl +
                         "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nT: x\r\n\r\n"},
        {"\x11\x01", "GET /stream-big HTTP/1.1\r\n" + sdk + "\r\nGET /stream-fail HTTP/1.1\r\n" +
                         sdk + "\r\nGET /stream-short HTTP/1.1\r\n" + sdk + "\r\n"},
        {"\x05\x01", "PUT /ignore HTTP/1.1\r\n" + curl + "Content-Length: 6\r\n\r\nabcdef" +
                         "PUT /partial HTTP/1.1\r\n" + curl + "Content-Length: 100\r\n\r\n" +
                         std::string(100, 'p') +
                         "HEAD /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
        {"\x09\x00", "GET /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
        {"\x00\x01",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n"},
    };
    for (const auto& s : seeds) {
        if (!dir->write(s.stream, {}, std::string_view(s.control, 2))) return 1;
    }
    return 0;
}

#endif
