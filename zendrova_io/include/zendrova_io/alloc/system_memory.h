#pragma once

// The process's heap allocator. Builds without sanitizers link jemalloc: a small GET makes
// and drops over a hundred blocks across threads' coroutines, glibc's malloc took about a
// seventh of the serving core, and with jemalloc the core's time per GET fell by about a
// fifth. Sanitizer and fuzz builds keep the C library's allocator, which the sanitizers
// replace.
#include <cstddef>

namespace zendrova_io {

// Buffers of at least this many bytes come from allocate_buffer_storage's shared arena.
inline constexpr std::size_t kSharedArenaFrom = 64 * 1024;

// Storage for a buffer: `size` bytes aligned to `alignment` (a power of two that divides
// `size`), released with std::free; nullptr when the system has no memory left. Under
// jemalloc, storage of kSharedArenaFrom bytes or more comes from one arena all threads
// share, whose freed pages wait, resident, for the next request of any size until
// return_free_memory. jemalloc otherwise gives each thread an arena of its own, and a
// buffer freed goes back to the arena it came from: buffers made on one thread and
// dropped on another, in sizes that change with the load, leave every arena holding the
// peak of its own traffic, together several times what is ever in use. In one arena the
// heap holds about the most in use at once.
void* allocate_buffer_storage(std::size_t alignment, std::size_t size);

// Hands the heap's free pages back to the system now, whichever allocator the process
// runs with: jemalloc purges the unused pages of every arena (it would otherwise keep them
// until its decay and later allocator activity, and those of the shared buffer arena for
// good), glibc's malloc trims its heaps.
void return_free_memory();

}  // namespace zendrova_io
