#include "local_fs/place.h"

#include "local_fs/fs_ops.h"
#include "local_fs/listing.h"
#include "local_fs/paths.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/when_all.h"

#include <algorithm>
#include <cstdint>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <span>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zendrova_io::local_fs {

// One suspended `lock`. Lives in the waiting coroutine's frame; `queued` (guarded by the
// table's mutex) says whether the table still lists it, so that a wait that ends without
// a release (cancellation, teardown) takes itself off the list.
struct PlaceLocks::Waiter {
    explicit Waiter(PlaceLocks* t) : table(t) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
        {
            std::lock_guard<std::mutex> lk(table->mu_);
            if (queued) std::erase(table->waiters_, this);
        }
        if (efd >= 0) ::close(efd);
    }

    PlaceLocks* table;
    int efd = -1;
    bool queued = false;
};

Result<std::shared_ptr<PlaceLocks>, IoError> PlaceLocks::for_disk(int root_fd) {
    struct stat st;
    if (::fstat(root_fd, &st) != 0) return unexpected(IoError::from_errno(errno));
    // Every backend of the process on this disk finds the same table here.
    static std::mutex tables_mu;
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<PlaceLocks>> tables;
    std::lock_guard<std::mutex> lk(tables_mu);
    std::erase_if(tables, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<PlaceLocks>& slot = tables[{st.st_dev, st.st_ino}];
    if (std::shared_ptr<PlaceLocks> table = slot.lock()) return table;
    std::shared_ptr<PlaceLocks> table(new PlaceLocks());
    slot = table;
    return table;
}

PlaceLocks::Guard& PlaceLocks::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        place_ = std::move(o.place_);
    }
    return *this;
}

void PlaceLocks::Guard::release() {
    if (!owner_) return;
    owner_->release(place_);
    owner_.reset();
}

bool PlaceLocks::conflicts(const std::string& place) const {
    if (held_.contains(place)) return true;
    for (size_t slash = place.find('/'); slash != std::string::npos;
         slash = place.find('/', slash + 1)) {
        if (held_.contains(place.substr(0, slash))) return true;
    }
    // The places below sort together, right from place + "/".
    const std::string below = place + "/";
    auto it = held_.lower_bound(below);
    return it != held_.end() && it->starts_with(below);
}

void PlaceLocks::release(const std::string& place) {
    std::lock_guard<std::mutex> lk(mu_);
    held_.erase(place);
    for (Waiter* w : waiters_) {
        w->queued = false;
        // Cannot block: the counter of an eventfd only overflows after 2^64 - 1 writes.
        const uint64_t one = 1;
        ssize_t n = ::write(w->efd, &one, sizeof one);
        (void)n;
    }
    waiters_.clear();
}

Task<Result<PlaceLocks::Guard, IoError>> PlaceLocks::lock(std::string volume, std::string key) {
    std::string place = key.empty() ? volume : volume + "/" + key;
    std::shared_ptr<PlaceLocks> self = shared_from_this();
    Waiter w(this);
    while (true) {
        int failed = 0;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!conflicts(place)) {
                held_.insert(place);
                break;
            }
            if (w.efd < 0) {
                w.efd = ::eventfd(0, EFD_CLOEXEC);
                if (w.efd < 0) failed = errno;
            }
            if (failed == 0) {
                waiters_.push_back(&w);
                w.queued = true;
            }
        }
        if (failed != 0) co_return unexpected(IoError::from_errno(failed));
        // A release between the unlock above and this read has already counted: the read
        // then completes at once.
        uint64_t count = 0;
        // The wait lasts as long as the holder's write: it takes the room of operations that
        // wait, not the disk's, so many waiters cannot hold up the holder's own commit.
        auto woken = co_await read_stream(w.efd, std::as_writable_bytes(std::span(&count, 1)));
        if (!woken) co_return unexpected(io_error(woken.error()));
    }
    co_return Guard(std::move(self), std::move(place));
}

