/*
 * Encodes and decodes the metadata file that holds all versions of an object. The file is a frame
 * of magic, format version and body length, then a MessagePack body, a checksum, and a tail with
 * inline data that the body refers to by offset and length. Decoding checks the frame and
 * checksum, reads the records, sorts them newest first, validates them, and only then fills in the
 * derived fields. Encoding validates every version first, lays out the tail, and writes the body
 * twice: once to count its bytes and once into the final buffer. copy_index lets a file already
 * decoded stand in for other copies that differ only in their shard indexes.
 */
#include "zendrova_io/obj_meta.h"

#include "obj_meta/internal.h"
#include "zendrova_io/msgpack.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

namespace zendrova_io::obj_meta {

using msgpack::Reader;

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'V', 'M', ' '};
// The body and the checksum are framed as MessagePack values themselves. With their markers the
// frame puts 13 bytes ahead of the body (4 magic, 4 version, 1 marker, 4 length) and 5 behind it.
constexpr uint8_t kBin32Marker = 0xc6;
constexpr uint8_t kUint32Marker = 0xce;

// Key tables: the position of a key is its field position for integer keys and for
// the positional (array) form.
constexpr std::array<std::string_view, 1> kBodyFields = {"v"};
// The switch in read_version uses these positions, and so do files with integer keys or positional
// records. Reordering the names would change the meaning of such files; a new name belongs at the
// end.
constexpr std::array<std::string_view, 11> kRecordFields = {"id", "ty", "mt", "dd", "sz", "ec",
                                                            "pt", "mm", "ms", "io", "il"};
// Bit k stands for the key at position k, so 0x3f demands the first six.
constexpr uint32_t kRecordRequired = 0x3f;  // id ty mt dd sz ec
constexpr std::array<std::string_view, 7> kErasureFields = {"alg", "d", "p", "i", "bs", "ds", "cs"};
constexpr uint32_t kErasureRequired = 0x3f;  // all but cs
constexpr std::array<std::string_view, 7> kPartFields = {"n", "sz", "asz", "mt", "et", "ix", "cks"};
constexpr uint32_t kPartRequired = 0x0f;  // n sz asz mt
constexpr std::array<std::string_view, 3> kChecksumFields = {"n", "alg", "h"};
constexpr uint32_t kChecksumRequired = 0x07;
// The most version sides the thread's decode list keeps between calls.
constexpr size_t kKeptSides = 1024;

// An index_at of a shard index that is not a one-byte integer.
constexpr uint64_t kNoSite = ~uint64_t{0};

// What a version record holds beyond the fields of DecodedRecord, which the reader fills
// directly: the raw ids, the type, the inline range and where in the body the shard
// index sits.
struct Side {
    Id16 id{};
    Id16 dd{};
    uint8_t ty = 0;
    uint64_t io = 0;
    uint64_t il = 0;
    uint64_t index_at = kNoSite;
};

bool all_zero(const Id16& id) {
    // memcpy lets the 16 bytes be tested as two words without asking for any alignment.
    uint64_t a, b;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return (a | b) == 0;
}

