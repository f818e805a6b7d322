#pragma once

#include <cstdio>
#include <cstdlib>

// Always-on checks of internal invariants. A broken invariant ends the whole
// process; failures caused by input, disks or peers are returned as values instead.
#define ZV_ASSERT(cond, msg)                                                                      \
    do {                                                                                          \
        if (!(cond)) [[unlikely]] {                                                               \
            std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", __FILE__, __LINE__, (msg), \
                         #cond);                                                                  \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

// Ends the process with a message; for states that cannot happen.
#define ZV_PANIC(msg)                                                          \
    do {                                                                       \
        std::fprintf(stderr, "%s:%d: fatal: %s\n", __FILE__, __LINE__, (msg)); \
        std::abort();                                                          \
    } while (0)
