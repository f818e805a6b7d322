/*
 * Settles which deployment the disks of a cluster belong to before a node mounts them.
 * bootstrap_format polls in passes: it reads the record of the local disks, then of the remote
 * ones, and decides from the combined answers. When no disk has a record, the node listed first
 * creates an id and writes it to the disks, while other nodes keep polling until they see those
 * records. Once a quorum is formatted, the local records are checked against the majority id and
 * the configured layout. Passes repeat until a decision, an error or the deadline.
 */
#include "zendrova_io/log.h"
#include "zendrova_storage/format.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace zendrova_storage::format {
namespace {

using zendrova_io::FormatJson;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::StorageBackend;
using zendrova_io::Task;
using zendrova_io::unexpected;
using zendrova_io::Uuid;

constexpr std::string_view kTarget = "zendrova_storage::format";

// An answer has three states: an error (unreadable), a value without a record (fresh), and a value
// with a record (formatted). An unreadable disk is neither fresh nor formatted, so it can neither
// permit a new deployment nor count towards the quorum.
bool is_fresh(const FormatAnswer& a) { return a.has_value() && !a->has_value(); }
bool is_formatted(const FormatAnswer& a) { return a.has_value() && a->has_value(); }

// Reads every remote disk like read_all, but gives up on a disk after `limit`: a peer that
// does not answer counts as unreadable for this pass.
Task<std::vector<FormatAnswer>> read_all_bounded(std::vector<StorageBackend*> disks,
                                                 zendrova_io::MonoTime deadline,
                                                 zendrova_io::Duration limit) {
    std::vector<FormatAnswer> answers;
    answers.reserve(disks.size());
    for (StorageBackend* disk : disks) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // The time left caps the wait, and kMinRemoteRead is the floor. After the deadline `left`
        // is negative, yet the read still gets the floor. Disks are read in turn, so a slow one
        // shortens what is left for those after it.
        const zendrova_io::Duration bound =
            std::max(kMinRemoteRead, std::min<zendrova_io::Duration>(limit, left));
        zendrova_io::Task<FormatAnswer> one = disk->read_format();
        auto read = co_await zendrova_io::timeout(bound, std::move(one));
        // Two layers of result: the outer one is empty when the time ran out, the inner one is the
        // disk's own answer and may itself be an error.
        if (!read) {
            // A timed-out disk still gets an entry, because callers match answers to disks and
            // positions by index.
            answers.push_back(unexpected(
                IoError::io_custom(zendrova_io::OsErrorKind::TimedOut, "format read timed out")));
        } else {
            answers.push_back(std::move(*read));
        }
    }
    co_return answers;
}

std::string disk_name(size_t index, StorageBackend* disk) {
    return fmt::format("disk {} ({})", index, disk->label());
}

// The local disks that answered "no record".
std::vector<std::string> unformatted_local(const std::vector<FormatAnswer>& local,
                                           const std::vector<StorageBackend*>& disks) {
    std::vector<std::string> out;
    for (size_t i = 0; i < local.size(); ++i) {
        if (is_fresh(local[i])) out.push_back(disk_name(i, disks[i]));
    }
    return out;
}

// Every disk, local or remote, that could not be read, with its error.
std::vector<std::string> unreadable(const std::vector<FormatAnswer>& answers,
                                    const std::vector<StorageBackend*>& disks,
                                    const std::vector<uint32_t>& positions, bool local) {
    std::vector<std::string> out;
    for (size_t i = 0; i < answers.size(); ++i) {
        // A fresh disk counts as readable here: it did answer, and unformatted_local reports it if
        // it is local.
        if (answers[i].has_value()) continue;
        const std::string who =
            local ? disk_name(i, disks[i])
                  : fmt::format("remote disk at position {} ({})", positions[i], disks[i]->label());
        out.push_back(fmt::format("{}: {}", who, answers[i].error().message()));
    }
    return out;
}

}  // namespace

// True for an empty list as well, so a node without remote disks can still pass this test.
bool all_ok_none(std::span<const FormatAnswer> answers) {
    return std::all_of(answers.begin(), answers.end(), is_fresh);
}

