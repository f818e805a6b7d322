#pragma once

#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zendrova_io {

// One node's lock table as a lock client sees it. Implemented in-process for the node's
// own table and over the internode RPC for every other node.
//
// What every implementation guarantees:
//  - lock_acquire answers true only when the table now holds `resource` for `uid`, and
//    false when a live entry of any owner (`uid` included) holds it, or when `uid` was
//    released on the table before its acquire arrived. Nothing in it reads a wall clock:
//    a grant that comes after its caller gave up is given back by the caller's release,
//    which the caller sends again until the table takes it. `ttl_ms` is carried for the
//    wire; the lease length is the table's own.
//  - lock_release removes the entry when `uid` owns it and leaves other owners' alone;
//    when `uid` holds no entry, the table refuses a later acquire by `uid`.
//  - lock_refresh answers true when the table holds `resource` for `uid` and restarted
//    its lease, false when it holds no entry for `uid`.
// Each call ends with an answer or an IoError; it may take arbitrarily long (a remote
// peer), so callers bound it with a timeout. Arguments are taken by value: the task may
// outlive the caller's strings.
class LockPeer {
public:
    virtual ~LockPeer() = default;

    virtual Task<Result<bool, IoError>> lock_acquire(std::string resource, std::string uid,
                                                     uint32_t ttl_ms) = 0;
    virtual Task<Result<void, IoError>> lock_release(std::string resource, std::string uid) = 0;
    virtual Task<Result<bool, IoError>> lock_refresh(std::string resource, std::string uid) = 0;
};

// A lock client's handle to a peer. Peers are polymorphic (the remote disk client is one),
// so the handle is a std::shared_ptr although every user of a handle lives on one runtime
// thread.
using LockPeerRef = std::shared_ptr<LockPeer>;

}  // namespace zendrova_io
