#pragma once

// The plain value records that the storage layer passes between the engine, the disk
// backends (local and remote) and the metadata codecs. Field order and widths are part
// of the records: the internode encoding writes the fields in declaration order.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/uuid.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zendrova_io {

// A text map: iteration, encodings and debug texts follow ascending byte order of the
// keys (std::string compares its chars as unsigned bytes).
using TextMap = std::map<std::string, std::string>;
// The same with byte-string values.
using BytesMap = std::map<std::string, std::vector<uint8_t>>;

// One per-part bitrot checksum. The system writes none; entries read from an
// "obj.meta" file are carried unchanged.
struct ChecksumInfo {
    int32_t part_number = 0;
    std::string algorithm;
    std::vector<uint8_t> hash;

    bool operator==(const ChecksumInfo&) const = default;
    std::string debug() const;
};

// One part of a version. Also the content of a multipart part sidecar
// ("part.<n>.meta"), in the MessagePack map form (to_msgpack / from_msgpack).
struct ObjectPartInfo {
    std::string etag;
    int32_t number = 0;
    int64_t size = 0;
    int64_t actual_size = 0;
    uint64_t mod_time_ms = 0;
    std::vector<uint8_t> index;  // empty in every part the system writes
    TextMap checksums;           // empty in every part the system writes

    bool operator==(const ObjectPartInfo&) const = default;
    std::string debug() const;

    // The sidecar form: a map of the 7 fields by name, in field order, every integer in
    // its shortest form, `index` as an array of integers, `checksums` as a string map.
    std::vector<uint8_t> to_msgpack() const;
    // Reads the sidecar form: a map (any key order, unknown keys skipped, all seven keys
    // required, none twice) or an array of the seven values in field order. Fails with
    // IoError::Decode carrying the reader's description; a caller counts such a sidecar
    // as missing on that disk.
    static Result<ObjectPartInfo, IoError> from_msgpack(std::span<const uint8_t> bytes);
};

// The erasure layout of a version. A default layout (empty algorithm, all numbers 0)
// is not valid for storing; the "obj.meta" codec checks layouts on both sides.
struct ErasureInfo {
    std::string algorithm;  // "ReedSolomon" for every new version
    uint8_t data_blocks = 0;
    uint8_t parity_blocks = 0;
    uint32_t block_size = 0;            // data_blocks x 1 MiB for new versions
    uint8_t index = 0;                  // receiving disk's shard index, from 1; 0 in a template
    std::vector<uint8_t> distribution;  // one byte per disk of the set
    std::vector<ChecksumInfo> checksums;

    bool operator==(const ErasureInfo&) const = default;
    std::string debug() const;
};

// One object version as the storage layer passes it. 21 fields, in declaration order.
// Copying shares the inline data chunks with the source (they are immutable).
struct FileInfo {
    std::string volume;
    std::string name;
    std::string version_id;  // 36-char dashed UUID or "null"
    bool is_latest = false;
    bool deleted = false;  // a delete marker
    std::string data_dir;  // dashed UUID; empty for inline data and delete markers
    bool legacy_v1 = false;
    uint64_t mod_time_ms = 0;
    int64_t size = 0;
    uint32_t mode = 0;
    uint64_t written_by_version = 0;
    TextMap metadata;
    BytesMap meta_sys;
    std::vector<ObjectPartInfo> parts;
    ErasureInfo erasure;
    std::optional<std::vector<Bytes>> data;  // inline data; absent when in part files
    int32_t num_versions = 0;
    bool fresh = false;
    int32_t idx = 0;
    std::vector<uint8_t> checksum;
    bool versioned = false;

    bool operator==(const FileInfo&) const = default;
    std::string debug() const;
};

// A disk's capacity report, the result of `disk_info`.
struct DiskInfo {
    uint64_t total = 0;
    uint64_t used = 0;
    uint64_t free = 0;
    uint64_t used_inodes = 0;
    uint64_t free_inodes = 0;
    std::string fs_type;
    bool root_disk = false;
    bool healing = false;
    std::string endpoint;
    std::string mount_path;
    std::string id;

    bool operator==(const DiskInfo&) const = default;
    std::string debug() const;
};

