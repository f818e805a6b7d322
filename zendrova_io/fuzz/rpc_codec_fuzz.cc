// Fuzzes the internode message decoder (every Request and Response a peer can send).
// Any input must be either refused with an IoError or read; whatever is read must encode
// (its texts were checked on the way in), and that encoding must read back as the same
// message and encode to the same bytes again. The debug text is built for every message
// read.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of encoded requests and replies into the directory given as its argument.

#include "zendrova_io/rpc/messages.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace rpc = zendrova_io::rpc;

#ifndef ZV_FUZZ_SEEDS

namespace {

template <class T>
void check(std::span<const uint8_t> input) {
    auto decoded = rpc::decode<T>(input);
    if (!decoded) {
        volatile size_t n = decoded.error().message().size();
        (void)n;
        return;
    }
    volatile size_t n = rpc::debug_text(*decoded).size();
    (void)n;
    auto bytes = rpc::encode(*decoded);
    if (!bytes) {
        std::fprintf(stderr, "a decoded message does not encode: %s\n",
                     bytes.error().message().c_str());
        std::abort();
    }
    auto again = rpc::decode<T>(*bytes);
    if (!again || !(*again == *decoded) || *rpc::encode(*again) != *bytes) {
        std::fprintf(stderr, "round trip changed the message: %s\n",
                     rpc::debug_text(*decoded).c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    check<rpc::Request>(input);
    check<rpc::Response>(input);
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    zendrova_io::FileInfo fi;
    fi.volume = "b";
    fi.name = "photos/a.jpg";
    fi.version_id = "0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a51";
    fi.mod_time_ms = 1734000000000;
    fi.size = 5;
    fi.metadata = {{"content-type", "image/jpeg"}, {"etag", "e"}};
    fi.meta_sys = {{"x", {1, 2}}};
    fi.parts.push_back({"e", 1, 5, 5, 1734000000000, {}, {}});
    fi.erasure = {"ReedSolomon", 2, 1, 2097152, 1, {1, 2, 3}, {{1, "blake3", {9}}}};
    fi.data = std::vector<zendrova_io::Bytes>{zendrova_io::Bytes::copy_from("hello")};
    fi.checksum = {1};
    const zendrova_io::FormatJson format{
        1, "zendrova", *zendrova_io::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef"), 4, 3};

    std::vector<std::vector<uint8_t> > seeds;
    for (const rpc::Request& r : std::vector<rpc::Request>{
             rpc::Request::DiskInfo{300},
             rpc::Request::WalkDir{2, "v", "", true, "p", std::string("m"), 1000},
             rpc::Request::DeleteBatch{0, "b", {"a", "b/c"}, true},
             rpc::Request::RenameData{1, ".zendrova.staging", "up", fi, "b", "k"},
             rpc::Request::WriteFormat{0, format},
             rpc::Request::LockAcquire{"obj:b/k", "u", 30000},
             rpc::Request::RdmaAttach{
                 2, 1, {rpc::LocalRdmaEndpoint{1, 2, {}, 3, 4, rpc::SlabMeta{}}}, 5},
             rpc::Request::UcxAttach{0, 7, 0, {1, 2}, 0, true},
         }) {
        seeds.push_back(*rpc::encode(r));
    }
    for (const rpc::Response& r : std::vector<rpc::Response>{
             rpc::Response::Walked{{{"k", fi}}},
             rpc::Response::DeleteBatchResult{
                 {std::nullopt, rpc::WireError::FileNotFound{"b", "k"}}},
             rpc::Response::FormatOpt{format},
             rpc::Response::Err{rpc::WireError::CorruptMetadata{"b", "k", "bad"}},
             rpc::Response::UcxAttached{rpc::UcxEndpointReply::disconnected()},
         }) {
        seeds.push_back(*rpc::encode(r));
    }
    for (const auto& bytes : seeds) {
        if (!dir->write(bytes)) return 1;
    }
    return 0;
}

#endif
