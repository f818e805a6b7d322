// Fuzzes an HTTP/2 server connection with a client's whole frame stream after the
// connection preface (which the target puts in front), arriving in pieces the input
// chooses, over an in-memory transport with a small checking handler (see connection.h
// for the input's layout and the checks). Requests run as tasks of their own between
// reads. The server must never crash, never hand a handler a body that ends clean short
// of its declared length, and let go of the connection, every stream and every body when
// the stream ends.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of client frame streams, made by an HTTP/2 client session as command-line
// clients send them, into the directory given as its argument.

#include "connection.h"
#include "zendrova_io/runtime/rc.h"

#include <cstdint>
#include <string>
#include <string_view>

#ifndef ZV_FUZZ_SEEDS

#include "http/server_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string input = std::string(raw.substr(0, 2)) +
                              std::string(zendrova_io::http::detail::kH2Preface) +
                              std::string(raw.substr(2));
    zv_fuzz::Tally tally;
    const uint64_t pool = zendrova_io::memory_pool().pool_current_size();
    zv_fuzz::serve_and_check(input,
                             zendrova_io::make_rc<zendrova_io::http::Handler>(
                                 zv_fuzz::checking_handler(tally, input.size())),
                             tally, pool);
    return 0;
}

#else

#include "h2_client.h"
#include "seeds.h"

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const std::pair<std::string, std::string> ua = {"user-agent", "nghttp2/1.52.0"};
    const std::pair<std::string, std::string> accept = {"accept", "*/*"};
    const struct {
        const char* control;
        std::vector<zv_fuzz::H2Request> reqs;
    } seeds[] = {
        {"\x00\x01", {{"GET", "/", {ua, accept}, std::nullopt}}},
        {"\x05\x01",
         {{"PUT", "/echo", {ua, {"content-length", "11"}}, "hello world"},
          {"POST", "/stream", {ua}, std::string(3000, 'b')},
          {"GET", "/stream-big", {ua}, std::nullopt}}},
        {"\x13\x00",
         {{"PUT", "/partial", {ua, {"content-length", "40000"}}, std::string(40000, 'p')},
          {"DELETE", "/ignore", {ua}, "x"}}},
        {"\x02\x01",
         {{"GET", "/stream-fail", {ua}, std::nullopt},
          {"GET", "/stream-short", {ua}, std::nullopt},
          {"HEAD", "/echo", {ua}, std::nullopt}}},
        {"\x00\x00", {{"PUT", "/echo", {ua, {"content-length", "5"}}, "hi"}}},
        // Headers and the whole body in one read: the declared length must stand.
        {"\x00\x00", {{"PUT", "/echo", {ua, {"content-length", "11"}}, "hello world"}}},
    };
    for (const auto& s : seeds) {
        if (!dir->write(zv_fuzz::client_stream(s.reqs), {}, std::string_view(s.control, 2)))
            return 1;
    }
    return 0;
}

#endif
