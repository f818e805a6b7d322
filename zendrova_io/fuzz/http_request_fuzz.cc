// Fuzzes the HTTP/1.1 request reader on a byte stream of pipelined requests. The stream is
// read twice: whole, and in pieces of random sizes as a socket would deliver them. Any
// input must be refused or read; a head that is read must hold an origin-form target and
// one body framing, a body never decodes to more bytes than were fed, and both readings
// must read the same requests (a head split anywhere parses as it does whole).
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of requests into the directory given as its argument.

#include "check.h"
#include "http/h1_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

using zendrova_io::Bytes;
using zendrova_io::http::detail::H1RequestReader;

#ifndef ZV_FUZZ_SEEDS

namespace {
using zv_fuzz::check;

// Piece sizes from 1 to 64 bytes, drawn from a seed; with seed 0, the whole input at once.
class Pieces {
public:
    explicit Pieces(uint32_t seed) : state_(seed) {}
    std::size_t next() {
        if (state_ == 0) return SIZE_MAX;
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return 1 + state_ % 64;
    }

private:
    uint32_t state_;
};

// Reads the requests of `input` arriving in `pieces`; returns each request read, written
// out as one string (head fields and decoded body), until the input ends or is refused.
std::vector<std::string> read_requests(const std::string& input, Pieces pieces) {
    std::vector<std::string> read;
    H1RequestReader reader(4096);
    std::size_t pos = 0;    // start of what is not yet consumed
    std::size_t avail = 0;  // bytes delivered so far
    const auto deliver = [&]() {
        if (avail == input.size()) return false;
        avail += std::min(input.size() - avail, pieces.next());
        return true;
    };
    for (int requests = 0; requests < 16 && pos < input.size(); ++requests) {
        reader.reset();
        for (;;) {
            auto h = reader.read_head(std::string_view(input).substr(pos, avail - pos));
            if (!h) return read;
            check(h->used <= avail - pos, "head longer than its input");
            pos += h->used;
            if (h->complete) break;
            if (!deliver()) return read;
        }
        const auto& head = reader.head();
        check(!head.target.empty() && head.target[0] == '/', "target not in origin form");
        check(!(head.chunked && head.content_length), "two body framings");
        std::string text = head.method + " " + head.target + " " + std::to_string(head.version) +
                           (head.keep_alive ? " keep" : " close") +
                           (head.expect_continue ? " continue\n" : "\n");
        for (const auto& [name, value] : head.headers) {
            text += std::string(name) + ": " + std::string(value) + "\n";
        }
        std::deque<Bytes> out;
        std::size_t decoded = 0;
        std::size_t fed = 0;
        while (!reader.done()) {
            if (pos == avail && !deliver()) return read;
            auto used = reader.read_body(std::string_view(input).substr(pos, avail - pos), out);
            if (!used) return read;
            check(*used <= avail - pos, "body used more than its input");
            pos += *used;
            fed += *used;
            for (const Bytes& b : out) {
                decoded += b.size();
                text += b.as_string_view();
            }
            out.clear();
            check(decoded <= fed, "body decoded to more bytes than it took");
            if (*used == 0 && pos < avail && !reader.done() && !deliver()) return read;
        }
        if (head.content_length) check(decoded == *head.content_length, "length not honoured");
        read.push_back(std::move(text));
    }
    return read;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the sizes of the pieces the input arrives in.
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::string> whole = read_requests(input, Pieces(0));
    const std::vector<std::string> pieces = read_requests(input, Pieces(1 + data[0]));
    check(whole == pieces, "pieces read differently from the whole");
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const std::string seeds[] = {
        "\x10GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "\x05PUT /b/k?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
        "GET /b HTTP/1.0\r\n\r\n",
        "\x03POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
        "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n",
        "\x20GET http://a/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    };
    return dir->write_all(seeds);
}

#endif
