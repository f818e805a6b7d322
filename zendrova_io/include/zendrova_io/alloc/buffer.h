#pragma once

#include "zendrova_io/alloc/aligned_buffer.h"
#include "zendrova_io/alloc/bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace zendrova_io {

// One 4096-aligned buffer from the process-wide pool, owned alone and mutable. Dropping
// it hands the buffer back to the pool (when it was pooled) or frees it. freeze() turns
// it into an immutable Bytes; the buffer then goes back when the last view of that
// chunk is dropped, on whatever thread that happens.
class PooledBuffer {
public:
    // A buffer of at least max(size, 4096) bytes, empty (size() == 0).
    static PooledBuffer with_capacity(size_t size);

    PooledBuffer() = default;  // owns nothing
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    PooledBuffer(PooledBuffer&& o) noexcept;
    PooledBuffer& operator=(PooledBuffer&& o) noexcept;
    ~PooledBuffer() { give_back(); }

    uint8_t* data() { return buf_.data(); }
    const uint8_t* data() const { return buf_.data(); }
    size_t size() const { return buf_.size(); }
    bool empty() const { return buf_.empty(); }
    size_t capacity() const { return buf_.capacity(); }
    // The initialised bytes.
    std::span<uint8_t> span() { return buf_.span(); }
    std::span<const uint8_t> span() const { return buf_.span(); }

    // Reading into the buffer: fill a prefix of spare_capacity(), then set_len() to the
    // new count of initialised bytes. REQUIRES: len <= capacity().
    std::span<uint8_t> spare_capacity() { return buf_.spare_capacity(); }
    void set_len(size_t len) { buf_.set_len(len); }
    void clear() { buf_.clear(); }

    // Appends `bytes`, growing the storage when needed (to the larger of twice the
    // capacity and size() + bytes.size()). The class it counts against does not change.
    void extend_from_slice(std::span<const uint8_t> bytes) { buf_.extend_from_slice(bytes); }

    // An immutable chunk over the initialised bytes, sharing this buffer with every view
    // cut from it. An empty buffer gives an empty chunk and goes back at once.
    Bytes freeze() &&;

    // The capacity the buffer had when it was acquired; it names the class it counts in.
    size_t acquired_capacity() const { return acquired_capacity_; }
    // True when the buffer counts in the pool and returns to it when dropped.
    bool pooled() const { return pooled_; }

private:
    void give_back();

    AlignedBuffer buf_;
    size_t acquired_capacity_ = 0;
    bool pooled_ = false;
};

}  // namespace zendrova_io
