/*
 * Timestamps (see timestamp.h): pure conversions plus the two clock readers,
 * which go through one replaceable clock function.
 */
#include "core/timestamp.h"

#include <atomic>

namespace {

constexpr int64_t kNsPerSec = 1000000000;

std::atomic<timestamp_clock_fn> g_clock{clock_gettime};

/* s x 1000000000 + frac, wrapping like the device's 64-bit arithmetic instead of
 * overflowing (values that far out are nonsense, but must not be undefined). */
timestamp compose(int64_t s, int64_t frac)
{
    return (timestamp)((uint64_t)s * (uint64_t)kNsPerSec + (uint64_t)frac);
}

timestamp read_clock(clockid_t id)
{
    struct timespec ts;
    if (g_clock.load(std::memory_order_acquire)(id, &ts) != 0)
        return 0;
    return timestamp_from_timespec(ts);
}

} // namespace

void timestamp_set_clock(timestamp_clock_fn fn)
{
    g_clock.store(fn ? fn : clock_gettime, std::memory_order_release);
}

timestamp timestamp_get(void)
{
    return read_clock(CLOCK_MONOTONIC);
}

timestamp timestamp_getrealtime(void)
{
    return read_clock(CLOCK_REALTIME);
}

timestamp timestamp_null(void)
{
    return -1;
}

bool timestamp_valid(timestamp t)
{
    return t != -1;
}

timestamp timestamp_add_nsec(timestamp t, int64_t ns)
{
    return (timestamp)((uint64_t)t + (uint64_t)ns);
}

int64_t timestamp_diff_nsec(timestamp a, timestamp b)
{
    return (int64_t)((uint64_t)a - (uint64_t)b);
}

timestamp timestamp_from_timespec(struct timespec ts)
{
    return compose(ts.tv_sec, ts.tv_nsec);
}

struct timespec *timestamp_to_timespec(struct timespec *out, timestamp t)
{
    out->tv_sec = (time_t)(t / kNsPerSec);
    out->tv_nsec = (long)(t % kNsPerSec);
    return out;
}

timestamp timestamp_from_timeval(struct timeval tv)
{
    return compose(tv.tv_sec, (int64_t)tv.tv_usec * 1000);
}

struct timeval *timestamp_to_timeval(struct timeval *out, timestamp t)
{
    out->tv_sec = (time_t)(t / kNsPerSec);
    out->tv_usec = (suseconds_t)((t % kNsPerSec) / 1000);
    return out;
}

timestamp timestamp_from_time(time_t seconds)
{
    return compose(seconds, 0);
}
