#pragma once

// Admission of S3 requests against the process's descriptor budget
// (zendrova_io/runtime/descriptors.h): before its handler runs, a request takes the
// descriptors it may hold at once on this node's disks, and keeps them until its response
// is done (a streamed body included). A request that finds no room waits up to the
// admission wait, then is answered 503 SlowDown without reaching the engine.
//
// What a request is charged, by the local disks it works on (remote disks hold their
// descriptors on their own node):
//  - an object's GET, PUT or POST (a read or write of its data, an upload's part, a
//    completion): kDataPerLocalDisk for every local disk of the object's erasure set (the
//    shard file it holds open, and the directory or metadata file its current step opens);
//    a copy also that for the most local disks any set has (its source's shards);
//  - an object's HEAD or DELETE: kMetaPerLocalDisk for every local disk of its set;
//  - anything else (buckets, listings, the service): kMetaPerLocalDisk for every local
//    disk of the node;
// and never less than one. The connection's own socket is counted by the server.

#include "zendrova_io/http/message.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrova_storage/cluster.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace zendrovad::s3 {

inline constexpr std::size_t kDataPerLocalDisk = 2;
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
