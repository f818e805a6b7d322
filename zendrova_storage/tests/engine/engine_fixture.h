#pragma once

// An Engine over temporary local disks, for engine tests: every disk is a LocalFsBackend
// on its own directory behind FaultDisk (operations that fail on demand, a call log) and
// SinkFaultDisk (shard writers that fail on demand); the lock clients reach one
// in-process LockServer. EngineHarness works on any thread that has its own Runtime;
// EngineTest is the gtest fixture around one harness on the test thread.

#include "engine/fault_disk.h"
#include "remote_fs/rpc_test_server.h"
#include "support/files.h"
#include "support/runtime_support.h"
#include "zendrova_io/alloc/bytes.h"
#include "zendrova_io/remote_fs/peer_client.h"
#include "zendrova_io/remote_fs/remote_backend.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/stream/adapters.h"
#include "zendrova_storage/dlock.h"
#include "zendrova_storage/engine.h"
#include "zendrova_storage/hash.h"
#include "zendrovad/lock_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_storage::testing {

using zendrova_io::testing::slurp;

// A shard writer that fails every write once `budget` bytes have gone through it.
class FailingSink final : public ByteSink {
public:
    FailingSink(ByteSinkPtr inner, uint64_t budget, IoError error)
        : inner_(std::move(inner)), budget_(budget), error_(std::move(error)) {}

    Task<Result<void, IoError>> write_all(Bytes chunk) override {
        if (chunk.size() > budget_) co_return unexpected(error_);
        budget_ -= chunk.size();
        Task<Result<void, IoError>> w = inner_->write_all(std::move(chunk));
        co_return co_await std::move(w);
    }
    Task<Result<void, IoError>> finish() override {
        Task<Result<void, IoError>> f = inner_->finish();
        co_return co_await std::move(f);
    }

private:
    ByteSinkPtr inner_;
    uint64_t budget_;
    IoError error_;
};

// Forwards every operation to a FaultDisk; writers it creates fail their writes after a
// byte budget when one is set.
class SinkFaultDisk final : public StorageBackend {
public:
    explicit SinkFaultDisk(std::shared_ptr<FaultDisk> inner) : inner_(std::move(inner)) {}

    // Writers created from now on fail every write past `budget` bytes with `error`.
    void fail_writes_after(uint64_t budget, IoError error) {
        budget_ = budget;
        error_ = std::move(error);
    }
    FaultDisk& fault() { return *inner_; }

