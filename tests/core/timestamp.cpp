// Timestamps: conversions (truncation toward zero, the null value), the clock
// readers and the replaceable clock.
#include "core/timestamp.h"

#include <gtest/gtest.h>

namespace {

TEST(Timestamp, NullIsTheOnlyInvalidValue)
{
    EXPECT_EQ(timestamp_null(), -1);
    EXPECT_FALSE(timestamp_valid(timestamp_null()));
    EXPECT_TRUE(timestamp_valid(0));
    // Negative values other than -1 are ordinary times, so a validity check by sign would wrongly
    // reject them.
    EXPECT_TRUE(timestamp_valid(-2));
    EXPECT_TRUE(timestamp_valid(INT64_MAX));
}

// Both parts carry the sign of t: -2500000000 splits into -2 s and -500000000 ns, not the
// normalized -3 s and +500000000 ns.
struct SplitCase {
    timestamp t;
    time_t sec;
    long nsec;
    suseconds_t usec;
};

class TimestampSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TimestampSplit, TruncatesTowardZeroBothWays)
{
    const SplitCase &c = GetParam();
    struct timespec ts;
    EXPECT_EQ(timestamp_to_timespec(&ts, c.t), &ts);
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.nsec);
    EXPECT_EQ(timestamp_from_timespec(ts), c.t);

    struct timeval tv;
    EXPECT_EQ(timestamp_to_timeval(&tv, c.t), &tv);
    EXPECT_EQ(tv.tv_sec, c.sec);
    EXPECT_EQ(tv.tv_usec, c.usec);
    // A timeval has no room for the last three digits, so only whole microseconds come back:
    // 1500000999 returns as 1500000000. The remainder takes the sign of t, so -1 returns as 0 and
    // the null value does not survive this round trip.
    EXPECT_EQ(timestamp_from_timeval(tv), c.t - c.t % 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampSplit,
    ::testing::Values(SplitCase{0, 0, 0, 0},
                      SplitCase{1500000999, 1, 500000999, 500000},
                      SplitCase{-1, 0, -1, 0}, // the null timestamp
                      SplitCase{-2500000000, -2, -500000000, -500000},
                      SplitCase{1700000000123456789, 1700000000, 123456789, 123456}));

TEST(Timestamp, ArithmeticAndSeconds)
{
    EXPECT_EQ(timestamp_add_nsec(1000, -1500), -500);
    EXPECT_EQ(timestamp_diff_nsec(5, 8), -3);
    EXPECT_EQ(timestamp_from_time(3), 3000000000);
    EXPECT_EQ(timestamp_from_time(-3), -3000000000);
    // Far-out values wrap instead of overflowing.
    EXPECT_EQ(timestamp_add_nsec(INT64_MAX, 1), INT64_MIN);
}

TEST(Timestamp, ClocksAdvanceAndRealTimeIsTheEpochCount)
{
    timestamp a = timestamp_get();
    timestamp b = timestamp_get();
    EXPECT_GT(a, 0);
    // Equality is allowed because two quick reads may get the same clock value.
    EXPECT_GE(b, a);
    timestamp r = timestamp_getrealtime();
    time_t now = time(nullptr);
    // The division drops the fraction and the clocks are read one after the other, so the seconds
    // may differ slightly.
    EXPECT_LE(std::llabs(r / 1000000000 - now), 2);
}

// A controlled clock: the readers return what it says, 0 when it fails, and the
// system clock comes back with nullptr.
int fake_clock(clockid_t id, struct timespec *ts)
{
    // Fails without filling ts, so the reader has no time to convert and must give 0.
    if (id == CLOCK_REALTIME)
        return -1;
    ts->tv_sec = 3600;
    ts->tv_nsec = 7;
    return 0;
}

TEST(Timestamp, ClockHookReplacesTheClock)
{
    timestamp_set_clock(fake_clock);
    EXPECT_EQ(timestamp_get(), 3600000000007);
    EXPECT_EQ(timestamp_getrealtime(), 0);
    // The hook outlives the test body, so leaving it set would feed the fake time to later
    // callers.
    timestamp_set_clock(nullptr);
    EXPECT_NE(timestamp_get(), 3600000000007);
    EXPECT_GT(timestamp_getrealtime(), 0);
}

} // namespace
