// The test's clock (see helper_clock.h).
#include "helper_clock.h"

#include "core/timestamp.h"

#include <atomic>

namespace {

// Keeps one atomic nanosecond count that changes only through the advance call, and splits it into
// seconds and nanoseconds for readers, whatever clock id they pass.
std::atomic<int64_t> now_ns{1000000000000};

int read_clock(clockid_t, struct timespec *ts)
{
    int64_t ns = now_ns.load();
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
    return 0;
}

} // namespace

void test_clock_install(void)
{
    timestamp_set_clock(read_clock);
}

void test_clock_advance_ms(int64_t ms)
{
    now_ns += ms * 1000000;
}

void test_clock_remove(void)
{
    timestamp_set_clock(nullptr);
}