    std::string label() const override { return inner_->label(); }

#define ZV_FORWARD(call)                 \
    {                                    \
        auto t = inner_->call;           \
        co_return co_await std::move(t); \
    }
    Task<Result<DiskInfo, IoError>> disk_info() override
        ZV_FORWARD(disk_info()) Task<Result<void, IoError>> make_vol(std::string v) override
        ZV_FORWARD(make_vol(v)) Task<Result<std::vector<VolInfo>, IoError>> list_vols() override
        ZV_FORWARD(list_vols()) Task<Result<VolInfo, IoError>> stat_vol(std::string v) override
        ZV_FORWARD(stat_vol(v)) Task<Result<void, IoError>> delete_vol(std::string v,
                                                                       bool f) override
        ZV_FORWARD(delete_vol(v, f)) Task<Result<std::vector<std::string>, IoError>> list_dir(
            std::string v, std::string d, uint32_t c) override
        ZV_FORWARD(list_dir(v, d, c)) Task<Result<ByteStreamPtr, IoError>> read_file_stream(
            std::string v, std::string p, uint64_t o, uint64_t l) override
        ZV_FORWARD(read_file_stream(v, p, o, l)) Task<Result<void, IoError>> rename_file(
            std::string sv, std::string sp, std::string dv, std::string dp) override
        ZV_FORWARD(rename_file(sv, sp, dv,
                               dp)) Task<Result<void, IoError>> check_file(std::string v,
                                                                           std::string p) override
        ZV_FORWARD(check_file(v, p)) Task<Result<void, IoError>> delete_(std::string v,
                                                                         std::string p,
                                                                         bool r) override
        ZV_FORWARD(delete_(v, p, r))
            Task<Result<std::vector<Result<void, IoError>>, IoError>> delete_batch(
                std::string v, std::vector<std::string> p, bool f,
                std::vector<WriteLock> locks) override
        ZV_FORWARD(delete_batch(v, std::move(p), f, std::move(locks)))
            Task<Result<void, IoError>> write_metadata(std::string r, std::string v, std::string p,
                                                       FileInfo fi) override
        ZV_FORWARD(write_metadata(r, v, p, std::move(fi)))
            Task<Result<FileInfo, IoError>> read_version(std::string r, std::string v,
                                                         std::string p,
                                                         std::optional<std::string> id,
                                                         bool data) override
        ZV_FORWARD(read_version(r, v, p, id, data))
            Task<Result<std::vector<WalkEntry>, IoError>> walk_dir(std::string v, std::string d,
                                                                   bool r, std::string p,
                                                                   std::optional<std::string> m,
                                                                   std::optional<size_t> l) override
        ZV_FORWARD(walk_dir(v, d, r, p, m, l)) Task<Result<void, IoError>> update_metadata(
            std::string v, std::string p, FileInfo fi, UpdateOptions o) override
        ZV_FORWARD(update_metadata(v, p, std::move(fi), o))
            Task<Result<void, IoError>> delete_version(std::string v, std::string p, FileInfo fi,
                                                       bool f, DeleteOptions o,
                                                       WriteLock lock) override
        ZV_FORWARD(delete_version(v, p, std::move(fi), f, o, std::move(lock)))
            Task<Result<RenameDataResp, IoError>> rename_data(std::string sv, std::string sp,
                                                              FileInfo fi, std::string dv,
                                                              std::string dp,
                                                              WriteLock lock) override
        ZV_FORWARD(rename_data(sv, sp, std::move(fi), dv, dp, std::move(lock)))
            Task<Result<void, IoError>> verify_file(std::string v, std::string p,
                                                    FileInfo fi) override
        ZV_FORWARD(verify_file(v, p, std::move(fi)))
            Task<Result<std::optional<FormatJson>, IoError>> read_format() override
        ZV_FORWARD(read_format()) Task<Result<void, IoError>> write_format(FormatJson f) override
        ZV_FORWARD(write_format(std::move(f))) Task<Result<void, IoError>> write_file(
            std::string v, std::string p, Bytes b) override
        ZV_FORWARD(write_file(v, p, std::move(b)))
            Task<Result<std::optional<Bytes>, IoError>> read_file(std::string v,
                                                                  std::string p) override
        ZV_FORWARD(read_file(v, p)) Task<Result<void, IoError>> make_dir_all(std::string v,
                                                                             std::string p) override
        ZV_FORWARD(make_dir_all(v, p))
#undef ZV_FORWARD

            Task<Result<ByteSinkPtr, IoError>> create_file_writer(std::string v, std::string p,
                                                                  uint64_t size) override {
        auto t = inner_->create_file_writer(v, p, size);
        Result<ByteSinkPtr, IoError> sink = co_await std::move(t);
        if (!sink || !budget_) co_return sink;
        co_return ByteSinkPtr(
            std::make_unique<FailingSink>(std::move(sink).value(), *budget_, *error_));
    }

private:
    std::shared_ptr<FaultDisk> inner_;
    std::optional<uint64_t> budget_;
    std::optional<IoError> error_;
};

// The layout of a test cluster: `nodes` nodes (ids 1, 2, ...) of `disks_per_node` disks,
// cut into sets of `set_drive_count`, new versions with `parity` parity shards.
struct ClusterShape {
    size_t nodes = 1;
    size_t disks_per_node = 4;
    size_t set_drive_count = 4;
    size_t parity = 2;
};

// An Engine over disks at `root`/disk<i> (made when missing). Build and use it on one
// thread, which must have a Runtime; several harnesses (one per thread) may share the
// directories and the lock server, like the runtimes of one node. The deployment id is
// `deployment`, a new one when none is given.
class EngineHarness {
public:
    // Every node's disks and lock peer on the one table `locks`.
    EngineHarness(const std::string& root, ClusterShape shape,
                  std::shared_ptr<zendrovad::LockServer> locks, DlockOptions lock_options = {},
                  std::optional<zendrova_io::Uuid> deployment = std::nullopt)
        : EngineHarness(root, shape,
                        std::vector<std::shared_ptr<zendrovad::LockServer>>(shape.nodes, locks),
                        lock_options, deployment) {}

