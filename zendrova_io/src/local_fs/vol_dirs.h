#pragma once

#include "zendrova_io/error.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/io.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

// The volume directories one backend keeps open, so that a read of an object's metadata
// resolves only the object's part of its path.
//
// Sound only because the node holds its data directories alone (the ".zendrova.lock" it
// takes at start): every removal or creation of a volume then goes through this process,
// and counts in the disk's change counter, which every backend of the process on the disk
// shares. A descriptor kept is used only while the counter is where it was before the
// descriptor was opened, so a volume moved to the trash or made again is opened afresh by
// the next read of any backend. A change behind the process's back (a disk wiped under it)
// is the caller's to notice: a read through a kept descriptor that finds nothing must open
// the volume again (forget) and try once more.
namespace zendrova_io::local_fs {

// The count of volume removals and creations of one disk, shared by the process's backends
// of that disk (found by the root's device and inode, like PlaceLocks).
class VolumeChanges {
public:
    // Errors: the fstat of `root_fd` failing, as Io.
    static Result<std::shared_ptr<VolumeChanges>, IoError> for_disk(int root_fd);

    uint64_t now() const { return count_.load(std::memory_order_acquire); }
    // Called after a volume was removed or made (or either was tried): descriptors opened
    // before are no longer used.
    void changed() { count_.fetch_add(1, std::memory_order_acq_rel); }

private:
    std::atomic<uint64_t> count_{0};
};

// One backend's kept descriptors (O_PATH) of volume directories. Belongs to the backend's
// runtime thread. A descriptor handed out stays open while its holder has it, even when the
// cache drops it meanwhile.
class VolumeDirs {
public:
    // At most this many volumes are kept; a new one beyond displaces another.
    static constexpr std::size_t kMaxKept = kKeptVolumeDirs;

    explicit VolumeDirs(std::shared_ptr<VolumeChanges> changes) : changes_(std::move(changes)) {}

    // The kept descriptor of `volume`, or null when there is none or the disk's volumes
    // changed since it was opened (then every kept one is dropped).
    std::shared_ptr<const Fd> find(const std::string& volume);

    // The disk's change count, to be read before opening a volume and passed to keep.
    uint64_t before_open() const { return changes_->now(); }

    // Keeps `fd`, the volume's descriptor opened after `before_open` returned `mark`;
    // unless the volumes changed since, when it is used once and not kept.
    void keep(const std::string& volume, std::shared_ptr<const Fd> fd, uint64_t mark);

    // Drops the kept descriptor of `volume`, if any.
    void forget(const std::string& volume) { kept_.erase(volume); }

    // Records a removal or creation of a volume of this disk (see VolumeChanges::changed).
    void changed() { changes_->changed(); }

    std::size_t size() const { return kept_.size(); }

private:
    std::shared_ptr<VolumeChanges> changes_;
    uint64_t seen_ = 0;  // the change count that every kept descriptor was opened under
    std::unordered_map<std::string, std::shared_ptr<const Fd>> kept_;
};

}  // namespace zendrova_io::local_fs
