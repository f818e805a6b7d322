#pragma once

// The KV slab of a kv-mode node: fixed-size slots in one shared-memory object that
// clients on the same host map by name, and the node's bookkeeping of those slots. The
// node never reads or writes slot contents; it only tracks which slots are free, which a
// client reserved for a while, and which hold a committed block under a 54-byte key, with
// least-recently-used eviction of committed blocks when free slots run out.
//
// Single-threaded: a pool and a slab belong to the kv runtime thread. SHM_SEQ is the one
// item shared across threads.

#include "zendrova_io/result.h"
#include "zendrova_io/rpc/kv_messages.h"
#include "zendrova_io/shm.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zendrova_io::kv {

// The sequence number of the next slab this process creates (also one whose creation then
// fails); part of the slab's name.
inline std::atomic<uint64_t> SHM_SEQ{0};

// "/zendrova_kv_<pid>_<seq>".
std::string slab_name(uint64_t pid, uint64_t seq);

// Memory for a pool's large arrays: a block of 2 MiB or more is mapped on its own,
// 2 MiB-aligned and marked for huge pages before anything touches it, so operations
// spread over a pool of millions of slots do not miss the TLB in every array they touch.
// Smaller blocks come from the heap. Throws std::bad_alloc like the heap.
void* pool_allocate(size_t bytes);
void pool_deallocate(void* p, size_t bytes);

template <class T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(pool_allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { pool_deallocate(p, n * sizeof(T)); }
    bool operator==(const PoolAllocator&) const = default;
};
template <class T>
using PoolVector = std::vector<T, PoolAllocator<T>>;

// The only key length ever bound; keys of any other length are skipped or never found.
inline constexpr size_t kKeyBytes = 54;
using Key = std::array<uint8_t, kKeyBytes>;

// The slot bookkeeping. Every slot is in exactly one state: free (in the free ring),
// reserved (with a deadline), or bound to a key (and in the LRU list, least recently
// committed or looked up first). Every operation costs constant time per slot on average;
// all memory is taken at construction (see memory_bytes) and never grows.
class SlotPool {
public:
    using Clock = std::chrono::steady_clock;
    // The clock deadlines are read from; tests pass their own.
    using Now = Clock::time_point (*)();
    // The "none" marker of the links; never a slot number, since a pool has fewer slots.
    static constexpr uint32_t kNone = UINT32_MAX;

    enum class State : uint8_t { kFree, kReserved, kBound };

    // A pool of `slot_count` free slots 0, 1, ... in that order. A reservation lasts `ttl`;
    // a deadline beyond what the clock can represent is the clock's last instant, so such
    // a reservation never expires.
    SlotPool(uint32_t slot_count, Clock::duration ttl, Now now = &Clock::now);

    // The bytes a pool of `slot_count` slots allocates (its arrays and its key index).
    static uint64_t memory_bytes(uint64_t slot_count);

    // At most `count` slots, now reserved until now + ttl. Taken from the front of the free
    // ring; when the ring holds fewer than `count`, expired reservations are first returned
    // to it; when it is empty, the least recently used bound slot is evicted (its key
    // forgotten). Reserved slots are never taken. Fewer than `count` when nothing is left.
    std::vector<uint32_t> reserve(uint32_t count);

    // Binds `key` to `slot`; true when the key is now bound there. Committing the slot's own
    // key again only makes it the most recently used. Otherwise the slot must be reserved
    // (an expired reservation that no reserve has reclaimed still counts), else nothing
    // changes and the result is false. A key bound elsewhere moves here and its old slot
    // goes to the back of the free ring.
    bool commit(uint32_t slot, const Key& key);

    // The slot bound to `key`, which becomes the most recently used; nothing when unbound.
    std::optional<uint32_t> lookup(const Key& key);

    // Frees a bound or reserved slot (to the back of the free ring); no effect on a free
    // slot or a number outside the pool.
    void release(uint32_t slot);

    // Every slot free again, in the initial order.
    void clear();

    // The number of bound slots.
    size_t used_slots() const { return bound_; }
    uint32_t slot_count() const { return slot_count_; }

    // Inspection, for tests and assertions.
    State state(uint32_t slot) const { return state_[slot]; }
    std::vector<uint32_t> free_order() const;  // front to back
    std::vector<uint32_t> lru_order() const;   // least to most recently used

private:
    struct List {
        uint32_t head = kNone;
        uint32_t tail = kNone;
    };

    void detach(List& list, uint32_t s);
    void attach_tail(List& list, uint32_t s);
    void push_free(uint32_t s);
    uint32_t pop_free();
    void reclaim_expired(Clock::time_point now);

    // The key index: open addressing with linear probing over slot numbers, the keys
    // themselves living in keys_. Sized for every slot at load factor 1/2 at most. Each
    // entry keeps the low 32 bits of its key's hash, so a probe reads a key only when
    // those match and a deletion finds an entry's home without reading its key.
    struct IndexEntry {
        uint32_t slot = kNone;
        uint32_t hash = 0;
    };
    static uint64_t hash_of(const Key& key);
    // The index position holding `key`, or the empty position where it would go.
    size_t probe(const Key& key, uint64_t hash, bool& found) const;
    size_t home_of(const IndexEntry& e) const;
    void index_erase(size_t pos);

