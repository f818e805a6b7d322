#pragma once

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The place of a key in a bucket volume: a key may hold an object only where no key above
// it (a proper prefix ending at a "/") holds one and, when its directory is there without
// an object of its own, nothing below it does. Otherwise listings, which never descend into
// an object's directory, would lose the objects below it.
namespace zendrova_io::local_fs {

// Keeps apart the steps that decide a key's place on one disk and then make its object
// visible, for keys where one is the other or lies below it at a "/"; unrelated keys never
// wait for each other.
//
// One table per disk and process: every backend of the process that opens the disk (each
// runtime thread has its own) shares it, and so do the calls peers make through them. A
// holder and a waiter may therefore run on different threads. The table is guarded by a
// mutex that is held for its bookkeeping only, never across a suspension; a waiter sleeps
// on an eventfd of its own (read through its thread's ring), which a release writes to.
// Every release wakes every waiter, which then tries again: waits are short (a holder
// holds the place across a few metadata operations, a delete across one sync too) and
// rare (related keys written at the same moment).
class PlaceLocks : public std::enable_shared_from_this<PlaceLocks> {
public:
    // The table of the disk whose root directory is open as `root_fd`, found by the root's
    // device and inode and made on first use; it lives as long as a backend holds it.
    // Errors: the fstat failure as Io.
    static Result<std::shared_ptr<PlaceLocks>, IoError> for_disk(int root_fd);

    // A held place. Released by `release` or by the destructor (whichever comes first);
    // an empty Guard holds nothing. Movable only.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept = default;
        Guard& operator=(Guard&& o) noexcept;
        ~Guard() { release(); }
        void release();
        bool held() const { return owner_ != nullptr; }

    private:
        friend class PlaceLocks;
        Guard(std::shared_ptr<PlaceLocks> owner, std::string place)
            : owner_(std::move(owner)), place_(std::move(place)) {}
        std::shared_ptr<PlaceLocks> owner_;
        std::string place_;
    };

    // Suspends until no one holds `key` of `volume`, a key above it or a key below it,
    // then holds `key` (a checked path without empty segments, "" for the volume itself).
    // Errors: Io when the eventfd of a wait cannot be made, or when the wait is cut short
    // by cancellation (ECANCELED). Must run on a runtime thread.
    Task<Result<Guard, IoError>> lock(std::string volume, std::string key);

private:
    struct Waiter;
    // True when `place` is held, or a place above or below it is. REQUIRES: mu_ held.
    bool conflicts(const std::string& place) const;
    void release(const std::string& place);

    std::mutex mu_;
    std::set<std::string> held_;    // volume + "/" + key ("volume" alone for the volume)
    std::vector<Waiter*> waiters_;  // each waits until the next release
};

// The key of the object above `key` (a checked path without empty segments) in the bucket
// volume open as `vol`: the outermost proper prefix ending at a "/" whose directory holds
// "obj.meta". Nullopt when there is none, also for a key without a "/". Errors: Io when an
// entry on the way cannot be looked at (ENOENT and ENOTDIR mean absent). At most
// kObjectAboveLooks of the keys above are looked at at once, each holding a descriptor,
// however deep the key.
Task<Result<std::optional<std::string>, IoError>> find_object_above(int vol, std::string key);
inline constexpr std::size_t kObjectAboveLooks = 2;

// Where `key` (a checked path without empty segments) of the bucket volume open as `vol`
// may not hold an object: the key of the object above it (a proper prefix ending at a "/"
// whose directory holds "obj.meta"), or, when the key's own directory is there without
// "obj.meta", that of the first object found below it (a directory holding "obj.meta").
// Decided by what is on disk, not by the shape of the names: a data directory left by a
// crash (shard files, no "obj.meta") holds no object, and a name like a UUID or beginning
// with "." is an ordinary key. Nullopt when the key is free to hold an object.
// Errors: Io when a directory on the way cannot be read (ENOENT and ENOTDIR mean absent).
Task<Result<std::optional<std::string>, IoError>> find_place_conflict(int vol, std::string key);

// The first entry on the way to `key` (a checked path without empty segments) beneath the
// bucket volume open as `vol` that is there but is no directory: a file that keeps the key
// from having a directory, and so from holding an object (a shard file of another key's
// data, say). The key's proper prefixes ending at a "/" are looked at outermost first,
// then the key itself, none followed when it is a symbolic link; nothing below a missing
// entry is looked at. Nullopt when there is none. Errors: Io when an entry on the way
// cannot be looked at.
Task<Result<std::optional<std::string>, IoError>> find_file_on_path(int vol, std::string key);

// The error of a step of a write into the bucket volume `volume` (open as `vol`) that
// failed with `error` while resolving a path through `key` (the key's directory made or
// opened, a file in it read): ENOTDIR there says that an entry on the key's own path is no
// directory. When find_file_on_path finds that entry, the key's place is taken:
// FileAlreadyExists (`volume`, the entry's path), an answer about the key that a sound
// disk gives too. Every other error, and an ENOTDIR whose entry the look no longer finds,
// comes back as it is.
Task<IoError> key_path_error(int vol, std::string volume, std::string key, IoError error);

// Removes the directories `created` (paths beneath `base`, outermost first, as make_dirs
// returns them) innermost first, each only when it is empty; a directory that another
// writer has meanwhile put something in stays. Failures are ignored.
Task<void> remove_created_dirs(int base, std::vector<std::string> created);

}  // namespace zendrova_io::local_fs
