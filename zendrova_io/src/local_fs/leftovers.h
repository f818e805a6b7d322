#pragma once

#include "zendrova_io/runtime/task.h"

#include <string>
#include <string_view>
#include <vector>

// What a key's directory in a bucket volume may hold besides what its records name, and
// who removes it.
//
// A crash leaves, in the directory of the key it was writing:
//  - a commit's new backup under its temporary name (".obj.meta.bkp.<32 hex>.tmp"), or the
//    backup it replaced, kept there until the commit is done;
//  - a data directory no record names: a commit cut after it moved the version's data in
//    and before its record (the data arrives first), a completion's links likewise, or
//    the data directory of a version a commit replaced, which only "obj.meta.bkp" names
//    until the next commit replaces the backup;
//  - such data directories with no record at all, when the cut commit would have made the
//    key's object.
// The owner of all of it is the key's next write, under the key's place and its lock,
// which no other writer of the key passes on this disk at the same time: a commit, a
// delete or a take-back.
//
// What may go, and when. Reads elect a version from the disks' records and then read its
// shards, at the record's data directory, on every disk of the set, also on a disk whose
// record lags behind; the settling takes back a cut commit from the records and the
// backups alone, and never completes one. So:
//  - a temporary backup belongs to a commit that died, gave up, or runs under a lock that
//    this disk's table no longer holds (the table holds one grant of a key at a time, and
//    the write cleaning holds it): that commit asks its lock again under the key's place
//    before it puts its backup in place, and fails there. Nothing else reads such a file.
//    It goes at once. (A disk without a lease table, or a write without a lock, relies on
//    the engine's lock alone, as for everything else.)
//  - a data directory that neither "obj.meta" nor "obj.meta.bkp" names holds at most a
//    shard of a version this disk has no record of: one that a commit cut before its
//    record here, or one whose record a commit here replaced since. The first was never
//    acknowledged (a write is acknowledged only once every disk of the set has committed
//    it), and where the settling keeps it, a read quorum of disks holds its record, each
//    with its own shard beside it (data before record, in one directory synced once): the
//    shard here is a surplus one. The second was superseded by a commit the settling left
//    in place. Nothing restores a record naming either: a take-back restores the backup,
//    which is named. A commit answers them rather than removing them, and its caller
//    removes them once the commit is acknowledged, as it removes the data directory of
//    the version the commit replaced: from then on every disk of the set holds the new
//    record, and nothing the commit superseded is read again. A take-back, which ends a
//    write that did not take effect and has no acknowledgement to wait for, and a delete
//    of a key without a record (whose data goes with the key) remove them under the
//    place.
// Only directories named as data directories count. Where the key has a record, or a
// commit is making it one (its place check found no object below the key), no object lies
// below the key, and every such directory is the key's. Where it has none, its directory
// may also be the way to keys below it: a delete takes only directories that hold nothing
// but plain files other than "obj.meta".
// In a system volume, whose keys nest and whose writes take neither the key's place nor a
// write lock on the disk, a commit removes only the temporary backups in its key's
// directory: no other file is written under that name.
namespace zendrova_io::local_fs {

// The entries of a key's directory, by what the disk's writes make of them.
struct KeyDirEntries {
    int err = 0;            // 0, or the errno that ended the listing (nothing else set)
    bool has_meta = false;  // "obj.meta" is there
    std::vector<std::string> data_dirs;     // directories named as data directories
    std::vector<std::string> temp_backups;  // ".obj.meta.bkp.<32 hex>.tmp" files
    std::vector<std::string> files;         // every other plain file ("obj.meta.bkp"...)
    bool other_dirs = false;  // another directory (or symbolic link): a key below, perhaps
};

// Lists the directory open as `dir_fd` (borrowed; read from its current position, so one
// whose entries were not read yet) with getdents64 called directly, not through the
// ring: it is meant for a key's directory that the caller has just looked up or changed,
// whose few entries are in memory. With `probe`, a data directory that holds "obj.meta"
// or a directory (a key below, or the way to one) counts as another directory, at the
// cost of opening and listing each. Blocking; touches nothing but the file system.
KeyDirEntries list_key_dir(int dir_fd, bool probe);

// Keeps of `listed` (a listing of the directory open as `dir_fd`, with `probe`) only what
// still holds: nothing at all when "obj.meta" is there now, else the data directories
// that still hold nothing but plain files other than "obj.meta". For a delete, which
// lists before it takes the key's place and checks again under it. Blocking.
void recheck_key_dir(int dir_fd, KeyDirEntries* listed);

// Whether `name` is that of a commit's backup under its temporary name.
bool is_temp_backup_name(std::string_view name);

// Removes from `dirs` every data directory that a version of the "obj.meta.bkp" in the
// directory `dir_fd` (borrowed) names; with no backup there, `dirs` stays as it is. A
// backup that cannot be read or decoded empties `dirs`: what it names is then unknown.
// Suspends.
Task<void> drop_named_by_backup(int dir_fd, std::vector<std::string>* dirs);

// Removes `name` from `dirs` where it is there.
void drop_name(std::string_view name, std::vector<std::string>* dirs);

}  // namespace zendrova_io::local_fs
