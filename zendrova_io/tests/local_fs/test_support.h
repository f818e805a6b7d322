#pragma once

#include "support/files.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "zendrova_io/local_fs.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

namespace zendrova_io::testing {

namespace fs = std::filesystem;

inline std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// A version record that the codec accepts. With `data_dir` an erasure-coded version of
// `size` bytes; with `inline_data` an inline one; with neither an empty object.
inline FileInfo make_version(std::string version_id, uint64_t mod_time_ms,
                             std::string data_dir = "", std::string inline_data = "") {
    FileInfo fi;
    fi.version_id = std::move(version_id);
    fi.mod_time_ms = mod_time_ms;
    fi.is_latest = true;
    fi.data_dir = std::move(data_dir);
    fi.erasure.algorithm = "ReedSolomon";
    fi.erasure.data_blocks = 1;
    fi.erasure.parity_blocks = 0;
    fi.erasure.block_size = 1048576;
    fi.erasure.index = 1;
    fi.erasure.distribution = {1};
    fi.metadata["etag"] = "e" + std::to_string(mod_time_ms);
    if (!inline_data.empty()) {
        fi.size = static_cast<int64_t>(inline_data.size());
        fi.data = std::vector<Bytes>{Bytes::copy_from(inline_data)};
    } else if (!fi.data_dir.empty()) {
        fi.size = 10;
    }
    if (fi.size > 0) {
        ObjectPartInfo part;
        part.number = 1;
        part.size = fi.size;
        part.actual_size = fi.size;
        part.mod_time_ms = mod_time_ms;
        fi.parts.push_back(part);
    }
    return fi;
}

// A backend on a fresh temporary root, and a runtime to drive its operations.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = create_runtime();
        ASSERT_TRUE(rt.has_value()) << rt.error().message();
        rt_.emplace(std::move(rt).value());
        root_ = tmp_.path() + "/disk";
        auto b = LocalFsBackend::open(root_);
        ASSERT_TRUE(b.has_value()) << b.error().message();
        backend_.emplace(std::move(b).value());
    }

    // Drives one operation of the backend to its end, within the test deadline.
    template <class T>
    T run(Task<T> task) {
        return zendrova_io::testing::drive(*rt_, std::move(task));
    }

    LocalFsBackend& disk() { return *backend_; }
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }

    // The ids of the versions in an object's "obj.meta", newest first.
    std::vector<std::string> stored_ids(const std::string& meta_file) {
        auto records = obj_meta::decode_all(Bytes::copy_from(slurp(meta_file)));
        EXPECT_TRUE(records.has_value()) << (records ? "" : records.error().message());
        std::vector<std::string> ids;
        if (records) {
            for (const auto& r : *records) ids.push_back(r.version_id);
        }
        return ids;
    }

    // Stages a data directory with one shard file, as the engine's writers leave it.
    void stage_data_dir(const std::string& staging_path, const std::string& data_dir) {
        spit(at(".zendrova.staging/" + staging_path + "/" + data_dir + "/part.1"), "shard-bytes");
    }

    TempDir tmp_{"zv-localfs"};
    std::string root_;
    std::optional<Runtime> rt_;
    std::optional<LocalFsBackend> backend_;
};

// The staging volume the engine's writers stage new versions in.
inline constexpr const char* kStaging = ".zendrova.staging";

// A disk with one bucket volume "b", and commits of staged versions into it.
class BucketTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        ASSERT_TRUE(run(disk().make_vol("b")).has_value());
    }

    // Stages `fi` (its data directory when it has one) and commits it as b/<key>.
    Result<RenameDataResp, IoError> commit(const std::string& key, const FileInfo& fi,
                                           const std::string& staging = "up-1") {
        if (!fi.data_dir.empty()) stage_data_dir(staging, fi.data_dir);
        return run(disk().rename_data(kStaging, staging, fi, "b", key, {}));
    }

    // The path of b/<key> on the disk.
    std::string obj(const std::string& key) const { return root_ + "/b/" + key; }
};

inline constexpr const char* kV1 = "0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a51";
inline constexpr const char* kV2 = "0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a52";
inline constexpr const char* kV3 = "0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a53";
inline constexpr const char* kD1 = "1a2b3c4d-0000-4000-8000-000000000001";
inline constexpr const char* kD2 = "1a2b3c4d-0000-4000-8000-000000000002";
inline constexpr const char* kD3 = "1a2b3c4d-0000-4000-8000-000000000003";

}  // namespace zendrova_io::testing
