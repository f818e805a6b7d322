#pragma once

// The internode messages: every request a node sends to a peer's RPC server, every reply,
// the network form of disk errors, and the endpoint records. Each type is described once
// (its fields in wire order); encode, decode and debug_text of codec.h walk those
// descriptions. Reordering a field or a variant, or widening a field, changes the wire
// format: both nodes must run the same declarations.

#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/error.h"
#include "zendrova_io/result.h"
#include "zendrova_io/rpc/codec.h"
#include "zendrova_io/types.h"
#include "zendrova_io/uuid.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace zendrova_io::rpc {

// ---------------------------------------------------------------------------------------
// Endpoint records. No component of this system fills them with real endpoints (the
// node-wide table stays empty and the attach requests have no sender); they are declared
// so that every node encodes and decodes them alike.

// The KV slab a node registered for remote access.
struct SlabMeta {
    uint64_t slab_base = 0;
    uint32_t rkey = 0;
    uint32_t slot_bytes = 0;

    bool operator==(const SlabMeta&) const = default;
};

// One RDMA endpoint of a node's runtime.
struct LocalRdmaEndpoint {
    uint16_t runtime_id = 0;
    uint32_t dct_num = 0;
    std::array<uint8_t, 16> gid{};  // 16 raw bytes on the wire, no length
    uint64_t dc_key = 0;
    uint16_t lid = 0;
    std::optional<SlabMeta> kv_slab;

    bool operator==(const LocalRdmaEndpoint&) const = default;
};

// A node's RDMA endpoint table, as copied for Request::GetRdmaEndpoints.
struct RdmaEndpointsReply {
    bool complete = false;
    std::vector<LocalRdmaEndpoint> endpoints;

    bool operator==(const RdmaEndpointsReply&) const = default;
};

struct UcxTransport {
    std::string transport;
    std::string device;

    bool operator==(const UcxTransport&) const = default;
};

struct UcxEndpointReply {
    uint16_t protocol_version = 0;
    bool is_connected = false;
    std::vector<uint8_t> worker_address;
    uint64_t slab_base = 0;
    std::vector<uint8_t> packed_rkey;
    uint32_t slot_bytes = 0;
    uint32_t slot_count = 0;
    std::vector<UcxTransport> capabilities;

    bool operator==(const UcxEndpointReply&) const = default;

    // The only reply this system builds: protocol version 3, not connected, every list
    // empty, every number 0.
    static UcxEndpointReply disconnected() {
        UcxEndpointReply r;
        r.protocol_version = 3;
        return r;
    }
};

// ---------------------------------------------------------------------------------------
// WireError: the network form of IoError. Eight kinds keep their kind across the wire,
// and so does a peer's lack of file descriptors; every other error travels as Other with
// its display text. Indexes 0 to 5 are the original set; FileVersionNotFound and
// CorruptMetadata were appended so that a peer's read vote can tell a missing version or
// a damaged record from any other failure, OutOfDescriptors so that a peer out of
// descriptors is taken for what it is (the node's condition, never its disk's fault), and
// LockNotHeld so that a write's operation refused for its lost lock reads as that lost
// lock, not as a fault of the peer's disk.
struct WireError {
    static constexpr std::string_view kName = "WireError";

    struct VolumeNotFound {
        std::string volume;
        bool operator==(const VolumeNotFound&) const = default;
    };
    struct VolumeExists {
        std::string volume;
        bool operator==(const VolumeExists&) const = default;
    };
    struct VolumeNotEmpty {
        std::string volume;
        bool operator==(const VolumeNotEmpty&) const = default;
    };
    struct FileNotFound {
        std::string volume;
        std::string path;
        bool operator==(const FileNotFound&) const = default;
    };
    struct FileAlreadyExists {
        std::string volume;
        std::string path;
        bool operator==(const FileAlreadyExists&) const = default;
    };
    // The display text of the IoError it was made from.
    struct Other {
        std::string text;
        bool operator==(const Other&) const = default;
    };
    struct FileVersionNotFound {
        std::string volume;
        std::string path;
        std::string version_id;
        bool operator==(const FileVersionNotFound&) const = default;
    };
    struct CorruptMetadata {
        std::string volume;
        std::string path;
        std::string msg;
        bool operator==(const CorruptMetadata&) const = default;
    };
    // The peer's process (EMFILE) or system (ENFILE) had no descriptor left; `os_error`
    // is that error number.
    struct OutOfDescriptors {
        int32_t os_error = 0;
        bool operator==(const OutOfDescriptors&) const = default;
    };
    struct LockNotHeld {
        std::string resource;
        bool operator==(const LockNotHeld&) const = default;
    };

