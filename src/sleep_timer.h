/*
 * The sleep timer: one process-wide one-shot timer on the shared timer thread
 * that measures idle time while no host is connected. The connect loop, the
 * idle handler and the transport manager restart it on activity; the connect
 * loop polls whether it has run out.
 *
 * The expiry callback runs on the shared timer thread and only sets a flag (an
 * atomic); the other functions run on the main thread.
 */
#pragma once

#include <atomic>

/* (Re)schedules the timer to fire once after ms milliseconds, replacing a
 * pending expiry, and clears the expired flag on success. The result of
 * scheduling: 0, or -1. */
int sleep_timer_start(unsigned ms);

/* Cancels the timer: 0 when it was pending, -1 otherwise. */
int sleep_timer_stop(void);

/* 1 once the timer has fired, until the next successful start. */
int sleep_timer_expired(void);

/* For tests: when set, the timer thread calls it at the start of every expiry,
 * before the expiry is found current or stale, so that a test can hold an
 * expiry the timer thread has already taken and restart the timer meanwhile. */
extern std::atomic<void (*)(void)> sleep_timer_expiry_gate;
