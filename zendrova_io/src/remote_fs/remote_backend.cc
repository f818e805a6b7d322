/*
 * Runs storage, lock and endpoint operations on another node by sending each as a request through
 * the shared PeerClient. Most methods build one Request, await one unary exchange and unpack the
 * single reply variant they expect; a failed exchange, an Err reply and a reply of the wrong kind
 * all reach the caller as an IoError. File streams take another path: they are opened by the
 * functions in streams, and their bytes flow after the opening method has returned. The object
 * adds little but the disk number, which tells the peer which of its disks is meant; lock and
 * endpoint requests go without it.
 */
#include "zendrova_io/remote_fs/remote_backend.h"

#include "remote_fs/streams.h"

#include <utility>
#include <variant>

namespace zendrova_io::remote_fs {

namespace {

using rpc::Request;
using rpc::Response;

// The payload of the expected reply variant `V`; an Err reply as the IoError its
// WireError rebuilds; any other variant as `unexpected`.
template <class V>
Result<V, IoError> expect(Response r) {
    // r is held by value, so the payload is moved out of it rather than copied.
    if (auto* v = std::get_if<V>(&r.v)) return std::move(*v);
    if (auto* e = std::get_if<Response::Err>(&r.v)) {
        return zendrova_io::unexpected(std::move(e->value).into_io_error());
    }
    // Two functions share a name here: the inner one, in remote_fs, builds the IoError that
    // describes the reply, and the outer one wraps it as a failed Result.
    return zendrova_io::unexpected(remote_fs::unexpected(std::move(r)));
}

// A boolean reply: `Yes` is true, `No` false.
template <class Yes, class No>
Result<bool, IoError> expect_bool(Response r) {
    if (std::holds_alternative<Yes>(r.v)) return true;
    if (std::holds_alternative<No>(r.v)) return false;
    // An Err reply or a variant of another operation.
    return zendrova_io::unexpected(expect<Yes>(std::move(r)).error());
}

// For operations whose success carries no data: the payload is dropped and the error alone
// matters.
Result<void, IoError> expect_ok(Response r) {
    ZV_TRY(Response::Ok ok, expect<Response::Ok>(std::move(r)));
    (void)ok;
    return {};
}

}  // namespace

// The label ends in "/d3" for disk 3, which keeps apart several disks reached through the same
// peer.
std::string RemoteBackend::label() const {
    return "remote:" + peer_->base() + "/d" + std::to_string(disk_);
}

// Each operation: one request, one unary exchange, one match on the reply.
#define ZV_EXCHANGE(reply, ...)                         \
    auto exchange = peer_->unary(Request(__VA_ARGS__)); \
    ZV_CO_TRY(Response reply, co_await std::move(exchange))

Task<Result<DiskInfo, IoError>> RemoteBackend::disk_info() {
    // The macro is variadic because the commas inside the braces would otherwise split its
    // argument. It declares a local named exchange besides the reply, so it can stand once in a
    // scope, and it leaves the method with the error if the exchange fails.
    ZV_EXCHANGE(r, Request::DiskInfo{disk_});
    ZV_CO_TRY(Response::Disk d, expect<Response::Disk>(std::move(r)));
    co_return std::move(d.value);
}

// Strings are taken by value here and in the other operations: the coroutine owns them, so the
// caller's own may be gone by the time it resumes.
Task<Result<void, IoError>> RemoteBackend::make_vol(std::string volume) {
    ZV_EXCHANGE(r, Request::MakeVol{disk_, std::move(volume)});
    co_return expect_ok(std::move(r));
}

Task<Result<std::vector<VolInfo>, IoError>> RemoteBackend::list_vols() {
    ZV_EXCHANGE(r, Request::ListVols{disk_});
    ZV_CO_TRY(Response::Vols v, expect<Response::Vols>(std::move(r)));
    co_return std::move(v.value);
}

Task<Result<VolInfo, IoError>> RemoteBackend::stat_vol(std::string volume) {
    ZV_EXCHANGE(r, Request::StatVol{disk_, std::move(volume)});
    ZV_CO_TRY(Response::Vol v, expect<Response::Vol>(std::move(r)));
    co_return std::move(v.value);
}

// force is only passed on; what it permits is decided by the peer.
Task<Result<void, IoError>> RemoteBackend::delete_vol(std::string volume, bool force) {
    ZV_EXCHANGE(r, Request::DeleteVol{disk_, std::move(volume), force});
    co_return expect_ok(std::move(r));
}

// count goes to the peer unchanged, and the reply is not cut to it here.
Task<Result<std::vector<std::string>, IoError>> RemoteBackend::list_dir(std::string volume,
                                                                        std::string dir,
                                                                        uint32_t count) {
    ZV_EXCHANGE(r, Request::ListDir{disk_, std::move(volume), std::move(dir), count});
    ZV_CO_TRY(Response::Strings s, expect<Response::Strings>(std::move(r)));
    co_return std::move(s.value);
}

// Returns once the peer has accepted the request, before the file's bytes are read. A refusal
// therefore shows up here, while a broken or short transfer shows up in a later read(): if 1000
// bytes were asked for and the body ends after 600, that read fails with "remote stream truncated,
// 400 bytes missing". A body that runs past length is an error too.
Task<Result<ByteStreamPtr, IoError>> RemoteBackend::read_file_stream(std::string volume,
                                                                     std::string path,
                                                                     uint64_t offset,
                                                                     uint64_t length) {
    auto opening = open_read_stream(
        peer_, Request::ReadFileStream{disk_, std::move(volume), std::move(path), offset, length});
    co_return co_await std::move(opening);
}

// The peer can send up to one HTTP/2 stream window before the reader takes anything, so that
// window is the read-ahead.
uint64_t RemoteBackend::stream_read_ahead() const { return peer_->client().stream_window(); }

// A returned sink does not mean that the peer has accepted the file: the upload has just been
// started, and its outcome comes from write_all or finish. The caller must write exactly size
// bytes and then call finish; after 900 of 1000 bytes finish fails, and a sink dropped before it
// is finished abandons the upload.
Task<Result<ByteSinkPtr, IoError>> RemoteBackend::create_file_writer(std::string volume,
                                                                     std::string path,
                                                                     uint64_t size) {
    auto opening = open_write_sink(
        peer_, Request::CreateFileStream{disk_, std::move(volume), std::move(path), size});
    co_return co_await std::move(opening);
}

Task<Result<void, IoError>> RemoteBackend::rename_file(std::string src_volume, std::string src_path,
                                                       std::string dst_volume,
                                                       std::string dst_path) {
    // The fields are set by position and four of them are strings, so a swapped pair would still
    // compile. Keep the order of the request's declaration. One disk number covers both ends: the
    // rename stays on a single disk.
    ZV_EXCHANGE(r, Request::RenameFile{disk_, std::move(src_volume), std::move(src_path),
                                       std::move(dst_volume), std::move(dst_path)});
    co_return expect_ok(std::move(r));
}

// There is no boolean here: a check that fails arrives as the peer's error, and so does a failure
// to reach the peer, so a caller that tells them apart has to look at the error's kind.
Task<Result<void, IoError>> RemoteBackend::check_file(std::string volume, std::string path) {
    ZV_EXCHANGE(r, Request::CheckFile{disk_, std::move(volume), std::move(path)});
    co_return expect_ok(std::move(r));
}

// The trailing underscore is there because delete is a C++ keyword.
Task<Result<void, IoError>> RemoteBackend::delete_(std::string volume, std::string path,
                                                   bool recursive) {
    ZV_EXCHANGE(r, Request::Delete{disk_, std::move(volume), std::move(path), recursive});
    co_return expect_ok(std::move(r));
}

// Results come on two levels. The outer error means that the batch as a whole has no usable
// answer, and nothing is then known about single paths; some may have been deleted. The inner
// results give the fate of each path, in the order in which the paths were passed.
Task<Result<std::vector<Result<void, IoError>>, IoError>> RemoteBackend::delete_batch(
    std::string volume, std::vector<std::string> paths, bool flag, std::vector<WriteLock> locks) {
    // Taken before the request moves paths away; afterwards the size could no longer be relied on.
    const size_t sent = paths.size();
    ZV_EXCHANGE(r, Request::DeleteBatch{disk_, std::move(volume), std::move(paths), flag,
                                        std::move(locks)});
    ZV_CO_TRY(Response::DeleteBatchResult batch, expect<Response::DeleteBatchResult>(std::move(r)));
    // The caller pairs results with its paths by position: a reply of another length
    // cannot be paired, and a short one would pass unreported paths for deleted.
    if (batch.value.size() != sent) {
        // For example, two results for three paths fail the whole call, even if both report
        // success.
        co_return zendrova_io::unexpected(
            IoError::decode("delete_batch reply holds " + std::to_string(batch.value.size()) +
                            " results for " + std::to_string(sent) + " paths"));
    }
    std::vector<Result<void, IoError>> out;
    out.reserve(batch.value.size());
    // An empty entry stands for success. A reply of none, error, none becomes ok, error, ok at
    // positions 0, 1 and 2.
    for (std::optional<rpc::WireError>& e : batch.value) {
        if (e) {
            out.emplace_back(zendrova_io::unexpected(std::move(*e).into_io_error()));
        } else {
            out.emplace_back();
        }
    }
    co_return out;
}

Task<Result<void, IoError>> RemoteBackend::write_metadata(std::string reserved, std::string volume,
                                                          std::string path, FileInfo fi) {
    // Three strings in a row are set by position here, with reserved ahead of volume and path; the
    // compiler would not notice a mix-up.
    ZV_EXCHANGE(r, Request::WriteMetadata{disk_, std::move(reserved), std::move(volume),
                                          std::move(path), std::move(fi)});
    co_return expect_ok(std::move(r));
}

// A missing version_id is sent as missing, not as an empty string, so the peer can tell the two
// apart and makes the choice itself.
Task<Result<FileInfo, IoError>> RemoteBackend::read_version(std::string reserved,
                                                            std::string volume, std::string path,
                                                            std::optional<std::string> version_id,
                                                            bool read_data) {
    ZV_EXCHANGE(r, Request::ReadVersion{disk_, std::move(reserved), std::move(volume),
                                        std::move(path), std::move(version_id), read_data});
    ZV_CO_TRY(Response::File f, expect<Response::File>(std::move(r)));
    co_return std::move(f.value);
}

Task<Result<std::vector<WalkEntry>, IoError>> RemoteBackend::walk_dir(
    std::string volume, std::string dir, bool recursive, std::string prefix,
    std::optional<std::string> marker, std::optional<size_t> limit) {
    std::optional<uint32_t> wire_limit;
    // The request holds the limit in 32 bits while size_t may be wider. A plain cast would wrap
    // and turn a limit of 5000000000 into 705032704, cutting the listing short. No limit stays no
    // limit.
    if (limit) wire_limit = rpc::saturate_u32(*limit);
    ZV_EXCHANGE(r, Request::WalkDir{disk_, std::move(volume), std::move(dir), recursive,
                                    std::move(prefix), std::move(marker), wire_limit});
    ZV_CO_TRY(Response::Walked w, expect<Response::Walked>(std::move(r)));
    co_return std::move(w.value);
}

Task<Result<void, IoError>> RemoteBackend::update_metadata(std::string volume, std::string path,
                                                           FileInfo fi, UpdateOptions options) {
    // Only the reserved field of options goes into the request. Another option would need a field
    // in UpdateMetadata before the peer could see it.
    ZV_EXCHANGE(r, Request::UpdateMetadata{disk_, std::move(volume), std::move(path), std::move(fi),
                                           options.reserved});
    co_return expect_ok(std::move(r));
}

Task<Result<void, IoError>> RemoteBackend::delete_version(std::string volume, std::string path,
                                                          FileInfo fi, bool flag,
                                                          DeleteOptions options, WriteLock lock) {
    // The two options are not neighbours in the request: undo_commit comes before the lock and
    // undone after it. Keep that order when a field is added.
    ZV_EXCHANGE(
        r, Request::DeleteVersion{disk_, std::move(volume), std::move(path), std::move(fi), flag,
                                  options.undo_commit, std::move(lock), options.undone});
    co_return expect_ok(std::move(r));
}

Task<Result<RenameDataResp, IoError>> RemoteBackend::rename_data(std::string src_volume,
                                                                 std::string src_path, FileInfo fi,
                                                                 std::string dst_volume,
                                                                 std::string dst_path,
                                                                 WriteLock lock) {
    // Source and destination share one disk number, so the move happens within a single disk of
    // the peer. The lock travels with the request and is consumed by it.
    ZV_EXCHANGE(
        r, Request::RenameData{disk_, std::move(src_volume), std::move(src_path), std::move(fi),
                               std::move(dst_volume), std::move(dst_path), std::move(lock)});
    ZV_CO_TRY(Response::Renamed rd, expect<Response::Renamed>(std::move(r)));
    co_return std::move(rd.value);
}

// The file's bytes are not brought over: the peer answers with Ok or with an error, and that is
// the whole verdict.
Task<Result<void, IoError>> RemoteBackend::verify_file(std::string volume, std::string path,
                                                       FileInfo fi) {
    ZV_EXCHANGE(r, Request::VerifyFile{disk_, std::move(volume), std::move(path), std::move(fi)});
    co_return expect_ok(std::move(r));
}

// Two kinds of absence must be kept apart: an empty optional is a successful answer that holds no
// format, while an IoError means that the question was not answered. Taking the second for the
// first could make a disk that cannot be reached look unformatted.
Task<Result<std::optional<FormatJson>, IoError>> RemoteBackend::read_format() {
    ZV_EXCHANGE(r, Request::ReadFormat{disk_});
    ZV_CO_TRY(Response::FormatOpt f, expect<Response::FormatOpt>(std::move(r)));
    co_return std::move(f.value);
}

Task<Result<void, IoError>> RemoteBackend::write_format(FormatJson format) {
    ZV_EXCHANGE(r, Request::WriteFormat{disk_, std::move(format)});
    co_return expect_ok(std::move(r));
}

// The whole content travels inside one encoded request and is held in memory for it. For content
// that arrives in pieces, create_file_writer sends it as a stream.
Task<Result<void, IoError>> RemoteBackend::write_file(std::string volume, std::string path,
                                                      Bytes bytes) {
    ZV_EXCHANGE(r, Request::WriteFile{disk_, std::move(volume), std::move(path), std::move(bytes)});
    co_return expect_ok(std::move(r));
}

// An empty optional is a successful answer without content, distinct from a failure and from a
// file of zero bytes. The whole reply is read under the kMaxUnaryReply limit, so large files
// belong to read_file_stream.
Task<Result<std::optional<Bytes>, IoError>> RemoteBackend::read_file(std::string volume,
                                                                     std::string path) {
    ZV_EXCHANGE(r, Request::ReadFile{disk_, std::move(volume), std::move(path)});
    ZV_CO_TRY(Response::FileBytes b, expect<Response::FileBytes>(std::move(r)));
    co_return std::move(b.value);
}

Task<Result<void, IoError>> RemoteBackend::make_dir_all(std::string volume, std::string path) {
    ZV_EXCHANGE(r, Request::MakeDirAll{disk_, std::move(volume), std::move(path)});
    co_return expect_ok(std::move(r));
}

Task<Result<bool, IoError>> RemoteBackend::lock_acquire(std::string resource, std::string uid,
                                                        uint32_t ttl_ms) {
    // No disk number is sent: the lock is known by resource and uid, whichever disk's backend
    // asks. The request's last field is left unset.
    ZV_EXCHANGE(r, Request::LockAcquire{std::move(resource), std::move(uid), ttl_ms, std::nullopt});
    // A denied lock is the value false, not an error. An error leaves open whether the peer
    // granted the lock, for instance when the connection failed after the request was sent.
    co_return expect_bool<Response::LockGranted, Response::LockDenied>(std::move(r));
}

Task<Result<void, IoError>> RemoteBackend::lock_release(std::string resource, std::string uid) {
    ZV_EXCHANGE(r, Request::LockRelease{std::move(resource), std::move(uid)});
    co_return expect_ok(std::move(r));
}

// False means that the peer answered that it does not have the lock, so the holder can no longer
// count on it there. An error says nothing about the lock's state.
Task<Result<bool, IoError>> RemoteBackend::lock_refresh(std::string resource, std::string uid) {
    ZV_EXCHANGE(r, Request::LockRefresh{std::move(resource), std::move(uid)});
    co_return expect_bool<Response::LockRefreshed, Response::LockNotFound>(std::move(r));
}

// The question is about the node rather than one of its disks, so the request is empty, and
// backends that share a peer ask the same thing.
Task<Result<rpc::RdmaEndpointsReply, IoError>> RemoteBackend::get_rdma_endpoints() {
    ZV_EXCHANGE(r, Request::GetRdmaEndpoints{});
    ZV_CO_TRY(Response::RdmaEndpoints e, expect<Response::RdmaEndpoints>(std::move(r)));
    co_return std::move(e.value);
}

#undef ZV_EXCHANGE

}  // namespace zendrova_io::remote_fs