    // Each node with a table of its own, `tables[n]` for node id n + 1, as the nodes of a
    // cluster have: its disks answer to it, and the lock clients ask it as that node's
    // peer.
    EngineHarness(const std::string& root, ClusterShape shape,
                  std::vector<std::shared_ptr<zendrovad::LockServer>> tables,
                  DlockOptions lock_options = {},
                  std::optional<zendrova_io::Uuid> deployment = std::nullopt)
        : shape_(shape), locks_(tables.at(0)) {
        if (tables.size() != shape.nodes) {
            ADD_FAILURE() << "one lock table per node";
            std::abort();
        }
        ClusterConfig config;
        for (size_t n = 0; n < shape.nodes; ++n) {
            config.nodes.push_back(NodeAddr{static_cast<NodeId>(n + 1), "127.0.0.1:0",
                                            static_cast<uint16_t>(shape.disks_per_node)});
        }
        config.set_drive_count = shape.set_drive_count;
        config.default_parity_count = shape.parity;
        config.deployment_id = deployment.value_or(zendrova_io::Uuid::new_v4());

        BackendMap map;
        for (const DiskAddr& a : config.all_disks()) {
            std::string dir = root + "/disk" + std::to_string(roots_.size());
            // The disks answer to the lock table, as a node's do.
            auto opened = LocalFsBackend::open(dir, tables[a.node - 1]);
            if (!opened) {
                ADD_FAILURE() << opened.error().message();
                std::abort();
            }
            auto fault = std::make_shared<FaultDisk>(std::move(opened).value());
            auto disk = std::make_shared<SinkFaultDisk>(fault);
            map.emplace(a, disk);
            disks_.push_back(disk);
            roots_.push_back(dir);
        }
        if (remote_disks_requested()) put_odd_disks_behind_rpc(config, map);
        // One lock peer per node, over that node's table: an in-process stand-in for the
        // nodes' lock servers.
        std::vector<zendrova_io::Rc<DlockClient>> dlocks;
        for (size_t s = 0; s < std::max<size_t>(config.num_sets(), 1); ++s) {
            std::vector<LockPeerRef> peers;
            for (NodeId node : config.set_node_ids(s)) {
                peers.push_back(std::make_shared<zendrovad::LocalLockPeer>(tables[node - 1]));
            }
            dlocks.push_back(zendrova_io::make_rc<DlockClient>(std::move(peers), lock_options));
        }
        engine_ = std::make_unique<Engine>(std::move(config), std::move(dlocks), std::move(map), 1);
    }

    Engine& engine() { return *engine_; }
    size_t disk_count() const { return disks_.size(); }
    // Disk i in global order (set s holds disks s x set_drive_count onwards).
    SinkFaultDisk& disk(size_t i) { return *disks_[i]; }
    FaultDisk& fault(size_t i) { return disks_[i]->fault(); }
    const std::string& root(size_t i) const { return roots_[i]; }
    std::string at(size_t i, const std::string& rel) const { return roots_[i] + "/" + rel; }

    // Per disk, every file below `rel` (a key's directory: its records and data
    // directories) by its path below `rel`, with its bytes; empty where `rel` is absent.
    std::vector<std::map<std::string, std::string>> files_below(const std::string& rel) const {
        namespace fs = std::filesystem;
        std::vector<std::map<std::string, std::string>> out(disk_count());
        for (size_t i = 0; i < out.size(); ++i) {
            const fs::path dir = at(i, rel);
            if (!fs::exists(dir)) continue;
            for (const auto& e : fs::recursive_directory_iterator(dir)) {
                if (e.is_regular_file()) {
                    out[i][fs::relative(e.path(), dir).string()] = slurp(e.path().string());
                }
            }
        }
        return out;
    }

    // The global positions of the disks of bucket/key's set, in set order.
    std::vector<size_t> set_positions(std::string_view bucket, std::string_view key) const {
        const size_t set = engine_->config().set_index_for(bucket, key);
        std::vector<size_t> out;
        for (size_t i = 0; i < shape_.set_drive_count; ++i)
            out.push_back(set * shape_.set_drive_count + i);
        return out;
    }

    // ZV_ENGINE_REMOTE_DISKS=1 runs the suites with every odd disk behind the internode
    // RPC: the engine reaches it through a RemoteBackend, and an RPC server on this
    // thread's runtime serves the disk (faults and all) to it.
    static bool remote_disks_requested() {
        const char* v = std::getenv("ZV_ENGINE_REMOTE_DISKS");
        return v != nullptr && std::string_view(v) == "1";
    }

private:
    struct RpcPeer {
        zendrova_io::CancelScope scope;
    };

    static Task<void> serve_peer(std::shared_ptr<RpcPeer> peer, zendrova_io::http::TcpListener l,
                                 zendrova_io::http::Handler h) {
        Task<Result<void, std::string>> serving = zendrova_io::http::serve(std::move(l), h);
        (void)co_await serving.under_scope(&peer->scope);
    }

