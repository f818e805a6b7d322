#pragma once

// Power cuts under local disks, for programs linked with zv_io_local_fs_power_cut (the
// local disk whose every file-system call goes through this recorder).
//
// While recording, every step by which a disk changes what it stores is numbered and
// logged: a file created or truncated, a write, a rename, a hard link, a removal, a
// directory made, a sync. Files and directories are followed by identity (a rename or a
// hard link keeps it, a creation makes a new one), and each keeps what a power cut would
// leave of it:
//  - a file, its content as of its last sync (none before the first: empty), or empty
//    from a truncation on, which a journaling file system makes durable at once;
//  - a directory, its entries as of its last sync (none before the first: empty).
// So a cut drops every write not covered by a sync of its file, and every creation,
// rename or removal not covered by a sync of its directory. A rename is atomic across a
// cut, as journaling file systems make it: it stands once the directory it moved into is
// synced (the entry then is no longer where it was), and a sync of only the directory it
// left loses the entry. A name a hard link made stands beside the file's other names once
// its directory is synced. What the roots held when recording started counts as synced.
//
// Process-wide; the recorder itself is thread-safe, but the steps only have a meaning in
// the order one thread issues them: record the disks of one runtime thread.
#include <cstdint>
#include <string>
#include <vector>

namespace zendrova_io::testing::power_cut {

// Starts recording the disks at `roots` (existing directories), dropping an earlier
// recording. No step is recorded yet.
void start(const std::vector<std::string>& roots);

// Stops recording: from now on the calls only pass through. What was recorded stays.
void stop();

// The number of steps recorded so far.
uint64_t steps();

// The steps that were syncs, ascending: a cut changes what it leaves only at these.
std::vector<uint64_t> sync_steps();

// Steps `from` to `to` (both included, 1-based), one line each ("17 rename /a -> /b").
std::string describe(uint64_t from, uint64_t to);

// A text that is the same for two steps exactly when cuts right after them leave the same
// disks (without writing them).
std::string fingerprint(uint64_t step);

// Writes to `out_roots[i]` (directories that must not exist yet) what root i of the last
// recording holds after a power cut right after step `step` (0: before the first).
void rebuild(uint64_t step, const std::vector<std::string>& out_roots);

}  // namespace zendrova_io::testing::power_cut
