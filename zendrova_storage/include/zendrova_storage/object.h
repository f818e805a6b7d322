#pragma once

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/result.h"
#include "zendrova_io/types.h"
#include "zendrova_io/uuid.h"
#include "zendrova_storage/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendrova_storage {

// One object version as the S3 handlers see it. Plain data, copied freely.
struct ObjectInfo {
    std::string bucket;
    std::string name;
    std::string etag;  // without quotes; empty when the record has none
    std::string version_id;
    std::optional<std::string> content_type;
    uint64_t size = 0;
    uint64_t mod_time_ms = 0;
    bool no_inline_data = false;
    bool delete_marker = false;

    bool operator==(const ObjectInfo&) const = default;
};

// Shard unit: every data shard of a stripe holds 1 MiB.
inline constexpr uint32_t kShardUnit = 1048576;

// A new version record: the given fields, metadata "etag" (and "content-type" when given),
// latest, fresh, one version; version id, data directory and erasure layout left empty
// for the caller to fill in.
zendrova_io::FileInfo build_file_info(std::string volume, std::string name, int64_t size,
                                      std::string etag, uint64_t mod_time_ms,
                                      std::optional<std::string> content_type,
                                      std::optional<std::vector<zendrova_io::Bytes>> data,
                                      std::vector<zendrova_io::ObjectPartInfo> parts);

// The single part of an object written in one piece: number 1, no index, no checksums.
std::vector<zendrova_io::ObjectPartInfo> single_part_info(std::string etag, int64_t size,
                                                          int64_t actual_size,
                                                          uint64_t mod_time_ms);

// Layout of a new version: "ReedSolomon", block size data_blocks x 1 MiB, distribution
// 1..disk_count, index 0 (set per disk by with_per_disk_index).
zendrova_io::ErasureInfo default_erasure_info(uint8_t data_blocks, uint8_t parity_blocks,
                                              uint8_t disk_count);

// One copy of the record per disk of the set: element i carries `erasure` with index
// i + 1, the shard that disk i stores.
std::vector<zendrova_io::FileInfo> with_per_disk_index(const zendrova_io::FileInfo& record,
                                                       const zendrova_io::ErasureInfo& erasure,
                                                       uint8_t disk_count);

ObjectInfo to_object_info(std::string_view bucket, const zendrova_io::FileInfo& record);

// A new multipart upload id: base64url without fill of
// "<deployment id, 32 hex>.<fresh UUID v4, 32 hex>x<now_nanos in decimal>".
std::string format_upload_id(const zendrova_io::Uuid& deployment_id);

// Wall clock since the Unix epoch; 0 when the clock reads before 1970.
uint64_t now_ms();
unsigned __int128 now_nanos();
// `v` in decimal digits, without leading zeros ("0" for zero).
std::string u128_decimal(unsigned __int128 v);

// Checks a bucket name: 3 to 63 bytes of lowercase letters, digits, "." and "-",
// starting and ending with a letter or digit; not "zendrova", not shaped like an IPv4
// address, without "..", ".-" or "-.". The rules see the name exactly as callers will use
// it: surrounding white space is refused, never trimmed away for the check only.
// Fails with InvalidBucketName carrying the name as given. Thread-safe; the patterns are
// compiled once per process.
zendrova_io::Result<void, StorageError> validate_bucket_name(std::string_view name);

}  // namespace zendrova_storage