    using Variant =
        std::variant<VolumeNotFound, VolumeExists, VolumeNotEmpty, FileNotFound, FileAlreadyExists,
                     Other, FileVersionNotFound, CorruptMetadata, OutOfDescriptors, LockNotHeld>;
    Variant v;

    WireError() = default;
    // clang-format off
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    WireError(V&& alt) : v(std::forward<V>(alt)) {}
    // clang-format on

    // The server's conversion: the kinds above keep their fields, an error that
    // is_out_of_descriptors becomes OutOfDescriptors, any other error becomes Other
    // carrying its display text. Consumes the error.
    static WireError from(IoError error);
    // The client's conversion: the kinds above become the IoError of the same name with
    // the same fields; OutOfDescriptors the Io error of its error number (so that
    // is_out_of_descriptors holds for it as for this node's own); Other becomes
    // IoError::Decode carrying its text.
    IoError into_io_error() &&;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&v);
    }
    bool operator==(const WireError&) const = default;
};

// The variants of Request, declared outside it so that each is complete (and default
// constructible) before the variant that holds them.
namespace requests {

struct DiskInfo {
    uint16_t disk_idx = 0;
    bool operator==(const DiskInfo&) const = default;
};
struct MakeVol {
    uint16_t disk_idx = 0;
    std::string volume;
    bool operator==(const MakeVol&) const = default;
};
struct StatVol {
    uint16_t disk_idx = 0;
    std::string volume;
    bool operator==(const StatVol&) const = default;
};
struct ListVols {
    uint16_t disk_idx = 0;
    bool operator==(const ListVols&) const = default;
};
struct DeleteVol {
    uint16_t disk_idx = 0;
    std::string volume;
    bool force = false;
    bool operator==(const DeleteVol&) const = default;
};
// `count`: the most names to return, 0 for no limit (see saturate_u32).
struct ListDir {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string dir;
    uint32_t count = 0;
    bool operator==(const ListDir&) const = default;
};
struct WalkDir {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string dir;
    bool recursive = false;
    std::string prefix;
    std::optional<std::string> marker;
    std::optional<uint32_t> limit;
    bool operator==(const WalkDir&) const = default;
};
// Travels in the "x-zendrova-rpc" header of a stream write; `size` body bytes follow.
struct CreateFileStream {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    uint64_t size = 0;
    bool operator==(const CreateFileStream&) const = default;
};
// The body of a stream read; answered with the file's bytes.
struct ReadFileStream {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const ReadFileStream&) const = default;
};
struct RenameFile {
    uint16_t disk_idx = 0;
    std::string src_volume;
    std::string src_path;
    std::string dst_volume;
    std::string dst_path;
    bool operator==(const RenameFile&) const = default;
};
struct CheckFile {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    bool operator==(const CheckFile&) const = default;
};
struct Delete {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    bool recursive = false;
    bool operator==(const Delete&) const = default;
};
// `locks`: the write lock of each path, in the order of `paths`.
struct DeleteBatch {
    uint16_t disk_idx = 0;
    std::string volume;
    std::vector<std::string> paths;
    bool reserved_flag = false;
    std::vector<WriteLock> locks;
    bool operator==(const DeleteBatch&) const = default;
};
struct WriteMetadata {
    uint16_t disk_idx = 0;
    std::string reserved;
    std::string volume;
    std::string path;
    FileInfo file_info;
    bool operator==(const WriteMetadata&) const = default;
};
// `reserved_flag` is the one member of UpdateOptions.
struct UpdateMetadata {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    FileInfo file_info;
    bool reserved_flag = false;
    bool operator==(const UpdateMetadata&) const = default;
};
struct ReadVersion {
    uint16_t disk_idx = 0;
    std::string reserved;
    std::string volume;
    std::string path;
    std::optional<std::string> version;
    bool read_data = false;
    bool operator==(const ReadVersion&) const = default;
};
// `reserved_flag` is delete_version's plain flag and DeleteOptions.reserved;
// `restore` is DeleteOptions.undo_commit and `undone` DeleteOptions.undone.
struct DeleteVersion {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    FileInfo file_info;
    bool reserved_flag = false;
    bool restore = false;
    WriteLock lock;
    CommitEffect undone = CommitEffect::Replaced;
    bool operator==(const DeleteVersion&) const = default;
};
struct RenameData {
    uint16_t disk_idx = 0;
    std::string src_volume;
    std::string src_path;
    FileInfo file_info;
    std::string dst_volume;
    std::string dst_path;
    WriteLock lock;
    bool operator==(const RenameData&) const = default;
};
struct VerifyFile {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    FileInfo file_info;
    bool operator==(const VerifyFile&) const = default;
};
struct ReadFormat {
    uint16_t disk_idx = 0;
    bool operator==(const ReadFormat&) const = default;
};
struct WriteFormat {
    uint16_t disk_idx = 0;
    FormatJson format;
    bool operator==(const WriteFormat&) const = default;
};
struct WriteFile {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    Bytes data;
    bool operator==(const WriteFile&) const = default;
};
struct ReadFile {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    bool operator==(const ReadFile&) const = default;
};
struct MakeDirAll {
    uint16_t disk_idx = 0;
    std::string volume;
    std::string path;
    bool operator==(const MakeDirAll&) const = default;
};
// `ttl_ms` is not read by the server: the lock table applies its own lease time.
// `deadline_unix_ms`, a trailing field, is decoded and ignored: a sender's wall clock that
// every receiver compared with its own made the grant depend on the nodes' clocks agreeing
// within a lock call's time-out. Senders leave it out, so that a receiver that still
// compares it has nothing to compare; a grant that comes after its sender gave up is
// undone by the sender's release instead (see zendrova_io::LockPeer).
struct LockAcquire {
    std::string resource;
    std::string uid;
    uint32_t ttl_ms = 0;
    std::optional<uint64_t> deadline_unix_ms;
    bool operator==(const LockAcquire&) const = default;
};
struct LockRelease {
    std::string resource;
    std::string uid;
    bool operator==(const LockRelease&) const = default;
};
struct LockRefresh {
    std::string resource;
    std::string uid;
    bool operator==(const LockRefresh&) const = default;
};
struct GetRdmaEndpoints {
    bool operator==(const GetRdmaEndpoints&) const = default;
};
struct RdmaAttach {
    uint16_t node_id = 0;
    uint64_t reserved64 = 0;
    std::vector<LocalRdmaEndpoint> endpoints;
    uint32_t reserved32 = 0;
    bool operator==(const RdmaAttach&) const = default;
};
struct UcxAttach {
    uint16_t reserved16 = 0;
    uint16_t node_id = 0;
    uint64_t reserved64 = 0;
    std::vector<uint8_t> reserved_bytes;
    uint32_t reserved32 = 0;
    bool want_endpoint = false;
    bool operator==(const UcxAttach&) const = default;
};

}  // namespace requests

