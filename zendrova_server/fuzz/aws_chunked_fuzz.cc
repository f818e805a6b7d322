// Fuzzes the aws-chunked body decoder (ChunkedBodyStream). Whatever the body, the decoder
// must fail with an IoError or end cleanly, never hand on more bytes than the body holds,
// and never buffer past its framing bounds.
//
// The first input byte picks how the body arrives and what it is:
//   bits 0-5: the size of the pieces the body arrives in (1 to 64 bytes, or whole at 0);
//   bit 6 clear: the rest of the input is the body, decoded as it is (its signatures
//     will not verify, so this mode explores the framing checks);
//   bit 6 set: the rest is split at every LF into chunk data, which the harness frames and
//     signs correctly; the decoder must then return exactly those bytes, no read spanning
//     two chunks.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus into the directory given as its argument.

#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrovad/s3/body_source.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

using zendrova_io::Bytes;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using namespace zendrovad::s3;

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
constexpr std::string_view kRegion = "us-east-1";
constexpr UnixSeconds kTime = 1704164645;  // 20240102T030405Z
const std::string kSeed(64, '5');

class Pieces final : public zendrova_io::ByteStream {
public:
    Pieces(std::string_view body, std::size_t piece) {
        if (piece == 0) piece = body.size() == 0 ? 1 : body.size();
        for (std::size_t i = 0; i < body.size(); i += piece) {
            pieces_.emplace_back(body.substr(i, piece));
        }
    }
    Task<Result<Bytes, IoError>> read() override {
        if (pieces_.empty()) co_return Bytes();
        std::string p = std::move(pieces_.front());
        pieces_.pop_front();
        co_return Bytes::copy_from(std::string_view(p));
    }

private:
    std::deque<std::string> pieces_;
};

std::string sign(std::string_view prev, std::string_view data) {
    const SigningKey key = derive_signing_key(kSecret, "20240102", kRegion, "s3");
    return hmac_sha256_hex(key, "AWS4-HMAC-SHA256-PAYLOAD\n20240102T030405Z\n20240102/" +
                                    std::string(kRegion) + "/s3/aws4_request\n" +
                                    std::string(prev) + "\n" + sha256_hex("") + "\n" +
                                    sha256_hex(data));
}

std::string signed_body(const std::vector<std::string>& chunks) {
    std::string out;
    std::string prev = kSeed;
    std::vector<std::string> all = chunks;
    all.emplace_back();
    for (const std::string& d : all) {
        const std::string sig = sign(prev, d);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", d.size());
        out += std::string(size) + ";chunk-signature=" + sig + "\r\n" + d + "\r\n";
        prev = sig;
    }
    return out;
}

struct Decoded {
    std::vector<std::string> chunks;
    bool failed = false;
};

Task<Decoded> decode(std::string body, std::size_t piece) {
    ChunkedBodyStream s(std::make_unique<Pieces>(body, piece), kSeed, kSecret, std::string(kRegion),
                        kTime, body.size());
    Decoded out;
    std::size_t total = 0;
    while (true) {
        Task<Result<Bytes, IoError>> next = s.read();
        auto r = co_await std::move(next);
        if (!r) {
            out.failed = true;
            break;
        }
        if (r->empty()) break;
        total += r->size();
        if (total > body.size() || r->size() > kMaxChunkSize) std::abort();
        out.chunks.emplace_back(r->as_string_view());
    }
    co_return out;
}

zendrova_io::Runtime& runtime() {
    static zendrova_io::Runtime rt = [] {
        auto made = zendrova_io::create_runtime();
        if (!made) std::abort();
        return std::move(made).value();
    }();
    return rt;
}

}  // namespace

#ifndef ZV_FUZZ_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] & 0x3F;
    const bool frame_it = data[0] & 0x40;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!frame_it) {
        (void)runtime().block_on(decode(rest, piece));
        return 0;
    }
    std::vector<std::string> chunks;
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto lf = rest.find('\n', start);
        const std::size_t end = lf == std::string::npos ? rest.size() : lf;
        if (end > start) chunks.push_back(rest.substr(start, end - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    const Decoded got = runtime().block_on(decode(signed_body(chunks), piece));
    // The reads, joined, are the chunks joined; no read spans two chunks.
    std::string want, have;
    std::vector<std::size_t> chunk_ends, read_ends;
    for (const std::string& c : chunks) chunk_ends.push_back((want += c).size());
    for (const std::string& r : got.chunks) read_ends.push_back((have += r).size());
    bool aligned = true;
    for (std::size_t end : chunk_ends) {
        aligned &= std::find(read_ends.begin(), read_ends.end(), end) != read_ends.end();
    }
    if (got.failed || have != want || !aligned) {
        std::fprintf(stderr, "a correctly signed body did not decode to its chunks\n");
        std::abort();
    }
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const auto write = [&](uint8_t mode, const std::string& rest) {
        const char head = static_cast<char>(mode);
        if (!dir->write(rest, {}, std::string_view(&head, 1))) std::exit(1);
    };
    write(0, signed_body({"hello", "world"}));
    write(7, signed_body({std::string(300, 'a'), "b"}));
    write(0, signed_body({}));
    write(3, "10;chunk-signature=00\r\n0123456789abcdef\r\n");
    write(0x40 | 5, "first\nsecond chunk\n\nthird");
    write(0x40, std::string(1000, 'z'));
    return 0;
}

#endif
