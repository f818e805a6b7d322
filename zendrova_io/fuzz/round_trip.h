#pragma once

// The check the record decoders' fuzz targets make of each input.

#include "zendrova_io/result.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace zv_fuzz {

// `decoded` is what a decoder made of one input. A refusal only has its message read, so
// that every error text is exercised. A decoded value must come back equal from `reread`,
// which writes it out and reads it back (a Result of the same value type); otherwise the
// run aborts with "round trip changed the <what>" and the value's debug text.
template <class T, class E, class Reread>
void check_round_trip(const zendrova_io::Result<T, E>& decoded, Reread reread, const char* what) {
    if (!decoded) {
        volatile std::size_t n = decoded.error().message().size();
        (void)n;
        return;
    }
    const auto again = reread(*decoded);
    if (!again || !(*again == *decoded)) {
        std::fprintf(stderr, "round trip changed the %s: %s\n", what, decoded->debug().c_str());
        std::abort();
    }
}

}  // namespace zv_fuzz
