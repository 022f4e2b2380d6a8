// The sleep timer on the shared timer thread: a restart replaces a pending
// expiry, the expired flag holds until the next start, stop cancels, and an
// expiry already taken by the timer thread when a restart comes is stale.
#include "src/sleep_timer.h"

#include "core/mtimer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to limit for the timer to expire; the time it took, or limit.
std::chrono::milliseconds wait_for_expiry(std::chrono::milliseconds limit)
{
    auto start = Clock::now();
    while (!sleep_timer_expired() && Clock::now() - start < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(SleepTimer, RestartReplacesThePendingExpiry)
{
    auto start = Clock::now();
    ASSERT_EQ(sleep_timer_start(60000), 0);
    ASSERT_EQ(sleep_timer_start(1000), 0);
    EXPECT_EQ(sleep_timer_expired(), 0);
    wait_for_expiry(std::chrono::milliseconds(5000));
    auto took = Clock::now() - start;
    EXPECT_EQ(sleep_timer_expired(), 1);
    EXPECT_GE(took, std::chrono::milliseconds(990));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(sleep_timer_stop(), -1); // fired: nothing left to cancel
}

TEST(SleepTimer, ExpiredHoldsUntilTheNextStart)
{
    ASSERT_EQ(sleep_timer_start(10), 0);
    wait_for_expiry(std::chrono::milliseconds(5000));
    ASSERT_EQ(sleep_timer_expired(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sleep_timer_expired(), 1);
    ASSERT_EQ(sleep_timer_start(60000), 0);
    EXPECT_EQ(sleep_timer_expired(), 0);
    EXPECT_EQ(sleep_timer_stop(), 0);
}

TEST(SleepTimer, StopCancelsTheExpiry)
{
    ASSERT_EQ(sleep_timer_start(100), 0);
    EXPECT_EQ(sleep_timer_stop(), 0);
    EXPECT_EQ(sleep_timer_stop(), -1);
    EXPECT_EQ(wait_for_expiry(std::chrono::milliseconds(300)).count() >= 300, true);
    EXPECT_EQ(sleep_timer_expired(), 0);
}

// Restarting many times over a short timer never leaves a stale expiry: after
// the last restart with a long time the flag stays clear.
TEST(SleepTimer, NoStaleExpiryAfterRapidRestarts)
{
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(sleep_timer_start(i % 3), 0);
    ASSERT_EQ(sleep_timer_start(60000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sleep_timer_expired(), 0);
    EXPECT_EQ(sleep_timer_stop(), 0);
}

// The timer thread held inside an expiry until the test opens the gate, so
// that a restart can come after the expiry was taken and before it is judged.
class HeldExpiry : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(lock_); // closed, as for the first test
            entered_ = open_ = false;
        }
        sleep_timer_expiry_gate = hold;
    }
    void TearDown() override
    {
        open();
        sleep_timer_expiry_gate = nullptr;
    }

    static void hold(void)
    {
        std::unique_lock<std::mutex> l(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(l, [] { return open_; });
    }

    static bool wait_entered(void)
    {
        std::unique_lock<std::mutex> l(lock_);
        return changed_.wait_for(l, std::chrono::seconds(5), [] { return entered_; });
    }

    static void open(void)
    {
        std::lock_guard<std::mutex> g(lock_);
        open_ = true;
        changed_.notify_all();
    }

    // Waits until the timer thread has finished every callback it took so far:
    // a callback scheduled now runs after them.
    static bool drained(void)
    {
        static std::atomic<bool> ran{false};
        static mtimer_handle marker = MTIMER_HANDLE_IDLE;
        ran = false;
        if (mtimer_schedule(mtimer_singleton(), &marker, 0, 0,
                            [](mtimer *, mtimer_handle *, void *) { ran = true; },
                            nullptr) != 0)
            return false;
        for (int i = 0; i < 5000 && !ran; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ran;
    }

    static std::mutex lock_;
    static std::condition_variable changed_;
    static bool entered_, open_;
};

std::mutex HeldExpiry::lock_;
std::condition_variable HeldExpiry::changed_;
bool HeldExpiry::entered_ = false;
bool HeldExpiry::open_ = false;

TEST_F(HeldExpiry, ExpiryTakenBeforeARestartIsIgnored)
{
    ASSERT_EQ(sleep_timer_start(0), 0);
    ASSERT_TRUE(wait_entered());
    // The old expiry can no longer be cancelled; the restart must outlive it.
    ASSERT_EQ(sleep_timer_start(60000), 0);
    open();
    ASSERT_TRUE(drained());
    EXPECT_EQ(sleep_timer_expired(), 0);
    EXPECT_EQ(sleep_timer_stop(), 0); // the new timer is still pending
}

TEST_F(HeldExpiry, ExpiryWithoutARestartCounts)
{
    ASSERT_EQ(sleep_timer_start(0), 0);
    ASSERT_TRUE(wait_entered());
    EXPECT_EQ(sleep_timer_expired(), 0);
    open();
    ASSERT_TRUE(drained());
    EXPECT_EQ(sleep_timer_expired(), 1);
}

} // namespace
