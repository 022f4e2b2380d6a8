/*
 * Timer service (see mtimer.h).
 *
 * A manager keeps three pointer tables: the slot table of every entry ever made
 * (an entry's id is its index there), the queue of armed entries sorted by due
 * time, and the free list of unarmed entries, used as a stack. Due times in the
 * queue are unique: an entry whose due time meets another's is moved 1 ns later,
 * so a binary search by due time finds exactly one entry. Everything is guarded by
 * the manager's error-checking mutex; the thread sleeps on a monotonic condition
 * variable until the head of the queue comes due, and every change of the queue
 * signals it.
 */
#include "core/mtimer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "core/mbuf.h"
#include "core/mthread.h"
#include "core/timestamp.h"

namespace {

constexpr uint32_t kMagic = 0x69777384;
constexpr size_t kStackSize = 0x40000;
constexpr int64_t kNsPerMs = 1000000;

} // namespace

struct mtimer_entry {
    int32_t id;
    uint32_t generation;
    timestamp due;
    uint32_t period;
    mtimer_callback callback;
    void *arg;
    mtimer_handle *handle;
};

struct mtimer {
    std::atomic<uint32_t> magic;
    uint8_t running;
    uint8_t exited;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    mbuf slots;
    mbuf queue;
    mbuf freelist;
};

