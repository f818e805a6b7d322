// A preload library for tests: moves the wall clock of the process it is loaded into by
// ZV_CLOCK_SHIFT_MS milliseconds (signed; 0 when unset). It shifts what
// clock_gettime(CLOCK_REALTIME), gettimeofday and time answer, and nothing else: the
// monotonic clocks, the timers and the other processes keep the machine's time.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime(void) {
    static clock_gettime_fn real;
    if (real == NULL) real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    return real;
}

static int64_t shift_ns(void) {
    static int read;
    static int64_t shift;
    if (!read) {
        const char* text = getenv("ZV_CLOCK_SHIFT_MS");
        shift = text != NULL ? strtoll(text, NULL, 10) * 1000000 : 0;
        read = 1;
    }
    return shift;
}

static void shift_by(struct timespec* ts, int64_t ns) {
    int64_t total = (int64_t)ts->tv_nsec + ns % 1000000000;
    ts->tv_sec += (time_t)(ns / 1000000000 + total / 1000000000);
    total %= 1000000000;
    if (total < 0) {
        total += 1000000000;
        ts->tv_sec -= 1;
    }
    ts->tv_nsec = (long)total;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    const int r = real_clock_gettime()(clock, ts);
    if (r == 0 && clock == CLOCK_REALTIME) shift_by(ts, shift_ns());
    return r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    // A time zone (obsolete) is not filled in; nothing in the daemon asks for one.
    (void)tz;
    struct timespec ts;
    const int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return r;
}

time_t time(time_t* out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (out != NULL) *out = ts.tv_sec;
    return ts.tv_sec;
}
