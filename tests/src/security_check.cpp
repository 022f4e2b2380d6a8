// The security-check window: where the window of a boot lies, when the check is
// due, and how the configuration gives the window. The clock is the test's and
// the uptime a /proc/uptime fixture; the days lie after 2038. The window is
// set once in a process, so each case runs in a fresh one.
#include "src/security_check.h"

#include "helper_process.h"

#include "sim/simroot.h"
#include "src/helper_fake_clock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace {

// Offsets in this suite are sums of these two. They are 64-bit because they are added to times
// beyond 2038, and constexpr because the case tables put values such as 2 * H into int fields
// inside braces, where C++ accepts the narrowing only for a constant that fits.
constexpr int64_t H = 3600;
constexpr int64_t DAY = 86400;

// Midnight UTC that begins 2040-01-10: past the 32-bit limit of time_t.
int64_t boot_day(void)
{
    // Zeroing the struct leaves hour, minute and second at midnight. tm_year counts from 1900 and
    // tm_mon from 0, so 140, 0 and 10 give 10 January 2040. timegm reads the fields as UTC
    // whatever TZ says, giving 2209766400, above the 32-bit maximum of 2147483647.
    struct tm tm = {};
    tm.tm_year = 140;
    tm.tm_mon = 0;
    tm.tm_mday = 10;
    return static_cast<int64_t>(timegm(&tm));
}

