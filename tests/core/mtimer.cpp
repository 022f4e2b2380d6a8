// Timer service: handle states and generations, re-arming, ordering, periodic
// phase, cancelling from callbacks and while a callback runs, deletion.
// Periods are tens of milliseconds; waits for callbacks are bounded by seconds so
// that a loaded machine slows the tests down but never fails them.
#include "core/mtimer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/timestamp.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

/* Records the calls of a callback: how many, when, with which argument. */
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<timestamp> times;
    std::vector<void *> args;
    std::vector<mtimer_handle> handles; // the handle as the callback saw it

    size_t note(mtimer_handle *h, void *arg)
    {
        std::lock_guard<std::mutex> lock(mu);
        times.push_back(timestamp_get());
        args.push_back(arg);
        handles.push_back(*h);
        cv.notify_all();
        return times.size();
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kPatience, [&] { return times.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return times.size();
    }
};

void record(mtimer *, mtimer_handle *h, void *arg)
{
    static_cast<Recorder *>(arg)->note(h, arg);
}

bool idle(const mtimer_handle &h)
{
    return h.id == -1 && h.generation == 0 && h.manager == nullptr;
}

/* A private manager per test, deleted at the end. */
class Mtimer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(m = mtimer_new(), nullptr); }
    void TearDown() override
    {
        if (m) {
            EXPECT_EQ(mtimer_delete(&m), 0);
        }
    }
    /* Lets every timer due by now + ms run: a marker timer armed last runs after them. */
    void drain(uint32_t ms)
    {
        Recorder marker;
        mtimer_handle h = MTIMER_HANDLE_IDLE;
        ASSERT_EQ(mtimer_schedule(m, &h, ms, 0, record, &marker), 0);
        ASSERT_TRUE(marker.wait_for(1));
    }
    mtimer *m = nullptr;
};

TEST_F(Mtimer, RefusesBadManagersAndHandles)
{
    Recorder r;
    mtimer_handle zero = {0, 0, nullptr};
    EXPECT_EQ(mtimer_schedule(m, &zero, 0, 0, record, &r), -1);
    EXPECT_EQ(zero.id, 0); // untouched
    EXPECT_EQ(mtimer_cancel(m, &zero), -1);
    EXPECT_EQ(mtimer_schedule(m, nullptr, 0, 0, record, &r), -1);
    EXPECT_EQ(mtimer_cancel(m, nullptr), -1);
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    EXPECT_EQ(mtimer_schedule(nullptr, &h, 0, 0, record, &r), -1);
    EXPECT_EQ(mtimer_cancel(nullptr, &h), -1);
    EXPECT_EQ(mtimer_cancel(m, &h), -1); // idle
    EXPECT_TRUE(idle(h));
    mtimer *none = nullptr;
    EXPECT_EQ(mtimer_delete(nullptr), -1);
    EXPECT_EQ(mtimer_delete(&none), -1);
    drain(0);
    EXPECT_EQ(r.count(), 0u);
}

// The timer thread writes a handle when its timer fires, so the tests read a handle
// only while its timer is far from due, or after a callback told them it ran.
constexpr uint32_t kFar = 100000; // ms

TEST_F(Mtimer, ArmingFillsTheHandle)
{
    Recorder r;
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &h, kFar, 0, record, &r), 0);
    EXPECT_EQ(h.id, 0);
    EXPECT_EQ(h.generation, 1u);
    EXPECT_EQ(h.manager, m);
    mtimer_handle before = h;
    ASSERT_EQ(mtimer_schedule(m, &h, kFar, 0, record, &r), 0); // re-arm: new generation
    EXPECT_EQ(h.manager, m);
    EXPECT_NE(h.generation, before.generation);
    EXPECT_EQ(mtimer_cancel(m, &h), 0);
    EXPECT_TRUE(idle(h));
}

TEST_F(Mtimer, OneShotRunsOnceWithItsHandleAlreadyIdle)
{
    Recorder r;
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    timestamp start = timestamp_get();
    ASSERT_EQ(mtimer_schedule(m, &h, 20, 0, record, &r), 0);
    ASSERT_TRUE(r.wait_for(1));
    EXPECT_GE(timestamp_diff_nsec(r.times[0], start), 20 * 1000000);
    EXPECT_TRUE(idle(r.handles[0]));
    EXPECT_EQ(r.args[0], &r);
    drain(30);
    EXPECT_EQ(r.count(), 1u);
    EXPECT_TRUE(idle(h));
    EXPECT_EQ(mtimer_cancel(m, &h), -1);
}

