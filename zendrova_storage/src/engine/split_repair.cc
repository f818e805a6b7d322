// The repair of a commit that a writer left unfinished.
//
// Every writer commits a version on all disks of its set and acknowledges it only once
// every disk has committed; a commit that fails on some disk is taken back on the others.
// A writer that dies between two disks' commits leaves some disks with the new state and
// the rest with the old one, and nothing takes it back. When the disks hold exactly two
// states, and the newer is the older with one version added, or with one version
// replaced (the newer disks then keep the older state as "obj.meta.bkp"), the newer
// state may be such a commit. A disk holding the older state proves it only if that disk
// is current: a disk that lost its last writes, or was put back from an older image,
// holds an older state of an acknowledged version just the same. Up to the set's parity
// count of disks may lag so, so the newer state is taken for unacknowledged only when
// more disks than that hold the older one; with fewer, nothing is done and the read
// fails as a read with too few disks does, until more disks answer. The older version is
// whole: a replaced version keeps its data directory until every disk has committed and
// the writer has proven its lock.
// Taking the commit back on the disks that made it is what the writer itself would have
// done, and readers meet the older version again. No commit is taken back while its
// writer may still acknowledge it: the repair holds the key's lock, so the writer's lock
// has lapsed, and a writer whose lock lapsed during its commit does not acknowledge
// (CommitScope::prove_held).
// Commits cut one after another (a writer's retry that is cut again, while the first
// one's commit still stands on some disks) leave more than two states, each one commit's
// step from the one before. The same evidence settles them from the newest down, one step
// a round, each disk going back only as far as its own backups reach: nothing copies a
// record from one disk to another, so a key whose backups cannot bring a read quorum of
// disks to one state stays as it is until it is written again.
// Disks replaced by blank ones break the premise that an acknowledged version reached
// every disk: a blank disk answers "not found" as one that never saw the commit does. So a
// state that reads is never taken back, and a key goes back to no object only where its
// disks without a record make a read quorum on their own; with fewer, its records stay
// and it reads as the election votes.
// A disk refuses the take-back while its own lock table still holds the key for the
// writer (the tables that granted the repair's lock forgot that writer: they restarted, or
// its lease lapsed there only); a take-back may also fail. That disk keeps the commit and
// the backup under it, and the repair says the key is not settled: a writer then commits
// nothing over it (its commit would replace that backup, which a later take-back needs),
// and a reader leaves the rest to the next one.

#include "engine/split_repair.h"

#include "engine/disk_faults.h"
#include "engine/promote.h"
#include "zendrova_io/log.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/election.h"
#include "zendrova_storage/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::Bytes;
using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;
namespace obj_meta = zendrova_io::obj_meta;

bool same_version(const FileInfo& a, const FileInfo& b) {
    return &a == &b || (a.data_dir == b.data_dir && same_decode_contract(a, b));
}

namespace {

constexpr std::string_view kTarget = "zendrova_storage::engine";

bool is_not_found(const IoError& e) {
    switch (e.kind()) {
        case zendrova_io::IoErrorKind::FileNotFound:
        case zendrova_io::IoErrorKind::FileVersionNotFound:
        case zendrova_io::IoErrorKind::VolumeNotFound:
            return true;
        default:
            return false;
    }
}

// two_versions, where a disk whose error `silent` accepts counts for neither state, and
// any other error means "not two versions".
bool two_versions_among(const std::vector<const FileInfo*>& records,
                        const std::vector<const IoError*>& errors, bool (*silent)(const IoError&)) {
    const FileInfo* kinds[2] = {nullptr, nullptr};
    for (size_t i = 0; i < records.size(); ++i) {
        if (errors[i] != nullptr) {
            if (!silent(*errors[i])) return false;
            continue;
        }
        const FileInfo* r = records[i];
        if (r == nullptr) continue;
        if (kinds[0] == nullptr || same_version(*kinds[0], *r)) {
            kinds[0] = r;
        } else if (kinds[1] == nullptr || same_version(*kinds[1], *r)) {
            kinds[1] = r;
        } else {
            return false;
        }
    }
    return kinds[1] != nullptr;
}

// Each disk's answer as a record or an error, side by side (pointers into `newest`).
struct Answers {
    std::vector<const FileInfo*> records;
    std::vector<const IoError*> errors;
};

Answers answers_of(const std::vector<Result<FileInfo, IoError>>& newest) {
    Answers a;
    a.records.reserve(newest.size());
    a.errors.reserve(newest.size());
    for (const Result<FileInfo, IoError>& r : newest) {
        a.records.push_back(r ? &*r : nullptr);
        a.errors.push_back(r ? nullptr : &r.error());
    }
    return a;
}

bool two_versions_of(const std::vector<Result<FileInfo, IoError>>& newest,
                     bool (*silent)(const IoError&)) {
    const Answers a = answers_of(newest);
    return two_versions_among(a.records, a.errors, silent);
}

}  // namespace

