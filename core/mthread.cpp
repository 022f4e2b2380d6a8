/*
 * Thread and lock set-up shared by the core's threaded services (see mthread.h).
 */
#include "core/mthread.h"

#include <ctime>

int mthread_mutex_init(pthread_mutex_t *mutex, const char **failed)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        *failed = "pthread_mutexattr_init";
        return -1;
    }
    int r = -1;
    // With this type, a thread that locks the mutex twice gets EDEADLK instead of hanging, and an
    // unlock by a non-owner gets EPERM.
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) != 0)
        *failed = "pthread_mutexattr_settype";
    else if (pthread_mutex_init(mutex, &attr) != 0)
        *failed = "pthread_mutex_init";
    else
        r = 0;
    // Destroyed on success too: a mutex already made does not depend on its attribute object.
    pthread_mutexattr_destroy(&attr);
    return r;
}

int mthread_cond_init(pthread_cond_t *cond, const char **failed)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        *failed = "pthread_condattr_init";
        return -1;
    }
    int r = -1;
    // The default is the realtime clock, where setting the system time would shift timed waits;
    // deadlines must therefore be computed from CLOCK_MONOTONIC, as wait_until does.
    if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0)
        *failed = "pthread_condattr_setclock";
    else if (pthread_cond_init(cond, &attr) != 0)
        *failed = "pthread_cond_init";
    else
        r = 0;
    pthread_condattr_destroy(&attr);
    return r;
}

// The thread is joinable, so its owner must join it; *failed is written only on failure.
int mthread_start(pthread_t *thread, size_t stack_size, void *(*fn)(void *), void *arg,
                  const char **failed)
{
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) {
        *failed = "pthread_attr_init";
        return r;
    }
    // A size below PTHREAD_STACK_MIN gives EINVAL, and no thread is started.
    r = pthread_attr_setstacksize(&attr, stack_size);
    if (r != 0)
        *failed = "pthread_attr_setstacksize";
    else if ((r = pthread_create(thread, &attr, fn, arg)) != 0)
        *failed = "pthread_create";
    pthread_attr_destroy(&attr);
    return r;
}
