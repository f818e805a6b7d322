#pragma once

// Admission of S3 requests against the process's descriptor budget
// (zendrova_io/runtime/descriptors.h): before its handler runs, a request takes the
// descriptors it may hold at once on this node's disks, and keeps them until its response
// is done (a streamed body included). A request that finds no room waits up to the
// admission wait, then is answered 503 SlowDown without reaching the engine.
//
// What a request is charged is the most it holds open at once, counted from what the
// local disk backend opens on each step; by the local disks it works on (remote disks
// hold their descriptors on their own node):
//  - an object's PUT, POST or DELETE (a write, an upload's step, a completion, a delete
//    marker): kWritePerLocalDisk and kWritePerKeySegment for each segment of the key, for
//    every local disk of the object's erasure set (a commit's peak, which is above what
//    the shard file of its body holds); a copy also kReadPerLocalDisk for the most local
//    disks any set has (its source's shards);
//  - an object's GET: kReadPerLocalDisk for every local disk of its set;
//  - an object's HEAD: kMetaPerLocalDisk for every local disk of its set;
//  - anything else (buckets, listings, the service): kMetaPerLocalDisk for every local
//    disk of the node;
// and never less than one. The connection's own socket is counted by the server. The
// charge is given back once the descriptors are closed: after the response when its body
// was whole, when a streamed body goes (it closes its files first), and in either case
// only after the ring has issued the closes the request queued.

#include "zendrova_io/http/message.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_storage/cluster.h"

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

struct AdmissionOptions {
    // How long a request waits for descriptors before it is answered 503 SlowDown.
    zendrova_io::Duration wait = std::chrono::seconds(1);
};

// The charges of one node's requests, from the cluster's layout. Runtime-thread only.
class DescriptorCharges {
public:
    DescriptorCharges(const zendrova_storage::ClusterConfig& cluster,
                      zendrova_storage::NodeId self);

    // The descriptors `req` (routed: its bucket and key parameters are set) is charged.
    std::size_t of(const zendrova_io::http::Request& req) const;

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
