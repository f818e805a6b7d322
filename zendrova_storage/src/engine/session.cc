#include "engine/session.h"

#include "engine/disk_faults.h"
#include "zendrova_io/assert.h"
#include "zendrova_io/runtime/when_all.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;

namespace {

// What the disks of a session must agree on: where the parts go and how they are cut.
// Parts, times and metadata of the session record may differ between disks.
using MajorityKey = std::tuple<std::string, uint8_t, uint8_t>;

MajorityKey majority_key(const FileInfo& fi) {
    return {fi.data_dir, fi.erasure.data_blocks, fi.erasure.parity_blocks};
}

}  // namespace

Task<SessionRead> read_session(SetDisks disks, std::string bucket, std::string key,
                               std::string upload_id) {
    const std::string upload_path = bucket + "/" + key + "/" + upload_id;
    std::vector<Task<Result<FileInfo, IoError>>> reads;
    reads.reserve(disks.size());
    for (zendrova_io::StorageBackend* disk : disks) {
        reads.push_back(
            disk->read_version("", ".zendrova.multipart", upload_path, std::nullopt, false));
    }
    Task<std::vector<Result<FileInfo, IoError>>> all_reads =
        zendrova_io::when_all(std::move(reads));
    std::vector<Result<FileInfo, IoError>> answers = co_await std::move(all_reads);

    std::vector<FileInfo> records;
    std::optional<IoError> first_failure;
    std::optional<IoError> cancelled;
    size_t absent = 0;
    bool unreachable = false;
    for (Result<FileInfo, IoError>& a : answers) {
        if (a) {
            records.push_back(std::move(a).value());
            continue;
        }
        const zendrova_io::IoErrorKind kind = a.error().kind();
        if (kind == zendrova_io::IoErrorKind::FileNotFound ||
            kind == zendrova_io::IoErrorKind::FileVersionNotFound) {
            ++absent;
        } else if (a.error().cancelled()) {
            if (!cancelled) cancelled = std::move(a).error();
        } else if (is_unreachable(a.error())) {
            unreachable = true;
        } else if (!first_failure) {
            first_failure = std::move(a).error();
        }
    }

    // A strict majority of all the set's disks, so disks that did not answer count
    // against every key: two sessions can never both win.
    const size_t n = disks.size();
    std::vector<std::pair<MajorityKey, size_t>> counts;
    std::optional<MajorityKey> winner;
    for (const FileInfo& fi : records) {
        MajorityKey key = majority_key(fi);
        size_t* count = nullptr;
        for (auto& [k, c] : counts) {
            if (k == key) count = &c;
        }
        if (count == nullptr) count = &counts.emplace_back(std::move(key), 0).second;
        if (++*count > n / 2) {
            winner = majority_key(fi);
            break;
        }
    }
    if (winner) {
        for (FileInfo& fi : records) {
            if (majority_key(fi) == *winner) co_return SessionRead{std::move(fi)};
        }
    }
    // A record is written only by the upload's creation, the same on every disk, and
    // again by a completion on a disk that lacks it, which needs a majority first; none is
    // ever changed. So once a majority of the set holds no record, whatever the others
    // hold, or every disk has answered without a majority among them (records that
    // disagree included), none can ever form again: the upload is gone.
    const bool every_disk_answered = records.size() + absent == n;
    if (absent > n / 2 || every_disk_answered) {
        co_return SessionRead{zendrova_io::unexpected(StorageError::no_such_upload(
                                  std::move(bucket), std::move(key), std::move(upload_id))),
                              !records.empty()};
    }
    // Short of that a disk that did not answer may hold what makes a majority (a disk
    // that was away while the others were read): the client is told to try again.
    if (cancelled) {
        co_return SessionRead{zendrova_io::unexpected(StorageError(std::move(*cancelled)))};
    }
    std::string detail;
    if (unreachable) {
        detail = "upload " + upload_id + ": a disk of the set cannot be reached";
    } else {
        // Every answer that is neither a record nor "no record" was sorted above.
        ZV_ASSERT(first_failure.has_value(), "a session read short of answers names no failure");
        detail = "upload " + upload_id +
                 ": a disk of the set could not read its record: " + first_failure->message();
    }
    co_return SessionRead{zendrova_io::unexpected(
        StorageError::quorum_lost(std::move(bucket), std::move(key), std::move(detail)))};
}

}  // namespace zendrova_storage
