#include "engine/disk_faults.h"
#include "engine/object_delete.h"
#include "engine/objects_above.h"
#include "engine/split_repair.h"
#include "zendrova_io/runtime/channel.h"
#include "zendrova_io/runtime/when_all.h"
#include "zendrova_storage/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace zendrova_storage {

using zendrova_io::FileInfo;
using zendrova_io::IoError;
using zendrova_io::IoErrorKind;
using zendrova_io::Result;
using zendrova_io::Task;
using zendrova_io::unexpected;

namespace {

using VoidResult = Result<void, IoError>;
using BatchResult = Result<std::vector<VoidResult>, IoError>;

// What a delete that a disk failed answers: a disk it cannot reach as an unavailable
// disk (the client comes back), any other answer as what it says of the object.
StorageError delete_failure(const std::string& bucket, const std::string& key, IoError error) {
    if (is_unreachable(error)) return write_failure(std::move(error), bucket, key);
    return map_object_missing(bucket, key, std::move(error));
}

// What the disks of a set said about one object, in set order.
struct Tally {
    size_t deleted = 0;                  // removed it
    size_t absent = 0;                   // did not hold it: no "obj.meta", or no volume at all
    size_t no_volume = 0;                // of `absent`: the bucket's volume is missing there
    std::optional<IoError> first_error;  // the first other answer in set order

    void add(const VoidResult& r) {
        if (r) {
            ++deleted;
            return;
        }
        switch (r.error().kind()) {
            case IoErrorKind::FileNotFound:
                ++absent;
                return;
            case IoErrorKind::VolumeNotFound:
                ++absent;
                ++no_volume;
                return;
            default:
                if (!first_error) first_error = r.error();
        }
    }

    // The object is gone only when every disk of the set answered and none still holds
    // it: a disk that failed keeps its copy, which reads may still return.
    Result<void, StorageError> outcome(size_t set_size, const std::string& bucket,
                                       const std::string& key, bool missing_is_error) const {
        if (first_error) return unexpected(delete_failure(bucket, key, *first_error));
        if (deleted + absent < set_size) {
            return unexpected(StorageError(
                IoError::invalid_argument(fmt::format("delete of {}/{}: {} of {} disks answered",
                                                      bucket, key, deleted + absent, set_size))));
        }
        // No disk has the bucket at all: that is an error for a batch too.
        if (deleted == 0 && no_volume == set_size) {
            return unexpected(StorageError::bucket_not_found(bucket));
        }
        if (deleted == 0 && missing_is_error) {
            if (no_volume > 0) return unexpected(StorageError::bucket_not_found(bucket));
            return unexpected(StorageError::object_not_found(bucket, key));
        }
        return {};
    }
};

// Under `lock`, the delete's: a disk whose lock table no longer holds it refuses.
Task<VoidResult> delete_whole_object(BackendRef disk, std::string bucket, std::string key,
                                     zendrova_io::WriteLock lock) {
    Task<VoidResult> del =
        disk->delete_version(std::move(bucket), std::move(key), FileInfo{}, false,
                             zendrova_io::DeleteOptions{}, std::move(lock));
    co_return co_await std::move(del);
}

// The disk's newest version of the object, or why it has none. Only a platform I/O
// failure (an unreachable or failing disk) means the disk cannot answer for the object;
// a copy that does not decode is still an answer: the delete removes it.
Task<Result<FileInfo, IoError>> probe_object(BackendRef disk, std::string bucket, std::string key) {
    Task<Result<FileInfo, IoError>> read =
        disk->read_version(std::string(), std::move(bucket), std::move(key), std::nullopt, false);
    co_return co_await std::move(read);
}

// Whether the disk can take a batch: its answer for the bucket's volume. Only a platform
// I/O failure counts as no answer.
Task<VoidResult> probe_volume(BackendRef disk, std::string bucket) {
    Task<Result<zendrova_io::VolInfo, IoError>> stat = disk->stat_vol(std::move(bucket));
    Result<zendrova_io::VolInfo, IoError> r = co_await std::move(stat);
    if (!r) co_return unexpected(std::move(r).error());
    co_return VoidResult{};
}

// Whether an object above `key` reads (see objects_above_read): the key then lies inside
// that object's directory. A key without a "/" asks no disk.
Task<Result<bool, StorageError>> inside_an_object(std::vector<BackendRef> disks, std::string bucket,
                                                  std::string key) {
    const std::vector<std::string> keys{std::move(key)};
    Task<std::vector<Result<bool, StorageError>>> look =
        objects_above_read(std::move(disks), std::move(bucket), &keys);
    std::vector<Result<bool, StorageError>> inside = co_await std::move(look);
    co_return std::move(inside.front());
}

// One batch of a set: the keys with their positions in the request, and the locks
// that protect them while the disks work.
struct Batch {
    size_t set = 0;
    std::vector<size_t> positions;
    std::vector<std::string> keys;
    std::vector<LockGuard> guards;
};

}  // namespace

