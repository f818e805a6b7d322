/*
 * Keeps a table of leased locks, one holder uid per resource, behind a single mutex. An acquire
 * writes the entry with its time, a refresh renews that time, and a release or the periodic sweep
 * drops the entry; one that has reached validity_ can also be taken over. A release that finds no
 * matching entry is remembered for a while, so that an acquire arriving after its own release is
 * refused.
 */
#include "zendrovad/lock_server.h"

#include "zendrova_io/log.h"

namespace zendrovad {

std::shared_ptr<LockServer> LockServer::make(Start start) {
    return with_validity(kDefaultValidity, Clock::now, start);
}

std::shared_ptr<LockServer> LockServer::with_validity(Duration validity, NowFn now, Start start) {
    return std::make_shared<LockServer>(validity, std::move(now), start);
}

// quiet_until_ is computed from now_ and validity_, so both must be declared before it in the
// class.
LockServer::LockServer(Duration validity, NowFn now, Start start)
    : validity_(validity),
      now_(std::move(now)),
      quiet_until_(start == Start::kQuietForOneLease ? now_() + validity_
                                                     : Clock::time_point::min()) {}

bool LockServer::acquire(std::string_view resource, std::string_view uid) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    forget_released(now);
    // The release overtook this acquire. Granting the lock now would leave an entry that no later
    // release removes, so the remembered uid is used up and the caller refused.
    if (auto gone = released_.find(uid); gone != released_.end()) {
        released_.erase(gone);
        return false;
    }
    // Before quiet_until_ the entry is still written although the caller gets false, so the
    // resource counts as taken from then on.
    const bool counts = now >= quiet_until_;
    auto it = table_.find(resource);
    if (it == table_.end()) {
        table_.emplace(std::string(resource), LockEntry{std::string(uid), now});
        return counts;
    }
    // The holder's own uid gets no exception: a second acquire within validity_ fails, and refresh
    // is the way to extend.
    if (age(it->second, now) < validity_) return false;
    it->second = LockEntry{std::string(uid), now};
    return counts;
}

bool LockServer::refresh(std::string_view resource, std::string_view uid) {
    std::lock_guard lock(mu_);
    auto it = table_.find(resource);
    if (it == table_.end() || it->second.uid != uid) return false;
    it->second.acquired = now_();
    return true;
}

bool LockServer::holds(std::string_view resource, std::string_view uid) const {
    std::lock_guard lock(mu_);
    auto it = table_.find(resource);
    return it != table_.end() && it->second.uid == uid && age(it->second, now_()) < validity_;
}

void LockServer::release(std::string_view resource, std::string_view uid) {
    std::lock_guard lock(mu_);
    auto it = table_.find(resource);
    if (it != table_.end() && it->second.uid == uid) {
        table_.erase(it);
        return;
    }
    const Clock::time_point now = now_();
    forget_released(now);
    if (released_.contains(uid)) return;
    // Bounds the queue and, through it, released_, since each remembered uid has a queue entry.
    while (released_order_.size() >= kMaxReleasedUids) {
        const auto& [at, old] = released_order_.front();
        if (auto e = released_.find(old); e != released_.end() && e->second == at) {
            released_.erase(e);
        }
        released_order_.pop_front();
    }
    released_.emplace(std::string(uid), now);
    released_order_.emplace_back(now, std::string(uid));
}

// Call with mu_ held. The queue is in order of arrival, so the loop stops at the first entry
// younger than validity_; a time ahead of now counts as age zero.
void LockServer::forget_released(Clock::time_point now) {
    while (!released_order_.empty()) {
        const auto& [at, uid] = released_order_.front();
        if ((at > now ? Duration::zero() : now - at) < validity_) break;
        // The times must match: acquire may have used up this uid and a later release remembered
        // it again, and the old queue entry must not erase the newer record.
        if (auto e = released_.find(uid); e != released_.end() && e->second == at) {
            released_.erase(e);
        }
        released_order_.pop_front();
    }
}

size_t LockServer::expire_old() {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    forget_released(now);
    const size_t before = table_.size();
    std::erase_if(table_, [&](const auto& kv) { return age(kv.second, now) >= validity_; });
    return before - table_.size();
}

bool LockServer::end_quiet() {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    if (now >= quiet_until_) return false;
    quiet_until_ = now;
    return true;
}

size_t LockServer::size() const {
    std::lock_guard lock(mu_);
    return table_.size();
}

size_t LockServer::released_uids() const {
    std::lock_guard lock(mu_);
    return released_.size();
}

}  // namespace zendrovad

namespace zendrovad {

using zendrova_io::IoError;
using zendrova_io::Result;
using zendrova_io::Task;

// The requested ttl is ignored; the server's own validity_ decides when the lease ends.
Task<Result<bool, IoError>> LocalLockPeer::lock_acquire(std::string resource, std::string uid,
                                                        uint32_t /*ttl_ms*/) {
    co_return server_->acquire(resource, uid);
}

Task<Result<void, IoError>> LocalLockPeer::lock_release(std::string resource, std::string uid) {
    server_->release(resource, uid);
    co_return Result<void, IoError>();
}

Task<Result<bool, IoError>> LocalLockPeer::lock_refresh(std::string resource, std::string uid) {
    co_return server_->refresh(resource, uid);
}

Task<void> run_sweeper(std::shared_ptr<LockServer> server, zendrova_io::Duration period,
                       zendrova_io::AbortSource* abort) {
    while (!abort->abort_requested()) {
        Task<void> wait = zendrova_io::sleep(period);
        co_await wait.under_scope(abort->scope());
        // An abort can end the sleep early, so it is checked again before sweeping.
        if (abort->abort_requested()) break;
        const size_t reclaimed = server->expire_old();
        if (reclaimed > 0) {
            ZV_LOG_DEBUG("zendrovad::lock_server", "lock_server: sweep reclaimed stale entries",
                         {{"reclaimed", reclaimed}});
        }
    }
}

// The task keeps the server alive but holds only the address of abort, which must outlive it.
bool start_sweeper(zendrova_io::Gate& gate, zendrova_io::AbortSource& abort,
                   std::shared_ptr<LockServer> server, zendrova_io::Duration period) {
    return gate.spawn(run_sweeper(std::move(server), period, &abort));
}

}  // namespace zendrovad
