#include "zendrova_io/alloc/system_memory.h"

#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <optional>
#include <string>
#include <sys/types.h>

// jemalloc's entries, present only when the process links jemalloc (declared weak so that
// builds with the C library's allocator link without them).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));
extern "C" void* mallocx(std::size_t size, int flags) __attribute__((weak));

namespace zendrova_io {
namespace {

// mallocx's flags, as jemalloc's interface defines them: the base-2 logarithm of the
// alignment in the low bits, the arena's index plus one from bit 20, and "no thread cache"
// as thread cache index -1 (plus two) from bit 8.
constexpr int lg_align_flag(std::size_t alignment) { return __builtin_ctzll(alignment); }
constexpr int arena_flag(unsigned arena) { return static_cast<int>((arena + 1) << 20); }
constexpr int kNoThreadCache = 1 << 8;

// The arena every thread's large buffers come from, made once; none without jemalloc or
// when jemalloc cannot make one. Its freed pages never decay on their own: jemalloc's
// decay hands back nearly all of what a burst freed within moments, so each buffer made
// again would fault its pages in anew (five times the page faults of a GET load whose
// sizes move between classes). They stay for the next buffer of any size until
// return_free_memory, which the servers call at a fixed interval.
std::optional<unsigned> shared_buffer_arena() {
    static const std::optional<unsigned> arena = []() -> std::optional<unsigned> {
        if (mallctl == nullptr || mallocx == nullptr) return std::nullopt;
        unsigned index = 0;
        std::size_t len = sizeof(index);
        if (mallctl("arenas.create", &index, &len, nullptr, 0) != 0) return std::nullopt;
        const std::string decay = "arena." + std::to_string(index) + ".dirty_decay_ms";
        ssize_t never = -1;
        mallctl(decay.c_str(), nullptr, nullptr, &never, sizeof(never));
        return index;
    }();
    return arena;
}

}  // namespace

void* allocate_buffer_storage(std::size_t alignment, std::size_t size) {
    if (size >= kSharedArenaFrom) {
        if (const std::optional<unsigned> arena = shared_buffer_arena()) {
            return mallocx(size, lg_align_flag(alignment) | arena_flag(*arena) | kNoThreadCache);
        }
    }
    return std::aligned_alloc(alignment, size);
}

void return_free_memory() {
    if (mallctl != nullptr) {
        // 4096 addresses every arena (jemalloc's MALLCTL_ARENAS_ALL).
        mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    ::malloc_trim(0);
}

}  // namespace zendrova_io
