#pragma once

// The per-object metadata file "obj.meta" (and its copy "obj.meta.bkp"): every version of
// one object on one disk.
//
// Layout (L = body length):
//   0       4  magic "ZVM "
//   4       2  major version 1, little-endian
//   6       2  minor version 3, little-endian
//   8       1  0xC6
//   9       4  L, big-endian
//   13      L  body: MessagePack {"v": [version records...]}
//   13+L    1  0xCE
//   14+L    4  low 32 bits of XXH64 (seed 0) over the body, big-endian
//   18+L    …  inline tail: the inline data of all versions, concatenated
//
// The check value covers the body only; the tail is never hashed, so a damaged tail byte
// goes unnoticed here (the engine's own checks sit above).
//
// Every operation is a pure function of its arguments and may run on any thread.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_io::obj_meta {

inline constexpr uint16_t kMajorVersion = 1;
inline constexpr uint16_t kMinorVersion = 3;
// The bytes around the body: 13 in front, 5 behind.
inline constexpr size_t kFrameLen = 18;

using Id16 = std::array<uint8_t, 16>;

// One version as read from a file.
struct DecodedRecord {
    std::string version_id;  // "null" for the all-zero id, else the 36-character form
    std::string data_dir;    // empty for the all-zero id, else the 36-character form
    bool deleted = false;
    uint64_t mod_time_ms = 0;
    int64_t size = 0;
    TextMap metadata;
    BytesMap meta_sys;
    ErasureInfo erasure;
    std::vector<ObjectPartInfo> parts;
    // Exactly one chunk, a view into the decoded file's buffer, when the version has
    // inline data; absent otherwise.
    std::optional<std::vector<Bytes>> data;
    int32_t num_versions = 0;  // records in the file this one came from
};

// The encoded file: `head` (frame, body and check value: bytes 0 to 17 + L) followed by
// every chunk of `frames` (the inline tail), with nothing between them. The frames are
// the caller's own inline chunks, shared and not copied, so that the file can be written
// with one vectored write.
struct EncodedObjMeta {
    Bytes head;
    std::vector<Bytes> frames;

    // Total file length.
    size_t size() const;
};

// Reads a whole file (taken over; decoded inline data keeps its storage alive) into
// validated records, newest first (stable by modification time: equal times keep their
// stored order). Errors: CorruptMetadata with empty volume and path (callers fill them in
// with IoError::with_location) or UnsupportedMetadataVersion{found, 1}. A file failing
// any check is refused whole.
Result<std::vector<DecodedRecord>, IoError> decode_all(Bytes file);
// The newest record of decode_all.
Result<DecodedRecord, IoError> decode(Bytes file);
// The newest record whose version_id equals `version_id` byte for byte ("null" for the
// null version, otherwise the lowercase 36-character form), or nullopt.
Result<std::optional<DecodedRecord>, IoError> find_version(Bytes file, std::string_view version_id);

// The most versions a file may hold for copy_index to recognise its copies.
inline constexpr size_t kCopySites = 4;

// The version a read asks for, decoded from one disk's whole "obj.meta", with what it
// takes to recognise another disk's copy of the same file by its bytes (copy_index) and
// so to decode the versions of an erasure set once rather than once per disk.
struct VersionRead {
    // Where a version's shard index sits as a one-byte integer: its offset in the body
    // and the shard count (data + parity blocks) its layout allows.
    struct Site {
        uint64_t at = 0;
        uint16_t shards = 0;
    };

    FileInfo version;  // as LocalFsBackend::read_version answers it
    Bytes file;        // the whole file it was decoded from
    uint64_t body_len = 0;
    // One site per version of the file, in ascending offsets; none (site_count 0) when
    // the file holds more than kCopySites versions or an index is not one byte long, and
    // then no copy is recognised.
    std::array<Site, kCopySites> sites{};
    size_t site_count = 0;
    size_t version_site = 0;  // the site of `version`
    // Where `version`'s inline data lies in `file`; 0 bytes when it has none or the read
    // did not ask for it.
    uint64_t inline_at = 0;
    uint64_t inline_len = 0;
};

// The newest version of the file (or the one whose id names the same 16 bytes as
// `version_id`, "" and "null" naming the null version), as a disk's read_version answers
// it: file_info_from_record of it with `volume` and `path`, its inline data dropped
// unless `read_data`. Errors: decode's, located at `volume` and `path`, or
// FileVersionNotFound. Runs on any thread.
Result<VersionRead, IoError> read_version_of(Bytes file, std::string volume, std::string path,
                                             const std::optional<std::string>& version_id,
                                             bool read_data);

// When `file` is a copy of `ref.file` that read_version_of would decode to `ref.version`
// but for the shard index (and the buffer of the inline data, which lies at
// ref.inline_at in `file` too): that copy's shard index. That is, the same length and
// the same bytes but for a one-byte shard index at each of ref's sites, each from 1 to
// its layout's shard count, and a body that passes its check value. Otherwise nullopt,
// which says nothing: decode such a file with read_version_of.
std::optional<uint8_t> copy_index(const VersionRead& ref, std::span<const uint8_t> file);

// A FileInfo from a record: volume and name as given, is_latest true, num_versions at
// least 1, the stored fields moved over (inline data stays shared with the file's
// buffer); every other field at its default.
FileInfo file_info_from_record(DecodedRecord record, std::string volume, std::string path);

// Encodes versions, stored in the given order. Every version is checked before anything
// is built; failures are IoError::Encode (the erasure check's own Encode error for a bad
// layout). A body that the 32-bit length cannot describe (4 GiB or more) fails too.
Result<EncodedObjMeta, IoError> encode_versions(std::span<const FileInfo> versions);
// encode_versions of one version.
Result<EncodedObjMeta, IoError> encode(const FileInfo& version);

// Checks an erasure layout. Reports "erasure: <rule>" as IoError::Encode when `context`
// is "encode", as IoError::InvalidArgument for any other context.
Result<void, IoError> validate_erasure(const ErasureInfo& erasure, std::string_view context);

// The 16 bytes of an id text: "" and "null" give all zero; otherwise dashes anywhere are
// dropped and exactly 32 hexadecimal digits (either case) must remain. Errors are
// IoError::Encode naming `field` ("version_id" or "data_dir").
Result<Id16, IoError> parse_uuid_bytes(std::string_view text, std::string_view field);
// "null" for all zero, else the 36-character lowercase dashed form.
std::string format_version_id_bytes(const Id16& bytes);
// The empty text for all zero, else the 36-character lowercase dashed form.
std::string format_data_dir_bytes(const Id16& bytes);

// Keys never nest in a bucket: an object's directory, named after its key, holds its
// "obj.meta" and its data directories, and no other key's. The keys whose object would
// hold `key` inside its directory: every proper prefix of `key` that ends before a "/",
// outermost first. Empty for a key without a "/".
std::vector<std::string> keys_above(std::string_view key);

}  // namespace zendrova_io::obj_meta
