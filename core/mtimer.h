/*
 * Timer service: one-shot and periodic timers in milliseconds, run on a thread of
 * their own.
 *
 * A manager (mtimer) owns one thread and runs every timer armed on it there, one
 * after the other in due-time order. The shared manager, mtimer_singleton, serves
 * most of the system; components that need a thread of their own make a private
 * one with mtimer_new and end it with mtimer_delete.
 *
 * Callers hold timers through small handles that they own (usually a static or a
 * field of their context). A handle starts idle, {-1, 0, nullptr} (MTIMER_HANDLE_IDLE);
 * a zero-filled handle is not idle and is refused. Arming writes the timer's slot id
 * and generation into the handle; the generation of a slot changes every time its
 * timer is released (a one-shot fired, a cancel, a re-arm), so a stale copy of a
 * handle can never reach the timer that reuses the slot. The manager writes into the
 * handle, which must therefore stay at one address while armed.
 *
 * Callbacks run on the manager's thread without its lock: they may arm and cancel
 * any handle of any manager, their own included. A one-shot's handle is idle again
 * before its callback runs, so the callback may re-arm it; a periodic callback may
 * cancel its own handle and no later call follows. A callback cannot delete its
 * own manager (mtimer_delete refuses), and a slow callback delays every later
 * timer of its manager.
 * Periodic timers keep their phase: the next expiry is the previous due time plus
 * the period, so expiries missed behind a slow callback run back to back and none
 * is skipped.
 *
 * Time: due times are taken from timestamp_get, so a test clock installed with
 * timestamp_set_clock moves them; the thread waits the remaining interval on the
 * system's monotonic clock. A test clock that runs at the system clock's pace (a
 * fixed offset, a brief freeze) therefore gives the expected firing; one that jumps
 * ahead fires a timer at the latest when its interval has passed in real time.
 *
 * Any thread may call mtimer_schedule and mtimer_cancel. mtimer_singleton is not
 * locked: its first call must come before other threads use it.
 */
#pragma once

#include <cstdint>

typedef struct mtimer mtimer;

typedef struct mtimer_handle {
    int32_t id;          /* slot of the armed timer, -1 when idle */
    uint32_t generation; /* generation of the slot when armed, 0 when idle */
    mtimer *manager;     /* manager it is armed on, nullptr when idle */
} mtimer_handle;

#define MTIMER_HANDLE_IDLE {-1, 0, nullptr}

typedef void (*mtimer_callback)(mtimer *manager, mtimer_handle *handle, void *arg);

/* A new manager with its thread running; nullptr when it cannot be made. */
mtimer *mtimer_new(void);

/* The shared manager, made on the first call. */
mtimer *mtimer_singleton(void);

/* Stops the thread, frees the manager and every timer, sets *manager to nullptr.
 * Handles still armed on it are left as they are and must be reset by their owners
 * before reuse. 0, or -1 for a bad pointer or manager, or a call from one of its
 * own callbacks (which changes nothing). */
int mtimer_delete(mtimer **manager);

/* Arms handle: callback(manager, handle, arg) runs delay_ms from now, then every
 * period_ms when period_ms is not 0. A handle already armed on this manager is
 * re-armed (its old expiry never runs). 0, or -1 for a bad manager, a null handle,
 * a handle that is neither idle nor armed on this manager, or no memory. */
int mtimer_schedule(mtimer *manager, mtimer_handle *handle, uint32_t delay_ms,
                    uint32_t period_ms, mtimer_callback callback, void *arg);

/* Disarms handle, which becomes idle. 0 if it was armed on this manager; -1 in
 * every other case (among them a one-shot already taken off to run), and nothing
 * changes. */
int mtimer_cancel(mtimer *manager, mtimer_handle *handle);
