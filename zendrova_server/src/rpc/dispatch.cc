/*
 * Carries out one decoded unary RPC request and produces its reply. dispatch visits the request
 * variant and starts the matching Dispatcher row as a coroutine. A row that works on a disk first
 * resolves the disk index, then checks the volume and path names it was sent, and only then moves
 * the fields into the storage call, whose result is folded into a reply. Lock rows go to the
 * shared lock table instead, after a length check. Failures become error responses, not
 * exceptions, and the lookup and name checks are also used by the streaming handlers.
 */
#include "zendrovad/rpc/dispatch.h"

#include "zendrova_io/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace zendrovad::rpc_server {

namespace rpc = zendrova_io::rpc;
using rpc::Request;
using rpc::Response;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::StorageBackend;
using zendrova_io::Task;

namespace {

// A volume name must be exactly one path component. "a..b" passes, while "", "..", "a/b" and a
// name with a NUL byte, which would end a C string early, do not.
bool is_plain_segment(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

// Accepts a relative path that cannot climb out of its volume, judging by the text alone. "a/b"
// passes; "/a" fails for its leading slash and "a/../b" at its second segment. The empty path and
// empty segments, as in "a//b", are accepted, so a request can name the volume's root.
bool is_confined_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    if (!path.empty() && path.front() == '/') return false;
    size_t start = 0;
    // The bound includes path.size() so that what follows a trailing slash is visited as well. For
    // "a/" the segments are "a" and then "" at start 2, where substr is still valid; start then
    // becomes 3 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view seg = path.substr(start, end - start);
        if (seg == "." || seg == "..") return false;
        start = end + 1;
    }
    return true;
}

// One overload per request variant, so that a variant without a row does not compile.
// Each takes its request by value: it lives in the coroutine frame while the disk works.
class Dispatcher {
public:
    // The state is held by value, so the disks and tables a row refers to stay reachable for as
    // long as the Dispatcher exists.
    explicit Dispatcher(RpcAppState state) : state_(std::move(state)) {}

    Task<Response> run(Request::DiskInfo r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        // disk_at yields either a borrowed backend pointer or an error, which is why the calls
        // below dereference twice. An index out of range ends the row before any disk is touched.
        if (!disk) co_return Response::error(std::move(disk).error());
        co_return fold<Response::Disk>(co_await (*disk)->disk_info());
    }

    Task<Response> run(Request::MakeVol r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        // The check has to come before the call that moves r.volume away, since it looks at the
        // string through a view.
        if (auto bad = check_names({r.volume}, {})) co_return Response::error(std::move(*bad));
        // fold_unit serves operations that return nothing on success; those with a payload use
        // fold with the reply type that carries it.
        co_return fold_unit(co_await (*disk)->make_vol(std::move(r.volume)));
    }

