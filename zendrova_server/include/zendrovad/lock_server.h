#pragma once

#include "zendrova_io/lease_table.h"
#include "zendrova_io/lock_peer.h"
#include "zendrova_io/runtime/gate.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_io/runtime/time.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zendrovad {

// The node's lease table: one per process, shared by every runtime thread, the RPC
// server and the sweeper through a std::shared_ptr. It grants, renews and drops single
// leases on opaque resource names. Nothing is persisted; a restarted node starts empty.
//
// A restart forgets leases that may still run. Where a lock's quorum (tables / 2 + 1) can
// be made without a table that still remembers the earlier holder, an empty table that
// granted at once would let a second writer take the key while the first one's commit
// still lands on the disks of the tables that remember it. Such a table starts quiet
// (Start::kQuietForOneLease): for one validity after its start, an acquire that finds the
// resource free records the entry as a grant would (it holds for the node's disks, renews
// and releases like any other) but answers false, so it counts toward no quorum. Once a
// validity has passed, no lease the table forgot still runs on its word: a holder that
// kept its lock since renewed it on a quorum of the other tables, and any quorum shares a
// table with that one, which refuses.
//
// A renewal confirmed while quiet is sound: it confirms an entry recorded after the start
// and held by its owner ever since, which is what a renewal means on a table that never
// restarted; no other writer can have been counted a grant here meanwhile, since the table
// counts none before the quiet period ends and none afterwards while the entry lives.
//
// Thread-safe: every operation holds one mutex from its first look at the table to its
// last change, never across a wait. (A std::mutex cannot be left unusable by a holder that
// ended abnormally, so the table has no "poisoned" state to report.)
//
// It is also the lease table the node's disks ask before they apply a write's operation
// (zendrova_io::LeaseTable): every LocalFsBackend of the process is opened with it.
class LockServer final : public zendrova_io::LeaseTable {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;
    // Reads the monotonic clock; replaceable so tests can move time by hand.
    using NowFn = std::function<Clock::time_point()>;

    static constexpr Duration kDefaultValidity = std::chrono::seconds(60);
    // How a new table treats the leases the table it replaces (the node's previous
    // process) may have granted.
    enum class Start {
        // Its grants count at once: no lease the table forgot can still be used by a
        // writer that a new grant would overlap. Every earlier holder ended with the
        // process (a single-node cluster), or every grant needs every table of the lock's
        // set (sets of one or two nodes), so a table that remembers the earlier holder
        // refuses, and a disk whose table forgot it refuses the holder's operations.
        kCountsAtOnce,
        // Quiet for one validity after the start (see above). The validity must be at
        // least the lease a lock client counts on.
        kQuietForOneLease,
    };
    // The most owner ids the table remembers as released before their acquire arrived;
    // beyond, the oldest are forgotten first.
    static constexpr size_t kMaxReleasedUids = 8192;

    // A table whose leases live 60 s after their grant or last renewal.
    static std::shared_ptr<LockServer> make(Start start = Start::kCountsAtOnce);
    static std::shared_ptr<LockServer> with_validity(Duration validity, NowFn now = Clock::now,
                                                     Start start = Start::kCountsAtOnce);

    // The table starts at `now()`; its quiet period, if any, is measured on the same clock.
    LockServer(Duration validity, NowFn now, Start start = Start::kCountsAtOnce);
    LockServer(const LockServer&) = delete;
    LockServer& operator=(const LockServer&) = delete;

