#pragma once

// Helpers shared by the benchmarks: ending the run on a failed step, and the scratch
// directory their disks live in.

#include "zendrova_io/result.h"

#include <cstdio>
#include <cstdlib>
#include <errno.h>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <utility>

namespace zendrova_bench {

// Ends the run with "<benchmark>: <what>" on stderr and exit status 1.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// The value of a step that must succeed; a failure ends the run with `what` and its message.
template <class T, class E>
T must(zendrova_io::Result<T, E> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().message());
    return std::move(r).value();
}
template <class E>
void must(zendrova_io::Result<void, E> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().message());
}

// ZV_BENCH_DIR when set, else `fallback`.
inline std::string bench_base(const char* fallback = "/var/tmp") {
    const char* env = std::getenv("ZV_BENCH_DIR");
    return env != nullptr ? env : fallback;
}

// A fresh directory "<base>/<prefix>-XXXXXX"; the caller removes it at the end.
inline std::string make_bench_dir(const std::string& base, std::string_view prefix) {
    std::string tmpl = base + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp under " + base);
    return tmpl;
}

}  // namespace zendrova_bench
