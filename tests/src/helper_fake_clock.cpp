// A wall clock the test sets (see helper_fake_clock.h).
#include "src/helper_fake_clock.h"

#include "core/timestamp.h"

#include <atomic>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

std::atomic<int64_t> fake_ns{0};
std::atomic<int64_t> wall_step{0};

int fake_clock(clockid_t id, struct timespec *ts)
{
    // The monotonic clock runs with the wall clock, from an arbitrary origin;
    // the wall clock may have been set apart from it.
    int64_t ns = fake_ns.load() +
                 (id == CLOCK_REALTIME ? wall_step.load() : int64_t(1000000)) * kNsPerSecond;
    ts->tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts->tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return 0;
}

} // namespace

void fake_clock_install(int64_t epoch)
{
    fake_ns.store(epoch * kNsPerSecond);
    wall_step.store(0);
    timestamp_set_clock(fake_clock);
}

void fake_clock_set(int64_t epoch)
{
    fake_ns.store(epoch * kNsPerSecond);
}

void fake_clock_advance(int64_t seconds)
{
    fake_ns.fetch_add(seconds * kNsPerSecond);
}

void fake_clock_set_us(int64_t microseconds)
{
    fake_ns.store(microseconds * 1000);
}

void fake_clock_advance_us(int64_t microseconds)
{
    fake_ns.fetch_add(microseconds * 1000);
}

void fake_clock_step_wall(int64_t seconds)
{
    wall_step.fetch_add(seconds);
}