Task<Result<void, StorageError>> delete_object_locked(Engine& engine, std::string bucket,
                                                      std::string key) {
    Task<Result<LockGuard, StorageError>> acquire =
        engine.dlock_for_obj(bucket, key)
            .acquire(Engine::obj_lock_key(bucket, key), kLockAcquireTimeout);
    ZV_CO_TRY(LockGuard guard, co_await std::move(acquire));
    ZV_CO_TRY(std::vector<BackendRef> disks, engine.set_backends(bucket, key));

    // Ask first whether every disk can answer for the object: a disk that cannot (it is
    // down or unreachable) would keep its copy while the others delete theirs, and the
    // object would then be neither readable nor gone. Nothing is deleted in that case.
    std::vector<Task<Result<FileInfo, IoError>>> probes;
    probes.reserve(disks.size());
    for (const BackendRef& d : disks) probes.push_back(probe_object(d, bucket, key));
    Task<std::vector<Result<FileInfo, IoError>>> all_probes =
        zendrova_io::when_all(std::move(probes));
    std::vector<Result<FileInfo, IoError>> probed = co_await std::move(all_probes);
    for (Result<FileInfo, IoError>& r : probed) {
        if (!r && r.error().kind() == IoErrorKind::Io) {
            co_return unexpected(write_failure(std::move(r).error(), bucket, key));
        }
    }
    // A key inside another object's directory (named after the object's data directory,
    // or something in it) holds no object, and nothing of it is removed: a disk's removal
    // of a key without a record would take the files there for the key's leftovers. Only
    // an object above that reads counts: a record above on fewer disks than a read needs
    // (a disk put back from an old image, a cut write) must not keep a key that reads from
    // being deleted, and each disk that holds such a record refuses on its own to remove
    // the files under it. Looked for only when some disk showed no version of the key,
    // the only disks whose removal goes by what the directory holds; a key that is an
    // object everywhere costs no more. An object above committed after this look lands
    // under its place on each disk, which that removal checks again: this key's lock does
    // not keep its writer out.
    if (!is_system_volume(bucket) &&
        std::any_of(probed.begin(), probed.end(),
                    [](const Result<FileInfo, IoError>& r) { return !r.has_value(); })) {
        Task<Result<bool, StorageError>> nested = inside_an_object(disks, bucket, key);
        ZV_CO_TRY(bool inside, co_await std::move(nested));
        if (inside) {
            co_return unexpected(StorageError::object_not_found(std::move(bucket), std::move(key)));
        }
    }
    // A commit its writer left on some disks only is taken back first, as a read would:
    // an upload whose completion it was gets its data back instead of losing it here.
    // What it could not take back is left to the delete, which removes the key whole.
    if (!is_system_volume(bucket) && unfinished_commit(probed)) {
        Task<SplitRepairOutcome> repair = repair_split(engine, disks, bucket, key, &guard);
        (void)co_await std::move(repair);
    }

    ZV_CO_TRY(CommitScope committing, guard.begin_commit());
    std::vector<Task<VoidResult>> deletes;
    deletes.reserve(disks.size());
    for (const BackendRef& d : disks) {
        deletes.push_back(delete_whole_object(d, bucket, key, guard.write_lock()));
    }
    Task<std::vector<VoidResult>> all = zendrova_io::when_all(std::move(deletes));
    std::vector<VoidResult> answers = co_await std::move(all);

    Tally tally;
    for (const VoidResult& r : answers) tally.add(r);
    // The guard is held until every disk has answered; it is released on return. A
    // delete whose lock the tables did not hold throughout is not acknowledged.
    ZV_CO_TRY_VOID(tally.outcome(disks.size(), bucket, key, true));
    Task<Result<void, StorageError>> proven = committing.prove_held();
    co_return co_await std::move(proven);
}

Task<Result<void, StorageError>> Engine::delete_(std::string bucket, std::string key) {
    ZV_CO_TRY_VOID(validate_bucket_and_key(bucket, key));
    Task<Result<void, StorageError>> del =
        delete_object_locked(*this, std::move(bucket), std::move(key));
    co_return co_await std::move(del);
}

