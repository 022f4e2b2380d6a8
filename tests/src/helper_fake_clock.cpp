// A wall clock the test sets (see helper_fake_clock.h).
#include "src/helper_fake_clock.h"

#include "core/timestamp.h"

#include <atomic>

namespace {

std::atomic<int64_t> fake_now{0};
std::atomic<int64_t> wall_step{0};

int fake_clock(clockid_t id, struct timespec *ts)
{
    // The monotonic clock runs with the wall clock, from an arbitrary origin;
    // the wall clock may have been set apart from it.
    int64_t s = fake_now.load() + (id == CLOCK_REALTIME ? wall_step.load() : 1000000);
    ts->tv_sec = static_cast<time_t>(s);
    ts->tv_nsec = 0;
    return 0;
}

} // namespace

void fake_clock_install(int64_t epoch)
{
    fake_now.store(epoch);
    wall_step.store(0);
    timestamp_set_clock(fake_clock);
}

void fake_clock_set(int64_t epoch)
{
    fake_now.store(epoch);
}

void fake_clock_advance(int64_t seconds)
{
    fake_now.fetch_add(seconds);
}

void fake_clock_step_wall(int64_t seconds)
{
    wall_step.fetch_add(seconds);
}