bool two_versions(const std::vector<const FileInfo*>& records,
                  const std::vector<const IoError*>& errors) {
    return two_versions_among(records, errors, &is_unreachable);
}

bool several_states(const std::vector<const FileInfo*>& records,
                    const std::vector<const IoError*>& errors) {
    std::vector<const FileInfo*> kinds;
    bool no_object = false;
    for (size_t i = 0; i < records.size(); ++i) {
        if (errors[i] != nullptr) {
            if (!is_not_found(*errors[i])) return false;
            no_object = true;
            continue;
        }
        if (records[i] == nullptr) return false;
        const bool known = std::any_of(kinds.begin(), kinds.end(), [&](const FileInfo* k) {
            return same_version(*k, *records[i]);
        });
        if (!known) kinds.push_back(records[i]);
    }
    return !kinds.empty() && kinds.size() + (no_object ? 1 : 0) > 1;
}

bool several_states(const std::vector<Result<FileInfo, IoError>>& newest) {
    const Answers a = answers_of(newest);
    return several_states(a.records, a.errors);
}

bool cannot_tell(const IoError& error) { return !is_not_found(error); }

bool unfinished_commit(const std::vector<Result<FileInfo, IoError>>& newest) {
    return two_versions_of(newest, &is_unreachable);
}

bool unfinished_commit_among_answers(const std::vector<Result<FileInfo, IoError>>& newest) {
    return two_versions_of(newest, &cannot_tell);
}

namespace {

// One disk's whole metadata of the object, as the repair reads it under the lock.
struct DiskMeta {
    // Why the disk's state is not known: it is unreachable, or answered with an error
    // other than "not found", or its "obj.meta" does not decode. Empty once both files
    // were read or found missing and "obj.meta" decoded.
    std::optional<IoError> error;
    bool answered() const { return !error; }
    bool usable = false;  // "obj.meta" was there and decoded to at least one version
    KeyState state;
};

Result<std::vector<FileInfo>, IoError> decode_versions(Bytes file, const std::string& bucket,
                                                       const std::string& key) {
    Result<std::vector<obj_meta::DecodedRecord>, IoError> records =
        obj_meta::decode_all(std::move(file));
    if (!records) return unexpected(std::move(records).error());
    std::vector<FileInfo> out;
    out.reserve(records->size());
    for (obj_meta::DecodedRecord& r : *records) {
        FileInfo fi = obj_meta::file_info_from_record(std::move(r), bucket, key);
        fi.data.reset();  // compared and sent back without its bytes
        out.push_back(std::move(fi));
    }
    return out;
}

Task<DiskMeta> read_disk_meta(BackendRef disk, std::string bucket, std::string key) {
    Task<Result<std::optional<Bytes>, IoError>> read_meta =
        disk->read_file(bucket, key + "/obj.meta");
    Task<Result<std::optional<Bytes>, IoError>> read_backup =
        disk->read_file(bucket, key + "/obj.meta.bkp");
    Task<std::tuple<Result<std::optional<Bytes>, IoError>, Result<std::optional<Bytes>, IoError>>>
        both = zendrova_io::when_all(std::move(read_meta), std::move(read_backup));
    auto [meta, backup] = co_await std::move(both);
    DiskMeta out;
    // A file that is not there is an answer; any other error leaves the state unknown.
    const auto known = [](const Result<std::optional<Bytes>, IoError>& r) {
        return r || is_not_found(r.error());
    };
    if (!known(meta)) {
        out.error = std::move(meta).error();
        co_return out;
    }
    if (!known(backup)) {
        out.error = std::move(backup).error();
        co_return out;
    }
    if (!meta || !*meta) co_return out;
    Result<std::vector<FileInfo>, IoError> versions =
        decode_versions(std::move(**meta), bucket, key);
    if (!versions) {
        out.error = std::move(versions).error();  // a damaged record says nothing either
        co_return out;
    }
    if (versions->empty()) co_return out;
    out.state.versions = std::move(versions).value();
    out.usable = true;
    if (backup && *backup) {
        Result<std::vector<FileInfo>, IoError> saved =
            decode_versions(std::move(**backup), bucket, key);
        if (saved) out.state.backup = std::move(saved).value();
    }
    co_return out;
}

bool same_versions(const std::vector<FileInfo>& a, const std::vector<FileInfo>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const FileInfo& x, const FileInfo& y) { return same_version(x, y); });
}