namespace {

mtimer_entry *entry_at(mbuf *table, uint32_t i)
{
    mtimer_entry **p = (mtimer_entry **)mbuf_access(table, i);
    return p ? *p : nullptr;
}

uint32_t table_size(mbuf *table)
{
    int64_t n = mbuf_size(table);
    return n > 0 ? (uint32_t)n : 0;
}

/* Binary search of the queue for due: the index of the entry with that due time,
 * or -1 with *insert_at set to where it would go. */
int64_t queue_search(mtimer *m, timestamp due, uint32_t *insert_at)
{
    uint32_t lo = 0, hi = table_size(&m->queue);
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        timestamp d = entry_at(&m->queue, mid)->due;
        if (due == d)
            return mid;
        if (due < d)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (insert_at)
        *insert_at = hi;
    return -1;
}

/* Sorted insertion; a due time already taken is moved on by 1 ns until free. */
int queue_insert(mtimer *m, mtimer_entry *e)
{
    uint32_t at = 0;
    while (queue_search(m, e->due, &at) >= 0)
        e->due++;
    mbuf one = {MBUF_VARIABLE, sizeof e, 1, 1, &e};
    return mbuf_insert(&m->queue, at, &one);
}

/* Takes an armed entry out of the queue; false when it is not there. */
bool queue_remove(mtimer *m, mtimer_entry *e)
{
    int64_t i = queue_search(m, e->due, nullptr);
    if (i < 0 || entry_at(&m->queue, (uint32_t)i) != e)
        return false;
    return mbuf_erase(&m->queue, (uint32_t)i, (uint32_t)i + 1) == 0;
}

/* Unarms an entry: its handle becomes idle, its generation moves on, and it goes
 * onto the free list. */
void release(mtimer *m, mtimer_entry *e)
{
    if (e->handle)
        *e->handle = MTIMER_HANDLE_IDLE;
    e->generation++;
    e->due = timestamp_null();
    e->period = 0;
    e->callback = nullptr;
    e->arg = nullptr;
    e->handle = nullptr;
    mbuf_push_back(&m->freelist, mk_mref(&e, sizeof e));
}

/* The entry that handle is armed on in m, or nullptr. */
mtimer_entry *armed_entry(mtimer *m, const mtimer_handle *h)
{
    if (h->manager != m || h->id < 0)
        return nullptr;
    mtimer_entry *e = entry_at(&m->slots, (uint32_t)h->id);
    if (e == nullptr || e->id != h->id || e->generation != h->generation || e->handle != h)
        return nullptr;
    return e;
}

bool is_idle(const mtimer_handle *h)
{
    return h->id == -1 && h->generation == 0 && h->manager == nullptr;
}

bool valid(mtimer *m)
{
    return m != nullptr && m->magic.load() == kMagic;
}

/* A free entry, made new when the free list is empty; nullptr without memory. */
mtimer_entry *take_free_entry(mtimer *m)
{
    if (table_size(&m->freelist) == 0) {
        mtimer_entry *e = (mtimer_entry *)calloc(1, sizeof *e);
        if (e == nullptr)
            return nullptr;
        e->id = (int32_t)table_size(&m->slots);
        e->generation = 1;
        e->due = timestamp_null();
        if (mbuf_push_back(&m->slots, mk_mref(&e, sizeof e)) != 0) {
            free(e);
            return nullptr;
        }
        if (mbuf_push_back(&m->freelist, mk_mref(&e, sizeof e)) != 0)
            return nullptr; /* stays in the slot table, freed with the manager */
    }
    mtimer_entry *e = nullptr;
    if (mbuf_pop_back(&m->freelist, mk_mref(&e, sizeof e)) != 0)
        return nullptr;
    return e;
}

/* Waits on the manager's condition until due, measured by timestamp_get; the wait
 * itself runs on the system's monotonic clock, for the remaining interval. */
void wait_until(mtimer *m, timestamp due, timestamp now)
{
    struct timespec sys, deadline;
    clock_gettime(CLOCK_MONOTONIC, &sys);
    timestamp at =
        timestamp_add_nsec(timestamp_from_timespec(sys), timestamp_diff_nsec(due, now));
    pthread_cond_timedwait(&m->condition, &m->mutex, timestamp_to_timespec(&deadline, at));
}

void *timer_thread(void *p)
{
    mtimer *m = (mtimer *)p;
    pthread_mutex_lock(&m->mutex);
    while (m->running) {
        mtimer_entry *head = entry_at(&m->queue, 0);
        if (head == nullptr) {
            pthread_cond_wait(&m->condition, &m->mutex);
            continue;
        }
        timestamp due = head->due;
        mtimer_callback callback = head->callback;
        void *arg = head->arg;
        mtimer_handle *handle = head->handle;
        timestamp now = timestamp_get();
        if (now < due) {
            wait_until(m, due, now);
            continue;
        }
        mbuf_erase(&m->queue, 0, 1);
        if (head->period != 0) {
            head->due = due + (int64_t)head->period * kNsPerMs;
            queue_insert(m, head);
        } else {
            release(m, head);
        }
        pthread_mutex_unlock(&m->mutex);
        if (callback) {
            callback(m, handle, arg);
        } else {
            printf("%d.%06d timer_manager_thread() - NULL callback\n", (int)(due / 1000000000),
                   (int)(due % 1000000000 / 1000));
            fflush(stdout);
        }
        pthread_mutex_lock(&m->mutex);
    }
    m->exited = 1;
    pthread_mutex_unlock(&m->mutex);
    return nullptr;
}

/* Wipes and frees every entry ever made, then the slot table. */
void free_entries(mtimer *m)
{
    uint32_t n = table_size(&m->slots);
    for (uint32_t i = 0; i < n; i++) {
        mtimer_entry *e = entry_at(&m->slots, i);
        e->generation++;
        memset((void *)e, 0, sizeof *e);
        e->due = timestamp_null();
        e->id = -1;
        free(e);
    }
    mbuf_destroy(&m->slots);
}

/* Releases everything but the thread. */
void destroy(mtimer *m)
{
    pthread_cond_destroy(&m->condition);
    pthread_mutex_destroy(&m->mutex);
    mbuf_destroy(&m->queue);
    mbuf_destroy(&m->freelist);
    free_entries(m);
    memset((void *)m, 0, sizeof *m);
    free(m);
}

/* The mutex and the condition: 0, or -1 with neither left made. */
int init_sync(mtimer *m)
{
    const char *failed;
    if (mthread_mutex_init(&m->mutex, &failed) != 0)
        return -1;
    if (mthread_cond_init(&m->condition, &failed) == 0)
        return 0;
    pthread_mutex_destroy(&m->mutex);
    return -1;
}

} // namespace

