// The recorder behind support/power_cut.h, and the local disk's file-system calls
// (local_fs/os_calls.h) as the power-cut test library makes them: the real call, with the
// step recorded around it.

#include "support/power_cut.h"

#include "local_fs/os_calls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zendrova_io::testing::power_cut {
namespace {

// The identity of a file or directory: its device and inode while it lives. A creation
// gives the inode a new identity, so a number the file system hands out again never
// carries the old one's state.
using Inode = std::pair<dev_t, ino_t>;

struct Entry {
    uint64_t id = 0;
    bool dir = false;
};
using Listing = std::map<std::string, Entry>;

// What a sync at `step` made durable: a file's content or a directory's entries.
struct Durable {
    uint64_t step = 0;
    std::string content;
    Listing entries;
};

struct Recorder {
    std::mutex mu;
    bool on = false;
    uint64_t steps = 0;
    std::vector<std::string> log;  // log[i] describes step i + 1
    std::vector<uint64_t> syncs;
    std::map<Inode, uint64_t> id_of;
    uint64_t next_id = 0;
    std::map<uint64_t, std::vector<Durable>> durable;  // by identity, ascending steps
    std::vector<uint64_t> roots;
    // The names hard links made: (directory, name, file). Such a name stands beside the
    // file's other names, not instead of them.
    std::set<std::tuple<uint64_t, std::string, uint64_t>> links;
};

Recorder& rec() {
    static Recorder r;
    return r;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "power_cut: %s: errno %d\n", what.c_str(), errno);
    std::abort();
}

uint64_t identify(Recorder& r, const struct stat& st, bool fresh) {
    const Inode key{st.st_dev, st.st_ino};
    auto it = r.id_of.find(key);
    if (it != r.id_of.end() && !fresh) return it->second;
    const uint64_t id = ++r.next_id;
    r.id_of[key] = id;
    return id;
}

std::string path_of(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "fd " + std::to_string(fd);
}

std::string path_at(int dirfd, const std::string& rel) {
    if (dirfd == AT_FDCWD) return rel;
    return rel.empty() ? path_of(dirfd) : path_of(dirfd) + "/" + rel;
}

std::string read_content(int fd) {
    // Through a descriptor of its own: `fd` may be open for writing only.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) fail("reopen " + path_of(fd));
    std::string out;
    char buf[65536];
    for (off_t off = 0;;) {
        const ssize_t n = ::pread(own, buf, sizeof buf, off);
        if (n < 0) fail("pread " + path_of(fd));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    ::close(own);
    return out;
}

// The entries of the directory `fd` as they are now.
Listing read_listing(Recorder& r, int fd) {
    const int d = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) fail("open " + path_of(fd));
    DIR* dir = ::fdopendir(d);
    if (dir == nullptr) fail("fdopendir " + path_of(fd));
    Listing out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // A name gone since the listing (the purge thread empties the trash) is no entry.
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out[name] = Entry{identify(r, st, false), S_ISDIR(st.st_mode)};
    }
    ::closedir(dir);
    return out;
}

// Records what `fd` holds now as durable at `step`: a directory's entries, a file's bytes.
void record_durable(Recorder& r, int fd, uint64_t step) {
    struct stat st;
    if (::fstat(fd, &st) != 0) fail("fstat " + path_of(fd));
    Durable d;
    d.step = step;
    if (S_ISDIR(st.st_mode)) {
        d.entries = read_listing(r, fd);
    } else {
        d.content = read_content(fd);
    }
    r.durable[identify(r, st, false)].push_back(std::move(d));
}

