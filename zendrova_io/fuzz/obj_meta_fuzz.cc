// Fuzzes the "obj.meta" decoder. Any input must be either refused with an IoError or
// decoded into records; whatever decodes and re-encodes must decode to the same records.
//
// The first input byte picks the mode: odd values first rewrite the file's check value to
// match its body, so that mutations inside the body reach the MessagePack reader instead
// of dying at the check value; even values decode the rest exactly as it is.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of encoded files into the directory given as its argument (scripts/fuzz.sh).

#include "zendrova_io/obj_meta.h"

#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using zendrova_io::Bytes;
using zendrova_io::FileInfo;
namespace obj_meta = zendrova_io::obj_meta;

namespace {

Bytes flatten(const obj_meta::EncodedObjMeta& e) {
    std::vector<uint8_t> f = e.head.to_vector();
    for (const Bytes& b : e.frames) f.insert(f.end(), b.data(), b.data() + b.size());
    return Bytes::from_vector(std::move(f));
}

}  // namespace

#ifndef ZV_FUZZ_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool fix_check = data[0] & 1;
    std::vector<uint8_t> file(data + 1, data + size);
    if (fix_check && file.size() >= obj_meta::kFrameLen) {
        const uint64_t len =
            uint64_t{file[9]} << 24 | uint64_t{file[10]} << 16 | uint64_t{file[11]} << 8 | file[12];
        if (len + obj_meta::kFrameLen <= file.size()) {
            const uint32_t check = static_cast<uint32_t>(XXH64(file.data() + 13, len, 0));
            for (int i = 0; i < 4; ++i)
                file[14 + len + i] = static_cast<uint8_t>(check >> (24 - 8 * i));
        }
    }
    auto decoded = obj_meta::decode_all(Bytes::from_vector(std::move(file)));
    if (!decoded) {
        // Reading the message exercises every error text.
        volatile size_t n = decoded.error().message().size();
        (void)n;
        return 0;
    }
    std::vector<FileInfo> versions;
    for (const auto& rec : *decoded) {
        versions.push_back(obj_meta::file_info_from_record(rec, "v", "k"));
    }
    // The writer is stricter than the reader (it also wants data directories and
    // non-negative actual sizes): only what it accepts takes part in the round trip.
    auto encoded = obj_meta::encode_versions(versions);
    if (!encoded) return 0;
    auto again = obj_meta::decode_all(flatten(*encoded));
    if (!again || again->size() != versions.size()) std::abort();
    for (size_t i = 0; i < versions.size(); ++i) {
        FileInfo back = obj_meta::file_info_from_record((*again)[i], "v", "k");
        if (!(back == versions[i])) {
            std::fprintf(stderr, "round trip changed a record:\n%s\n%s\n",
                         versions[i].debug().c_str(), back.debug().c_str());
            std::abort();
        }
    }
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    auto erasure = zendrova_io::ErasureInfo{"ReedSolomon", 2, 1, 2097152, 1, {1, 2, 3}, {}};
    std::vector<std::vector<FileInfo> > seeds;
    {
        FileInfo ec;
        ec.version_id = "01234567-89ab-cdef-0123-456789abcdef";
        ec.data_dir = "fedcba98-7654-3210-fedc-ba9876543210";
        ec.mod_time_ms = 1700000000000;
        ec.size = 300000;
        ec.erasure = erasure;
        ec.metadata = {{"content-type", "text/plain"}, {"etag", "0123456789abcdef"}};
        ec.parts.push_back({"0123456789abcdef", 1, 150000, 300000, 1700000000000, {}, {}});
        seeds.push_back({ec});

        FileInfo marker;
        marker.version_id = "null";
        marker.deleted = true;
        marker.mod_time_ms = 1700000000001;
        marker.erasure = erasure;
        FileInfo small;
        small.version_id = "11111111-2222-3333-4444-555555555555";
        small.mod_time_ms = 1700000000002;
        small.size = 11;
        small.erasure = erasure;
        small.data = std::vector<Bytes>{Bytes::copy_from("hello "), Bytes::copy_from("world")};
        small.parts.push_back({"e", 1, 11, 11, 1, {}, {}});
        small.meta_sys = {{"x-internal", {0x00, 0x80, 0xff}}};
        FileInfo second = small;
        second.version_id = "66666666-2222-3333-4444-555555555555";
        second.mod_time_ms = 1700000000002;
        second.erasure.checksums.push_back({1, "blake", {1, 2, 3}});
        seeds.push_back({marker, small, second, ec});

        // Check values of shard blocks as the engine stores them: per part, 4 bytes for
        // each of the 3 shards of each stripe (an inline version: 4 bytes for its data).
        FileInfo checked = ec;
        checked.size = 4194304 + 300000;
        checked.parts = {{"0123456789abcdef", 1, 2097152, 4194304, 1700000000000, {}, {}},
                         {"fedcba9876543210", 2, 150000, 300000, 1700000000000, {}, {}}};
        std::vector<uint8_t> two_stripes;
        for (uint8_t b = 0; b < 24; ++b) two_stripes.push_back(static_cast<uint8_t>(b * 37));
        checked.erasure.checksums = {
            {1, "crc32c-blocks", two_stripes},
            {2, "crc32c-blocks", {0x80, 0x00, 0x7f, 0xff, 1, 2, 3, 4, 0xe3, 0x06, 0x92, 0x83}}};
        FileInfo inline_checked = small;
        inline_checked.erasure.checksums = {{1, "crc32c-blocks", {0xe3, 0x06, 0x92, 0x83}}};
        seeds.push_back({checked, inline_checked});
    }
    for (size_t i = 0; i < seeds.size(); ++i) {
        auto enc = obj_meta::encode_versions(seeds[i]);
        if (!enc) {
            std::fprintf(stderr, "seed %zu: %s\n", i, enc.error().message().c_str());
            return 1;
        }
        Bytes file = flatten(*enc);
        for (std::string_view mode : {std::string_view("\0", 1), std::string_view("\1", 1)}) {
            if (!dir->write(file, ".meta", mode)) return 1;
        }
    }
    return 0;
}

#endif
