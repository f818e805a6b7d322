#include "zendrova_io/runtime/frame_alloc.h"

namespace zendrova_io {

std::size_t frame_cache_blocks(std::size_t c) {
#if ZV_FRAME_CACHE
    return c < kFrameClasses ? detail::tls_frame_cache.counts[c] : 0;
#else
    (void)c;
    return 0;
#endif
}

namespace detail {

#if ZV_FRAME_CACHE

namespace {

// Gives the thread's lists back when the thread exits; frees after that bypass them.
struct FrameCacheReaper {
    ~FrameCacheReaper() {
        FrameCache& fc = tls_frame_cache;
        fc.state = FrameCacheState::kGone;
        for (std::size_t c = 0; c < kFrameClasses; ++c) {
            while (void* p = fc.heads[c]) {
                fc.heads[c] = *static_cast<void**>(p);
                ::operator delete(p);
            }
            fc.counts[c] = 0;
        }
    }
};

}  // namespace

void frame_free_slow(void* p, std::size_t c) noexcept {
    FrameCache& fc = tls_frame_cache;
    if (fc.state == FrameCacheState::kUnused) {
        // The first use of the hook constructs it, which registers its destructor for
        // this thread's exit.
        static thread_local FrameCacheReaper reaper;
        (void)reaper;
        fc.state = FrameCacheState::kLive;
    }
    if (fc.state == FrameCacheState::kLive && fc.counts[c] < frame_cache_cap(c)) {
        *static_cast<void**>(p) = fc.heads[c];
        fc.heads[c] = p;
        ++fc.counts[c];
        return;
    }
    ::operator delete(p);
}

#else

void frame_free_slow(void* p, std::size_t) noexcept { ::operator delete(p); }

#endif

}  // namespace detail

}  // namespace zendrova_io