uint32_t load_be32(const uint8_t* p) {
    // Bytes 0x00 0x00 0x01 0x02 give 258. The casts widen before the shift, so a high first byte
    // does not land in a sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The low 32 bits of XXH64 with seed 0, taken over the body alone. Error messages call this value
// the crc.
uint32_t check_value(const uint8_t* body, size_t len) {
    return static_cast<uint32_t>(XXH64(body, len, 0));
}

IoError corrupt(std::string msg) { return IoError::corrupt_metadata(std::move(msg)); }

// Entries of a list never take less than one byte each: reserve no more than the input
// could hold.
size_t bounded(uint64_t count, const Reader& r) {
    // A count of 4,000,000,000 with 100 bytes left reserves 100 entries. The vector can still
    // grow, and the reads fail by themselves once the input runs out.
    return static_cast<size_t>(std::min<uint64_t>(count, r.remaining()));
}

// ---- reading the body ------------------------------------------------------------------
// Each returns false on a fault, which the reader records.

bool read_checksum(Reader& r, ChecksumInfo& c) {
    // The lambda gets the position of the key in the table, whichever form the record was written
    // in. The case numbers therefore have to follow the order of kChecksumFields.
    return msgpack::read_record(r, kChecksumFields, kChecksumRequired, [&](uint32_t i) {
        switch (i) {
            case 0:
                return r.read_int(c.part_number);
            case 1:
                return r.read_text(c.algorithm);
            default:
                return r.read_bytes(c.hash);
        }
    });
}

// An array of records read by `read_one` into `out`.
template <class T, class F>
bool read_list(Reader& r, std::vector<T>& out, F&& read_one) {
    uint64_t n;
    if (!r.enter_array(n)) return false;
    out.clear();
    out.reserve(bounded(n, r));
    for (uint64_t k = 0; k < n; ++k) {
        // The element is added first and filled in place, so after a fault the list ends with a
        // partly read one. Callers drop the result in that case.
        if (!read_one(r, out.emplace_back())) return false;
    }
    r.leave();
    return true;
}

// `index_at`: the body offset of the shard index when it is a one-byte integer, else kNoSite.
bool read_erasure(Reader& r, ErasureInfo& e, uint64_t& index_at) {
    return msgpack::read_record(r, kErasureFields, kErasureRequired, [&](uint32_t i) {
        switch (i) {
            case 0:
                return r.read_text(e.algorithm);
            case 1:
                return r.read_int(e.data_blocks);
            case 2:
                return r.read_int(e.parity_blocks);
            case 3: {
                const size_t at = r.position();
                if (!r.read_int(e.index)) return false;
                // The position shows how the integer was stored. An index of 5 written as 0x05
                // moves the reader by 1 and its offset is kept; written as 0xcc 0x05 it moves by 2
                // and gets kNoSite. copy_index relies on this to compare exactly one byte per
                // index.
                index_at = r.position() == at + 1 ? at : kNoSite;
                return true;
            }
            case 4:
                return r.read_int(e.block_size);
            case 5:
                return r.read_bytes(e.distribution);
            default:
                return read_list(r, e.checksums, read_checksum);
        }
    });
}

bool read_part(Reader& r, ObjectPartInfo& p) {
    return msgpack::read_record(r, kPartFields, kPartRequired, [&](uint32_t i) {
        switch (i) {
            case 0:
                return r.read_int(p.number);
            case 1:
                return r.read_int(p.size);
            case 2:
                return r.read_int(p.actual_size);
            case 3:
                return r.read_int(p.mod_time_ms);
            case 4:
                return r.read_text(p.etag);
            case 5:
                return r.read_bytes(p.index);
            default:
                return msgpack::read_text_map(r, p.checksums);
        }
    });
}

// Splits one record over two targets: fields that callers see go into `v`, raw ids, type and
// inline range into `side`. The optional "io" and "il" stay 0 when absent.
bool read_version(Reader& r, DecodedRecord& v, Side& side) {
    return msgpack::read_record(r, kRecordFields, kRecordRequired, [&](uint32_t i) {
        switch (i) {
            case 0:
                return r.read_bytes16(side.id);
            case 1:
                return r.read_int(side.ty);
            case 2:
                return r.read_int(v.mod_time_ms);
            case 3:
                return r.read_bytes16(side.dd);
            case 4:
                return r.read_int(v.size);
            case 5:
                return read_erasure(r, v.erasure, side.index_at);
            case 6:
                return read_list(r, v.parts, read_part);
            case 7:
                return msgpack::read_text_map(r, v.metadata);
            case 8:
                return msgpack::read_bytes_map(r, v.meta_sys);
            case 9:
                return r.read_int(side.io);
            default:
                return r.read_int(side.il);
        }
    });
}

// Fills `out` and `sides` in step: entry k of one belongs to entry k of the other, and every later
// step relies on that pairing.
bool read_body(Reader& r, std::vector<DecodedRecord>& out, std::vector<Side>& sides) {
    return msgpack::read_record(r, kBodyFields, 0x1, [&](uint32_t) {
        uint64_t n;
        if (!r.enter_array(n)) return false;
        out.clear();
        sides.clear();
        out.reserve(bounded(n, r));
        sides.reserve(bounded(n, r));
        for (uint64_t k = 0; k < n; ++k) {
            if (!read_version(r, out.emplace_back(), sides.emplace_back())) return false;
        }
        r.leave();
        return true;
    });
}

// ---- checks ----------------------------------------------------------------------------

Result<void, IoError> validate_decoded_version(const DecodedRecord& rec, const Side& v) {
    // A type of 0 is an object and 1 a delete marker.
    if (v.ty > 1) return unexpected(corrupt("invalid version type: " + std::to_string(v.ty)));
    if (rec.size < 0) {
        return unexpected(corrupt("size must be >= 0, got " + std::to_string(rec.size)));
    }
    if (rec.mod_time_ms == 0) return unexpected(corrupt("mod_time must be set (got 0)"));
    // Applies to delete markers too. The error kind chosen by validate_erasure is replaced, so
    // that every bad file is reported as corrupt metadata.
    if (auto e = validate_erasure(rec.erasure, "decode"); !e) {
        return unexpected(corrupt("erasure validation: " + e.error().message()));
    }
    if (v.ty == 1) {
        if (!rec.parts.empty()) return unexpected(corrupt("delete marker must have no parts"));
        if (rec.size != 0) {
            return unexpected(
                corrupt("delete marker must have size 0, got " + std::to_string(rec.size)));
        }
        if (v.il != 0) return unexpected(corrupt("delete marker must have inline_length == 0"));
    } else if (rec.size > 0 && rec.parts.empty()) {
        return unexpected(corrupt("non-deleted object with size > 0 must have at least one part"));
    }
    // Inline data holds the whole object or nothing. With size 120 the record passes with an
    // inline length of 120 and an all-zero data dir; a length of 100 or a set data dir is refused.
    if (v.il != 0) {
        if (!all_zero(v.dd)) {
            return unexpected(corrupt(
                "version sets both inline_length>0 and a non-zero data_dir; inline-vs-EC is "
                "mutually exclusive"));
        }
        if (rec.size < 0 || v.il != static_cast<uint64_t>(rec.size)) {
            return unexpected(corrupt("inline_length (" + std::to_string(v.il) +
                                      ") must equal size (" + std::to_string(rec.size) +
                                      ") for inline versions"));
        }
    }
    // Runs for every record, though a delete marker has no parts left to check by now.
    for (size_t k = 0; k < rec.parts.size(); ++k) {
        const ObjectPartInfo& p = rec.parts[k];
        if (p.number <= 0) {
            return unexpected(corrupt("parts[" + std::to_string(k) + "].number must be > 0, got " +
                                      std::to_string(p.number)));
        }
        if (p.size < 0) {
            return unexpected(corrupt("parts[" + std::to_string(k) + "].size must be >= 0, got " +
                                      std::to_string(p.size)));
        }
    }
    return {};
}

IoError encode_error(std::string msg) { return IoError::encode(std::move(msg)); }

// Runs on each version before any output is built. It refuses what validate_decoded_version would
// reject on the way back in, such as a zero mod time or a delete marker with parts.
Result<void, IoError> validate_for_encode(const FileInfo& fi) {
    if (fi.size < 0)
        return unexpected(encode_error("size must be >= 0, got " + std::to_string(fi.size)));
    if (fi.mod_time_ms == 0) return unexpected(encode_error("mod_time_ms must be set (got 0)"));
    if (auto e = validate_erasure(fi.erasure, "encode"); !e) return e;
    // An empty chunk list counts as no inline data. A list holding only empty chunks does count,
    // and then passes only with size 0.
    const bool has_chunks = fi.data.has_value() && !fi.data->empty();
    if (fi.deleted) {
        if (!fi.parts.empty()) return unexpected(encode_error("delete marker must have no parts"));
        if (fi.size != 0) {
            return unexpected(
                encode_error("delete marker must have size 0, got " + std::to_string(fi.size)));
        }
        if (has_chunks) return unexpected(encode_error("delete marker must have no inline data"));
    } else if (fi.size > 0 && fi.parts.empty()) {
        return unexpected(
            encode_error("non-deleted object with size > 0 must have at least one part"));
    }
    if (has_chunks) {
        if (!fi.data_dir.empty()) {
            return unexpected(encode_error(
                "version cannot set both inline data and data_dir; inline-vs-EC is mutually "
                "exclusive"));
        }
        // The chunks together must make up the object: chunks of 100 and 20 bytes need a size of
        // 120.
        int64_t total = 0;
        for (const Bytes& chunk : *fi.data) total += static_cast<int64_t>(chunk.size());
        if (total != fi.size) {
            return unexpected(encode_error("inline frame total (" + std::to_string(total) +
                                           ") must equal size (" + std::to_string(fi.size) + ")"));
        }
    } else if (!fi.deleted && fi.size > 0 && fi.data_dir.empty()) {
        // Without inline chunks the bytes must lie under a data dir. An object of size 0 has no
        // bytes to store and needs neither.
        return unexpected(
            encode_error("non-deleted EC object with size > 0 must have a non-empty data_dir"));
    }
    for (size_t k = 0; k < fi.parts.size(); ++k) {
        const ObjectPartInfo& p = fi.parts[k];
        const std::string at = "parts[" + std::to_string(k) + "].";
        if (p.number <= 0) {
            return unexpected(
                encode_error(at + "number must be > 0, got " + std::to_string(p.number)));
        }
        if (p.size < 0) {
            return unexpected(
                encode_error(at + "size must be >= 0, got " + std::to_string(p.size)));
        }
        if (p.actual_size < 0) {
            return unexpected(encode_error(at + "actual_size must be >= 0, got " +
                                           std::to_string(p.actual_size)));
        }
    }
    return {};
}

// ---- writing the body ------------------------------------------------------------------

// What encoding derives from a FileInfo before writing: its ids and its tail range.
struct Prepared {
    Id16 id;
    Id16 dd;
    uint64_t io = 0;
    uint64_t il = 0;
};

template <class Sink>
void write_erasure(msgpack::Writer<Sink>& w, const ErasureInfo& e) {
    // The header announces as many pairs as the table has names, so the writes below must match
    // the table in number. A key added in one place has to be added in the other.
    w.map_header(kErasureFields.size());
    w.str("alg");
    w.str(e.algorithm);
    w.str("d");
    w.uint(e.data_blocks);
    w.str("p");
    w.uint(e.parity_blocks);
    w.str("i");
    w.uint(e.index);
    w.str("bs");
    w.uint(e.block_size);
    w.str("ds");
    w.byte_array(e.distribution);
    w.str("cs");
    w.array_header(e.checksums.size());
    for (const ChecksumInfo& c : e.checksums) {
        w.map_header(kChecksumFields.size());
        w.str("n");
        // Signed writer here, since part numbers are signed in the struct; the block counts and
        // the index above go out unsigned.
        w.sint(c.part_number);
        w.str("alg");
        w.str(c.algorithm);
        w.str("h");
        w.byte_array(c.hash);
    }
}

template <class Sink>
void write_part(msgpack::Writer<Sink>& w, const ObjectPartInfo& p) {
    w.map_header(kPartFields.size());
    w.str("n");
    w.sint(p.number);
    w.str("sz");
    w.sint(p.size);
    w.str("asz");
    w.sint(p.actual_size);
    w.str("mt");
    w.uint(p.mod_time_ms);
    w.str("et");
    w.str(p.etag);
    w.str("ix");
    w.byte_array(p.index);
    w.str("cks");
    w.map_header(p.checksums.size());
    // The map iterates in ascending key order, which is what lets the reader append each entry at
    // the end.
    for (const auto& [k, v] : p.checksums) {
        w.str(k);
        w.str(v);
    }
}

template <class Sink>
void write_body(msgpack::Writer<Sink>& w, std::span<const FileInfo> versions,
                const std::vector<Prepared>& prepared) {
    w.map_header(1);
    w.str("v");
    w.array_header(versions.size());
    for (size_t k = 0; k < versions.size(); ++k) {
        const FileInfo& fi = versions[k];
        const Prepared& pr = prepared[k];
        // Nine fields are always written; "io" and "il" are left out when zero and read back as 0.
        // If the first inline version has 120 bytes and the next one 30, the first has offset 0
        // and gets 10 fields, the second has offset 120 and gets 11.
        w.map_header(9 + (pr.io != 0) + (pr.il != 0));
        w.str("id");
        w.byte_array(pr.id);
        w.str("ty");
        w.uint(fi.deleted ? 1 : 0);
        w.str("mt");
        w.uint(fi.mod_time_ms);
        w.str("dd");
        w.byte_array(pr.dd);
        w.str("sz");
        w.sint(fi.size);
        w.str("ec");
        write_erasure(w, fi.erasure);
        w.str("pt");
        w.array_header(fi.parts.size());
        for (const ObjectPartInfo& p : fi.parts) write_part(w, p);
        w.str("mm");
        w.map_header(fi.metadata.size());
        for (const auto& [k2, v] : fi.metadata) {
            w.str(k2);
            w.str(v);
        }
        w.str("ms");
        w.map_header(fi.meta_sys.size());
        for (const auto& [k2, v] : fi.meta_sys) {
            w.str(k2);
            w.byte_array(v);
        }
        if (pr.io != 0) {
            w.str("io");
            w.uint(pr.io);
        }
        // Must use the same conditions as the field count above, or the header and the fields
        // would disagree.
        if (pr.il != 0) {
            w.str("il");
            w.uint(pr.il);
        }
    }
}

// A buffer of exactly `n` bytes, not zero-filled, handed to a Bytes once written.
struct HeadBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

}  // namespace

