#pragma once

#include "zendrova_io/assert.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zendrova_io {

// An immutable run of bytes whose storage is shared through an atomic reference count.
// Copying a chunk or cutting a sub-range of it moves no bytes: every view keeps the
// storage (a vector, a pooled buffer, any owner) alive, and the owner is destroyed when
// the last view is dropped, on whichever thread drops it. A default chunk is empty and
// owns nothing.
//
// A single Bytes object is not synchronised (like any value); distinct copies of one
// chunk may be used and dropped concurrently on different threads.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes& o) : storage_(o.storage_), data_(o.data_), size_(o.size_) { retain(); }
    Bytes(Bytes&& o) noexcept
        : storage_(std::exchange(o.storage_, nullptr)),
          data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)) {}
    Bytes& operator=(const Bytes& o) {
        if (this != &o) {
            Bytes copy(o);
            swap(copy);
        }
        return *this;
    }
    Bytes& operator=(Bytes&& o) noexcept {
        if (this != &o) {
            Bytes moved(std::move(o));
            swap(moved);
        }
        return *this;
    }
    ~Bytes() { release(); }

    // A chunk holding its own copy of `bytes`.
    static Bytes copy_from(std::span<const uint8_t> bytes);
    static Bytes copy_from(std::string_view text);

    // A chunk over the whole of `v`, which it takes over without copying.
    static Bytes from_vector(std::vector<uint8_t> v);

    // A chunk backed by any owner: `owner` is moved into shared storage, then
    // `view(const Owner&)` names the bytes of that stored owner the chunk shows
    // (a std::span<const uint8_t>). The owner is destroyed when the last view drops;
    // the bytes must stay put while the owner lives and is not modified.
    template <class Owner, class ViewFn>
    static Bytes from_owner(Owner owner, ViewFn view);

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const uint8_t> span() const { return {data_, size_}; }
    std::string_view as_string_view() const {
        return {reinterpret_cast<const char*>(data_), size_};
    }
    uint8_t operator[](size_t i) const {
        ZV_ASSERT(i < size_, "Bytes index out of range");
        return data_[i];
    }

    // The bytes [offset, offset + len) of this chunk, sharing its storage. REQUIRES:
    // offset + len <= size() (checked always; a violation ends the process).
    Bytes slice(size_t offset, size_t len) const;

    // A plain copy of the bytes.
    std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }

    // Compares contents, not storage.
    bool operator==(const Bytes& o) const;

    void swap(Bytes& o) noexcept {
        std::swap(storage_, o.storage_);
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
    }

    // The number of views sharing this chunk's storage (0 for a chunk without storage).
    // For tests and assertions only: other threads may change it at any time.
    size_t use_count() const {
        return storage_ ? storage_->refs.load(std::memory_order_relaxed) : 0;
    }

private:
    // The shared, type-erased owner of the bytes.
    struct Storage {
        std::atomic<size_t> refs{1};
        virtual ~Storage() = default;
    };
    template <class Owner>
    struct OwnerStorage final : Storage {
        explicit OwnerStorage(Owner&& o) : owner(std::move(o)) {}
        Owner owner;
    };

    Bytes(Storage* storage, const uint8_t* data, size_t size)
        : storage_(storage), data_(data), size_(size) {}

    void retain() const {
        if (storage_) storage_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void release() {
        // acq_rel: the last dropper must see every other view's use of the bytes
        // before it destroys the owner (a pooled buffer may be reused at once).
        if (storage_ && storage_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete storage_;
        }
        storage_ = nullptr;
    }

    Storage* storage_ = nullptr;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

template <class Owner, class ViewFn>
Bytes Bytes::from_owner(Owner owner, ViewFn view) {
    auto* storage = new OwnerStorage<Owner>(std::move(owner));
    std::span<const uint8_t> bytes = view(static_cast<const Owner&>(storage->owner));
    if (bytes.empty()) {
        // An empty chunk keeps nothing alive: the owner (a pooled buffer, say) goes
        // back at once instead of waiting on views that show no bytes.
        delete storage;
        return Bytes();
    }
    return Bytes(storage, bytes.data(), bytes.size());
}

}  // namespace zendrova_io