namespace {

// Runs one set's batch on every disk of the set at once and writes each key's result at
// its position. `disks` in set order; an empty handle is a disk the engine cannot reach.
Task<void> run_batch(std::vector<BackendRef> disks, std::string bucket, Batch batch,
                     std::vector<Result<void, StorageError>>* results) {
    // As for a single delete: when a disk of the set cannot answer, nothing of the batch
    // is deleted there, so every object stays readable.
    std::vector<Task<VoidResult>> probes;
    probes.reserve(disks.size());
    for (const BackendRef& d : disks) probes.push_back(probe_volume(d, bucket));
    Task<std::vector<VoidResult>> all_probes = zendrova_io::when_all(std::move(probes));
    // Beside the probes, as for a single delete: whether an object that reads lies above
    // a key. The batch reads no key's record first, so every key with a "/" is looked at.
    Task<std::vector<Result<bool, StorageError>>> look =
        objects_above_read(disks, bucket, &batch.keys);
    Task<std::tuple<std::vector<VoidResult>, std::vector<Result<bool, StorageError>>>> both =
        zendrova_io::when_all(std::move(all_probes), std::move(look));
    auto [probed, inside] = co_await std::move(both);
    for (VoidResult& r : probed) {
        if (!r && r.error().kind() == IoErrorKind::Io) {
            for (size_t i = 0; i < batch.keys.size(); ++i) {
                (*results)[batch.positions[i]] =
                    unexpected(delete_failure(bucket, batch.keys[i], r.error()));
            }
            co_return;
        }
    }

    // The keys whose lock is lost are left out; the others are committing from here on.
    CommitScope committing;
    Batch held;
    held.set = batch.set;
    for (size_t i = 0; i < batch.keys.size(); ++i) {
        // A key inside another object's directory holds no object: answered as a key
        // that is not there, and not sent to the disks. One whose look could not tell is
        // not sent either.
        if (!inside[i]) {
            (*results)[batch.positions[i]] = unexpected(std::move(inside[i]).error());
            continue;
        }
        if (*inside[i]) {
            (*results)[batch.positions[i]] = Result<void, StorageError>{};
            continue;
        }
        Result<void, StorageError> still = committing.add(batch.guards[i]);
        if (!still) {
            (*results)[batch.positions[i]] = unexpected(std::move(still).error());
            continue;
        }
        held.positions.push_back(batch.positions[i]);
        held.keys.push_back(std::move(batch.keys[i]));
        held.guards.push_back(std::move(batch.guards[i]));
    }
    batch = std::move(held);
    if (batch.keys.empty()) co_return;

    // Each key under its own lock.
    std::vector<zendrova_io::WriteLock> locks;
    locks.reserve(batch.guards.size());
    for (const LockGuard& g : batch.guards) locks.push_back(g.write_lock());
    std::vector<Task<BatchResult>> calls;
    calls.reserve(disks.size());
    for (const BackendRef& d : disks) {
        calls.push_back(d->delete_batch(bucket, batch.keys, true, locks));
    }
    Task<std::vector<BatchResult>> all = zendrova_io::when_all(std::move(calls));
    std::vector<BatchResult> answers = co_await std::move(all);
    // The locks are needed only while the disks work and their proof runs; a key whose
    // lock the tables did not hold throughout is not acknowledged.
    Task<std::vector<Result<void, StorageError>>> proving = committing.prove_each_held();
    std::vector<Result<void, StorageError>> held_throughout = co_await std::move(proving);
    committing = CommitScope();
    batch.guards.clear();

    std::vector<Tally> tallies(batch.keys.size());
    for (BatchResult& answer : answers) {
        for (size_t i = 0; i < batch.keys.size(); ++i) {
            if (!answer) {
                // A disk that failed the whole call still holds every key of the batch.
                tallies[i].add(VoidResult(unexpected(answer.error())));
            } else if (i < answer->size()) {
                tallies[i].add((*answer)[i]);
            }
        }
    }
    for (size_t i = 0; i < batch.keys.size(); ++i) {
        Result<void, StorageError> outcome =
            tallies[i].outcome(disks.size(), bucket, batch.keys[i], false);
        if (outcome && !held_throughout[i]) outcome = std::move(held_throughout[i]);
        (*results)[batch.positions[i]] = std::move(outcome);
    }
}

// A key of a batch whose lock was busy, once its lock is granted.
struct Granted {
    size_t position = 0;
    std::string key;
    LockGuard guard;
};

// Waits for the lock of a busy key like a single delete, then hands the key on to be
// deleted (the channel has room for every busy key: the hand-over never waits).
Task<void> acquire_busy(Engine& engine, std::string bucket, std::string key, size_t position,
                        std::vector<Result<void, StorageError>>* results,
                        zendrova_io::Channel<Granted>* granted) {
    Task<Result<LockGuard, StorageError>> acquire =
        engine.dlock_for_obj(bucket, key)
            .acquire(Engine::obj_lock_key(bucket, key), kLockAcquireTimeout);
    Result<LockGuard, StorageError> guard = co_await std::move(acquire);
    if (!guard) {
        (*results)[position] = unexpected(std::move(guard).error());
        co_return;
    }
    Granted g{position, std::move(key), std::move(guard).value()};
    (void)co_await granted->send(std::move(g));
}

Task<void> acquire_all_busy(std::vector<Task<void>> acquires,
                            zendrova_io::Channel<Granted>* granted) {
    Task<void> all = zendrova_io::when_all(std::move(acquires));
    co_await std::move(all);
    granted->close();
}

// Deletes the busy keys as their locks are granted, each as a batch of its own, one after
// the other: on a disk that is what one batch holds at most, however many keys were busy.
// A key waits here only for the deletes of the keys granted before it, never for a lock.
Task<void> delete_granted(Engine& engine, std::string bucket,
                          zendrova_io::Channel<Granted>* granted,
                          std::vector<Result<void, StorageError>>* results) {
    for (;;) {
        std::optional<Granted> g = co_await granted->recv();
        if (!g) break;
        Result<std::vector<BackendRef>, StorageError> disks = engine.set_backends(bucket, g->key);
        if (!disks) {
            (*results)[g->position] = unexpected(std::move(disks).error());
            continue;
        }
        Batch batch;
        batch.positions.push_back(g->position);
        batch.keys.push_back(std::move(g->key));
        batch.guards.push_back(std::move(g->guard));
        Task<void> run = run_batch(std::move(disks).value(), bucket, std::move(batch), results);
        co_await std::move(run);
    }
}

}  // namespace