Task<Result<void, FormatError>> write_all_disks(std::vector<StorageBackend*> local,
                                                std::vector<uint32_t> local_positions,
                                                std::vector<StorageBackend*> remote,
                                                std::vector<uint32_t> remote_positions, Uuid id,
                                                uint64_t set_drive_count) {
    // The pointers refer to the by-value parameters, which live in the coroutine frame and so stay
    // valid across the awaits below. Local disks are written before remote ones.
    const std::pair<std::vector<StorageBackend*>*, std::vector<uint32_t>*> lists[] = {
        {&local, &local_positions}, {&remote, &remote_positions}};
    for (const auto& [disks, positions] : lists) {
        for (size_t i = 0; i < disks->size(); ++i) {
            // The records share the id and the drive count and differ in the position, which
            // bootstrap_format later compares with the configured position of the disk.
            FormatJson record{1, "zendrova", id, set_drive_count, (*positions)[i]};
            Task<Result<void, IoError>> write = (*disks)[i]->write_format(std::move(record));
            auto written = co_await std::move(write);
            // The first failed write ends the loop. Disks written before it keep their record, so
            // a later pass or start no longer finds all disks fresh.
            if (!written) co_return unexpected(FormatError(std::move(written).error()));
        }
    }
    co_return Result<void, FormatError>();
}

