#include "engine/disk_faults.h"
#include "engine/objects_above.h"
#include "engine/split_repair.h"
#include "zendrova_io/log.h"
#include "zendrova_io/obj_meta.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/ec/block_check.h"
#include "zendrova_storage/election.h"
#include "zendrova_storage/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zendrova_storage {

using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::VersionFile;
namespace obj_meta = zendrova_io::obj_meta;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

// One disk's answer as the election reads it: its record or its error. Disks whose copies
// of the file decoded alike share one record; the shard index and the inline data are
// each disk's own.
struct DiskAnswer {
    FileInfo* record = nullptr;
    const IoError* error = nullptr;
    bool copy = false;  // `record` was decoded from another disk's file
    uint8_t index = 0;  // when `copy`: this disk's shard index
    bool has_data = false;
    std::span<const zendrova_io::Bytes> data;  // this disk's inline data, when has_data
    zendrova_io::Bytes chunk;                  // a copy's own inline chunk, which `data` shows
};

// What one election works on, kept by the thread between elections so that its lists keep
// their room (an election never suspends, so a thread runs one at a time), and emptied
// when the election ends: the records decoded (`owners`, with room reserved for every disk
// so that no record moves), each disk's answer, and the pointers the vote functions take.
struct Ballot {
    std::vector<obj_meta::VersionRead> owners;
    std::vector<DiskAnswer> disks;
    std::vector<const FileInfo*> records;
    std::vector<const IoError*> errors;

    void clear() {
        owners.clear();
        disks.clear();
        records.clear();
        errors.clear();
    }
};

// Empties the thread's ballot when an election ends, however it ends.
struct BallotScope {
    Ballot& ballot;
    ~BallotScope() { ballot.clear(); }
};

// Among the disks of the winning group (ascending), the first whose inline data carries
// the stored check value; one WARN per copy that does not. A version without inline data
// or without a stored value takes the group's first disk unchecked. Fails with
// BitrotCheckFailed when no copy passes.
Result<size_t, StorageError> first_sound_copy(const std::vector<DiskAnswer>& disks,
                                              const std::vector<size_t>& group,
                                              const std::vector<BackendRef>& backends,
                                              const std::string& bucket, const std::string& key) {
    const FileInfo& lead = *disks[group.front()].record;
    if (!lead.data || lead.data->empty() || lead.size == 0) return group.front();
    const zendrova_io::ChecksumInfo* stored = find_block_checks(lead.erasure, 1);
    if (stored == nullptr) return group.front();
    if (stored->hash.size() != 4) {
        return unexpected(StorageError::inconsistent_metadata(
            bucket, key,
            fmt::format("check value of inline data holds {} bytes, expected 4",
                        stored->hash.size())));
    }
    const uint32_t expected = PartBlockChecks(stored->hash, 1).expected(0, 0);
    for (size_t i : group) {
        const DiskAnswer& d = disks[i];
        if (!d.has_data) continue;
        if (block_check(d.data) == expected) return i;
        ZV_LOG_WARN(
            "zendrova_storage::engine", "inline data failed its check; trying another disk",
            {{"disk", backends[i]->label()}, {"bucket", bucket}, {"object", key}, {"part", 1}});
    }
    return unexpected(StorageError(IoError::bitrot_check_failed(bucket, key)));
}

