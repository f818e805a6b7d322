/*
 * Words the failures met while checking the format data of a cluster's disks, and decides which
 * deployment id those disks agree on. vote_majority counts the ids in the answers it is given and
 * returns the winner or a QuorumDisagreement error. message() turns that error, like the other
 * alternatives of `v_`, into text, and source() exposes the OS error beneath an Io failure.
 */
#include "zendrova_storage/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zendrova_storage {
namespace {

// Prints whole seconds without a fraction and drops trailing zeros otherwise: 2000 ms gives "2s",
// 1500 ms gives "1.5s".
std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // The padding to three digits keeps the place value: 50 ms becomes "050", then "05", so
    // "0.05s"; unpadded it would read "0.5s". The loop below stops before the text is empty,
    // because the remainder is not zero here.
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace

std::string FormatError::message() const {
    switch (kind()) {
        case FormatErrorKind::Timeout: {
            const Timeout& e = std::get<Timeout>(v_);
            std::string text = fmt::format(
                "bootstrap timed out after {} waiting for seed node to publish format.json",
                seconds_text(e.waited));
            // The last observation is added only when there is one, so the text does not end in a
            // bare "last seen:".
            if (!e.last_seen.empty()) text += "; last seen: " + e.last_seen;
            return text;
        }
        case FormatErrorKind::QuorumDisagreement:
            return "cluster disks disagree on deployment_id (cannot reach quorum)";
        case FormatErrorKind::LocalDiskMissingFormat:
            return "local disk(s) missing format.json on non-fresh cluster \u2014 refusing to "
                   "mount";
        case FormatErrorKind::LocalDiskWrongDeploymentId: {
            const auto& e = std::get<LocalDiskWrongDeploymentId>(v_);
            return fmt::format(
                "local disk has deployment_id {} but cluster majority is {} \u2014 refusing to "
                "mount",
                e.local.to_string(), e.cluster.to_string());
        }
        case FormatErrorKind::SeedUnreachable:
            return fmt::format("non-seed node could not contact seed: {}",
                               std::get<SeedUnreachable>(v_).detail);
        case FormatErrorKind::Io:
            return std::get<Io>(v_).error.message();
        case FormatErrorKind::LocalDiskLayoutMismatch: {
            const auto& e = std::get<LocalDiskLayoutMismatch>(v_);
            return fmt::format(
                "local disk at position {} carries format.json for position {} with "
                "set_drive_count {}, but the configuration gives set_drive_count {} \u2014 "
                "refusing to mount (were data_dirs or nodes reordered?)",
                e.expected_position, e.found_position, e.found_set_drive_count,
                e.expected_set_drive_count);
        }
    }
    return {};
}

// Null for every kind but Io, and also for an Io error that has no OS error beneath it, so callers
// must check the result.
const zendrova_io::OsError* FormatError::source() const {
    const Io* io = std::get_if<Io>(&v_);
    return io ? io->error.os_error() : nullptr;
}

zendrova_io::Result<zendrova_io::Uuid, FormatError> vote_majority(
    std::span<const FormatAnswer> local, std::span<const FormatAnswer> remote) {
    // A handful of distinct ids at most: a linear table is enough.
    std::vector<std::pair<zendrova_io::Uuid, size_t>> count;
    size_t total = 0;
    for (std::span<const FormatAnswer> list : {local, remote}) {
        for (const FormatAnswer& a : list) {
            // An answer votes only if it succeeded and also holds a format. Failed and empty
            // answers are left out of `total` too, so they do not raise the bar for the others.
            if (!a.has_value() || !a->has_value()) continue;
            const zendrova_io::Uuid& id = (*a)->id;
            ++total;
            auto it = std::find_if(count.begin(), count.end(),
                                   [&](const auto& c) { return c.first == id; });
            if (it == count.end()) {
                count.emplace_back(id, 1);
            } else {
                ++it->second;
            }
        }
    }
    for (const auto& [id, n] : count) {
        // More than half is needed, so at most one id can pass and the table's order does not
        // matter. With votes 3 and 2, 5 / 2 is 2 and 3 wins; with 2 and 2 neither exceeds 2, and
        // the vote fails. Without any votes the table is empty and the loop falls through to the
        // same error.
        if (n > total / 2) return id;
    }
    return zendrova_io::unexpected(FormatError(FormatError::QuorumDisagreement{}));
}

}  // namespace zendrova_storage
