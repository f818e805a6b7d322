#pragma once

// An erasure set of temporary local disks behind FaultDisk, and a runtime to drive the
// engine's multi-disk steps over them.

#include "engine/fault_disk.h"
#include "engine/promote.h"
#include "support/files.h"
#include "support/runtime_support.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_storage/object.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zendrova_storage::testing {

using zendrova_io::testing::slurp;
using zendrova_io::testing::spit;

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

class SetFixture : public ::testing::Test {
protected:
    // Opens `n` disks, each with the bucket volume "b".
    void open_disks(size_t n) {
        if (!rt_) {
            auto rt = create_runtime();
            ASSERT_TRUE(rt.has_value()) << rt.error().message();
            rt_.emplace(std::move(rt).value());
        }
        disks_.clear();
        for (size_t i = 0; i < n; ++i) {
            auto b = LocalFsBackend::open(tmp_.path() + "/disk" + std::to_string(i));
            ASSERT_TRUE(b.has_value()) << b.error().message();
            disks_.push_back(std::make_unique<FaultDisk>(std::move(b).value()));
            auto made = run(disks_.back()->make_vol("b"));
            ASSERT_TRUE(made || made.error().kind() == IoErrorKind::VolumeExists);
        }
    }

    template <class T>
    T run(Task<T> task) {
        return zendrova_io::testing::drive(*rt_, std::move(task));
    }

    SetDisks set() const {
        SetDisks out;
        for (const auto& d : disks_) out.push_back(d.get());
        return out;
    }
    FaultDisk& disk(size_t i) { return *disks_[i]; }
    // An absolute path on disk i, below its root.
    std::string at(size_t i, const std::string& rel) {
        return disks_[i]->inner().root() + "/" + rel;
    }

    // One copy per disk of a version of b/<key>: erasure-coded with `data_dir`, else
    // inline. Shards: n - n / 2 data, n / 2 parity.
    std::vector<FileInfo> records(const std::string& key, const std::string& version_id,
                                  uint64_t mod_time_ms, const std::string& data_dir) {
        const auto n = static_cast<uint8_t>(disks_.size());
        std::optional<std::vector<Bytes>> data;
        if (data_dir.empty()) data = std::vector<Bytes>{Bytes::copy_from(std::string("inline"))};
        FileInfo fi = build_file_info("b", key, 6, "etag-" + std::to_string(mod_time_ms),
                                      mod_time_ms, std::nullopt, std::move(data),
                                      single_part_info("etag", 6, 6, mod_time_ms));
        fi.version_id = version_id;
        fi.data_dir = data_dir;
        return with_per_disk_index(fi, default_erasure_info(n - n / 2, n / 2, n), n);
    }

    // Leaves a data directory with one shard file under `src` on every disk, as a
    // writer does before the commit.
    void stage(const std::string& volume, const std::string& src, const std::string& data_dir) {
        for (size_t i = 0; i < disks_.size(); ++i) {
            spit(at(i, volume + "/" + src + "/" + data_dir + "/part.1"),
                 "shard" + std::to_string(i));
        }
    }

    // Leaves an upload at `src` in the multipart volume on every disk, as its part uploads
    // do: the session record naming `data_dir`, one shard file and its sidecar there.
    void stage_upload(const std::string& src, const std::string& data_dir) {
        const std::vector<FileInfo> sessions = records("upload", "null", 500, data_dir);
        for (size_t i = 0; i < disks_.size(); ++i) {
            auto written = run(disks_[i]->inner().update_metadata(".zendrova.multipart", src,
                                                                  sessions[i], UpdateOptions{}));
            ASSERT_TRUE(written.has_value()) << written.error().message();
            const std::string dir = ".zendrova.multipart/" + src + "/" + data_dir;
            spit(at(i, dir + "/part.1"), "shard" + std::to_string(i));
            spit(at(i, dir + "/part.1.meta"), "sidecar");
        }
    }

    // Per disk: the version ids of b/<key>'s "obj.meta", newest first (empty when the
    // object is absent), and the newest version as a reader gets it.
    struct ObjectState {
        std::vector<std::string> ids;
        std::optional<FileInfo> newest;
        bool operator==(const ObjectState&) const = default;
    };
    std::vector<ObjectState> state(const std::string& key) {
        std::vector<ObjectState> out;
        for (size_t i = 0; i < disks_.size(); ++i) {
            ObjectState s;
            std::string meta = at(i, "b/" + key + "/obj.meta");
            if (exists(meta)) {
                auto records = obj_meta::decode_all(Bytes::copy_from(slurp(meta)));
                EXPECT_TRUE(records.has_value());
                if (records) {
                    for (const auto& r : *records) s.ids.push_back(r.version_id);
                }
            }
            auto fi = run(disk(i).inner().read_version("", "b", key, std::nullopt, true));
            if (fi) s.newest = std::move(fi).value();
            out.push_back(std::move(s));
        }
        return out;
    }

    TempDir tmp_{"zv-engine"};
    std::optional<Runtime> rt_;
    std::vector<std::unique_ptr<FaultDisk>> disks_;
};

inline constexpr const char* kV1 = "0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a51";
inline constexpr const char* kV2 = "0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a52";
inline constexpr const char* kD1 = "1a2b3c4d-0000-4000-8000-000000000001";
inline constexpr const char* kD2 = "1a2b3c4d-0000-4000-8000-000000000002";
inline constexpr const char* kD3 = "1a2b3c4d-0000-4000-8000-000000000003";

}  // namespace zendrova_storage::testing
