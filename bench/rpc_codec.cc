// The internode message encoding: encode and decode of one FileInfo and of a 1,000-entry
// walk reply (Response::Walked), each against copying the same bytes with memcpy into a
// fresh buffer. Reports ns per operation and heap allocations per operation (counted by
// the replaced global operator new of alloc_count.h).
//
// Versions look like what the engine stores: a 12+4 erasure layout, one part with an
// MD5-like ETag, a content type, no inline data (a walk carries none).
//
// Prints `ratio walk_1000_decode_vs_objmeta`: decoding the walk reply against decoding the
// same 1,000 versions from their "obj.meta" files, one file each, into FileInfo records as
// a disk's walk does. Above 1: the wire form is cheaper to read than the file form. The
// `*_vs_memcpy` ratios show how far each operation is from a plain copy of its bytes.
//
// The allocator is told to keep freed memory (no trimming of the heap top, no mmap for
// large blocks), as the heap of a long-running daemon does: with the defaults, every
// decode of the walk reply frees its half-megabyte list at the top of the heap, glibc hands
// it back to the kernel, and the next decode pays the page faults again, which measures
// the allocator's trimming rather than either decoder (set ZV_BENCH_MALLOC_DEFAULTS=1 to
// see it).
#include "alloc_count.h"
#include "bench_support.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/rpc/messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using zendrova_io::Bytes;
using zendrova_io::FileInfo;
namespace obj_meta = zendrova_io::obj_meta;
namespace rpc = zendrova_io::rpc;

constexpr size_t kWalkEntries = 1000;
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 0.2;

FileInfo make_version(size_t i) {
    FileInfo fi;
    fi.volume = "photos";
    fi.name = "2026/12/13/img-" + std::to_string(100000 + i) + ".jpg";
    fi.version_id = zendrova_io::new_uuid_string();
    fi.is_latest = true;
    fi.data_dir = zendrova_io::new_uuid_string();
    fi.mod_time_ms = 1734000000000 + i * 1000;
    fi.size = 64ll << 20;
    fi.erasure.algorithm = "ReedSolomon";
    fi.erasure.data_blocks = 12;
    fi.erasure.parity_blocks = 4;
    fi.erasure.block_size = 12u << 20;
    fi.erasure.index = 3;
    for (uint8_t d = 1; d <= 16; ++d) fi.erasure.distribution.push_back(d);
    fi.metadata = {{"content-type", "image/jpeg"}, {"etag", "9b2cf535f27731c974343645a3985328"}};
    fi.parts.push_back(
        {"9b2cf535f27731c974343645a3985328", 1, fi.size / 12 + 1, fi.size, fi.mod_time_ms, {}, {}});
    fi.num_versions = 1;
    return fi;
}

using zendrova_bench::Measure;

template <class Fn>
Measure measure(Fn&& fn) {
    return zendrova_bench::measure(std::forward<Fn>(fn), kRounds, kRoundSeconds, 4);
}

size_t g_sink = 0;

using zendrova_bench::die;

// A fresh buffer holding a copy of `bytes`: the baseline of every row.
Measure measure_copy(const std::vector<uint8_t>& bytes) {
    return measure([&] {
        auto* copy = new uint8_t[bytes.size()];
        std::memcpy(copy, bytes.data(), bytes.size());
        g_sink += copy[bytes.size() / 2];
        delete[] copy;
    });
}

void row(const char* name, size_t size, const Measure& m, const Measure& copy) {
    std::printf("%-26s %10zu %12.0f %10.1f %12.0f %10.1f\n", name, size, m.ns_per_op,
                m.allocs_per_op, copy.ns_per_op, copy.allocs_per_op);
}

}  // namespace

int main() {
    if (std::getenv("ZV_BENCH_MALLOC_DEFAULTS") == nullptr) {
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
    }
    std::printf("%-26s %10s %12s %10s %12s %10s\n", "operation", "bytes", "ns/op", "alloc/op",
                "memcpy ns", "alloc/op");

    // One FileInfo.
    const FileInfo one = make_version(0);
    auto one_bytes = rpc::encode(one);
    if (!one_bytes) die("encode: " + one_bytes.error().message());
    const Measure one_copy = measure_copy(*one_bytes);
    const Measure one_enc = measure([&] { g_sink += rpc::encode(one)->size(); });
    const Measure one_dec = measure([&] {
        auto d = rpc::decode<FileInfo>(*one_bytes);
        if (!d) std::abort();
        g_sink += d->name.size();
    });
    row("fileinfo encode", one_bytes->size(), one_enc, one_copy);
    row("fileinfo decode", one_bytes->size(), one_dec, one_copy);

    // The walk reply, and the same versions as one "obj.meta" file each.
    rpc::Response::Walked walked;
    std::vector<Bytes> files;
    for (size_t i = 0; i < kWalkEntries; ++i) {
        FileInfo fi = make_version(i);
        auto file = obj_meta::encode(fi);
        if (!file) die("obj.meta encode: " + file.error().message());
        files.push_back(file->head);  // no inline data: the head is the whole file
        std::string key = fi.name;
        walked.value.emplace_back(std::move(key), std::move(fi));
    }
    const rpc::Response reply(std::move(walked));
    auto walk_bytes = rpc::encode(reply);
    if (!walk_bytes) die("encode: " + walk_bytes.error().message());
    const Measure walk_copy = measure_copy(*walk_bytes);
    const Measure walk_enc = measure([&] { g_sink += rpc::encode(reply)->size(); });
    const Measure walk_dec = measure([&] {
        auto d = rpc::decode<rpc::Response>(*walk_bytes);
        if (!d) std::abort();
        g_sink += d->index();
    });
    row("walk_1000 encode", walk_bytes->size(), walk_enc, walk_copy);
    row("walk_1000 decode", walk_bytes->size(), walk_dec, walk_copy);

    size_t file_bytes = 0;
    for (const Bytes& f : files) file_bytes += f.size();
    const Measure objmeta = measure([&] {
        std::vector<std::pair<std::string, FileInfo>> out;
        out.reserve(files.size());
        for (const Bytes& f : files) {
            auto rec = obj_meta::decode(f);
            if (!rec) std::abort();
            std::string key = reply.as<rpc::Response::Walked>()->value[out.size()].first;
            FileInfo fi = obj_meta::file_info_from_record(std::move(rec).value(), "photos", key);
            out.emplace_back(std::move(key), std::move(fi));
        }
        g_sink += out.size();
    });
    std::printf("%-26s %10zu %12.0f %10.1f\n", "objmeta_1000 decode", file_bytes, objmeta.ns_per_op,
                objmeta.allocs_per_op);

    std::printf("(sink %zu)\n", g_sink % 10);
    std::printf("ratio fileinfo_encode_vs_memcpy %.3f\n", one_copy.ns_per_op / one_enc.ns_per_op);
    std::printf("ratio fileinfo_decode_vs_memcpy %.3f\n", one_copy.ns_per_op / one_dec.ns_per_op);
    std::printf("ratio walk_1000_encode_vs_memcpy %.3f\n",
                walk_copy.ns_per_op / walk_enc.ns_per_op);
    std::printf("ratio walk_1000_decode_vs_memcpy %.3f\n",
                walk_copy.ns_per_op / walk_dec.ns_per_op);
    std::printf("ratio walk_1000_decode_vs_objmeta %.3f\n", objmeta.ns_per_op / walk_dec.ns_per_op);
    return 0;
}