Task<std::vector<Result<void, StorageError>>> Engine::delete_objects(
    std::string bucket, std::vector<std::string> keys) {
    std::vector<Result<void, StorageError>> results(keys.size());
    if (keys.empty()) co_return results;
    if (auto valid = validate_bucket_name(bucket); !valid) {
        for (auto& r : results) r = unexpected(valid.error());
        co_return results;
    }

    // Every key's lock first, all at once, one attempt each: a key whose lock is busy is
    // not waited for while others are held (two batches sharing keys would otherwise wait
    // on each other); it is deleted on its own afterwards, like a single delete.
    std::vector<size_t> candidates;
    std::vector<Task<Result<LockGuard, StorageError>>> tries;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (auto valid = validate_object_key(keys[i]); !valid) {
            results[i] = unexpected(valid.error());
            continue;
        }
        candidates.push_back(i);
        tries.push_back(dlock_for_obj(bucket, keys[i])
                            .acquire(obj_lock_key(bucket, keys[i]), zendrova_io::Duration::zero()));
    }
    Task<std::vector<Result<LockGuard, StorageError>>> all_tries =
        zendrova_io::when_all(std::move(tries));
    std::vector<Result<LockGuard, StorageError>> granted = co_await std::move(all_tries);

    std::map<size_t, Batch> groups;  // by set index
    std::vector<size_t> busy;
    for (size_t c = 0; c < candidates.size(); ++c) {
        const size_t i = candidates[c];
        if (!granted[c]) {
            busy.push_back(i);
            continue;
        }
        const size_t set = config_.set_index_for(bucket, keys[i]);
        Batch& b = groups[set];
        b.set = set;
        b.positions.push_back(i);
        b.keys.push_back(keys[i]);
        b.guards.push_back(std::move(granted[c]).value());
    }
    granted.clear();

    std::vector<Task<void>> runs;
    for (auto& [set, batch] : groups) {
        Result<std::vector<BackendRef>, StorageError> disks = lookup_all(config_.set_disks(set));
        if (!disks) {
            for (size_t pos : batch.positions) results[pos] = unexpected(disks.error());
            continue;
        }
        runs.push_back(run_batch(std::move(disks).value(), bucket, std::move(batch), &results));
    }
    Task<void> batches = zendrova_io::when_all(std::move(runs));
    co_await std::move(batches);

    // The busy keys, each under its own lock with the full time limit: every lock is
    // waited for at once, and the keys are deleted one after the other as theirs come.
    if (!busy.empty()) {
        zendrova_io::Channel<Granted> granted(busy.size());
        std::vector<Task<void>> acquires;
        acquires.reserve(busy.size());
        for (size_t i : busy) {
            acquires.push_back(acquire_busy(*this, bucket, keys[i], i, &results, &granted));
        }
        Task<std::tuple<std::monostate, std::monostate>> singles =
            zendrova_io::when_all(acquire_all_busy(std::move(acquires), &granted),
                                  delete_granted(*this, bucket, &granted, &results));
        co_await std::move(singles);
    }
    co_return results;
}

}  // namespace zendrova_storage
