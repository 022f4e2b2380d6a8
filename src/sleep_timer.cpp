/*
 * The sleep timer (see sleep_timer.h).
 *
 * Each start gets a new generation, passed to the callback: an expiry of a
 * timer that a restart has replaced (its callback already taken by the timer
 * thread) is ignored, and a start never clears an expiry of its own timer.
 */
#include "src/sleep_timer.h"

#include "core/mtimer.h"

#include <atomic>
#include <cstdint>

namespace {

mtimer_handle gTimerID = MTIMER_HANDLE_IDLE;
std::atomic<int> gExpired{0};
std::atomic<uintptr_t> gGeneration{0};

/* Timer thread: the idle time has run out. */
void expiryAction(mtimer *, mtimer_handle *, void *arg)
{
    if (void (*gate)(void) = sleep_timer_expiry_gate.load())
        gate();
    if (reinterpret_cast<uintptr_t>(arg) == gGeneration.load())
        gExpired.store(1);
}

} // namespace

std::atomic<void (*)(void)> sleep_timer_expiry_gate{nullptr};

int sleep_timer_start(unsigned ms)
{
    uintptr_t previous = gGeneration.load();
    int was_expired = gExpired.load();
    gGeneration.store(previous + 1);
    gExpired.store(0);
    int r = mtimer_schedule(mtimer_singleton(), &gTimerID, ms, 0, expiryAction,
                            reinterpret_cast<void *>(previous + 1));
    if (r != 0) { /* the old timer, if any, still runs and still counts */
        gGeneration.store(previous);
        gExpired.store(was_expired);
    }
    return r;
}

int sleep_timer_stop(void)
{
    return mtimer_cancel(mtimer_singleton(), &gTimerID);
}

int sleep_timer_expired(void)
{
    return gExpired.load();
}
