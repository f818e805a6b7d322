#pragma once

// What tells an unfinished commit apart from any other disagreement of an erasure set's
// disks: the election's first look at the records it had, and the comparison of version
// records that the repair's closer look uses too.

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/types.h"
#include "zendrova_storage/engine.h"
#include "zendrova_storage/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_storage {

// Whether two records are copies of one version: they agree on every field a decoder
// relies on (same_decode_contract) and name the same data directory. Pure.
bool same_version(const zendrova_io::FileInfo& a, const zendrova_io::FileInfo& b);

// Whether an election that chose nothing may have met one version and its unfinished
// successor: every disk that could be reached answered with a record (`errors[i]` null
// where `records[i]` is set), and the records are copies of exactly two versions. Pure.
bool two_versions(const std::vector<const zendrova_io::FileInfo*>& records,
                  const std::vector<const zendrova_io::IoError*>& errors);

// Whether the disks' answers may be the states that several commits, each cut before it
// reached every disk, left one after another (see plan_chain): every disk of the set told
// what it holds (`errors[i]` null where `records[i]` is set, or "not found": the disk holds
// no object), at least one holds a record, and the answers show more than one state, a
// disk without a record counting as the state "no object". Pure.
bool several_states(const std::vector<const zendrova_io::FileInfo*>& records,
                    const std::vector<const zendrova_io::IoError*>& errors);

// several_states over the disks' answers for the key's newest version (read_version, one
// per disk of the set, in set order), as a write's probe reads them. Pure.
bool several_states(
    const std::vector<zendrova_io::Result<zendrova_io::FileInfo, zendrova_io::IoError>>& newest);

// True for a disk's answer about a key that tells nothing of what the disk holds: any
// error but "not found" (the key, its version or its bucket missing there), such as an
// unreachable disk, an I/O error, the process out of descriptors or a damaged record.
bool cannot_tell(const zendrova_io::IoError& error);

// two_versions over the disks' answers for the key's newest version (read_version, one
// per disk of the set, in set order): whether they may be one version and its unfinished
// successor, which repair_split would take back. Pure.
bool unfinished_commit(
    const std::vector<zendrova_io::Result<zendrova_io::FileInfo, zendrova_io::IoError>>& newest);

// unfinished_commit as a write asks it, over the disks that could tell: every disk whose
// answer cannot_tell counts for neither state, as an unreachable one does, so that a disk
// that could not answer never hides an unfinished commit the others show. Pure.
bool unfinished_commit_among_answers(
    const std::vector<zendrova_io::Result<zendrova_io::FileInfo, zendrova_io::IoError>>& newest);

// One disk's metadata of a key as the repair reads it under the key's lock: its versions,
// newest first, and "obj.meta.bkp" (the record before the last commit that replaced a
// version there) when the disk holds one that decodes.
struct KeyState {
    std::vector<zendrova_io::FileInfo> versions;
    std::optional<std::vector<zendrova_io::FileInfo>> backup;
};

// One disk's take-back of one commit, as undo_commit_on carries it out.
struct TakeBack {
    size_t disk = 0;               // position in the set
    zendrova_io::FileInfo record;  // the disk's own record of the version the commit made
    zendrova_io::CommitEffect effect = zendrova_io::CommitEffect::Replaced;
};

// The settling of a key whose disks hold several states, each newer state one commit's
// step from the one before: `disks` is every disk of the set (in set order), each of which
// told its state; a disk with no version holds "no object", the oldest state of all. The
// states chain when, ordered from the oldest, every disk of each newer state shows that
// step from the one before on its own (successor: one version added, or one replaced with
// the state before kept as the disk's backup), and no disk shows a step to any other state;
// the oldest state that holds a version sits on "no object", and its disks step back to
// that only where the commit created the object (one version, and no backup of a version
// with its id). Disks of "no object" are never taken back. From the newest state down, a
// state goes when more disks than `parity` (or the states' versions' own parity, where
// higher) hold older states, disks of "no object" among them: an acknowledged version
// reached every disk, so at most that many can lag behind it. Two rules stop the descent,
// since that premise fails where disks were replaced (a blank disk cannot be told from one
// that never saw a commit): a state that reads (the disks whose newest version is its own
// reach the election's quorum for it, n - its parity, or n - n / 2 for an empty version or
// a delete marker) is never taken back; and the oldest state that holds a version goes to
// no object only where the disks without a record are n - `parity` or more (the higher
// parity as above), a read quorum of their own. A state that goes leaves its disks (those
// taken back to it by the step before among them) holding what their own backups give
// back, and they count as holding the state before for the next step. The plan stands only
// when every disk of a state that goes can take it back so and it ends either with every
// disk holding no object (the key reads as missing) or with one state held by a read
// quorum of disks (as the election counts it, fewer disks without a record than it takes
// for a missing key), the rest holding older ones; otherwise (the descent stopped by a rule
// on a state below its read quorum among them), and for states that do not chain, it is
// empty, and every disk keeps what it holds.
// Returns the take-backs in rounds, newest state first: the take-backs of a round are on
// distinct disks, and a round may begin only once every take-back before it succeeded.
// Empty as well when nothing is to be taken back. Pure.
std::vector<std::vector<TakeBack>> plan_chain(const std::vector<KeyState>& disks, size_t parity);

// What repair_split left of the key.
struct SplitRepairOutcome {
    // Empty when the key holds no unfinished commit that the repair could take back any
    // more: every disk told its state and every take-back it planned happened (or there was
    // none to make). Otherwise why the key may still hold one: the lock (not taken, or lost
    // before the take-back began), or the lowest disk whose state could not be read, or
    // whose take-back failed (refused by its lock table, LockNotHeld, or any other error),
    // as settle_failure words it.
    std::optional<StorageError> unsettled;
};

// Under `held` or the key's lock "obj:" + bucket + "/" + key (taken here with the usual
// time limit; without it nothing is done), reads the metadata of bucket/key on every disk
// of `disks` (its set, in set order) again and takes back a commit that reached some of
// them only, in the two shapes Engine::read_with_consensus names: only when more disks
// than the set's parity count (or the versions', where higher) hold the older state, and
// the newer state does not read (its copies, with the disks that did not answer, short of
// the election's quorum for it); disks that are unreachable or answer with an error other
// than "not found" count for neither state and are left as they are. Otherwise, when every
// disk told its state, it carries out plan_chain, round after round, and stops after a
// round where a take-back was refused or failed. Neither removes a version that reads, nor
// erases a key unless its disks without a record make a read quorum: where no plan stands
// the key reads as the election votes (missing where at least half the set's disks hold no
// record, else unavailable), and every record stays. Logs one INFO line naming the disks
// where a commit was taken
// back, and one naming those that refused or failed their take-back.
// Readers may ignore the outcome (the next reader settles what is left); a writer commits
// only over a key the outcome calls settled.
// REQUIRES: `held`, when given, is the caller's lock on this key; without it the caller
// holds no lock on this key. Suspends; never fails.
zendrova_io::Task<SplitRepairOutcome> repair_split(Engine& engine, std::vector<BackendRef> disks,
                                                   std::string bucket, std::string key,
                                                   const LockGuard* held);

}  // namespace zendrova_storage
