// The sleep timer on the shared timer thread: a restart replaces a pending
// expiry, the expired flag holds until the next start, stop cancels.
#include "src/sleep_timer.h"

#include <chrono>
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

} // namespace
