// Fuzzes the HTTP/1.1 request reader on a byte stream of pipelined requests, fed in
// pieces as a socket would deliver them. Any input must be refused or read; a head that
// is read must hold an origin-form target and one body framing, and a body never decodes
// to more bytes than were fed.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of requests into the directory given as its argument.

#include "http/h1_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

using zendrova_io::Bytes;
using zendrova_io::http::detail::H1RequestReader;

#ifndef ZV_FUZZ_SEEDS

namespace {
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte sets the size of the pieces the input arrives in.
    const std::size_t piece = 1 + data[0] % 64;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    H1RequestReader reader(4096);
    std::size_t pos = 0;    // start of what is not yet consumed
    std::size_t avail = 0;  // bytes delivered so far
    for (int requests = 0; requests < 16 && pos < input.size(); ++requests) {
        reader.reset();
        for (;;) {
            auto h = reader.read_head(std::string_view(input).substr(pos, avail - pos));
            if (!h) return 0;
            if (*h > 0) {
                check(*h <= avail - pos, "head longer than its input");
                pos += *h;
                break;
            }
            if (avail == input.size()) return 0;
            avail = std::min(input.size(), avail + piece);
        }
        const auto& head = reader.head();
        check(!head.target.empty() && head.target[0] == '/', "target not in origin form");
        check(!(head.chunked && head.content_length), "two body framings");
        std::deque<Bytes> out;
        std::size_t decoded = 0;
        std::size_t fed = 0;
        while (!reader.done()) {
            if (pos == avail) {
                if (avail == input.size()) return 0;
                avail = std::min(input.size(), avail + piece);
            }
            auto used = reader.read_body(std::string_view(input).substr(pos, avail - pos), out);
            if (!used) return 0;
            check(*used <= avail - pos, "body used more than its input");
            pos += *used;
            fed += *used;
            for (const Bytes& b : out) decoded += b.size();
            out.clear();
            check(decoded <= fed, "body decoded to more bytes than it took");
            if (*used == 0 && pos < avail && !reader.done()) {
                if (avail == input.size()) return 0;
                avail = std::min(input.size(), avail + piece);
            }
        }
        if (head.content_length) check(decoded == *head.content_length, "length not honoured");
    }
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
    for (const std::string& text : seeds) {
        if (!dir->write(text)) return 1;
    }
    return 0;
}

#endif
