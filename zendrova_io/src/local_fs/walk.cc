#include "local_fs/fs_ops.h"
#include "local_fs/listing.h"
#include "local_fs/paths.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_io {

using namespace local_fs;

namespace {

// `dir` without empty segments, so that keys are built as "a/b", never "a//b" or "/a".
std::string normalized_dir(std::string_view dir) {
    std::string out;
    size_t start = 0;
    while (start < dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string_view::npos) end = dir.size();
        if (end > start) {
            if (!out.empty()) out += '/';
            out.append(dir.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// Whether a directory whose keys all begin with `dir_prefix` (a path + "/") can hold a
// key after `marker` that begins with `prefix`.
bool dir_in_range(const std::string& dir_prefix, const std::string& prefix,
                  const std::optional<std::string>& marker) {
    // Every key below sorts before the marker when the directory's prefix does and the
    // marker does not lie inside the directory.
    if (marker && dir_prefix < *marker && !marker->starts_with(dir_prefix)) return false;
    if (!prefix.empty() && !dir_prefix.starts_with(prefix) && !prefix.starts_with(dir_prefix)) {
        return false;
    }
    return true;
}

}  // namespace

Task<Result<std::vector<WalkEntry>, IoError>> LocalFsBackend::walk_dir(
    std::string volume, std::string dir, bool recursive, std::string prefix,
    std::optional<std::string> marker, std::optional<size_t> limit) {
    ZV_CO_TRY_VOID(check_path(dir));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    std::vector<WalkEntry> out;
    Result<void, IoError> walked = co_await walk_inner(vol.get(), volume, normalized_dir(dir),
                                                       prefix, marker, limit, recursive, out);
    close_later(std::move(vol));
    if (!walked) co_return unexpected(std::move(walked).error());
    co_return out;
}

// One directory level of a walk, appending to `out`. Keys come out in ascending byte
// order of the whole key: each level is sorted as its keys sort (a directory as its
// name + "/") and descended in place. Marker and prefix are tested before anything is
// read, so directories outside the range are neither read nor descended into. An object
// is never descended into: what lies inside an object's directory is not an object.
Task<Result<void, IoError>> LocalFsBackend::walk_inner(int vol, std::string volume, std::string dir,
                                                       const std::string& prefix,
                                                       const std::optional<std::string>& marker,
                                                       std::optional<size_t> limit, bool recursive,
                                                       std::vector<WalkEntry>& out) {
    if (limit && out.size() >= *limit) co_return Result<void, IoError>{};
    auto opened = co_await open_beneath(vol, dir, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        if (opened.error().code == ENOENT) co_return Result<void, IoError>{};
        co_return unexpected(io_error(opened.error()));
    }
    int fd = opened->release();  // the listing owns it now
    auto call = [fd] { return list_walk_level(fd); };
    WalkListing level = co_await run_blocking(std::move(call));
    if (level.err == ENOENT) co_return Result<void, IoError>{};
    if (level.err != 0) co_return unexpected(IoError::from_errno(level.err));

    for (WalkItem& item : level.items) {
        if (limit && out.size() >= *limit) break;
        std::string full = dir.empty() ? item.name : dir + "/" + item.name;
        if (item.object) {
            if (marker && full <= *marker) continue;
            if (!prefix.empty() && !full.starts_with(prefix)) continue;
            // The volume was checked when the walk began; the key is made of listed names.
            auto fi = co_await read_version_in(vol, volume, full, std::nullopt, false);
            if (fi) {
                std::string key = fi->name;
                out.emplace_back(std::move(key), std::move(fi).value());
                continue;
            }
            // A damaged "obj.meta" leaves the object out. One that vanished since the
            // listing makes the entry a plain directory again.
            if (fi.error().kind() != IoErrorKind::FileNotFound) continue;
        }
        if (!recursive) continue;
        if (!dir_in_range(full + "/", prefix, marker)) continue;
        ZV_CO_TRY_VOID(
            co_await walk_inner(vol, volume, full, prefix, marker, limit, recursive, out));
    }
    co_return Result<void, IoError>{};
}

}  // namespace zendrova_io