Result<uint32_t, IoError> body_length_for(uint64_t counted) {
    // The limit itself still fits: 4294967295 is accepted and 4294967296 refused, so the cast
    // below loses nothing.
    if (counted > kMaxBodyLen) {
        return unexpected(IoError::encode("obj.meta encode: body of " + std::to_string(counted) +
                                          " bytes exceeds the 32-bit length limit of " +
                                          std::to_string(kMaxBodyLen) + " bytes"));
    }
    return static_cast<uint32_t>(counted);
}

// The length of the whole file: the head, which is the frame with the body, followed by the inline
// frames.
size_t EncodedObjMeta::size() const {
    size_t n = head.size();
    for (const Bytes& f : frames) n += f.size();
    return n;
}

// `context` only selects the kind of error: "encode" gives an encode error, anything else an
// invalid argument. The rules are the same for both.
Result<void, IoError> validate_erasure(const ErasureInfo& e, std::string_view context) {
    auto fail = [&](std::string rule) -> Result<void, IoError> {
        std::string msg = "erasure: " + std::move(rule);
        if (context == "encode") return unexpected(IoError::encode(std::move(msg)));
        return unexpected(IoError::invalid_argument(std::move(msg)));
    };
    // With 4 data and 2 parity blocks the sum is 6: the distribution needs 6 entries and the index
    // must be 1 to 6. Only the length of the distribution is checked, not its entries.
    const unsigned sum = unsigned{e.data_blocks} + unsigned{e.parity_blocks};
    if (e.algorithm.empty()) return fail("algorithm must be non-empty");
    if (e.data_blocks == 0) return fail("data_blocks must be >= 1");
    if (e.parity_blocks > e.data_blocks) {
        return fail("parity_blocks (" + std::to_string(e.parity_blocks) +
                    ") must be <= data_blocks (" + std::to_string(e.data_blocks) + ")");
    }
    if (e.distribution.size() != sum) {
        return fail("distribution length (" + std::to_string(e.distribution.size()) +
                    ") must equal data_blocks + parity_blocks (" + std::to_string(sum) + ")");
    }
    if (e.index == 0 || e.index > sum) {
        return fail("index (" + std::to_string(e.index) + ") must be in [1, " +
                    std::to_string(sum) + "]");
    }
    if (e.block_size == 0) return fail("block_size must be > 0");
    return {};
}

