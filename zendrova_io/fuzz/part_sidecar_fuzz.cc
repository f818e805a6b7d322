// Fuzzes the part sidecar decoder ("part.<n>.meta", ObjectPartInfo::from_msgpack). Any
// input must be either refused with an IoError or decoded; whatever decodes must encode
// and decode to the same part.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of encoded sidecars (map and array forms) into the directory given as its
// argument.

#include "round_trip.h"
#include "zendrova_io/msgpack.h"
#include "zendrova_io/types.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

using zendrova_io::ObjectPartInfo;

#ifndef ZV_FUZZ_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto reread = [](const ObjectPartInfo& part) {
        const std::vector<uint8_t> encoded = part.to_msgpack();
        return ObjectPartInfo::from_msgpack(encoded);
    };
    zv_fuzz::check_round_trip(ObjectPartInfo::from_msgpack(std::span<const uint8_t>(data, size)),
                              reread, "part");
    return 0;
}

#else

#include "seeds.h"

#include <optional>

namespace {

// The array form: the seven values in field order.
std::vector<uint8_t> array_form(const ObjectPartInfo& p) {
    std::vector<uint8_t> out;
    zendrova_io::msgpack::VectorSink sink(out);
    zendrova_io::msgpack::Writer w(sink);
    w.array_header(7);
    w.str(p.etag);
    w.sint(p.number);
    w.sint(p.size);
    w.sint(p.actual_size);
    w.uint(p.mod_time_ms);
    w.byte_array(p.index);
    w.map_header(p.checksums.size());
    for (const auto& [k, v] : p.checksums) {
        w.str(k);
        w.str(v);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const ObjectPartInfo parts[] = {
        {"0123456789abcdef0123456789abcdef", 1, 5242880, 5242880, 1700000000000, {}, {}},
        {"e", 10000, 0, -1, 0, {1, 2, 200}, {{"crc32c", "AAAAAA=="}, {"sha256", "x"}}},
        // The check values of a part's shard blocks on its way to the completion.
        {"0123456789abcdef0123456789abcdef",
         2,
         524288,
         1048576,
         1700000000000,
         {},
         {{"zendrova-crc32c-blocks", "e3069283000000007fffffff80000001"}}},
    };
    for (const ObjectPartInfo& part : parts) {
        for (const auto& bytes : {part.to_msgpack(), array_form(part)}) {
            if (!dir->write(bytes, ".meta")) return 1;
        }
    }
    return 0;
}

#endif
