#pragma once

#include <cstddef>
#include <string>

// The trash purge worker: one background thread per process, "quib-purge", that removes
// what the local disks moved into their trash directories. A deletion on a runtime thread
// costs one rename into the trash and one non-blocking hand-over of the new path; the
// recursive removal happens here, off the event loops.
//
// The worker is fed by a bounded queue of kPurgeQueueCapacity paths. A path that does not
// fit is dropped with a warning and stays in the trash: the worker sweeps that trash
// directory again once its queue has drained, and every backend opened on the disk sweeps
// it at start-up (register_drive).
//
// A removal holds its directories within the process's descriptor budget (descriptors.h).
// One that finds no room there, or that the system refuses a descriptor, is not a
// failure: the worker tries the same path again after a growing wait.
namespace zendrova_io::purge {

inline constexpr size_t kPurgeQueueCapacity = 65536;
inline constexpr size_t kPurgeThreadStackBytes = 262144;

// Starts the worker thread and installs the process-wide queue, once per process; every
// later call (also concurrent ones) returns after that one initialisation and does
// nothing. Thread-safe. A thread that cannot be started ends the process with
// "spawn quib-purge thread" and the system's error. The thread is detached and never
// stopped; it ends with the process.
void init_purge_worker();

// Offers `path` (an entry directly inside a trash directory) to the worker without
// waiting; reports nothing to the caller. Before init_purge_worker the path is dropped
// with the warning "purge worker not initialised"; with a full queue it is dropped with
// the warning "purge queue full" and its trash directory is swept again once the queue
// has drained. Thread-safe; never blocks on the worker.
void try_enqueue(std::string path);

// Hands every entry of the trash directory `trash_dir` to try_enqueue, in listing order.
// A directory that cannot be listed queues nothing and logs nothing. Blocking (one
// directory listing); any thread.
void register_drive(const std::string& trash_dir);

}  // namespace zendrova_io::purge
