#pragma once

// A disk for engine tests: a LocalFsBackend on a temporary directory whose chosen
// operations fail with a chosen error, optionally after a pause (to make a failure land
// later than others).

#include "support/temp_dir.h"
#include "zendrova_io/backend.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/time.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrova_storage::testing {

using namespace zendrova_io;
using zendrova_io::testing::TempDir;

class FaultDisk final : public StorageBackend {
public:
    explicit FaultDisk(LocalFsBackend inner) : inner_(std::move(inner)) {}

    // Every later call of the operation `op` (its method name, e.g. "rename_data") fails
    // with `error`, after `delay` when one is given, without reaching the disk.
    void fail(std::string op, IoError error,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        faults_.insert_or_assign(std::move(op), Fault{std::move(error), delay, std::nullopt});
    }
    // As fail, for the calls of `op` on `volume` only: a disk that cannot read the records
    // of a bucket's keys while its other volumes (an upload's session) still answer.
    void fail_in(std::string op, std::string volume, IoError error) {
        faults_.insert_or_assign(
            std::move(op),
            Fault{std::move(error), std::chrono::milliseconds(0), std::move(volume)});
    }
    // Every later call of `op` reaches the disk only after `delay` (a slow disk).
    void slow(std::string op, std::chrono::milliseconds delay) {
        delays_.insert_or_assign(std::move(op), delay);
    }
    // How long a held call waits at most, should the test never let it through.
    static constexpr std::chrono::minutes kHoldLimit{1};
    // Every later call of `op` waits before it reaches the disk until `let_through(op)`
    // (or kHoldLimit): a commit held on some disks while the test does something between.
    void hold(std::string op) {
        holds_.insert_or_assign(std::move(op), std::make_shared<CancelScope>());
    }
    // The calls of `op` held so far go on, and later ones are no longer held.
    void let_through(const std::string& op) {
        if (auto h = holds_.find(op); h != holds_.end()) {
            h->second->cancel();
            holds_.erase(h);
        }
        for (auto [p, end] = parked_.equal_range(op); p != end;) {
            p->second->cancel();
            p = parked_.erase(p);
        }
    }
    // Later calls of `op` are no longer held; those held so far stay held until
    // `let_through(op)`: another writer's calls pass a late one still on its way.
    void hold_no_more(const std::string& op) {
        if (auto h = holds_.find(op); h != holds_.end()) {
            parked_.emplace(op, std::move(h->second));
            holds_.erase(h);
        }
    }
    // Calls of `op` reach the disk again, at once.
    void heal(const std::string& op) {
        faults_.erase(op);
        delays_.erase(op);
    }
    // Every later `rename_data` stops where a process killed inside it would once the
    // version's data directory is under the object: moved there from the staging source,
    // or, from an upload, made there of hard links to the listed parts' shard files (the
    // upload left whole), when the record names one; the call fails with `error`, no
    // record written.
    void place_data_then_fail(IoError error) { place_data_then_fail_ = std::move(error); }
    // Every later `rename_data` of a version with a data directory finds a directory of
    // that name, not empty, under the object already (made just before the call): the
    // commit fails once its data and record are staged, when it moves its data directory.
    void occupy_data_dirs() { occupy_data_dirs_ = true; }
    // Removes what occupy_data_dirs made, and makes no more.
    void free_data_dirs() {
        occupy_data_dirs_ = false;
        std::error_code ec;
        for (const std::filesystem::path& dir : occupied_) std::filesystem::remove_all(dir, ec);
        occupied_.clear();
    }
    // Makes `rename_data` report this superseded data directory on success.
    void report_old_data_dir(std::string dir) { old_data_dir_ = std::move(dir); }
    // The operations called so far, as "op volume path", in call order.
    const std::vector<std::string>& calls() const { return calls_; }

    LocalFsBackend& inner() { return inner_; }

    std::string label() const override { return "fault:" + inner_.label(); }

#define ZV_FAULT_GUARD(op, volume, path)                               \
    calls_.push_back(std::string(op) + " " + (volume) + " " + (path)); \
    if (auto h = holds_.find(op); h != holds_.end()) {                 \
        std::shared_ptr<CancelScope> held = h->second;                 \
        Task<void> parked = zendrova_io::sleep(kHoldLimit);            \
        co_await parked.under_scope(held.get());                       \
    }                                                                  \
    if (auto s = delays_.find(op); s != delays_.end()) {               \
        Task<void> pause = zendrova_io::sleep(s->second);              \
        co_await std::move(pause);                                     \
    }                                                                  \
    if (auto f = find_fault(op, volume); f != faults_.end()) {         \
        if (f->second.delay.count() > 0) {                             \
            Task<void> pause = zendrova_io::sleep(f->second.delay);    \
            co_await std::move(pause);                                 \
        }                                                              \
        co_return unexpected(f->second.error);                         \
    }