TEST_F(Mtimer, ZeroDelayRunsAtOnce)
{
    Recorder r;
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &h, 0, 0, record, &r), 0);
    ASSERT_TRUE(r.wait_for(1));
}

// Re-arming replaces due time, callback and argument; the old expiry never runs.
TEST_F(Mtimer, RearmReplacesTheOldExpiry)
{
    Recorder first, second;
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &h, 20, 0, record, &first), 0);
    ASSERT_EQ(mtimer_schedule(m, &h, 40, 0, record, &second), 0);
    ASSERT_TRUE(second.wait_for(1));
    EXPECT_EQ(second.args[0], &second);
    EXPECT_EQ(first.count(), 0u); // due earlier, so it would have run first
}

// Copies made before a release keep the old generation: refused by both calls,
// also once the slot serves another handle.
TEST_F(Mtimer, StaleHandlesAreRefused)
{
    Recorder r;
    mtimer_handle a = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &a, kFar, 0, record, &r), 0);
    mtimer_handle copy = a;
    EXPECT_EQ(mtimer_cancel(m, &copy), -1); // not the handle that armed it
    EXPECT_EQ(mtimer_cancel(m, &a), 0);
    EXPECT_TRUE(idle(a));

    mtimer_handle b = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &b, kFar, 0, record, &r), 0);
    EXPECT_EQ(b.id, copy.id); // the slot is reused...
    EXPECT_NE(b.generation, copy.generation); // ...under a new generation
    ASSERT_EQ(mtimer_schedule(m, &b, 30, 0, record, &r), 0);
    mtimer_handle stale = copy;
    EXPECT_EQ(mtimer_cancel(m, &stale), -1);
    EXPECT_EQ(mtimer_schedule(m, &stale, 0, 0, record, &r), -1);
    EXPECT_EQ(stale.generation, copy.generation); // untouched
    ASSERT_TRUE(r.wait_for(1));                   // b still runs
    drain(10);
    EXPECT_EQ(r.count(), 1u);
}

// A copy put back into the very handle the slot's new timer was armed with: only
// the generation tells the two apart, and the new timer must survive it.
TEST_F(Mtimer, OldGenerationPutBackAtTheSameAddressIsRefused)
{
    Recorder r;
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &h, kFar, 0, record, &r), 0);
    mtimer_handle saved = h;
    ASSERT_EQ(mtimer_cancel(m, &h), 0);
    ASSERT_EQ(mtimer_schedule(m, &h, kFar, 0, record, &r), 0);
    ASSERT_EQ(h.id, saved.id); // the same slot, at the same address
    mtimer_handle fresh = h;
    h = saved;
    EXPECT_EQ(mtimer_cancel(m, &h), -1);
    EXPECT_EQ(mtimer_schedule(m, &h, 0, 0, record, &r), -1);
    h = fresh; // the new timer is still armed
    EXPECT_EQ(mtimer_cancel(m, &h), 0);
    drain(0);
    EXPECT_EQ(r.count(), 0u);
}

TEST_F(Mtimer, HandleArmedOnAnotherManagerIsRefused)
{
    mtimer *other = mtimer_new();
    ASSERT_NE(other, nullptr);
    Recorder r;
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(other, &h, kFar, 0, record, &r), 0);
    mtimer_handle armed = h;
    EXPECT_EQ(mtimer_schedule(m, &h, 0, 0, record, &r), -1);
    EXPECT_EQ(mtimer_cancel(m, &h), -1);
    EXPECT_EQ(h.manager, other);
    EXPECT_EQ(h.generation, armed.generation);
    EXPECT_EQ(mtimer_cancel(other, &h), 0);
    EXPECT_EQ(mtimer_delete(&other), 0);
    EXPECT_EQ(other, nullptr);
}

/* A clock held still while a test arms several timers, so that their due times
 * are counted from one instant however slowly the test runs. */
timestamp g_frozen;
int frozen_clock(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_MONOTONIC)
        return clock_gettime(id, ts);
    timestamp_to_timespec(ts, g_frozen);
    return 0;
}