// Step 1's decoding into `ballot.disks`: each disk's answer as a record or an error, a file
// handed out whole decoded once for all the disks holding a copy of it
// (obj_meta::copy_index), each of those keeping its own shard index and inline data.
void decode_answers(std::vector<Result<VersionFile, IoError>>& answers, const std::string& bucket,
                    const std::string& key, const std::optional<std::string>& version_id,
                    bool read_data, Ballot& ballot) {
    const size_t n = answers.size();
    std::vector<DiskAnswer>& disks = ballot.disks;
    std::vector<obj_meta::VersionRead>& owners = ballot.owners;
    disks.resize(n);
    owners.reserve(n);
    const auto own_data = [](DiskAnswer& d) {
        if (d.record->data) {
            d.has_data = true;
            d.data = *d.record->data;
        }
    };
    for (size_t i = 0; i < n; ++i) {
        DiskAnswer& d = disks[i];
        if (!answers[i]) {
            d.error = &answers[i].error();
            continue;
        }
        VersionFile& f = *answers[i];
        if (f.decoded) {
            d.record = f.decoded.get();
            own_data(d);
            continue;
        }
        for (obj_meta::VersionRead& o : owners) {
            std::optional<uint8_t> index = obj_meta::copy_index(o, f.file.span());
            if (!index) continue;
            d.record = &o.version;
            d.copy = true;
            d.index = *index;
            if (o.inline_len != 0) {
                d.chunk = f.file.slice(static_cast<size_t>(o.inline_at),
                                       static_cast<size_t>(o.inline_len));
                d.has_data = true;
                d.data = std::span<const zendrova_io::Bytes>(&d.chunk, 1);
            }
            break;
        }
        if (d.record != nullptr) continue;
        Result<obj_meta::VersionRead, IoError> read =
            obj_meta::read_version_of(std::move(f.file), bucket, key, version_id, read_data);
        if (!read) {
            answers[i] = unexpected(std::move(read).error());
            d.error = &answers[i].error();
            continue;
        }
        // Never beyond the room reserved: records already pointed to stay where they are.
        owners.push_back(std::move(read).value());
        d.record = &owners.back().version;
        own_data(d);
    }
}