// ---------------------------------------------------------------------------------------
// Request: what a node sends to a peer's RPC server, 30 variants in wire order. 0 to 23
// run the StorageBackend operation of the same name on the peer's disk `disk_idx` (its
// position in the peer's data_dirs); 24 to 26 run on the peer's lock table; 27 copies its
// endpoint table; 28 and 29 have no sender in this system. Fields named reserved* travel
// unchanged and are read by no implementation.
struct Request {
    static constexpr std::string_view kName = "Request";

    using DiskInfo = requests::DiskInfo;
    using MakeVol = requests::MakeVol;
    using StatVol = requests::StatVol;
    using ListVols = requests::ListVols;
    using DeleteVol = requests::DeleteVol;
    using ListDir = requests::ListDir;
    using WalkDir = requests::WalkDir;
    using CreateFileStream = requests::CreateFileStream;
    using ReadFileStream = requests::ReadFileStream;
    using RenameFile = requests::RenameFile;
    using CheckFile = requests::CheckFile;
    using Delete = requests::Delete;
    using DeleteBatch = requests::DeleteBatch;
    using WriteMetadata = requests::WriteMetadata;
    using UpdateMetadata = requests::UpdateMetadata;
    using ReadVersion = requests::ReadVersion;
    using DeleteVersion = requests::DeleteVersion;
    using RenameData = requests::RenameData;
    using VerifyFile = requests::VerifyFile;
    using ReadFormat = requests::ReadFormat;
    using WriteFormat = requests::WriteFormat;
    using WriteFile = requests::WriteFile;
    using ReadFile = requests::ReadFile;
    using MakeDirAll = requests::MakeDirAll;
    using LockAcquire = requests::LockAcquire;
    using LockRelease = requests::LockRelease;
    using LockRefresh = requests::LockRefresh;
    using GetRdmaEndpoints = requests::GetRdmaEndpoints;
    using RdmaAttach = requests::RdmaAttach;
    using UcxAttach = requests::UcxAttach;

