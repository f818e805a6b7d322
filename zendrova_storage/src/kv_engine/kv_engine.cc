/*
 * Serves key-value block requests from one slab of equal slots and keeps statistics on it. The
 * slab does not exist at first: the first attach request that names a slot size creates it, with
 * as many slots as the capacity allows. serve_tcp then passes requests to kv::serve_tcp and uses
 * the reply for logs and metrics. Reads are also counted in logical blocks, where several keys may
 * belong to one block, and a block counts as served when all its requested keys hit.
 */
#include "zendrova_storage/kv_engine.h"

#include "zendrova_io/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zendrova_storage {

namespace kv = zendrova_io::kv;
using zendrova_io::rpc::KvRequest;
using zendrova_io::rpc::KvResponse;

namespace {

constexpr std::string_view kTarget = "zendrova_storage::kv_engine";
constexpr std::string_view kNoSlab =
    "no kv slab yet: call attach first for client discovery/exchange";

}  // namespace

// ---- metrics --------------------------------------------------------------------------

KvEngineStats KvEngineMetrics::snapshot() const {
    KvEngineStats s;
    s.configured_capacity_bytes = configured_capacity_bytes_;
    s.attached = attached_.load(std::memory_order_relaxed);
    // Before the first update the slot fields stay unset, which tells "no slab yet" apart from a
    // slab with nothing in use.
    if (s.attached) {
        s.slot_bytes = slot_bytes_.load(std::memory_order_relaxed);
        s.slot_count = slot_count_.load(std::memory_order_relaxed);
        s.used_slots = used_slots_.load(std::memory_order_relaxed);
        // Widened before multiplying: 5000 slots of 1 MiB are 5,242,880,000 bytes, more than 32
        // bits can hold.
        s.used_bytes = uint64_t{*s.used_slots} * *s.slot_bytes;
    }
    s.served_blocks = served_blocks_.load(std::memory_order_relaxed);
    return s;
}

void KvEngineMetrics::update(const kv::KvSlab& slab) {
    slot_bytes_.store(slab.slot_bytes(), std::memory_order_relaxed);
    slot_count_.store(slab.slot_count(), std::memory_order_relaxed);
    // A pool never binds more slots than it has, and it has fewer than 2^32.
    used_slots_.store(static_cast<uint32_t>(slab.used_slots()), std::memory_order_relaxed);
    attached_.store(true, std::memory_order_relaxed);
}

void KvEngineMetrics::record_served_blocks(uint64_t n) {
    uint64_t cur = served_blocks_.load(std::memory_order_relaxed);
    for (;;) {
        // Stops at the maximum instead of wrapping to a small number. When the exchange fails,
        // `cur` holds the current value and the sum is worked out again, so no concurrent addition
        // is lost.
        const uint64_t next = n > UINT64_MAX - cur ? UINT64_MAX : cur + n;
        if (served_blocks_.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
    }
}

// ---- logical blocks -------------------------------------------------------------------

std::optional<std::vector<LogicalBlockId>> logical_block_ids(
    std::span<const std::vector<uint8_t>> keys) {
    std::vector<LogicalBlockId> ids;
    ids.reserve(keys.size());
    for (const auto& k : keys) {
        // One key that is too short voids the whole list, so the caller never gets ids that are
        // out of step with its keys. Longer keys count by their first kLogicalIdBytes bytes.
        if (k.size() < kLogicalIdBytes) return std::nullopt;
        LogicalBlockId& id = ids.emplace_back();
        std::memcpy(id.data(), k.data(), kLogicalIdBytes);
    }
    return ids;
}

uint64_t successful_logical_blocks(std::span<const LogicalBlockId> ids,
                                   std::span<const std::optional<uint32_t>> slots) {
    // Ids and slots are paired by index, so lists of different length cannot be judged and count
    // as nothing served.
    if (ids.size() != slots.size()) return 0;
    // Per distinct id: did every one of its keys hit so far.
    std::unordered_map<std::string_view, bool> all_hit;
    all_hit.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        // The map keys point into `ids` instead of copying it, so that storage must stay unchanged
        // while the map is in use.
        const std::string_view id(reinterpret_cast<const char*>(ids[i].data()), kLogicalIdBytes);
        const bool hit = slots[i].has_value();
        auto [it, fresh] = all_hit.try_emplace(id, hit);
        // One miss spoils the id for good. Ids A, A, B with hit, miss, hit leave A false and B
        // true, so the result is 1.
        if (!fresh) it->second = it->second && hit;
    }
    return static_cast<uint64_t>(
        std::count_if(all_hit.begin(), all_hit.end(), [](const auto& e) { return e.second; }));
}