// Steps 2 to 6 over the disks' answers, placed by disk index; with `verify`, the inline
// data handed out is checked first. When the election ends without a version, `*split`
// tells whether the answers look like an unfinished commit (two_versions), or like several
// cut one after another, disks without a record among them (several_states). A plain
// function after the reads, so that what it builds is not kept in the reading task's
// frame.
Result<ConsensusRecord, StorageError> elect(std::vector<Result<VersionFile, IoError>>& answers,
                                            const std::vector<BackendRef>& backends,
                                            const std::string& bucket, const std::string& key,
                                            const std::optional<std::string>& version_id,
                                            bool read_data, bool verify, bool* split) {
    const size_t n = backends.size();
    // A read its caller cancelled (its client went away) ends so: nothing is voted on.
    if (std::optional<StorageError> cancelled = first_cancelled(answers)) {
        return unexpected(std::move(*cancelled));
    }

    thread_local Ballot t_ballot;
    BallotScope scope{t_ballot};
    decode_answers(answers, bucket, key, version_id, read_data, t_ballot);
    const std::vector<DiskAnswer>& disks = t_ballot.disks;
    std::vector<const FileInfo*>& records = t_ballot.records;
    std::vector<const IoError*>& errors = t_ballot.errors;
    records.resize(n);
    errors.resize(n);
    size_t answered = 0;
    for (size_t i = 0; i < n; ++i) {
        records[i] = disks[i].record;
        errors[i] = disks[i].error;
        if (records[i] != nullptr) ++answered;
    }
    // A read that fails names, in the log, every disk whose own fault was part of it.
    const auto fail = [&](StorageError e) {
        for (size_t i = 0; i < n; ++i) {
            if (errors[i] != nullptr && is_disk_fault(*errors[i])) {
                warn_disk_fault(backends[i]->label(), *errors[i], "metadata read", bucket, key);
            }
        }
        return unexpected(std::move(e));
    };

    // 2. Error vote: a kind most disks agree on settles the read before any quorum, so a
    //    half-deleted object reads as missing rather than as whatever the rest still hold.
    //    Save for a tie: where the records' layout keeps half the set for parity (a mirror
    //    of two disks, 4 disks with 2 parity shards, ...), the half that holds a version is
    //    its read quorum, and exactly as many disks without a record beside it prove
    //    nothing: a DELETE is acknowledged only once every disk dropped the version, while
    //    blank disks put in within the parity count say "not found" of everything written
    //    before them. Then the records' quorum is counted first, and a version that reaches
    //    it reads; otherwise the vote's answer stands.
    const size_t threshold = std::max<size_t>(n / 2, 1);
    std::optional<StorageError> missing;  // the vote's answer, held back by a tie
    if (std::optional<DominantError> dominant = dominant_error(errors);
        dominant && dominant->count >= threshold) {
        // Most disks out of reach say nothing of the object: the read waits for them.
        if (is_unreachable(dominant->error)) {
            return fail(StorageError::insufficient_online_drives(
                bucket, key, "most disks of the set cannot be reached"));
        }
        StorageError vote = map_object_missing(bucket, key, std::move(dominant->error));
        const bool tie = 2 * dominant->count == n && !cannot_tell(dominant->error);
        if (!tie) {
            // Most disks hold no object; where the rest hold records of a commit that never
            // reached the others, the repair takes those back.
            *split = answered > 0 && several_states(records, errors);
            return fail(std::move(vote));
        }
        missing = std::move(vote);
    }
    // The held-back vote ends the read as it would have without the tie.
    const auto outvoted = [&] {
        *split = answered > 0 && several_states(records, errors);
        return fail(std::move(*missing));
    };

    // 3. Parity quorum. A shared record stands for each copy: the layout's validity reads
    //    the shard index only for its range, which copy_index checked for each copy.
    // From here on a failure means the disks agree on no version.
    const auto disagree = [&](StorageError e) {
        if (missing) return outvoted();
        *split = two_versions(records, errors) || several_states(records, errors);
        return fail(std::move(e));
    };
    std::optional<uint8_t> parity = common_parity(records, n);
    if (!parity || *parity > n) {
        return disagree(StorageError::insufficient_online_drives(
            bucket, key, "no parity value reached its quorum across the set"));
    }
    const size_t q = n - *parity;

    // 4. ETag quorum.
    std::optional<std::string> etag = common_etag(records, q);
    if (!etag) {
        return disagree(StorageError::inconsistent_metadata(
            bucket, key,
            fmt::format("no etag reached quorum {} (have {} valid records)", q, answered)));
    }

    // 5. Decode-contract groups among the records carrying the winning ETag, members kept
    //    in ascending disk order.
    //    A group's digest is computed only once a record that does not agree with its
    //    first field by field must be told apart by it: copies of one version usually
    //    agree (or share one record), and then no digest is needed at all.
    struct Group {
        const FileInfo* first;  // the record of its lowest disk
        std::optional<Blake3Digest> hash;
        std::vector<size_t> disks;

        const Blake3Digest& digest() {
            if (!hash) hash = decode_contract_hash(*first);
            return *hash;
        }
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < n; ++i) {
        const FileInfo* r = records[i];
        if (r == nullptr) continue;
        auto it = r->metadata.find("etag");
        if (it == r->metadata.end() || it->second != *etag) continue;
        // Agreeing fields mean equal digests, and digests differ between groups: the group
        // found so is the one the record's digest would find.
        Group* joined = nullptr;
        for (Group& g : groups) {
            if (g.first == r || same_decode_contract(*g.first, *r)) {
                joined = &g;
                break;
            }
        }
        if (joined == nullptr) {
            const Blake3Digest h = decode_contract_hash(*r);
            for (Group& g : groups) {
                if (g.digest() == h) {
                    joined = &g;
                    break;
                }
            }
            if (joined == nullptr) {
                // Room for every disk at once: usually all of them land in the first group.
                Group& fresh = groups.emplace_back(Group{r, h, {}});
                fresh.disks.reserve(n - i);
                joined = &fresh;
            }
        }
        joined->disks.push_back(i);
    }
    if (groups.empty()) {
        return disagree(StorageError::inconsistent_metadata(bucket, key,
                                                            "no records matched the winning etag"));
    }
    const Group* best = &groups.front();
    for (const Group& g : groups) {
        if (g.disks.size() > best->disks.size()) best = &g;
    }
    if (best->disks.size() < q) {
        return disagree(StorageError::inconsistent_metadata(
            bucket, key,
            fmt::format("decode-contract hash reached only {}/{} disks", best->disks.size(), q)));
    }

    // Only a version of a layout whose parity is half the set wins a tie. An empty version
    // or a delete marker of another layout reads on half the set too, but there more disks
    // without a record than that layout's parity count mean disks beyond it were lost, and
    // the vote stands.
    if (missing && 2 * size_t{best->first->erasure.parity_blocks} != n) return outvoted();

    // 6. The lowest disk of the winning group (with `verify`, the lowest whose inline data
    //    is sound); its own copy leaves, the rest are dropped.
    size_t winner = best->disks.front();
    if (verify) {
        Result<size_t, StorageError> sound =
            first_sound_copy(disks, best->disks, backends, bucket, key);
        if (!sound) return missing ? outvoted() : fail(std::move(sound).error());
        winner = *sound;
    }
    const DiskAnswer& w = disks[winner];
    FileInfo record = std::move(*w.record);
    if (w.copy) {
        record.erasure.index = w.index;
        if (record.data) (*record.data)[0] = w.chunk;
    }
    return ConsensusRecord{std::move(record), backends[winner]};
}

}  // namespace