TEST_F(Mtimer, TimersRunInDueOrder)
{
    Recorder r;
    int tags[4] = {0, 1, 2, 3};
    mtimer_handle h[4] = {MTIMER_HANDLE_IDLE, MTIMER_HANDLE_IDLE, MTIMER_HANDLE_IDLE,
                          MTIMER_HANDLE_IDLE};
    struct Ctx {
        Recorder *r;
        int tag;
    } ctx[4];
    auto cb = [](mtimer *, mtimer_handle *hh, void *arg) {
        Ctx *c = static_cast<Ctx *>(arg);
        c->r->note(hh, (void *)(intptr_t)c->tag);
    };
    const uint32_t delays[4] = {60, 20, 40, 0};
    g_frozen = timestamp_get();
    timestamp_set_clock(frozen_clock);
    for (int i = 0; i < 4; i++) {
        ctx[i] = {&r, tags[i]};
        EXPECT_EQ(mtimer_schedule(m, &h[i], delays[i], 0, cb, &ctx[i]), 0);
    }
    timestamp_set_clock(nullptr);
    ASSERT_TRUE(r.wait_for(4));
    std::vector<intptr_t> order;
    for (void *a : r.args)
        order.push_back((intptr_t)a);
    EXPECT_EQ(order, (std::vector<intptr_t>{3, 1, 2, 0}));
}

// With the clock held still, two timers get the same due time: the later one is
// moved 1 ns on, so each stays its own entry, they run in the order armed, and
// cancelling one never takes the other.
TEST_F(Mtimer, SameDueTimeRunsInArmingOrder)
{
    Recorder r;
    struct Ctx {
        Recorder *r;
        intptr_t tag;
    } ctx[3] = {{&r, 0}, {&r, 1}, {&r, 2}};
    auto cb = [](mtimer *, mtimer_handle *hh, void *arg) {
        Ctx *c = static_cast<Ctx *>(arg);
        c->r->note(hh, (void *)c->tag);
    };
    mtimer_handle h[3] = {MTIMER_HANDLE_IDLE, MTIMER_HANDLE_IDLE, MTIMER_HANDLE_IDLE};
    g_frozen = timestamp_get();
    timestamp_set_clock(frozen_clock);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(mtimer_schedule(m, &h[i], 20, 0, cb, &ctx[i]), 0);
    EXPECT_EQ(mtimer_cancel(m, &h[1]), 0);
    timestamp_set_clock(nullptr);
    ASSERT_TRUE(r.wait_for(2));
    drain(0);
    ASSERT_EQ(r.count(), 2u);
    EXPECT_EQ((intptr_t)r.args[0], 0);
    EXPECT_EQ((intptr_t)r.args[1], 2);
}

// Periodic expiries are counted from the previous due time: behind a slow call
// the missed ones run back to back, none is skipped, and the phase is kept.
// The clock is the test's: it moves only when the test (or the slow call) moves
// it, so the machine's speed changes nothing.
std::atomic<timestamp> g_moved;
int moved_clock(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_MONOTONIC)
        return clock_gettime(id, ts);
    timestamp_to_timespec(ts, g_moved.load());
    return 0;
}

struct Slow {
    Recorder r;
    int64_t slow_ns;
};

void slow_once(mtimer *, mtimer_handle *h, void *arg)
{
    Slow *s = static_cast<Slow *>(arg);
    if (s->r.note(h, arg) == 2)
        g_moved += s->slow_ns; // the call takes that long
}

