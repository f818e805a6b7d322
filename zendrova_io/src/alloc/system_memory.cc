#include "zendrova_io/alloc/system_memory.h"

#include <cstddef>
#include <malloc.h>

// jemalloc's control entry, present only when the process links jemalloc (declared weak
// so that builds with the C library's allocator link without it).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace zendrova_io {

void return_free_memory() {
    if (mallctl != nullptr) {
        // 4096 addresses every arena (jemalloc's MALLCTL_ARENAS_ALL).
        mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    ::malloc_trim(0);
}

}  // namespace zendrova_io
