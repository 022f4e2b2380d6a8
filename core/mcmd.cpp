/*
 * Command workers (see mcmd.h).
 *
 * The record's mutex (error-checking) guards every field. Two condition variables
 * on the monotonic clock: "progress", signalled when the thread starts and
 * broadcast after every job and whenever room or the end may have come, waited on
 * by mcmd_new, by callers waiting for room and by mcmd_delete; and "work",
 * signalled when a job is queued or accepting ends, waited on by the idle thread
 * and, at the end, by mcmd_finish / mcmd_terminate until the thread has finished.
 * Every wait re-checks its condition, so no wake-up is taken for another.
 */
#include "core/mcmd.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "core/mbuf.h"
#include "core/mdebug.h"
#include "core/mthread.h"

namespace {

constexpr uint32_t kMagic = 0x444D434D; /* "MCMD" in memory order */
constexpr size_t kStackSize = 0x20000;

} // namespace

struct mcmd {
    std::atomic<uint32_t> magic;
    uint8_t block_when_full;
    uint8_t accepting;
    uint8_t finished;
    uint8_t executing;
    uint8_t started;
    uint32_t capacity;
    uint32_t waiting; /* callers of mcmd_execute waiting for room */
    mbuf queue;
    pthread_mutex_t mutex;
    pthread_cond_t progress;
    pthread_cond_t work;
    pthread_t thread;
};

namespace {

bool valid(mcmd *w)
{
    return w != nullptr && w->magic.load() == kMagic;
}

/* True on the worker's own thread, that is inside one of its jobs. */
bool on_worker(mcmd *w)
{
    return pthread_equal(pthread_self(), w->thread) != 0;
}

uint32_t queued(mcmd *w)
{
    int64_t n = mbuf_size(&w->queue);
    return n > 0 ? (uint32_t)n : 0;
}

void *worker_thread(void *p)
{
    mcmd *w = (mcmd *)p;
    pthread_mutex_lock(&w->mutex);
    w->started = 1;
    pthread_cond_signal(&w->progress);
    while (w->accepting || queued(w) > 0) {
        if (queued(w) == 0) {
            pthread_cond_wait(&w->work, &w->mutex);
            continue;
        }
        w->executing = 1;
        mcmd_job job = {nullptr, nullptr};
        mbuf_get(&w->queue, 0, mk_mref(&job, sizeof job));
        mbuf_erase(&w->queue, 0, 1);
        pthread_mutex_unlock(&w->mutex);
        if (job.fn)
            job.fn(job.arg);
        pthread_mutex_lock(&w->mutex);
        w->executing = queued(w) > 0;
        pthread_cond_broadcast(&w->progress);
    }
    w->executing = 0;
    w->finished = 1;
    pthread_cond_broadcast(&w->work);
    pthread_cond_broadcast(&w->progress);
    pthread_mutex_unlock(&w->mutex);
    return nullptr;
}

/* The mutex and both conditions: 0, or -1 with none of them left made. */
int init_sync(mcmd *w)
{
    const char *failed;
    if (mthread_mutex_init(&w->mutex, &failed) != 0)
        return -1;
    if (mthread_cond_init(&w->progress, &failed) == 0) {
        if (mthread_cond_init(&w->work, &failed) == 0)
            return 0;
        pthread_cond_destroy(&w->progress);
    }
    pthread_mutex_destroy(&w->mutex);
    return -1;
}

/* Releases everything but the thread, wiping the record. */
void destroy(mcmd *w)
{
    pthread_cond_destroy(&w->progress);
    pthread_cond_destroy(&w->work);
    pthread_mutex_destroy(&w->mutex);
    mbuf_destroy(&w->queue);
    w->magic = 0;
    memset((void *)w, 0, sizeof *w);
    free(w);
}

/* Shared end of mcmd_finish and mcmd_terminate: waits until the thread has
 * finished, whatever else wakes the wait. */
int stop(mcmd *w, bool drop_queued)
{
    if (!valid(w) || on_worker(w)) /* a job would wait for its own end */
        return -1;
    pthread_mutex_lock(&w->mutex);
    if (!w->accepting) {
        pthread_mutex_unlock(&w->mutex);
        return -1;
    }
    w->accepting = 0;
    if (drop_queued)
        mbuf_updatesize(&w->queue, 0);
    pthread_cond_broadcast(&w->work);
    pthread_cond_broadcast(&w->progress); /* callers waiting for room give up */
    while (!w->finished)
        pthread_cond_wait(&w->work, &w->mutex);
    pthread_mutex_unlock(&w->mutex);
    return 0;
}

} // namespace

