// The MessagePack map form of ObjectPartInfo: the content of a multipart part sidecar.

#include <array>

#include "zendrova_io/msgpack.h"
#include "zendrova_io/types.h"

namespace zendrova_io {
namespace {

constexpr std::array<std::string_view, 7> kFields = {
    "etag", "number", "size", "actual_size", "mod_time_ms", "index", "checksums"};

}  // namespace

std::vector<uint8_t> ObjectPartInfo::to_msgpack() const {
    std::vector<uint8_t> out;
    msgpack::VectorSink sink(out);
    msgpack::Writer w(sink);
    w.map_header(kFields.size());
    w.str("etag");
    w.str(etag);
    w.str("number");
    w.sint(number);
    w.str("size");
    w.sint(size);
    w.str("actual_size");
    w.sint(actual_size);
    w.str("mod_time_ms");
    w.uint(mod_time_ms);
    w.str("index");
    w.byte_array(index);
    w.str("checksums");
    w.map_header(checksums.size());
    for (const auto& [k, v] : checksums) {
        w.str(k);
        w.str(v);
    }
    // No field of a part can exceed the format's 32-bit lengths in practice; a writer
    // fault would be a broken invariant of the caller.
    ZV_ASSERT(w.ok(), "part sidecar exceeds MessagePack lengths");
    return out;
}

Result<ObjectPartInfo, IoError> ObjectPartInfo::from_msgpack(std::span<const uint8_t> bytes) {
    ObjectPartInfo part;
    msgpack::Reader r(bytes);
    auto read = msgpack::read_record(r, kFields, 0x7f, [&](uint32_t i) -> msgpack::MpResult<void> {
        switch (i) {
            case 0: {
                auto v = r.read_text();
                if (!v) return unexpected(std::move(v).error());
                part.etag = std::move(*v);
                return {};
            }
            case 1: {
                auto v = r.read_int<int32_t>();
                if (!v) return unexpected(std::move(v).error());
                part.number = *v;
                return {};
            }
            case 2:
            case 3: {
                auto v = r.read_int<int64_t>();
                if (!v) return unexpected(std::move(v).error());
                (i == 2 ? part.size : part.actual_size) = *v;
                return {};
            }
            case 4: {
                auto v = r.read_int<uint64_t>();
                if (!v) return unexpected(std::move(v).error());
                part.mod_time_ms = *v;
                return {};
            }
            case 5:
                return r.read_bytes(part.index);
            default:
                return msgpack::read_text_map(r, part.checksums);
        }
    });
    if (!read) return unexpected(IoError::decode("part sidecar: " + read.error().msg));
    return part;
}

}  // namespace zendrova_io