std::string human_bytes(uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double x = static_cast<double>(n) / 1024.0;
    size_t unit = 0;
    // Stops at the last unit, so very large values print as a large TiB number. 1536 gives "1.5
    // KiB".
    while (x >= 1024.0 && unit + 1 < std::size(kUnits)) {
        x /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", x, kUnits[unit]);
}

// ---- the engine -----------------------------------------------------------------------

std::shared_ptr<KvEngine> KvEngine::new_tcp(uint64_t capacity_bytes, uint64_t reserve_ttl_secs) {
    return std::make_shared<KvEngine>(capacity_bytes, reserve_ttl_secs);
}

KvEngine::KvEngine(uint64_t capacity_bytes, uint64_t reserve_ttl_secs, uint64_t pool_limit)
    : capacity_bytes_(capacity_bytes),
      metrics_(std::make_shared<KvEngineMetrics>(capacity_bytes)),
      reserve_ttl_secs_(reserve_ttl_secs),
      pool_limit_(pool_limit) {}

std::optional<uint32_t> KvEngine::slot_count_for(uint64_t capacity_bytes, uint32_t slot_bytes) {
    // At least one slot, even when a slot is larger than the capacity; create_slab warns about
    // that case. slot_bytes must not be zero, which serve_tcp checks before it creates a slab.
    const uint64_t q = std::max<uint64_t>(capacity_bytes / slot_bytes, 1);
    if (q > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(q);
}

// The return value is the failure: nullopt means that slab_ is now set. On an error slab_ stays
// empty, so a later attach can try again.
std::optional<KvResponse> KvEngine::create_slab(uint32_t slot_bytes) {
    const auto count = slot_count_for(capacity_bytes_, slot_bytes);
    if (!count) {
        return KvResponse::error(fmt::format(
            "kv slab create: {} bytes of capacity in slots of {} bytes make {} slots, more "
            "than the {} a slab can number; use larger slots",
            capacity_bytes_, slot_bytes, capacity_bytes_ / slot_bytes, UINT32_MAX));
    }
    auto slab =
        kv::HostSlab::create(slot_bytes, *count, kv::ttl_from_secs(reserve_ttl_secs_), pool_limit_);
    if (!slab) return KvResponse::error("kv slab create: " + slab.error().message());
    ZV_LOG_INFO(kTarget,
                fmt::format("Handshake for mmap slabs, serving demand of {} per block, "
                            "{} leased capacity, {} blocks.",
                            human_bytes(slot_bytes), human_bytes(capacity_bytes_), *count));
    if (slot_bytes > capacity_bytes_) {
        ZV_LOG_WARN(kTarget, "kv slab exceeds the configured capacity: one slot is larger",
                    {{"slot_bytes", slot_bytes}, {"capacity_bytes", capacity_bytes_}});
    }
    slab_ = std::move(slab).value();
    return std::nullopt;
}

KvResponse KvEngine::serve_tcp(const KvRequest& request) {
    // Once a slab exists, the size in a later attach no longer creates one; the request goes on to
    // kv::serve_tcp with the others.
    if (const auto* attach = request.as<KvRequest::Attach>();
        attach != nullptr && attach->slot_bytes != 0 && !slab_) {
        if (auto failed = create_slab(attach->slot_bytes)) return std::move(*failed);
    }
    // Lookups and reads skip the refresh of the slot figures after the request.
    const bool sizes_stats =
        request.as<KvRequest::Lookup>() == nullptr && request.as<KvRequest::Read>() == nullptr;
    if (!slab_) {
        // An attach with slot size 0 succeeds before there is a slab, with an empty reply. Other
        // requests get an error that asks for the attach first.
        if (request.as<KvRequest::Attach>() != nullptr) return KvResponse::Attached{};
        return KvResponse::error(std::string(kNoSlab));
    }

    std::optional<std::vector<LogicalBlockId>> ids;
    size_t key_count = 0;
    if (const auto* read = request.as<KvRequest::Read>()) {
        ids = logical_block_ids(read->keys);
        key_count = read->keys.size();
    } else if (const auto* lookup = request.as<KvRequest::Lookup>()) {
        key_count = lookup->keys.size();
    }
    const auto* commit = request.as<KvRequest::Commit>();

    KvResponse reply = kv::serve_tcp(*slab_, request);
    if (sizes_stats) metrics_->update(*slab_);

    if (const auto* slots = reply.as<KvResponse::Slots>()) {
        const size_t hits = static_cast<size_t>(
            std::count_if(slots->slots.begin(), slots->slots.end(),
                          [](const std::optional<uint32_t>& s) { return s.has_value(); }));
        if (!ids) {
            ZV_LOG_INFO(kTarget, fmt::format("kv lookup: {} blocks queried, {} hits found",
                                             key_count, hits));
        } else {
            // Keys of the same logical block count once here, while key_count and hits count
            // single keys.
            const uint64_t served = successful_logical_blocks(*ids, slots->slots);
            metrics_->record_served_blocks(served);
            ZV_LOG_INFO(kTarget, fmt::format("kv read: {} physical blocks requested, {} hits, {} "
                                             "logical blocks served",
                                             key_count, hits, served));
        }
    } else if (commit != nullptr && reply.as<KvResponse::Done>() != nullptr &&
               !commit->entries.empty()) {
        // Logged only when the reply was Done, so a refused or empty commit leaves no such line.
        ZV_LOG_INFO(kTarget, fmt::format("kv store: {} blocks committed", commit->entries.size()));
    }
    return reply;
}

}  // namespace zendrova_storage
