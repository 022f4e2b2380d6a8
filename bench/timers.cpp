// Timer lateness: how long after its due time a one-shot callback of the timer
// service runs (fire time minus due time, median and 99th percentile), beside
// the same measure for a bare timerfd waited on with poll, in the same run. The
// ratio mtimer/timerfd of both figures is printed after the runs.
//
// The due time is taken as the clock just before arming plus the delay, so both
// sides include the cost of arming in their lateness.
#include "core/mtimer.h"
#include "core/timestamp.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <condition_variable>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kDelayMs = 2;

struct Lateness {
    double median_us = 0;
    double p99_us = 0;
};

Lateness g_mtimer, g_timerfd;

Lateness summarise(std::vector<int64_t> &late_ns, benchmark::State &state)
{
    std::sort(late_ns.begin(), late_ns.end());
    Lateness l;
    if (late_ns.empty())
        return l;
    l.median_us = late_ns[late_ns.size() / 2] / 1000.0;
    l.p99_us = late_ns[std::min(late_ns.size() - 1, late_ns.size() * 99 / 100)] / 1000.0;
    state.counters["median_us"] = l.median_us;
    state.counters["p99_us"] = l.p99_us;
    return l;
}

/* One fired timer: when it ran, handed from the timer thread to the waiter. */
struct Fired {
    std::mutex mu;
    std::condition_variable cv;
    timestamp at = 0;
};

void on_fire(mtimer *, mtimer_handle *, void *arg)
{
    timestamp now = timestamp_get();
    Fired *f = static_cast<Fired *>(arg);
    std::lock_guard<std::mutex> lock(f->mu);
    f->at = now;
    f->cv.notify_one();
}

void BM_MtimerLateness(benchmark::State &state)
{
    mtimer *m = mtimer_new();
    std::vector<int64_t> late;
    Fired fired;
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(fired.mu);
            fired.at = 0;
        }
        timestamp due = timestamp_get() + kDelayMs * 1000000LL;
        mtimer_schedule(m, &h, kDelayMs, 0, on_fire, &fired);
        std::unique_lock<std::mutex> lock(fired.mu);
        fired.cv.wait(lock, [&] { return fired.at != 0; });
        late.push_back(fired.at - due);
    }
    mtimer_delete(&m);
    g_mtimer = summarise(late, state);
}

void BM_TimerfdLateness(benchmark::State &state)
{
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    std::vector<int64_t> late;
    for (auto _ : state) {
        struct itimerspec its = {};
        its.it_value.tv_nsec = kDelayMs * 1000000L;
        timestamp due = timestamp_get() + kDelayMs * 1000000LL;
        timerfd_settime(fd, 0, &its, nullptr);
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, -1);
        timestamp now = timestamp_get();
        uint64_t expirations;
        if (read(fd, &expirations, sizeof expirations) < 0)
            state.SkipWithError("timerfd read failed");
        late.push_back(now - due);
    }
    close(fd);
    g_timerfd = summarise(late, state);
}

BENCHMARK(BM_MtimerLateness)->Iterations(500)->UseRealTime();
BENCHMARK(BM_TimerfdLateness)->Iterations(500)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_timerfd.median_us > 0 && g_timerfd.p99_us > 0)
        printf("lateness mtimer/timerfd: median %.2f us / %.2f us = %.2f, "
               "p99 %.2f us / %.2f us = %.2f\n",
               g_mtimer.median_us, g_timerfd.median_us, g_mtimer.median_us / g_timerfd.median_us,
               g_mtimer.p99_us, g_timerfd.p99_us, g_mtimer.p99_us / g_timerfd.p99_us);
    return 0;
}
