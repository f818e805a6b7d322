#pragma once

// Coroutine frames of Task, recycled per thread. A request runs through a few dozen short
// coroutines, and each frame otherwise costs a malloc and a free. Every thread keeps, per
// size class, a list of freed frames that its next frames of that class reuse, with no
// lock and no atomic. Other small objects made and dropped once per request (a response
// body's wrapper) may take their blocks from here too, under the same contract.
//
// Contract:
// - A frame may be freed on any thread, not only the one that allocated it (tasks handed
//   to the blocking pool, agent threads, tests): every block comes from ::operator new,
//   so the freeing thread keeps it in its own list of the class or gives it back.
// - Each list holds at most frame_cache_cap(class) blocks; frees beyond go back to the
//   allocator, so a thread never keeps more than about kFrameCacheBytesPerClass per class.
// - A thread's lists are given back when it exits. Frames freed on it after that (by
//   other thread-exit destructors) go straight back to the allocator.
// - Blocks have the alignment of ::operator new (__STDCPP_DEFAULT_NEW_ALIGNMENT__), as
//   frames allocated without the cache.
// - Sizes above kFrameMaxCached bytes are not cached.
// In builds with AddressSanitizer the cache is off (kFrameCacheEnabled is false): every
// frame is its own allocation, so use after free and leaks of frames are still seen.

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ZV_FRAME_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_FRAME_CACHE 0
#endif
#endif
#ifndef ZV_FRAME_CACHE
#define ZV_FRAME_CACHE 1
#endif

namespace zendrova_io {

inline constexpr bool kFrameCacheEnabled = ZV_FRAME_CACHE != 0;
// Size classes are multiples of kFrameGranule up to kFrameMaxCached.
inline constexpr std::size_t kFrameGranule = 64;
inline constexpr std::size_t kFrameClasses = 32;
inline constexpr std::size_t kFrameMaxCached = kFrameGranule * kFrameClasses;
// What one class's list may hold, in bytes, though never fewer than kFrameCacheMinBlocks.
inline constexpr std::size_t kFrameCacheBytesPerClass = 64 * 1024;
inline constexpr std::size_t kFrameCacheMinBlocks = 32;

// The class of a `size`-byte frame (size >= 1); kFrameClasses and above are not cached.
constexpr std::size_t frame_class(std::size_t size) { return (size - 1) / kFrameGranule; }
// The bytes a block of class `c` has.
constexpr std::size_t frame_class_size(std::size_t c) { return (c + 1) * kFrameGranule; }
// The most blocks the list of class `c` keeps.
constexpr std::size_t frame_cache_cap(std::size_t c) {
    const std::size_t by_bytes = kFrameCacheBytesPerClass / frame_class_size(c);
    return by_bytes > kFrameCacheMinBlocks ? by_bytes : kFrameCacheMinBlocks;
}

// The blocks the calling thread's list of class `c` holds now (0 with the cache off).
std::size_t frame_cache_blocks(std::size_t c);

namespace detail {

enum class FrameCacheState : uint8_t { kUnused, kLive, kGone };

// One thread's lists: trivially constructed and destroyed, so reaching it costs no
// initialisation check; the lists are given back by a separate thread-exit hook that
// set_up_frame_cache installs on the thread's first free.
struct FrameCache {
    void* heads[kFrameClasses];
    uint16_t counts[kFrameClasses];
    FrameCacheState state;
};
inline constinit thread_local FrameCache tls_frame_cache{};

// The free of a block of class `c` that the fast path does not take: installs the
// thread's exit hook and keeps the block, or gives it back (list full, thread gone).
void frame_free_slow(void* p, std::size_t c) noexcept;

}  // namespace detail

// A block of at least `size` bytes for a coroutine frame. Throws std::bad_alloc as
// ::operator new does.
inline void* frame_alloc(std::size_t size) {
#if ZV_FRAME_CACHE
    const std::size_t c = frame_class(size);
    if (c < kFrameClasses) {
        detail::FrameCache& fc = detail::tls_frame_cache;
        if (void* p = fc.heads[c]) {
            fc.heads[c] = *static_cast<void**>(p);
            --fc.counts[c];
            return p;
        }
        return ::operator new(frame_class_size(c));
    }
#endif
    return ::operator new(size);
}

// Frees a block frame_alloc(size) returned, on any thread.
inline void frame_free(void* p, [[maybe_unused]] std::size_t size) noexcept {
#if ZV_FRAME_CACHE
    const std::size_t c = frame_class(size);
    if (c < kFrameClasses) {
        detail::FrameCache& fc = detail::tls_frame_cache;
        if (fc.state == detail::FrameCacheState::kLive && fc.counts[c] < frame_cache_cap(c)) {
            *static_cast<void**>(p) = fc.heads[c];
            fc.heads[c] = p;
            ++fc.counts[c];
            return;
        }
        detail::frame_free_slow(p, c);
        return;
    }
#endif
    ::operator delete(p);
}

}  // namespace zendrova_io
