/*
 * Command workers: a thread with a bounded first-in, first-out queue of jobs.
 *
 * Components move slow work (external tools, device polling, waiting for a
 * daemon) off the threads that must stay responsive by queuing jobs, each a
 * function and its argument, on a worker. Jobs run one at a time in the order
 * queued, on the worker's own thread, without the worker's lock: a job may queue
 * further jobs on its own worker or ask mcmd_busy. A job that queues on its own
 * full worker is refused (-1) even with block_when_full, since only its own thread
 * could make room; finishing, terminating or deleting its own worker is refused
 * (-1) likewise. A job that blocks delays every later job of its worker.
 *
 * Life of a worker: mcmd_new, any number of mcmd_execute / mcmd_busy / mcmd_flush
 * from any thread, then mcmd_finish (the queued jobs still run) or mcmd_terminate
 * (they are dropped), both of which return once the thread has ended, then
 * mcmd_delete. A caller waiting for room in a full queue when the worker stops
 * accepting gets -1; its job is not queued. mcmd_delete waits until such callers
 * have left.
 */
#pragma once

#include <cstdint>

typedef struct mcmd mcmd;

typedef void (*mcmd_fn)(void *arg);

/* One job: fn(arg). A job without a function is taken off the queue and skipped. */
typedef struct mcmd_job {
    mcmd_fn fn;
    void *arg;
} mcmd_job;

/* A new worker with its thread running. capacity is the most jobs the queue holds
 * (the running one not counted); with block_when_full a caller queuing into a full
 * queue waits for room, else it is refused. reserved must be 0. Null when capacity
 * is 0, reserved is not, or a resource fails. */
mcmd *mcmd_new(uint32_t capacity, uint8_t block_when_full, uint32_t reserved);

/* Queues fn(arg). 0 when queued; -1 for a bad worker, a worker no longer accepting
 * (also when it stopped while this call waited for room), or a full queue without
 * blocking. */
int mcmd_execute(mcmd *worker, mcmd_fn fn, void *arg);

/* Queued jobs plus 1 while a job runs (0 = idle); -1 for a bad worker or one no
 * longer accepting. */
int mcmd_busy(mcmd *worker);

/* Drops every queued job; the running one completes. 0, or -1 for a bad worker
 * or one no longer accepting. */
int mcmd_flush(mcmd *worker);

/* Stops accepting, lets the queued jobs run and returns when the thread has ended.
 * 0, or -1 for a bad worker or one already stopped. */
int mcmd_finish(mcmd *worker);

/* As mcmd_finish, but drops the queued jobs first (the running one completes). */
int mcmd_terminate(mcmd *worker);

/* Frees a stopped worker and sets *worker to null. 0, or -1 for a bad worker or
 * one still accepting (nothing is freed then). */
int mcmd_delete(mcmd **worker);
