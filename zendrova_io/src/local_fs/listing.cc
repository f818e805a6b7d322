#include "local_fs/listing.h"

#include "zendrova_io/utf8.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <linux/openat2.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zendrova_io::local_fs {

namespace {

// Closes the directory stream on every way out.
struct DirStream {
    DIR* d;
    explicit DirStream(DIR* dir) : d(dir) {}
    ~DirStream() {
        if (d != nullptr) ::closedir(d);
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
};

// Walks every entry but "." and ".."; `fn(dirfd, name)` returns false to stop. Returns
// 0 or the errno of the open or of a failed entry read.
template <class Fn>
int for_each_entry(DIR* opened, Fn fn) {
    DirStream ds(opened);
    if (ds.d == nullptr) return errno;
    int fd = ::dirfd(ds.d);
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(ds.d);
        if (e == nullptr) return errno;  // 0 at the end
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!fn(fd, name)) return 0;
    }
}

// The stream of an owned directory descriptor (closed here when that fails).
DIR* open_stream(int dir_fd) {
    DIR* d = ::fdopendir(dir_fd);
    if (d == nullptr) {
        int err = errno;
        ::close(dir_fd);
        errno = err;
    }
    return d;
}

}  // namespace

ListResult list_names(int dir_fd, uint32_t count) {
    ListResult out;
    out.err = for_each_entry(open_stream(dir_fd), [&](int, std::string_view name) {
        if (count > 0 && out.names.size() >= count) return false;
        if (is_valid_utf8(name)) out.names.emplace_back(name);
        return true;
    });
    if (out.err != 0) out.names.clear();
    return out;
}

ListResult list_volumes(const std::string& root) {
    ListResult out;
    int stat_err = 0;
    out.err = for_each_entry(::opendir(root.c_str()), [&](int fd, std::string_view name) {
        if (name.front() == '.' || !is_valid_utf8(name)) return true;
        struct stat st;
        std::string n(name);
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            stat_err = errno;
            return false;
        }
        if (S_ISDIR(st.st_mode)) out.names.push_back(std::move(n));
        return true;
    });
    if (out.err == 0) out.err = stat_err;
    if (out.err != 0) out.names.clear();
    return out;
}

namespace {

// Classifies one entry of the directory `fd`: true/false for object/directory, nothing
// for an entry a walk leaves out.
std::optional<bool> probe_walk_entry(int fd, std::string_view name) {
    std::string meta = std::string(name) + "/obj.meta";
    // Resolved beneath the listed directory: a symbolic link out of it is EXDEV.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int found = static_cast<int>(::syscall(SYS_openat2, fd, meta.c_str(), &how, sizeof how));
    if (found >= 0) {
        ::close(found);
        return true;
    }
    // A directory without metadata (a plain file would give ENOTDIR). It may still be an
    // object whose "obj.meta" is being replaced right now; the walk reads it before it
    // descends.
    if (errno == ENOENT) return false;
    // ENOTDIR: a plain file. Anything else (no permission, a damaged entry): left out, as
    // an object whose metadata cannot be read is left out of a walk.
    return std::nullopt;
}

}  // namespace

namespace {

// Whether the key of `x` sorts before that of `y`, each a name followed by "/" when it
// is a directory's, without building the strings.
bool key_less(std::string_view x, bool x_dir, std::string_view y, bool y_dir) {
    size_t n = std::min(x.size(), y.size());
    int c = x.substr(0, n).compare(y.substr(0, n));
    if (c != 0) return c < 0;
    auto at = [](std::string_view s, bool dir, size_t i) -> int {
        if (i < s.size()) return static_cast<unsigned char>(s[i]);
        if (i == s.size() && dir) return '/';
        return -1;  // past the end
    };
    for (size_t i = n;; ++i) {
        int cx = at(x, x_dir, i), cy = at(y, y_dir, i);
        if (cx != cy) return cx < cy;
        if (cx == -1) return false;
    }
}

}  // namespace

bool walk_key_less(const WalkItem& a, const WalkItem& b) {
    return key_less(a.name, !a.object, b.name, !b.object);
}

bool walk_key_before(const WalkItem& a, std::string_view name) {
    return key_less(a.name, !a.object, name, false);
}

WalkListing list_walk_level(int dir_fd) {
    WalkListing out;
    out.err = for_each_entry(open_stream(dir_fd), [&](int fd, std::string_view name) {
        if (!is_valid_utf8(name)) return true;
        if (std::optional<bool> object = probe_walk_entry(fd, name)) {
            out.items.push_back(WalkItem{std::string(name), *object});
        }
        return true;
    });
    if (out.err != 0) {
        out.items.clear();
        return out;
    }
    std::sort(out.items.begin(), out.items.end(), walk_key_less);
    return out;
}

ListResult list_walk_names(int dir_fd, const std::function<bool(std::string_view)>& keep) {
    ListResult out;
    const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        out.err = errno;
        return out;
    }
    out.err = for_each_entry(open_stream(own), [&](int, std::string_view name) {
        if (is_valid_utf8(name) && keep(name)) out.names.emplace_back(name);
        return true;
    });
    if (out.err != 0) out.names.clear();
    return out;
}

}  // namespace zendrova_io::local_fs
