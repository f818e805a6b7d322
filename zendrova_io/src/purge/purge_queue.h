#pragma once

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

    size_t size() const;

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> items_;
    std::set<std::string> rescan_dirs_;
};

// Removes the tree at `path` without following symbolic links: a directory with all its
// content, a symbolic link itself (not its target), a plain file. Returns 0 or the errno
// of the first failure (ENOENT when `path` does not exist).
int remove_tree(const std::string& path);

// Lists `dir` and offers every entry, as dir + "/" + name, to `queue`. Returns false when
// the directory cannot be listed. Entries refused by a full queue are remembered for a
// later sweep and warned about.
bool sweep_dir(PurgeQueue& queue, const std::string& dir);

// One turn of the worker: removes `path` (a missing path is silent, any other failure is
// the warning "purge failed"), then, when the queue has drained, sweeps the trash
// directories whose entries were refused while it was full.
void purge_one(PurgeQueue& queue, const std::string& path);

// The worker thread's body: purge_one for every queued path, forever.
[[noreturn]] void worker_loop(PurgeQueue& queue);

}  // namespace zendrova_io::purge
