#include "engine/disk_faults.h"

#include "zendrova_io/log.h"
#include "zendrova_io/out_of_descriptors.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

namespace zendrova_storage {

using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::OsErrorKind;

namespace {

constexpr std::chrono::minutes kWarnPeriod{1};

}  // namespace

bool is_name_too_long(const IoError& error) {
    const zendrova_io::OsError* os = error.os_error();
    return os != nullptr && os->raw_os_error() == ENAMETOOLONG;
}

bool is_stalled_here(const IoError& error) {
    const zendrova_io::OsError* os = error.os_error();
    return os != nullptr && os->kind() == OsErrorKind::Stalled;
}

namespace {

// A connection refused, or broken off from either side.
bool is_lost_connection(OsErrorKind kind) {
    switch (kind) {
        case OsErrorKind::ConnectionRefused:
        case OsErrorKind::ConnectionReset:
        case OsErrorKind::ConnectionAborted:
        case OsErrorKind::NotConnected:
        case OsErrorKind::BrokenPipe:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool is_peer_gone(const IoError& error) {
    // The kind alone does not say whose connection it was: a local disk on a network or
    // FUSE file system fails with the same ones when its own connection dies, and that is
    // its fault. Only the client of the disk's node reports them in the peer's form.
    const zendrova_io::OsError* os = error.os_error();
    return os != nullptr && os->from_peer() && is_lost_connection(os->kind());
}

bool is_node_unreachable(const IoError& error) {
    if (is_peer_gone(error) || is_stalled_here(error)) return true;
    const zendrova_io::OsError* os = error.os_error();
    return os != nullptr && os->from_peer() && os->kind() == OsErrorKind::TimedOut;
}

bool is_unreachable(const IoError& error) {
    const zendrova_io::OsError* os = error.os_error();
    return os != nullptr &&
           (is_lost_connection(os->kind()) || os->kind() == OsErrorKind::TimedOut ||
            os->kind() == OsErrorKind::Stalled);
}

bool is_disk_fault(const IoError& error) {
    // The process out of descriptors fails every disk at once and says nothing of any; a
    // read its caller cancelled (the client went away) was ended by us, not by the disk;
    // a call a peer gave up on because this node stalled was ended by our stall; a node
    // that is down or restarting fails every call to its disks alike, which says nothing of
    // any of them (the requests it fails answer that a disk cannot be reached).
    if (zendrova_io::is_out_of_descriptors(error) || error.cancelled() || is_stalled_here(error) ||
        is_peer_gone(error)) {
        return false;
    }
    switch (error.kind()) {
        case IoErrorKind::Io:
            return !is_name_too_long(error);
        case IoErrorKind::CorruptMetadata:
        case IoErrorKind::UnsupportedMetadataVersion:
        case IoErrorKind::BitrotCheckFailed:
        case IoErrorKind::Decode:
            return true;
        case IoErrorKind::VolumeNotFound:
        case IoErrorKind::VolumeExists:
        case IoErrorKind::VolumeNotEmpty:
        case IoErrorKind::FileNotFound:
        case IoErrorKind::FileAlreadyExists:
        case IoErrorKind::FileVersionNotFound:
        case IoErrorKind::InvalidArgument:
        case IoErrorKind::Unsupported:
        case IoErrorKind::Encode:
        // A sound disk refusing a write whose lock its node's table no longer holds.
        case IoErrorKind::LockNotHeld:
            return false;
    }
    return false;
}

std::optional<size_t> DiskFaultLimiter::admit(const std::string& disk,
                                              std::chrono::steady_clock::time_point now) {
    auto [it, first] = disks_.try_emplace(disk, Entry{now, 0});
    if (first) return size_t{0};
    Entry& e = it->second;
    if (now - e.logged < period_) {
        ++e.held_back;
        return std::nullopt;
    }
    const size_t held_back = e.held_back;
    e = Entry{now, 0};
    return held_back;
}

void warn_if_disk_at_fault(const std::string& label, const IoError& error, std::string_view during,
                           std::string_view bucket, std::string_view key) {
    if (is_disk_fault(error) && !is_node_unreachable(error)) {
        warn_disk_fault(label, error, during, bucket, key);
    }
}

void warn_disk_fault(const std::string& label, const IoError& error, std::string_view during,
                     std::string_view bucket, std::string_view key) {
    // The remote disk's client logs a stall of this node itself, as this node's; a node
    // that is down or restarting is no disk's fault.
    if (zendrova_io::is_out_of_descriptors(error) || error.cancelled() || is_stalled_here(error) ||
        is_peer_gone(error)) {
        return;
    }
    // One limiter per runtime thread: runtimes share nothing, and a disk that fails shows
    // up at most once a minute per runtime.
    thread_local DiskFaultLimiter limiter(kWarnPeriod);
    const std::optional<size_t> held_back = limiter.admit(label, std::chrono::steady_clock::now());
    if (!held_back) return;
    ZV_LOG_WARN("zendrova_storage::engine", "disk fault failed a request",
                {{"disk", label},
                 {"during", during},
                 {"bucket", bucket},
                 {"object", key},
                 {"error", error.message()},
                 {"held_back", *held_back}});
}

StorageError write_failure(IoError error, const std::string& bucket, const std::string& key,
                           std::optional<size_t> position) {
    if (const auto* missing = error.as<IoError::VolumeNotFound>()) {
        return StorageError::insufficient_online_drives(
            bucket, key,
            position ? fmt::format("volume {} not found on disk {} of the set", missing->volume,
                                   *position)
                     : fmt::format("volume {} not found on a disk of the set", missing->volume));
    }
    if (is_stalled_here(error)) {
        return StorageError::insufficient_online_drives(
            bucket, key,
            position ? fmt::format("the node of disk {} of the set gave up on the write: this "
                                   "node stalled past its time limit",
                                   *position)
                     : std::string("the node of a disk it needs gave up on the write: this node "
                                   "stalled past its time limit"));
    }
    if (is_unreachable(error)) {
        return StorageError::insufficient_online_drives(
            bucket, key,
            position ? fmt::format("disk {} of the set cannot be reached, and a write needs "
                                   "every disk of its set",
                                   *position)
                     : std::string("a disk it needs cannot be reached, and a write needs "
                                   "every disk it stores on"));
    }
    if (is_name_too_long(error)) return StorageError::key_too_long(key);
    return StorageError(std::move(error));
}

StorageError settle_failure(IoError error, const std::string& bucket, const std::string& key,
                            size_t position) {
    if (error.kind() == IoErrorKind::LockNotHeld || zendrova_io::is_out_of_descriptors(error) ||
        error.kind() == IoErrorKind::VolumeNotFound || is_unreachable(error)) {
        return write_failure(std::move(error), bucket, key, position);
    }
    return StorageError::insufficient_online_drives(
        bucket, key,
        fmt::format("disk {} of the set could not tell what it holds of the key ({}), and a "
                    "write settles its key on every disk first",
                    position, error.message()));
}

StorageError write_failure(StorageError error, const std::string& bucket, const std::string& key) {
    if (const IoError* io = error.io_error()) return write_failure(*io, bucket, key);
    return error;
}

StorageError write_disk_failure(const zendrova_io::StorageBackend& disk, size_t position,
                                IoError error, std::string_view during, const std::string& bucket,
                                const std::string& key) {
    warn_disk_fault(disk.label(), error, during, bucket, key);
    return write_failure(std::move(error), bucket, key, position);
}

void warn_failed_disks(const std::vector<BackendRef>& disks,
                       const std::vector<zendrova_io::Result<void, IoError>>& results,
                       std::string_view during, std::string_view bucket, std::string_view key) {
    for (size_t i = 0; i < results.size() && i < disks.size(); ++i) {
        if (!results[i])
            warn_disk_fault(disks[i]->label(), results[i].error(), during, bucket, key);
    }
}

namespace {

class FaultReportingSink final : public zendrova_io::ByteSink {
public:
    FaultReportingSink(zendrova_io::ByteSinkPtr inner, std::string disk, std::string bucket,
                       std::string key)
        : inner_(std::move(inner)),
          disk_(std::move(disk)),
          bucket_(std::move(bucket)),
          key_(std::move(key)) {}

    zendrova_io::Task<zendrova_io::Result<void, IoError>> write_all(
        zendrova_io::Bytes chunk) override {
        zendrova_io::Task<zendrova_io::Result<void, IoError>> write =
            inner_->write_all(std::move(chunk));
        zendrova_io::Result<void, IoError> written = co_await std::move(write);
        if (!written) warn_disk_fault(disk_, written.error(), "shard write", bucket_, key_);
        co_return written;
    }

    zendrova_io::Task<zendrova_io::Result<void, IoError>> finish() override {
        zendrova_io::Task<zendrova_io::Result<void, IoError>> finishing = inner_->finish();
        zendrova_io::Result<void, IoError> finished = co_await std::move(finishing);
        if (!finished) warn_disk_fault(disk_, finished.error(), "shard finish", bucket_, key_);
        co_return finished;
    }

private:
    zendrova_io::ByteSinkPtr inner_;
    std::string disk_;
    std::string bucket_;
    std::string key_;
};

}  // namespace

zendrova_io::ByteSinkPtr report_sink_faults(zendrova_io::ByteSinkPtr sink,
                                            const zendrova_io::StorageBackend& disk,
                                            std::string bucket, std::string key) {
    return std::make_unique<FaultReportingSink>(std::move(sink), disk.label(), std::move(bucket),
                                                std::move(key));
}

}  // namespace zendrova_storage
