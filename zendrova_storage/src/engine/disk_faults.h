#pragma once

// What the engine says when a request fails because of one disk: a WARN naming the disk,
// held to one per disk a minute on each runtime (a failing disk fails every request that
// needs it, and the log must stay readable), and the error a client gets when a write
// cannot reach a volume on a disk it needs.

#include "zendrova_io/backend.h"
#include "zendrova_io/error.h"
#include "zendrova_io/stream/byte_stream.h"
#include "zendrova_storage/ec/ec_read_stream.h"
#include "zendrova_storage/error.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zendrova_storage {

// The per-disk rate limit of the WARN: the first fault of a disk is logged, then at most
// one a `period`; a logged line carries how many were held back since the last one.
class DiskFaultLimiter {
public:
    explicit DiskFaultLimiter(std::chrono::steady_clock::duration period) : period_(period) {}

    // nullopt when the fault of `disk` at `now` is held back; otherwise the number of its
    // faults held back since its last logged one.
    std::optional<size_t> admit(const std::string& disk, std::chrono::steady_clock::time_point now);

private:
    struct Entry {
        std::chrono::steady_clock::time_point logged;
        size_t held_back = 0;
    };
    std::chrono::steady_clock::duration period_;
    std::unordered_map<std::string, Entry> disks_;
};

// True for an answer that says the disk could not do its part (an operating-system error,
// a time-out, a damaged record), as opposed to an answer about the object or bucket
// (not found, no such version) that a sound disk gives too, one about this process
// (out of descriptors, or stalled so long that the disk's node gave up on the call:
// is_stalled_here), one about the disk's node (down or restarting: is_peer_gone), one
// about the request (cancelled by its caller, as when its client went away:
// IoError::cancelled), or one about a name too long for the disk's file system (the
// request's fault, not the disk's). A remote disk's time-out is its fault: a disk that
// hangs shows so through a node that answers. A local disk failing with a connection's
// error (a network or FUSE file system whose own connection died) is at fault too.
bool is_disk_fault(const zendrova_io::IoError& error);

// True for a failure to reach a disk at all (a remote disk's node refused or dropped the
// connection, or did not answer in time, or gave up on the call because this node
// stalled; or a local disk's file system lost its own connection), as opposed to an
// answer the disk gave. A call its caller cancelled is not one: it says nothing of the
// node. Whose fault it is, is_peer_gone and is_node_unreachable tell.
bool is_unreachable(const zendrova_io::IoError& error);

// True for the part of is_unreachable that says a remote disk's node is not there: the
// client of that node reported that it refused or dropped the connection, as a node that
// is down or restarting does (zendrova_io::OsError::from_peer). Every disk of that node
// fails alike, and none of them is at fault. A local disk's file system failing with the
// same kinds is not one.
bool is_peer_gone(const zendrova_io::IoError& error);

// True for the part of is_unreachable that is about a remote disk's node rather than the
// disk: is_peer_gone, a call the node did not answer in time (as its client reported it),
// or one it gave up on because this node stalled (is_stalled_here).
bool is_node_unreachable(const zendrova_io::IoError& error);

// True for a call a remote disk's node gave up on because this node stalled past the
// node's time limits (a body that stopped coming, a token sent after its window): IoError
// Io of kind Stalled. Neither that node nor its disk is at fault, and nothing was done.
bool is_stalled_here(const zendrova_io::IoError& error);

// True for the platform's "file name too long": a key a disk cannot name.
bool is_name_too_long(const zendrova_io::IoError& error);

// Logs that the disk labelled `disk` failed `during` (e.g. "commit") of `bucket`/`key` with
// `error`, through this thread's limiter; nothing when the process was out of descriptors,
// the request was cancelled, this node stalled (is_stalled_here: the remote disk's client
// logs that as this node's stall), or the disk's node is down or restarting
// (is_peer_gone).
void warn_disk_fault(const std::string& disk, const zendrova_io::IoError& error,
                     std::string_view during, std::string_view bucket, std::string_view key);

// warn_disk_fault for an answer that is the disk's own fault (is_disk_fault), and not the
// disk's node out of reach (is_node_unreachable): the request's own answer says then that a
// disk cannot be reached. A local disk's file system that lost its connection is logged.
void warn_if_disk_at_fault(const std::string& disk, const zendrova_io::IoError& error,
                           std::string_view during, std::string_view bucket, std::string_view key);

// The error of a write of `bucket`/`key` that failed with `error` from one of its disks,
// after the bucket was found to exist: a volume missing on a disk is that disk's fault
// (InsufficientOnlineDrives naming the volume, and the disk's position in the set when
// known; the client is told no server path), never a missing bucket; an unreachable disk
// is InsufficientOnlineDrives too (a write needs every disk of its set), saying so when
// its node gave up on this node's stall; a name too long for the disk is KeyTooLong;
// every other answer is kept whole.
StorageError write_failure(zendrova_io::IoError error, const std::string& bucket,
                           const std::string& key, std::optional<size_t> position = std::nullopt);
// The same for an engine error: its disk error translated, every other kind kept.
StorageError write_failure(StorageError error, const std::string& bucket, const std::string& key);

// The error of a write of `bucket`/`key` that does not commit because its key is not
// settled (see Engine::check_key_nesting): the disk at `position` in the set answered
// `error` when asked what it holds of the key, or when asked to take an unfinished commit
// back. A disk whose lock table refused (LockNotHeld: the key is another writer's there)
// is LockLost; the process out of descriptors keeps its error (the node is busy, not a
// disk); a volume missing on the disk, or a disk that cannot be reached, is
// write_failure's InsufficientOnlineDrives; every other answer (an I/O error, a damaged
// record) is InsufficientOnlineDrives naming the disk's position too. Each is retryable:
// nothing was changed that the key's next writer or reader does not settle.
StorageError settle_failure(zendrova_io::IoError error, const std::string& bucket,
                            const std::string& key, size_t position);

// write_failure for an answer of `disk`, at `position` in the set, logged as that disk's
// fault.
StorageError write_disk_failure(const zendrova_io::StorageBackend& disk, size_t position,
                                zendrova_io::IoError error, std::string_view during,
                                const std::string& bucket, const std::string& key);

// Logs every failed answer of `results` (one per disk of `disks`, in set order) as a
// fault of its disk.
void warn_failed_disks(const std::vector<BackendRef>& disks,
                       const std::vector<zendrova_io::Result<void, zendrova_io::IoError>>& results,
                       std::string_view during, std::string_view bucket, std::string_view key);

// `sink`, a shard file being written on `disk`, whose failed writes and finish are logged
// as faults of that disk during the write of `bucket`/`key`; results pass unchanged.
zendrova_io::ByteSinkPtr report_sink_faults(zendrova_io::ByteSinkPtr sink,
                                            const zendrova_io::StorageBackend& disk,
                                            std::string bucket, std::string key);

}  // namespace zendrova_storage
