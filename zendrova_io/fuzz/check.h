#pragma once

// The fuzz targets' own assertion: a property the code under test must keep whatever the
// input. A broken one names itself on stderr and aborts, which libFuzzer reports as a
// crash and keeps the input of.

#include <cstdio>
#include <cstdlib>

namespace zv_fuzz {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace zv_fuzz
