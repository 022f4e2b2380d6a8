/*
 * Thread and lock set-up shared by the core's threaded services (timers, command
 * workers, the bus server and client): every lock is an error-checking mutex,
 * every condition waits on the monotonic clock, and every service thread gets
 * a fixed stack size.
 */
#pragma once

#include <cstddef>
#include <pthread.h>

/* Makes an error-checking mutex: 0, or -1 with *failed naming the call that
 * failed (nothing is left to destroy then). */
int mthread_mutex_init(pthread_mutex_t *mutex, const char **failed);

/* Makes a condition variable whose timed waits run on CLOCK_MONOTONIC: 0, or -1
 * with *failed naming the call that failed. */
int mthread_cond_init(pthread_cond_t *cond, const char **failed);

/* Starts fn(arg) on a new thread with a stack of stack_size bytes: 0, or the
 * error number of the call that failed, named in *failed. */
int mthread_start(pthread_t *thread, size_t stack_size, void *(*fn)(void *), void *arg,
                  const char **failed);