Task<Result<Uuid, FormatError>> bootstrap_format(BootstrapInputs in) {
    // front() on an empty vector is undefined, so this check has to come before the seed is
    // picked.
    ZV_ASSERT(!in.node_ids.empty(), "at least one node configured");
    // A node works out the seed from its own list, without asking the others. The lists must
    // therefore agree on the first entry, or two nodes could both act as seed.
    const NodeId seed = in.node_ids.front();
    const bool is_seed = in.self_id == seed;
    // More than half of all disks, local and remote: 4 disks need 3, and 5 disks also need 3.
    const size_t quorum = (in.local.size() + in.remote.size()) / 2 + 1;
    const zendrova_io::MonoTime started = std::chrono::steady_clock::now();
    const zendrova_io::MonoTime deadline = started + in.timeout;
    std::optional<zendrova_io::MonoTime> last_warn;

    while (true) {
        Task<std::vector<FormatAnswer>> read_local = read_all(in.local);
        std::vector<FormatAnswer> local = co_await std::move(read_local);
        Task<std::vector<FormatAnswer>> read_remote =
            read_all_bounded(in.remote, deadline, in.remote_read_timeout);
        std::vector<FormatAnswer> remote = co_await std::move(read_remote);
        const size_t formatted = std::count_if(local.begin(), local.end(), is_formatted) +
                                 std::count_if(remote.begin(), remote.end(), is_formatted);

        // An unreadable disk blocks this branch, since it might hold the record of an existing
        // deployment. A new id is made only when all disks have answered that they have none.
        if (formatted == 0 && all_ok_none(local) && all_ok_none(remote)) {
            if (is_seed) {
                const Uuid id = Uuid::new_v4();
                ZV_LOG_INFO(kTarget, "seed: generating cluster deployment UUID",
                            {{"deployment_id", id.to_string()}});
                Task<Result<void, FormatError>> write =
                    write_all_disks(in.local, in.local_positions, in.remote, in.remote_positions,
                                    id, in.set_drive_count);
                auto written = co_await std::move(write);
                if (!written) co_return unexpected(std::move(written).error());
                // The seed returns its id without reading the records back. The other nodes find
                // them in a later pass and take the quorum path.
                co_return id;
            }
            ZV_LOG_DEBUG(kTarget, "non-seed: waiting for seed to publish format.json",
                         {{"seed", seed}});
        }

        // A quorum with one of our own disks still unformatted: the seed may be writing it
        // right now, so keep looking until the deadline before refusing to mount.
        bool local_missing = false;
        if (formatted >= quorum) {
            // An unreadable local disk does not set this flag. It is also passed over by the two
            // checks below, which look at formatted disks.
            local_missing = std::any_of(local.begin(), local.end(), is_fresh);
            if (!local_missing) {
                auto majority = vote_majority(local, remote);
                if (!majority) co_return unexpected(std::move(majority).error());
                for (const FormatAnswer& a : local) {
                    // One local disk from another deployment refuses the whole start, even though
                    // the majority is clear.
                    if (is_formatted(a) && (*a)->id != *majority) {
                        co_return unexpected(FormatError(
                            FormatError::LocalDiskWrongDeploymentId{(*a)->id, *majority}));
                    }
                }
                // A record of this deployment written for another place: reordered
                // data_dirs or nodes would put every shard on the wrong disk.
                for (size_t i = 0; i < local.size(); ++i) {
                    if (!is_formatted(local[i])) continue;
                    const FormatJson& f = *local[i].value();
                    // With local_positions {4, 5} and the two disks swapped, local[0] carries
                    // this_disk 5 where 4 is expected, and the start fails. A changed drive count
                    // fails in the same way.
                    if (f.this_disk != in.local_positions[i] ||
                        f.set_drive_count != in.set_drive_count) {
                        co_return unexpected(FormatError(FormatError::LocalDiskLayoutMismatch{
                            in.local_positions[i], f.this_disk, in.set_drive_count,
                            f.set_drive_count}));
                    }
                }
                co_return *majority;
            }
        }

        // An operator waiting on a node that does not come up needs to know which disk
        // holds it back: a wiped or replaced disk looks exactly like this.
        const std::vector<std::string> missing =
            formatted > 0 ? unformatted_local(local, in.local) : std::vector<std::string>{};
        std::vector<std::string> broken = unreadable(local, in.local, in.local_positions, true);
        for (std::string& r : unreadable(remote, in.remote, in.remote_positions, false)) {
            broken.push_back(std::move(r));
        }
        // The same facts name the cause when the deadline passes.
        std::string seen = fmt::format("{} of {} disks formatted, {} needed", formatted,
                                       local.size() + remote.size(), quorum);
        if (!missing.empty())
            seen += fmt::format("; missing format: [{}]", fmt::join(missing, ", "));
        if (!broken.empty()) seen += fmt::format("; unreadable: [{}]", fmt::join(broken, ", "));
        // A single clock reading serves the warning interval, the remaining time in the log and
        // the deadline test, so the three agree within a pass.
        const auto now = std::chrono::steady_clock::now();
        const bool trouble = !missing.empty() || !broken.empty();
        // A known problem is logged in the first pass that shows it, if nothing was logged before.
        // Without one, the first warning waits for warn_interval from the start. After that,
        // warnings are at least warn_interval apart, whatever the cause.
        if ((!last_warn && (trouble || now - started >= in.warn_interval)) ||
            (last_warn && now - *last_warn >= in.warn_interval)) {
            last_warn = now;
            ZV_LOG_WARN(
                kTarget, "cluster format bootstrap waiting",
                {{"formatted", formatted},
                 {"needed", quorum},
                 {"missing_format", fmt::format("[{}]", fmt::join(missing, ", "))},
                 {"unreadable", fmt::format("[{}]", fmt::join(broken, ", "))},
                 {"gives_up_in_s",
                  std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count()}});
        }

        // Tested after a full pass, so even a zero timeout gives the disks one chance to settle
        // the matter.
        if (now >= deadline) {
            // Set only when a quorum was formatted in this same pass. A fresh local disk below the
            // quorum ends as a Timeout instead, with its name in the `seen` text.
            if (local_missing) {
                co_return unexpected(FormatError(
                    FormatError::LocalDiskMissingFormat{unformatted_local(local, in.local)}));
            }
            // Reports the configured timeout rather than the measured time, which can be longer
            // because of the last pass and pause.
            co_return unexpected(FormatError(FormatError::Timeout{
                std::chrono::duration_cast<std::chrono::milliseconds>(in.timeout),
                std::move(seen)}));
        }
        Task<void> pause = zendrova_io::sleep(in.poll_interval);
        co_await std::move(pause);
    }
}

}  // namespace zendrova_storage::format
