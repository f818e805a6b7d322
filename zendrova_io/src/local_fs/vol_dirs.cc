#include "local_fs/vol_dirs.h"

#include <errno.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace zendrova_io::local_fs {

Result<std::shared_ptr<VolumeChanges>, IoError> VolumeChanges::for_disk(int root_fd) {
    struct stat st;
    if (::fstat(root_fd, &st) != 0) return unexpected(IoError::from_errno(errno));
    // Every backend of the process on this disk finds the same counter here.
    static std::mutex counters_mu;
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<VolumeChanges>> counters;
    std::lock_guard<std::mutex> lk(counters_mu);
    std::erase_if(counters, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<VolumeChanges>& slot = counters[{st.st_dev, st.st_ino}];
    if (std::shared_ptr<VolumeChanges> counter = slot.lock()) return counter;
    auto counter = std::make_shared<VolumeChanges>();
    slot = counter;
    return counter;
}

std::shared_ptr<const Fd> VolumeDirs::find(const std::string& volume) {
    const uint64_t now = changes_->now();
    if (now != seen_) {
        kept_.clear();
        seen_ = now;
        return nullptr;
    }
    auto it = kept_.find(volume);
    return it == kept_.end() ? nullptr : it->second;
}

void VolumeDirs::keep(const std::string& volume, std::shared_ptr<const Fd> fd, uint64_t mark) {
    // Opened under an older count: the volume may have moved between the count and the
    // open, so the descriptor may name a directory in the trash.
    if (mark != changes_->now()) return;
    if (mark != seen_) {
        kept_.clear();
        seen_ = mark;
    }
    if (kept_.size() >= kMaxKept && !kept_.contains(volume)) kept_.erase(kept_.begin());
    kept_.insert_or_assign(volume, std::move(fd));
}

}  // namespace zendrova_io::local_fs