    Task<Result<DiskInfo, IoError>> disk_info() override {
        ZV_FAULT_GUARD("disk_info", "", "");
        co_return co_await inner_.disk_info();
    }
    Task<Result<void, IoError>> make_vol(std::string volume) override {
        ZV_FAULT_GUARD("make_vol", volume, "");
        co_return co_await inner_.make_vol(volume);
    }
    Task<Result<std::vector<VolInfo>, IoError>> list_vols() override {
        ZV_FAULT_GUARD("list_vols", "", "");
        co_return co_await inner_.list_vols();
    }
    Task<Result<VolInfo, IoError>> stat_vol(std::string volume) override {
        ZV_FAULT_GUARD("stat_vol", volume, "");
        co_return co_await inner_.stat_vol(volume);
    }
    Task<Result<void, IoError>> delete_vol(std::string volume, bool force) override {
        ZV_FAULT_GUARD("delete_vol", volume, "");
        co_return co_await inner_.delete_vol(volume, force);
    }
    Task<Result<std::vector<std::string>, IoError>> list_dir(std::string volume, std::string dir,
                                                             uint32_t count) override {
        ZV_FAULT_GUARD("list_dir", volume, dir);
        co_return co_await inner_.list_dir(volume, dir, count);
    }
    Task<Result<ByteStreamPtr, IoError>> read_file_stream(std::string volume, std::string path,
                                                          uint64_t offset,
                                                          uint64_t length) override {
        ZV_FAULT_GUARD("read_file_stream", volume, path);
        co_return co_await inner_.read_file_stream(volume, path, offset, length);
    }
    Task<Result<ByteSinkPtr, IoError>> create_file_writer(std::string volume, std::string path,
                                                          uint64_t size) override {
        ZV_FAULT_GUARD("create_file_writer", volume, path);
        co_return co_await inner_.create_file_writer(volume, path, size);
    }
    Task<Result<void, IoError>> rename_file(std::string src_volume, std::string src_path,
                                            std::string dst_volume, std::string dst_path) override {
        ZV_FAULT_GUARD("rename_file", dst_volume, dst_path);
        co_return co_await inner_.rename_file(src_volume, src_path, dst_volume, dst_path);
    }
    Task<Result<void, IoError>> check_file(std::string volume, std::string path) override {
        ZV_FAULT_GUARD("check_file", volume, path);
        co_return co_await inner_.check_file(volume, path);
    }
    Task<Result<void, IoError>> delete_(std::string volume, std::string path,
                                        bool recursive) override {
        ZV_FAULT_GUARD("delete", volume, path);
        co_return co_await inner_.delete_(volume, path, recursive);
    }
    Task<Result<std::vector<Result<void, IoError>>, IoError>> delete_batch(
        std::string volume, std::vector<std::string> paths, bool flag,
        std::vector<WriteLock> locks) override {
        ZV_FAULT_GUARD("delete_batch", volume, "");
        co_return co_await inner_.delete_batch(volume, std::move(paths), flag, std::move(locks));
    }
    Task<Result<void, IoError>> write_metadata(std::string reserved, std::string volume,
                                               std::string path, FileInfo fi) override {
        ZV_FAULT_GUARD("write_metadata", volume, path);
        co_return co_await inner_.write_metadata(reserved, volume, path, std::move(fi));
    }
    Task<Result<FileInfo, IoError>> read_version(std::string reserved, std::string volume,
                                                 std::string path,
                                                 std::optional<std::string> version_id,
                                                 bool read_data) override {
        ZV_FAULT_GUARD("read_version", volume, path);
        co_return co_await inner_.read_version(reserved, volume, path, version_id, read_data);
    }
    // The quorum read's form of read_version (the whole file, as the disk beneath hands it
    // out): the same faults, the same entry in calls().
    Task<Result<VersionFile, IoError>> read_version_file(std::string volume, std::string path,
                                                         std::optional<std::string> version_id,
                                                         bool read_data) override {
        ZV_FAULT_GUARD("read_version", volume, path);
        co_return co_await inner_.read_version_file(volume, path, version_id, read_data);
    }
    Task<Result<std::vector<WalkEntry>, IoError>> walk_dir(std::string volume, std::string dir,
                                                           bool recursive, std::string prefix,
                                                           std::optional<std::string> marker,
                                                           std::optional<size_t> limit) override {
        ZV_FAULT_GUARD("walk_dir", volume, dir);
        co_return co_await inner_.walk_dir(volume, dir, recursive, prefix, marker, limit);
    }
    Task<Result<void, IoError>> update_metadata(std::string volume, std::string path, FileInfo fi,
                                                UpdateOptions options) override {
        ZV_FAULT_GUARD("update_metadata", volume, path);
        co_return co_await inner_.update_metadata(volume, path, std::move(fi), options);
    }
    Task<Result<void, IoError>> delete_version(std::string volume, std::string path, FileInfo fi,
                                               bool flag, DeleteOptions options,
                                               WriteLock lock) override {
        ZV_FAULT_GUARD("delete_version", volume, path);
        co_return co_await inner_.delete_version(volume, path, std::move(fi), flag, options,
                                                 std::move(lock));
    }
    Task<Result<RenameDataResp, IoError>> rename_data(std::string src_volume, std::string src_path,
                                                      FileInfo fi, std::string dst_volume,
                                                      std::string dst_path,
                                                      WriteLock lock) override {
        ZV_FAULT_GUARD("rename_data", dst_volume, dst_path);
        if (occupy_data_dirs_ && !fi.data_dir.empty()) {
            const std::filesystem::path dir =
                std::filesystem::path(inner_.root()) / dst_volume / dst_path / fi.data_dir;
            std::error_code ec;
            std::filesystem::create_directories(dir / "in-the-way", ec);
            occupied_.push_back(dir);
        }
        if (place_data_then_fail_) {
            if (fi.data_dir.empty()) co_return unexpected(*place_data_then_fail_);
            if (src_volume != ".zendrova.multipart") {
                (void)co_await inner_.rename_file(src_volume, src_path + "/" + fi.data_dir,
                                                  dst_volume, dst_path + "/" + fi.data_dir);
                co_return unexpected(*place_data_then_fail_);
            }
            auto upload =
                co_await inner_.read_version("", src_volume, src_path, std::nullopt, false);
            if (upload) {
                namespace fs = std::filesystem;
                const fs::path from =
                    fs::path(inner_.root()) / src_volume / src_path / upload->data_dir;
                const fs::path to = fs::path(inner_.root()) / dst_volume / dst_path / fi.data_dir;
                std::error_code ec;
                fs::create_directories(to, ec);
                for (const ObjectPartInfo& part : fi.parts) {
                    const std::string name = "part." + std::to_string(part.number);
                    fs::create_hard_link(from / name, to / name, ec);
                }
            }
            co_return unexpected(*place_data_then_fail_);
        }
        auto r = co_await inner_.rename_data(src_volume, src_path, std::move(fi), dst_volume,
                                             dst_path, std::move(lock));
        if (r && old_data_dir_) r->old_data_dir = *old_data_dir_;
        co_return r;
    }
    Task<Result<void, IoError>> verify_file(std::string volume, std::string path,
                                            FileInfo fi) override {
        ZV_FAULT_GUARD("verify_file", volume, path);
        co_return co_await inner_.verify_file(volume, path, std::move(fi));
    }
    Task<Result<std::optional<FormatJson>, IoError>> read_format() override {
        ZV_FAULT_GUARD("read_format", "", "");
        co_return co_await inner_.read_format();
    }
    Task<Result<void, IoError>> write_format(FormatJson format) override {
        ZV_FAULT_GUARD("write_format", "", "");
        co_return co_await inner_.write_format(std::move(format));
    }
    Task<Result<void, IoError>> write_file(std::string volume, std::string path,
                                           Bytes bytes) override {
        ZV_FAULT_GUARD("write_file", volume, path);
        co_return co_await inner_.write_file(volume, path, std::move(bytes));
    }
    Task<Result<std::optional<Bytes>, IoError>> read_file(std::string volume,
                                                          std::string path) override {
        ZV_FAULT_GUARD("read_file", volume, path);
        co_return co_await inner_.read_file(volume, path);
    }
    Task<Result<void, IoError>> make_dir_all(std::string volume, std::string path) override {
        ZV_FAULT_GUARD("make_dir_all", volume, path);
        co_return co_await inner_.make_dir_all(volume, path);
    }

#undef ZV_FAULT_GUARD

private:
    struct Fault {
        IoError error;
        std::chrono::milliseconds delay;
        std::optional<std::string> on_volume;  // every volume when empty
    };

    LocalFsBackend inner_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, std::shared_ptr<CancelScope>> holds_;
    std::multimap<std::string, std::shared_ptr<CancelScope>> parked_;  // see hold_no_more
    std::optional<std::string> old_data_dir_;
    std::optional<IoError> place_data_then_fail_;
    bool occupy_data_dirs_ = false;
    std::vector<std::filesystem::path> occupied_;  // see occupy_data_dirs
    std::vector<std::string> calls_;

    // The fault set for `op`, when it applies to a call on `volume`; faults_.end() if not.
    std::map<std::string, Fault>::iterator find_fault(const std::string& op,
                                                      std::string_view volume) {
        auto f = faults_.find(op);
        if (f != faults_.end() && f->second.on_volume && *f->second.on_volume != volume) {
            return faults_.end();
        }
        return f;
    }
};

}  // namespace zendrova_storage::testing
