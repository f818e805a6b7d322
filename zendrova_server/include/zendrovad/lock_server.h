#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zendrovad {

// The node's lease table: one per process, shared by every runtime thread, the RPC
// server and the sweeper through a std::shared_ptr. It knows nothing of quorums: it
// grants, renews and drops single leases on opaque resource names. Nothing is persisted;
// a restarted node starts empty.
//
// Thread-safe: every operation holds one mutex from its first look at the table to its
// last change, never across a wait. (A std::mutex cannot be left unusable by a holder that
// ended abnormally, so the table has no "poisoned" state to report.)
class LockServer {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;
    // Reads the monotonic clock; replaceable so tests can move time by hand.
    using NowFn = std::function<Clock::time_point()>;

    static constexpr Duration kDefaultValidity = std::chrono::seconds(60);

    // A table whose leases live 60 s after their grant or last renewal.
    static std::shared_ptr<LockServer> make();
    static std::shared_ptr<LockServer> with_validity(Duration validity, NowFn now = Clock::now);

    LockServer(Duration validity, NowFn now);
    LockServer(const LockServer&) = delete;
    LockServer& operator=(const LockServer&) = delete;

    // Grants the resource to `uid` when it has no entry or its entry has lapsed (age at
    // least the validity), replacing a lapsed entry of any owner. A live entry refuses
    // every uid, its own owner's included (renewal is `refresh`).
    bool acquire(std::string_view resource, std::string_view uid);
    // Restarts the lease when `uid` owns the entry, lapsed or not; false otherwise.
    bool refresh(std::string_view resource, std::string_view uid);
    // Removes the entry when `uid` owns it; otherwise changes nothing.
    void release(std::string_view resource, std::string_view uid);
    // Removes every entry whose age is at least the validity; returns how many.
    size_t expire_old();

    Duration validity() const { return validity_; }
    // Number of entries, live or lapsed (tests and diagnostics).
    size_t size() const;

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

    const Duration validity_;
    const NowFn now_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, LockEntry, NameHash, std::equal_to<>> table_;
};

}  // namespace zendrovad
