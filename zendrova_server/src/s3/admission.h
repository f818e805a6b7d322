#pragma once

// Admission of S3 requests against the process's descriptor budget
// (zendrova_io/runtime/descriptors.h): a request is charged what it holds open on this
// node's disks for as long as it holds it. A request that finds no room for its charge
// waits up to the admission wait, then is answered 503 SlowDown without reaching the
// engine.
//
// What a request holds at most at once is counted from what the local disk backend opens
// on each step, by the local disks it works on (remote disks hold their descriptors on
// their own node):
//  - an object's PUT, POST or DELETE (a write, an upload's step, a completion, a delete
//    marker): kWritePerLocalDisk and kWritePerKeySegment for each segment of the key, for
//    every local disk of the object's erasure set (a commit's peak, which is above what
//    the shard file of its body holds); a copy also kReadPerLocalDisk for the most local
//    disks any set has (its source's shards);
//  - an object's GET: kReadPerLocalDisk for every local disk of its set;
//  - an object's HEAD: kMetaPerLocalDisk for every local disk of its set;
//  - DeleteObjects (a bucket's POST): delete_objects_per_local_disk() for every local disk
//    of the node (its keys may lie in any set);
//  - anything else (buckets, listings, the service): kMetaPerLocalDisk for every local
//    disk of the node;
// and never less than one. The connection's own socket is counted by the server.
//
// A PUT or POST of an object that comes with a body (not a copy) holds much less while
// its body arrives, which takes as long as its client makes it. It is charged in steps:
//  - before its body is first read: kBeforeBodyPerLocalDisk and kBeforeBodyPerKeySegment
//    for each segment, for every local disk of the set (the reads and probes of the steps
//    before the body, and the opening of its staging files);
//  - while its body arrives: kStagingPerLocalDisk for every local disk of the set, what it
//    really has open (its staging shard files; a shard bound for another node streams
//    over a connection of the peers' clients, which the process's reserve covers);
//  - from the last byte of its body on: its peak.
// It is judged on the most it holds at once, the larger of its charge before its body and
// its peak (it gives back the first before it draws the second), never on their sum. The
// rest of its peak beyond what it holds is kept in the commit reserve from its admission on
// (zendrova_io/runtime/descriptors.h), so newcomers never take it. It is drawn when the last
// byte of the body has arrived, before the handler sees that byte and so before anything can
// commit; that draw waits only for other commits in progress, up to the commit wait, and a
// request that still finds no room is answered 503 SlowDown and stores nothing.
//
// A request whose peak is above the whole budget (a write of a deep key) runs alone only
// where it must. A write charged in steps is admitted for what it holds before its body
// beside everyone else and keeps nothing in the reserve; while its body arrives it holds
// only its staging files like any other, and it runs alone from the draw of its rest to its
// end. One not charged in steps (a copy, a delete, a write without a body), which waits on
// no client while it runs, runs alone from its admission to its end. Whenever such a
// request waits (to be admitted, or to run alone) it waits no longer than the admission
// wait, then is answered 503 SlowDown, not the others: newcomers wait behind it for at most
// half of that, and once they are no longer shut out, those that wait are let in for as long
// before any such request holds them back again, so deep writes that follow each other never
// keep others refused. It runs alone once the requests in flight end; peers' steps on this
// node go on beside it.

#include "zendrova_io/http/message.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_storage/cluster.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace zendrovad::s3 {

// A commit of an object write on one disk holds at once: the staging and destination
// volumes, the staging directory, the staged metadata, the staged data directory, the
// object directory, the backup of a record it replaces, and a directory opened while it
// makes the ones missing.
inline constexpr std::size_t kWritePerLocalDisk = 8;
// For each directory a commit may create on one disk (one per key segment): its parent,
// opened for the sync of the new entry, and again when a prune removed the destination
// before the commit held its place.
inline constexpr std::size_t kWritePerKeySegment = 2;
// An object read on one disk: the shard file it streams and the volume opened to find it.
inline constexpr std::size_t kReadPerLocalDisk = 2;
inline constexpr std::size_t kMetaPerLocalDisk = 1;
// DeleteObjects on one disk at once: its removals there (zendrova_io::delete_batch_descriptors,
// a share of the process's descriptor budget). The engine's look above its keys comes
// before them and holds no more on a disk (zendrova_storage::look_walks_per_disk); the keys
// whose lock was busy are removed afterwards one at a time, each holding less.
std::size_t delete_objects_per_local_disk();  // A write before its body is first read holds on one
                                              // disk at once: the object's current
// record and the bucket's record being read, and the staging volume with a directory
// opened while its staging directories are made.
inline constexpr std::size_t kBeforeBodyPerLocalDisk = 4;
// For each segment of the key, while the write probes the key's place before its body is
// read: the volume a probe of each directory above the key opens.
inline constexpr std::size_t kBeforeBodyPerKeySegment = 1;
// A write whose body arrives holds on one disk: its staging shard file, opened before the
// body is first read and closed after its last byte. The body's steps open nothing else.
inline constexpr std::size_t kStagingPerLocalDisk = 1;

struct AdmissionOptions {
    // How long a request waits for descriptors before it is answered 503 SlowDown.
    zendrova_io::Duration wait = std::chrono::seconds(1);
    // How long a write whose body has arrived waits for the rest of its commit's peak
    // kept in the reserve (other commits in progress give theirs back as they finish)
    // before it is answered 503 SlowDown. A charge above the whole budget waits to be
    // admitted, or to run alone, no longer than the admission wait, and holds newcomers back
    // for at most half of it.
    zendrova_io::Duration commit_wait = std::chrono::seconds(10);
};

// What one request is charged.
struct DescriptorCharge {
    std::size_t peak = 1;  // the most it holds at once
    // A write charged in steps (body != 0): what it holds before its body is first read,
    // and while its body arrives. Otherwise the peak is held from admission to the end.
    std::size_t before = 0;
    std::size_t body = 0;

    bool operator==(const DescriptorCharge&) const = default;
};

// The charges of one node's requests, from the cluster's layout. Runtime-thread only.
class DescriptorCharges {
public:
    DescriptorCharges(const zendrova_storage::ClusterConfig& cluster,
                      zendrova_storage::NodeId self);

    // The descriptors `req` (routed: its bucket and key parameters are set) is charged.
    DescriptorCharge of(const zendrova_io::http::Request& req) const;

private:
    zendrova_storage::ClusterConfig cluster_;
    std::vector<std::size_t> local_in_set_;  // this node's disks in each set
    std::size_t most_local_in_a_set_ = 0;
    std::size_t local_disks_ = 0;
};

// The admission layer (a router middleware) over `charges`.
zendrova_io::http::Middleware admit_by_descriptors(DescriptorCharges charges,
                                                   AdmissionOptions options = {});

}  // namespace zendrovad::s3