    Task<Response> run(Request::StatVol r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {})) co_return Response::error(std::move(*bad));
        co_return fold<Response::Vol>(co_await (*disk)->stat_vol(std::move(r.volume)));
    }

    Task<Response> run(Request::ListVols r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        co_return fold<Response::Vols>(co_await (*disk)->list_vols());
    }

    Task<Response> run(Request::DeleteVol r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {})) co_return Response::error(std::move(*bad));
        co_return fold_unit(co_await (*disk)->delete_vol(std::move(r.volume), r.force));
    }

    Task<Response> run(Request::ListDir r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        // An empty dir passes the path check, so the volume's top level can be listed.
        if (auto bad = check_names({r.volume}, {r.dir})) co_return Response::error(std::move(*bad));
        co_return fold<Response::Strings>(
            co_await (*disk)->list_dir(std::move(r.volume), std::move(r.dir), r.count));
    }

    Task<Response> run(Request::WalkDir r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.dir})) co_return Response::error(std::move(*bad));
        // Rebuilt by hand to turn the message's optional limit into an optional size_t; an absent
        // limit stays absent and is not turned into 0.
        std::optional<size_t> limit;
        if (r.limit) limit = *r.limit;
        co_return fold<Response::Walked>(
            co_await (*disk)->walk_dir(std::move(r.volume), std::move(r.dir), r.recursive,
                                       std::move(r.prefix), std::move(r.marker), limit));
    }

    // The two streaming variants need a row for the visitor to compile, but they have no unary
    // form. The unary HTTP handler refuses them before dispatch, so these rows answer only a
    // caller that comes another way.
    Task<Response> run(Request::CreateFileStream) { co_return streaming_refused(); }
    Task<Response> run(Request::ReadFileStream) { co_return streaming_refused(); }

    Task<Response> run(Request::RenameFile r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        // Source and destination are checked together, before either is used, so a bad destination
        // cannot leave a half-done rename.
        if (auto bad = check_names({r.src_volume, r.dst_volume}, {r.src_path, r.dst_path})) {
            co_return Response::error(std::move(*bad));
        }
        co_return fold_unit(
            co_await (*disk)->rename_file(std::move(r.src_volume), std::move(r.src_path),
                                          std::move(r.dst_volume), std::move(r.dst_path)));
    }

    Task<Response> run(Request::CheckFile r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        co_return fold_unit(co_await (*disk)->check_file(std::move(r.volume), std::move(r.path)));
    }

    Task<Response> run(Request::Delete r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        co_return fold_unit(
            co_await (*disk)->delete_(std::move(r.volume), std::move(r.path), r.recursive));
    }

    // Deletes many paths of one volume in a single disk call. A failure of the call as a whole
    // becomes an error response, while failures of single paths travel inside a successful reply,
    // so a caller has to look at each entry.
    Task<Response> run(Request::DeleteBatch r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {})) co_return Response::error(std::move(*bad));
        // Every path is checked before the batch starts: one bad name refuses the whole request
        // with nothing deleted. The loop must also finish before r.paths is moved into the call.
        for (const std::string& path : r.paths) {
            if (auto bad = check_names({}, {path})) co_return Response::error(std::move(*bad));
        }
        auto results = co_await (*disk)->delete_batch(std::move(r.volume), std::move(r.paths),
                                                      r.reserved_flag, std::move(r.locks));
        if (!results) co_return Response::error(std::move(results).error());
        Response::DeleteBatchResult reply;
        reply.value.reserve(results->size());
        for (auto& one : *results) {
            if (one) {
                // An empty entry means success, and the order of the disk's results is kept: ok,
                // error, ok becomes empty, error, empty. Skipping the successes would shift the
                // later entries.
                reply.value.emplace_back(std::nullopt);
            } else {
                reply.value.emplace_back(rpc::WireError::from(std::move(one).error()));
            }
        }
        co_return reply;
    }

    Task<Response> run(Request::WriteMetadata r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        co_return fold_unit(co_await (*disk)->write_metadata(
            std::move(r.reserved), std::move(r.volume), std::move(r.path), std::move(r.file_info)));
    }

    Task<Response> run(Request::UpdateMetadata r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        // The request's single flag is wrapped in the options struct that the storage call
        // expects.
        co_return fold_unit(co_await (*disk)->update_metadata(
            std::move(r.volume), std::move(r.path), std::move(r.file_info),
            zendrova_io::UpdateOptions{r.reserved_flag}));
    }

    Task<Response> run(Request::ReadVersion r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        co_return fold<Response::File>(
            co_await (*disk)->read_version(std::move(r.reserved), std::move(r.volume),
                                           std::move(r.path), std::move(r.version), r.read_data));
    }

    Task<Response> run(Request::DeleteVersion r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        // The first flag is both the plain argument and the options' first member.
        co_return fold_unit(co_await (*disk)->delete_version(
            std::move(r.volume), std::move(r.path), std::move(r.file_info), r.reserved_flag,
            zendrova_io::DeleteOptions{r.reserved_flag, r.restore, r.undone}, std::move(r.lock)));
    }

    Task<Response> run(Request::RenameData r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.src_volume, r.dst_volume}, {r.src_path, r.dst_path})) {
            co_return Response::error(std::move(*bad));
        }
        // Unlike RenameFile, this operation returns data on success, so its reply is Renamed and
        // not a bare Ok.
        co_return fold<Response::Renamed>(co_await (*disk)->rename_data(
            std::move(r.src_volume), std::move(r.src_path), std::move(r.file_info),
            std::move(r.dst_volume), std::move(r.dst_path), std::move(r.lock)));
    }

    Task<Response> run(Request::VerifyFile r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        co_return fold_unit(co_await (*disk)->verify_file(std::move(r.volume), std::move(r.path),
                                                          std::move(r.file_info)));
    }

    // The request carries no volume or path, so only the disk index needs checking.
    Task<Response> run(Request::ReadFormat r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        co_return fold<Response::FormatOpt>(co_await (*disk)->read_format());
    }

    Task<Response> run(Request::WriteFormat r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        co_return fold_unit(co_await (*disk)->write_format(std::move(r.format)));
    }

    Task<Response> run(Request::WriteFile r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        co_return fold_unit(co_await (*disk)->write_file(std::move(r.volume), std::move(r.path),
                                                         std::move(r.data)));
    }

    Task<Response> run(Request::ReadFile r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        // The file's contents come back inside one encoded reply; ReadFileStream is the variant
        // that is sent as a stream.
        co_return fold<Response::FileBytes>(
            co_await (*disk)->read_file(std::move(r.volume), std::move(r.path)));
    }

    Task<Response> run(Request::MakeDirAll r) {
        auto disk = disk_at(state_.disks(), r.disk_idx);
        if (!disk) co_return Response::error(std::move(disk).error());
        if (auto bad = check_names({r.volume}, {r.path}))
            co_return Response::error(std::move(*bad));
        co_return fold_unit(co_await (*disk)->make_dir_all(std::move(r.volume), std::move(r.path)));
    }

    // `ttl_ms` is not read: the lease length is the lock table's own. Nor is
    // `deadline_unix_ms` (another node's wall clock): a grant its sender no longer waits
    // for is given back by the sender's release, which the table then honours.
    Task<Response> run(Request::LockAcquire r) {
        if (auto bad = check_lock_names(r.resource, r.uid)) co_return Response::error(*bad);
        // A lock that is not granted is an ordinary answer, LockDenied, and not an error; errors
        // are kept for names that are too long.
        if (state_.locks().acquire(r.resource, r.uid)) co_return Response::LockGranted{};
        co_return Response::LockDenied{};
    }

    // Ok also when another owner holds the lease or there is none; the lease stays then.
    Task<Response> run(Request::LockRelease r) {
        if (auto bad = check_lock_names(r.resource, r.uid)) co_return Response::error(*bad);
        state_.locks().release(r.resource, r.uid);
        co_return Response::Ok{};
    }

    // A refresh that the table turns down is reported as LockNotFound, so the sender can tell a
    // lease it no longer has from a malformed request.
    Task<Response> run(Request::LockRefresh r) {
        if (auto bad = check_lock_names(r.resource, r.uid)) co_return Response::error(*bad);
        if (state_.locks().refresh(r.resource, r.uid)) co_return Response::LockRefreshed{};
        co_return Response::LockNotFound{};
    }

    Task<Response> run(Request::GetRdmaEndpoints) {
        co_return Response::RdmaEndpoints{state_.endpoints().snapshot()};
    }

    // The endpoints the peer sent are dropped.
    Task<Response> run(Request::RdmaAttach r) {
        co_return Response::RdmaAttachDenied{"node " + std::to_string(r.node_id) +
                                             " tried rdma attach on a server built without rdma"};
    }

    // A peer that asks for an endpoint gets a well-formed reply marked disconnected, while one
    // that does not is denied with a text naming its node id. No attachment is made in either
    // case.
    Task<Response> run(Request::UcxAttach r) {
        if (r.want_endpoint) {
            co_return Response::UcxAttached{rpc::UcxEndpointReply::disconnected()};
        }
        co_return Response::UcxAttachDenied{
            "node " + std::to_string(r.node_id) +
            " tried UCX attach on a server built without RDMA transports"};
    }