    uint32_t slot_count_;
    Clock::duration ttl_;
    Now now_;

    PoolVector<State> state_;
    PoolVector<Key> keys_;       // the key of each bound slot
    PoolVector<uint32_t> prev_;  // links of whichever list the slot is in: the LRU list
    PoolVector<uint32_t> next_;  // of bound slots or the reservations in deadline order
    PoolVector<Clock::time_point> deadline_;
    PoolVector<uint32_t> ring_;  // the free ring
    size_t ring_head_ = 0;
    size_t ring_len_ = 0;
    PoolVector<IndexEntry> index_;  // slot kNone where empty
    size_t index_mask_ = 0;
    List lru_;
    List reserved_;
    size_t bound_ = 0;
};

// What the KV engine drives a slab through.
class KvSlab {
public:
    virtual ~KvSlab() = default;

    virtual std::vector<uint32_t> reserve(uint32_t count) = 0;
    // Each entry in order; a key that is not exactly 54 bytes is skipped, and a commit that
    // the pool refuses changes nothing.
    virtual void commit(std::span<const std::pair<uint32_t, std::vector<uint8_t>>> entries) = 0;
    // One answer per key, in order; nothing for a key that is not exactly 54 bytes.
    virtual std::vector<std::optional<uint32_t>> lookup(
        std::span<const std::vector<uint8_t>> keys) = 0;
    virtual void release(std::span<const uint32_t> slots) = 0;
    virtual void reset() = 0;
    virtual uint32_t slot_bytes() const = 0;
    virtual uint32_t slot_count() const = 0;
    virtual size_t used_slots() const = 0;
    // The shared-memory name clients map, when the slab has one.
    virtual std::optional<std::string_view> shm_name() const = 0;
    virtual std::optional<void*> base_address() const = 0;

    uint64_t byte_len() const { return uint64_t{slot_bytes()} * slot_count(); }
};

// The share of the host's physical memory a slot pool may take: a geometry whose pool
// would need more is refused, so one attach with tiny slots cannot exhaust the host.
inline constexpr uint64_t kPoolMemoryShareDivisor = 8;

// The most bytes a slot pool may allocate on this host (physical memory / 8).
uint64_t pool_memory_limit();

// A slab on a POSIX shared-memory object "/zendrova_kv_<pid>_<seq>" of slot_bytes ×
// slot_count bytes. Dropping it unmaps the object, removes its name and then releases its
// owner lock.
class HostSlab final : public KvSlab {
public:
    // Creates the object and its pool. Errors: a geometry without slots or bytes, or whose
    // pool would exceed `pool_limit` bytes (refused, code 0); the errors of shm::create.
    // The slab holds its object's owner lock (shm::OwnerLock) for its whole life. A name
    // found at creation is removed, with a WARN, only when no one holds it (left by an
    // earlier process that had this pid: a killed node, a container whose daemon is
    // always pid 1); a name a live process holds (one with this pid in another PID
    // namespace) is left untouched, with a WARN, and the next sequence number taken.
    static Result<std::unique_ptr<HostSlab>, shm::ShmError> create(
        uint32_t slot_bytes, uint32_t slot_count, SlotPool::Clock::duration ttl,
        uint64_t pool_limit = pool_memory_limit());

    ~HostSlab() override;
    HostSlab(const HostSlab&) = delete;
    HostSlab& operator=(const HostSlab&) = delete;

    std::vector<uint32_t> reserve(uint32_t count) override;
    void commit(std::span<const std::pair<uint32_t, std::vector<uint8_t>>> entries) override;
    std::vector<std::optional<uint32_t>> lookup(
        std::span<const std::vector<uint8_t>> keys) override;
    void release(std::span<const uint32_t> slots) override;
    void reset() override;
    uint32_t slot_bytes() const override { return slot_bytes_; }
    uint32_t slot_count() const override { return slot_count_; }
    size_t used_slots() const override { return pool_.used_slots(); }
    std::optional<std::string_view> shm_name() const override { return shm_name_; }
    std::optional<void*> base_address() const override { return base_; }

    const SlotPool& pool() const { return pool_; }

private:
    HostSlab(std::string name, SlotPool pool, shm::Created object, uint32_t slot_bytes,
             uint32_t slot_count);

    std::string shm_name_;
    SlotPool pool_;
    void* base_;
    uint32_t slot_bytes_;
    uint32_t slot_count_;
    shm::OwnerLock owner_lock_;  // last: released after the name is removed
};

// The reservation lifetime of `secs` whole seconds, saturated to the longest duration the
// clock holds.
SlotPool::Clock::duration ttl_from_secs(uint64_t secs);

// One request applied to a slab: Attach answers the slab's name and geometry (Error "slab
// is not shm-backed" without a name), Reserve the reserved slots, Lookup and Read one
// answer per key, Commit, Release and Reset Done.
rpc::KvResponse serve_tcp(KvSlab& slab, const rpc::KvRequest& request);

}  // namespace zendrova_io::kv
