// The stored form of a bucket's settings: "PBKM", format version 1, schema version 1,
// the body length L (all little-endian), the MessagePack body, and CRC32C over header and
// body.

#include "zendrova_io/crc32c.h"
#include "zendrova_io/msgpack.h"
#include "zendrova_io/types.h"

#include <isa-l.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace zendrova_io {

// Zero is the CRC of no bytes, so starting crc32c_extend from it gives the CRC of this span alone.
uint32_t crc32c(std::span<const uint8_t> bytes) { return crc32c_extend(0, bytes); }

// `prior` is a finished CRC, not a raw register: the inversion on entry undoes the one on exit, so
// crc32c_extend(crc32c(a), b) equals the CRC of a followed by b. An empty span returns `prior`
// unchanged.
uint32_t crc32c_extend(uint32_t prior, std::span<const uint8_t> bytes) {
    // crc32_iscsi neither inverts its seed nor its result: do both for the standard form.
    // Its length is an int, so a longer span goes in pieces.
    constexpr size_t kPiece = size_t{1} << 30;
    uint32_t running = ~prior;
    // A span of 2.5 GiB runs as pieces of 1, 1 and 0.5 GiB; `running` passes between them without
    // being inverted.
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        const size_t len = std::min(kPiece, bytes.size() - at);
        running = crc32_iscsi(const_cast<unsigned char*>(bytes.data() + at), static_cast<int>(len),
                              running);
    }
    return ~running;
}

namespace {

constexpr uint8_t kMagic[4] = {'P', 'B', 'K', 'M'};
constexpr uint16_t kFormatVersion = 1;
constexpr uint16_t kSchemaVersion = 1;
// Magic 4, format version 2, schema version 2 and body length 4 bytes; the body starts right
// behind.
constexpr size_t kHeaderLen = 12;
constexpr size_t kFrameLen = kHeaderLen + 4;

// The order is a contract: write_body writes the names by index, and the case numbers in decode
// are these same indices.
constexpr std::array<std::string_view, 4> kFields = {
    "created_ms", "versioning_status", "versioning_updated_ms", "object_lock_enabled"};

// Writes the low `width` bytes of v, lowest first, and drops the higher ones: 0x0102 at width 2
// becomes 02 01.
void store_le(uint8_t* p, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Starts at the highest byte, so each shift makes room for the next lower one: 02 01 gives 0x0102.
// The result has 32 bits, so `width` may be at most 4.
uint32_t load_le(const uint8_t* p, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A template over the sink, so that encode can run the very same writes once to count and once to
// store.
template <class Sink>
void write_body(msgpack::Writer<Sink>& w, const BucketMeta& m) {
    w.map_header(kFields.size());
    w.str(kFields[0]);
    w.uint(m.created_ms);
    w.str(kFields[1]);
    w.str(versioning_status_name(m.versioning_status));
    w.str(kFields[2]);
    w.uint(m.versioning_updated_ms);
    w.str(kFields[3]);
    w.boolean(m.object_lock_enabled);
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

// Works in two passes: the first counts the body's bytes and catches a writer error, the second
// fills a buffer of exactly that size. The raw sink gets only a pointer, so both passes must write
// the same bytes.
Result<std::vector<uint8_t>, IoError> BucketMeta::encode() const {
    msgpack::CountingSink counter;
    msgpack::Writer sizer(counter);
    write_body(sizer, *this);
    if (!sizer.ok()) return unexpected(IoError::encode(sizer.error()));
    const size_t body_len = counter.count();

    std::vector<uint8_t> out(body_len + kFrameLen);
    std::memcpy(out.data(), kMagic, 4);
    store_le(out.data() + 4, kFormatVersion, 2);
    store_le(out.data() + 6, kSchemaVersion, 2);
    store_le(out.data() + 8, body_len, 4);
    msgpack::RawSink sink(out.data() + kHeaderLen);
    msgpack::Writer w(sink);
    write_body(w, *this);
    // Comes last because it covers the finished header, length field included, as well as the
    // body.
    const uint32_t crc = crc32c({out.data(), kHeaderLen + body_len});
    store_le(out.data() + kHeaderLen + body_len, crc, 4);
    return out;
}

Result<BucketMeta, IoError> BucketMeta::decode(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    // Must precede the other checks: 16 bytes guarantee that the fixed header reads below stay
    // inside the span.
    if (n < kFrameLen) {
        return unexpected(
            IoError::decode("bucket meta too short (" + std::to_string(n) + " bytes)"));
    }
    if (std::memcmp(bytes.data(), kMagic, 4) != 0) {
        return unexpected(IoError::decode("bucket meta bad magic"));
    }
    const uint32_t format_version = load_le(bytes.data() + 4, 2);
    if (format_version != kFormatVersion) {
        return unexpected(IoError::decode("bucket meta unknown format_version " +
                                          std::to_string(format_version)));
    }
    const uint32_t schema_version = load_le(bytes.data() + 6, 2);
    if (schema_version != kSchemaVersion) {
        return unexpected(IoError::decode("bucket meta unknown schema_version " +
                                          std::to_string(schema_version)));
    }
    const uint64_t body_len = load_le(bytes.data() + 8, 4);
    // An exact match refuses cut-off input and trailing bytes alike, and keeps the CRC read at 12
    // + L in bounds: L = 40 needs n = 56. The sum is taken in 64 bits, so the largest L cannot
    // wrap it.
    if (n != body_len + kFrameLen) {
        return unexpected(IoError::decode("bucket meta size mismatch (got " + std::to_string(n) +
                                          ", expected " + std::to_string(body_len + kFrameLen) +
                                          ")"));
    }
    const uint32_t recorded = load_le(bytes.data() + kHeaderLen + body_len, 4);
    const uint32_t computed = crc32c(bytes.first(kHeaderLen + body_len));
    // Checked before the body is parsed, but after the versions, so an unknown version is reported
    // as such and not as a CRC mismatch.
    if (recorded != computed) {
        return unexpected(IoError::decode("bucket meta crc mismatch (recorded " + hex32(recorded) +
                                          ", computed " + hex32(computed) + ")"));
    }

    BucketMeta meta;
    msgpack::Reader r(bytes.subspan(kHeaderLen, body_len));
    const bool ok = msgpack::read_record(
        r, kFields, 0xf,
        [&](uint32_t i) {
            switch (i) {
                case 0:
                    return r.read_int(meta.created_ms);
                case 2:
                    return r.read_int(meta.versioning_updated_ms);
                case 3:
                    return r.read_bool(meta.object_lock_enabled);
                // Index 1, versioning_status. The text must equal one of the names encode writes,
                // case included; anything else fails the decode instead of falling back to a
                // default.
                default: {
                    std::string_view s;
                    if (!r.read_str_view(s)) return false;
                    for (auto status : {VersioningStatus::Unversioned, VersioningStatus::Enabled,
                                        VersioningStatus::Suspended}) {
                        if (s == versioning_status_name(status)) {
                            meta.versioning_status = status;
                            return true;
                        }
                    }
                    return r.fail("unknown variant " + debug_quote(s) +
                                  ", expected one of \"Unversioned\", \"Enabled\", \"Suspended\"");
                }
            }
        },
        msgpack::KeyForms::kStrings);
    if (!ok) return unexpected(IoError::decode(r.error().msg));
    return meta;
}

// Only Enabled yields a fresh id on each call. Unversioned and Suspended both get the fixed text
// "null".
std::string BucketMeta::next_version_id() const {
    if (versioning_status == VersioningStatus::Enabled) return new_uuid_string();
    return "null";
}

}  // namespace zendrova_io