    // Grants the resource to `uid` when it has no entry or its entry has lapsed (age at
    // least the validity), replacing a lapsed entry of any owner. A live entry refuses
    // every uid, its own owner's included (renewal is `refresh`). A uid released before
    // its acquire arrived (see `release`) is refused too, once. While the table is quiet,
    // an acquire that would grant records the entry all the same and answers false.
    bool acquire(std::string_view resource, std::string_view uid);
    // Restarts the lease when `uid` owns the entry, lapsed or not; false otherwise.
    bool refresh(std::string_view resource, std::string_view uid);
    // Whether `uid` owns the entry and its lease has not lapsed (age below the validity).
    // One lookup under the mutex; changes nothing.
    bool holds(std::string_view resource, std::string_view uid) const override;
    // Removes the entry when `uid` owns it. Otherwise the table remembers `uid` as
    // released, for the validity and among the last kMaxReleasedUids such ids: its
    // acquire may still be on its way (a sender gives an owner id back on every table it
    // asked, also where its request had not arrived yet), and must then grant nothing.
    // Owner ids are new for every attempt, so no later request of its owner needs it.
    void release(std::string_view resource, std::string_view uid);
    // Removes every entry whose age is at least the validity, and forgets released ids
    // as old; returns how many entries it removed.
    size_t expire_old();
    // Ends the quiet period now, for a node that learned that no earlier table of it can
    // have granted a lease that still runs (its deployment was created after this table
    // started). Returns whether the table was quiet; nothing changes when it was not.
    bool end_quiet();

    Duration validity() const { return validity_; }
    // Number of entries, live or lapsed (tests and diagnostics).
    size_t size() const;
    // Number of owner ids remembered as released (tests and diagnostics).
    size_t released_uids() const;

private:
    struct LockEntry {
        std::string uid;
        Clock::time_point acquired;  // grant or last renewal
    };
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };

    Duration age(const LockEntry& e, Clock::time_point now) const {
        return e.acquired > now ? Duration::zero() : now - e.acquired;
    }

    // Forgets the released ids older than the validity. REQUIRES: mu_ held.
    void forget_released(Clock::time_point now);

    const Duration validity_;
    const NowFn now_;
    mutable std::mutex mu_;
    // Until then a grant is recorded but not reported (acquire answers false).
    Clock::time_point quiet_until_;
    std::unordered_map<std::string, LockEntry, NameHash, std::equal_to<>> table_;
    // Owner ids released without an entry: id to the time of its release, and the same in
    // release order (an id that an acquire consumed stays in the order until it ages out).
    std::unordered_map<std::string, Clock::time_point, NameHash, std::equal_to<>> released_;
    std::deque<std::pair<Clock::time_point, std::string>> released_order_;
};

// The lock peer of the node's own table: a direct call, no network. Every operation
// finishes the first time it is awaited, without suspending, and never fails.
class LocalLockPeer final : public zendrova_io::LockPeer {
public:
    explicit LocalLockPeer(std::shared_ptr<LockServer> server) : server_(std::move(server)) {}

    // `ttl_ms` is ignored: the lease length is the table's validity.
    zendrova_io::Task<zendrova_io::Result<bool, zendrova_io::IoError>> lock_acquire(
        std::string resource, std::string uid, uint32_t ttl_ms) override;
    zendrova_io::Task<zendrova_io::Result<void, zendrova_io::IoError>> lock_release(
        std::string resource, std::string uid) override;
    zendrova_io::Task<zendrova_io::Result<bool, zendrova_io::IoError>> lock_refresh(
        std::string resource, std::string uid) override;

private:
    std::shared_ptr<LockServer> server_;
};

// Removes lapsed leases from `server` every `period` (the first sweep one period after the
// start), logging DEBUG "lock_server: sweep reclaimed stale entries" with the count when
// it removed any. Runs until `abort` is requested: its wait for the next sweep ends at
// once then, and it ends without another sweep. `abort` must outlive it.
zendrova_io::Task<void> run_sweeper(std::shared_ptr<LockServer> server,
                                    zendrova_io::Duration period, zendrova_io::AbortSource* abort);

// Starts run_sweeper on the current runtime (runtime 0 in the daemon) under `gate`, so that
// its owner stops it by abort-then-close. False when the gate is closed.
bool start_sweeper(zendrova_io::Gate& gate, zendrova_io::AbortSource& abort,
                   std::shared_ptr<LockServer> server, zendrova_io::Duration period);

}  // namespace zendrovad