    using Variant = std::variant<DiskInfo, MakeVol, StatVol, ListVols, DeleteVol, ListDir, WalkDir,
                                 CreateFileStream, ReadFileStream, RenameFile, CheckFile, Delete,
                                 DeleteBatch, WriteMetadata, UpdateMetadata, ReadVersion,
                                 DeleteVersion, RenameData, VerifyFile, ReadFormat, WriteFormat,
                                 WriteFile, ReadFile, MakeDirAll, LockAcquire, LockRelease,
                                 LockRefresh, GetRdmaEndpoints, RdmaAttach, UcxAttach>;
    Variant v;

    Request() = default;
    // clang-format off
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    Request(V&& alt) : v(std::forward<V>(alt)) {}
    // clang-format on

    size_t index() const { return v.index(); }
    template <class V>
    const V* as() const {
        return std::get_if<V>(&v);
    }
    bool operator==(const Request&) const = default;
};

// ---------------------------------------------------------------------------------------
// Response: every reply of the RPC server, 21 variants in wire order. A failed storage
// operation is Err inside an ordinary 200 reply; the server's error statuses carry an Err
// body too.
struct Response {
    static constexpr std::string_view kName = "Response";

    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    struct Vol {
        VolInfo value;
        bool operator==(const Vol&) const = default;
    };
    struct Vols {
        std::vector<VolInfo> value;
        bool operator==(const Vols&) const = default;
    };
    struct Strings {
        std::vector<std::string> value;
        bool operator==(const Strings&) const = default;
    };
    struct File {
        FileInfo value;
        bool operator==(const File&) const = default;
    };
    // The entries of walk_dir (key and version record, the StorageBackend's WalkEntry),
    // in the order the disk returned them.
    struct Walked {
        std::vector<std::pair<std::string, FileInfo>> value;
        bool operator==(const Walked&) const = default;
    };
    // One entry per requested path, in request order; absent: that path was deleted.
    struct DeleteBatchResult {
        std::vector<std::optional<WireError>> value;
        bool operator==(const DeleteBatchResult&) const = default;
    };
    struct Disk {
        zendrova_io::DiskInfo value;
        bool operator==(const Disk&) const = default;
    };
    struct Renamed {
        RenameDataResp value;
        bool operator==(const Renamed&) const = default;
    };
    // Absent when the disk has no format record.
    struct FormatOpt {
        std::optional<FormatJson> value;
        bool operator==(const FormatOpt&) const = default;
    };
    // Absent when the file does not exist.
    struct FileBytes {
        std::optional<Bytes> value;
        bool operator==(const FileBytes&) const = default;
    };
    struct LockGranted {
        bool operator==(const LockGranted&) const = default;
    };
    struct LockDenied {
        bool operator==(const LockDenied&) const = default;
    };
    struct LockRefreshed {
        bool operator==(const LockRefreshed&) const = default;
    };
    struct LockNotFound {
        bool operator==(const LockNotFound&) const = default;
    };
    struct RdmaEndpoints {
        RdmaEndpointsReply value;
        bool operator==(const RdmaEndpoints&) const = default;
    };
    // Never sent by this system; decoded like RdmaEndpoints.
    struct RdmaAttached {
        RdmaEndpointsReply value;
        bool operator==(const RdmaAttached&) const = default;
    };
    struct RdmaAttachDenied {
        std::string value;
        bool operator==(const RdmaAttachDenied&) const = default;
    };
    struct Err {
        WireError value;
        bool operator==(const Err&) const = default;
    };
    struct UcxAttached {
        UcxEndpointReply value;
        bool operator==(const UcxAttached&) const = default;
    };
    struct UcxAttachDenied {
        std::string value;
        bool operator==(const UcxAttachDenied&) const = default;
    };