mtimer *mtimer_new(void)
{
    mtimer *m = (mtimer *)calloc(1, sizeof *m);
    if (m == nullptr)
        return nullptr;
    if (mbuf_create(&m->slots, sizeof(mtimer_entry *), 0) != 0 ||
        mbuf_create(&m->queue, sizeof(mtimer_entry *), 0) != 0 ||
        mbuf_create(&m->freelist, sizeof(mtimer_entry *), 0) != 0 ||
        init_sync(m) != 0) {
        mbuf_destroy(&m->slots);
        mbuf_destroy(&m->queue);
        mbuf_destroy(&m->freelist);
        free(m);
        return nullptr;
    }
    m->magic = kMagic;
    m->running = 1;
    m->exited = 0;

    const char *failed;
    int rc = mthread_start(&m->thread, kStackSize, timer_thread, m, &failed);
    if (rc != 0) {
        printf("mtimer_new() - pthread_create() failed, error %d\n", rc);
        fflush(stdout);
        destroy(m);
        return nullptr;
    }
    return m;
}

mtimer *mtimer_singleton(void)
{
    static mtimer *pInst = mtimer_new();
    return pInst;
}

int mtimer_delete(mtimer **manager)
{
    if (manager == nullptr || !valid(*manager))
        return -1;
    mtimer *m = *manager;
    /* From one of its own callbacks the thread would join itself and free the
     * manager it is still running on. */
    if (pthread_equal(pthread_self(), m->thread))
        return -1;
    pthread_mutex_lock(&m->mutex);
    m->magic = 0;
    m->running = 0;
    mbuf_clear(&m->queue);
    mbuf_clear(&m->freelist);
    pthread_cond_signal(&m->condition);
    pthread_mutex_unlock(&m->mutex);
    pthread_join(m->thread, nullptr);
    destroy(m);
    *manager = nullptr;
    return 0;
}

int mtimer_schedule(mtimer *manager, mtimer_handle *handle, uint32_t delay_ms,
                    uint32_t period_ms, mtimer_callback callback, void *arg)
{
    if (!valid(manager) || handle == nullptr)
        return -1;
    mtimer *m = manager;
    pthread_mutex_lock(&m->mutex);
    int rc = -1;
    mtimer_entry *e = nullptr;
    if (m->magic.load() != kMagic)
        goto out; /* deleted while this call waited for the lock */
    if (!is_idle(handle)) {
        mtimer_entry *old = armed_entry(m, handle);
        if (old == nullptr || !queue_remove(m, old))
            goto out;
        release(m, old);
        pthread_cond_signal(&m->condition);
    }
    e = take_free_entry(m);
    if (e == nullptr)
        goto out;
    e->due = timestamp_add_nsec(timestamp_get(), (int64_t)delay_ms * kNsPerMs);
    e->period = period_ms;
    e->callback = callback;
    e->arg = arg;
    e->handle = handle;
    if (queue_insert(m, e) != 0) {
        release(m, e);
        goto out;
    }
    *handle = {e->id, e->generation, m};
    pthread_cond_signal(&m->condition);
    rc = 0;
out:
    pthread_mutex_unlock(&m->mutex);
    return rc;
}

int mtimer_cancel(mtimer *manager, mtimer_handle *handle)
{
    if (!valid(manager) || handle == nullptr)
        return -1;
    mtimer *m = manager;
    pthread_mutex_lock(&m->mutex);
    int rc = -1;
    mtimer_entry *e = m->magic.load() == kMagic ? armed_entry(m, handle) : nullptr;
    if (e != nullptr && queue_remove(m, e)) {
        release(m, e);
        pthread_cond_signal(&m->condition);
        rc = 0;
    }
    pthread_mutex_unlock(&m->mutex);
    return rc;
}
