/*
 * Growable byte storage whose start address is a multiple of kAlignment. Memory comes from
 * alloc_storage and goes back through std::free when the buffer is destroyed, is the target of a
 * move, or outgrows its storage on an append. set_len and extend_from_slice keep len_ within
 * capacity_, and the appending code relies on that.
 */
#include "zendrova_io/alloc/aligned_buffer.h"

#include "zendrova_io/alloc/system_memory.h"
#include "zendrova_io/assert.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zendrova_io {
namespace {

// With an alignment of 4096, 1 gives 4096, 4097 gives 8192 and 0 stays 0. The sum would wrap near
// SIZE_MAX, so callers check the size first.
size_t round_up(size_t n) {
    return (n + AlignedBuffer::kAlignment - 1) / AlignedBuffer::kAlignment *
           AlignedBuffer::kAlignment;
}

// 4096-aligned storage with room for at least `capacity` bytes. aligned_alloc wants a
// size that is a multiple of the alignment, so the storage is rounded up; the buffer
// still reports the capacity it was asked for.
uint8_t* alloc_storage(size_t capacity) {
    ZV_ASSERT(capacity <= SIZE_MAX - AlignedBuffer::kAlignment, "aligned buffer too large");
    void* p = allocate_buffer_storage(AlignedBuffer::kAlignment, round_up(capacity));
    if (p == nullptr) ZV_PANIC("out of memory allocating an aligned buffer");
    return static_cast<uint8_t*>(p);
}

}  // namespace

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
        std::free(data_);
        data_ = std::exchange(o.data_, nullptr);
        capacity_ = std::exchange(o.capacity_, 0);
        len_ = std::exchange(o.len_, 0);
    }
    return *this;
}

AlignedBuffer::~AlignedBuffer() { std::free(data_); }

void AlignedBuffer::set_len(size_t len) {
    ZV_ASSERT(len <= capacity_, "AlignedBuffer::set_len beyond capacity");
    len_ = len;
}

void AlignedBuffer::extend_from_slice(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (capacity_ - len_ < bytes.size()) {
        ZV_ASSERT(bytes.size() <= SIZE_MAX / 2 - len_, "aligned buffer too large");
        // Doubling keeps many small appends cheap. A larger append gets just what it needs:
        // capacity 4096 holding 4000 bytes, plus 5000 more, grows to 9000.
        size_t grown = std::max(capacity_ * 2, len_ + bytes.size());
        uint8_t* fresh = alloc_storage(grown);
        if (len_ > 0) std::memcpy(fresh, data_, len_);
        std::free(data_);
        data_ = fresh;
        capacity_ = grown;
    }
    std::memcpy(data_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
}

AlignedBuffer allocate_aligned_buffer(size_t size) {
    ZV_ASSERT(size <= SIZE_MAX - AlignedBuffer::kAlignment, "aligned buffer too large");
    // A request for 0 bytes still gets one full block.
    size_t capacity = std::max(round_up(size), AlignedBuffer::kAlignment);
    return AlignedBuffer(alloc_storage(capacity), capacity);
}

}  // namespace zendrova_io