// Records the whole tree below the directory `fd` as durable at step 0.
void record_tree(Recorder& r, int fd) {
    record_durable(r, fd, 0);
    struct stat st;
    if (::fstat(fd, &st) != 0) fail("fstat " + path_of(fd));
    const Listing entries = r.durable[identify(r, st, false)].back().entries;
    for (const auto& [name, e] : entries) {
        const int child = ::openat(fd, name.c_str(),
                                   (e.dir ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (errno == ENOENT) continue;
            fail("open " + path_at(fd, name));
        }
        if (e.dir) {
            record_tree(r, child);
        } else {
            record_durable(r, child, 0);
        }
        ::close(child);
    }
}

void log_step(Recorder& r, std::string what) {
    ++r.steps;
    r.log.push_back(std::to_string(r.steps) + " " + std::move(what));
}

const Durable* durable_at(const Recorder& r, uint64_t id, uint64_t step) {
    auto it = r.durable.find(id);
    if (it == r.durable.end()) return nullptr;
    const Durable* found = nullptr;
    for (const Durable& d : it->second) {
        if (d.step > step) break;
        found = &d;
    }
    return found;
}

void write_file(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail("create " + path);
    for (size_t off = 0; off < content.size();) {
        const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0) fail("write " + path);
        off += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Where a cut leaves each file and directory: the entry (directory, name) of the latest
// sync that saw it among the directories a cut leaves reachable. A rename is atomic across
// a cut, as journaling file systems make it: once the directory an entry moved into is
// synced it is there and no longer where it was, even while the directory it left still
// lists it as of an older sync; a sync of only the directory it left loses it. A name a
// hard link made is no such move: it is left wherever its directory's last sync saw it,
// beside the file's own entry (a file is not renamed once linked: the disk never does).
struct Place {
    uint64_t step = 0;
    uint64_t dir = 0;
    std::string name;
};
using Owners = std::map<uint64_t, Place>;

void collect(const Recorder& r, uint64_t id, uint64_t step, std::vector<uint64_t>& seen,
             Owners& owners) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    const Durable* d = durable_at(r, id, step);
    if (d == nullptr) return;
    for (const auto& [name, e] : d->entries) {
        if (r.links.contains({id, name, e.id})) continue;
        auto [it, fresh] = owners.try_emplace(e.id, Place{d->step, id, name});
        if (!fresh && d->step > it->second.step) it->second = Place{d->step, id, name};
        if (e.dir) collect(r, e.id, step, seen, owners);
    }
}

Owners owners_at(const Recorder& r, uint64_t step) {
    Owners owners;
    std::vector<uint64_t> seen;
    for (uint64_t root : r.roots) collect(r, root, step, seen, owners);
    return owners;
}

bool owns(const Recorder& r, const Owners& owners, uint64_t dir, const std::string& name,
          uint64_t id) {
    if (r.links.contains({dir, name, id})) return true;
    const auto it = owners.find(id);
    return it != owners.end() && it->second.dir == dir && it->second.name == name;
}

// Makes `out` and what the directory `id` durably holds at `step` below it.
void build_dir(const Recorder& r, const Owners& owners, uint64_t id, const std::string& out,
               uint64_t step) {
    if (::mkdir(out.c_str(), 0777) != 0) fail("mkdir " + out);
    const Durable* d = durable_at(r, id, step);
    if (d == nullptr) return;
    for (const auto& [name, e] : d->entries) {
        if (!owns(r, owners, id, name, e.id)) continue;
        const std::string child = out + "/" + name;
        if (e.dir) {
            build_dir(r, owners, e.id, child, step);
        } else {
            const Durable* f = durable_at(r, e.id, step);
            write_file(child, f != nullptr ? f->content : std::string());
        }
    }
}

// Appends what build_dir would make of the directory `id` to `out`: names, and for each
// file which of its synced contents it gets.
void print_dir(const Recorder& r, const Owners& owners, uint64_t id, uint64_t step,
               std::string& out) {
    const Durable* d = durable_at(r, id, step);
    out += '{';
    if (d != nullptr) {
        for (const auto& [name, e] : d->entries) {
            if (!owns(r, owners, id, name, e.id)) continue;
            out += name;
            if (e.dir) {
                print_dir(r, owners, e.id, step, out);
            } else {
                const Durable* f = durable_at(r, e.id, step);
                out += '=' + std::to_string(e.id) + '@' +
                       (f != nullptr ? std::to_string(f->step) : std::string("-")) + ';';
            }
        }
    }
    out += '}';
}

// What an open that may create or truncate found before it ran.
struct OpenIntent {
    bool watched = false;  // recording, and the open may create or truncate
    bool existed = false;
    std::string path;
};

OpenIntent before_open(int dirfd, const std::string& rel, int flags) {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    OpenIntent in;
    if (!r.on || (flags & (O_CREAT | O_TRUNC)) == 0) return in;
    in.watched = true;
    struct stat st;
    in.existed = ::fstatat(dirfd, rel.empty() ? "." : rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    in.path = path_at(dirfd, rel);
    return in;
}

void after_open(const OpenIntent& in, int fd, int flags) {
    if (!in.watched) return;
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    if (!r.on) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) fail("fstat " + in.path);
    if (!in.existed) {
        identify(r, st, true);
        log_step(r, "create " + in.path);
    } else if ((flags & O_TRUNC) != 0) {
        // The new size is durable at once: a journaling file system commits it with the
        // next journal commit, which any sync on the file system starts, while the data
        // written after it waits for its own sync.
        log_step(r, "truncate " + in.path);
        Durable emptied;
        emptied.step = r.steps;
        r.durable[identify(r, st, false)].push_back(std::move(emptied));
    }
}

void after_write(int fd, size_t len, uint64_t offset) {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    if (!r.on) return;
    log_step(r, "write " + path_of(fd) + " " + std::to_string(len) + "@" + std::to_string(offset));
}

void after_change(std::string what) {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    if (!r.on) return;
    log_step(r, std::move(what));
}

void after_link(int old_dirfd, const std::string& old_rel, int new_dirfd,
                const std::string& new_rel) {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    if (!r.on) return;
    struct stat file;
    if (::fstatat(new_dirfd, new_rel.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("stat " + new_rel);
    }
    const size_t slash = new_rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : new_rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? new_rel : new_rel.substr(slash + 1);
    struct stat dir;
    if (::fstatat(new_dirfd, parent.c_str(), &dir, 0) != 0) fail("stat " + parent);
    r.links.insert({identify(r, dir, false), name, identify(r, file, false)});
    log_step(r, "link " + path_at(old_dirfd, old_rel) + " -> " + path_at(new_dirfd, new_rel));
}

void after_mkdir(int dirfd, const std::string& rel) {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    if (!r.on) return;
    struct stat st;
    if (::fstatat(dirfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("stat " + rel);
    identify(r, st, true);
    log_step(r, "mkdir " + path_at(dirfd, rel));
}

}  // namespace

void start(const std::vector<std::string>& roots) {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    r.on = true;
    r.steps = 0;
    r.log.clear();
    r.syncs.clear();
    r.id_of.clear();
    r.durable.clear();
    r.roots.clear();
    r.links.clear();
    for (const std::string& root : roots) {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fail("open " + root);
        struct stat st;
        if (::fstat(fd, &st) != 0) fail("fstat " + root);
        r.roots.push_back(identify(r, st, false));
        record_tree(r, fd);
        ::close(fd);
    }
}

void stop() {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    r.on = false;
}

uint64_t steps() {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    return r.steps;
}

std::vector<uint64_t> sync_steps() {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    return r.syncs;
}

std::string describe(uint64_t from, uint64_t to) {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    std::string out;
    for (uint64_t s = std::max<uint64_t>(from, 1); s <= to && s <= r.log.size(); ++s) {
        out += r.log[s - 1];
        out += '\n';
    }
    return out;
}

std::string fingerprint(uint64_t step) {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    const Owners owners = owners_at(r, step);
    std::string out;
    for (uint64_t root : r.roots) print_dir(r, owners, root, step, out);
    return out;
}

void rebuild(uint64_t step, const std::vector<std::string>& out_roots) {
    Recorder& r = rec();
    std::lock_guard lock(r.mu);
    if (out_roots.size() != r.roots.size()) fail("rebuild: root count");
    const Owners owners = owners_at(r, step);
    for (size_t i = 0; i < out_roots.size(); ++i) {
        build_dir(r, owners, r.roots[i], out_roots[i], step);
    }
}

}  // namespace zendrova_io::testing::power_cut

namespace zendrova_io::local_fs::os {

namespace pc = zendrova_io::testing::power_cut;

Task<Result<Fd, SysError>> open_at(int dirfd, std::string path, int flags, mode_t mode) {
    const pc::OpenIntent in = pc::before_open(dirfd, path, flags);
    Task<Result<Fd, SysError>> opening = zendrova_io::open_at(dirfd, path, flags, mode);
    Result<Fd, SysError> opened = co_await std::move(opening);
    if (opened) pc::after_open(in, opened->get(), flags);
    co_return opened;
}

Task<Result<Fd, SysError>> open_at2(int dirfd, std::string path, int flags, mode_t mode,
                                    uint64_t resolve) {
    const pc::OpenIntent in = pc::before_open(dirfd, path, flags);
    Task<Result<Fd, SysError>> opening = zendrova_io::open_at2(dirfd, path, flags, mode, resolve);
    Result<Fd, SysError> opened = co_await std::move(opening);
    if (opened) pc::after_open(in, opened->get(), flags);
    co_return opened;
}

Task<Result<void, SysError>> write_all_at(int fd, std::span<const std::byte> buf, uint64_t offset) {
    Task<Result<void, SysError>> writing = zendrova_io::write_all_at(fd, buf, offset);
    Result<void, SysError> wrote = co_await std::move(writing);
    if (wrote) pc::after_write(fd, buf.size(), offset);
    co_return wrote;
}

Task<Result<void, SysError>> writev_all_at(int fd, std::vector<iovec> iov, uint64_t offset) {
    size_t len = 0;
    for (const iovec& v : iov) len += v.iov_len;
    Task<Result<void, SysError>> writing = zendrova_io::writev_all_at(fd, std::move(iov), offset);
    Result<void, SysError> wrote = co_await std::move(writing);
    if (wrote) pc::after_write(fd, len, offset);
    co_return wrote;
}

Task<Result<void, SysError>> fsync(int fd) {
    {
        // What the sync covers is what was there when it was asked for: a step still in
        // flight beside it is not covered.
        pc::Recorder& r = pc::rec();
        std::lock_guard lock(r.mu);
        if (r.on) {
            pc::log_step(r, "sync " + pc::path_of(fd));
            r.syncs.push_back(r.steps);
            pc::record_durable(r, fd, r.steps);
        }
    }
    Task<Result<void, SysError>> syncing = zendrova_io::fsync(fd);
    co_return co_await std::move(syncing);
}

// Not a step: a write-back started makes nothing durable, so a cut keeps of the file what
// its last sync covered, as before.
Task<Result<void, SysError>> start_write_back(int fd, uint64_t offset, uint32_t len) {
    return zendrova_io::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
}

Task<Result<void, SysError>> rename_at(int old_dirfd, std::string old_path, int new_dirfd,
                                       std::string new_path, unsigned flags) {
    std::string what =
        "rename " + pc::path_at(old_dirfd, old_path) + " -> " + pc::path_at(new_dirfd, new_path);
    Task<Result<void, SysError>> renaming = zendrova_io::rename_at(
        old_dirfd, std::move(old_path), new_dirfd, std::move(new_path), flags);
    Result<void, SysError> renamed = co_await std::move(renaming);
    if (renamed) pc::after_change(std::move(what));
    co_return renamed;
}

Task<Result<void, SysError>> link_at(int old_dirfd, std::string old_path, int new_dirfd,
                                     std::string new_path) {
    Task<Result<void, SysError>> linking =
        zendrova_io::link_at(old_dirfd, old_path, new_dirfd, new_path);
    Result<void, SysError> linked = co_await std::move(linking);
    if (linked) pc::after_link(old_dirfd, old_path, new_dirfd, new_path);
    co_return linked;
}

Task<Result<void, SysError>> unlink_at(int dirfd, std::string path, int flags) {
    std::string what = "unlink " + pc::path_at(dirfd, path);
    Task<Result<void, SysError>> removing = zendrova_io::unlink_at(dirfd, std::move(path), flags);
    Result<void, SysError> removed = co_await std::move(removing);
    if (removed) pc::after_change(std::move(what));
    co_return removed;
}

Task<Result<void, SysError>> mkdir_at(int dirfd, std::string path, mode_t mode) {
    Task<Result<void, SysError>> making = zendrova_io::mkdir_at(dirfd, path, mode);
    Result<void, SysError> made = co_await std::move(making);
    if (made) pc::after_mkdir(dirfd, path);
    co_return made;
}

int mkdir_now(const char* path, mode_t mode) {
    const int rc = ::mkdir(path, mode);
    if (rc == 0) pc::after_mkdir(AT_FDCWD, path);
    return rc;
}

int rename_now(const char* from, const char* to) {
    const int rc = ::rename(from, to);
    if (rc == 0) pc::after_change(std::string("rename ") + from + " -> " + to);
    return rc;
}

}  // namespace zendrova_io::local_fs::os