    using Variant = std::variant<Ok, Vol, Vols, Strings, File, Walked, DeleteBatchResult, Disk,
                                 Renamed, FormatOpt, FileBytes, LockGranted, LockDenied,
                                 LockRefreshed, LockNotFound, RdmaEndpoints, RdmaAttached,
                                 RdmaAttachDenied, Err, UcxAttached, UcxAttachDenied>;
    Variant v;

    Response() = default;
    // clang-format off
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    Response(V&& alt) : v(std::forward<V>(alt)) {}
    // clang-format on

    // Err carrying WireError::from(error).
    static Response error(IoError error) { return Err{WireError::from(std::move(error))}; }

    size_t index() const { return v.index(); }
    template <class V>
    const V* as() const {
        return std::get_if<V>(&v);
    }
    bool operator==(const Response&) const = default;
};

// A count or limit of the storage interface narrowed to the 32-bit wire field: a value too
// wide for it becomes the widest count the field holds instead of wrapping around (where
// 2^32 would turn into 0, "no limit", and 2^32 + 1 into 1).
constexpr uint32_t saturate_u32(uint64_t n) {
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

}  // namespace zendrova_io::rpc

// ---------------------------------------------------------------------------------------
// Descriptions: each record's and variant's fields, once, in wire order.

#define ZV_RPC_DESCRIBE(Type, Name, ShapeV, ...)                     \
    template <>                                                      \
    struct zendrova_io::rpc::Describe<Type> {                        \
        using T = Type;                                              \
        static constexpr std::string_view name = Name;               \
        static constexpr Shape shape = Shape::ShapeV;                \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }
#define ZV_RPC_DESCRIBE_UNIT(Type, Name)               \
    template <>                                        \
    struct zendrova_io::rpc::Describe<Type> {          \
        static constexpr std::string_view name = Name; \
        static constexpr Shape shape = Shape::Unit;    \
        static constexpr std::tuple<> fields{};        \
    }
// A variant that holds one value in its member `value`.
#define ZV_RPC_DESCRIBE_NEWTYPE(Type, Name) \
    ZV_RPC_DESCRIBE(Type, Name, Newtype, field("0", &T::value))

// The shared storage records.
template <>
struct zendrova_io::rpc::DescribeEnum<zendrova_io::CommitEffect> {
    static constexpr uint32_t count = 3;
    static std::string_view name(zendrova_io::CommitEffect e) {
        return zendrova_io::commit_effect_name(e);
    }
};
ZV_RPC_DESCRIBE(zendrova_io::ChecksumInfo, "ChecksumInfo", Named,
                field("part_number", &T::part_number), field("algorithm", &T::algorithm),
                field("hash", &T::hash));
