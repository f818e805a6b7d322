#include "local_fs/fs_ops.h"
#include "local_fs/listing.h"
#include "local_fs/paths.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"

#include <algorithm>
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

// How many records a walk of one disk reads at once: enough to keep the ring busy, few
// enough to hold a bounded number of descriptors and frames per walk.
constexpr size_t kReadWindow = 64;
// How many times a walk puts in order just the next batch of a level's names (each pass
// goes over every name left) before it sorts the rest at once.
constexpr size_t kMaxSelections = 4;
// The most entries a limited walk makes room for at once, whatever its limit.
constexpr size_t kReserveMax = 4096;

}  // namespace

Task<Result<std::vector<WalkEntry>, IoError>> LocalFsBackend::walk_dir(
    std::string volume, std::string dir, bool recursive, std::string prefix,
    std::optional<std::string> marker, std::optional<size_t> limit) {
    ZV_CO_TRY_VOID(check_path(dir));
    ZV_CO_TRY(Fd vol, co_await open_vol(volume));
    std::vector<WalkEntry> out;
    // A page's records are large: growing the vector would move each of them several times.
    if (limit) out.reserve(std::min(*limit, kReserveMax));
    Result<void, IoError> walked = co_await walk_inner(vol.get(), volume, normalized_dir(dir),
                                                       prefix, marker, limit, recursive, out);
    close_later(std::move(vol));
    if (!walked) co_return unexpected(std::move(walked).error());
    co_return out;
}

// One directory level of a walk, appending to `out`. Keys come out in ascending byte
// order of the whole key: each level is sorted as its keys sort (a directory as its
// name + "/") and descended in place. Marker and prefix are tested on the bare names
// before anything is read, so entries outside the range are neither read nor descended
// into. An object is never descended into: what lies inside an object's directory is not
// an object.
//
// An entry is classified by reading its "obj.meta" beneath the level's directory (so a
// symbolic link out of the level reaches nothing): a record makes it an object, carrying
// that record on to the output; a missing one makes it a directory; any other failure
// (a plain file, a damaged or unreadable record, a link out of the level) leaves it out,
// neither listed nor descended into. The reads of a batch run together, kReadWindow at a
// time, so a page costs a few round trips through the ring rather than one per key.
//
// Entries are classified only as far as the walk gets, in batches: an entry's key sorts
// at or after its bare name, so a classified entry whose key sorts before the next
// unclassified name sorts before every unclassified entry and can be taken. A walk that
// stops at its limit thus reads about as many records as it returns, wherever it starts
// in the directory.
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
    Fd level_fd = std::move(opened).value();
    const int fd = level_fd.get();
    const std::string dir_slash = dir.empty() ? std::string() : dir + "/";
    // An entry none of whose keys (its own as an object, those below it as a directory)
    // can be in range is dropped unread. Its object key sorts before every key below it,
    // so the directory's range decides for both.
    auto keep = [&dir_slash, &prefix, &marker](std::string_view name) {
        std::string below = dir_slash;
        below.append(name);
        below += '/';
        return dir_in_range(below, prefix, marker);
    };
    auto call = [fd, &keep] { return list_walk_names(fd, keep); };
    ListResult listed = co_await run_blocking(std::move(call));
    if (listed.err != 0) {
        close_later(std::move(level_fd));
        if (listed.err == ENOENT) co_return Result<void, IoError>{};
        co_return unexpected(IoError::from_errno(listed.err));
    }
    std::vector<std::string>& names = listed.names;

    // Classified entries not yet taken, in key order from `taken` on; an object carries
    // its record, named by the whole key.
    struct Classified {
        WalkItem item;
        std::optional<FileInfo> record;
    };
    const auto key_less = [](const Classified& a, const Classified& b) {
        return walk_key_less(a.item, b.item);
    };
    std::vector<Classified> ready;
    size_t taken = 0;
    size_t next = 0;  // the first unclassified name
    size_t selections = 0;
    bool rest_sorted = false;
    Result<void, IoError> result;
    while (!(limit && out.size() >= *limit)) {
        const bool front_first =
            taken < ready.size() &&
            (next == names.size() || walk_key_before(ready[taken].item, names[next]));
        if (!front_first) {
            if (next == names.size()) break;
            // Enough for the rest of the page when every entry is an object; a directory
            // that yields fewer makes the walk come back for more.
            size_t batch = names.size() - next;
            if (limit) batch = std::min(batch, std::max<size_t>(*limit - out.size(), 32));
            ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(taken));
            taken = 0;
            const size_t had = ready.size();
            // The batch takes the smallest of the names left (in any order: its entries
            // are sorted once classified), and the name after them is the smallest of the
            // rest, so a page near the start of a large level does not sort all of it. A
            // walk that keeps coming back sorts the rest once instead.
            const auto first = names.begin() + static_cast<std::ptrdiff_t>(next);
            const auto cut = first + static_cast<std::ptrdiff_t>(batch);
            if (!rest_sorted && cut != names.end()) {
                if (selections < kMaxSelections) {
                    ++selections;
                    std::nth_element(first, cut, names.end());
                } else {
                    std::sort(first, names.end());
                    rest_sorted = true;
                }
            }
            for (size_t from = next; from < next + batch; from += kReadWindow) {
                const size_t to = std::min(from + kReadWindow, next + batch);
                std::vector<Task<Result<FileInfo, IoError>>> reads;
                reads.reserve(to - from);
                for (size_t i = from; i < to; ++i) {
                    // The level was opened beneath the volume; the names are listed ones.
                    reads.push_back(read_version_in(fd, volume, names[i], std::nullopt, false));
                }
                Task<std::vector<Result<FileInfo, IoError>>> all = when_all(std::move(reads));
                std::vector<Result<FileInfo, IoError>> read = co_await std::move(all);
                for (size_t i = from; i < to; ++i) {
                    Result<FileInfo, IoError>& fi = read[i - from];
                    if (fi) {
                        fi->name = dir_slash + names[i];
                        ready.push_back(
                            Classified{WalkItem{std::move(names[i]), true}, std::move(fi).value()});
                    } else if (fi.error().kind() == IoErrorKind::FileNotFound) {
                        ready.push_back(
                            Classified{WalkItem{std::move(names[i]), false}, std::nullopt});
                    }
                }
            }
            next += batch;
            // The batch comes in name order; a directory's key may sort after names
            // that follow it ("a/" after "a-c").
            std::sort(ready.begin() + static_cast<std::ptrdiff_t>(had), ready.end(), key_less);
            std::inplace_merge(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(had),
                               ready.end(), key_less);
            continue;
        }
        Classified& entry = ready[taken++];
        std::string full = dir_slash + entry.item.name;
        if (entry.item.object) {
            if (marker && full <= *marker) continue;
            if (!prefix.empty() && !full.starts_with(prefix)) continue;
            out.emplace_back(std::move(full), std::move(*entry.record));
            continue;
        }
        if (!recursive) continue;
        if (!dir_in_range(full + "/", prefix, marker)) continue;
        Result<void, IoError> inner =
            co_await walk_inner(vol, volume, full, prefix, marker, limit, recursive, out);
        if (!inner) {
            result = std::move(inner);
            break;
        }
    }
    close_later(std::move(level_fd));
    co_return result;
}

}  // namespace zendrova_io
