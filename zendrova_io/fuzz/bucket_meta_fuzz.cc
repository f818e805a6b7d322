// Fuzzes the bucket record decoder (BucketMeta::decode). Any input must be either refused
// with an IoError or decoded; whatever decodes must encode and decode to the same value.
//
// The first input byte picks the mode: odd values first rewrite the record's body length
// and check value to match the bytes that follow, so that mutations inside the body reach
// the MessagePack reader instead of dying at the frame checks; even values decode the
// rest exactly as it is.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of encoded records into the directory given as its argument.

#include "round_trip.h"
#include "zendrova_io/crc32c.h"
#include "zendrova_io/types.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using zendrova_io::BucketMeta;

namespace {

// "PBKM", two versions, the body length; the check value follows the body.
constexpr size_t kHeaderLen = 12;
constexpr size_t kFrameLen = kHeaderLen + 4;

void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

#ifndef ZV_FUZZ_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool fix_frame = data[0] & 1;
    std::vector<uint8_t> record(data + 1, data + size);
    if (fix_frame && record.size() >= kFrameLen) {
        const size_t body_len = record.size() - kFrameLen;
        store_le32(record.data() + 8, static_cast<uint32_t>(body_len));
        const uint32_t crc = zendrova_io::crc32c({record.data(), kHeaderLen + body_len});
        store_le32(record.data() + kHeaderLen + body_len, crc);
    }
    const auto reread = [](const BucketMeta& meta) {
        auto encoded = meta.encode();
        if (!encoded) {
            std::fprintf(stderr, "a decoded record does not encode: %s\n",
                         encoded.error().message().c_str());
            std::abort();
        }
        return BucketMeta::decode(*encoded);
    };
    zv_fuzz::check_round_trip(BucketMeta::decode(record), reread, "record");
    return 0;
}

#else

#include "seeds.h"

#include <optional>

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    using zendrova_io::VersioningStatus;
    const BucketMeta seeds[] = {
        {},
        {1700000000000, VersioningStatus::Enabled, 1700000000001, false},
        {1700000000000, VersioningStatus::Suspended, 1800000000000, true},
    };
    int i = 0;
    for (const BucketMeta& meta : seeds) {
        auto enc = meta.encode();
        if (!enc) {
            std::fprintf(stderr, "seed %d: %s\n", i, enc.error().message().c_str());
            return 1;
        }
        for (std::string_view mode : {std::string_view("\0", 1), std::string_view("\1", 1)}) {
            if (!dir->write(*enc, ".bin", mode)) return 1;
        }
        ++i;
    }
    return 0;
}

#endif
