#include "zendrova_io/kv.h"
#include "zendrova_io/log.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zendrova_io::kv {
namespace {

constexpr std::string_view kTarget = "zendrova_io::kv";

// How many names held by live slabs a creation passes over before it gives up with
// EEXIST: one per other process with our pid whose slab lives on this host.
constexpr uint32_t kLiveNameAttempts = 64;

// Copies `bytes` into a key when it has exactly the key length.
std::optional<Key> as_key(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != kKeyBytes) return std::nullopt;
    Key k;
    std::memcpy(k.data(), bytes.data(), kKeyBytes);
    return k;
}

}  // namespace

std::string slab_name(uint64_t pid, uint64_t seq) {
    return "/zendrova_kv_" + std::to_string(pid) + "_" + std::to_string(seq);
}

uint64_t pool_memory_limit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<uint64_t>(pages) / kPoolMemoryShareDivisor * static_cast<uint64_t>(page);
}

SlotPool::Clock::duration ttl_from_secs(uint64_t secs) {
    using D = SlotPool::Clock::duration;
    constexpr uint64_t kMaxSecs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
    if (secs >= kMaxSecs) return D::max();
    return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<int64_t>(secs)));
}

Result<std::unique_ptr<HostSlab>, shm::ShmError> HostSlab::create(uint32_t slot_bytes,
                                                                  uint32_t slot_count,
                                                                  SlotPool::Clock::duration ttl,
                                                                  uint64_t pool_limit) {
    if (slot_bytes == 0 || slot_count == 0) {
        return unexpected(shm::ShmError::refused("a slab needs at least one slot of one byte"));
    }
    const uint64_t pool_bytes = SlotPool::memory_bytes(slot_count);
    if (pool_bytes > pool_limit) {
        return unexpected(shm::ShmError::refused(
            "the bookkeeping of " + std::to_string(slot_count) + " slots needs " +
            std::to_string(pool_bytes) + " bytes, more than the " + std::to_string(pool_limit) +
            " bytes a slot pool may take on this host; use larger slots"));
    }
    // The pool first: its allocation is the one that could fail without a system error.
    SlotPool pool(slot_count, ttl);
    const uint64_t length = uint64_t{slot_bytes} * slot_count;
    const uint64_t pid = static_cast<uint64_t>(::getpid());

    // A name taken by a live slab is another process's: one with our pid in another PID
    // namespace that shares the shared-memory file system. It is left alone and the next
    // sequence number tried.
    std::string name;
    Result<shm::Created, shm::ShmError> made = unexpected(shm::ShmError::os(EEXIST));
    for (uint32_t tried = 0; tried < kLiveNameAttempts; ++tried) {
        name = slab_name(pid, SHM_SEQ.fetch_add(1));
        made = shm::create_replacing_stale(name, length);
        if (made || made.error().code != EEXIST) break;
        ZV_LOG_WARN(kTarget, "a kv slab name is held by another live process; taking the next",
                    {{"name", name}});
    }
    if (!made) return unexpected(std::move(made).error());
    return std::unique_ptr<HostSlab>(
        new HostSlab(std::move(name), std::move(pool), std::move(*made), slot_bytes, slot_count));
}

HostSlab::HostSlab(std::string name, SlotPool pool, shm::Created object, uint32_t slot_bytes,
                   uint32_t slot_count)
    : shm_name_(std::move(name)),
      pool_(std::move(pool)),
      base_(object.base),
      slot_bytes_(slot_bytes),
      slot_count_(slot_count),
      owner_lock_(std::move(object.lock)) {}

HostSlab::~HostSlab() {
    shm::unmap(base_, byte_len());
    // The name goes while the owner lock is still held (it is released with the members),
    // so no other creator can take the object for stale and race this removal.
    shm::unlink(shm_name_);
}

std::vector<uint32_t> HostSlab::reserve(uint32_t count) { return pool_.reserve(count); }

void HostSlab::commit(std::span<const std::pair<uint32_t, std::vector<uint8_t>>> entries) {
    for (const auto& [slot, bytes] : entries) {
        if (auto key = as_key(bytes)) pool_.commit(slot, *key);
    }
}

std::vector<std::optional<uint32_t>> HostSlab::lookup(std::span<const std::vector<uint8_t>> keys) {
    std::vector<std::optional<uint32_t>> out;
    out.reserve(keys.size());
    for (const auto& bytes : keys) {
        auto key = as_key(bytes);
        out.push_back(key ? pool_.lookup(*key) : std::nullopt);
    }
    return out;
}

void HostSlab::release(std::span<const uint32_t> slots) {
    for (uint32_t s : slots) pool_.release(s);
}

void HostSlab::reset() { pool_.clear(); }

rpc::KvResponse serve_tcp(KvSlab& slab, const rpc::KvRequest& request) {
    using rpc::KvRequest;
    using rpc::KvResponse;
    return std::visit(
        [&](const auto& r) -> KvResponse {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, KvRequest::Attach>) {
                auto name = slab.shm_name();
                if (!name) return KvResponse::error("slab is not shm-backed");
                return KvResponse::Attached{std::string(*name), slab.slot_bytes(),
                                            slab.slot_count()};
            } else if constexpr (std::is_same_v<R, KvRequest::Reserve>) {
                return KvResponse::Reserved{slab.reserve(r.count)};
            } else if constexpr (std::is_same_v<R, KvRequest::Commit>) {
                slab.commit(r.entries);
                return KvResponse::Done{};
            } else if constexpr (std::is_same_v<R, KvRequest::Lookup> ||
                                 std::is_same_v<R, KvRequest::Read>) {
                return KvResponse::Slots{slab.lookup(r.keys)};
            } else if constexpr (std::is_same_v<R, KvRequest::Release>) {
                slab.release(r.slots);
                return KvResponse::Done{};
            } else {
                static_assert(std::is_same_v<R, KvRequest::Reset>);
                slab.reset();
                return KvResponse::Done{};
            }
        },
        request.v);
}

}  // namespace zendrova_io::kv
