#include "zendrova_io/purge.h"

#include "purge/purge_log.h"
#include "purge/purge_queue.h"
#include "zendrova_io/runtime/descriptors.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zendrova_io::purge {

PurgeQueue::Push PurgeQueue::try_push(std::string&& path) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_) {
        // Remember where the refused entry lives: once the backlog is gone the worker
        // lists that directory again, so a burst of deletions does not leave the trash
        // filled until the next start.
        std::string dir = path;
        size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash == 0 ? 1 : slash);
        rescan_dirs_.insert(std::move(dir));
        return Push::Full;
    }
    items_.push_back(std::move(path));
    lock.unlock();
    cv_.notify_one();
    return Push::Queued;
}

std::string PurgeQueue::pop_wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    std::string out = std::move(items_.front());
    items_.pop_front();
    return out;
}

bool PurgeQueue::try_pop(std::string& out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
}

std::vector<std::string> PurgeQueue::take_rescan_dirs_if_idle() {
    std::lock_guard lock(mu_);
    if (!items_.empty() || rescan_dirs_.empty()) return {};
    std::vector<std::string> dirs(rescan_dirs_.begin(), rescan_dirs_.end());
    rescan_dirs_.clear();
    return dirs;
}

void PurgeQueue::rescan_later(std::string dir) {
    std::lock_guard lock(mu_);
    rescan_dirs_.insert(std::move(dir));
}

size_t PurgeQueue::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

namespace {

// nftw reports through a plain function; the purge thread is the only remover, but tests
// call remove_tree from their own threads, hence thread_local.
thread_local int t_remove_errno = 0;

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    int rc = 0;
    switch (type) {
        case FTW_DP:
            rc = ::rmdir(path);
            break;
        case FTW_F:
        case FTW_SL:
        case FTW_SLN:
            rc = ::unlink(path);
            break;
        case FTW_DNR:
        case FTW_NS:
        default:
            // An unreadable directory or an entry whose metadata cannot be read: nothing
            // below it can be removed, so the whole removal fails.
            t_remove_errno = errno != 0 ? errno : EACCES;
            return 1;
    }
    if (rc != 0 && errno != ENOENT) {
        t_remove_errno = errno;
        return 1;
    }
    return 0;
}

}  // namespace

int remove_tree(const std::string& path, int max_open) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        // A symbolic link goes itself, never its target; a plain file in the trash is
        // removed as well, or it would be queued again at every start.
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    }
    t_remove_errno = 0;
    errno = 0;
    // FTW_PHYS: never follow symbolic links; FTW_DEPTH: children before their directory.
    int rc = ::nftw(path.c_str(), remove_entry, std::max(max_open, 1), FTW_PHYS | FTW_DEPTH);
    if (rc == 0) return 0;
    if (rc == 1) return t_remove_errno;
    return errno != 0 ? errno : EIO;
}

bool sweep_dir(PurgeQueue& queue, const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) break;  // end, or an entry that failed while being listed
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + std::string(name);
        if (queue.try_push(std::move(path)) == PurgeQueue::Push::Full) warn_queue_full(path);
    }
    ::closedir(d);
    return true;
}

namespace {

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

Purged purge_one(PurgeQueue& queue, const std::string& path) {
    // The removal's directories (and a sweep's one) count in the budget that requests are
    // admitted against, so the purge never takes the descriptors a request was promised.
    const int max_open =
        static_cast<int>(std::min<std::size_t>(kRemoveTreeDescriptors, descriptor_budget()));
    std::optional<DescriptorGrant> grant = DescriptorGrant::try_take(max_open);
    if (!grant) return Purged::Later;
    int err = remove_tree(path, max_open);
    if (out_of_descriptors(err)) return Purged::Later;
    // The same trash entry may be queued twice (every runtime sweeps every disk at
    // start); the second removal finds nothing, which is not worth a word.
    if (err != 0 && err != ENOENT) warn_purge_failed(path, err);
    for (std::string& dir : queue.take_rescan_dirs_if_idle()) {
        if (!sweep_dir(queue, dir) && out_of_descriptors(errno)) queue.rescan_later(std::move(dir));
    }
    return Purged::Done;
}

void worker_loop(PurgeQueue& queue) {
    for (;;) {
        std::string path = queue.pop_wait();
        std::chrono::milliseconds wait = kRetryFirstWait;
        while (purge_one(queue, path) == Purged::Later) {
            std::this_thread::sleep_for(wait);
            wait = std::min(wait * 2, kRetryLongestWait);
        }
    }
}

namespace {

// The process-wide queue; set once by init_purge_worker and kept for the life of the
// process (the worker thread refers to it until the process ends).
std::atomic<PurgeQueue*> g_queue{nullptr};
std::once_flag g_init_once;

void* worker_main(void* arg) { worker_loop(*static_cast<PurgeQueue*>(arg)); }

void spawn_worker(PurgeQueue* queue) {
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc == 0) rc = ::pthread_attr_setstacksize(&attr, kPurgeThreadStackBytes);
    if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, worker_main, queue);
    ::pthread_attr_destroy(&attr);
    // Named by its creator, so the name is in place when init_purge_worker returns; the
    // handle stays valid because the worker never exits.
    if (rc == 0) ::pthread_setname_np(thread, "quib-purge");
    if (rc != 0) {
        std::fprintf(stderr, "spawn quib-purge thread: %s (os error %d)\n", ::strerror(rc), rc);
        std::abort();
    }
}

}  // namespace

void init_purge_worker() {
    std::call_once(g_init_once, [] {
        // Owned by the process: the detached worker uses it until the process ends.
        auto* queue = new PurgeQueue(kPurgeQueueCapacity);
        spawn_worker(queue);
        g_queue.store(queue, std::memory_order_release);
    });
}

void try_enqueue(std::string path) {
    PurgeQueue* queue = g_queue.load(std::memory_order_acquire);
    if (queue == nullptr) {
        warn_not_initialised(path);
        return;
    }
    if (queue->try_push(std::move(path)) == PurgeQueue::Push::Full) warn_queue_full(path);
}

void register_drive(const std::string& trash_dir) {
    PurgeQueue* queue = g_queue.load(std::memory_order_acquire);
    if (queue == nullptr) {
        // Without a worker every entry would only be warned about; list them anyway so
        // that the warning names each one, as try_enqueue does.
        DIR* d = ::opendir(trash_dir.c_str());
        if (d == nullptr) return;
        while (struct dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            warn_not_initialised(trash_dir + "/" + std::string(name));
        }
        ::closedir(d);
        return;
    }
    sweep_dir(*queue, trash_dir);
}

}  // namespace zendrova_io::purge