std::vector<FileInfo> without(const std::vector<FileInfo>& versions, const std::string& id) {
    std::vector<FileInfo> out;
    for (const FileInfo& v : versions) {
        if (v.version_id != id) out.push_back(v);
    }
    return out;
}

// Whether `version` reads as the election counts it: the disks whose newest version is a
// copy of it (among `newest`, one entry a disk, nullptr where a disk holds none) reach its
// read quorum, n - its parity, or n - n / 2 for an empty version or a delete marker.
bool reads(const FileInfo& version, const std::vector<const FileInfo*>& newest) {
    std::vector<const FileInfo*> copies;
    for (const FileInfo* r : newest) {
        if (r != nullptr && same_version(*r, version)) copies.push_back(r);
    }
    return common_parity(copies, newest.size()).has_value();
}

// One commit's step from one state of the disks to the next: the version it added or
// replaced (nullptr: none), and which of the two it did.
struct Step {
    const FileInfo* version = nullptr;
    zendrova_io::CommitEffect effect = zendrova_io::CommitEffect::Replaced;
};

// The version of `newer` that one commit added to or replaced in `older`, when `newer`
// is exactly `older` after that commit: `older` plus one version with an id `older`
// lacks, or `older` with one version replaced by another of the same id, the disk having
// kept `older` as its backup. No version for anything else.
Step successor(const KeyState& newer, const std::vector<FileInfo>& older) {
    if (older.empty()) {
        // Over no object: the one version a commit created. A backup that holds its id
        // is the version it replaced, so the disk held that one before, not nothing; any
        // other backup is older than the object the commit created and stays unread.
        if (newer.versions.size() != 1) return Step{};
        const FileInfo& v = newer.versions.front();
        if (newer.backup &&
            std::any_of(newer.backup->begin(), newer.backup->end(),
                        [&](const FileInfo& b) { return b.version_id == v.version_id; })) {
            return Step{};
        }
        return Step{&v, zendrova_io::CommitEffect::Created};
    }
    for (const FileInfo& v : newer.versions) {
        if (!same_versions(without(newer.versions, v.version_id), without(older, v.version_id))) {
            continue;
        }
        const bool replaced = std::any_of(older.begin(), older.end(), [&](const FileInfo& o) {
            return o.version_id == v.version_id;
        });
        if (!replaced) {
            if (newer.versions.size() != older.size() + 1) return Step{};
            return Step{&v, zendrova_io::CommitEffect::Added};
        }
        if (newer.backup && same_versions(*newer.backup, older)) {
            return Step{&v, zendrova_io::CommitEffect::Replaced};
        }
        return Step{};
    }
    return Step{};
}

