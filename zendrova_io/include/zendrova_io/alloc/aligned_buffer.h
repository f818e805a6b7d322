#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace zendrova_io {

// A growable byte vector whose storage is aligned to 4096 bytes, as direct file I/O
// needs: a pointer, a capacity and a length (the bytes initialised so far). Move-only;
// the destructor frees the storage. A default buffer is empty and owns nothing.
class AlignedBuffer {
public:
    static constexpr size_t kAlignment = 4096;

    AlignedBuffer() = default;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    AlignedBuffer(AlignedBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          capacity_(std::exchange(o.capacity_, 0)),
          len_(std::exchange(o.len_, 0)) {}
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
    ~AlignedBuffer();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    // The count of initialised bytes.
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    size_t capacity() const { return capacity_; }

    // The initialised bytes.
    std::span<uint8_t> span() { return {data_, len_}; }
    std::span<const uint8_t> span() const { return {data_, len_}; }
    // The room behind the initialised bytes. A reader fills a prefix of it and then
    // calls set_len to take those bytes in.
    std::span<uint8_t> spare_capacity() { return {data_ + len_, capacity_ - len_}; }

    // Sets the count of initialised bytes. REQUIRES: len <= capacity() and the caller
    // has written every byte below len (checked: the bound only).
    void set_len(size_t len);
    void clear() { len_ = 0; }

    // Appends `bytes` after the initialised bytes. When they do not fit, the storage
    // grows first to the larger of twice the capacity and size() + bytes.size(); the
    // contents move to the new 4096-aligned storage and the old storage is freed.
    void extend_from_slice(std::span<const uint8_t> bytes);

private:
    friend AlignedBuffer allocate_aligned_buffer(size_t size);
    AlignedBuffer(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}

    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
    size_t len_ = 0;
};

// A new empty buffer whose capacity is `size` raised to the next multiple of 4096, and
// at least 4096. Ends the process when the system has no memory for it.
AlignedBuffer allocate_aligned_buffer(size_t size);

}  // namespace zendrova_io