ZV_RPC_DESCRIBE(zendrova_io::ObjectPartInfo, "ObjectPartInfo", Named, field("etag", &T::etag),
                field("number", &T::number), field("size", &T::size),
                field("actual_size", &T::actual_size), field("mod_time_ms", &T::mod_time_ms),
                field("index", &T::index), field("checksums", &T::checksums));
ZV_RPC_DESCRIBE(zendrova_io::ErasureInfo, "ErasureInfo", Named, field("algorithm", &T::algorithm),
                field("data_blocks", &T::data_blocks), field("parity_blocks", &T::parity_blocks),
                field("block_size", &T::block_size), field("index", &T::index),
                field("distribution", &T::distribution), field("checksums", &T::checksums));
ZV_RPC_DESCRIBE(zendrova_io::FileInfo, "FileInfo", Named, field("volume", &T::volume),
                field("name", &T::name), field("version_id", &T::version_id),
                field("is_latest", &T::is_latest), field("deleted", &T::deleted),
                field("data_dir", &T::data_dir), field("legacy_v1", &T::legacy_v1),
                field("mod_time_ms", &T::mod_time_ms), field("size", &T::size),
                field("mode", &T::mode), field("written_by_version", &T::written_by_version),
                field("metadata", &T::metadata), field("meta_sys", &T::meta_sys),
                field("parts", &T::parts), field("erasure", &T::erasure),
                literal_field("data", &T::data), field("num_versions", &T::num_versions),
                field("fresh", &T::fresh), field("idx", &T::idx), field("checksum", &T::checksum),
                field("versioned", &T::versioned));
ZV_RPC_DESCRIBE(zendrova_io::DiskInfo, "DiskInfo", Named, field("total", &T::total),
                field("used", &T::used), field("free", &T::free),
                field("used_inodes", &T::used_inodes), field("free_inodes", &T::free_inodes),
                field("fs_type", &T::fs_type), field("root_disk", &T::root_disk),
                field("healing", &T::healing), field("endpoint", &T::endpoint),
                field("mount_path", &T::mount_path), field("id", &T::id));
ZV_RPC_DESCRIBE(zendrova_io::VolInfo, "VolInfo", Named, field("name", &T::name));
ZV_RPC_DESCRIBE(zendrova_io::FormatJson, "FormatJson", Named, field("version", &T::version),
                field("format", &T::format), field("id", &T::id),
                field("set_drive_count", &T::set_drive_count), field("this_disk", &T::this_disk));
ZV_RPC_DESCRIBE(zendrova_io::RenameDataResp, "RenameDataResp", Named, field("sign", &T::sign),
                field("old_data_dir", &T::old_data_dir), field("effect", &T::effect),
                trailing_field("unnamed_data_dirs", &T::unnamed_data_dirs));
ZV_RPC_DESCRIBE(zendrova_io::WriteLock, "WriteLock", Named, field("resource", &T::resource),
                field("uid", &T::uid));

// The endpoint records.
ZV_RPC_DESCRIBE(zendrova_io::rpc::SlabMeta, "SlabMeta", Named, field("slab_base", &T::slab_base),
                field("rkey", &T::rkey), field("slot_bytes", &T::slot_bytes));
ZV_RPC_DESCRIBE(zendrova_io::rpc::LocalRdmaEndpoint, "LocalRdmaEndpoint", Named,
                field("runtime_id", &T::runtime_id), field("dct_num", &T::dct_num),
                field("gid", &T::gid), field("dc_key", &T::dc_key), field("lid", &T::lid),
                field("kv_slab", &T::kv_slab));
ZV_RPC_DESCRIBE(zendrova_io::rpc::RdmaEndpointsReply, "RdmaEndpointsReply", Named,
                field("complete", &T::complete), field("endpoints", &T::endpoints));
ZV_RPC_DESCRIBE(zendrova_io::rpc::UcxTransport, "UcxTransport", Named,
                field("transport", &T::transport), field("device", &T::device));