// The undos that bring the disks back to the older of exactly two states, or nothing when
// the disks do not hold one state and its unfinished successor, or when no more than
// `parity` disks hold the older state (that many may lag behind an acknowledged newer
// one). With every disk answering this is the newer state falling short of a read
// quorum; an even split of a set whose parity is half its disks is left alone, since an
// acknowledged version whose other half lags looks the same. Nor is a newer state that
// reads, or may once the disks that did not answer do (an empty version or a delete marker
// needs only n - n / 2 disks): what a reader may be served is never taken from it. Disks that did
// not answer are left out; an answering disk without a usable "obj.meta" means nothing is done. A
// take-back never removes an object: the older state holds one.
std::optional<std::vector<TakeBack>> plan_undos(const std::vector<DiskMeta>& disks, size_t parity) {
    std::vector<size_t> groups[2];
    for (size_t i = 0; i < disks.size(); ++i) {
        if (!disks[i].answered()) continue;
        if (!disks[i].usable) return std::nullopt;
        bool placed = false;
        for (std::vector<size_t>& g : groups) {
            if (g.empty() ||
                same_versions(disks[g.front()].state.versions, disks[i].state.versions)) {
                g.push_back(i);
                placed = true;
                break;
            }
        }
        if (!placed) return std::nullopt;
    }
    if (groups[1].empty()) return std::nullopt;
    const std::vector<FileInfo>& a = disks[groups[0].front()].state.versions;
    const std::vector<FileInfo>& b = disks[groups[1].front()].state.versions;
    const bool a_newer = successor(disks[groups[0].front()].state, b).version != nullptr;
    const bool b_newer = successor(disks[groups[1].front()].state, a).version != nullptr;
    if (a_newer == b_newer) return std::nullopt;
    const std::vector<size_t>& newer = a_newer ? groups[0] : groups[1];
    const std::vector<FileInfo>& older = a_newer ? b : a;
    const size_t older_disks = a_newer ? groups[1].size() : groups[0].size();
    // The parity of either state counts too, where it is above the set's.
    for (const std::vector<FileInfo>* state : {&a, &b}) {
        for (const FileInfo& v : *state) parity = std::max<size_t>(parity, v.erasure.parity_blocks);
    }
    if (older_disks <= parity) return std::nullopt;
    // A disk that did not answer may hold the newer state: it counts as a copy here.
    const FileInfo& newest_of_newer = disks[newer.front()].state.versions.front();
    std::vector<const FileInfo*> newest(disks.size(), &newest_of_newer);
    for (const std::vector<size_t>& g : groups) {
        for (size_t i : g) newest[i] = &disks[i].state.versions.front();
    }
    if (reads(newest_of_newer, newest)) return std::nullopt;
    // Every newer disk must show the same step on its own (its own backup included).
    std::vector<TakeBack> undos;
    for (size_t i : newer) {
        const Step step = successor(disks[i].state, older);
        if (step.version == nullptr) return std::nullopt;
        undos.push_back(TakeBack{i, *step.version, step.effect});
    }
    return undos;
}

}  // namespace