TEST_F(Mtimer, PeriodicKeepsItsPhaseBehindASlowCallback)
{
    const int64_t period = 50 * 1000000;
    g_moved = timestamp_get();
    timestamp_set_clock(moved_clock);
    struct ClockBack {
        ~ClockBack() { timestamp_set_clock(nullptr); }
    } clock_back;
    Slow s;
    s.slow_ns = period * 7 / 2; // the second call takes 3.5 periods
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    const timestamp start = g_moved.load();
    ASSERT_EQ(mtimer_schedule(m, &h, 50, 50, slow_once, &s), 0);
    // Due times 1 and 2; the second call ends at 5.5 periods, when due times 3,
    // 4 and 5 have passed: they run at once, back to back.
    g_moved = start + period;
    ASSERT_TRUE(s.r.wait_for(1));
    g_moved = start + 2 * period;
    ASSERT_TRUE(s.r.wait_for(5)) << "the missed calls did not run: " << s.r.count();
    // Due time 6 is still ahead: a marker due now runs before it.
    drain(0);
    EXPECT_EQ(s.r.count(), 5u);
    // Back on phase: each later call comes when the clock reaches its due time.
    for (size_t i = 6; i <= 8; i++) {
        g_moved = start + (int64_t)i * period;
        ASSERT_TRUE(s.r.wait_for(i));
        drain(0);
        EXPECT_EQ(s.r.count(), i);
    }
    ASSERT_EQ(mtimer_delete(&m), 0); // no call runs on after this
    // The clock at each call, in half periods.
    const int64_t at[] = {2, 4, 11, 11, 11, 12, 14, 16};
    std::lock_guard<std::mutex> lock(s.r.mu);
    ASSERT_EQ(s.r.times.size(), 8u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(s.r.times[i], start + at[i] * period / 2) << "call " << i + 1;
}

// A periodic callback may cancel its own handle: the call completes, no more follow.
// A one-shot callback finds its handle idle (cancel fails) and may re-arm it.
struct SelfCtx {
    Recorder r;
    int rearms = 1;
    std::atomic<int> cancel_rc{-2};
};

void cancel_self(mtimer *m, mtimer_handle *h, void *arg)
{
    SelfCtx *c = static_cast<SelfCtx *>(arg);
    if (c->r.count() == 2)
        c->cancel_rc = mtimer_cancel(m, h);
    c->r.note(h, arg);
}

void rearm_self(mtimer *m, mtimer_handle *h, void *arg)
{
    SelfCtx *c = static_cast<SelfCtx *>(arg);
    c->cancel_rc = mtimer_cancel(m, h);
    if (c->rearms-- > 0) {
        EXPECT_EQ(mtimer_schedule(m, h, 10, 0, rearm_self, arg), 0);
    }
    c->r.note(h, arg);
}

TEST_F(Mtimer, CallbacksMayCancelOrRearmTheirOwnHandle)
{
    SelfCtx periodic;
    mtimer_handle hp = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &hp, 10, 10, cancel_self, &periodic), 0);
    ASSERT_TRUE(periodic.r.wait_for(3));
    drain(40);
    EXPECT_EQ(periodic.r.count(), 3u);
    EXPECT_EQ(periodic.cancel_rc.load(), 0);
    EXPECT_TRUE(idle(hp));

    SelfCtx oneshot;
    mtimer_handle ho = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &ho, 10, 0, rearm_self, &oneshot), 0);
    ASSERT_TRUE(oneshot.r.wait_for(2));
    drain(30);
    EXPECT_EQ(oneshot.r.count(), 2u);
    EXPECT_EQ(oneshot.cancel_rc.load(), -1);
    EXPECT_EQ(oneshot.r.handles[0].manager, m); // re-armed before it was noted
    EXPECT_TRUE(idle(ho));
}

// Cancel from another thread while the callback runs: a periodic handle is still
// armed (0, and no later call), a one-shot one is not (-1, the call completes).
struct Gate {
    Recorder r;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
};

void wait_at_gate(mtimer *, mtimer_handle *h, void *arg)
{
    Gate *g = static_cast<Gate *>(arg);
    g->r.note(h, arg);
    std::unique_lock<std::mutex> lock(g->mu);
    g->cv.wait(lock, [&] { return g->open; });
}

TEST_F(Mtimer, CancelWhileTheCallbackRuns)
{
    for (uint32_t period : {20u, 0u}) {
        Gate g;
        mtimer_handle h = MTIMER_HANDLE_IDLE;
        ASSERT_EQ(mtimer_schedule(m, &h, 0, period, wait_at_gate, &g), 0);
        ASSERT_TRUE(g.r.wait_for(1));
        EXPECT_EQ(mtimer_cancel(m, &h), period ? 0 : -1) << period;
        EXPECT_TRUE(idle(h));
        {
            std::lock_guard<std::mutex> lock(g.mu);
            g.open = true;
        }
        g.cv.notify_all();
        drain(60);
        EXPECT_EQ(g.r.count(), 1u) << period;
    }
}

