#include "zendrova_io/local_fs.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace zendrova_io {

namespace {

// The entries held by the process's writers, with how many writers hold each (a write
// may hold one entry through several files).
struct Holds {
    std::mutex mu;
    std::unordered_map<std::string, size_t> count;
};

Holds& holds() {
    static Holds* h = new Holds;  // never destroyed: writers may outlive main
    return *h;
}

}  // namespace

StagingHold::StagingHold(std::string entry) : entry_(std::move(entry)) {
    if (entry_.empty()) return;
    std::lock_guard lock(holds().mu);
    ++holds().count[entry_];
}

StagingHold& StagingHold::operator=(StagingHold&& o) noexcept {
    if (this != &o) {
        release();
        entry_ = std::move(o.entry_);
        o.entry_.clear();
    }
    return *this;
}

void StagingHold::release() {
    if (entry_.empty()) return;
    std::lock_guard lock(holds().mu);
    auto it = holds().count.find(entry_);
    if (it != holds().count.end() && --it->second == 0) holds().count.erase(it);
    entry_.clear();
}

bool StagingHold::held(const std::string& entry) {
    std::lock_guard lock(holds().mu);
    return holds().count.contains(entry);
}

}  // namespace zendrova_io
