#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Directory listings of the local disk. These are blocking calls: the backend runs them
// on its runtime's blocking worker (run_blocking), never on the loop itself. They touch
// nothing but the file system and their arguments.
namespace zendrova_io::local_fs {

// A listing: `err` is 0 or the errno that ended it (ENOENT for a missing directory); on
// an error `names` is empty, never partial.
struct ListResult {
    int err = 0;
    std::vector<std::string> names;
};

// The names in the directory open as `dir_fd` in the order it yields them, at most
// `count` (0: all), "." and ".." left out, names beginning with "." included. Takes
// ownership of `dir_fd` (closed on return).
ListResult list_names(int dir_fd, uint32_t count);

// The directories directly under `root` whose names do not begin with "." (so neither
// the system volumes nor the trash), unsorted; symbolic links and files are left out.
ListResult list_volumes(const std::string& root);

// One entry of a directory as the walk sees it.
struct WalkItem {
    std::string name;
    // True when the entry holds "obj.meta": an object, whose key is the entry's own path.
    // Otherwise a directory whose keys all begin with the entry's path + "/".
    bool object = false;
};

struct WalkListing {
    int err = 0;
    std::vector<WalkItem> items;
};

// The entries of the directory open as `dir_fd` (owned, closed on return) that can hold
// objects, sorted the way their keys sort: an object by its name, a directory by its
// name + "/". An entry whose "obj.meta" could only be reached by leaving the directory (a
// symbolic link out of it) is left out. So "a-c" (0x2D) comes before the keys
// below "a/" (0x2F), which come before "a0" (0x30), as whole keys compare byte by byte.
// Entries that are neither an object nor a directory (plain files) are left out.
WalkListing list_walk_level(int dir_fd);

// Whether `a` sorts before `b` as their keys do: an object by its name, a directory by
// its name + "/". Every entry's key sorts at or after its bare name.
bool walk_key_less(const WalkItem& a, const WalkItem& b);

// Whether the key of `a` sorts before the bare `name` (at or before every key of the
// entry `name`).
bool walk_key_before(const WalkItem& a, std::string_view name);

// For a walk that classifies only the entries it reaches (by reading their records), and
// puts in order only the names it reaches: the valid UTF-8 names of the directory open as
// `dir_fd` (borrowed, left open) that `keep` accepts, in the order the directory yields
// them, none of them probed.
ListResult list_walk_names(int dir_fd, const std::function<bool(std::string_view)>& keep);

}  // namespace zendrova_io::local_fs