private:
    static Response streaming_refused() {
        return Response::error(
            IoError::invalid_argument("streaming variant routed through unary dispatch"));
    }

    RpcAppState state_;
};

}  // namespace

// Valid indexes run from 0 to size - 1: with four disks, 3 is the last and 4 is an error, and a
// node without disks refuses every index. The pointer is borrowed from the DiskRef in the list, so
// the caller must keep the list's owner alive while using it, also across a co_await.
Result<StorageBackend*, IoError> disk_at(const std::vector<DiskRef>& disks, uint16_t disk_idx) {
    if (disk_idx >= disks.size()) {
        return zendrova_io::unexpected(IoError::invalid_argument(
            "disk_idx " + std::to_string(disk_idx) + " out of range (this node owns " +
            std::to_string(disks.size()) + " disks)"));
    }
    return disks[disk_idx].get();
}

// Returns an error for the first name that fails, volumes before paths, and nothing when all pass.
// Volumes must be single components, whereas paths may have several. Either list may be empty,
// which lets DeleteBatch check its volume once and its paths one by one. The name is quoted into
// the error text, so the error does not depend on the request staying alive.
std::optional<IoError> check_names(std::initializer_list<std::string_view> volumes,
                                   std::initializer_list<std::string_view> paths) {
    for (std::string_view v : volumes) {
        if (!is_plain_segment(v)) {
            return IoError::invalid_argument("volume " + zendrova_io::debug_quote(v));
        }
    }
    for (std::string_view p : paths) {
        if (!is_confined_path(p)) {
            return IoError::invalid_argument("path " + zendrova_io::debug_quote(p));
        }
    }
    return std::nullopt;
}