    void put_odd_disks_behind_rpc(const ClusterConfig& config, BackendMap& map) {
        namespace rs = zendrovad::rpc_server;
        std::vector<rs::DiskRef> served;
        for (size_t i = 1; i < disks_.size(); i += 2) served.push_back(disks_[i]);
        auto l = zendrova_io::http::bind_reuseport(
            *zendrova_io::http::parse_socket_addr("127.0.0.1:0"),
            {"zendrova_storage::test", "engine test rpc peer bound"});
        if (!l) {
            ADD_FAILURE() << l.error().message();
            std::abort();
        }
        const sockaddr_storage addr = l->local_addr();
        rs::RpcAppState state(served, locks_, std::make_shared<rs::EndpointTable>());
        rpc_peer_ = std::make_shared<RpcPeer>();
        zendrova_io::spawn(
            serve_peer(rpc_peer_, std::move(*l), [state](zendrova_io::http::Request r) {
                return zendrova_io::testing::serve_disk_request(state, std::nullopt, std::move(r));
            }));
        auto client = zendrova_io::make_rc<zendrova_io::remote_fs::PeerClient>(addr, nullptr);
        const std::vector<DiskAddr> all = config.all_disks();
        for (size_t i = 1; i < all.size(); i += 2) {
            map[all[i]] = std::make_shared<zendrova_io::remote_fs::RemoteBackend>(
                client, static_cast<uint16_t>(i / 2));
        }
    }

    ClusterShape shape_;
    std::shared_ptr<zendrovad::LockServer> locks_;
    std::vector<std::shared_ptr<SinkFaultDisk>> disks_;
    std::vector<std::string> roots_;
    std::shared_ptr<RpcPeer> rpc_peer_;
    std::unique_ptr<Engine> engine_;

public:
    ~EngineHarness() {
        engine_.reset();
        if (rpc_peer_) rpc_peer_->scope.cancel();
    }
};

