/*
 * Wraps an aligned buffer obtained from the memory pool and hands it back through give_back. The
 * capacity at acquisition is kept apart from the buffer because the buffer may grow, and the pool
 * must lower the in-use count of the same class it raised.
 */
#include "zendrova_io/alloc/buffer.h"

#include "zendrova_io/alloc/memory_pool.h"

#include <algorithm>
#include <utility>

namespace zendrova_io {

PooledBuffer PooledBuffer::with_capacity(size_t size) {
    MemoryPool::Acquired got =
        memory_pool().acquire_buffer(std::max(size, AlignedBuffer::kAlignment));
    PooledBuffer out;
    // Read before the move below, which leaves got.buf with capacity 0.
    out.acquired_capacity_ = got.buf.capacity();
    out.pooled_ = got.pooled;
    out.buf_ = std::move(got.buf);
    return out;
}

PooledBuffer::PooledBuffer(PooledBuffer&& o) noexcept
    : buf_(std::move(o.buf_)),
      acquired_capacity_(std::exchange(o.acquired_capacity_, 0)),
      pooled_(std::exchange(o.pooled_, false)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
        // Overwriting buf_ without this would free a pooled buffer and leave it counted as in use.
        give_back();
        buf_ = std::move(o.buf_);
        acquired_capacity_ = std::exchange(o.acquired_capacity_, 0);
        pooled_ = std::exchange(o.pooled_, false);
    }
    return *this;
}

void PooledBuffer::give_back() {
    if (pooled_ && buf_.data() != nullptr) {
        return_to_pool(std::move(buf_), acquired_capacity_);
    }
    // A plain buffer is freed with buf_; either way this object now owns nothing.
    buf_ = AlignedBuffer();
    pooled_ = false;
    acquired_capacity_ = 0;
}

Bytes PooledBuffer::freeze() && {
    return Bytes::from_owner(std::move(*this), [](const PooledBuffer& b) { return b.span(); });
}

}  // namespace zendrova_io
