#pragma once

// The process's heap allocator. Builds without sanitizers link jemalloc: a small GET makes
// and drops over a hundred blocks across threads' coroutines, glibc's malloc took about a
// seventh of the serving core, and with jemalloc the core's time per GET fell by about a
// fifth. Sanitizer and fuzz builds keep the C library's allocator, which the sanitizers
// replace.
namespace zendrova_io {

// Hands the heap's free pages back to the system now, whichever allocator the process
// runs with: jemalloc purges the unused pages of every arena (it would otherwise keep them
// until its decay and later allocator activity), glibc's malloc trims its heaps. For after
// a burst: buffers trimmed from the pool, read-ahead dropped.
void return_free_memory();

}  // namespace zendrova_io