// Reproducible bytes: the same (size, seed) always gives the same content.
inline std::string test_bytes(size_t size, uint64_t seed = 1) {
    std::string out(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

inline std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    return to_hex(std::span<const uint8_t>(digest, len));
}

// A multipart upload's ETag: hex(MD5 of the parts' raw digests) + "-" + the number of parts.
inline std::string multipart_etag(const std::vector<std::string>& part_etags) {
    std::string digests;
    for (const std::string& e : part_etags) {
        for (size_t i = 0; i < e.size(); i += 2) {
            digests.push_back(static_cast<char>(std::stoi(e.substr(i, 2), nullptr, 16)));
        }
    }
    return md5_hex(digests) + "-" + std::to_string(part_etags.size());
}

// A body that delivers `bytes` in chunks of `chunk` bytes (all of it as one chunk when 0).
inline std::unique_ptr<ByteStream> body_of(std::string_view bytes, size_t chunk = 0) {
    std::vector<Bytes> chunks;
    if (chunk == 0) chunk = std::max<size_t>(bytes.size(), 1);
    for (size_t off = 0; off < bytes.size(); off += chunk) {
        chunks.push_back(Bytes::copy_from(bytes.substr(off, chunk)));
    }
    return std::make_unique<RopeByteStream>(std::move(chunks));
}

// A body that counts its reads, delivering `bytes` as body_of does: what a test asks to
// show that a refusal came before any body byte was read.
struct CountedBody final : ByteStream {
    explicit CountedBody(std::string_view bytes, size_t chunk = 0) : inner(body_of(bytes, chunk)) {}
    std::unique_ptr<ByteStream> inner;
    int reads = 0;
    Task<Result<Bytes, IoError>> read() override {
        ++reads;
        Task<Result<Bytes, IoError>> next = inner->read();
        co_return co_await std::move(next);
    }
};

// Declared sizes a write must refuse before it takes a lock, asks a disk or reads a body
// byte (near 2^64 a stripe count wrapped), with the largest object, which passes the check
// and fails only for a body that ends early: for a 4 + 2 set (stripes of 2 MiB) and a
// 3 MiB body.
struct DeclaredSize {
    const char* what;
    uint64_t size;
    StorageErrorKind kind;
};
inline const DeclaredSize kDeclaredSizesRefused[] = {
    {"2^64 - 1", UINT64_MAX, StorageErrorKind::EntityTooLarge},
    {"2^64 - 2 MiB + 1", UINT64_MAX - 2 * 1048576 + 2, StorageErrorKind::EntityTooLarge},
    {"2^63", uint64_t{1} << 63, StorageErrorKind::EntityTooLarge},
    {"5 TiB + 1", kMaxObjectSize + 1, StorageErrorKind::EntityTooLarge},
    {"5 TiB", kMaxObjectSize, StorageErrorKind::BodyFailed},
};

// Everything a stream yields, or its first error.
inline Task<Result<std::string, IoError>> drain(ByteStream& stream) {
    std::string out;
    while (true) {
        Task<Result<Bytes, IoError>> next = stream.read();
        ZV_CO_TRY(Bytes chunk, co_await std::move(next));
        if (chunk.empty()) break;
        out.append(chunk.as_string_view());
    }
    co_return out;
}

// The newest version of `bucket`/`key`, read whole, or the first error (on the runtime,
// beside other tasks).
inline Task<Result<std::string, StorageError>> read_whole(Engine& engine, std::string bucket,
                                                          std::string key) {
    Task<Result<GetObjectResult, StorageError>> open =
        engine.get_versioned(std::move(bucket), std::move(key), std::nullopt, std::nullopt);
    Result<GetObjectResult, StorageError> got = co_await std::move(open);
    if (!got) co_return zendrova_io::unexpected(std::move(got).error());
    Task<Result<std::string, IoError>> drained = drain(*got->stream);
    Result<std::string, IoError> bytes = co_await std::move(drained);
    if (!bytes) co_return zendrova_io::unexpected(StorageError(std::move(bytes).error()));
    co_return std::move(bytes).value();
}

// The harness on the test thread, with helpers that drive one operation each.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = create_runtime();
        ASSERT_TRUE(rt.has_value()) << rt.error().message();
        rt_.emplace(std::move(rt).value());
    }

    // (Re)builds the cluster on fresh directories, with the bucket "bkt" created.
    void open(ClusterShape shape, bool with_bucket = true, DlockOptions lock_options = {}) {
        h_.reset();
        dir_.emplace("zv-engine");
        locks_ = zendrovad::LockServer::make();
        h_ = std::make_unique<EngineHarness>(dir_->path(), shape, locks_, lock_options);
        if (with_bucket) {
            auto made = run(engine().create_bucket("bkt", new_bucket_meta()));
            ASSERT_TRUE(made.has_value()) << made.error().message();
        }
    }
    void open(size_t disks, size_t parity, bool with_bucket = true) {
        open(ClusterShape{1, disks, disks, parity}, with_bucket);
    }

    static BucketMeta new_bucket_meta() {
        BucketMeta m;
        m.created_ms = m.versioning_updated_ms = now_ms();
        return m;
    }

    template <class T>
    T run(Task<T> task) {
        return zendrova_io::testing::drive(*rt_, std::move(task));
    }

    Engine& engine() { return h_->engine(); }
    EngineHarness& h() { return *h_; }

    Result<ObjectInfo, StorageError> put(const std::string& bucket, const std::string& key,
                                         std::string_view bytes, size_t chunk = 0,
                                         std::optional<uint64_t> size = std::nullopt) {
        auto body = body_of(bytes, chunk);
        return run(engine().put(bucket, key, size.value_or(bytes.size()), *body, std::nullopt));
    }

    // The object's bytes as a read yields them (whole, or the window of `range`).
    Result<std::string, StorageError> get(const std::string& bucket, const std::string& key,
                                          std::optional<ByteRange> range = std::nullopt,
                                          std::optional<std::string> version = std::nullopt) {
        auto got = run(engine().get_versioned(bucket, key, std::move(version), range));
        if (!got) return unexpected(std::move(got).error());
        auto bytes = run(drain(*got->stream));
        if (!bytes) return unexpected(StorageError(std::move(bytes).error()));
        return std::move(bytes).value();
    }

    // Entries left in the staging volume of every disk.
    size_t staging_entries() {
        size_t count = 0;
        for (size_t i = 0; i < h_->disk_count(); ++i) {
            std::error_code ec;
            for (auto it = std::filesystem::directory_iterator(h_->at(i, ".zendrova.staging"), ec);
                 !ec && it != std::filesystem::directory_iterator(); ++it) {
                ++count;
            }
        }
        return count;
    }

    std::optional<Runtime> rt_;
    std::optional<TempDir> dir_;
    std::shared_ptr<zendrovad::LockServer> locks_;
    std::unique_ptr<EngineHarness> h_;
};

}  // namespace zendrova_storage::testing
