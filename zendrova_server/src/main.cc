#include "zendrovad/daemon.h"

#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// The node agent and the purge worker run on detached threads for the life of the process
// and may be inside OpenSSL or the allocator when the runtimes have ended. Returning from
// `main` would run the exit handlers (OpenSSL's clean-up among them) under their feet, so
// the process leaves with `_exit` once its output is flushed, as the stop-signal path does.
int main(int argc, char** argv) {
    const int status = zendrovad::run_main(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // `_exit` skips the leak check the sanitizer runs at exit; run it here instead.
    __lsan_do_leak_check();
#endif
    ::_exit(status);
}
