/*
 * Builds the records that describe an object on its disks, turns a record into an ObjectInfo, and
 * provides helpers for clock values, upload ids and bucket names. A record from build_file_info
 * has no shard geometry yet: default_erasure_info makes one, and with_per_disk_index combines the
 * two into one record per disk. format_upload_id draws on the clock helpers, which answer 0 for a
 * time before 1970. No state is shared between the functions.
 */
#include "zendrova_storage/object.h"

#include "zendrova_io/base64url.h"

#include <fmt/format.h>

#include <time.h>

namespace zendrova_storage {

using zendrova_io::ErasureInfo;
using zendrova_io::FileInfo;
using zendrova_io::ObjectPartInfo;

FileInfo build_file_info(std::string volume, std::string name, int64_t size, std::string etag,
                         uint64_t mod_time_ms, std::optional<std::string> content_type,
                         std::optional<std::vector<zendrova_io::Bytes>> data,
                         std::vector<ObjectPartInfo> parts) {
    FileInfo fi;
    fi.volume = std::move(volume);
    fi.name = std::move(name);
    fi.size = size;
    fi.mod_time_ms = mod_time_ms;
    fi.data = std::move(data);
    fi.parts = std::move(parts);
    // Stored under the same key that to_object_info and the etag election look up. The entry
    // exists even when the etag is empty, whereas content-type is added only when given.
    fi.metadata.emplace("etag", std::move(etag));
    if (content_type) fi.metadata.emplace("content-type", std::move(*content_type));
    fi.num_versions = 1;
    fi.is_latest = true;
    fi.fresh = true;
    return fi;
}

std::vector<ObjectPartInfo> single_part_info(std::string etag, int64_t size, int64_t actual_size,
                                             uint64_t mod_time_ms) {
    ObjectPartInfo p;
    p.etag = std::move(etag);
    p.number = 1;
    p.size = size;
    p.actual_size = actual_size;
    p.mod_time_ms = mod_time_ms;
    std::vector<ObjectPartInfo> parts;
    parts.push_back(std::move(p));
    return parts;
}

ErasureInfo default_erasure_info(uint8_t data_blocks, uint8_t parity_blocks, uint8_t disk_count) {
    ErasureInfo e;
    e.algorithm = "ReedSolomon";
    e.data_blocks = data_blocks;
    e.parity_blocks = parity_blocks;
    // Scaling by the data blocks gives each of them kShardUnit bytes of a full block: 4 data
    // blocks make a block of 4 * kShardUnit.
    e.block_size = uint32_t{data_blocks} * kShardUnit;
    // Not a usable index yet: shard indexes start at 1, and with_per_disk_index fills them in.
    e.index = 0;
    e.distribution.reserve(disk_count);
    // The counter is wider than disk_count on purpose: a uint8_t would wrap at 255 and the loop
    // would not end. Six disks give 1, 2, 3, 4, 5, 6, and erasure_is_valid accepts that only if
    // data and parity blocks add up to 6.
    for (unsigned i = 1; i <= disk_count; ++i) e.distribution.push_back(static_cast<uint8_t>(i));
    return e;
}

// The record at position i gets shard index i + 1, so three disks get 1, 2 and 3. Everything else,
// the distribution included, is the same in each copy, and any erasure data already in the record
// is replaced.
std::vector<FileInfo> with_per_disk_index(const FileInfo& record, const ErasureInfo& erasure,
                                          uint8_t disk_count) {
    std::vector<FileInfo> out;
    out.reserve(disk_count);
    for (unsigned i = 0; i < disk_count; ++i) {
        FileInfo copy = record;
        copy.erasure = erasure;
        copy.erasure.index = static_cast<uint8_t>(i + 1);
        out.push_back(std::move(copy));
    }
    return out;
}

ObjectInfo to_object_info(std::string_view bucket, const FileInfo& record) {
    ObjectInfo info;
    info.bucket = std::string(bucket);
    info.name = record.name;
    info.version_id = record.version_id;
    if (auto it = record.metadata.find("etag"); it != record.metadata.end()) info.etag = it->second;
    if (auto it = record.metadata.find("content-type"); it != record.metadata.end()) {
        info.content_type = it->second;
    }
    // A negative size is reported as 0, because the cast would turn -1 into a huge unsigned
    // number.
    info.size = record.size > 0 ? static_cast<uint64_t>(record.size) : 0;
    info.mod_time_ms = record.mod_time_ms;
    info.no_inline_data = !record.data.has_value();
    info.delete_marker = record.deleted;
    return info;
}

namespace {

// Returns false for a clock set before 1970, whose negative seconds would wrap in the callers'
// unsigned arithmetic.
bool realtime(timespec& ts) {
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec >= 0;
}

}  // namespace

// Digits come out lowest first and are reversed at the end: 120 is collected as 0, 2, 1. Zero is
// handled apart, since the loop would yield an empty string for it.
std::string u128_decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v != 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return std::string(out.rbegin(), out.rend());
}

uint64_t now_ms() {
    timespec ts;
    if (!realtime(ts)) return 0;
    // Fractions of a millisecond are cut off, not rounded: 2 s and 1999999 ns give 2001.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

unsigned __int128 now_nanos() {
    timespec ts;
    if (!realtime(ts)) return 0;
    // The seconds are widened before the multiplication so that the product is computed in 128
    // bits.
    return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u +
           static_cast<uint64_t>(ts.tv_nsec);
}

// The random id keeps two uploads apart even when they read the same clock value, or when
// now_nanos falls back to 0.
std::string format_upload_id(const zendrova_io::Uuid& deployment_id) {
    const std::string text =
        fmt::format("{}.{}x{}", deployment_id.to_simple_string(),
                    zendrova_io::Uuid::new_v4().to_simple_string(), u128_decimal(now_nanos()));
    return zendrova_io::base64url_encode(text);
}

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Four dot-separated runs of ASCII digits, as an IPv4 address is written.
bool is_dotted_quad(std::string_view name) {
    int groups = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const std::string_view group = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches an empty name as well as a leading, trailing or doubled dot.
        if (group.empty()) return false;
        for (char c : group) {
            if (c < '0' || c > '9') return false;
        }
        ++groups;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return groups == 4;
}

}  // namespace

// The length test has to stay first in the chain, because front() and back() need a non-empty
// view. For example "a.b-c" passes and "a.-b" is refused.
zendrova_io::Result<void, StorageError> validate_bucket_name(std::string_view name) {
    // Checked by hand, not by regular expressions: this runs on every request. The shape:
    // lower-case ASCII letters, digits, dots and hyphens, a letter or digit at both ends.
    // No trimming: a name with surrounding white space would pass the check trimmed and
    // then be used raw as a directory name. Every white-space character fails the shape
    // rule, so such names are refused.
    bool ok = name.size() >= 3 && name.size() <= 63 && name != "zendrova" &&
              is_lower_alnum(name.front()) && is_lower_alnum(name.back()) &&
              name.find("..") == std::string_view::npos &&
              name.find(".-") == std::string_view::npos &&
              name.find("-.") == std::string_view::npos;
    for (size_t i = 0; ok && i < name.size(); ++i) {
        ok = is_lower_alnum(name[i]) || name[i] == '.' || name[i] == '-';
    }
    if (!ok || is_dotted_quad(name)) {
        return zendrova_io::unexpected(StorageError::invalid_bucket_name(std::string(name)));
    }
    return {};
}

}  // namespace zendrova_storage
