#include <fmt/format.h>

#include "zendrova_storage/error.h"
#include "zendrova_storage/hash.h"

namespace zendrova_storage {
namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace

std::string uuid_dashed(const DeploymentUuid& id) {
    const std::string hex = to_hex(id);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
}

std::string FormatError::message() const {
    switch (kind()) {
        case FormatErrorKind::Timeout:
            return fmt::format(
                "bootstrap timed out after {} waiting for seed node to publish format.json",
                seconds_text(std::get<Timeout>(v_).waited));
        case FormatErrorKind::QuorumDisagreement:
            return "cluster disks disagree on deployment_id (cannot reach quorum)";
        case FormatErrorKind::LocalDiskMissingFormat:
            return "local disk(s) missing format.json on non-fresh cluster \u2014 refusing to mount";
        case FormatErrorKind::LocalDiskWrongDeploymentId: {
            const auto& e = std::get<LocalDiskWrongDeploymentId>(v_);
            return fmt::format(
                "local disk has deployment_id {} but cluster majority is {} \u2014 refusing to "
                "mount",
                uuid_dashed(e.local), uuid_dashed(e.cluster));
        }
        case FormatErrorKind::SeedUnreachable:
            return fmt::format("non-seed node could not contact seed: {}",
                               std::get<SeedUnreachable>(v_).detail);
        case FormatErrorKind::Io:
            return std::get<Io>(v_).error.message();
    }
    return {};
}

const zendrova_io::OsError* FormatError::source() const {
    const Io* io = std::get_if<Io>(&v_);
    return io ? io->error.os_error() : nullptr;
}

}  // namespace zendrova_storage
