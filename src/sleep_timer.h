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

/* (Re)schedules the timer to fire once after ms milliseconds, replacing a
 * pending expiry, and clears the expired flag on success. The result of
 * scheduling: 0, or -1. */
int sleep_timer_start(unsigned ms);

/* Cancels the timer: 0 when it was pending, -1 otherwise. */
int sleep_timer_stop(void);

/* 1 once the timer has fired, until the next successful start. */
int sleep_timer_expired(void);