// Gives each test its own simulated root and a clock it can move. Tests state times as seconds
// after the boot day's midnight; booted() has to come before securityCheck_Init(), which needs the
// uptime to find the moment of boot.
class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With UTC as the local zone, local midnight is the midnight of boot_day(), so configured
        // hours and logged dates can be compared with plain offsets. tzset() makes the C library
        // take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_TRUE(root_.ok());
    }

    // The device booted at midnight + boot and has been up for uptime seconds.
    void booted(int64_t boot, int64_t uptime = 400)
    {
        // The clock shows the present, not the boot: with boot = 1 * H and the default uptime it
        // reads 01:06:40, and taking the 400 s of uptime off again leads back to 01:00:00.
        fake_clock_install(boot_day() + boot + uptime);
        write_file("/proc/uptime", std::to_string(uptime) + ".25 1234.50\n");
    }

    // The path is absolute as the terminal sees it and is put under the simulated root. Existing
    // content is replaced, but the directory has to exist already. A failed ASSERT_NE returns from
    // this helper only, so the calling test carries on.
    void write_file(const char *path, const std::string &text)
    {
        FILE *f = fopen((root_.path() + path).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    // Moves the clock alone; /proc/uptime keeps the value booted() wrote. Later checks of the
    // minimum uptime therefore pass only if the age is taken from the clock and the boot moment
    // found at initialisation.
    void at(int64_t since_midnight) { fake_clock_set(boot_day() + since_midnight); }

    SimRoot root_;
};

// A start later than the cut-off describes a window that runs across midnight. A due time above
// DAY falls on the day after the boot.
struct WindowCase {
    const char *name;
    int start, cutoff;  // configured, seconds after midnight
    int64_t boot;       // seconds after the boot day's midnight
    int64_t due;        // when the check falls due, after the same midnight
};

class WindowCases : public Window, public ::testing::WithParamInterface<WindowCase> {};

// Probes four moments: 400 s after boot, one second before the due time, the due time itself and
// five hours later. For BootBeforeStart the first wait is 7200 - 4000 = 3200 s. The last probe
// shows that a due check stays due after the cut-off. Each case needs more than 300 s between boot
// and due time, or the minimum uptime would delay activation; the shortest gap here is 1800 s.
TEST_P(WindowCases, CheckFallsDueAtTheRightTime)
{
    IN_FRESH_PROCESS(
        const WindowCase &c = GetParam();
        booted(c.boot);
        ASSERT_EQ(securityCheck_Init(c.start, c.cutoff, 0), 1);

        at(c.boot + 400);
        EXPECT_EQ(securityCheck_TimeUntilActivation(), c.due - (c.boot + 400));
        EXPECT_EQ(securityCheck_ShouldActivate(), 0);
        at(c.due - 1);
        EXPECT_EQ(securityCheck_TimeUntilActivation(), 1);
        EXPECT_EQ(securityCheck_ShouldActivate(), 0);
        at(c.due);
        EXPECT_EQ(securityCheck_TimeUntilActivation(), 0);
        EXPECT_EQ(securityCheck_ShouldActivate(), 1);
        at(c.due + 5 * H);
        EXPECT_EQ(securityCheck_TimeUntilActivation(), 0);
        EXPECT_EQ(securityCheck_ShouldActivate(), 1);
    );
}

// A boot before the window waits for its start, a boot inside it for its cut-off, and a boot after
// it for the next start. With 02:00 to 04:00, a boot at 05:00 gives 86400 + 7200 = 93600. With
// 23:00 to 01:00, a boot at 00:30 is inside the window begun the evening before, so it is due at
// 01:00, while a boot at 02:00 waits for 23:00 the same day. WholeDay also shows that 86400 is an
// accepted cut-off.
INSTANTIATE_TEST_SUITE_P(
    Boots, WindowCases,
    ::testing::Values(
        WindowCase{"BootBeforeStart", 2 * H, 4 * H, 1 * H, 2 * H},
        WindowCase{"BootInsideWindowWaitsForCutOff", 2 * H, 4 * H, 3 * H, 4 * H},
        WindowCase{"BootAfterWindowMovesToNextDay", 2 * H, 4 * H, 5 * H, DAY + 2 * H},
        WindowCase{"AcrossMidnightBootAtNoon", 23 * H, 1 * H, 12 * H, 23 * H},
        WindowCase{"AcrossMidnightBootAfterMidnight", 23 * H, 1 * H, H / 2, 1 * H},
        WindowCase{"AcrossMidnightBootAfterCutOff", 23 * H, 1 * H, 2 * H, 23 * H},
        WindowCase{"WholeDay", 0, 86400, 10 * H, DAY}),
    [](const ::testing::TestParamInfo<WindowCase> &i) { return i.param.name; });

// The cut-off passes at 02:02:30, but the device is then only 50 s old, so age decides. The limit
// is strict: 300 s is refused and 301 s accepted. The log text is checked because a return of 0
// alone would not tell a check held back by uptime from one whose time has not come.
TEST_F(Window, NotDueWithinTheMinimumUptime)
{
    IN_FRESH_PROCESS(
        booted(2 * H + 100, 200); // booted at 02:01:40, inside the default window
        ASSERT_EQ(securityCheck_Init(1 * H, 2 * H + 150, 0), 1);
        at(2 * H + 300); // cut-off passed, uptime 200 s
        testing::internal::CaptureStdout();
        EXPECT_EQ(securityCheck_ShouldActivate(), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("securityCheck_ShouldActivate() - second check period active! "
                           "(but minimum uptime not passed)\n"),
                  std::string::npos)
            << out;
        at(2 * H + 100 + 300); // exactly 300 s: still too young
        EXPECT_EQ(securityCheck_ShouldActivate(), 0);
        at(2 * H + 100 + 301);
        EXPECT_EQ(securityCheck_ShouldActivate(), 1);
    );
}

// A boot exactly at the cut-off lies inside the window: the check runs as soon
// as the minimum uptime has passed, not a day later.
struct CutOffCase {
    const char *name;
    int start, cutoff; // configured, seconds after midnight
    int64_t boot;      // seconds after the boot day's midnight: the cut-off
};

class BootAtCutOff : public Window, public ::testing::WithParamInterface<CutOffCase> {};

// The time until activation is 0 from the start, though activation is refused until 301 s after
// boot: the wait covers the window only, not the minimum uptime.
TEST_P(BootAtCutOff, CheckRunsOnceTheMinimumUptimeHasPassed)
{
    IN_FRESH_PROCESS(
        const CutOffCase &c = GetParam();
        booted(c.boot, 10);
        ASSERT_EQ(securityCheck_Init(c.start, c.cutoff, 0), 1);
        EXPECT_EQ(securityCheck_TimeUntilActivation(), 0);
        at(c.boot + 300);
        EXPECT_EQ(securityCheck_ShouldActivate(), 0);
        at(c.boot + 301);
        EXPECT_EQ(securityCheck_ShouldActivate(), 1);
        EXPECT_EQ(securityCheck_TimeUntilActivation(), 0);
    );
}

// In CutOffAtMidnight the cut-off of 0 is earlier than the 23:00 start, so the window ends at the
// very second of the boot.
INSTANTIATE_TEST_SUITE_P(
    Boots, BootAtCutOff,
    ::testing::Values(CutOffCase{"WithinADay", 2 * H, 4 * H, 4 * H},
                      CutOffCase{"AcrossMidnight", 23 * H, 1 * H, 1 * H},
                      CutOffCase{"CutOffAtMidnight", 23 * H, 0, 0}),
    [](const ::testing::TestParamInfo<CutOffCase> &i) { return i.param.name; });

// A refused window does not use up the single setting: after two rejected calls a valid one still
// succeeds. 86401 is the first value past the limit, and a negative time gets the same message as
// one that is too large. Once a window is set, a further call changes nothing, which the
// when-connected flag shows by staying 1.
TEST_F(Window, SetOnlyOnceAndOnlyWithinADay)
{
    IN_FRESH_PROCESS(
        booted(1 * H);
        testing::internal::CaptureStdout();
        EXPECT_EQ(securityCheck_Init(86401, 4 * H, 0), 0);
        EXPECT_EQ(securityCheck_Init(2 * H, -1, 0), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Error: Window start time is more than 1 day!\n"), std::string::npos);
        EXPECT_NE(out.find("Error: Cut off time is more than 1 day!\n"), std::string::npos);

        // No window: never due, and a wake alarm a day away rather than at once.
        at(20 * H);
        EXPECT_EQ(securityCheck_ShouldActivate(), 0);
        EXPECT_EQ(securityCheck_TimeUntilActivation(), DAY);

        EXPECT_EQ(securityCheck_Init(2 * H, 4 * H, 1), 1);
        EXPECT_EQ(securityCheck_WhenConnected(), 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(securityCheck_Init(5 * H, 6 * H, 0), 0);
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Error: securityCheck_Init() has already run!\n"), std::string::npos);
        EXPECT_EQ(securityCheck_WhenConnected(), 1);
    );
}

// Sets the clock directly instead of calling booted(), which would write the uptime file. Without
// that file the boot moment is unknown, so initialisation fails and the check is never due.
TEST_F(Window, WithoutUptimeThereIsNoWindow)
{
    IN_FRESH_PROCESS(
        fake_clock_install(boot_day() + H);
        unlink((root_.path() + "/proc/uptime").c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(securityCheck_Init(2 * H, 4 * H, 0), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "securityCheck_Init() - Error: Couldn't determine boot up time!\n"),
                  std::string::npos);
        EXPECT_EQ(securityCheck_ShouldActivate(), 0);
    );
}

// The logged number is 2209766400 + 7200 = 2209773600, so a start cut to 32 bits would fail here.
// The date text matches only because SetUp() made UTC the local zone.
TEST_F(Window, LogsTheWindowAsNumberAndLocalDate)
{
    IN_FRESH_PROCESS(
        booted(1 * H);
        testing::internal::CaptureStdout();
        ASSERT_EQ(securityCheck_Init(2 * H, 4 * H, 0), 1);
        std::string out = testing::internal::GetCapturedStdout();
        std::string start = std::to_string(boot_day() + 2 * H);
        EXPECT_NE(out.find("securityCheck_Init() - window start (" + start +
                           ") Tue Jan 10 02:00:00 2040\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("securityCheck_Init() - trigger when connected: NO\n"),
                  std::string::npos);
    );
}

// The configuration file gives the window; anything unusable gives 02:00-04:00.
struct ConfigCase {
    const char *name;
    const char *ini; // nullptr: no file
    int64_t due;     // boot at 01:00
    // Expected flag; 0 also when the file does not name the key.
    int when_connected;
};

class ConfigCases : public Window, public ::testing::WithParamInterface<ConfigCase> {};

// Reading the configuration returns 1 even when it falls back, so only the due time tells which
// window was taken. The boot at 01:00 precedes every start used here, which makes the due time
// equal the start: 03:15 gives 11700 - 4000 = 7700 s, the fallback 7200 - 4000 = 3200 s. The file
// has to be written before the read.
TEST_P(ConfigCases, WindowFromTheFile)
{
    IN_FRESH_PROCESS(
        const ConfigCase &c = GetParam();
        if (c.ini)
            write_file("/home/zazu-zavu/VQX-Dynamic.cfg", c.ini);
        booted(1 * H);
        ASSERT_EQ(securityCheck_ReadConfig("/home/zazu-zavu/VQX-Dynamic.cfg"), 1);
        EXPECT_EQ(securityCheck_TimeUntilActivation(), c.due - (1 * H + 400));
        EXPECT_EQ(securityCheck_WhenConnected(), c.when_connected);
    );
}

// The four time keys count as a set: one missing, negative, malformed or out of range discards the
// others too, so the due time is 02:00 and not the file's 03:00. Minute 60 is refused although 3 h
// 60 min would be a valid time of day. The cut-off may reach 24:00, which is 86400 s, but 24:01 is
// 86460 s and is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigCases,
    ::testing::Values(
        ConfigCase{"NoFile", nullptr, 2 * H, 0},
        ConfigCase{"AllFourKeys",
                   "[security_check]\nfirst_check_hour=3\nfirst_check_min=15\n"
                   "second_check_hour=5\nsecond_check_min=0\nwhen_connected=yes\n",
                   3 * H + 15 * 60, 1},
        ConfigCase{"KeysAreCaseInsensitive",
                   "[Security_Check]\nFIRST_CHECK_HOUR=3\nfirst_check_min=0\n"
                   "second_check_hour=4\nSecond_Check_Min=0\n",
                   3 * H, 0},
        ConfigCase{"ThreeKeysOnly",
                   "[security_check]\nfirst_check_hour=3\nfirst_check_min=0\n"
                   "second_check_hour=5\n",
                   2 * H, 0},
        ConfigCase{"NegativeKey",
                   "[security_check]\nfirst_check_hour=3\nfirst_check_min=-5\n"
                   "second_check_hour=5\nsecond_check_min=0\n",
                   2 * H, 0},
        ConfigCase{"MalformedKey",
                   "[security_check]\nfirst_check_hour=three\nfirst_check_min=0\n"
                   "second_check_hour=5\nsecond_check_min=0\n",
                   2 * H, 0},
        ConfigCase{"HourOutOfRange",
                   "[security_check]\nfirst_check_hour=25\nfirst_check_min=0\n"
                   "second_check_hour=5\nsecond_check_min=0\n",
                   2 * H, 0},
        ConfigCase{"MinuteOutOfRange",
                   "[security_check]\nfirst_check_hour=3\nfirst_check_min=75\n"
                   "second_check_hour=5\nsecond_check_min=0\n",
                   2 * H, 0},
        ConfigCase{"MinuteSixty",
                   "[security_check]\nfirst_check_hour=3\nfirst_check_min=60\n"
                   "second_check_hour=5\nsecond_check_min=0\n",
                   2 * H, 0},
        ConfigCase{"MinuteFiftyNine",
                   "[security_check]\nfirst_check_hour=3\nfirst_check_min=59\n"
                   "second_check_hour=5\nsecond_check_min=0\n",
                   3 * H + 59 * 60, 0},
        // an hour whose seconds do not fit an int is refused, not multiplied
        ConfigCase{"HourTooLargeToMultiply",
                   "[security_check]\nfirst_check_hour=1000000\nfirst_check_min=0\n"
                   "second_check_hour=5\nsecond_check_min=0\n",
                   2 * H, 0},
        ConfigCase{"CutOffAtTwentyFour",
                   "[security_check]\nfirst_check_hour=3\nfirst_check_min=0\n"
                   "second_check_hour=24\nsecond_check_min=0\n",
                   3 * H, 0},
        ConfigCase{"CutOffPastTwentyFour",
                   "[security_check]\nfirst_check_hour=3\nfirst_check_min=0\n"
                   "second_check_hour=24\nsecond_check_min=1\n",
                   2 * H, 0}),
    [](const ::testing::TestParamInfo<ConfigCase> &i) { return i.param.name; });

} // namespace
