#pragma once

// The object listings of a bucket (ListObjects V1 and V2): pages built from the engine's
// listing, with common-prefix roll-up, markers and continuation tokens.

#include "s3/documents/listing.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_storage/engine.h"
#include "zendrova_storage/object.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zendrovad::s3 {

// One entry of a page: an object, or a rolled-up common prefix (its text).
using ListEntry = std::variant<zendrova_storage::ObjectInfo, std::string>;

// The entry's name: the object's name or the prefix text.
std::string_view entry_name(const ListEntry& e);

// A page of a listing: its entries in order, whether more follow, and then the name to
// resume after (the last entry's name, which may be a common prefix).
struct ListPage {
    std::vector<ListEntry> entries;
    bool truncated = false;
    std::optional<std::string> next_marker;
};

// The page size a request gets: 1000 when absent, 1 for 0, at most 1000.
uint32_t effective_max_keys(std::optional<uint32_t> requested);

// Rolls sorted objects up by `delimiter` (not empty): an object whose rest after `prefix`
// holds the delimiter becomes the common prefix `prefix` + rest up to and including the
// delimiter's first occurrence, emitted once at the place of its first object, unless
// `last_prefix` already names it (the roll-up goes on across chunks of one listing; it is
// updated). Other objects, and objects outside `prefix`, stay object entries.
void rollup_entries(std::vector<zendrova_storage::ObjectInfo> objects, std::string_view prefix,
                    std::string_view delimiter, std::optional<std::string>& last_prefix,
                    std::vector<ListEntry>& out);

// The page of at most `max_keys` entries that starts after `start`: entries whose names
// sort at or before `start` are skipped. `entries` holds the listing in order, with at
// least one entry beyond the page when more follow; the page is truncated exactly then,
// and its next marker is its last entry's name.
ListPage cut_page(std::vector<ListEntry> entries, const std::optional<std::string>& start,
                  uint32_t max_keys);

// One page of the bucket's objects whose names begin with `prefix`, after `start`,
// grouped by `delimiter` when one is given. Asks the engine for the names after `start`
// chunk by chunk until the page and one entry beyond it are known, so the cost follows
// the page, not the bucket. Every key is on exactly one page of a walk that resumes
// after each page's next marker. Errors: the engine's (InvalidBucketName, BucketNotFound
// for a bucket no disk holds, InsufficientOnlineDrives, ...).
zendrova_io::Task<zendrova_io::Result<ListPage, zendrova_storage::StorageError>> list_page(
    zendrova_storage::Engine& engine, std::string bucket, std::string prefix,
    std::optional<std::string> delimiter, std::optional<std::string> start, uint32_t max_keys);

// The "Contents" value of an object: Key, LastModified (rfc3339_from_ms), ETag in double
// quotes, Size, "STANDARD", and the owner given.
ListBucketObject object_to_xml(const zendrova_storage::ObjectInfo& object,
                               const std::optional<Owner>& owner);

// The owner every V1 entry carries: ID and DisplayName "zendrova".
Owner v1_owner();

// The page's objects (each through object_to_xml) and common prefixes, in page order.
void split_page(const std::vector<ListEntry>& entries, const std::optional<Owner>& owner,
                std::vector<ListBucketObject>& contents, std::vector<CommonPrefix>& prefixes);

}  // namespace zendrovad::s3
