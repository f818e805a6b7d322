#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Internals of the purge worker, visible to its tests.
namespace zendrova_io::purge {

// A bounded first-in first-out queue of paths for many producers and one consumer.
// try_push never waits for room: a full queue refuses the path and remembers the path's
// directory, so that the consumer can sweep that directory again once it has caught up.
// The mutex is held only for a push or a pop, never across a removal.
class PurgeQueue {
public:
    explicit PurgeQueue(size_t capacity) : capacity_(capacity) {}

    enum class Push { Queued, Full };

    // Queues `path` (moved from), or refuses it when `capacity` paths are waiting (Full;
    // `path` is then left as it was).
    Push try_push(std::string&& path);

    // The oldest path; waits while the queue is empty.
    std::string pop_wait();

    // The oldest path, if any; never waits.
    bool try_pop(std::string& out);

    // When the queue is empty, hands over (and forgets) the directories whose entries
    // were refused since the last call; otherwise returns nothing, so a sweep never
    // competes with a backlog.
    std::vector<std::string> take_rescan_dirs_if_idle();

    // Remembers `dir` for the next sweep, as a refused entry would (a sweep that found
    // no descriptor to list it).
    void rescan_later(std::string dir);

    size_t size() const;

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> items_;
    std::set<std::string> rescan_dirs_;
};

// The most directories one removal holds open at once.
inline constexpr int kRemoveTreeDescriptors = 16;

// How long the worker waits before it tries a path again that found no descriptor, at
// first and at most (the wait doubles while the descriptors stay short).
inline constexpr std::chrono::milliseconds kRetryFirstWait{10};
inline constexpr std::chrono::milliseconds kRetryLongestWait{1000};

// Removes the tree at `path` without following symbolic links: a directory with all its
// content, a symbolic link itself (not its target), a plain file, holding at most
// `max_open` (at least 1) directories open at once. Returns 0 or the errno of the first
// failure (ENOENT when `path` does not exist).
int remove_tree(const std::string& path, int max_open = kRemoveTreeDescriptors);

// Lists `dir` and offers every entry, as dir + "/" + name, to `queue`. Returns false when
// the directory cannot be listed. Entries refused by a full queue are remembered for a
// later sweep and warned about.
bool sweep_dir(PurgeQueue& queue, const std::string& dir);

// What became of a path that purge_one was given.
enum class Purged {
    // Removed, found missing, or failed with the warning "purge failed".
    Done,
    // Not removed, or only in part, for want of descriptors: the process's descriptor
    // budget had no room for the removal, or the system refused one (EMFILE, ENFILE).
    // That is the process's condition, not the path's: the path is to be tried again.
    Later,
};

// One turn of the worker: removes `path` holding its descriptors within the process's
// descriptor budget (a missing path is silent, any other failure but a lack of
// descriptors is the warning "purge failed"), then, when the queue has drained, sweeps
// the trash directories whose entries were refused while it was full.
Purged purge_one(PurgeQueue& queue, const std::string& path);

// The worker thread's body: purge_one for every queued path, forever; a path that is to
// be tried later is tried again after a wait that grows from kRetryFirstWait to
// kRetryLongestWait, before any path behind it.
[[noreturn]] void worker_loop(PurgeQueue& queue);

}  // namespace zendrova_io::purge