std::vector<std::vector<TakeBack>> plan_chain(const std::vector<KeyState>& disks, size_t parity) {
    const size_t n = disks.size();
    // The states that hold a version, each with the disks that hold it, in set order; the
    // disks without a record hold "no object", the oldest state of all.
    std::vector<std::vector<size_t>> states;
    size_t no_object = 0;
    for (size_t i = 0; i < n; ++i) {
        if (disks[i].versions.empty()) {
            ++no_object;
            continue;
        }
        auto held = std::find_if(states.begin(), states.end(), [&](const std::vector<size_t>& s) {
            return same_versions(disks[s.front()].versions, disks[i].versions);
        });
        if (held == states.end()) {
            states.push_back({i});
        } else {
            held->push_back(i);
        }
    }
    const size_t k = states.size();
    if (k == 0 || k + (no_object > 0 ? 1 : 0) < 2) return {};
    const auto versions_of = [&](size_t s) -> const std::vector<FileInfo>& {
        return disks[states[s].front()].versions;
    };

    // The state each one is a step from: all of its disks show that step, and none shows
    // a step from any other. Disks of one state of which only some show a step (their
    // backups differ) leave the order in doubt: no chain.
    constexpr size_t kNone = static_cast<size_t>(-1);
    std::vector<size_t> before(k, kNone);
    for (size_t s = 0; s < k; ++s) {
        for (size_t t = 0; t < k; ++t) {
            if (t == s) continue;
            const size_t stepping = std::count_if(
                states[s].begin(), states[s].end(),
                [&](size_t i) { return successor(disks[i], versions_of(t)).version != nullptr; });
            if (stepping == 0) continue;
            if (stepping < states[s].size() || before[s] != kNone) return {};
            before[s] = t;
        }
    }
    // One oldest state, and no state the step before two others: then the chain from the
    // oldest holds every state, or some of them form a loop apart from it.
    std::vector<size_t> after(k, kNone);
    size_t oldest = kNone;
    for (size_t s = 0; s < k; ++s) {
        if (before[s] == kNone) {
            if (oldest != kNone) return {};
            oldest = s;
        } else {
            if (after[before[s]] != kNone) return {};
            after[before[s]] = s;
        }
    }
    if (oldest == kNone) return {};
    std::vector<size_t> chain;
    for (size_t s = oldest; s != kNone; s = after[s]) chain.push_back(s);
    if (chain.size() != k) return {};

    for (const std::vector<size_t>& s : states) {
        for (const FileInfo& v : disks[s.front()].versions) {
            parity = std::max<size_t>(parity, v.erasure.parity_blocks);
        }
    }

    // What each disk holds as the plan goes, and its level: 0 for no object, j + 1 for
    // the chain's state j.
    const std::vector<FileInfo> nothing;
    const auto state_at = [&](size_t level) -> const std::vector<FileInfo>& {
        return level == 0 ? nothing : versions_of(chain[level - 1]);
    };
    std::vector<KeyState> now = disks;
    std::vector<size_t> level(n, 0);
    for (size_t j = 0; j < k; ++j) {
        for (size_t i : states[chain[j]]) level[i] = j + 1;
    }
    std::vector<std::vector<TakeBack>> rounds;
    size_t top = k;
    for (; top > 0; --top) {
        // The disks below `top` are exactly those of the older states as they answered:
        // a take-back only ever brings a disk down to the state just below.
        const size_t older_disks =
            std::count_if(level.begin(), level.end(), [&](size_t l) { return l < top; });
        if (older_disks <= parity) break;
        // A state that reads stays, whatever lies below it: an acknowledged empty version
        // or delete marker reads on fewer disks than the parity count leaves.
        std::vector<const FileInfo*> newest(n, nullptr);
        for (size_t i = 0; i < n; ++i) {
            if (!now[i].versions.empty()) newest[i] = &now[i].versions.front();
        }
        if (reads(state_at(top).front(), newest)) break;
        // Down to no object only where the disks without a record read as a missing key on
        // their own. A blank disk (replaced, or put back empty) cannot be told from one that
        // never saw the commit: with more of them than the parity count, an acknowledged
        // object would otherwise be erased from the disks that still hold it.
        if (top == 1 && no_object + parity < n) break;
        const std::vector<FileInfo>& older = state_at(top - 1);
        std::vector<TakeBack> round;
        for (size_t i = 0; i < n; ++i) {
            if (level[i] != top) continue;
            const Step step = successor(now[i], older);
            // A disk of a state that goes, whose own backup does not give the state
            // before back: the state cannot go, and the plan is void.
            if (step.version == nullptr) return {};
            round.push_back(TakeBack{i, *step.version, step.effect});
            // As undo_commit_on leaves the disk: the backup back in place of the record,
            // the added version gone and the backup as it was, or the created object gone
            // whole.
            switch (step.effect) {
                case zendrova_io::CommitEffect::Replaced:
                    now[i].versions = std::move(*now[i].backup);
                    now[i].backup.reset();
                    break;
                case zendrova_io::CommitEffect::Added:
                    now[i].versions = without(now[i].versions, round.back().record.version_id);
                    break;
                case zendrova_io::CommitEffect::Created:
                    now[i].versions.clear();
                    now[i].backup.reset();
                    break;
            }
            level[i] = top - 1;
        }
        rounds.push_back(std::move(round));
    }
    if (rounds.empty()) return {};
    // Every disk without a record: the key reads as missing.
    if (top == 0) return rounds;

    // The read that follows must elect the state the plan ends with: a read quorum of its
    // disks, and fewer disks without a record than the election takes for a missing key.
    std::vector<const FileInfo*> newest(n, nullptr);
    size_t at_top = 0;
    size_t missing = 0;
    for (size_t i = 0; i < n; ++i) {
        if (now[i].versions.empty()) {
            ++missing;
            continue;
        }
        newest[i] = &now[i].versions.front();
        if (level[i] == top) ++at_top;
    }
    const std::optional<uint8_t> read_parity = common_parity(newest, n);
    if (!read_parity || *read_parity > n || at_top < n - *read_parity) return {};
    if (missing >= std::max<size_t>(n / 2, 1)) return {};
    return rounds;
}