namespace {

// Whether `rel` beneath `vol` is there (its last component not followed).
Task<Result<bool, IoError>> entry_exists(int vol, std::string rel) {
    auto st = co_await stat_path(vol, std::move(rel), false);
    if (st) co_return true;
    if (st.error().code == ENOENT || st.error().code == ENOTDIR) co_return false;
    co_return unexpected(io_error(st.error()));
}

// Of `keys`, the first that `found` (whether each holds "obj.meta", in the same order)
// says holds an object, or the first error before one.
Result<std::optional<std::string>, IoError> first_object(std::vector<std::string> keys,
                                                         std::vector<Result<bool, IoError>> found) {
    for (size_t i = 0; i < keys.size() && i < found.size(); ++i) {
        if (!found[i]) return unexpected(std::move(found[i]).error());
        if (*found[i]) return std::optional<std::string>(std::move(keys[i]));
    }
    return std::optional<std::string>();
}

std::string meta_in(const std::string& dir) {
    return dir.empty() ? std::string(kMetaFile) : dir + "/" + std::string(kMetaFile);
}

// The first directory below `dir` that holds "obj.meta", depth first.
Task<Result<std::optional<std::string>, IoError>> find_object_below(int vol, std::string dir) {
    std::vector<std::string> todo{std::move(dir)};
    while (!todo.empty()) {
        std::string d = std::move(todo.back());
        todo.pop_back();
        auto opened = co_await open_beneath(vol, d, O_RDONLY | O_DIRECTORY);
        if (!opened) {
            if (opened.error().code == ENOENT || opened.error().code == ENOTDIR) continue;
            co_return unexpected(io_error(opened.error()));
        }
        int fd = opened->release();  // the listing owns it now
        auto call = [fd] { return list_walk_level(fd); };
        WalkListing level = co_await run_blocking(std::move(call));
        if (level.err == ENOENT) continue;
        if (level.err != 0) co_return unexpected(IoError::from_errno(level.err));
        for (WalkItem& item : level.items) {
            std::string full = d.empty() ? item.name : d + "/" + item.name;
            if (item.object) co_return std::optional<std::string>(std::move(full));
            todo.push_back(std::move(full));
        }
    }
    co_return std::optional<std::string>();
}

}  // namespace

Task<Result<std::optional<std::string>, IoError>> find_object_above(int vol, std::string key) {
    std::vector<std::string> above = obj_meta::keys_above(key);
    std::vector<Task<Result<bool, IoError>>> probes;
    probes.reserve(above.size());
    for (const std::string& a : above) probes.push_back(entry_exists(vol, meta_in(a)));
    std::vector<Result<bool, IoError>> found =
        co_await when_all_bounded(std::move(probes), kObjectAboveLooks);
    co_return first_object(std::move(above), std::move(found));
}

Task<Result<std::optional<std::string>, IoError>> find_place_conflict(int vol, std::string key) {
    // As find_object_above, with the key's own record in the same round.
    std::vector<std::string> above = obj_meta::keys_above(key);
    std::vector<Task<Result<bool, IoError>>> probes;
    probes.reserve(above.size() + 1);
    for (const std::string& a : above) probes.push_back(entry_exists(vol, meta_in(a)));
    probes.push_back(entry_exists(vol, meta_in(key)));
    std::vector<Result<bool, IoError>> found = co_await when_all(std::move(probes));
    Result<bool, IoError> own = std::move(found.back());
    found.pop_back();
    Result<std::optional<std::string>, IoError> over =
        first_object(std::move(above), std::move(found));
    if (!over || *over) co_return std::move(over);
    if (!own) co_return unexpected(std::move(own).error());
    // The key's own object: its directory holds its versions and their data only.
    if (*own) co_return std::optional<std::string>();
    co_return co_await find_object_below(vol, std::move(key));
}

Task<Result<std::optional<std::string>, IoError>> find_file_on_path(int vol, std::string key) {
    // One entry after the other: a file ends the way, and so does a missing entry.
    for (size_t end = key.find('/');; end = key.find('/', end + 1)) {
        std::string on_way = key.substr(0, end);
        auto st = co_await stat_path(vol, on_way, false);
        if (!st) {
            if (st.error().code == ENOENT || st.error().code == ENOTDIR) break;
            co_return unexpected(io_error(st.error()));
        }
        if (!st->is_dir()) co_return std::optional<std::string>(std::move(on_way));
        if (end == std::string::npos) break;
    }
    co_return std::optional<std::string>();
}

Task<IoError> key_path_error(int vol, std::string volume, std::string key, IoError error) {
    const OsError* os = error.os_error();
    if (os == nullptr || os->raw_os_error() != ENOTDIR) co_return error;
    Result<std::optional<std::string>, IoError> file = co_await find_file_on_path(vol, key);
    if (!file || !*file) co_return error;
    co_return IoError::file_already_exists(std::move(volume), std::move(**file));
}

Task<void> remove_created_dirs(int base, std::vector<std::string> created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        (void)co_await unlink_beneath(base, *it, AT_REMOVEDIR);
    }
}

}  // namespace zendrova_io::local_fs