ZV_RPC_DESCRIBE(zendrova_io::rpc::UcxEndpointReply, "UcxEndpointReply", Named,
                field("protocol_version", &T::protocol_version),
                field("is_connected", &T::is_connected),
                field("worker_address", &T::worker_address), field("slab_base", &T::slab_base),
                field("packed_rkey", &T::packed_rkey), field("slot_bytes", &T::slot_bytes),
                field("slot_count", &T::slot_count), field("capabilities", &T::capabilities));

// WireError.
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::VolumeNotFound, "VolumeNotFound", Newtype,
                field("0", &T::volume));
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::VolumeExists, "VolumeExists", Newtype,
                field("0", &T::volume));
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::VolumeNotEmpty, "VolumeNotEmpty", Newtype,
                field("0", &T::volume));
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::FileNotFound, "FileNotFound", Named,
                field("volume", &T::volume), field("path", &T::path));
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::FileAlreadyExists, "FileAlreadyExists", Named,
                field("volume", &T::volume), field("path", &T::path));
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::Other, "Other", Newtype, field("0", &T::text));
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::FileVersionNotFound, "FileVersionNotFound", Named,
                field("volume", &T::volume), field("path", &T::path),
                field("version_id", &T::version_id));
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::CorruptMetadata, "CorruptMetadata", Named,
                field("volume", &T::volume), field("path", &T::path), field("msg", &T::msg));
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::OutOfDescriptors, "OutOfDescriptors", Newtype,
                field("0", &T::os_error));
ZV_RPC_DESCRIBE(zendrova_io::rpc::WireError::LockNotHeld, "LockNotHeld", Newtype,
                field("0", &T::resource));

// Request.
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::DiskInfo, "DiskInfo", Named,
                field("disk_idx", &T::disk_idx));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::MakeVol, "MakeVol", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::StatVol, "StatVol", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::ListVols, "ListVols", Named,
                field("disk_idx", &T::disk_idx));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::DeleteVol, "DeleteVol", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("force", &T::force));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::ListDir, "ListDir", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume), field("dir", &T::dir),
                field("count", &T::count));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::WalkDir, "WalkDir", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume), field("dir", &T::dir),
                field("recursive", &T::recursive), field("prefix", &T::prefix),
                field("marker", &T::marker), field("limit", &T::limit));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::CreateFileStream, "CreateFileStream", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("path", &T::path), field("size", &T::size));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::ReadFileStream, "ReadFileStream", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("path", &T::path), field("offset", &T::offset), field("length", &T::length));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::RenameFile, "RenameFile", Named,
                field("disk_idx", &T::disk_idx), field("src_volume", &T::src_volume),
                field("src_path", &T::src_path), field("dst_volume", &T::dst_volume),
                field("dst_path", &T::dst_path));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::CheckFile, "CheckFile", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("path", &T::path));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::Delete, "Delete", Named, field("disk_idx", &T::disk_idx),
                field("volume", &T::volume), field("path", &T::path),
                field("recursive", &T::recursive));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::DeleteBatch, "DeleteBatch", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("paths", &T::paths), field("reserved_flag", &T::reserved_flag),
                field("locks", &T::locks));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::WriteMetadata, "WriteMetadata", Named,
                field("disk_idx", &T::disk_idx), field("reserved", &T::reserved),
                field("volume", &T::volume), field("path", &T::path),
                field("file_info", &T::file_info));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::UpdateMetadata, "UpdateMetadata", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("path", &T::path), field("file_info", &T::file_info),
                field("reserved_flag", &T::reserved_flag));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::ReadVersion, "ReadVersion", Named,
                field("disk_idx", &T::disk_idx), field("reserved", &T::reserved),
                field("volume", &T::volume), field("path", &T::path), field("version", &T::version),
                field("read_data", &T::read_data));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::DeleteVersion, "DeleteVersion", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("path", &T::path), field("file_info", &T::file_info),
                field("reserved_flag", &T::reserved_flag), field("restore", &T::restore),
                field("lock", &T::lock), field("undone", &T::undone));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::RenameData, "RenameData", Named,
                field("disk_idx", &T::disk_idx), field("src_volume", &T::src_volume),
                field("src_path", &T::src_path), field("file_info", &T::file_info),
                field("dst_volume", &T::dst_volume), field("dst_path", &T::dst_path),
                field("lock", &T::lock));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::VerifyFile, "VerifyFile", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("path", &T::path), field("file_info", &T::file_info));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::ReadFormat, "ReadFormat", Named,
                field("disk_idx", &T::disk_idx));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::WriteFormat, "WriteFormat", Named,
                field("disk_idx", &T::disk_idx), field("format", &T::format));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::WriteFile, "WriteFile", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("path", &T::path), field("data", &T::data));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::ReadFile, "ReadFile", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("path", &T::path));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::MakeDirAll, "MakeDirAll", Named,
                field("disk_idx", &T::disk_idx), field("volume", &T::volume),
                field("path", &T::path));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::LockAcquire, "LockAcquire", Named,
                field("resource", &T::resource), field("uid", &T::uid), field("ttl_ms", &T::ttl_ms),
                trailing_field("deadline_unix_ms", &T::deadline_unix_ms));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::LockRelease, "LockRelease", Named,
                field("resource", &T::resource), field("uid", &T::uid));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::LockRefresh, "LockRefresh", Named,
                field("resource", &T::resource), field("uid", &T::uid));
