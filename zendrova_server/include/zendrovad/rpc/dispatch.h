#pragma once

// The server side of every unary internode exchange: one decoded Request in, the one
// Response that goes back out.

#include "zendrova_io/backend.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/runtime/descriptors.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"
#include "zendrovad/rpc/app_state.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrovad::rpc_server {

// Runs `request` and yields its reply; never fails as a whole. A storage request (indexes
// 0 to 6 and 9 to 23) runs the StorageBackend operation of the same name on disk
// `disk_idx` of `state`, after disk_at and check_names; any error becomes Response::Err
// of its wire form. The lock requests run on the process's lock table, GetRdmaEndpoints
// copies the endpoint table, the two attach requests are refused (UcxAttach with
// `want_endpoint` gets the disconnected endpoint record), and the two streaming requests,
// which have routes of their own, are answered with an InvalidArgument Err without
// touching a disk. At most one operation runs; nothing is retried or timed.
// Suspends while the disk operation runs; runs on the thread that owns `state`.
zendrova_io::Task<zendrova_io::rpc::Response> dispatch(RpcAppState state,
                                                       zendrova_io::rpc::Request request);

// The disk at position `disk_idx`, or InvalidArgument
// "disk_idx {} out of range (this node owns {} disks)". Also used by the streaming routes.
zendrova_io::Result<zendrova_io::StorageBackend*, zendrova_io::IoError> disk_at(
    const std::vector<DiskRef>& disks, uint16_t disk_idx);

// The names a peer sends stay inside the addressed disk: every volume must be one plain
// path segment (not empty, ".", ".." nor holding "/" or NUL) and every path relative,
// without "." or ".." segments and without NUL. The first name that breaks the rule is
// InvalidArgument "volume <quoted>" or "path <quoted>". Checked before any disk call (the
// disk checks again as its last guard). Also used by the streaming routes.
std::optional<zendrova_io::IoError> check_names(std::initializer_list<std::string_view> volumes,
                                                std::initializer_list<std::string_view> paths);

// A lease name is a bucket and an object key (at most 1024 bytes) with a few separators,
// its owner a UUID text: longer ones come from no peer of ours, and the lock table keeps
// every name it is given for a whole lease, so they are refused before it sees them.
inline constexpr size_t kMaxLockResource = 4096;
inline constexpr size_t kMaxLockUid = 256;

// Nothing, or InvalidArgument "lock resource of {} bytes (at most 4096)" / "lock uid of
// {} bytes (at most 256)".
std::optional<zendrova_io::IoError> check_lock_names(std::string_view resource,
                                                     std::string_view uid);

// What a streamed write holds open on its disk: the volume, a directory opened while
// the file's directories are made, and the file.
inline constexpr size_t kStreamWriteDescriptors = 3;

// The descriptors of one streamed write taken from the process's budget, given back once
// the closes queued before it goes are issued. Move-only.
class StreamWriteDescriptors {
public:
    explicit StreamWriteDescriptors(zendrova_io::DescriptorGrant grant)
        : grant_(std::move(grant)) {}
    StreamWriteDescriptors(StreamWriteDescriptors&&) = default;
    StreamWriteDescriptors& operator=(StreamWriteDescriptors&&) = delete;
    ~StreamWriteDescriptors() { zendrova_io::release_after_queued_closes(std::move(grant_)); }

private:
    zendrova_io::DescriptorGrant grant_;
};

// Takes kStreamWriteDescriptors as a peer's step (zendrova_io::take_peer_descriptors: never
// held back by a client's charge above the whole budget, waiting or running alone), waiting
// up to `wait` for room; else the Io error of EMFILE, which crosses the wire as
// WireError::OutOfDescriptors, so that the writing peer takes it as this node's lack of
// descriptors, never as its disk's fault. Suspends; runtime thread.
zendrova_io::Task<zendrova_io::Result<StreamWriteDescriptors, zendrova_io::IoError>>
take_stream_write_descriptors(zendrova_io::Duration wait);

// Response::Ok, or Err of the error's wire form.
zendrova_io::rpc::Response fold_unit(zendrova_io::Result<void, zendrova_io::IoError> result);

// The reply variant `V` around the value, or Err of the error's wire form.
template <class V, class T>
zendrova_io::rpc::Response fold(zendrova_io::Result<T, zendrova_io::IoError> result) {
    if (!result) return zendrova_io::rpc::Response::error(std::move(result).error());
    return V{std::move(result).value()};
}

}  // namespace zendrovad::rpc_server
