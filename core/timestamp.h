/*
 * Timestamps: the system's one representation of time.
 *
 * A timestamp is a signed 64-bit count of nanoseconds. Intervals and deadlines use
 * the monotonic clock (timestamp_get), whose origin is arbitrary, so its values are
 * only compared and subtracted; wall time uses the real-time clock
 * (timestamp_getrealtime), counted from the Unix epoch. The null timestamp is -1;
 * every other value is valid.
 *
 * An interval is timestamp_diff_nsec(timestamp_get(), start) compared with a limit
 * in nanoseconds; a deadline for a wait on a monotonic condition variable is
 * timestamp_to_timespec(&ts, timestamp_add_nsec(timestamp_get(), ns)).
 *
 * The clock hook: both clock readers read the clock through one replaceable
 * function with the signature of clock_gettime. Tests that need a controlled clock
 * (a cache that expires after an hour, a time-out of minutes) install their own
 * with timestamp_set_clock and restore the system clock with
 * timestamp_set_clock(nullptr). The hook is global and may be changed while other
 * threads read the clock. The timer service (core/mtimer.h) takes its due times
 * from timestamp_get but waits out the remaining intervals in real time; see there.
 *
 * All functions may be called from any thread.
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

typedef int64_t timestamp;

/* Reads clock id into *ts; 0 on success, as clock_gettime. */
typedef int (*timestamp_clock_fn)(clockid_t id, struct timespec *ts);

/* Installs the clock read by timestamp_get and timestamp_getrealtime;
 * nullptr restores clock_gettime. */
void timestamp_set_clock(timestamp_clock_fn fn);

/* CLOCK_MONOTONIC now; 0 when the clock cannot be read. */
timestamp timestamp_get(void);

/* CLOCK_REALTIME now; 0 when the clock cannot be read. */
timestamp timestamp_getrealtime(void);

/* The null timestamp, -1. */
timestamp timestamp_null(void);

/* True unless t is the null timestamp. */
bool timestamp_valid(timestamp t);

/* t + ns. */
timestamp timestamp_add_nsec(timestamp t, int64_t ns);

/* a - b in nanoseconds. */
int64_t timestamp_diff_nsec(timestamp a, timestamp b);

/* tv_sec x 1000000000 + tv_nsec. */
timestamp timestamp_from_timespec(struct timespec ts);

/* Fills *out with t split into seconds and nanoseconds (both truncated toward
 * zero, so a negative t gives a negative tv_sec and tv_nsec); returns out. */
struct timespec *timestamp_to_timespec(struct timespec *out, timestamp t);

/* tv_sec x 1000000000 + tv_usec x 1000. */
timestamp timestamp_from_timeval(struct timeval tv);

/* Fills *out with t in seconds and microseconds (truncated toward zero);
 * returns out. */
struct timeval *timestamp_to_timeval(struct timeval *out, timestamp t);

/* seconds x 1000000000. */
timestamp timestamp_from_time(time_t seconds);