mcmd *mcmd_new(uint32_t capacity, uint8_t block_when_full, uint32_t reserved)
{
    if (capacity == 0 || reserved != 0)
        return nullptr;
    mcmd *w = (mcmd *)calloc(1, sizeof *w);
    if (w == nullptr)
        return nullptr;
    w->magic = kMagic;
    w->block_when_full = block_when_full;
    w->accepting = 1;
    w->capacity = capacity;
    w->queue = {MBUF_HEAP_FIXED, sizeof(mcmd_job), 0, capacity, nullptr};
    if (mbuf_valid(&w->queue) != 0) { /* allocates the queue */
        mdebug_fn_impl(__FILE__, __func__, "mbuf_create() failed");
        memset((void *)w, 0, sizeof *w);
        free(w);
        return nullptr;
    }
    if (init_sync(w) != 0) {
        mbuf_destroy(&w->queue);
        memset((void *)w, 0, sizeof *w);
        free(w);
        return nullptr;
    }

    pthread_mutex_lock(&w->mutex);
    const char *failed;
    if (mthread_start(&w->thread, kStackSize, worker_thread, w, &failed) != 0) {
        pthread_mutex_unlock(&w->mutex);
        mdebug_fn_impl(__FILE__, __func__, "pthread_create() failed");
        destroy(w);
        return nullptr;
    }
    while (!w->started)
        pthread_cond_wait(&w->progress, &w->mutex);
    pthread_mutex_unlock(&w->mutex);
    return w;
}

int mcmd_execute(mcmd *worker, mcmd_fn fn, void *arg)
{
    if (!valid(worker))
        return -1;
    mcmd *w = worker;
    pthread_mutex_lock(&w->mutex);
    /* A job waiting for room on its own worker would wait for ever: only its own
     * thread could make that room. It is refused like a non-blocking caller. */
    if (w->block_when_full && !on_worker(w)) {
        w->waiting++;
        while (w->accepting && queued(w) >= w->capacity)
            pthread_cond_wait(&w->progress, &w->mutex);
        w->waiting--;
        if (!w->accepting)
            pthread_cond_broadcast(&w->progress); /* mcmd_delete may wait for us */
    }
    int rc = -1;
    /* Accepting is checked after any wait: a worker that stopped meanwhile would
     * never run the job. */
    if (w->accepting && queued(w) < w->capacity) {
        mcmd_job job = {fn, arg};
        rc = mbuf_push_back(&w->queue, mk_mref(&job, sizeof job));
        if (rc == 0)
            pthread_cond_signal(&w->work);
    }
    pthread_mutex_unlock(&w->mutex);
    return rc;
}

int mcmd_busy(mcmd *worker)
{
    if (!valid(worker))
        return -1;
    pthread_mutex_lock(&worker->mutex);
    int n = worker->accepting ? (int)queued(worker) + worker->executing : -1;
    pthread_mutex_unlock(&worker->mutex);
    return n;
}

int mcmd_flush(mcmd *worker)
{
    if (!valid(worker))
        return -1;
    pthread_mutex_lock(&worker->mutex);
    int rc = -1;
    if (worker->accepting) {
        rc = mbuf_updatesize(&worker->queue, 0);
        pthread_cond_broadcast(&worker->progress); /* room for waiting callers */
    }
    pthread_mutex_unlock(&worker->mutex);
    return rc;
}

int mcmd_finish(mcmd *worker)
{
    return stop(worker, false);
}

int mcmd_terminate(mcmd *worker)
{
    return stop(worker, true);
}

int mcmd_delete(mcmd **worker)
{
    if (worker == nullptr || !valid(*worker) || on_worker(*worker))
        return -1;
    mcmd *w = *worker;
    pthread_mutex_lock(&w->mutex);
    if (w->accepting) {
        pthread_mutex_unlock(&w->mutex);
        return -1;
    }
    while (w->waiting > 0)
        pthread_cond_wait(&w->progress, &w->mutex);
    pthread_mutex_unlock(&w->mutex);
    pthread_join(w->thread, nullptr);
    destroy(w);
    *worker = nullptr;
    return 0;
}
