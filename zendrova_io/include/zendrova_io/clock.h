#pragma once

#include <chrono>
#include <cstdint>

namespace zendrova_io {

// Wall-clock time in nanoseconds since the Unix epoch, UTC. A clock set before 1970 reads
// as 0. Not monotonic: use mono_now() for intervals and deadlines.
inline uint64_t now_nanos() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// Wall-clock time in milliseconds since the Unix epoch (the system's time unit); 0 before
// 1970.
inline uint64_t now_ms() { return now_nanos() / 1000000; }

// The monotonic clock: never jumps, unrelated to the wall clock. Timers and sleeps of the
// runtime use it.
using MonoClock = std::chrono::steady_clock;
inline MonoClock::time_point mono_now() { return MonoClock::now(); }

}  // namespace zendrova_io