// Turns a textual id into its 16 bytes. Empty text and "null" both give the all-zero id; dashes
// are dropped wherever they stand, and either letter case works.
Result<Id16, IoError> parse_uuid_bytes(std::string_view text, std::string_view field) {
    Id16 out{};
    if (text.empty() || text == "null") return out;
    char digits[32];
    size_t n = 0;
    for (char c : text) {
        if (c == '-') continue;
        // Digits past the buffer are counted but not stored, so the message can give the real
        // length.
        if (n < sizeof digits) digits[n] = c;
        ++n;
    }
    if (n != 32) {
        return unexpected(IoError::encode(std::string(field) +
                                          ": expected 32 hex chars after stripping dashes, got " +
                                          std::to_string(n)));
    }
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 16; ++i) {
        const int hi = hex(digits[2 * i]);
        const int lo = hex(digits[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return unexpected(IoError::encode(std::string(field) + ": invalid hex"));
        // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

// The all-zero id reads as "null" here but as empty text for a data dir below. parse_uuid_bytes
// maps both back to zero bytes, so either form survives a round trip.
std::string format_version_id_bytes(const Id16& bytes) {
    return all_zero(bytes) ? std::string("null") : format_uuid_hex(bytes);
}

std::string format_data_dir_bytes(const Id16& bytes) {
    return all_zero(bytes) ? std::string() : format_uuid_hex(bytes);
}

namespace {

// Checks the frame and decodes every record of `file` into `records` (newest first) with
// their sides; the body's length. Errors as decode_all.
Result<uint64_t, IoError> decode_into(const Bytes& file, std::vector<DecodedRecord>& records,
                                      std::vector<Side>& sides) {
    const uint8_t* p = file.data();
    const size_t n = file.size();
    // Must come first: the fixed offsets read below are within the buffer only after this check.
    if (n < kFrameLen) return unexpected(corrupt("too short"));
    if (std::memcmp(p, kMagic, 4) != 0) return unexpected(corrupt("bad magic"));
    // The version numbers are little-endian, unlike the body length and the checksum, which are
    // big-endian.
    const uint16_t major = static_cast<uint16_t>(p[4] | p[5] << 8);
    const uint16_t minor = static_cast<uint16_t>(p[6] | p[7] << 8);
    if (major != kMajorVersion) {
        return unexpected(IoError::unsupported_metadata_version(major, kMajorVersion));
    }
    if (minor != kMinorVersion) {
        return unexpected(corrupt("format minor mismatch: file has " + std::to_string(major) + "." +
                                  std::to_string(minor) + ", expected " +
                                  std::to_string(kMajorVersion) + "." +
                                  std::to_string(kMinorVersion)));
    }
    if (p[8] != kBin32Marker) return unexpected(corrupt("missing bin32 header"));
    // Kept in 64 bits so that adding the frame length cannot wrap, even for the largest 32-bit
    // length.
    const uint64_t body_len = load_be32(p + 9);
    if (n < body_len + kFrameLen) return unexpected(corrupt("truncated body or crc"));
    const uint8_t* body = p + 13;
    if (body[body_len] != kUint32Marker) return unexpected(corrupt("missing crc marker"));
    // Compared before parsing, so a damaged body is reported as such and not as some odd field
    // error.
    if (load_be32(body + body_len + 1) != check_value(body, body_len)) {
        return unexpected(corrupt("crc mismatch"));
    }

    if (sides.capacity() > kKeptSides) std::vector<Side>().swap(sides);  // after a huge file
    Reader reader(std::span<const uint8_t>(body, body_len));
    if (!read_body(reader, records, sides)) {
        return unexpected(corrupt("decode body: " + reader.error().msg));
    }
    // Callers take the first record without looking, so an empty list has to end here.
    if (records.empty()) return unexpected(corrupt("empty versions list"));

    // Newest first; equal times keep their stored order. Files are usually stored in
    // that order already: then nothing moves.
    const bool sorted =
        std::is_sorted(records.begin(), records.end(),
                       [](const auto& a, const auto& b) { return a.mod_time_ms > b.mod_time_ms; });
    if (!sorted) {
        // Sorts indexes instead of records, then moves each record once. Times 10, 30, 20 give the
        // order 1, 2, 0, and the same order is applied to the sides to keep the pairs together.
        std::vector<uint32_t> order(records.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return records[a].mod_time_ms > records[b].mod_time_ms;
        });
        std::vector<DecodedRecord> sorted_records;
        std::vector<Side> sorted_sides;
        sorted_records.reserve(records.size());
        sorted_sides.reserve(records.size());
        for (uint32_t k : order) {
            sorted_records.push_back(std::move(records[k]));
            sorted_sides.push_back(sides[k]);
        }
        records = std::move(sorted_records);
        sides = std::move(sorted_sides);
    }

    for (size_t k = 0; k < records.size(); ++k) {
        if (auto v = validate_decoded_version(records[k], sides[k]); !v) {
            return unexpected(std::move(v).error());
        }
    }
    const uint64_t tail_start = body_len + kFrameLen;
    // Not negative, since the frame check has shown that n reaches at least to tail_start.
    const uint64_t tail_len = n - tail_start;
    for (const Side& v : sides) {
        if (v.il == 0) continue;
        uint64_t end;
        // Both numbers come from the file, so their sum may wrap; a wrapped end would look small
        // and pass the next test.
        if (__builtin_add_overflow(v.io, v.il, &end)) {
            return unexpected(corrupt("inline range overflow"));
        }
        // Offsets count from the start of the tail. With a tail of 150 bytes, offset 120 and
        // length 30 end at 150 and pass; a length of 31 does not.
        if (end > tail_len) {
            return unexpected(corrupt("inline range [" + std::to_string(v.io) + "," +
                                      std::to_string(end) + ") exceeds tail length " +
                                      std::to_string(tail_len)));
        }
    }

    const int32_t count = static_cast<int32_t>(std::min<size_t>(records.size(), INT32_MAX));
    for (size_t k = 0; k < records.size(); ++k) {
        DecodedRecord& d = records[k];
        const Side& v = sides[k];
        // Derived fields are filled in only after all records and ranges have passed the checks.
        d.version_id = format_version_id_bytes(v.id);
        d.data_dir = format_data_dir_bytes(v.dd);
        d.deleted = v.ty == 1;
        if (v.il != 0) {
            // Inline data comes back as a single chunk, whatever number of chunks it was encoded
            // from. Without inline data `data` stays unset.
            d.data.emplace();
            d.data->push_back(
                file.slice(static_cast<size_t>(tail_start + v.io), static_cast<size_t>(v.il)));
        }
        d.num_versions = count;
    }
    return body_len;
}

// What the records hold beside their fields is only needed during a call: the thread's
// one list serves every decode (every disk of every GET decodes its file).
thread_local std::vector<Side> t_sides;

}  // namespace

// Gives every version, newest first. On success the list has at least one entry.
Result<std::vector<DecodedRecord>, IoError> decode_all(Bytes file) {
    std::vector<DecodedRecord> records;
    ZV_TRY_VOID(decode_into(file, records, t_sides));
    return records;
}

// Reads one version, the newest when no id is given, and also collects what copy_index needs to
// compare other copies with this file.
Result<VersionRead, IoError> read_version_of(Bytes file, std::string volume, std::string path,
                                             const std::optional<std::string>& version_id,
                                             bool read_data) {
    // The records are moved out of or dropped before the call returns: the thread's one
    // list keeps its room for the next file.
    thread_local std::vector<DecodedRecord> t_records;
    std::vector<DecodedRecord>& records = t_records;
    // Runs on every way out, errors included, so no record outlives the call in the thread's list.
    // A list grown past kKeptSides entries gives its memory back.
    struct Clear {
        std::vector<DecodedRecord>& r;
        ~Clear() {
            r.clear();
            if (r.capacity() > kKeptSides) std::vector<DecodedRecord>().swap(r);
        }
    } clear{records};
    std::vector<Side>& sides = t_sides;

    Result<uint64_t, IoError> body_len = decode_into(file, records, sides);
    if (!body_len) return unexpected(std::move(body_len).error().with_location(volume, path));
    size_t found = 0;
    if (version_id) {
        // Ids compare as their 16 bytes: "" and "null" name the null version, and capitals
        // or a missing dash do not make another id.
        Result<Id16, IoError> wanted = parse_uuid_bytes(*version_id, "version_id");
        // The list size stands for "not found". An id that cannot be parsed leaves it there and so
        // ends as a missing version, not as an encode error.
        found = records.size();
        if (wanted) {
            for (size_t k = 0; k < records.size(); ++k) {
                if (sides[k].id == *wanted) {
                    found = k;
                    break;
                }
            }
        }
        if (found == records.size()) {
            return unexpected(IoError::file_version_not_found(volume, path, *version_id));
        }
    }

    VersionRead out;
    out.body_len = *body_len;
    // Sites are collected for all records or for none. If there are more records than room, or one
    // index is not a single byte, the count is 0 and copy_index declines.
    if (records.size() <= out.sites.size()) {
        for (size_t k = 0; k < records.size(); ++k) {
            if (sides[k].index_at == kNoSite) {
                out.site_count = 0;
                break;
            }
            // Must be read before the chosen record is moved out further down.
            const ErasureInfo& e = records[k].erasure;
            out.sites[out.site_count++] = {sides[k].index_at,
                                           static_cast<uint16_t>(e.data_blocks + e.parity_blocks)};
        }
        // In ascending offsets, as copy_index walks them (offsets differ: one per record).
        for (size_t k = 1; k < out.site_count; ++k) {
            // An insertion sort; the list is small, being bounded by the fixed size of `sites`.
            for (size_t j = k; j > 0 && out.sites[j - 1].at > out.sites[j].at; --j) {
                std::swap(out.sites[j - 1], out.sites[j]);
            }
        }
        for (size_t k = 0; k < out.site_count; ++k) {
            // The sort may have moved the chosen version's site, so it is found again by its
            // offset.
            if (out.sites[k].at == sides[found].index_at) out.version_site = k;
        }
    }
    if (read_data && sides[found].il != 0) {
        // An offset from the start of the file, while the stored one counts from the start of the
        // tail.
        out.inline_at = *body_len + kFrameLen + sides[found].io;
        out.inline_len = sides[found].il;
    }
    out.version =
        file_info_from_record(std::move(records[found]), std::move(volume), std::move(path));
    // The decoder attaches inline data whenever the record has some, so it is taken off again for
    // callers that did not ask for it.
    if (!read_data) out.version.data.reset();
    out.file = std::move(file);
    return out;
}

// Gives the shard index of the chosen version in another copy of the same metadata without
// decoding it. Nothing is returned when the copy differs in frame or body anywhere but at the
// indexes; the caller then has to decode it. The tail is not compared.
std::optional<uint8_t> copy_index(const VersionRead& ref, std::span<const uint8_t> file) {
    const std::span<const uint8_t> own = ref.file.span();
    if (ref.site_count == 0 || file.size() != own.size()) return std::nullopt;
    // The frame and the body, each run between two indexes compared whole.
    const uint64_t body_end = 13 + ref.body_len;
    uint64_t from = 0;
    for (size_t k = 0; k < ref.site_count; ++k) {
        const uint64_t at = 13 + ref.sites[k].at;
        // Sites are in ascending order, so `at` is never below `from` and the length cannot wrap.
        if (std::memcmp(file.data() + from, own.data() + from, at - from) != 0) {
            return std::nullopt;
        }
        // Another one-byte integer there reads as that disk's index, which must be one
        // its layout allows.
        const uint16_t v = file[at];
        // Zero is no valid index, and above 0x7f the byte would be a marker of another kind, which
        // would change how the rest of the body is read.
        if (v == 0 || v > 0x7f || v > ref.sites[k].shards) return std::nullopt;
        from = at + 1;
    }
    if (std::memcmp(file.data() + from, own.data() + from, body_end - from) != 0) {
        return std::nullopt;
    }
    // The checksum differs between copies because the indexes do, so it is recomputed over this
    // copy's body rather than compared with the reference.
    if (file[body_end] != kUint32Marker ||
        load_be32(file.data() + body_end + 1) != check_value(file.data() + 13, ref.body_len)) {
        return std::nullopt;
    }
    return file[13 + ref.sites[ref.version_site].at];
}

// The front record is the newest one, and decode_all does not succeed with an empty list.
Result<DecodedRecord, IoError> decode(Bytes file) {
    ZV_TRY(std::vector<DecodedRecord> records, decode_all(std::move(file)));
    return std::move(records.front());
}

// Compares the id as text, so it must be in the form the decoder produces, with "null" for the
// all-zero id. A missing version gives an empty optional, not an error.
Result<std::optional<DecodedRecord>, IoError> find_version(Bytes file,
                                                           std::string_view version_id) {
    ZV_TRY(std::vector<DecodedRecord> records, decode_all(std::move(file)));
    for (DecodedRecord& r : records) {
        if (r.version_id == version_id) return std::optional<DecodedRecord>(std::move(r));
    }
    return std::optional<DecodedRecord>();
}

// Takes the record by value and moves its strings, maps and lists over, so a caller that moves its
// record in copies none of them.
FileInfo file_info_from_record(DecodedRecord record, std::string volume, std::string path) {
    FileInfo fi;
    fi.volume = std::move(volume);
    fi.name = std::move(path);
    fi.version_id = std::move(record.version_id);
    fi.data_dir = std::move(record.data_dir);
    fi.deleted = record.deleted;
    fi.mod_time_ms = record.mod_time_ms;
    fi.size = record.size;
    fi.metadata = std::move(record.metadata);
    fi.meta_sys = std::move(record.meta_sys);
    fi.erasure = std::move(record.erasure);
    fi.parts = std::move(record.parts);
    fi.data = std::move(record.data);
    fi.is_latest = true;
    // A record that did not come from decode_into may hold no count; at least this version exists.
    fi.num_versions = std::max(record.num_versions, 1);
    return fi;
}

// Versions are written in the order given; sorting by time is left to the decoder. All of them are
// validated before the first is laid out, so one bad version fails the whole call.
Result<EncodedObjMeta, IoError> encode_versions(std::span<const FileInfo> versions) {
    if (versions.empty()) {
        return unexpected(IoError::encode("encode_versions: empty versions slice"));
    }
    for (const FileInfo& fi : versions) ZV_TRY_VOID(validate_for_encode(fi));

    EncodedObjMeta out;
    std::vector<Prepared> prepared(versions.size());
    uint64_t offset = 0;
    for (size_t k = 0; k < versions.size(); ++k) {
        const FileInfo& fi = versions[k];
        if (!fi.data) continue;
        uint64_t total = 0;
        for (const Bytes& chunk : *fi.data) {
            // Empty chunks add no bytes to the tail and are left out of the frames.
            if (chunk.empty()) continue;
            out.frames.push_back(chunk);  // shares the chunk's storage
            total += chunk.size();
        }
        if (total != 0) {
            // Offsets follow the order in which the frames were pushed, so the head and then the
            // frames must be written out in just that order. Totals of 120 and 30 get offsets 0
            // and 120.
            prepared[k].io = offset;
            prepared[k].il = total;
            offset += total;
        }
    }
    for (size_t k = 0; k < versions.size(); ++k) {
        ZV_TRY(prepared[k].id, parse_uuid_bytes(versions[k].version_id, "version_id"));
        ZV_TRY(prepared[k].dd, parse_uuid_bytes(versions[k].data_dir, "data_dir"));
    }

    // Size the body first, so the head is one buffer of its final length.
    msgpack::CountingSink counter;
    msgpack::Writer sizer(counter);
    // Both passes must see the same input and produce the same bytes. Writer errors are caught
    // here, before any buffer is allocated.
    write_body(sizer, versions, prepared);
    if (!sizer.ok()) return unexpected(IoError::encode("obj.meta encode: " + sizer.error()));
    ZV_TRY(const uint32_t body_len, body_length_for(counter.count()));

    const size_t total = size_t{body_len} + kFrameLen;
    // The bytes start out uninitialised; the header, the body and the checksum written below cover
    // all of them.
    HeadBuffer buf{std::make_unique_for_overwrite<uint8_t[]>(total), total};
    uint8_t* p = buf.bytes.get();
    std::memcpy(p, kMagic, 4);
    p[4] = kMajorVersion & 0xff;
    p[5] = kMajorVersion >> 8;
    p[6] = kMinorVersion & 0xff;
    p[7] = kMinorVersion >> 8;
    p[8] = kBin32Marker;
    store_be32(p + 9, body_len);
    msgpack::RawSink sink(p + 13);
    msgpack::Writer writer(sink);
    write_body(writer, versions, prepared);
    // RawSink is given a bare pointer, so this is where a mismatch between the two passes shows
    // up.
    ZV_ASSERT(sink.position() == p + 13 + body_len, "obj.meta body size changed between passes");
    p[13 + body_len] = kUint32Marker;
    // Has to come after the body is complete, since the checksum covers its final bytes.
    store_be32(p + 14 + body_len, check_value(p + 13, body_len));
    // Moving the buffer hands over the heap array itself, so the bytes stay where they are and
    // live as long as their new owner.
    out.head = Bytes::from_owner(std::move(buf), [](const HeadBuffer& b) {
        return std::span<const uint8_t>(b.bytes.get(), b.size);
    });
    return out;
}

Result<EncodedObjMeta, IoError> encode(const FileInfo& version) {
    return encode_versions(std::span<const FileInfo>(&version, 1));
}

// Lists the parents of a key, shortest first: "a/b/c" gives "a" and "a/b". The key itself is not
// included, a key without a slash gives an empty list, and a leading slash yields an empty first
// entry.
std::vector<std::string> keys_above(std::string_view key) {
    std::vector<std::string> above;
    for (size_t slash = key.find('/'); slash != std::string_view::npos;
         slash = key.find('/', slash + 1)) {
        above.emplace_back(key.substr(0, slash));
    }
    return above;
}

}  // namespace zendrova_io::obj_meta
