#pragma once

#include "zendrova_io/assert.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace zendrova_io {

// A bounded lock-free multi-producer multi-consumer FIFO queue (Vyukov's array queue,
// with a per-slot turn counter so that any capacity of 1 or more works).
//
// Every position p (a 64-bit counter that never wraps in practice) maps to slot
// p % capacity in round p / capacity. A slot's turn is 2 * round while it waits for the
// round's producer and 2 * round + 1 while it holds that round's value; the consumer
// hands it on to 2 * round + 2. Producers and consumers claim positions with a CAS on
// head or tail and then own their slot exclusively until they publish its new turn.
//
// try_push and try_pop never block: try_push fails when the queue is full, try_pop
// when it is empty. Values leave in the order they entered (for pushes that do not
// overlap in time). The destructor drops the values still queued; it must not race
// with any other call.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity)
        : capacity_(capacity),
          shift_(std::has_single_bit(capacity) ? std::countr_zero(capacity) : -1),
          slots_(std::make_unique<Slot[]>(capacity)) {
        ZV_ASSERT(capacity >= 1, "BoundedQueue needs room for at least one value");
    }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;
    ~BoundedQueue() {
        while (try_pop().has_value()) {
        }
    }

    size_t capacity() const { return capacity_; }

    // Appends `value` at the back. On a full queue returns false and leaves `value`
    // untouched, so the caller still owns it.
    bool try_push(T& value) {
        size_t head = head_.load(std::memory_order_acquire);
        for (;;) {
            Slot& slot = slots_[index_of(head)];
            const size_t want = 2 * round_of(head);
            const size_t turn = slot.turn.load(std::memory_order_acquire);
            if (turn == want) {
                if (head_.compare_exchange_strong(head, head + 1, std::memory_order_relaxed)) {
                    ::new (&slot.storage) T(std::move(value));
                    slot.turn.store(want + 1, std::memory_order_release);
                    return true;
                }
                // CAS failure reloaded head: try the new position.
            } else {
                // The slot still holds the value of an earlier round: full, unless
                // another producer moved head meanwhile.
                const size_t prev = head;
                head = head_.load(std::memory_order_acquire);
                if (head == prev) return false;
            }
        }
    }

    // Removes and returns the front value, or nothing when the queue is empty.
    std::optional<T> try_pop() {
        size_t tail = tail_.load(std::memory_order_acquire);
        for (;;) {
            Slot& slot = slots_[index_of(tail)];
            const size_t want = 2 * round_of(tail) + 1;
            const size_t turn = slot.turn.load(std::memory_order_acquire);
            if (turn == want) {
                if (tail_.compare_exchange_strong(tail, tail + 1, std::memory_order_relaxed)) {
                    T* stored = std::launder(reinterpret_cast<T*>(&slot.storage));
                    std::optional<T> out(std::move(*stored));
                    stored->~T();
                    slot.turn.store(want + 1, std::memory_order_release);
                    return out;
                }
            } else {
                const size_t prev = tail;
                tail = tail_.load(std::memory_order_acquire);
                if (tail == prev) return std::nullopt;
            }
        }
    }

    // The count of queued values at some recent moment; exact only when no other
    // thread uses the queue.
    size_t approx_size() const {
        const size_t head = head_.load(std::memory_order_acquire);
        const size_t tail = tail_.load(std::memory_order_acquire);
        return head > tail ? head - tail : 0;
    }

private:
    // A power-of-two capacity (the usual case) avoids two divisions per operation.
    size_t index_of(size_t pos) const {
        return shift_ >= 0 ? pos & (capacity_ - 1) : pos % capacity_;
    }
    size_t round_of(size_t pos) const { return shift_ >= 0 ? pos >> shift_ : pos / capacity_; }

    struct Slot {
        std::atomic<size_t> turn{0};
        alignas(T) unsigned char storage[sizeof(T)];
    };

    const size_t capacity_;
    const int shift_;  // log2(capacity_) when it is a power of two, else -1
    std::unique_ptr<Slot[]> slots_;
    // Producers and consumers each hammer their own counter: keep them apart.
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace zendrova_io