// One volume (a bucket directory or a system volume).
struct VolInfo {
    std::string name;

    bool operator==(const VolInfo&) const = default;
    std::string debug() const;
};

// What one disk's commit (`rename_data`) did to the key's record there, which is what its
// undo may take back: the undo of a commit that created the object removes it, that of one
// that added a version removes that version only, that of one that replaced a version
// puts the backup the commit wrote back and never removes anything.
enum class CommitEffect : uint8_t {
    Created,   // no record was there: the object is new on this disk
    Added,     // a version with a new id beside the versions the record held
    Replaced,  // the version with the same id replaced; the record before is "obj.meta.bkp"
};

// "Created", "Added" or "Replaced".
std::string_view commit_effect_name(CommitEffect effect);

// The result of `rename_data`, the commit of a staged version.
struct RenameDataResp {
    std::vector<uint8_t> sign;  // always empty; keeps its place on the wire
    std::string old_data_dir;   // data directory the commit superseded, or empty
    // What the commit did on the disk.
    CommitEffect effect = CommitEffect::Replaced;
    // The data directories under the object on the disk that neither its record nor its
    // backup names once the commit is in place, old_data_dir and the commit's own aside:
    // what a crash left there, and what only the backup the commit replaced named; absent
    // when there are none (so the answer is what it was before it could carry them). The
    // caller removes them, as old_data_dir, once the commit is acknowledged.
    std::optional<std::vector<std::string>> unnamed_data_dirs;

    bool operator==(const RenameDataResp&) const = default;
    std::string debug() const;
};

// The distributed lock under which a write changes a key's versions: the lock table's
// resource name and the owner id of the grant. Every operation that changes a key's
// versions (rename_data, delete_version, delete_batch) carries its write's lock, and a
// disk that answers to a lock table applies it only while that table holds the lock (see
// LeaseTable). Empty for a write that no lock protects (the engine's own system records,
// an upload's session): applied unchecked.
struct WriteLock {
    std::string resource;
    std::string uid;

    bool empty() const { return resource.empty() && uid.empty(); }
    bool operator==(const WriteLock&) const = default;
};

// The format record of one disk, stored as ".zendrova.format.json".
struct FormatJson {
    uint32_t version = 0;
    std::string format;
    Uuid id;
    uint64_t set_drive_count = 0;
    uint32_t this_disk = 0;  // position in the cluster-wide disk order, from 1

    bool operator==(const FormatJson&) const = default;
    std::string debug() const;

    // The exact bytes of the file: "{", the five members on lines of their own indented
    // by two spaces, "}" with no line feed after it.
    std::string to_json() const;
    // Reads the file: an object (keys case-sensitive, any order, unknown members
    // skipped, all five required, none twice) or an array of the five values. Fails with
    // IoError::Decode "format.json: <fault>".
    static Result<FormatJson, IoError> from_json(std::string_view text);
};

enum class VersioningStatus : uint8_t { Unversioned, Enabled, Suspended };

// "Unversioned", "Enabled" or "Suspended".
std::string_view versioning_status_name(VersioningStatus status);

// A bucket's settings. Stored as a self-checking record: "PBKM", format and schema
// versions, a MessagePack map of the fields by name, and a CRC32C check value.
struct BucketMeta {
    uint64_t created_ms = 0;
    VersioningStatus versioning_status = VersioningStatus::Unversioned;
    uint64_t versioning_updated_ms = 0;
    bool object_lock_enabled = false;

    bool operator==(const BucketMeta&) const = default;
    std::string debug() const;

    // The stored record: L + 16 bytes. Fails only if the MessagePack writer does
    // (IoError::Encode), which no value of these fields makes it do.
    Result<std::vector<uint8_t>, IoError> encode() const;
    // Checks and reads a stored record. Every failure is IoError::Decode with a fixed
    // text (too short, bad magic, unknown versions, size or check value mismatch) or,
    // for the body, the MessagePack reader's description.
    static Result<BucketMeta, IoError> decode(std::span<const uint8_t> bytes);
    // The version id of a new object version in this bucket: a new random UUID when
    // versioning is Enabled, otherwise "null".
    std::string next_version_id() const;
};

}  // namespace zendrova_io
