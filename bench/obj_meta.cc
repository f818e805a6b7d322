// "obj.meta" encode and decode: files of 1, 10 and 100 versions, each without and with
// 128 KiB of inline data per version. Reports ns per operation and heap allocations per
// operation (counted by the replaced global operator new of alloc_count.h).
//
// Versions look like what the engine stores: a 12+4 erasure layout, one part with an
// MD5-like ETag, a content type; the inline variants carry their data in the tail.
// Decoding takes the whole file as one buffer, as a disk read hands it over, and builds
// the records (ids formatted, maps filled, inline data as views into the buffer).
//
// Prints `ratio decode_100v_vs_1gbps`: the metadata bytes (the file head: frame, body and
// check value) decoded per second for the 100-version file without inline data, over
// 1 GB/s. Above 1: faster than the goal.
#include "zendrova_io/obj_meta.h"

#include "alloc_count.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using zendrova_io::Bytes;
using zendrova_io::FileInfo;
namespace obj_meta = zendrova_io::obj_meta;

constexpr size_t kInlineBytes = 128 * 1024;
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 0.15;

std::vector<FileInfo> make_versions(size_t n, bool with_inline, const Bytes& payload) {
    std::vector<FileInfo> out;
    for (size_t i = 0; i < n; ++i) {
        FileInfo fi;
        fi.version_id = zendrova_io::new_uuid_string();
        fi.mod_time_ms = 1734000000000 + i * 1000;
        fi.erasure.algorithm = "ReedSolomon";
        fi.erasure.data_blocks = 12;
        fi.erasure.parity_blocks = 4;
        fi.erasure.block_size = 12u << 20;
        fi.erasure.index = 3;
        for (uint8_t d = 1; d <= 16; ++d) fi.erasure.distribution.push_back(d);
        fi.metadata = {{"content-type", "application/octet-stream"},
                       {"etag", "9b2cf535f27731c974343645a3985328"}};
        if (with_inline) {
            fi.size = static_cast<int64_t>(payload.size());
            fi.data = std::vector<Bytes>{payload};
        } else {
            fi.data_dir = zendrova_io::new_uuid_string();
            fi.size = 64ll << 20;
        }
        fi.parts.push_back({"9b2cf535f27731c974343645a3985328",
                            1,
                            fi.size / 12 + 1,
                            fi.size,
                            fi.mod_time_ms,
                            {},
                            {}});
        out.push_back(std::move(fi));
    }
    return out;
}

Bytes flatten(const obj_meta::EncodedObjMeta& e) {
    std::vector<uint8_t> f = e.head.to_vector();
    for (const Bytes& b : e.frames) f.insert(f.end(), b.data(), b.data() + b.size());
    return Bytes::from_vector(std::move(f));
}

using zendrova_bench::Measure;

template <class Fn>
Measure measure(Fn&& fn) {
    return zendrova_bench::measure(std::forward<Fn>(fn), kRounds, kRoundSeconds, 16);
}

size_t g_sink = 0;

}  // namespace

int main() {
    const Bytes payload = Bytes::from_vector(std::vector<uint8_t>(kInlineBytes, 0x5a));
    double decode_100v_bytes_per_s = 0;

    std::printf("%-22s %10s %12s %10s %12s %12s %10s\n", "file", "head B", "encode ns", "enc alloc",
                "decode ns", "dec alloc", "head GB/s");
    for (bool with_inline : {false, true}) {
        for (size_t n : {size_t{1}, size_t{10}, size_t{100}}) {
            const std::vector<FileInfo> versions = make_versions(n, with_inline, payload);
            auto first = obj_meta::encode_versions(versions);
            if (!first) {
                std::fprintf(stderr, "encode: %s\n", first.error().message().c_str());
                return 1;
            }
            const size_t head_len = first->head.size();
            const Bytes file = flatten(*first);

            const Measure enc = measure([&] {
                auto e = obj_meta::encode_versions(versions);
                g_sink += e->head.size() + e->frames.size();
            });
            const Measure dec = measure([&] {
                auto d = obj_meta::decode_all(file);
                if (!d) std::abort();
                g_sink += d->size();
            });
            const double gbps = static_cast<double>(head_len) / dec.ns_per_op;  // B/ns = GB/s
            if (!with_inline && n == 100) decode_100v_bytes_per_s = gbps * 1e9;

            char name[64];
            std::snprintf(name, sizeof name, "%zuv%s", n, with_inline ? " + 128KiB inline" : "");
            std::printf("%-22s %10zu %12.0f %10.1f %12.0f %12.1f %10.2f\n", name, head_len,
                        enc.ns_per_op, enc.allocs_per_op, dec.ns_per_op, dec.allocs_per_op, gbps);
        }
    }
    std::printf("(sink %zu)\n", g_sink % 10);
    std::printf("ratio decode_100v_vs_1gbps %.3f\n", decode_100v_bytes_per_s / 1e9);
    return 0;
}
