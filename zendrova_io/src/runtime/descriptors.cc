#include "zendrova_io/runtime/descriptors.h"

#include "zendrova_io/runtime/io.h"
#include "zendrova_io/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/resource.h>

namespace zendrova_io {

namespace {

// 0 until the budget is first read or configured.
std::atomic<std::size_t> g_budget{0};
std::atomic<std::size_t> g_taken{0};
// The part of g_taken that request grants hold.
std::atomic<std::size_t> g_requests{0};

std::size_t soft_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
        return std::size_t{1} << 20;
    }
    return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t budget_for(std::size_t limit, std::size_t reserve) {
    return std::max<std::size_t>(limit > reserve ? limit - reserve : 0, 1);
}

// How often a request that waits for descriptors looks again.
constexpr auto kRecheck = std::chrono::milliseconds(5);

}  // namespace

void configure_descriptor_budget(std::size_t reserve) {
    g_budget.store(budget_for(soft_limit(), reserve), std::memory_order_relaxed);
}

std::size_t descriptor_budget() {
    std::size_t b = g_budget.load(std::memory_order_relaxed);
    if (b != 0) return b;
    const std::size_t limit = soft_limit();
    b = budget_for(limit, limit * kDefaultReservePercent / 100);
    std::size_t expected = 0;
    // A racing configure wins.
    if (!g_budget.compare_exchange_strong(expected, b, std::memory_order_relaxed)) b = expected;
    return b;
}

std::size_t descriptors_taken() { return g_taken.load(std::memory_order_relaxed); }

std::size_t descriptors_taken_by_requests() { return g_requests.load(std::memory_order_relaxed); }

// Takes descriptors for requests; a friend of DescriptorGrant.
struct DescriptorBudgetAccess {
    // `ask.take` when the budget has room for `ask.room` (see take_descriptors); nothing
    // otherwise.
    static std::optional<DescriptorGrant> try_ask(const DescriptorAsk& ask) {
        // Both paths count the request before they look at the other counter (sequentially
        // consistent): of a lone ask and another request that meet, one sees the other and
        // gives back.
        const std::size_t budget = descriptor_budget();
        const std::size_t room = std::max(ask.room, ask.take);
        if (ask.held + room > budget) {
            // Runs alone: only while no other request holds anything.
            if (g_requests.load() > ask.held) return std::nullopt;
            g_taken.fetch_add(ask.take);
            DescriptorGrant grant(ask.take, true);
            if (g_requests.fetch_add(ask.take) > ask.held) return std::nullopt;
            return grant;
        }
        g_requests.fetch_add(ask.take);
        std::size_t taken = g_taken.load();
        do {
            if (taken > budget - room) {
                g_requests.fetch_sub(ask.take);
                return std::nullopt;
            }
        } while (!g_taken.compare_exchange_weak(taken, taken + ask.take));
        return DescriptorGrant(ask.take, true);
    }
};

DescriptorGrant& DescriptorGrant::operator=(DescriptorGrant&& o) noexcept {
    if (this != &o) {
        release();
        n_ = std::exchange(o.n_, 0);
        request_ = o.request_;
    }
    return *this;
}

std::optional<DescriptorGrant> DescriptorGrant::try_take(std::size_t n) {
    const std::size_t budget = descriptor_budget();
    std::size_t taken = g_taken.load(std::memory_order_relaxed);
    do {
        if (n > budget || taken > budget - n) return std::nullopt;
    } while (!g_taken.compare_exchange_weak(taken, taken + n, std::memory_order_relaxed));
    return DescriptorGrant(n, false);
}

void DescriptorGrant::release() {
    if (n_ == 0) return;
    const std::size_t n = std::exchange(n_, 0);
    if (request_) g_requests.fetch_sub(n, std::memory_order_relaxed);
    g_taken.fetch_sub(n, std::memory_order_relaxed);
}

namespace {

Task<void> release_after_nop(DescriptorGrant grant) {
    // The ring issues its entries in the order they were queued: by the time the no-op
    // completes, every close queued before it has been issued.
    Task<Result<void, SysError>> round = nop();
    (void)co_await std::move(round);
    grant.release();
}

}  // namespace

void release_after_queued_closes(DescriptorGrant grant) {
    if (grant.count() != 0) spawn(release_after_nop(std::move(grant)));
}

Task<std::optional<DescriptorGrant>> take_descriptors(std::size_t n, Duration wait) {
    return take_descriptors(DescriptorAsk{n, n, 0}, wait);
}

Task<std::optional<DescriptorGrant>> take_descriptors(DescriptorAsk ask, Duration wait) {
    const MonoTime until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (std::optional<DescriptorGrant> g = DescriptorBudgetAccess::try_ask(ask)) co_return g;
        if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
        co_await sleep(kRecheck);
    }
}

}  // namespace zendrova_io