ZV_RPC_DESCRIBE_UNIT(zendrova_io::rpc::Request::GetRdmaEndpoints, "GetRdmaEndpoints");
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::RdmaAttach, "RdmaAttach", Named,
                field("node_id", &T::node_id), field("reserved64", &T::reserved64),
                field("endpoints", &T::endpoints), field("reserved32", &T::reserved32));
ZV_RPC_DESCRIBE(zendrova_io::rpc::Request::UcxAttach, "UcxAttach", Named,
                field("reserved16", &T::reserved16), field("node_id", &T::node_id),
                field("reserved64", &T::reserved64), field("reserved_bytes", &T::reserved_bytes),
                field("reserved32", &T::reserved32), field("want_endpoint", &T::want_endpoint));

// Response.
ZV_RPC_DESCRIBE_UNIT(zendrova_io::rpc::Response::Ok, "Ok");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::Vol, "Vol");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::Vols, "Vols");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::Strings, "Strings");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::File, "File");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::Walked, "Walked");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::DeleteBatchResult, "DeleteBatchResult");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::Disk, "Disk");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::Renamed, "Renamed");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::FormatOpt, "FormatOpt");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::FileBytes, "FileBytes");
ZV_RPC_DESCRIBE_UNIT(zendrova_io::rpc::Response::LockGranted, "LockGranted");
ZV_RPC_DESCRIBE_UNIT(zendrova_io::rpc::Response::LockDenied, "LockDenied");
ZV_RPC_DESCRIBE_UNIT(zendrova_io::rpc::Response::LockRefreshed, "LockRefreshed");
ZV_RPC_DESCRIBE_UNIT(zendrova_io::rpc::Response::LockNotFound, "LockNotFound");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::RdmaEndpoints, "RdmaEndpoints");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::RdmaAttached, "RdmaAttached");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::RdmaAttachDenied, "RdmaAttachDenied");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::Err, "Err");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::UcxAttached, "UcxAttached");
ZV_RPC_DESCRIBE_NEWTYPE(zendrova_io::rpc::Response::UcxAttachDenied, "UcxAttachDenied");

#undef ZV_RPC_DESCRIBE_NEWTYPE
#undef ZV_RPC_DESCRIBE_UNIT
#undef ZV_RPC_DESCRIBE

namespace zendrova_io::rpc {

// The message types are instantiated once, in the rpc library.
extern template Result<std::vector<uint8_t>, IoError> encode<Request>(const Request&);
extern template Result<std::vector<uint8_t>, IoError> encode<Response>(const Response&);
extern template Result<Request, IoError> decode<Request>(std::span<const uint8_t>);
extern template Result<Response, IoError> decode<Response>(std::span<const uint8_t>);
extern template std::string debug_text<Request>(const Request&);
extern template std::string debug_text<Response>(const Response&);

}  // namespace zendrova_io::rpc
