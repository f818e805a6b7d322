// The MessagePack map form of ObjectPartInfo: the content of a multipart part sidecar.

#include "zendrova_io/msgpack.h"
#include "zendrova_io/types.h"

#include <array>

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
    const bool ok = msgpack::read_record(
        r, kFields, 0x7f,
        [&](uint32_t i) {
            switch (i) {
                case 0:
                    return r.read_text(part.etag);
                case 1:
                    return r.read_int(part.number);
                case 2:
                    return r.read_int(part.size);
                case 3:
                    return r.read_int(part.actual_size);
                case 4:
                    return r.read_int(part.mod_time_ms);
                case 5:
                    return r.read_bytes(part.index);
                default:
                    return msgpack::read_text_map(r, part.checksums);
            }
        },
        msgpack::KeyForms::kStrings);
    if (!ok) return unexpected(IoError::decode("part sidecar: " + r.error().msg));
    return part;
}

}  // namespace zendrova_io
