#pragma once

#include "zendrova_io/assert.h"

#include <cstddef>
#include <thread>
#include <utility>

namespace zendrova_io {

// A reference-counted pointer without atomics, for objects shared by tasks of one runtime
// thread. Copies must stay on the thread that made the object (debug builds check it);
// use std::shared_ptr for what really crosses threads. The object is destroyed when the
// last Rc goes. A moved-from or default Rc is empty.
template <class T>
class Rc {
public:
    Rc() = default;
    Rc(const Rc& o) : b_(o.b_) {
        if (b_ != nullptr) {
            b_->check_thread();
            ++b_->count;
        }
    }
    Rc(Rc&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Rc& operator=(Rc o) noexcept {
        std::swap(b_, o.b_);
        return *this;
    }
    ~Rc() { release(); }

    T* get() const { return b_ != nullptr ? &b_->value : nullptr; }
    T& operator*() const {
        ZV_ASSERT(b_ != nullptr, "dereferencing an empty Rc");
        return b_->value;
    }
    T* operator->() const { return &**this; }
    explicit operator bool() const { return b_ != nullptr; }
    std::size_t use_count() const { return b_ != nullptr ? b_->count : 0; }

    template <class U, class... Args>
    friend Rc<U> make_rc(Args&&... args);

private:
    struct Block {
        template <class... Args>
        explicit Block(Args&&... args) : value(std::forward<Args>(args)...) {}
        void check_thread() const {
#ifndef NDEBUG
            ZV_ASSERT(owner == std::this_thread::get_id(), "Rc used off its owner thread");
#endif
        }
        std::size_t count = 1;
#ifndef NDEBUG
        std::thread::id owner = std::this_thread::get_id();
#endif
        T value;
    };

    explicit Rc(Block* b) : b_(b) {}
    void release() {
        if (b_ == nullptr) return;
        b_->check_thread();
        if (--b_->count == 0) delete b_;
        b_ = nullptr;
    }

    Block* b_ = nullptr;
};

// Makes a new object owned by a single Rc.
template <class T, class... Args>
Rc<T> make_rc(Args&&... args) {
    return Rc<T>(new typename Rc<T>::Block(std::forward<Args>(args)...));
}

}  // namespace zendrova_io
