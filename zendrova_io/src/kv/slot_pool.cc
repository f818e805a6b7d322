#include "zendrova_io/assert.h"
#include "zendrova_io/kv.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <sys/mman.h>

namespace zendrova_io::kv {
namespace {

constexpr uint64_t kHugePage = 2 * 1024 * 1024;

uint64_t mapped_length(uint64_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// The key index has at least twice as many positions as the pool has slots, so a probe
// stays short however full the pool is.
uint64_t index_positions(uint64_t slot_count) {
    return std::bit_ceil(std::max<uint64_t>(2, slot_count * 2));
}

bool same_key(const Key& a, const Key& b) {
    return std::memcmp(a.data(), b.data(), kKeyBytes) == 0;
}

}  // namespace

void* pool_allocate(size_t bytes) {
    if (bytes < kHugePage) return ::operator new(bytes);
    // One huge page more than needed, so that the kept middle can start on a boundary.
    const size_t len = mapped_length(bytes);
    void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    const uintptr_t end = start + len + kHugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    if (end > aligned + len) ::munmap(reinterpret_cast<void*>(aligned + len), end - aligned - len);
    // Only a hint: without huge pages the memory works the same.
    ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void pool_deallocate(void* p, size_t bytes) {
    if (bytes < kHugePage) {
        ::operator delete(p);
        return;
    }
    ::munmap(p, mapped_length(bytes));
}

SlotPool::SlotPool(uint32_t slot_count, Clock::duration ttl, Now now)
    : slot_count_(slot_count),
      ttl_(ttl),
      now_(now),
      state_(slot_count, State::kFree),
      keys_(slot_count),
      prev_(slot_count, kNone),
      next_(slot_count, kNone),
      deadline_(slot_count),
      ring_(slot_count),
      index_(index_positions(slot_count)),
      index_mask_(index_positions(slot_count) - 1) {
    for (uint32_t s = 0; s < slot_count; ++s) ring_[s] = s;
    ring_len_ = slot_count;
}

uint64_t SlotPool::memory_bytes(uint64_t slot_count) {
    // Each array as pool_allocate takes it: large ones in whole huge pages.
    auto taken = [](uint64_t bytes) { return bytes < kHugePage ? bytes : mapped_length(bytes); };
    return taken(slot_count * sizeof(State)) + taken(slot_count * sizeof(Key)) +
           2 * taken(slot_count * sizeof(uint32_t)) +
           taken(slot_count * sizeof(Clock::time_point)) + taken(slot_count * sizeof(uint32_t)) +
           taken(index_positions(slot_count) * sizeof(IndexEntry));
}

// ---- lists and the free ring ------------------------------------------------------------

void SlotPool::detach(List& list, uint32_t s) {
    const uint32_t p = prev_[s];
    const uint32_t n = next_[s];
    if (p == kNone) {
        list.head = n;
    } else {
        next_[p] = n;
    }
    if (n == kNone) {
        list.tail = p;
    } else {
        prev_[n] = p;
    }
    prev_[s] = kNone;
    next_[s] = kNone;
}

void SlotPool::attach_tail(List& list, uint32_t s) {
    prev_[s] = list.tail;
    next_[s] = kNone;
    if (list.tail == kNone) {
        list.head = s;
    } else {
        next_[list.tail] = s;
    }
    list.tail = s;
}

void SlotPool::push_free(uint32_t s) {
    ZV_ASSERT(ring_len_ < slot_count_, "a slot is in the free ring at most once");
    size_t at = ring_head_ + ring_len_;
    if (at >= slot_count_) at -= slot_count_;
    ring_[at] = s;
    ++ring_len_;
    state_[s] = State::kFree;
}

uint32_t SlotPool::pop_free() {
    const uint32_t s = ring_[ring_head_];
    if (++ring_head_ == slot_count_) ring_head_ = 0;
    --ring_len_;
    return s;
}

// Reservations are kept in the order they were made, which is also deadline order (one
// ttl, a clock that never goes back), so the expired ones are a prefix of the list.
void SlotPool::reclaim_expired(Clock::time_point now) {
    while (reserved_.head != kNone && deadline_[reserved_.head] <= now) {
        const uint32_t s = reserved_.head;
        detach(reserved_, s);
        push_free(s);
    }
}

// ---- the key index ------------------------------------------------------------------------

uint64_t SlotPool::hash_of(const Key& key) { return XXH3_64bits(key.data(), kKeyBytes); }

size_t SlotPool::probe(const Key& key, uint64_t hash, bool& found) const {
    const uint32_t tag = static_cast<uint32_t>(hash);
    size_t i = static_cast<size_t>(hash) & index_mask_;
    while (index_[i].slot != kNone) {
        if (index_[i].hash == tag && same_key(keys_[index_[i].slot], key)) {
            found = true;
            return i;
        }
        i = (i + 1) & index_mask_;
    }
    found = false;
    return i;
}

size_t SlotPool::home_of(const IndexEntry& e) const {
    // The kept 32 bits place an entry in any index of up to 2^32 positions; a larger one
    // (only on a host with terabytes for the bookkeeping) hashes the key again.
    if (index_mask_ <= UINT32_MAX) return e.hash & index_mask_;
    return static_cast<size_t>(hash_of(keys_[e.slot])) & index_mask_;
}

// Backward-shift deletion: later entries of the probe run move up into the gap unless
// their home lies cyclically after it, so no tombstones are needed.
void SlotPool::index_erase(size_t pos) {
    size_t gap = pos;
    size_t j = pos;
    for (;;) {
        j = (j + 1) & index_mask_;
        if (index_[j].slot == kNone) break;
        const size_t h = home_of(index_[j]);
        // The entry at j may fill the gap when its home is not in (gap, j] cyclically.
        const bool stays = gap <= j ? (gap < h && h <= j) : (gap < h || h <= j);
        if (!stays) {
            index_[gap] = index_[j];
            gap = j;
        }
    }
    index_[gap] = IndexEntry{};
}

// ---- operations -------------------------------------------------------------------------

std::vector<uint32_t> SlotPool::reserve(uint32_t count) {
    std::vector<uint32_t> out;
    if (count == 0) return out;
    const Clock::time_point now = now_();
    if (ring_len_ < count) reclaim_expired(now);
    const Clock::time_point deadline =
        ttl_ > Clock::time_point::max() - now ? Clock::time_point::max() : now + ttl_;
    out.reserve(std::min(count, slot_count_));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t s;
        if (ring_len_ > 0) {
            s = pop_free();
        } else if (lru_.head != kNone) {
            s = lru_.head;
            bool found = false;
            const size_t pos = probe(keys_[s], hash_of(keys_[s]), found);
            ZV_ASSERT(found, "lru slot has a binding");
            index_erase(pos);
            detach(lru_, s);
            --bound_;
        } else {
            break;
        }
        state_[s] = State::kReserved;
        deadline_[s] = deadline;
        attach_tail(reserved_, s);
        out.push_back(s);
    }
    return out;
}

bool SlotPool::commit(uint32_t slot, const Key& key) {
    if (slot >= slot_count_) return false;
    if (state_[slot] == State::kBound) {
        if (!same_key(keys_[slot], key)) return false;
        detach(lru_, slot);
        attach_tail(lru_, slot);
        return true;
    }
    if (state_[slot] != State::kReserved) return false;
    detach(reserved_, slot);

    bool found = false;
    const uint64_t hash = hash_of(key);
    const size_t pos = probe(key, hash, found);
    if (found) {
        // The key moves: its old slot is freed and the index entry points here instead.
        const uint32_t old = index_[pos].slot;
        detach(lru_, old);
        push_free(old);
    } else {
        ++bound_;
    }
    index_[pos] = IndexEntry{slot, static_cast<uint32_t>(hash)};
    keys_[slot] = key;
    state_[slot] = State::kBound;
    attach_tail(lru_, slot);
    return true;
}

std::optional<uint32_t> SlotPool::lookup(const Key& key) {
    bool found = false;
    const size_t pos = probe(key, hash_of(key), found);
    if (!found) return std::nullopt;
    const uint32_t s = index_[pos].slot;
    detach(lru_, s);
    attach_tail(lru_, s);
    return s;
}

void SlotPool::release(uint32_t slot) {
    if (slot >= slot_count_) return;
    switch (state_[slot]) {
        case State::kBound: {
            bool found = false;
            const size_t pos = probe(keys_[slot], hash_of(keys_[slot]), found);
            ZV_ASSERT(found, "a bound slot has its key in the index");
            index_erase(pos);
            detach(lru_, slot);
            --bound_;
            push_free(slot);
            return;
        }
        case State::kReserved:
            detach(reserved_, slot);
            push_free(slot);
            return;
        case State::kFree:
            return;
    }
}

void SlotPool::clear() {
    std::fill(state_.begin(), state_.end(), State::kFree);
    std::fill(prev_.begin(), prev_.end(), kNone);
    std::fill(next_.begin(), next_.end(), kNone);
    std::fill(index_.begin(), index_.end(), IndexEntry{});
    for (uint32_t s = 0; s < slot_count_; ++s) ring_[s] = s;
    ring_head_ = 0;
    ring_len_ = slot_count_;
    lru_ = {};
    reserved_ = {};
    bound_ = 0;
}

std::vector<uint32_t> SlotPool::free_order() const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < ring_len_; ++i) {
        size_t at = ring_head_ + i;
        if (at >= slot_count_) at -= slot_count_;
        out.push_back(ring_[at]);
    }
    return out;
}

std::vector<uint32_t> SlotPool::lru_order() const {
    std::vector<uint32_t> out;
    for (uint32_t s = lru_.head; s != kNone; s = next_[s]) out.push_back(s);
    return out;
}

}  // namespace zendrova_io::kv
