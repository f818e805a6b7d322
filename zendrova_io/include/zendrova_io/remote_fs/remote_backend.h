#pragma once

// One disk of another node as a StorageBackend, and (for disk 0) that node's lock table
// as a LockPeer. Every operation is one exchange with the peer's RPC server through the
// node's shared PeerClient: unary requests for everything but the two streams, which
// carry shard bytes as HTTP/2 bodies (RemoteReadStream, RemoteWriteSink). No caching,
// batching, retry or time-out of its own; an unreachable peer shows only as errors of
// the calls made meanwhile.
//
// Errors of every operation: those of PeerClient::unary; a reply Err becomes the IoError
// its WireError rebuilds; a reply of another variant is `unexpected` (IoError::Decode).
// A RemoteBackend belongs to the runtime thread of its PeerClient.

#include "zendrova_io/backend.h"
#include "zendrova_io/lock_peer.h"
#include "zendrova_io/remote_fs/peer_client.h"
#include "zendrova_io/rpc/messages.h"
#include "zendrova_io/runtime/rc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zendrova_io::remote_fs {

class RemoteBackend final : public StorageBackend, public LockPeer {
public:
    // Disk `disk` (its position in the peer's data_dirs) of the peer behind `peer`.
    RemoteBackend(Rc<PeerClient> peer, uint16_t disk) : peer_(std::move(peer)), disk_(disk) {}

    // "remote:" + the peer's base URL + "/d" + the disk index.
    std::string label() const override;

    Task<Result<DiskInfo, IoError>> disk_info() override;
    Task<Result<void, IoError>> make_vol(std::string volume) override;
    Task<Result<std::vector<VolInfo>, IoError>> list_vols() override;
    Task<Result<VolInfo, IoError>> stat_vol(std::string volume) override;
    Task<Result<void, IoError>> delete_vol(std::string volume, bool force) override;
    Task<Result<std::vector<std::string>, IoError>> list_dir(std::string volume, std::string dir,
                                                             uint32_t count) override;

    // POST "/v1/rpc/stream-read": a stream of exactly `length` bytes as the reply body
    // brings them (RemoteReadStream). A non-2xx reply fails with the error of its Err
    // body, else Io of kind other "read_file_stream http <status>".
    Task<Result<ByteStreamPtr, IoError>> read_file_stream(std::string volume, std::string path,
                                                          uint64_t offset,
                                                          uint64_t length) override;
    // The peer client's stream window: the reply body of a stream read holds no more.
    uint64_t stream_read_ahead() const override;

    // PUT "/v1/rpc/stream-write", started at once; the sink's chunks become its body
    // through a queue of 8 chunks (RemoteWriteSink).
    Task<Result<ByteSinkPtr, IoError>> create_file_writer(std::string volume, std::string path,
                                                          uint64_t size) override;

    Task<Result<void, IoError>> rename_file(std::string src_volume, std::string src_path,
                                            std::string dst_volume, std::string dst_path) override;
    Task<Result<void, IoError>> check_file(std::string volume, std::string path) override;
    Task<Result<void, IoError>> delete_(std::string volume, std::string path,
                                        bool recursive) override;
    // Fails as a whole with IoError::Decode when the reply holds a different number of
    // results than paths were sent (results could not be matched to paths).
    Task<Result<std::vector<Result<void, IoError>>, IoError>> delete_batch(
        std::string volume, std::vector<std::string> paths, bool flag,
        std::vector<WriteLock> locks) override;
    Task<Result<void, IoError>> write_metadata(std::string reserved, std::string volume,
                                               std::string path, FileInfo fi) override;
    Task<Result<FileInfo, IoError>> read_version(std::string reserved, std::string volume,
                                                 std::string path,
                                                 std::optional<std::string> version_id,
                                                 bool read_data) override;
    // `limit` travels as a 32-bit count (a wider one saturates).
    Task<Result<std::vector<WalkEntry>, IoError>> walk_dir(std::string volume, std::string dir,
                                                           bool recursive, std::string prefix,
                                                           std::optional<std::string> marker,
                                                           std::optional<size_t> limit) override;
    Task<Result<void, IoError>> update_metadata(std::string volume, std::string path, FileInfo fi,
                                                UpdateOptions options) override;
    // `options.reserved` is not sent.
    Task<Result<void, IoError>> delete_version(std::string volume, std::string path, FileInfo fi,
                                               bool flag, DeleteOptions options,
                                               WriteLock lock) override;
    Task<Result<RenameDataResp, IoError>> rename_data(std::string src_volume, std::string src_path,
                                                      FileInfo fi, std::string dst_volume,
                                                      std::string dst_path,
                                                      WriteLock lock) override;
    Task<Result<void, IoError>> verify_file(std::string volume, std::string path,
                                            FileInfo fi) override;
    Task<Result<std::optional<FormatJson>, IoError>> read_format() override;
    Task<Result<void, IoError>> write_format(FormatJson format) override;
    Task<Result<void, IoError>> write_file(std::string volume, std::string path,
                                           Bytes bytes) override;
    Task<Result<std::optional<Bytes>, IoError>> read_file(std::string volume,
                                                          std::string path) override;
    Task<Result<void, IoError>> make_dir_all(std::string volume, std::string path) override;

    // The peer's lock table. A refusal (LockDenied, LockNotFound) is false, not an error.
    // The acquire is sent without `deadline_unix_ms` (see Request::LockAcquire).
    Task<Result<bool, IoError>> lock_acquire(std::string resource, std::string uid,
                                             uint32_t ttl_ms) override;
    Task<Result<void, IoError>> lock_release(std::string resource, std::string uid) override;
    Task<Result<bool, IoError>> lock_refresh(std::string resource, std::string uid) override;

    // A copy of the peer's RDMA endpoint table.
    Task<Result<rpc::RdmaEndpointsReply, IoError>> get_rdma_endpoints();

    uint16_t disk() const { return disk_; }

private:
    Rc<PeerClient> peer_;
    uint16_t disk_;
};

}  // namespace zendrova_io::remote_fs