Task<Result<ConsensusRecord, StorageError>> Engine::read_with_consensus(
    std::vector<BackendRef> backends, std::string bucket, std::string key,
    std::optional<std::string> version_id, bool read_data, const LockGuard* held) {
    const size_t n = backends.size();
    bool repaired = false;
    for (;;) {
        // After an election that looked like an unfinished commit, or several: the repair
        // (what it could not settle is left to the next reader), then the read once more,
        // whose answer stands whatever it is.
        if (repaired) {
            Task<SplitRepairOutcome> repair =
                zendrova_storage::repair_split(*this, backends, bucket, key, held);
            (void)co_await std::move(repair);
        }
        // 1. Every disk at once; answers placed by disk index, whatever order they come in.
        std::vector<Task<Result<VersionFile, IoError>>> reads;
        reads.reserve(n);
        for (const BackendRef& b : backends) {
            reads.push_back(b->read_version_file(bucket, key, version_id, read_data));
        }
        Task<std::vector<Result<VersionFile, IoError>>> all =
            zendrova_io::when_all(std::move(reads));
        std::vector<Result<VersionFile, IoError>> answers = co_await std::move(all);
        bool split = false;
        Result<ConsensusRecord, StorageError> elected =
            elect(answers, backends, bucket, key, version_id, read_data, read_data && block_checks_,
                  &split);
        if (elected || !split || repaired || is_system_volume(bucket)) co_return elected;
        repaired = true;
    }
}

Task<Result<bool, StorageError>> version_reads(std::vector<BackendRef> disks, std::string bucket,
                                               std::string key) {
    std::vector<Task<Result<VersionFile, IoError>>> reads;
    reads.reserve(disks.size());
    for (const BackendRef& d : disks) {
        reads.push_back(d->read_version_file(bucket, key, std::nullopt, false));
    }
    Task<std::vector<Result<VersionFile, IoError>>> all = zendrova_io::when_all(std::move(reads));
    std::vector<Result<VersionFile, IoError>> answers = co_await std::move(all);
    bool split = false;
    Result<ConsensusRecord, StorageError> elected =
        elect(answers, disks, bucket, key, std::nullopt, false, false, &split);
    if (elected) co_return true;
    switch (elected.error().kind()) {
        case StorageErrorKind::ObjectNotFound:
        case StorageErrorKind::VersionNotFound:
        case StorageErrorKind::BucketNotFound:
            co_return false;
        default:
            co_return zendrova_io::unexpected(std::move(elected).error());
    }
}

Task<Result<ConsensusRecord, StorageError>> Engine::read_latest(std::vector<BackendRef> backends,
                                                                std::string bucket, std::string key,
                                                                bool read_data,
                                                                const LockGuard* held) {
    Task<Result<ConsensusRecord, StorageError>> read = read_with_consensus(
        std::move(backends), std::move(bucket), std::move(key), std::nullopt, read_data, held);
    co_return co_await std::move(read);
}

}  // namespace zendrova_storage