Task<SplitRepairOutcome> repair_split(Engine& engine, std::vector<BackendRef> disks,
                                      std::string bucket, std::string key, const LockGuard* held) {
    SplitRepairOutcome out;
    std::optional<LockGuard> own;
    if (held == nullptr) {
        Task<Result<LockGuard, StorageError>> acquire =
            engine.dlock_for_obj(bucket, key)
                .acquire(Engine::obj_lock_key(bucket, key), kLockAcquireTimeout);
        Result<LockGuard, StorageError> got = co_await std::move(acquire);
        if (!got) {
            out.unsettled = std::move(got).error();
            co_return out;
        }
        own.emplace(std::move(got).value());
        held = &*own;
    }

    // Read again under the lock: the writer may have been slow rather than gone, or
    // another reader may have repaired the object since. A writer's probe before may have
    // seen another state: what counts is this read.
    std::vector<Task<DiskMeta>> reads;
    reads.reserve(disks.size());
    for (const BackendRef& d : disks) reads.push_back(read_disk_meta(d, bucket, key));
    Task<std::vector<DiskMeta>> all = zendrova_io::when_all(std::move(reads));
    std::vector<DiskMeta> metas = co_await std::move(all);
    // A disk that could not tell may hold either state: the take-back below goes on
    // without it (what the others show is theirs to settle), but the key is not settled.
    for (size_t i = 0; i < metas.size(); ++i) {
        if (!metas[i].answered()) {
            out.unsettled = settle_failure(*metas[i].error, bucket, key, i);
            break;
        }
    }
    const size_t parity = engine.config().default_parity_count;
    std::vector<std::vector<TakeBack>> rounds;
    if (std::optional<std::vector<TakeBack>> undos = plan_undos(metas, parity)) {
        rounds.push_back(std::move(*undos));
    } else if (std::all_of(metas.begin(), metas.end(),
                           [](const DiskMeta& m) { return m.answered(); })) {
        // Commits cut one after another, or over disks without a record: settled only on
        // every disk's word. A disk without a usable record holds no object.
        std::vector<KeyState> states;
        states.reserve(metas.size());
        for (DiskMeta& m : metas) states.push_back(std::move(m.state));
        rounds = plan_chain(states, parity);
    }
    if (rounds.empty()) co_return out;

    // The undo is a commit of its own: a stop lets it end before the lock goes. A version
    // a completion made is taken back like any other: its data directory holds links to
    // the upload's parts, and the upload, whole all along, needs nothing back.
    Result<CommitScope, StorageError> committing = held->begin_commit();
    if (!committing) {
        out.unsettled = std::move(committing).error();
        co_return out;
    }

    std::vector<bool> took_back(disks.size(), false);
    std::string refused;
    std::optional<std::pair<size_t, IoError>> first_failure;
    for (std::vector<TakeBack>& round : rounds) {
        // A round stands on the one before: after a failure the disks are not where the
        // plan's next round expects them.
        if (first_failure) break;
        std::vector<size_t> positions;
        std::vector<Task<Result<void, IoError>>> steps;
        positions.reserve(round.size());
        steps.reserve(round.size());
        for (TakeBack& u : round) {
            positions.push_back(u.disk);
            steps.push_back(undo_commit_on(disks[u.disk].get(), std::move(u.record), u.effect,
                                           bucket, key, held->write_lock()));
        }
        Task<std::vector<Result<void, IoError>>> done = zendrova_io::when_all(std::move(steps));
        std::vector<Result<void, IoError>> answers = co_await std::move(done);

        for (size_t j = 0; j < answers.size(); ++j) {
            const size_t i = positions[j];
            if (answers[j]) {
                took_back[i] = true;
                continue;
            }
            const IoError& e = answers[j].error();
            warn_if_disk_at_fault(disks[i]->label(), e, "take-back", bucket, key);
            if (!refused.empty()) refused += ", ";
            refused += fmt::format("{} ({})", disks[i]->label(), e.message());
            if (!first_failure || i < first_failure->first) first_failure.emplace(i, e);
        }
    }
    std::string taken_back;
    for (size_t i = 0; i < disks.size(); ++i) {
        if (!took_back[i]) continue;
        if (!taken_back.empty()) taken_back += ",";
        taken_back += disks[i]->label();
    }
    if (!taken_back.empty()) {
        ZV_LOG_INFO(kTarget, "took back a commit that did not reach every disk of the set",
                    {{"bucket", bucket}, {"object", key}, {"disks", taken_back}});
    }
    if (first_failure) {
        ZV_LOG_INFO(kTarget,
                    "a take-back of a commit that did not reach every disk of the set was "
                    "refused or failed; those disks keep it",
                    {{"bucket", bucket}, {"object", key}, {"disks", refused}});
        // A failed take-back outweighs a disk that could not be read: it names what is
        // left to settle for certain.
        out.unsettled =
            settle_failure(std::move(first_failure->second), bucket, key, first_failure->first);
    }
    co_return out;
}

}  // namespace zendrova_storage