// Many timers armed and cancelled from several threads: exactly the ones left
// armed run, each once (the queue search finds each entry among many).
TEST_F(Mtimer, ManyTimersFromManyThreads)
{
    constexpr int kThreads = 4, kPerThread = 60;
    struct Slot {
        mtimer_handle h = MTIMER_HANDLE_IDLE;
        std::atomic<int> runs{0};
    };
    static Slot slots[kThreads][kPerThread];
    for (auto &row : slots) // as new when the test runs again in this process
        for (Slot &slot : row) {
            slot.h = MTIMER_HANDLE_IDLE;
            slot.runs = 0;
        }
    auto cb = [](mtimer *, mtimer_handle *, void *arg) { static_cast<Slot *>(arg)->runs++; };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            // The ones to cancel are far from due, so that a slow thread still
            // finds them armed.
            for (int i = 0; i < kPerThread; i++) {
                uint32_t delay = i % 2 ? 30 + rng() % 40 : kFar + rng() % 1000;
                EXPECT_EQ(mtimer_schedule(m, &slots[t][i].h, delay, 0, cb, &slots[t][i]), 0);
            }
            for (int i = 0; i < kPerThread; i += 2)
                EXPECT_EQ(mtimer_cancel(m, &slots[t][i].h), 0);
        });
    }
    for (std::thread &th : threads)
        th.join();
    drain(100);
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kPerThread; i++)
            EXPECT_EQ(slots[t][i].runs.load(), i % 2) << t << "/" << i;
}

// Deleting a manager with armed timers: none of them runs afterwards.
TEST(MtimerLifecycle, DeleteDropsArmedTimers)
{
    mtimer *m = mtimer_new();
    ASSERT_NE(m, nullptr);
    static std::atomic<int> runs{0};
    mtimer_handle h[3] = {MTIMER_HANDLE_IDLE, MTIMER_HANDLE_IDLE, MTIMER_HANDLE_IDLE};
    auto cb = [](mtimer *, mtimer_handle *, void *) { runs++; };
    for (mtimer_handle &hh : h)
        ASSERT_EQ(mtimer_schedule(m, &hh, 30, 10, cb, nullptr), 0);
    ASSERT_EQ(mtimer_delete(&m), 0);
    EXPECT_EQ(m, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(runs.load(), 0);
}

// A callback deleting its own manager is refused: the manager goes on running
// its timers, and is deleted from outside as usual.
struct DeleteSelf {
    Recorder r;
    mtimer *manager = nullptr;
    std::atomic<int> rc{-2};
};

void delete_own_manager(mtimer *m, mtimer_handle *h, void *arg)
{
    DeleteSelf *d = static_cast<DeleteSelf *>(arg);
    mtimer *self = m;
    d->rc = mtimer_delete(&self);
    d->manager = self;
    d->r.note(h, arg);
}

TEST(MtimerLifecycle, DeleteFromItsOwnCallbackIsRefused)
{
    mtimer *m = mtimer_new();
    ASSERT_NE(m, nullptr);
    DeleteSelf d;
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &h, 0, 0, delete_own_manager, &d), 0);
    ASSERT_TRUE(d.r.wait_for(1));
    EXPECT_EQ(d.rc.load(), -1);
    EXPECT_EQ(d.manager, m); // left as it was
    Recorder after;
    ASSERT_EQ(mtimer_schedule(m, &h, 0, 0, record, &after), 0);
    ASSERT_TRUE(after.wait_for(1));
    EXPECT_EQ(mtimer_delete(&m), 0);
    EXPECT_EQ(m, nullptr);
}

TEST(MtimerLifecycle, SingletonIsSharedAndRuns)
{
    mtimer *s = mtimer_singleton();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mtimer_singleton(), s);
    Recorder r;
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(s, &h, 5, 0, record, &r), 0);
    ASSERT_TRUE(r.wait_for(1));
}

TEST(MtimerLifecycle, NullCallbackIsReported)
{
    mtimer *m = mtimer_new();
    ASSERT_NE(m, nullptr);
    testing::internal::CaptureStdout();
    mtimer_handle h = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &h, 0, 0, nullptr, nullptr), 0);
    Recorder marker;
    mtimer_handle hm = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(mtimer_schedule(m, &hm, 5, 0, record, &marker), 0);
    ASSERT_TRUE(marker.wait_for(1));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" timer_manager_thread() - NULL callback\n"), std::string::npos) << out;
    EXPECT_EQ(mtimer_delete(&m), 0);
}

} // namespace
