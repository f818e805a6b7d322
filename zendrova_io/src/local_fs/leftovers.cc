#include "local_fs/leftovers.h"

#include "local_fs/fs_ops.h"
#include "local_fs/paths.h"
#include "zendrova_io/obj_meta.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zendrova_io::local_fs {

namespace {

// The kind of one entry of the directory `dir_fd`: its d_type, or, where the file system
// leaves that unknown, what fstatat says (DT_UNKNOWN when that fails too).
unsigned char kind_of(int dir_fd, const struct dirent64& e) {
    if (e.d_type != DT_UNKNOWN) return e.d_type;
    struct stat st {};
    if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
}

// Calls `fn(entry)` for every entry of `dir_fd` but "." and ".."; returns 0 or the errno
// of the failed read.
template <class Fn>
int for_each_entry(int dir_fd, Fn fn) {
    // A key's directory holds a handful of entries: one read fills this, and the second
    // says the end.
    alignas(struct dirent64) char buf[4096];
    for (;;) {
        const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            at += e->d_reclen;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            fn(*e);
        }
    }
}

// Whether the directory `name` in `dir_fd` holds nothing but plain files other than
// "obj.meta": a data directory, not a key below nor the way to one.
bool holds_only_shards(int dir_fd, const char* name) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool only = true;
    const int err = for_each_entry(fd, [&](const struct dirent64& e) {
        if (kind_of(fd, e) != DT_REG || std::string_view(e.d_name) == kMetaFile) only = false;
    });
    ::close(fd);
    return err == 0 && only;
}

}  // namespace

bool is_temp_backup_name(std::string_view name) {
    // "." + "obj.meta.bkp" + "." + 32 hexadecimal digits + ".tmp" (see temp_path_for).
    constexpr std::string_view kHead = ".obj.meta.bkp.";
    constexpr std::string_view kTail = ".tmp";
    if (name.size() != kHead.size() + 32 + kTail.size() || !name.starts_with(kHead) ||
        !name.ends_with(kTail)) {
        return false;
    }
    const std::string_view hex = name.substr(kHead.size(), 32);
    return std::all_of(hex.begin(), hex.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

KeyDirEntries list_key_dir(int dir_fd, bool probe) {
    KeyDirEntries out;
    out.err = for_each_entry(dir_fd, [&](const struct dirent64& e) {
        const std::string_view name = e.d_name;
        const unsigned char kind = kind_of(dir_fd, e);
        if (kind == DT_REG) {
            if (name == kMetaFile) {
                out.has_meta = true;
            } else if (is_temp_backup_name(name)) {
                out.temp_backups.emplace_back(name);
            } else {
                out.files.emplace_back(name);
            }
        } else if (kind == DT_DIR && is_canonical_uuid(name) &&
                   (!probe || holds_only_shards(dir_fd, e.d_name))) {
            out.data_dirs.emplace_back(name);
        } else {
            out.other_dirs = true;
        }
    });
    if (out.err != 0) out = KeyDirEntries{out.err};
    return out;
}

void recheck_key_dir(int dir_fd, KeyDirEntries* listed) {
    struct stat st {};
    if (::fstatat(dir_fd, std::string(kMetaFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT) {
        *listed = KeyDirEntries{};
        listed->has_meta = true;
        return;
    }
    std::erase_if(listed->data_dirs,
                  [&](const std::string& d) { return !holds_only_shards(dir_fd, d.c_str()); });
}

Task<void> drop_named_by_backup(int dir_fd, std::vector<std::string>* dirs) {
    Result<Bytes, SysError> backup = co_await read_whole(dir_fd, std::string(kMetaBackupFile));
    if (!backup) {
        if (backup.error().code != ENOENT) dirs->clear();
        co_return;
    }
    auto records = obj_meta::decode_all(std::move(backup).value());
    if (!records) {
        dirs->clear();
        co_return;
    }
    for (const obj_meta::DecodedRecord& r : *records) {
        if (!r.data_dir.empty()) drop_name(r.data_dir, dirs);
    }
}

void drop_name(std::string_view name, std::vector<std::string>* dirs) { std::erase(*dirs, name); }

}  // namespace zendrova_io::local_fs