// Bounds the two strings before they reach the lock table. A length equal to the limit is
// accepted, and neither the content nor emptiness is examined.
std::optional<IoError> check_lock_names(std::string_view resource, std::string_view uid) {
    if (resource.size() > kMaxLockResource) {
        return IoError::invalid_argument(fmt::format("lock resource of {} bytes (at most {})",
                                                     resource.size(), kMaxLockResource));
    }
    if (uid.size() > kMaxLockUid) {
        return IoError::invalid_argument(
            fmt::format("lock uid of {} bytes (at most {})", uid.size(), kMaxLockUid));
    }
    return std::nullopt;
}

Response fold_unit(Result<void, IoError> result) {
    if (!result) return Response::error(std::move(result).error());
    return Response::Ok{};
}

// State and request are taken by value because this is a coroutine: references to a caller's
// objects could dangle once it suspends. The visitor moves the chosen alternative into the row's
// own parameter, so the row no longer depends on the variant.
Task<Response> dispatch(RpcAppState state, Request request) {
    Dispatcher d(std::move(state));
    // The visitor only starts the row's coroutine; `d` outlives it in this frame.
    auto task = std::visit([&d](auto& alt) { return d.run(std::move(alt)); }, request.v);
    // Awaiting here, and not returning the row's task, keeps this frame and the Dispatcher in it
    // alive until the row has finished with state_.
    co_return co_await std::move(task);
}

// Obtains the descriptors a streamed write needs, waiting for them as long as `wait` allows. The
// grant moves into the returned object, which the caller holds until the file is closed. Taking
// them before the file is created means a shortage leaves nothing to clean up.
Task<Result<StreamWriteDescriptors, IoError>> take_stream_write_descriptors(
    zendrova_io::Duration wait) {
    Task<std::optional<zendrova_io::DescriptorGrant>> take =
        zendrova_io::take_peer_descriptors(kStreamWriteDescriptors, wait);
    std::optional<zendrova_io::DescriptorGrant> grant = co_await std::move(take);
    // No grant is reported as EMFILE, the system's own error for too many open files; the
    // stream-write handler answers it with 503.
    if (!grant) co_return zendrova_io::unexpected(IoError::from_errno(EMFILE));
    co_return StreamWriteDescriptors(std::move(*grant));
}

}  // namespace zendrovad::rpc_server
